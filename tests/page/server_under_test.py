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
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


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
