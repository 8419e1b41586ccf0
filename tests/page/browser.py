"""Headless Chromium through Debian's chromedriver, with an exact viewport and the console
log captured."""

import json
import os
import time
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

ROOT = Path(__file__).resolve().parents[2]
ARTIFACTS = Path(os.environ.get("KELMAR_PAGE_ARTIFACTS") or ROOT / "build" / "page-artifacts")


def start_browser(width=1360, height=860):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--lang=zh-CN", f"--window-size={width},{height}"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    set_viewport(driver, width, height)
    return driver


def set_viewport(driver, width, height):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})


def console_errors(driver, allowed=()):
    """Console entries of level SEVERE, minus those containing one of the allowed texts."""
    return [e for e in driver.get_log("browser")
            if e.get("level") == "SEVERE" and not any(a in e.get("message", "") for a in allowed)]


def failed_requests(driver, allowed=()):
    """Requests since the last call that got no answer or an HTTP error status, as
    "STATUS URL" texts (0 for no answer), minus those whose URL contains one of the allowed texts."""
    urls, failed = {}, []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        method, params = message.get("method"), message.get("params", {})
        if method == "Network.requestWillBeSent":
            urls[params["requestId"]] = params["request"]["url"]
        elif method == "Network.responseReceived" and params["response"]["status"] >= 400:
            failed.append(f'{params["response"]["status"]} {params["response"]["url"]}')
        elif method == "Network.loadingFailed" and not params.get("canceled"):
            failed.append(f'0 {urls.get(params["requestId"], params["requestId"])} {params.get("errorText", "")}')
    return [f for f in failed if not any(a in f for a in allowed)]


def screenshot(driver, name):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    path = ARTIFACTS / f"{name}.png"
    driver.save_screenshot(str(path))
    return path


def wait_for(predicate, timeout=15.0, interval=0.05, what="condition"):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = predicate()
            if last:
                return last
        except Exception as err:  # element not there yet
            last = err
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


class Page:
    """Small vocabulary over the page's ids, so tests read like the operator's road."""

    def __init__(self, driver):
        self.d = driver

    def el(self, id_):
        return self.d.find_element(By.ID, id_)

    def text(self, id_):
        return self.el(id_).text

    def click(self, id_):
        self.el(id_).click()

    def type(self, id_, text, clear=True):
        e = self.el(id_)
        if clear:
            e.clear()
        e.send_keys(text)
        return e

    def busy(self):
        return self.d.execute_script("return document.body.classList.contains('is-busy')")

    def feedback(self, id_, contains, timeout=20):
        """Waits until the feedback line shows a final (not pending) text containing `contains`."""
        def ok():
            e = self.el(id_)
            kind = e.get_attribute("data-kind")
            return e.is_displayed() and kind != "pending" and contains in e.text and e
        return wait_for(ok, timeout, what=f"#{id_} to show {contains!r}")

    def tab(self, id_):
        self.click(id_)
        wait_for(lambda: self.el(id_).get_attribute("aria-selected") == "true", what=id_)

    def grid_texts(self, grid_id):
        return self.d.execute_script(
            "return Array.from(document.querySelectorAll('#' + arguments[0] + ' .grid-row')).map(r => r.innerText)", grid_id)

    def step_state(self, index):
        return self.d.execute_script(
            "return document.querySelectorAll('#stepbar .step')[arguments[0]].dataset.state", index)
