"""The operator's road through the page in a real browser against `kelmar-sorter --demo`,
refusals and failures, markup in table texts, a catalog of thousands of rows, and screenshots at
the window's normal and minimum size."""

import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from browser import Page, console_errors, failed_requests, screenshot, set_viewport, start_browser, wait_for
from fault_proxy import FaultProxy
from server_under_test import start_server

PATH_COLUMN = "平铺图路径"
# Markup in the table's texts. The program keeps style numbers upper-case and without spaces,
# and refuses one that cannot name a folder; the file name of the style image stays as given.
XSS_SPU_GIVEN = "<img src=x onerror=window.__xss=1>"
XSS_SPU = "<IMGSRC=XONERROR=WINDOW.__XSS=1>"
XSS_FILE = '<img src=x onerror="window.__xss=1">.jpg'


def load(driver, url):
    driver.get(url)
    wait_for(lambda: driver.execute_script("return document.body.dataset.ready === '1'"), what="first render")


def read_catalog(page):
    page.click("btn-refresh")
    page.feedback("fb-catalog", "钉钉只读快照已更新")


def choose_photos(page, path):
    page.type("in-photo-root", path + "\n")
    wait_for(lambda: "已扫描本地素材" in page.text("scan-line"), what="photo folder scan")


def match(page):
    page.click("btn-match")
    page.feedback("fb-step2", "本地图片 SHA/视觉确认完成")


def organize(page):
    page.click("btn-workflow")
    page.feedback("fb-step3", "整理完成：", timeout=60)


class PageTest(unittest.TestCase):
    server = None
    driver = None

    @classmethod
    def setUpClass(cls):
        cls.server = start_server()
        cls.driver = start_browser()
        cls.page = Page(cls.driver)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.stop()

    def setUp(self):
        set_viewport(self.driver, 1360, 860)
        load(self.driver, self.server.url)
        self.driver.get_log("browser")  # start each test with an empty console
        failed_requests(self.driver)    # and no requests seen yet

    def assertNoConsoleErrors(self, allowed=()):
        self.assertEqual([], console_errors(self.driver, allowed))

    def assertNoFailedRequests(self):
        self.assertEqual([], failed_requests(self.driver))

    def matched_styles(self):
        """The styles the world promises to match: the table's image is the shoot's own file,
        or the same picture exported smaller."""
        return sorted(s["spu"] for s in self.server.styles()["styles"] if s["kind"] in ("same", "resized"))


