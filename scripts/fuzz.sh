#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time:
#   scripts/fuzz.sh [SECONDS_PER_TARGET [TARGET...]]
# TARGETs are names such as plan_file (default: every target). A crash fails the script and leaves
# the crashing input in build-fuzz/artifacts/; each target's log, with its final executions and
# coverage, is build-fuzz/fuzz_<name>.log.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-15}"
shift $(($# > 0 ? 1 : 0))
# Line tables (-g1) are enough for the stack of a finding. No precompiled headers: ccache cannot
# serve sources compiled against clang's, so they would cost every warm run a full compile. The core
# compiles in batches instead (KELMAR_UNITY), which saves most of what the header would.
KELMAR_BUILD_TARGETS=kelmar_fuzz bash "$root/scripts/build.sh" "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DKELMAR_FUZZ=ON -DKELMAR_TESTS=OFF -DKELMAR_PCH=OFF -DKELMAR_UNITY=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
mkdir -p "$root/build-fuzz/artifacts"
# Undefined behaviour is a finding like a crash: stop at the first report, with its stack.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
targets=()
if [ $# -gt 0 ]; then
  for name in "$@"; do targets+=("$root/build-fuzz/fuzz/fuzz_$name"); done
else
  targets=("$root"/build-fuzz/fuzz/fuzz_*)
fi
# One target per core at a time: each is a single process, so the targets share the machine.
run_target() {
  local target="$1" name
  name="$(basename "$target")"
  # Targets that feed loaders through files write them under TMPDIR: one folder per target inside
  # the build folder, so that two targets (or two runs of this script) stay apart.
  local tmp="$root/build-fuzz/tmp/$name"
  rm -rf "$tmp" && mkdir -p "$tmp"
  local corpus="$root/build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  local seeds="$root/fuzz/seeds/${name#fuzz_}"
  echo "fuzzing $name for ${seconds}s" >&2
  TMPDIR="$tmp" "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$root/build-fuzz/artifacts/$name-" "$corpus" $( [ -d "$seeds" ] && echo "$seeds" ) \
    2> "$root/build-fuzz/$name.log" || { tail -40 "$root/build-fuzz/$name.log" >&2; return 1; }
}
parallel="${KELMAR_FUZZ_JOBS:-$(nproc)}"
running=0
failed=0
# A named target that does not exist is refused before any target starts.
runnable=()
for target in "${targets[@]}"; do
  if [ -x "$target" ]; then
    runnable+=("$target")
  elif [ $# -gt 0 ]; then
    echo "no fuzz target $target" >&2
    exit 2
  fi
done
for target in "${runnable[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  [ "$failed" = 0 ] || break
  run_target "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
[ "$failed" = 0 ] || exit 1
echo "fuzz targets ran clean" >&2
