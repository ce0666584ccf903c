# CPack settings for the three Debian packages, one per install component:
#
#   quenda                 the executable (component quenda)
#   quenda-standin-engine  the stand-in engine (component standin_engine),
#                          depending on quenda of exactly the same version
#   quenda-dbgsym          the executable's debug information (component
#                          quenda_dbgsym), named and laid out as Debian's
#                          automatic debug packages are, for the same version
#
# Both are i386 packages whatever the build machine, versioned with the
# project's version. The executable's and the engine's dependencies are
# computed by dpkg-shlibdeps from the libraries they link, for i386 (see
# CPackOptions.cmake).

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenda)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL quenda standin_engine quenda_dbgsym)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackOptions.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUENDA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Descriptions: a synopsis line, then paragraphs (CPack indents them and
# marks the empty lines as Debian expects).
set(CPACK_DEBIAN_QUENDA_PACKAGE_NAME quenda)
set(CPACK_COMPONENT_QUENDA_DESCRIPTION
"start-up program and process foundation of a desktop browser
quenda is the program the user starts. It finds the folder it is installed
in (following symbolic links and PATH), loads the browser engine installed
beside it in /usr/lib/quenda/ and hands it the command line, an application
description or the engine's script shell.

It also provides every library of the process with the memory allocator,
crash reporting, time stamps, stack walking, an exact decimal type, SHA-1,
hashing, CPU feature flags and LZ4 compression.

An engine is installed separately, for example by quenda-standin-engine.")

set(CPACK_DEBIAN_STANDIN_ENGINE_PACKAGE_NAME quenda-standin-engine)
set(CPACK_DEBIAN_STANDIN_ENGINE_PACKAGE_DEPENDS "quenda (= ${PROJECT_VERSION})")
# Its library dependencies are added by CPackOptions.cmake, from the built
# library named here.
set(CPACK_DEBIAN_STANDIN_ENGINE_PACKAGE_SHLIBDEPS OFF)
set(CPACK_QUENDA_STANDIN_ENGINE ${QUENDA_DIST_DIR}/libbrel.so)
set(CPACK_COMPONENT_STANDIN_ENGINE_DESCRIPTION
"small stand-in engine for the quenda start-up program
A stand-in for the browser engine that quenda loads: it implements the
engine's side of the launcher's interface, prints what the launcher handed
it, and offers a script shell (quenda -plxshell) over the services that the
quenda executable exports, so that an installation can be tried and tested
without the real engine.")

set(CPACK_DEBIAN_QUENDA_DBGSYM_PACKAGE_NAME quenda-dbgsym)
set(CPACK_DEBIAN_QUENDA_DBGSYM_PACKAGE_DEPENDS "quenda (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_QUENDA_DBGSYM_PACKAGE_SECTION debug)
# Debug files link nothing.
set(CPACK_DEBIAN_QUENDA_DBGSYM_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_QUENDA_DBGSYM_DESCRIPTION "debug symbols for quenda")

include(CPack)