class RoadTest(PageTest):
    def test_operator_road_from_catalog_to_undo(self):
        p, d = self.page, self.driver
        matched = self.matched_styles()
        gap = self.server.styles()["missing_back"]
        self.assertIn("准备就绪", p.text("status-message"))
        self.assertEqual("current", p.step_state(0))
        # The demo's settings already name its photo folder: the page shows it, not yet scanned.
        self.assertEqual("photos", p.el("in-photo-root").get_attribute("value"))
        self.assertEqual("已设置商品图片目录，匹配时会扫描", p.text("scan-line"))

        # A refusal shows where the operator acted, and the page goes on working.
        p.click("btn-match")
        p.feedback("fb-step2", "没有可用的钉钉快照；首次使用或钉钉有更新时才需要点击“读取最新数据”")
        self.assertEqual("refused", p.el("fb-step2").get_attribute("data-kind"))

        read_catalog(p)
        rows = wait_for(lambda: p.grid_texts("grid-catalog"), what="catalog rows")
        self.assertIn("KM24140", rows[0])
        self.assertEqual("done", p.step_state(0))
        self.assertEqual("40", p.text("count-catalog"))
        self.assertEqual("共 40 行", p.text("catalog-note"))
        screenshot(d, "1360x860-catalog")

        choose_photos(p, self.server.photo_root)
        self.assertEqual(self.server.photo_root, p.el("in-photo-root").get_attribute("value"))
        self.assertIn("已扫描本地素材 117 张，可匹配原图 82 张", p.text("scan-line"))
        self.assertEqual("done", p.step_state(1))
        match(p)
        self.assertIn(f"完成：{len(matched)} 个款号", p.text("fb-step2"))
        self.assertEqual("done", p.step_state(2))
        p.tab("tab-matches")
        self.assertEqual(str(len(matched)), p.text("count-matches"))
        # Thumbnails arrive for the rows in view, as images, side by side.
        wait_for(lambda: len(d.find_elements(By.CSS_SELECTOR, "#grid-matches .thumb img")) >= 2, what="thumbnails")
        for img in d.find_elements(By.CSS_SELECTOR, "#grid-matches img"):
            self.assertTrue(img.get_attribute("src").startswith("data:image/"))
        self.assertIn(matched[0], p.grid_texts("grid-matches")[0])
        # Each row says how its style was proved: the shoot's own file by its digest, a picture
        # exported smaller by how close the two look.
        for kind, proof in (("same", "SHA-256 相同"), ("resized", "同一画面，距离 ")):
            spu = sorted(s["spu"] for s in self.server.styles()["styles"] if s["kind"] == kind)[0]
            p.type("in-filter-match", spu)
            # The row must be this style's: the last style's row stands alone too until the filter applies.
            rows = wait_for(lambda: (lambda r: len(r) == 1 and spu in r[0] and r)(p.grid_texts("grid-matches")),
                            what=f"{spu} alone")
            self.assertIn(proof, rows[0])
            if kind == "resized":
                screenshot(d, "1360x860-match-proof")
        p.type("in-filter-match", " ")  # a blank filters nothing (clearing alone sends no input event)
        wait_for(lambda: len(p.grid_texts("grid-matches")) > 1, what="every match again")
        screenshot(d, "1360x860-matches")

        p.click("btn-workflow")
        wait_for(lambda: p.busy() and p.el("progress").is_displayed(), what="running operation")
        wait_for(lambda: "/" in p.text("progress-text"), what="progress counts")
        screenshot(d, "1360x860-running")
        p.feedback("fb-step3", "整理完成：", timeout=60)
        self.assertIn(f"{len(matched) - 1}/{len(matched)} 个款号素材齐全", p.text("fb-step3"))
        self.assertFalse(p.busy())

        # The missing back is reported on the style the world left without one, and among the
        # leftovers.
        p.tab("tab-tasks")
        rows = wait_for(lambda: [t for t in p.grid_texts("grid-tasks") if "缺少反面图" in t], what="missing back")
        self.assertEqual(1, len(rows))
        self.assertIn(gap, rows[0])
        self.assertIn("未通过", rows[0])
        screenshot(d, "1360x860-tasks")
        p.tab("tab-leftovers")
        p.click("lt-missing")
        rows = wait_for(lambda: [t for t in p.grid_texts("grid-leftovers") if "缺少反面图" in t], what="missing leftovers")
        self.assertEqual(1, len(rows))
        self.assertIn(gap, rows[0])

        # The gate stops the workbook write until the gaps are accepted.
        p.click("btn-local-write")
        p.feedback("fb-local", "仍有送审图未通过校验，请先人工确认缺图清单")
        p.click("btn-approve")
        p.feedback("fb-step4", "已人工确认缺图/冲突清单：1 个需人工关注款允许继续回写")
        self.assertEqual("done", p.step_state(4))
        p.click("btn-local-write")
        p.feedback("fb-local", "本地表格已直接写回原表")

        # Table writeback: arm, prepare, type the exact confirmation, acknowledge, commit.
        p.click("chk-armed")
        p.feedback("fb-dingtalk", "本次已启用真实写入钉钉；请继续核对清单")
        p.click("btn-prepare")
        p.feedback("fb-dingtalk", "钉钉写回清单已生成；尚未写入")
        confirmation = wait_for(lambda: p.text("wb-confirm-text"), what="confirmation text")
        self.assertRegex(confirmation, rf"^WRITE DINGTALK {len(matched)} [0-9a-f]{{12}}$")
        wait_for(lambda: p.el("tab-writeback").get_attribute("aria-selected") == "true", what="manifest rows shown")
        self.assertEqual(str(len(matched)), p.text("count-writeback"))
        self.assertTrue(p.grid_texts("grid-writeback"))
        screenshot(d, "1360x860-writeback")
        self.assertEqual("", self.server.table()["records"]["rec" + matched[0]][PATH_COLUMN])
        # The quick writes show what they would write and write nothing when cancelled.
        d.find_element(By.CSS_SELECTOR, "#card-step5 details.more summary").click()
        table_before = self.server.table()
        for button, shown in (("btn-commit-prepared", f"将写入钉钉 {len(matched)} 条记录"),
                              ("btn-one-click", f"计划中的 {len(matched)} 款将写入送审图路径")):
            d.execute_script("arguments[0].scrollIntoView({block: 'center'})", p.el(button))
            p.click(button)
            wait_for(lambda: p.el("dlg-write").is_displayed(), what="write confirmation")
            self.assertIn(shown, p.text("dlg-write-summary"))
            self.assertIn(matched[0], p.text("dlg-write-rows"))
            if button == "btn-commit-prepared":
                screenshot(d, "1360x860-quick-write")
            p.click("dlg-write-cancel")
            p.feedback("fb-dingtalk", "已取消，未写入任何内容")
            self.assertFalse(p.el("dlg-write").is_displayed())
        self.assertEqual(table_before, self.server.table())
        box = p.type("in-wb-confirm", confirmation + " ")
        p.click("chk-wb-ack")
        box.send_keys(Keys.ENTER)  # Enter confirms
        p.feedback("fb-dingtalk", "确认语句不完全一致")
        box = p.type("in-wb-confirm", confirmation)
        screenshot(d, "1360x860-confirm")
        box.send_keys(Keys.ENTER)
        p.feedback("fb-dingtalk", "钉钉写回完成：", timeout=60)
        self.assertEqual("done", p.step_state(5))
        # The table file behind the coordinator holds each written style's review folder.
        records = self.server.table()["records"]
        written = {spu: records["rec" + spu][PATH_COLUMN] for spu in matched}
        self.assertEqual([], [spu for spu, path in written.items() if spu not in path or "送审图" not in path], written)

        # Undo, with its own preview and confirmation.
        p.click("btn-undo-preview")
        p.feedback("fb-undo", "撤销预览完成：将删除")
        self.assertEqual("撤销本次任务", p.text("undo-confirm-label").split("：", 1)[1])
        box = p.type("in-undo-confirm", "撤销本次任务")
        box.send_keys(Keys.ENTER)
        p.feedback("fb-undo", "请勾选“我已核对撤销范围”")
        p.click("chk-undo-ack")
        p.click("btn-undo")
        p.feedback("fb-undo", "本次本地整理已撤销：删除")
        self.assertEqual([], [f.name for f in (self.server.world / "output").iterdir() if any(spu in f.name for spu in matched)])
        self.assertTrue((self.server.world / "photos" / "2024春夏" / "DSC01000.JPG").is_file())
        # A leftover's "打开" that fails says so in the leftovers tab, where the operator clicked.
        p.tab("tab-leftovers")
        p.click("lt-missing")
        wait_for(lambda: d.find_elements(By.CSS_SELECTOR, "#grid-leftovers button"), what="leftover rows").pop(0).click()
        p.feedback("fb-leftovers", "路径不存在")
        self.assertTrue(p.el("fb-leftovers").is_displayed())
        p.tab("tab-log")
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, "#log .log-warning"))
        self.assertNoConsoleErrors()
        self.assertNoFailedRequests()


