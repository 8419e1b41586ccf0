#!/usr/bin/env python3
"""The selected workflow through the bridge against the sum of its parts called directly.

Two identical demo worlds are grown to STYLES matched styles (bench/page_bench.py's generator: a
front, a back and a marked variant per style, small generated photos) and read and matched
through `--demo` in serve mode. Then, side by side:

- world A: `start_selected_workflow` through the bridge, timed from the call to the end of the
  operation, while a client polls `get_state` back to back (each answer's time is recorded);
- world B: the same work as the command line's steps, one process each: `plan` for the matched
  styles, `organize`, `validate`.

    /usr/bin/python3 bench/workflow_bench.py [--styles 200] [--rounds 3] [--program build/kelmar-sorter]

Goal: the bridge adds at most 5 % to the work it wraps; `get_state` answers within a few
milliseconds throughout.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "page"))
sys.path.insert(0, str(HERE))

import server_under_test  # noqa: E402
from page_bench import call, grow_world, run  # noqa: E402


def matched_world(styles):
    """A demo world in serve mode, grown, read and matched; the server and the matched styles."""
    server = server_under_test.start_server()
    grow_world(server, styles, styles)
    run(server, "refresh_catalog")
    state, _ = run(server, "match_catalog")
    return server, state["auto_matched_spus"]


def through_bridge(server):
    """Seconds of the workflow and the get_state answer times (ms) polled meanwhile."""
    polls = []
    start = time.monotonic()
    answer = call(server, "start_selected_workflow")
    if answer.get("ok") is False:
        raise RuntimeError(answer.get("message"))
    while True:
        t0 = time.monotonic()
        state = call(server, "get_state")
        polls.append((time.monotonic() - t0) * 1000)
        if not state.get("busy"):
            break
    elapsed = time.monotonic() - start
    if state.get("error"):
        raise RuntimeError(state.get("message"))
    return elapsed, polls, len(state["tasks"])


def through_command_line(server, spus):
    """Seconds of plan + organize + validate as separate command-line steps on the same world."""
    world = server.world
    program = server_under_test.program_path()
    plan = Path(tempfile.mkdtemp(prefix="kelmar-workflow-bench-")) / "plan.json"
    steps = [
        ["plan", "--config", "config.ini", "--snapshot", "audit/snapshot-latest.json", "--output", str(plan)]
        + [arg for spu in spus for arg in ("--spu", spu)],
        ["organize", "--config", "config.ini", "--plan", str(plan), "--photo-root", "photos", "--logo-root", "logos"],
        ["validate", "--plan", str(plan)],
    ]
    start = time.monotonic()
    for step in steps:
        done = subprocess.run([program, "--cli", *step], cwd=world, capture_output=True, text=True)
        if done.returncode not in (0, 1):  # validate ends with 1 when a folder is incomplete
            raise RuntimeError(f"{step[0]}: {done.returncode} {done.stderr[-400:]}")
    elapsed = time.monotonic() - start
    tasks = len(json.loads(plan.read_text(encoding="utf-8")).get("tasks", []))
    return elapsed, tasks


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--styles", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--program", default="")
    args = parser.parse_args()
    if args.program:
        os.environ["KELMAR_PAGE_PROGRAM"] = str(Path(args.program).resolve())

    bridge, parts, all_polls = [], [], []
    for round_number in range(args.rounds):
        a, spus = matched_world(args.styles)
        b, spus_b = matched_world(args.styles)
        try:
            if sorted(spus) != sorted(spus_b):
                raise RuntimeError("the two worlds matched different styles")
            seconds, polls, tasks = through_bridge(a)
            cli_seconds, cli_tasks = through_command_line(b, spus_b)
        finally:
            a.stop()
            b.stop()
        bridge.append(seconds)
        parts.append(cli_seconds)
        all_polls += polls
        print(f"round {round_number + 1}: bridge {seconds:.2f} s ({tasks} folders, {len(polls)} polls), "
              f"command line {cli_seconds:.2f} s ({cli_tasks} folders)", flush=True)

    b, p = statistics.median(bridge), statistics.median(parts)
    polls = sorted(all_polls)
    print(f"workflow through the bridge {b:.2f} s, its parts directly {p:.2f} s: "
          f"the bridge adds {100 * (b / p - 1):+.1f} % (goal <= 5 %)")
    print(f"get_state during the workflow: median {statistics.median(polls):.1f} ms, "
          f"p90 {polls[int(len(polls) * 0.9) - 1]:.1f} ms, max {polls[-1]:.1f} ms over {len(polls)} answers")


if __name__ == "__main__":
    main()
