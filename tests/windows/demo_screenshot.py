"""Loads the page at the address given, reads the demo's catalog and saves a screenshot of the page
at 1360 x 860 as NAME.png in KELMAR_PAGE_ARTIFACTS.
    demo_screenshot.py ADDRESS NAME"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "page"))
from browser import Page, screenshot, start_browser, wait_for  # noqa: E402

address, name = sys.argv[1:]
driver = start_browser(1360, 860)
try:
    driver.get(address)
    wait_for(lambda: driver.execute_script("return document.body.dataset.ready === '1'"), timeout=60,
             what="first render")
    page = Page(driver)
    page.click("btn-refresh")
    page.feedback("fb-catalog", "钉钉只读快照已更新", timeout=60)
    wait_for(lambda: page.grid_texts("grid-catalog"), what="catalog rows")
    count = page.text("count-catalog")
    size = driver.execute_script("return [innerWidth, innerHeight]")
    path = screenshot(driver, name)
finally:
    driver.quit()
assert size == [1360, 860], size
assert count == "40", f"catalog rows: {count}"
print(f"catalog of {count} rows, screenshot {path}")
