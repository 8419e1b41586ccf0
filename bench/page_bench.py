#!/usr/bin/env python3
"""Page benchmark in headless Chromium with 5,000 catalog rows, 1,000 matched styles and
1,000 tasks (served by the stand-in bridge of tests/page):

- time to first render after load (performance mark "kelmar-first-render");
- one poll-and-render cycle when nothing changed and when everything changed, beside the
  time of the get_state request alone;
- JavaScript heap before and after many polls (after a forced garbage collection).

    /usr/bin/python3 bench/page_bench.py [--polls 10000] [--server-cmd ...]

Goals: first render <= 1 s; poll-and-render <= 16 ms unchanged, <= 50 ms all changed; no
heap growth over the polls.
"""

import argparse
import os
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "page"))

from browser import set_viewport, wait_for  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
import server_under_test  # noqa: E402

CYCLE_JS = """
const [n, touch, token] = Array.from(arguments);
const done = arguments[arguments.length - 1];
(async () => {
  const post = (op) => fetch('/api/' + op, {method: 'POST', headers: {'X-Kelmar-Token': token}, body: '[]'});
  const p = window.kelmarPerf, out = {fetch: [], render: [], cycle: [], alone: []};
  for (let i = 0; i < n; i++) {
    if (touch) await (await post('_bench_touch')).text();
    const t0 = performance.now();
    await p.pollOnce();
    out.cycle.push(performance.now() - t0);
    out.fetch.push(p.poller.lastFetchMs);
    out.render.push(p.poller.lastRenderMs);
    const t1 = performance.now();
    JSON.parse(await (await post('get_state')).text());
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


def med(xs):
    return f"median {statistics.median(xs):7.2f} ms  p90 {sorted(xs)[int(len(xs) * 0.9) - 1]:7.2f} ms"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", default="5000,1000,1000", help="ROWS,MATCHED,TASKS")
    ap.add_argument("--cycles", type=int, default=30)
    ap.add_argument("--polls", type=int, default=10000, help="polls for the heap check")
    args = ap.parse_args()

    server = server_under_test.start_server(["--large", args.size], timeout=60)
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--enable-precise-memory-info",
              "--js-flags=--expose-gc"):
        opts.add_argument(a)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    driver.set_script_timeout(24 * 3600)
    try:
        set_viewport(driver, 1360, 860)
        driver.get(server.url)
        wait_for(lambda: driver.execute_script("return document.body.dataset.ready === '1'"), 30, what="first render")
        first = driver.execute_script(
            "return performance.getEntriesByName('kelmar-first-render')[0].startTime")
        print(f"size {args.size} (catalog rows, matched styles, tasks)")
        first_fetch = driver.execute_script("return window.kelmarPerf.firstFetchMs")
        print(f"first render after load:        {first:8.1f} ms   (goal <= 1000; of which the first get_state {first_fetch:.1f} ms)")
        same = driver.execute_async_script(CYCLE_JS, args.cycles, False, server.token)
        print(f"poll+render, nothing changed:   {med(same['cycle'])}   render {med(same['render'])}   (goal <= 16)")
        changed = driver.execute_async_script(CYCLE_JS, args.cycles, True, server.token)
        print(f"poll+render, everything changed:{med(changed['cycle'])}   render {med(changed['render'])}   (goal <= 50)")
        print(f"get_state request alone:        {med(same['alone'])}")
        heap = driver.execute_async_script(HEAP_JS, args.polls)
        growth = (heap["after"] - heap["before"]) / 1024
        print(f"JS heap over {args.polls} polls:       {heap['before'] / 1048576:.1f} MiB -> {heap['after'] / 1048576:.1f} MiB ({growth:+.0f} KiB)")
    finally:
        driver.quit()
        server.stop()


if __name__ == "__main__":
    main()
