#!/usr/bin/env python3
"""What the start script adds to the program once the build is current: `./kelmar-sorter
--cli --help` beside `build/kelmar-sorter --cli --help`, interleaved, medians.

    /usr/bin/python3 bench/start_script_bench.py [--runs 40]

Goal: at most 50 ms more than the binary alone.
"""

import argparse
import statistics
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=40)
    runs = parser.parse_args().runs
    timed(["./kelmar-sorter", "--cli", "--help"])  # builds when the build is not current
    script, binary = [], []
    for _ in range(runs):
        script.append(timed(["./kelmar-sorter", "--cli", "--help"]))
        binary.append(timed(["build/kelmar-sorter", "--cli", "--help"]))
    s, b = statistics.median(script) * 1000, statistics.median(binary) * 1000
    print(f"start script {s:.1f} ms, binary alone {b:.1f} ms: the script adds {s - b:.1f} ms (goal <= 50 ms)")


if __name__ == "__main__":
    main()
