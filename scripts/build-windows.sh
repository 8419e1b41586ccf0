#!/usr/bin/env bash
# Cross-builds the Windows program, build-win64/Kelmar.exe (one statically linked executable), with
# Debian's mingw-w64 and the libraries of scripts/windows-deps.sh; its tests run under Wine:
#   scripts/build-windows.sh [extra cmake options...]
# KELMAR_BUILD_TARGETS="a b" builds only those targets (default: everything);
# KELMAR_WIN64_BUILD names another build folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${KELMAR_WIN64_BUILD:-$root/build-win64}"
bash "$root/scripts/install-deps.sh"
prefix="$(bash "$root/scripts/windows-deps.sh")"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# A folder configured before keeps its cache; options given here configure it again, and a folder
# configured against another library prefix starts afresh (its cache holds what pkg-config found
# there, which a new prefix alone would not replace).
# -O2 as in the Linux build: CMake's -O3 for Release compiles longer for no measured gain here. The
# sources compile in batches (KELMAR_UNITY; measured on 2 cores: half the time of a whole build),
# the release package's build too, so that the compiler cache serves it from the test build.
fresh=()
if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx "KELMAR_WIN64_PREFIX:PATH=$prefix" "$dir/CMakeCache.txt"; then
  fresh=(--fresh)
fi
if [ ! -f "$dir/build.ninja" ] || [ ! -f "$dir/CMakeCache.txt" ] || [ "$#" -gt 0 ] || [ ${#fresh[@]} -gt 0 ]; then
  cmake "${fresh[@]}" -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DKELMAR_WIN64_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DKELMAR_UNITY=ON "$@" >&2
fi
# Wine's prefix, made once before the build lists the tests through Wine and before tests start
# it from several processes at a time.
if [ ! -f "$dir/wine/system.reg" ]; then
  echo "build-windows: preparing Wine's prefix in $dir/wine" >&2
  mkdir -p "$dir"
  WINEDEBUG=-all WINEPREFIX="$dir/wine" /usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1 || true
fi
targets=()
for target in ${KELMAR_BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$dir" "${targets[@]}" >&2