class MarkupTest(PageTest):
    def test_markup_in_table_texts_shows_as_text(self):
        p, d = self.page, self.driver
        # One matching style of the table gets markup for its style number and image file name.
        spu = self.matched_styles()[0]
        table = self.server.table()
        record = table["records"]["rec" + spu]
        record["款号"] = XSS_SPU_GIVEN
        record["款式图"][0]["filename"] = XSS_FILE
        self.server.write_table(table)

        read_catalog(p)
        choose_photos(p, self.server.photo_root)
        match(p)
        organize(p)
        # The program refuses the style number as a folder name and says so; the page shows the
        # refusal, the style number and the file name as text.
        refusal = f'表格记录 rec{spu} 的款号 "{XSS_SPU}" 不能用作文件夹名'
        views = [  # tab, filter box, grid, texts its row shows
            ("tab-catalog", "in-filter-spu", "grid-catalog", [XSS_SPU, XSS_FILE]),
            ("tab-matches", "in-filter-match", "grid-matches", [XSS_SPU, XSS_FILE]),
            ("tab-tasks", "in-filter-task", "grid-tasks", [XSS_SPU, refusal]),
        ]
        for tab, box, grid, shown in views:
            with self.subTest(grid=grid):
                p.tab(tab)
                p.type(box, "<IMG")
                # The filter applies on the next frame; the one row with markup is left.
                rows = wait_for(lambda: (lambda r: len(r) == 1 and r)(p.grid_texts(grid)), what=f"{grid} filtered")
                for text in shown:
                    self.assertIn(text, rows[0])
        # No element came from the texts: every image on the page is a thumbnail data URL.
        srcs = d.execute_script("return Array.from(document.images).map(i => i.getAttribute('src'))")
        self.assertTrue(srcs)
        self.assertTrue(all(s.startswith("data:image/") for s in srcs), srcs)
        self.assertIsNone(d.execute_script("return window.__xss"))
        self.assertNoConsoleErrors()
        self.assertNoFailedRequests()


