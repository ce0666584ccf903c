# Toolchain: 32-bit x86 Linux with the host's multilib g++.
# SSE2 arithmetic so doubles and floats round as IEEE doubles and floats;
# frame pointers everywhere so the process's stacks can be walked.
# Executables are linked at a fixed address (-no-pie), so their code is built
# without position independence: on i386 that saves a PC thunk call in every
# function that reaches global data. Shared libraries and the targets marked
# POSITION_INDEPENDENT_CODE get -fPIC after these flags, which overrides them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER g++)
endif()
set(QUENDA_ARCH_FLAGS "-m32 -msse2 -mfpmath=sse -fno-omit-frame-pointer")
set(QUENDA_CODE_FLAGS "${QUENDA_ARCH_FLAGS} -fno-pie")
set(CMAKE_C_FLAGS_INIT "${QUENDA_CODE_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QUENDA_CODE_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -no-pie")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_FIND_ROOT_PATH /usr/lib/i386-linux-gnu)
