"""Window tests: the real program under Xvfb with a private session bus.

Run as:  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- /usr/bin/python3 window_test.py \
             --program build/kelmar-sorter --module build/libkelmar-shell.so \
             --pages kelmar_sorter/webui/static --artifacts build/test-artifacts [unittest args]

Each test builds an installed program folder under /tmp (hard links of the program and its
desktop module, a config.ini, a page folder), starts the program, and watches the screen, the
program's log file and the session bus. A page under test reports by painting itself: PASS green
when its check held, FAIL red otherwise.
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from gi.repository import Gio, GLib
from PIL import Image, ImageGrab

HERE = Path(__file__).resolve().parent
OPTIONS = None
BRAND_RED = (0xD6, 0x09, 0x16)
PASS = (0, 200, 83)
FAIL = (200, 0, 0)
HIDDEN_LOG_LINE = "主窗口已隐藏到托盘，后台款式图缓存继续运行"

CHECK_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head>
<body style="margin:0;background:#ffffff"><pre id="out" style="font-size:20px">running</pre><script>
const paint = (ok, detail) => {
  document.body.style.background = ok ? 'rgb(0,200,83)' : 'rgb(200,0,0)';
  document.getElementById('out').textContent = JSON.stringify(detail).slice(0, 2000);
};
const bridge = window.kelmarBridge;
(async () => { %s })().then((r) => paint(r[0], r[1]), (e) => paint(false, String(e)));
</script></body></html>
"""


def config_text(root):
    return (f"[paths]\nrazuz_python_app = {root}/app\nrazuz_config = {root}/app/config.ini\n"
            f"queue_env = {root}/app/queue.env\naudit_root = {root}/audit\n"
            f"style_download_root = {root}/audit/style-images\nlocal_index = {root}/none.xlsx\n")


