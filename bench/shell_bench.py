#!/usr/bin/env python3
"""Desktop window benchmark, in one run under Xvfb with a private session bus:

- start-up: from exec to the page's first get_state call and to the first painted page (the
  header's brand colour on the screen), without and with a tray host;
- the floor: `xvfb-run -a true` (measured by the caller, see below);
- a burst of 1,000 bridge calls from the page: time until all answered and the longest stall of
  the window's main loop meanwhile (a 5 ms timer's longest gap after the page loaded).

    floor=$( { /usr/bin/time -f %e xvfb-run -a true; } 2>&1 )
    xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- /usr/bin/python3 bench/shell_bench.py \
        --program build/kelmar-sorter --module build/libkelmar-shell.so \
        --pages kelmar_sorter/webui/static --artifacts build/bench-artifacts [--runs 3] [--floor $floor]

Goal: first painted page within 1.5 s of exec.
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "shell"))

import window_test as shell  # noqa: E402

BURST_PAGE = shell.CHECK_PAGE % (
    "await new Promise((r) => setTimeout(r, 500));"
    "const all = await Promise.all(Array.from({length: 1000}, () => bridge.call('get_state', [])));"
    "return [all.length === 1000, all.length];")


def start_up(with_tray):
    program = shell.Program()
    tray = shell.TrayHost(program.root) if with_tray else None
    try:
        started = time.time()
        program.start()
        program.wait_for_colour(shell.BRAND_RED, box=(0, 0, 400, 60), screenshot=False)
        painted = time.time()
        shell.wait_until(lambda: any(e[0] == "first_call" for e in program.events()), 30, "the first call")
        first_call = int(next(line for line in program.trace.read_text().splitlines() if " first_call " in line)
                         .split(" ")[0]) / 1000
        shell.X11.close(program.window())
        if tray:
            tray.click("退出软件")
        program.wait(30)
        return first_call - started, painted - started
    finally:
        if tray:
            tray.stop()
        program.stop()


def burst():
    program = shell.Program(page_html=BURST_PAGE)
    try:
        program.start()
        shell.wait_until(lambda: any(e[0] == "load_finished" for e in program.events()), 30, "the page")
        loaded = time.time()
        program.wait_for_colour(shell.PASS, box=(0, 0, 400, 400), screenshot=False)
        answered = time.time() - loaded - 0.5
        shell.X11.close(program.window())
        program.wait(30)
        stall = next(int(e[1]) for e in program.events() if e[0] == "loop_ended")
        return answered, stall
    finally:
        program.stop()


def main():
    parser = argparse.ArgumentParser()
    for name in ("--program", "--module", "--pages", "--artifacts"):
        parser.add_argument(name, required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--floor", type=float, default=None, help="seconds of `xvfb-run -a true`")
    shell.OPTIONS = parser.parse_args()
    Path(shell.OPTIONS.artifacts).mkdir(parents=True, exist_ok=True)
    if shell.OPTIONS.floor is not None:
        print(f"floor (xvfb-run -a true): {shell.OPTIONS.floor:.2f} s")
    for with_tray in (False, True):
        runs = [start_up(with_tray) for _ in range(shell.OPTIONS.runs)]
        calls, paints = zip(*runs)
        print(f"start-up {'with' if with_tray else 'without'} tray host, {len(runs)} runs: "
              f"first get_state median {statistics.median(calls):.2f} s (max {max(calls):.2f}), "
              f"first paint median {statistics.median(paints):.2f} s (max {max(paints):.2f})")
    results = [burst() for _ in range(shell.OPTIONS.runs)]
    print("burst of 1,000 get_state calls: all answered after "
          + ", ".join(f"{a:.2f} s" for a, _ in results)
          + "; longest main-loop stall " + ", ".join(f"{s} ms" for _, s in results))


if __name__ == "__main__":
    main()
