# 64-bit Windows, cross-compiled with Debian's MinGW-w64 in its POSIX thread
# model (g++-mingw-w64-x86-64-posix), which std::thread needs. Everything is
# linked statically, so the module and the test programs need no MinGW
# runtime DLL. When Debian's wine64 is installed, CTest runs the Windows
# programs under it, in a wine prefix of the build tree's own.
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(kelvane_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kelvane_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kelvane_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${kelvane_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${kelvane_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static")
endforeach()

find_program(KELVANE_WINE64 wine64 PATHS /usr/lib/wine)
if(KELVANE_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_CURRENT_LIST_DIR}/run-under-wine.sh ${KELVANE_WINE64}
      ${CMAKE_BINARY_DIR}/wine-prefix)
endif()
