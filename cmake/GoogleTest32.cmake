# GoogleTest, built from Debian's source package with this project's 32-bit
# flags (the packaged amd64 libraries cannot link into 32-bit programs).
set(QUENDA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${QUENDA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
if(NOT TARGET GTest::gtest_main)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()
# Its own sources are not ours to mend: the sanitizer builds' extra analysis
# warns inside them.
target_compile_options(gtest PRIVATE -w)
target_compile_options(gtest_main PRIVATE -w)
