#!/usr/bin/env python3
"""Page benchmark in headless Chromium against the real program (`kelmar-sorter --demo`):

- time to first render after load (performance mark "kelmar-first-render");
- one poll-and-render cycle when nothing changed and when every catalog row changed (all rows
  ticked or unticked between polls), beside the time of the get_state request alone;
- a filter keystroke in the catalog (from the input event until the rows of the next frame are
  on screen) and a click on a sort header;
- the page's own share of a poll answered by version: taking an "unchanged" answer, and a partial
  answer that carries only the progress (fed to the page's poller directly, so it is measured
  whichever bridge runs behind; an older page without that entry point is skipped);
- JavaScript heap before and after many polls (after a forced garbage collection).

The demo world is read, matched and organized over HTTP before the page is opened, so the page
starts with a loaded catalog, matches and tasks. `--size ROWS,MATCHED` grows the world first:
styles with their own photos (front, back, marked) and table image up to MATCHED, and rows
without a style image up to ROWS; every matched style becomes a task.

    /usr/bin/python3 bench/page_bench.py [--program build/kelmar-sorter] [--size 20000,2000] [--polls 1000]
        [--pages DIR]

`--pages DIR` serves that page folder instead of the source tree's, so an older page can be
measured beside the current one on the same machine and world, e.g. the page of a commit:
`git archive COMMIT kelmar_sorter/webui/static | tar -x -C /tmp/old` and
`--pages /tmp/old/kelmar_sorter/webui/static`.

Goals: first render <= 1.5 s; a filter keystroke <= 50 ms; poll-and-render <= 16 ms unchanged,
<= 50 ms all changed; no heap growth over the polls.
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import time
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

# When the first render ended, when the page sent its first get_state and when the answer it
# rendered had arrived (from the resource timings, so any page can be measured).
FIRST_RENDER_JS = """
const mark = performance.getEntriesByName('kelmar-first-render')[0].startTime;
const polls = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/api/get_state') && e.responseEnd <= mark);
return [mark, polls[0].startTime, polls[polls.length - 1].responseEnd];
"""

# Types a style number into the catalog filter one key at a time, then empties it, and clicks a sort
# header twice; each step is timed from the event until the frame after it has been drawn, so work
# the page defers to the next frame counts too.
FILTER_JS = """
const [text] = arguments; const done = arguments[arguments.length - 1];
(async () => {
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const box = document.getElementById('in-filter-spu');
  const out = {keys: [], rows: [], sort: []};
  const step = async (fn) => { const t0 = performance.now(); fn(); await frame(); return performance.now() - t0; };
  for (let i = 1; i <= text.length; i++) {
    out.keys.push(await step(() => { box.value = text.slice(0, i); box.dispatchEvent(new Event('input')); }));
    out.rows.push(document.querySelectorAll('#grid-catalog .grid-row').length);
  }
  out.keys.push(await step(() => { box.value = ''; box.dispatchEvent(new Event('input')); }));
  const sort = document.querySelector('#grid-catalog .sort-btn');
  for (let i = 0; i < 2; i++) out.sort.push(await step(() => sort.click()));
  done(out);
})();
"""

PAGE_SIDE_JS = """
const [n] = arguments; const done = arguments[arguments.length - 1];
const p = window.kelmarPerf;
if (!p.receive) return done(null);
const time = (answer) => { const t0 = performance.now(); p.receive(answer); return performance.now() - t0; };
const out = {same: [], tick: []};
for (let i = 0; i < n; i++) out.same.push(time({ok: true, unchanged: true, version: 1}));
for (let i = 0; i < n; i++) out.tick.push(time({partial: true, state_version: 1000000 + i, progress: {stage: '整理', index: i, total: n}}));
done(out);
"""

HEAP_JS = """
const [n] = arguments; const done = arguments[arguments.length - 1];
(async () => {
  const heap = () => { window.gc && window.gc(); return performance.memory.usedJSHeapSize; };
  await window.kelmarPerf.pollOnce();  // the page holds what a poll leaves behind before counting
  const before = heap();
  for (let i = 0; i < n; i++) await window.kelmarPerf.pollOnce();
  done({before, after: heap()});
})();
"""

def with_pages(program, pages):
    """A copy of the program in a folder of its own with the given page folder where an installed
    program looks for its pages; answers the folder and the copy."""
    import tempfile
    folder = Path(tempfile.mkdtemp(prefix="kelmar-bench-pages-"))
    copy = folder / "kelmar-sorter"
    shutil.copy2(program, copy)
    shutil.copytree(pages, folder / "kelmar_sorter" / "webui" / "static")
    return folder, copy


def med(xs):
    return f"median {statistics.median(xs):7.2f} ms  p90 {sorted(xs)[max(0, int(len(xs) * 0.9) - 1)]:7.2f} ms"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default="", help="kelmar-sorter to run (default build/kelmar-sorter)")
    ap.add_argument("--size", default="", help="ROWS,MATCHED: grow the demo world to this size first")
    ap.add_argument("--cycles", type=int, default=30)
    ap.add_argument("--polls", type=int, default=1000, help="polls for the heap check")
    ap.add_argument("--pages", default="", help="serve this page folder instead of the source tree's")
    args = ap.parse_args()
    if args.program:
        os.environ["KELMAR_PAGE_PROGRAM"] = str(Path(args.program).resolve())
    pages_folder = None
    if args.pages:
        pages_folder, copy = with_pages(server_under_test.program_path(), args.pages)
        os.environ["KELMAR_PAGE_PROGRAM"] = str(copy)

    server = server_under_test.start_server()
    driver = None
    try:
        if args.size:
            rows, matched = (int(x) for x in args.size.split(","))
            t0 = time.monotonic()
            server.grow_world(rows, matched)
            print(f"world grown to {rows} rows, {matched} matchable: {time.monotonic() - t0:.1f} s")
        _, seconds = server.run("refresh_catalog")
        print(f"refresh_catalog {seconds:.1f} s", end="; ")
        server.use_photo_root()
        _, seconds = server.run("match_catalog")
        print(f"match_catalog {seconds:.1f} s", end="; ")
        state, seconds = server.run("start_selected_workflow")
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
        first, sent, answered = driver.execute_script(FIRST_RENDER_JS)
        print(f"first render after load:        {first:8.1f} ms   (goal <= 1500; first get_state sent at {sent:.0f} ms, "
              f"the state in at {answered:.0f} ms, parsed and shown {first - answered:.0f} ms later)")
        typed = driver.execute_async_script(FILTER_JS, spus[len(spus) // 2])
        print(f"filter keystroke (catalog):     {med(typed['keys'])}   max {max(typed['keys']):7.2f} ms   (goal <= 50)")
        print(f"  each key: {' '.join(f'{x:.1f}' for x in typed['keys'])} ms; rows shown {typed['rows']}")
        print(f"sort click (catalog):           {' / '.join(f'{x:.2f}' for x in typed['sort'])} ms")
        same = driver.execute_async_script(CYCLE_JS, args.cycles, [], server.token)
        print(f"poll+render, nothing changed:   {med(same['cycle'])}   render {med(same['render'])}   (goal <= 16)")
        changed = driver.execute_async_script(CYCLE_JS, args.cycles, spus, server.token)
        print(f"poll+render, all rows changed:  {med(changed['cycle'])}   render {med(changed['render'])}   (goal <= 50)")
        print(f"get_state request alone:        {med(same['alone'])}")
        side = driver.execute_async_script(PAGE_SIDE_JS, 200)
        if side:
            print(f"page side, 'unchanged' answer:  {med(side['same'])}")
            print(f"page side, progress-only answer: {med(side['tick'])}")
        heap = driver.execute_async_script(HEAP_JS, args.polls)
        growth = (heap["after"] - heap["before"]) / 1024
        print(f"JS heap over {args.polls} polls:       {heap['before'] / 1048576:.1f} MiB -> {heap['after'] / 1048576:.1f} MiB ({growth:+.0f} KiB)")
    finally:
        if driver:
            driver.quit()
        server.stop()
        if pages_folder:
            shutil.rmtree(pages_folder, ignore_errors=True)


if __name__ == "__main__":
    main()
