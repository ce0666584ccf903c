# Helpers shared by every subsystem's CMakeLists.

# Warnings for the project's own code (not for GoogleTest or system code).
# The build is warning-free with g++; other compilers (clang, used only for
# the fuzz targets) warn without stopping.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(QUENDA_WARNINGS -Wall -Wextra -Werror)
else()
  set(QUENDA_WARNINGS -Wall -Wextra)
endif()

# quenda_library(name SOURCES... [USES libraries...]): a subsystem library
# and what it uses. Its sources are compiled once, into the object library
# name_objects, and every program that links `name` (directly or through a
# library that uses it) gets all of those objects, so that every exported
# definition reaches the executable whether or not something inside it refers
# to it. `name` itself is an interface library: it hands on the objects as
# link items (CMake links each once, however many paths lead to it) and the
# usage requirements of what it uses. Link `name`, never name_objects.
function(quenda_library name)
  cmake_parse_arguments(L "" "" "USES" ${ARGN})
  add_library(${name}_objects OBJECT ${L_UNPARSED_ARGUMENTS})
  target_compile_options(${name}_objects PRIVATE ${QUENDA_WARNINGS})
  target_include_directories(${name}_objects PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_objects PRIVATE ${L_USES})
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE
    ${name}_objects $<TARGET_OBJECTS:${name}_objects> ${L_USES})
endfunction()

# quenda_test(name [EXPORTS] SOURCES... [LIBS libs...]): a GoogleTest program
# run by CTest; with EXPORTS it exports the interface as the executable does
# (quenda_export_interface below), for programs that carry the allocator.
function(quenda_test name)
  cmake_parse_arguments(T "EXPORTS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${QUENDA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} quenda_testsupport GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(T_EXPORTS)
    quenda_export_interface(${name})
  endif()
endfunction()

# quenda_export_interface(target): the program exports exactly the names of the
# export list to the libraries it loads, as the executable does. Tests and
# benchmarks that carry the allocator use it too, so that libc's and the
# loaded libraries' allocation calls bind to the allocator they carry.
set(QUENDA_EXPORT_LIST ${PROJECT_SOURCE_DIR}/exports/quenda.dynlist)
function(quenda_export_interface target)
  target_link_options(${target} PRIVATE -no-pie -Wl,--dynamic-list=${QUENDA_EXPORT_LIST})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${QUENDA_EXPORT_LIST})
endfunction()

# quenda_static_exports(target library SYMBOLS...): links a static library into
# everything that links target, keeping the listed symbols even where nothing
# refers to them, so that the export list can offer them under their own
# names. What is not listed stays internal.
function(quenda_static_exports target library)
  list(TRANSFORM ARGN PREPEND "-Wl,--undefined=" OUTPUT_VARIABLE undefined)
  target_link_libraries(${target} INTERFACE ${library})
  target_link_options(${target} INTERFACE ${undefined})
endfunction()

# quenda_split_debug_info(target): the target is linked with a GNU build-id,
# and after each link its debug information moves to
# build/debug/TARGET/.build-id/XX/REST.debug (cmake/SplitDebugInfo.cmake), so
# that the built file is what ships and a crash report's frames in it can be
# symbolized by build-id later. The Debian debug package installs that folder
# under /usr/lib/debug.
set(QUENDA_DEBUG_DIR ${CMAKE_BINARY_DIR}/debug)
function(quenda_split_debug_info target)
  target_link_options(${target} PRIVATE -Wl,--build-id=sha1)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${target}>
      -DDEBUG_DIR=${QUENDA_DEBUG_DIR}/${target}
      -DOBJCOPY=${CMAKE_OBJCOPY} -DREADELF=${CMAKE_READELF}
      -P ${PROJECT_SOURCE_DIR}/cmake/SplitDebugInfo.cmake
    VERBATIM)
endfunction()