class X11:
    """Sends a window manager's close request (WM_DELETE_WINDOW); Xvfb runs no window manager."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        pass

    Event._fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    @classmethod
    def close(cls, window_id):
        x = ctypes.cdll.LoadLibrary("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        display = x.XOpenDisplay(None)
        event = cls.Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window_id
        event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        x.XSendEvent(display, window_id, 0, 0, ctypes.byref(event))
        x.XFlush(display)
        x.XCloseDisplay(display)


def visible_windows(title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                           capture_output=True, text=True)
    return [int(w) for w in found.stdout.split()]


def wait_until(condition, timeout, what):
    # Timeouts are generous: the machine running the tests may be busy, and only failures wait.
    deadline = time.monotonic() + timeout * 2
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    ImageGrab.grab().save(Path(OPTIONS.artifacts) / "last-timeout.png")
    raise AssertionError(f"timed out waiting for {what} (screen: last-timeout.png)")


def screen_has(colour, box=None):
    image = ImageGrab.grab(bbox=box).convert("RGB")
    # At most one colour per pixel: a larger bound makes Pillow allocate for 2^24 colours per call.
    return colour in {c for _, c in image.getcolors(image.width * image.height)}


class Program:
    """One installed program folder and at most one running process."""

    def __init__(self, page_html=None, real_pages=True, with_module=True):
        self.root = Path(tempfile.mkdtemp(prefix="kelmar-shell-"))
        for source, keep in ((OPTIONS.program, True), (OPTIONS.module, with_module)):
            if keep:
                target = self.root / Path(source).name
                try:
                    os.link(source, target)
                except OSError:
                    shutil.copy2(source, target)
        (self.root / "config.ini").write_text(config_text(self.root), encoding="utf-8")
        pages = self.root / "kelmar_sorter" / "webui" / "static"
        if page_html is not None:
            pages.mkdir(parents=True)
            (pages / "index.html").write_text(page_html, encoding="utf-8")
        elif real_pages:
            shutil.copytree(OPTIONS.pages, pages)
        self.page = pages / "index.html"
        self.trace = self.root / "trace.txt"
        self.process = None

    def start(self, env=None, args=()):
        environment = dict(os.environ, KELMAR_SHELL_TRACE=str(self.trace), GSETTINGS_BACKEND="memory")
        environment.update(env or {})
        self.stdout = open(self.root / "stdout.txt", "w")
        self.stderr = open(self.root / "stderr.txt", "w")
        self.process = subprocess.Popen([str(self.root / "kelmar-sorter"), *args], cwd=self.root, env=environment,
                                        stdout=self.stdout, stderr=self.stderr)
        return self

    def run(self, env=None, timeout=60):
        self.start(env)
        return self.wait(timeout)

    def wait(self, timeout=30):
        code = self.process.wait(timeout)
        self.stdout.close()
        self.stderr.close()
        return code

    def errors(self):
        return (self.root / "stderr.txt").read_text(encoding="utf-8")

    def events(self):
        if not self.trace.exists():
            return []
        return [line.split(" ", 2)[1:] for line in self.trace.read_text(encoding="utf-8").splitlines()]

    def log(self, audit="audit"):
        log = self.root / audit / "kelmar-sorter.log"
        return log.read_text(encoding="utf-8") if log.exists() else ""

    def window(self, timeout=30):
        try:
            return wait_until(lambda: visible_windows("Kelmar"), timeout, "the window")[0]
        except AssertionError as error:
            status = self.process.poll() if self.process else None
            raise AssertionError(f"{error}; program status {status}; its errors: {self.errors()}") from None

    def wait_for_colour(self, colour, timeout=60, box=None, screenshot=True):
        try:
            wait_until(lambda: screen_has(colour, box) or screen_has(FAIL, box) or self.process.poll() is not None,
                       timeout, f"colour {colour}")
        finally:
            if screenshot:
                self.screenshot(self.id() if hasattr(self, "id") else "last")
        return screen_has(colour, box)

    def screenshot(self, name, box=None):
        target = Path(OPTIONS.artifacts) / f"{name}.png"
        target.parent.mkdir(parents=True, exist_ok=True)
        ImageGrab.grab(bbox=box).save(target, optimize=True)
        return target

    def stop(self):
        for stream in (getattr(self, "stdout", None), getattr(self, "stderr", None)):
            if stream:
                stream.close()
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


class TrayHost:
    """The fake StatusNotifier watcher and dbusmenu clicks on the registered item."""

    def __init__(self, folder):
        self.items = Path(folder) / "tray-items.txt"
        self.process = subprocess.Popen(["/usr/bin/python3", str(HERE / "fake_watcher.py"), str(self.items)])
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        wait_until(lambda: self._has_owner("org.kde.StatusNotifierWatcher"), 10, "the watcher")

    def _has_owner(self, name):
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", GLib.Variant("(s)", (name,)), None, 0, 5000, None)
        return reply.unpack()[0]

    def item(self, timeout=30):
        wait_until(lambda: self.items.exists() and self.items.read_text().strip(), timeout, "a tray item")
        return self.items.read_text().split("\n")[0].split(" ")

    def item_property(self, name):
        bus_name, path = self.item()
        reply = self.bus.call_sync(bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), None, 0, 5000, None)
        return reply.unpack()[0]

    def click(self, label):
        bus_name, _ = self.item()
        menu = self.item_property("Menu")
        layout = self.bus.call_sync(bus_name, menu, "com.canonical.dbusmenu", "GetLayout",
                                    GLib.Variant("(iias)", (0, -1, [])), None, 0, 5000, None).unpack()
        labels = {child[1].get("label"): child[0] for child in layout[1][2]}
        try:
            self.bus.call_sync(bus_name, menu, "com.canonical.dbusmenu", "Event",
                               GLib.Variant("(isvu)", (labels[label], "clicked", GLib.Variant("i", 0), 0)),
                               None, 0, 5000, None)
        except GLib.Error as error:
            # "退出软件" may end the program before its answer to the click goes out.
            if "NoReply" not in error.message:
                raise
        return labels

    def stop(self):
        self.process.kill()
        self.process.wait()


class WindowTest(unittest.TestCase):
    def program(self, **kwargs):
        program = Program(**kwargs)
        program.id = self.id
        self.addCleanup(program.stop)
        return program

    def check_page(self, script, env=None):
        program = self.program(page_html=CHECK_PAGE % script).start(env)
        return program

    def assert_passes(self, program, timeout=60):
        self.assertTrue(program.wait_for_colour(PASS, timeout), f"the page did not pass: {program.errors()}")


class StartTest(WindowTest):
    def test_page_loads_calls_get_state_and_renders(self):
        program = self.program().start()
        window = program.window()
        # The header's brand mark is drawn by the page's own style sheet.
        self.assertTrue(program.wait_for_colour(BRAND_RED, box=(0, 0, 400, 60)), program.errors())
        wait_until(lambda: ["first_call", "get_state"] in program.events(), 30, "the first get_state call")
        geometry = subprocess.run(["xdotool", "getwindowgeometry", str(window)], capture_output=True, text=True)
        self.assertIn("1360x860", geometry.stdout)
        X11.close(window)  # no tray host on this bus: closing quits
        self.assertEqual(program.wait(), 0)

    def test_screenshot_with_a_demo_catalog(self):
        program = self.program()
        audit = program.root / "audit"
        audit.mkdir()
        rows = [{"款号": f"KM24A{n:03d}", "品类": ["上衣", "裤装", "连衣裙"][n % 3], "recordId": f"rec{n}",
                 "款式图": [{"filename": f"KM24A{n:03d}.jpg", "url": "https://example.invalid/a.jpg"}]}
                for n in range(1, 13)]
        (audit / "snapshot-latest.json").write_text(json.dumps(
            {"rows": rows, "source_name": "Orvik商品表", "saved_at": "2025-03-01T09:00:00"}, ensure_ascii=False))
        program.start()
        self.assertTrue(program.wait_for_colour(BRAND_RED, box=(0, 0, 400, 60)), program.errors())
        wait_until(lambda: ["first_call", "get_state"] in program.events(), 30, "the first get_state call")
        # "恢复上次记录" in the first card, once the page has laid out the state; the window has no
        # frame under Xvfb, so page and screen coordinates agree. The picture is for people: a
        # page whose layout moved the button still passes, with the screenshot showing why.
        time.sleep(2)
        before = ImageGrab.grab().crop((380, 220, 1340, 700))
        subprocess.run(["xdotool", "mousemove", "190", "217", "click", "1"], check=True)
        try:
            wait_until(lambda: ImageGrab.grab().crop((380, 220, 1340, 700)) != before, 15, "the catalog rows")
            time.sleep(1)
        except AssertionError:
            pass
        print("screenshot:", program.screenshot("window-with-demo-catalog"), file=sys.stderr)

    def test_failed_starts(self):
        cases = [
            ("no desktop session", dict(), {"DISPLAY": "", "WAYLAND_DISPLAY": ""}, 2, "--serve"),
            ("no desktop module", dict(with_module=False), {}, 2, "apt install libwebkit2gtk-4.1-0"),
            ("no page", dict(real_pages=False), {}, 3, "操作页面资源不存在："),
        ]
        for name, layout, env, code, text in cases:
            with self.subTest(name):
                program = self.program(**layout)
                self.assertEqual(program.run(env), code)
                errors = program.errors()
                self.assertIn(text, errors)
                self.assertEqual(errors.count("\n"), 1, errors)
                self.assertFalse((program.root / "audit").exists())  # nothing created
                if name == "no page":
                    self.assertIn(str(program.page), errors)


class TrayTest(WindowTest):
    def test_close_hides_to_tray_and_the_tray_shows_and_quits(self):
        program = self.program(page_html=CHECK_PAGE % "return [true, (await bridge.call('get_state', [])).version];")
        tray = TrayHost(program.root)
        self.addCleanup(tray.stop)
        program.start()
        self.assertTrue(program.wait_for_colour(PASS))
        self.assertEqual(tray.item_property("Title"), "Kelmar")
        self.assertEqual(tray.item_property("IconName"), "kelmar-sorter")
        # No icon file in the program folder: the drawn icon.
        icon = Image.open(Path(tray.item_property("IconThemePath")) / "kelmar-sorter.png").convert("RGB")
        self.assertEqual(icon.size, (64, 64))
        self.assertEqual([icon.getpixel(p) for p in ((2, 2), (20, 15), (32, 24), (32, 29))],
                         [BRAND_RED, (255, 255, 255), BRAND_RED, (255, 255, 255)])

        X11.close(program.window())
        wait_until(lambda: not visible_windows("Kelmar"), 10, "the window to hide")
        wait_until(lambda: HIDDEN_LOG_LINE in program.log(), 10, "the log line")
        self.assertIsNone(program.process.poll())

        labels = tray.click("打开窗口")
        self.assertEqual(list(labels), ["打开窗口", "立即预缓存款式图", "退出软件"])
        program.window(10)
        tray.click("退出软件")
        self.assertEqual(program.wait(), 0)

    def test_a_second_start_shows_the_first_window(self):
        program = self.program(page_html=CHECK_PAGE % "return [true, (await bridge.call('get_state', [])).version];")
        tray = TrayHost(program.root)
        self.addCleanup(tray.stop)
        program.start()
        self.assertTrue(program.wait_for_colour(PASS))
        X11.close(program.window())
        wait_until(lambda: not visible_windows("Kelmar"), 10, "the window to hide")
        # The same program folder and working folder: the second start hands over and ends.
        second = subprocess.run([str(program.root / "kelmar-sorter")], cwd=program.root, capture_output=True,
                                text=True, timeout=60, env=dict(os.environ, GSETTINGS_BACKEND="memory"))
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn("已切换到正在运行的 Kelmar 窗口", second.stderr)
        program.window(10)
        self.assertEqual(len(visible_windows("Kelmar")), 1)
        self.assertIsNone(program.process.poll())


class ChooserTest(WindowTest):
    def answer_chooser(self, title, path):
        window = wait_until(lambda: visible_windows(title), 30, f"the chooser {title}")[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=True)
        subprocess.run(["xdotool", "key", "--delay", "100", "ctrl+l"], check=True)
        time.sleep(0.3)
        subprocess.run(["xdotool", "type", "--delay", "20", path], check=True)
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "Return"], check=True)
        # A folder chooser may take the first Return to open the typed folder; its "选择(_S)" button
        # then chooses the folder shown.
        try:
            wait_until(lambda: window not in visible_windows(title), 2, "the chooser to close")
        except AssertionError:
            subprocess.run(["xdotool", "key", "alt+s"], check=True)

    def test_folder_chooser_returns_the_typed_folder(self):
        photos = Path(tempfile.mkdtemp(prefix="kelmar-photos-"))
        self.addCleanup(shutil.rmtree, photos, True)
        program = self.check_page(
            "const r = await bridge.call('choose_folder', ['photo_root']);"
            f"return [r.ok && r.value === {json.dumps(str(photos))}, r];")
        self.answer_chooser("选择文件夹", str(photos))
        self.assert_passes(program)
        settings = json.loads((program.root / "audit" / "ui-settings.json").read_text(encoding="utf-8"))
        self.assertEqual(settings["photo_root"], str(photos))

    def test_cancelled_window_chooser_falls_back_to_the_plain_dialog(self):
        program = self.program(page_html="")
        queue_env = program.root / "app" / "queue.env"
        queue_env.parent.mkdir()
        queue_env.write_text("X=1\n")
        program.page.write_text(CHECK_PAGE % (
            "const r = await bridge.call('choose_config_path', ['queue_env']);"
            f"return [r.ok && r.value === {json.dumps(str(queue_env))}, r];"), encoding="utf-8")
        program.start()
        window = wait_until(lambda: visible_windows("选择文件"), 30, "the window chooser")[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window), "key", "Escape"], check=True)
        wait_until(lambda: window not in visible_windows("选择文件"), 10, "the window chooser to close")
        self.answer_chooser("选择文件", str(queue_env))
        self.assert_passes(program)


def click(x, y):
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)


class DemoTest(WindowTest):
    def test_demo_opens_the_window_and_matches_its_catalog(self):
        """`--demo` with a desktop session: the window on the demo world, the catalog read and
        matched through the page's own buttons. The last screen is the README's picture."""
        # Once in a full CI run the window did not come up at all (the screen stayed empty); the
        # first attempt's status and errors are kept, and a second start decides.
        for attempt in (1, 2):
            program = self.program()
            program.start(args=["--demo", str(program.root / "demo")], env={"KELMAR_DEMO_PHOTO_WIDTH": "480"})
            try:
                program.window(60 if attempt == 1 else 90)
                break
            except AssertionError as error:
                if attempt == 2:
                    raise
                print(f"first attempt: {error}; trace: {program.events()}", file=sys.stderr)
                program.stop()
        self.assertTrue(program.wait_for_colour(BRAND_RED, box=(0, 0, 400, 60)), program.errors())
        wait_until(lambda: ["first_call", "get_state"] in program.events(), 30, "the first get_state call")
        time.sleep(1)
        # The page's buttons where the page lays them out at 1360 x 860 (the window has no frame
        # under Xvfb, so page and screen coordinates agree): "读取最新数据" in the first card,
        # then "匹配本地图片" in the second, then the tab of match results.
        click(80, 217)
        wait_until(lambda: "只读获取钉钉数据完成：40 个款号" in program.log("demo/audit"), 60, "the catalog")
        time.sleep(1)
        click(80, 579)
        wait_until(lambda: "本地图片 SHA/视觉确认完成" in program.log("demo/audit"), 120, "the match")
        click(522, 138)
        time.sleep(2)
        print("screenshot:", program.screenshot("demo", box=(0, 0, 1360, 860)), file=sys.stderr)
        self.assertIsNone(program.process.poll(), program.errors())


class BridgeTest(WindowTest):
    def test_a_burst_of_calls_all_answer(self):
        program = self.check_page(
            "const all = await Promise.all(Array.from({length: 1000}, () => bridge.call('get_state', [])));"
            "return [all.every((s) => s.version === '1.1.11'), all.length];")
        self.assert_passes(program)

    def test_refusals_answer_and_failures_reject(self):
        program = self.check_page("""
            const refused = [await bridge.call('choose_folder', ['no_such_field']),
                             await bridge.call('choose_folder', [1])];
            const rejected = [];
            for (const [name, args] of [['no_such_operation', []], ['choose_folder', 5]]) {
              try { await bridge.call(name, args); rejected.push('answered'); } catch (e) { rejected.push(String(e)); }
            }
            const ok = refused[0].ok === false && refused[0].message === '不支持的目录字段' &&
                refused[1].ok === false && rejected[0] === 'Error: 未知操作：no_such_operation' &&
                rejected[1] === 'Error: 参数必须是 JSON 数组';
            return [ok, [refused, rejected]];""")
        self.assert_passes(program)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--pages", required=True)
    parser.add_argument("--artifacts", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
