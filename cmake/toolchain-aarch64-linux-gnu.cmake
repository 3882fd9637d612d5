# 64-bit ARM Linux, cross-compiled with Debian's g++-aarch64-linux-gnu; CTest
# runs the programs under qemu-aarch64 (Debian's qemu-user) with the target's
# libraries from /usr/aarch64-linux-gnu.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(kelvane_triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${kelvane_triple}-gcc)
set(CMAKE_CXX_COMPILER ${kelvane_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${kelvane_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(KELVANE_QEMU_AARCH64 qemu-aarch64)
if(KELVANE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVANE_QEMU_AARCH64} -L /usr/${kelvane_triple})
endif()
