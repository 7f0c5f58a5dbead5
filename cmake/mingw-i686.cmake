# Cross build of the 32-bit Windows library with Debian's MinGW-w64 compiler
# (package g++-mingw-w64-i686).
#
# The posix thread variant of the compiler is taken: the library and its
# tests use std::thread, std::mutex and thread_local, which the win32 thread
# variant of this compiler release does not provide. Its thread library
# (winpthreads) is linked statically with the rest of the compiler run-time.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(_kestrilo_mingw i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${_kestrilo_mingw}-gcc-posix ${_kestrilo_mingw}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_kestrilo_mingw}-g++-posix ${_kestrilo_mingw}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_kestrilo_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_kestrilo_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -O2 rather than -O3: GCC 12's -O3 reports false buffer overflows
# (stringop-overflow) on fixed-size record code, which -Werror would fail.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of the Release build")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of the Release build")

# Test executables run under Wine when one is installed.
find_program(KESTRILO_WINE NAMES wine)
if(KESTRILO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRILO_WINE})
endif()
