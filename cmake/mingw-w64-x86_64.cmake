# Cross build for 64-bit Windows with the MinGW-w64 compilers of the build
# host (Debian: g++-mingw-w64-x86-64). The posix-threads variant gives the
# standard library its threads; everything is linked statically, so the
# executables need no DLL beside the system's own.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Tests then run through Wine when it is installed (ctest uses it as the
# emulator).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LUMBRA_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${LUMBRA_MINGW_TRIPLE}-gcc-posix ${LUMBRA_MINGW_TRIPLE}-gcc)
find_program(CMAKE_CXX_COMPILER NAMES ${LUMBRA_MINGW_TRIPLE}-g++-posix ${LUMBRA_MINGW_TRIPLE}-g++)
find_program(CMAKE_RC_COMPILER NAMES ${LUMBRA_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LUMBRA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(LUMBRA_WINE NAMES wine wine64)
if(LUMBRA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMBRA_WINE})
endif()