class ProxiedTest(unittest.TestCase):
    """A server seen through a FaultProxy; prepare() readies the server before the browser starts."""

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def setUpClass(cls):
        cls.server = start_server()
        cls.prepare()
        cls.proxy = FaultProxy(cls.server.base)
        cls.driver = start_browser()
        cls.page = Page(cls.driver)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.proxy.stop()
        cls.server.stop()


class FailureTest(ProxiedTest):
    """Server errors and dropped connections are shown, and the page keeps working."""

    def test_server_error_and_dropped_polls(self):
        p, d = self.page, self.driver
        load(d, f"{self.proxy.base}/?token={self.server.token}")
        failed_requests(d)
        cases = [  # operation, fault, button, feedback line, text shown
            ("refresh_catalog", "500", "btn-refresh", "fb-catalog", "操作失败：内部错误：测试注入"),
            ("match_catalog", "drop", "btn-match", "fb-step2", "操作失败：无法连接到后台程序"),
        ]
        for op, mode, button, feedback, text in cases:
            with self.subTest(op=op, mode=mode):
                self.proxy.fail(op, mode, 1)
                p.click(button)
                p.feedback(feedback, text)
                self.assertEqual("error", p.el(feedback).get_attribute("data-kind"))

        self.proxy.fail("get_state", "drop", 2)
        wait_for(lambda: p.el("offline-banner").is_displayed(), what="offline banner")
        self.assertIn("与后台的连接中断", p.text("offline-banner"))
        wait_for(lambda: not p.el("offline-banner").is_displayed(), timeout=20, what="reconnect")

        # Still working: the same action succeeds once the server answers again.
        read_catalog(p)
        allowed = ("status of 500", "ERR_EMPTY_RESPONSE", "Failed to fetch")
        self.assertEqual([], console_errors(d, allowed))
        # The failed requests are exactly the ones the proxy broke.
        failed = sorted(f.split(" ")[0] + " " + f.split(" ")[1].rsplit("/", 1)[1] for f in failed_requests(d))
        self.assertEqual(["0 get_state", "0 get_state", "0 match_catalog", "500 refresh_catalog"], failed)


