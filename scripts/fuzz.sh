#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time:
#   scripts/fuzz.sh [SECONDS_PER_TARGET]
# A crash fails the script and leaves the crashing input in build-fuzz/artifacts/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-15}"
KELMAR_BUILD_TARGETS=kelmar_fuzz bash "$root/scripts/build.sh" "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELMAR_FUZZ=ON \
  -DKELMAR_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
mkdir -p "$root/build-fuzz/artifacts"
# Targets that feed loaders through files write them under TMPDIR; keep those in the build folder.
export TMPDIR="$root/build-fuzz/tmp"
rm -rf "$TMPDIR" && mkdir -p "$TMPDIR"
# Undefined behaviour is a finding like a crash: stop at the first report, with its stack.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
for target in "$root"/build-fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  corpus="$root/build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="$root/fuzz/seeds/${name#fuzz_}"
  echo "fuzzing $name for ${seconds}s" >&2
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="$root/build-fuzz/artifacts/$name-" "$corpus" $( [ -d "$seeds" ] && echo "$seeds" ) \
    2> "$root/build-fuzz/$name.log" || { tail -40 "$root/build-fuzz/$name.log" >&2; exit 1; }
done
echo "fuzz targets ran clean" >&2
