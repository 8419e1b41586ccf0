#!/usr/bin/env python3
"""The whole road at archive scale through the real program (`kelmar-sorter --demo`, serve mode):
the world of bench/archive_world.py (20,000 pending styles, 100,000 photos) put into a fresh demo
world, then, timed one after another over HTTP:

- choose the photo folder (`save_paths`: the folder summary the page shows),
- read the catalog (`refresh_catalog`),
- cold: `match_catalog` with nothing cached (fresh download folder and caches, photos evicted
  from the page cache), then `create_plan` for the matched styles;
- warm: the same again in the same program (the caches the cold run left, photos evicted again).

Beside each step: the program's peak memory during it (VmHWM, reset before the step) and what it
read from the photo folder (files opened, bytes read, stats and directory reads), counted by the
slow share shim (bench/slow_share.c) which is always loaded; `--slow-us N` makes every such call
wait N microseconds first, a network share's round trip; `--slow-warm-us N` only in the warm steps
(a cold run on a slow share takes long, and the warm run is the one with a goal).

    /usr/bin/python3 bench/archive_road_bench.py [--slow-us 0] [--program build/kelmar-sorter ...]
        [--styles 20000 --photos 100000]

Each --program (default build/kelmar-sorter) runs the whole road in turn in the same run, so an
older build given first is measured beside the new one under the same load.

Goals: warm match <= 3 s with no photo read and peak memory <= 1 GB.
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "page"))
sys.path.insert(0, str(HERE))

import archive_world  # noqa: E402
import server_under_test  # noqa: E402

COUNTERS = ["opens", "reads", "read_bytes", "stats", "dir_opens", "dir_reads"]


def build_shim(folder):
    shim = folder / "slow_share.so"
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(shim), str(HERE / "slow_share.c"), "-ldl"], check=True)
    return shim


def counts(path):
    data = path.read_bytes() if path.exists() else b"\0" * 64
    return dict(zip(COUNTERS, struct.unpack("8Q", data[:64])))


def evict(photos):
    for folder, _, names in os.walk(photos):
        for name in names:
            fd = os.open(os.path.join(folder, name), os.O_RDONLY)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)


def peak_mb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0.0


def step(server, counts_file, name, op, args=(), operation=True):
    """Runs one step; its seconds, peak memory and photo folder reads, printed and returned."""
    Path(f"/proc/{server.process.pid}/clear_refs").write_text("5")
    before = counts(counts_file)
    t0 = time.monotonic()
    if operation:
        state, _ = server.run(op, args)
    else:
        answer = server.call(op, args)
        if answer.get("ok") is False:
            raise RuntimeError(f"{op}: {answer.get('message')}")
        state = server.call("get_state")
    seconds = time.monotonic() - t0
    after = counts(counts_file)
    delta = {k: after[k] - before[k] for k in COUNTERS}
    peak = peak_mb(server.process.pid)
    print(f"{name:<22} {seconds:8.2f} s  peak {peak:7.0f} MB  photo folder: {delta['opens']:6d} opened, "
          f"{delta['read_bytes'] / 1e6:8.1f} MB read, {delta['stats']:6d} stats, "
          f"{delta['dir_opens']} dirs ({delta['dir_reads']} batches)", flush=True)
    return state, seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", action="append", default=[])
    ap.add_argument("--styles", type=int, default=20000)
    ap.add_argument("--photos", type=int, default=100000)
    ap.add_argument("--slow-us", type=int, default=0, help="round trip of the slow share, microseconds")
    ap.add_argument("--slow-warm-us", type=int, default=0, help="round trip in the warm steps only")
    args = ap.parse_args()
    folder = archive_world.default_folder(args.styles, args.photos)
    summary = archive_world.build(folder, args.styles, args.photos)
    photos = folder / "photos"
    scratch = Path(tempfile.mkdtemp(prefix="kelmar-archive-road-"))
    counts_file = scratch / "counts"
    os.environ.update(LD_PRELOAD=str(build_shim(scratch)), SLOW_SHARE_ROOT=str(photos),
                      SLOW_SHARE_US=str(args.slow_us), SLOW_SHARE_COUNTS=str(counts_file))
    print(f"world: {json.dumps(summary)}; share round trip {args.slow_us} us, warm {args.slow_warm_us} us",
          flush=True)
    for program in args.program or [""]:
        if program:
            os.environ["KELMAR_PAGE_PROGRAM"] = str(Path(program).resolve())
        print(f"-- {server_under_test.program_path()}", flush=True)
        road(folder, photos, counts_file, args.slow_warm_us)


def set_round_trip(counts_file, us):
    with open(counts_file, "r+b") as f:
        f.seek(7 * 8)
        f.write(struct.pack("Q", us))


def road(folder, photos, counts_file, slow_warm_us):
    if counts_file.exists():
        set_round_trip(counts_file, 0)  # a program before this one slowed its warm steps
    server = server_under_test.start_server()
    try:
        table = server.table()
        records = json.loads((folder / "records.json").read_text(encoding="utf-8"))
        table["records"] = records
        files = server.world / "table-files"
        for cells in records.values():
            for item in cells["款式图"]:
                target = files / item["file"]
                if not target.exists():
                    os.link(folder / "styles" / item["file"], target)
        server.write_table(table)
        paths = server.call("get_state")["paths"]
        paths = {k: paths.get(k, "") for k in ("photo_root", "target_root", "logo_root", "style_download_root")}
        evict(photos)
        step(server, counts_file, "choose photo folder", "save_paths", [dict(paths, photo_root=str(photos))],
             operation=False)
        step(server, counts_file, "read catalog", "refresh_catalog")
        for name in ("cold", "warm"):
            if name == "warm" and slow_warm_us:
                set_round_trip(counts_file, slow_warm_us)
                name = f"warm ({slow_warm_us} us)"
            evict(photos)
            state, _ = step(server, counts_file, f"{name}: match", "match_catalog")
            print(f"{'':<22} {state.get('message')}", flush=True)
            step(server, counts_file, f"{name}: plan", "create_plan", operation=False)
            stats = state.get("match_stats", {})
            print(f"{'':<22} matched {state.get('auto_match_count')}, visual {stats.get('visual_matched_count')}, "
                  f"from cache {stats.get('cache_matched_count')}, style images checked "
                  f"{stats.get('style_checked_count')}", flush=True)
    finally:
        server.stop()


if __name__ == "__main__":
    main()
