# Read by cpack when it builds the packages (CPACK_PROJECT_CONFIG_FILE).

# dpkg-shlibdeps takes the build machine's architecture for the packages'
# unless told otherwise: on an amd64 machine it would then look for the
# libraries in the folders of the ld.so configuration, in the order of its
# files, where the 32-bit copies of the amd64 multilib packages (lib32stdc++6
# and the like, in /usr/lib32) may come first, and their names are wrong as
# dependencies of an i386 package. With the host architecture i386 it
# searches /lib/i386-linux-gnu and /usr/lib/i386-linux-gnu first and takes
# the dependencies from the i386 packages' symbols files.
set(ENV{DEB_HOST_ARCH} i386)

# The stand-in engine's dependencies are computed here, by the same tool,
# rather than by CPack: for every shared library below /usr/lib CPack also
# writes maintainer scripts that run ldconfig, and libbrel.so lies in a
# private folder that the dynamic loader never searches.
set(shlibdeps_dir ${CPACK_PACKAGE_DIRECTORY}/standin-engine-shlibdeps)
file(MAKE_DIRECTORY ${shlibdeps_dir}/debian)
file(TOUCH ${shlibdeps_dir}/debian/control)
execute_process(COMMAND dpkg-shlibdeps -O ${CPACK_QUENDA_STANDIN_ENGINE}
  WORKING_DIRECTORY ${shlibdeps_dir}
  OUTPUT_VARIABLE shlibdeps OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_VARIABLE shlibdeps_messages
  RESULT_VARIABLE shlibdeps_status)
if(NOT shlibdeps_status EQUAL 0 OR NOT shlibdeps MATCHES "^shlibs:Depends=")
  message(FATAL_ERROR "dpkg-shlibdeps on ${CPACK_QUENDA_STANDIN_ENGINE} failed:\n${shlibdeps_messages}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" ", " shlibdeps "${shlibdeps}")
string(APPEND CPACK_DEBIAN_STANDIN_ENGINE_PACKAGE_DEPENDS "${shlibdeps}")
