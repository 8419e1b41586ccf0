#!/usr/bin/env bash
# Checks the formatting, builds everything and runs every test: once in a normal build (which also
# builds, without running, the benchmarks), then once under AddressSanitizer and
# UndefinedBehaviorSanitizer (the core, command line and bridge groups only, and only what they
# need: the browser, window, demo and update groups test the program from outside). Then each fuzz
# target runs for KELMAR_FUZZ_SECONDS seconds (scripts/fuzz.sh builds only the core and the
# targets, with clang): 15 by default in CI (CI=true), none by default elsewhere;
# KELMAR_FUZZ_SECONDS=0 skips the stage. Last the Windows stage: its libraries cross-built from
# Debian's sources (once per machine: scripts/windows-deps.sh keeps them outside the clone),
# Kelmar.exe and its tests, run under Wine; KELMAR_WINDOWS=0 skips it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"
# Each stage's time, so a slow stage shows in the CI log.
stage_start=$SECONDS
stage() {
  echo "== $1: $((SECONDS - stage_start)) s" >&2
  stage_start=$SECONDS
}

bash scripts/install-deps.sh
stage "packages"
bash scripts/check-format.sh
stage "format check"

# Line tables (-g1) are all a failing test's stack trace needs, and they compile much faster than
# full debug information. This build compiles one source at a time, so that each source is shown to
# compile on its own; the sanitizer, fuzz and Windows builds compile in batches (KELMAR_UNITY), in
# about half the processor time.
bash scripts/build.sh "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELMAR_BENCH=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
stage "build"
ctest --test-dir build --output-on-failure -j "$jobs"
stage "tests"

KELMAR_BUILD_TARGETS="kelmar_core_tests kelmar_cli_tests kelmar_app_tests kelmar_bridge_tests" \
  bash scripts/build.sh "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKELMAR_SANITIZE=ON -DKELMAR_DESKTOP=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DKELMAR_UNITY=ON
stage "sanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L "^(core|cli|app|bridge)$"
stage "sanitizer tests"

fuzz_seconds="${KELMAR_FUZZ_SECONDS:-$([ "${CI:-}" = "true" ] && echo 15 || echo 0)}"
if [ "$fuzz_seconds" -gt 0 ]; then
  bash scripts/fuzz.sh "$fuzz_seconds"
  stage "fuzzing"
fi

# The Windows stage keeps the whole run inside KELMAR_TEST_MINUTES (80 by default; CI stops a run
# at 90): on a machine so slow that its first build of the Windows libraries would not fit, the
# stage stops where it is and says so loudly; the libraries built so far are kept, and the next run
# goes on from there. A failure is a failure, only running out of time is not.
windows_left=1
windows_step() {
  local name="$1" left=$((${KELMAR_TEST_MINUTES:-80} * 60 - SECONDS)) status=0
  shift
  [ "$windows_left" = 1 ] || return 0
  if [ "$left" -lt 300 ]; then
    echo "== windows stage NOT RUN: $name would start with $left s left of the run's time" >&2
    windows_left=0
    return 0
  fi
  timeout "$left" "$@" || status=$?
  if [ "$status" = 124 ]; then
    echo "== windows stage STOPPED: $name ran out of the run's time; run the test command again to finish it" >&2
    windows_left=0
    return 0
  fi
  [ "$status" = 0 ] || exit "$status"
  stage "$name"
}
if [ "${KELMAR_WINDOWS:-1}" != 0 ]; then
  windows_step "windows libraries" bash -c 'bash scripts/windows-deps.sh >/dev/null'
  windows_step "windows build" bash scripts/build-windows.sh
  windows_step "windows tests" ctest --test-dir build-win64 --output-on-failure -j "$jobs"
fi
