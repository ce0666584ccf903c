# Helpers shared by every subsystem's CMakeLists.

# Warnings for the project's own code (not for GoogleTest or system code).
# The build is warning-free with g++; other compilers (clang, used only for
# the fuzz targets) warn without stopping.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(QUENDA_WARNINGS -Wall -Wextra -Werror)
else()
  set(QUENDA_WARNINGS -Wall -Wextra)
endif()

# quenda_library(name SOURCES...): a subsystem library. An object library, so
# that every exported definition it holds reaches the executable whether or
# not something inside the executable refers to it.
function(quenda_library name)
  add_library(${name} OBJECT ${ARGN})
  target_compile_options(${name} PRIVATE ${QUENDA_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# quenda_test(name SOURCES... [LIBS libs...]): a GoogleTest program run by CTest.
function(quenda_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${QUENDA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} quenda_testsupport GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
endfunction()
