"""The one place that decides which server the page tests run against.

Default: the stand-in bridge in this folder. `--server-cmd` (or KELMAR_PAGE_SERVER_CMD) names
another command line, e.g. `kelmar-sorter --serve ...`; `{world}` in it is replaced by a fresh
temporary folder. The command must print one line `http://127.0.0.1:{port}/?token={token}` on
standard output and serve the page and the API until it is stopped. The product photo folder
that the road test types is `{world}/photos` unless KELMAR_PAGE_PHOTO_ROOT says otherwise.
"""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
STAND_IN = [sys.executable, str(HERE / "stand_in_bridge.py"), "--world", "{world}"]
SERVER_CMD = os.environ.get("KELMAR_PAGE_SERVER_CMD", "")


class Server:
    def __init__(self, url, world, process):
        self.url = url
        self.world = world
        self.process = process
        self.base = url.split("/?", 1)[0]
        self.token = url.split("token=", 1)[1] if "token=" in url else ""
        self.photo_root = os.environ.get("KELMAR_PAGE_PHOTO_ROOT") or str(Path(world) / "photos")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.world, ignore_errors=True)


def start_server(extra_args=(), timeout=20):
    """Starts the server under test and answers a Server once it has printed its address."""
    world = tempfile.mkdtemp(prefix="kelmar-page-")
    if SERVER_CMD:
        cmd = [a.replace("{world}", world) for a in shlex.split(SERVER_CMD)]
    else:
        cmd = [a.replace("{world}", world) for a in STAND_IN] + list(extra_args)
    process = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = []
    reader = threading.Thread(target=lambda: line.append(process.stdout.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    url = (line[0] if line else "").strip()
    if not url.startswith("http://127.0.0.1:"):
        process.kill()
        err = process.stderr.read() if process.poll() is not None else ""
        shutil.rmtree(world, ignore_errors=True)
        raise RuntimeError(f"server did not print its address: {url!r} {err}")
    return Server(url, world, process)
