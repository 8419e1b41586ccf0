#!/usr/bin/env python3
"""Page benchmark in headless Chromium against the real program (`kelmar-sorter --demo`):

- time to first render after load (performance mark "kelmar-first-render");
- one poll-and-render cycle when nothing changed and when every catalog row changed (all rows
  ticked or unticked between polls), beside the time of the get_state request alone;
- JavaScript heap before and after many polls (after a forced garbage collection).

The demo world is read, matched and organized over HTTP before the page is opened, so the page
starts with a loaded catalog, matches and tasks. `--size ROWS,MATCHED` grows the world first:
styles with their own photos (front, back, marked) and table image up to MATCHED, and rows
without a style image up to ROWS; every matched style becomes a task.

    /usr/bin/python3 bench/page_bench.py [--program build/kelmar-sorter] [--size 5000,1000] [--polls 10000]

Goals: first render <= 1 s; poll-and-render <= 16 ms unchanged, <= 50 ms all changed; no heap
growth over the polls.
"""

import argparse
import json
import os
import statistics
import sys
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "page"))

from browser import set_viewport, wait_for  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
import server_under_test  # noqa: E402

CYCLE_JS = """
const [n, spus, token] = Array.from(arguments);
const done = arguments[arguments.length - 1];
(async () => {
  const post = (op, args) => fetch('/api/' + op, {method: 'POST', headers: {'X-Kelmar-Token': token}, body: JSON.stringify(args)});
  const p = window.kelmarPerf, out = {fetch: [], render: [], cycle: [], alone: []};
  for (let i = 0; i < n; i++) {
    if (spus.length) await (await post('select_visible', [spus, i % 2 === 0])).text();
    const t0 = performance.now();
    await p.pollOnce();
    out.cycle.push(performance.now() - t0);
    out.fetch.push(p.poller.lastFetchMs);
    out.render.push(p.poller.lastRenderMs);
    const t1 = performance.now();
    JSON.parse(await (await post('get_state', [])).text());
    out.alone.push(performance.now() - t1);
  }
  done(out);
})();
"""

HEAP_JS = """
const [n] = arguments; const done = arguments[arguments.length - 1];
(async () => {
  const heap = () => { window.gc && window.gc(); return performance.memory.usedJSHeapSize; };
  const before = heap();
  for (let i = 0; i < n; i++) await window.kelmarPerf.pollOnce();
  done({before, after: heap()});
})();
"""

CATEGORIES = ["连衣裙", "T恤", "衬衫", "半身裙", "外套", "卫衣", "牛仔裤", "针织衫", "羽绒服", "裤子"]


def grow_world(server, rows, matched):
    """Adds styles to the demo world until the unfinished catalog has `rows` rows, `matched` of
    them with a style image that is one of the photos."""
    from PIL import Image, ImageDraw

    table = server.table()
    records = table["records"]
    promised = [s["spu"] for s in server.styles()["styles"] if s["kind"] in ("same", "resized")]
    unfinished = sum(1 for r in records.values() if not r.get("平铺图路径"))
    shoot = server.world / "photos" / "基准"
    shoot.mkdir(parents=True, exist_ok=True)
    files = server.world / "table-files"

    def picture(i, side):
        img = Image.new("RGB", (320, 240), ((i * 37) % 200 + 30, (i * 91) % 200 + 30, (i * 53) % 200 + 30))
        draw = ImageDraw.Draw(img)
        for k in range(6):  # a pattern of its own, so no two styles look alike
            x, y = (i * (k + 3) * 29 + side * 50) % 280, (i * (k + 5) * 17) % 200
            draw.rectangle([x, y, x + 20 + k * 6, y + 14 + k * 4], fill=((k * 40 + i) % 255, (i * 7) % 255, (k * 90) % 255))
        return img

    for i in range(max(0, matched - len(promised))):
        spu, number = f"KB{i:05d}", 20000 + 2 * i
        front = shoot / f"DSC{number:05d}.JPG"
        picture(i, 0).save(front, quality=85)
        picture(i, 1).save(shoot / f"DSC{number + 1:05d}.JPG", quality=85)
        (shoot / f"DSC{number:05d}-p.JPG").write_bytes(front.read_bytes())
        (files / f"{spu}.jpg").write_bytes(front.read_bytes())
        records["rec" + spu] = {"款号": spu, "款式名称": f"基准{i:05d}", "品类": CATEGORIES[i % len(CATEGORIES)],
                                "款式图": [{"filename": front.name, "file": f"{spu}.jpg"}], "平铺图路径": "", "备注": ""}
        unfinished += 1
    for i in range(max(0, rows - unfinished)):
        spu = f"KN{i:05d}"
        records["rec" + spu] = {"款号": spu, "款式名称": f"待拍{i:05d}", "品类": CATEGORIES[i % len(CATEGORIES)],
                                "款式图": [], "平铺图路径": "", "备注": ""}
    server.write_table(table)


