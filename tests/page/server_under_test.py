"""The one place that decides which server the page tests run against: the real program,
`kelmar-sorter --demo {world}`, in a fresh temporary folder per server.

The demo builds its world there (photos, a loopback coordinator serving the catalog table, the
world's `dws`, an index workbook, settings) and serves the page behind loopback HTTP, printing
`http://127.0.0.1:{port}/?token={token}` on standard output.

The program is `--program` of run_page_tests.py (KELMAR_PAGE_PROGRAM), else build/kelmar-sorter.
"""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CATEGORIES = ["连衣裙", "T恤", "衬衫", "半身裙", "外套", "卫衣", "牛仔裤", "针织衫", "羽绒服", "裤子"]


def program_path():
    program = os.environ.get("KELMAR_PAGE_PROGRAM") or str(ROOT / "build" / "kelmar-sorter")
    if not os.access(program, os.X_OK):
        raise RuntimeError(f"kelmar-sorter not found at {program}; build it or pass --program")
    return program


def demo_environment():
    """Without a display the demo serves over HTTP instead of opening its window; small photos
    make the world in a second or two."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.setdefault("KELMAR_DEMO_PHOTO_WIDTH", "320")
    return env


class Server:
    def __init__(self, url, folder, world, process, log_path):
        self.url = url
        self.folder = folder
        self.world = world
        self.process = process
        self.log_path = log_path
        self.base = url.split("/?", 1)[0]
        self.token = url.split("token=", 1)[1] if "token=" in url else ""
        self.photo_root = str(world / "photos")

    # What the world promises: which style is which, and the table the coordinator serves.
    def styles(self):
        return json.loads((self.world / "styles.json").read_text(encoding="utf-8"))

    def table(self):
        return json.loads((self.world / "table.json").read_text(encoding="utf-8"))

    def write_table(self, table):
        """The coordinator reads the table file on every request, so an edit made before the
        catalog is read is what the page gets."""
        path = self.world / "table.json"
        temp = path.with_suffix(".json.tmp")
        temp.write_text(json.dumps(table, ensure_ascii=False, indent=1), encoding="utf-8")
        os.replace(temp, path)

    def grow_world(self, rows, matched):
        """Adds styles to the demo world until the unfinished catalog has `rows` rows, `matched` of
        them with a style image that is one of the photos (KB00000…, each with its own front, back
        and marked photo); the others (KN00000…) have no style image."""
        from PIL import Image, ImageDraw

        table = self.table()
        records = table["records"]
        promised = [s["spu"] for s in self.styles()["styles"] if s["kind"] in ("same", "resized")]
        unfinished = sum(1 for r in records.values() if not r.get("平铺图路径"))
        shoot = self.world / "photos" / "基准"
        shoot.mkdir(parents=True, exist_ok=True)
        files = self.world / "table-files"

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
        self.write_table(table)

    # Operations over HTTP, without the page.
    def call(self, op, args=()):
        request = urllib.request.Request(f"{self.base}/api/{op}", data=json.dumps(list(args)).encode(),
                                         headers={"X-Kelmar-Token": self.token}, method="POST")
        with urllib.request.urlopen(request, timeout=600) as reply:
            return json.loads(reply.read())

    def run(self, op, args=()):
        """Runs one operation to its end; the state afterwards and the seconds it took."""
        t0 = time.monotonic()
        answer = self.call(op, args)
        if answer.get("ok") is False:
            raise RuntimeError(f"{op}: {answer.get('message')}")
        while True:
            state = self.call("get_state")
            if not state.get("busy"):
                break
            time.sleep(0.1)
        if state.get("error"):
            raise RuntimeError(f"{op}: {state.get('message')}")
        return state, time.monotonic() - t0

    def use_photo_root(self):
        """Makes the world's photo folder the one to match against."""
        folders = self.call("get_state")["paths"]
        folders = {k: folders.get(k, "") for k in ("photo_root", "target_root", "logo_root", "style_download_root")}
        self.call("save_paths", [dict(folders, photo_root=self.photo_root)])

    def log(self):
        try:
            return self.log_path.read_text(encoding="utf-8", errors="replace")
        except OSError:
            return ""

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


def start_server(timeout=60):
    """Starts the demo in a fresh folder and answers a Server once it has printed its address."""
    folder = Path(tempfile.mkdtemp(prefix="kelmar-page-"))
    world = folder / "demo"
    log_path = folder / "server.log"
    with open(log_path, "wb") as log:
        process = subprocess.Popen([program_path(), "--demo", str(world)], stdout=subprocess.PIPE,
                                   stderr=log, stdin=subprocess.DEVNULL, env=demo_environment(), text=True)
    line = []
    printed = threading.Event()

    def read_stdout():
        line.append(process.stdout.readline())  # '' when the program ended first
        printed.set()
        # Keep draining, so that nothing the server prints later can block it on a full pipe.
        for _ in process.stdout:
            pass

    threading.Thread(target=read_stdout, daemon=True).start()
    printed.wait(timeout)
    url = (line[0] if line else "").strip()
    server = Server(url, folder, world, process, log_path)
    if not url.startswith("http://127.0.0.1:"):
        output = server.log()
        server.stop()
        raise RuntimeError(f"server did not print its address: {url!r}\n{output}")
    return server
