#!/usr/bin/env bash
# SHA-256 and the image feature bundle on the same pictures: the Linux build's host_compute_bench
# beside the Windows build's under Wine, in one run, as ratios (Windows / Linux per file):
#   bash bench/host_compute_ratio.sh [LINUX_BUILD] [WINDOWS_BUILD] [WORK_DIR]
# Builds the bench in both folders first (each configured with -DKELMAR_BENCH=ON). Wine adds little
# to computation: a ratio far above 1 means a Windows library built without its SIMD code.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
linux="${1:-$root/build}"
windows="${2:-$root/build-win64}"
work="$(realpath -m "${3:-$linux/host-compute-bench}")"
KELMAR_BUILD_TARGETS=host_compute_bench bash "$root/scripts/build.sh" "$linux" -DKELMAR_BENCH=ON
KELMAR_WIN64_BUILD="$windows" KELMAR_BUILD_TARGETS=host_compute_bench bash "$root/scripts/build-windows.sh" -DKELMAR_BENCH=ON
# The Linux run writes the pictures; the Windows one reads the same files through Wine's Z: drive.
linux_out="$("$linux/bench/host_compute_bench" "$work" make)"
windows_out="$(WINEDEBUG=-all WINEPREFIX="$windows/wine" /usr/lib/wine/wine64 \
  "$windows/bench/host_compute_bench.exe" "Z:$work" | tr -d '\r')"
echo "ms per file, best of 5 rounds, on 2 pictures of 4000x6000 and 2 of 3000x4000 (JPEG q92) in $work"
printf '%-16s %10s %10s %8s\n' measure linux windows ratio
join <(sort <<<"$linux_out") <(sort <<<"$windows_out") |
  awk '{ printf "%-16s %10.2f %10.2f %8.2f\n", $1, $2, $3, $3 / $2 }'
