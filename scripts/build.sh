#!/usr/bin/env bash
# Configures and builds one build folder: scripts/build.sh [DIR] [extra cmake options...]
# KELMAR_BUILD_TARGETS="a b" builds only those targets (default: everything).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build}"
shift || true
bash "$root/scripts/install-deps.sh"
# Let clones in other folders share the compiler cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# A folder configured before keeps its cache; options given here are applied to it again.
if [ ! -f "$dir/build.ninja" ] || [ "$#" -gt 0 ]; then
  cmake -S "$root" -B "$dir" -G Ninja "$@" >&2
fi
targets=()
for target in ${KELMAR_BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$dir" "${targets[@]}" >&2
