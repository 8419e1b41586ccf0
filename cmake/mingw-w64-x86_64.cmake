# Cross-builds Kelmar.exe (and its libraries) for 64-bit Windows with Debian's mingw-w64:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DKELMAR_WIN64_PREFIX=<deps prefix> ...
# The -posix compilers, because the -win32 thread model has no std::thread. ctest runs every test
# executable under Wine through the emulator below.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KELMAR_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KELMAR_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELMAR_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KELMAR_MINGW}-windres)
set(CMAKE_AR ${KELMAR_MINGW}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${KELMAR_MINGW}-ranlib CACHE FILEPATH "archive indexer")

# The cross-built libraries (scripts/windows-deps.sh prints the folder). Try-compile projects read
# this file again without the cache, so the environment carries it too.
if(NOT KELMAR_WIN64_PREFIX AND DEFINED ENV{KELMAR_WIN64_PREFIX})
  set(KELMAR_WIN64_PREFIX "$ENV{KELMAR_WIN64_PREFIX}")
endif()
set(KELMAR_WIN64_PREFIX "${KELMAR_WIN64_PREFIX}" CACHE PATH "prefix of the cross-built Windows libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELMAR_WIN64_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${KELMAR_MINGW})
if(KELMAR_WIN64_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${KELMAR_WIN64_PREFIX})
  # pkg-config answers for the cross-built libraries only, with what a static link needs.
  set(ENV{PKG_CONFIG_LIBDIR} "${KELMAR_WIN64_PREFIX}/lib/pkgconfig:${KELMAR_WIN64_PREFIX}/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(PKG_CONFIG_ARGN --static)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Wine, quiet, with a prefix of the build folder's own (created on its first start, about 10 s).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wine /usr/lib/wine/wine64)
