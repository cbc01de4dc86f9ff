# Cross build for s390x, a big-endian 64-bit architecture: shows that nothing in the code reads or
# writes integers in the byte order of the machine that built it.
#   cmake -S . -B build/s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x.cmake
# Needs Debian's g++-s390x-linux-gnu and qemu-user-static, and the project's libraries for s390x
# unpacked under SM_S390X_ROOT (default /opt/s390x-root) by tests/cross/install-s390x. The tests
# run under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), which ctest puts in front of each command.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)

if(NOT SM_S390X_ROOT)
  set(SM_S390X_ROOT "$ENV{SM_S390X_ROOT}")
endif()
if(NOT SM_S390X_ROOT)
  set(SM_S390X_ROOT /opt/s390x-root)
endif()
# try_compile projects get the same settings
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SM_S390X_ROOT)

# Libraries, headers and package files come from the unpacked libraries and the cross C library
# only, never from the host's /usr.
set(CMAKE_FIND_ROOT_PATH ${SM_S390X_ROOT} ${SM_S390X_ROOT}/usr /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user finds the s390x dynamic loader and C library under -L
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x-static -L /usr/s390x-linux-gnu)