# Answers fed to the page's state copy, one after another, with what the copy must hold after each:
# the arguments of the next get_state, the keys the answer brought (None: a whole record, compared
# key by key), whether it asks for another poll at once, and the state's keys and values.
STATE_ANSWERS = [
    # answer, next request, keys brought, again, state
    ({"partial": True, "state_version": 3, "busy": True}, [0], [], True, None),
    ({"ok": True, "version": "2.1.0", "state_version": 7, "busy": False, "items": [1, 2], "logs": []},
     [7], None, False, {"version": "2.1.0", "busy": False, "items": [1, 2], "logs": []}),
    ({"ok": True, "unchanged": True, "version": 7}, [7], [], False, {"version": "2.1.0", "busy": False, "items": [1, 2], "logs": []}),
    ({"partial": True, "state_version": 9, "busy": True, "logs": ["a"]},
     [9], ["busy", "logs"], False, {"version": "2.1.0", "busy": True, "items": [1, 2], "logs": ["a"]}),
    # A bridge that lost the number (restarted) answers the whole record without one.
    ({"version": "2.1.0", "busy": False, "items": []}, [0], None, False, {"version": "2.1.0", "busy": False, "items": []}),
    # A bridge that takes no argument refuses it; the page asks without one from then on.
    ({"ok": False, "message": "操作 get_state 最多接受 0 个参数"}, [], [], True, {"version": "2.1.0", "busy": False, "items": []}),
    ({"version": "2.1.0", "busy": True, "items": [3]}, [], None, False, {"version": "2.1.0", "busy": True, "items": [3]}),
]

STATE_COPY_JS = """
const [answers] = arguments; const done = arguments[arguments.length - 1];
import('/js/state-sync.js').then(({ StateCopy }) => {
  const copy = new StateCopy(), out = [];
  for (const answer of answers) {
    const r = copy.apply(answer);
    out.push([copy.request(), r.changed === null ? null : Array.from(r.changed).sort(), r.again, copy.state]);
  }
  let refused = '';
  try { copy.apply({ ok: false, message: '拒绝' }); } catch (err) { refused = err.message; }
  done({ out, refused });
});
"""


class ScaleTest(ProxiedTest):
    """A catalog of thousands of rows and dozens of matches, read and matched before the page
    opens, seen through a proxy that can hold the thumbnails back."""

    ROWS, MATCHED = 3000, 60

    @classmethod
    def prepare(cls):
        cls.server.grow_world(cls.ROWS, cls.MATCHED)
        cls.server.run("refresh_catalog")
        cls.server.use_photo_root()
        cls.state, _ = cls.server.run("match_catalog")

    def setUp(self):
        load(self.driver, f"{self.proxy.base}/?token={self.server.token}")
        self.driver.get_log("browser")

    def test_state_copy_merges_answers_by_version(self):
        got = self.driver.execute_async_script(STATE_COPY_JS, [a for a, *_ in STATE_ANSWERS])
        for (answer, request, keys, again, state), (g_request, g_keys, g_again, g_state) in zip(STATE_ANSWERS, got["out"]):
            with self.subTest(answer=answer):
                self.assertEqual((request, keys, again, state), (g_request, g_keys, g_again, g_state))
        self.assertEqual("拒绝", got["refused"])

    def test_filters_over_thousands_of_rows(self):
        p = self.page
        items = self.state["items"]
        total = len(items)
        self.assertGreaterEqual(total, self.ROWS)

        def state_of(it):
            if not it.get("processable"):
                return "blocked"
            return "matched" if it.get("auto_matched") else "filled" if it.get("path_filled") else "pending"

        sort = p.d.find_element(By.CSS_SELECTOR, "#grid-catalog .sort-btn")  # 款号: ascending, then descending
        cases = [  # text typed, state chosen, order by style number (None: the catalog's), rows kept
            ("KN01", "", None, lambda it: "KN01" in it["spu"]),
            ("KN012", "", None, lambda it: "KN012" in it["spu"]),  # narrowed
            ("KN0", "", None, lambda it: "KN0" in it["spu"]),      # widened again
            ("kb 0", "matched", "asc", lambda it: "KB0" in it["spu"] and state_of(it) == "matched"),
            ("", "pending", "desc", lambda it: state_of(it) == "pending"),
            ("", "", "desc", lambda it: True),
        ]
        order = None
        for text, want, wanted_order, keep in cases:
            with self.subTest(text=text, state=want, order=wanted_order):
                if wanted_order != order:
                    sort.click()
                    order = "asc" if order is None else "desc"
                    self.assertEqual(wanted_order, order)
                Select(p.el("sel-filter-state")).select_by_value(want)
                p.type("in-filter-spu", text or " ")  # a blank filters nothing
                expected = [it["spu"] for it in items if keep(it)]
                if order:
                    expected.sort(reverse=order == "desc")
                note = f"共 {total:,} 行" if len(expected) == total else f"筛选出 {len(expected):,} / {total:,} 行"
                wait_for(lambda: p.text("catalog-note") == note, what=note)
                shown = [r.split("\n")[0] for r in p.grid_texts("grid-catalog")]
                self.assertTrue(shown)
                self.assertEqual(expected[:len(shown)], shown)
        self.assertEqual([], console_errors(self.driver))

    def test_thumbnails_of_rows_scrolled_away_are_not_loaded(self):
        p, d = self.page, self.driver
        self.proxy.hold("get_thumbnail")
        try:
            before = len(self.proxy.seen("get_thumbnail"))
            p.tab("tab-matches")
            # Two requests go out at a time: those of the first row, held by the proxy.
            wait_for(lambda: len(self.proxy.seen("get_thumbnail")) - before >= 2, what="first thumbnails asked")
            first = [args[0] for args in self.proxy.seen("get_thumbnail")[before:]]
            d.execute_script("const v = document.querySelector('#grid-matches .grid-viewport'); v.scrollTop = v.scrollHeight")
            last_spu = sorted(x["spu"] for x in self.state["auto_match_details"])[-1]
            wait_for(lambda: any(last_spu in r for r in p.grid_texts("grid-matches")), what="last rows shown")
        finally:
            self.proxy.release("get_thumbnail")
        in_view = set(d.execute_script(
            "return Array.from(document.querySelectorAll('#grid-matches .thumb[data-thumb-path]')).map(t => t.dataset.thumbPath)"))
        self.assertFalse(in_view & set(first), "the first row is out of view")
        wait_for(lambda: len(d.find_elements(By.CSS_SELECTOR, "#grid-matches .thumb img")) >= 2, what="thumbnails in view")
        asked = [args[0] for args in self.proxy.seen("get_thumbnail")[before:]]
        self.assertEqual(first, asked[:2])
        # Every later request is for a row in view; the rows between were never asked for.
        self.assertEqual([], [path for path in asked[2:] if path not in in_view])
        # The answers for the first row came after it left the view: they are not kept.
        kept = d.execute_async_script(
            "const [paths] = arguments; const done = arguments[arguments.length - 1];"
            "import('/js/thumbs.js').then((m) => done(paths.map((x) => m.cachedThumb(x) ?? null)))", first)
        self.assertEqual([None, None], kept)
        self.assertEqual([], console_errors(self.driver))