def call(server, op, args=()):
    request = urllib.request.Request(f"{server.base}/api/{op}", data=json.dumps(list(args)).encode(),
                                     headers={"X-Kelmar-Token": server.token}, method="POST")
    with urllib.request.urlopen(request, timeout=600) as reply:
        return json.loads(reply.read())


def run(server, op, args=()):
    """Runs one operation to its end; the state afterwards and the seconds it took."""
    t0 = time.monotonic()
    answer = call(server, op, args)
    if answer.get("ok") is False:
        raise RuntimeError(f"{op}: {answer.get('message')}")
    while True:
        state = call(server, "get_state")
        if not state.get("busy"):
            break
        time.sleep(0.1)
    if state.get("error"):
        raise RuntimeError(f"{op}: {state.get('message')}")
    return state, time.monotonic() - t0


def med(xs):
    return f"median {statistics.median(xs):7.2f} ms  p90 {sorted(xs)[max(0, int(len(xs) * 0.9) - 1)]:7.2f} ms"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default="", help="kelmar-sorter to run (default build/kelmar-sorter)")
    ap.add_argument("--size", default="", help="ROWS,MATCHED: grow the demo world to this size first")
    ap.add_argument("--cycles", type=int, default=30)
    ap.add_argument("--polls", type=int, default=10000, help="polls for the heap check")
    args = ap.parse_args()
    if args.program:
        os.environ["KELMAR_PAGE_PROGRAM"] = str(Path(args.program).resolve())

    server = server_under_test.start_server()
    driver = None
    try:
        if args.size:
            rows, matched = (int(x) for x in args.size.split(","))
            t0 = time.monotonic()
            grow_world(server, rows, matched)
            print(f"world grown to {rows} rows, {matched} matchable: {time.monotonic() - t0:.1f} s")
        _, seconds = run(server, "refresh_catalog")
        print(f"refresh_catalog {seconds:.1f} s", end="; ")
        folders = call(server, "get_state")["paths"]
        folders = {k: folders.get(k, "") for k in ("photo_root", "target_root", "logo_root", "style_download_root")}
        call(server, "save_paths", [dict(folders, photo_root=server.photo_root)])
        _, seconds = run(server, "match_catalog")
        print(f"match_catalog {seconds:.1f} s", end="; ")
        state, seconds = run(server, "start_selected_workflow")
        print(f"start_selected_workflow {seconds:.1f} s")
        spus = [item["spu"] for item in state["items"]]
        size = len(json.dumps(state, ensure_ascii=False).encode())
        print(f"state: {len(state['items'])} catalog rows, {state.get('auto_match_count')} matched, "
              f"{len(state['tasks'])} tasks; get_state {size / 1024:.0f} KiB")

        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--enable-precise-memory-info",
                  "--js-flags=--expose-gc"):
            opts.add_argument(a)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        driver.set_script_timeout(24 * 3600)
        set_viewport(driver, 1360, 860)
        driver.get(server.url)
        wait_for(lambda: driver.execute_script("return document.body.dataset.ready === '1'"), 60, what="first render")
        first = driver.execute_script("return performance.getEntriesByName('kelmar-first-render')[0].startTime")
        first_fetch = driver.execute_script("return window.kelmarPerf.firstFetchMs")
        print(f"first render after load:        {first:8.1f} ms   (goal <= 1000; of which the first get_state {first_fetch:.1f} ms)")
        same = driver.execute_async_script(CYCLE_JS, args.cycles, [], server.token)
        print(f"poll+render, nothing changed:   {med(same['cycle'])}   render {med(same['render'])}   (goal <= 16)")
        changed = driver.execute_async_script(CYCLE_JS, args.cycles, spus, server.token)
        print(f"poll+render, all rows changed:  {med(changed['cycle'])}   render {med(changed['render'])}   (goal <= 50)")
        print(f"get_state request alone:        {med(same['alone'])}")
        heap = driver.execute_async_script(HEAP_JS, args.polls)
        growth = (heap["after"] - heap["before"]) / 1024
        print(f"JS heap over {args.polls} polls:       {heap['before'] / 1048576:.1f} MiB -> {heap['after'] / 1048576:.1f} MiB ({growth:+.0f} KiB)")
    finally:
        if driver:
            driver.quit()
        server.stop()


if __name__ == "__main__":
    main()
