#!/usr/bin/env bash
# Checks the formatting, builds everything and runs every test: once in a normal build (which also
# builds, without running, the benchmarks), then once under AddressSanitizer and
# UndefinedBehaviorSanitizer (without the browser, window, demo and update groups, which test the
# program from outside). Then each fuzz target runs for KELMAR_FUZZ_SECONDS seconds (scripts/fuzz.sh
# builds only the core and the targets, with clang): 20 by default in CI (CI=true), none by default
# elsewhere; KELMAR_FUZZ_SECONDS=0 skips the stage.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"

bash scripts/install-deps.sh
bash scripts/check-format.sh

bash scripts/build.sh "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELMAR_BENCH=ON
ctest --test-dir build --output-on-failure -j "$jobs"

bash scripts/build.sh "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKELMAR_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE "page|window|demo|update"

fuzz_seconds="${KELMAR_FUZZ_SECONDS:-$([ "${CI:-}" = "true" ] && echo 20 || echo 0)}"
if [ "$fuzz_seconds" -gt 0 ]; then
  bash scripts/fuzz.sh "$fuzz_seconds"
fi