class ScreenshotTest(PageTest):
    """The minimum window size, with a catalog loaded and during a running operation."""

    def test_minimum_size_screens(self):
        p, d = self.page, self.driver
        set_viewport(d, 1040, 680)
        load(d, self.server.url)
        read_catalog(p)
        choose_photos(p, self.server.photo_root)
        screenshot(d, "1040x680-catalog")
        match(p)
        p.click("btn-workflow")
        wait_for(lambda: p.busy() and "/" in p.text("progress-text"), what="running operation")
        screenshot(d, "1040x680-running")
        p.feedback("fb-step3", "整理完成：", timeout=60)
        p.tab("tab-tasks")
        screenshot(d, "1040x680-tasks")
        # Nothing spills sideways at the minimum size: neither the page nor a table in it.
        for tab, grid in (("tab-catalog", "grid-catalog"), ("tab-matches", "grid-matches"),
                          ("tab-tasks", "grid-tasks"), ("tab-leftovers", "grid-leftovers")):
            p.tab(tab)
            wait_for(lambda: p.grid_texts(grid), what=f"{grid} rows")
            spill = d.execute_script(
                "const v = document.querySelector('#' + arguments[0] + ' .grid-viewport');"
                "return v.scrollWidth - v.clientWidth", grid)
            self.assertLessEqual(spill, 0, grid)
        p.tab("tab-settings")
        screenshot(d, "1040x680-settings")
        overflow = d.execute_script("return document.documentElement.scrollWidth - window.innerWidth")
        self.assertLessEqual(overflow, 0)
        self.assertNoConsoleErrors()
        self.assertNoFailedRequests()


if __name__ == "__main__":
    unittest.main()
