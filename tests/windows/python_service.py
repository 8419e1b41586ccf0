"""Debian's python for the Windows tests under Wine. A Windows program under Wine can start the Unix
python but never gets its output or exit status, so the Windows tests' run_python asks this small
loopback service instead: it runs `/usr/bin/python3 -c CODE ARGS...` for them and answers the exit
status, standard output and standard error.

    python_service.py start BUILD_DIR   start the service detached, for one test run
    python_service.py stop BUILD_DIR    end it (ctest's cleanup after the last test)

`start` writes BUILD_DIR/python-service.json (port, token and process id; only the user can read
it), which is how the Windows tests find the service. The service listens on 127.0.0.1 only,
answers only requests that carry the token, and ends when `stop` asks, when the process that ran
`start` (ctest) has ended, or after IDLE_SECONDS without a request, so it never outlives the run.

A request is POST /run with the header X-Kelmar-Token and the JSON body {"code": ..., "args": [...]}.
Arguments that are paths on Wine's drive of the Unix root ("Z:\\tmp\\a.png", either slash, either
case) reach python as the Unix paths ("/tmp/a.png"), since python opens the test's files. The
answer carries the status in X-Exit-Status and the length of standard output in X-Stdout-Length;
its body is standard output followed by standard error, as python wrote them (bytes, so nothing
is decoded or re-encoded on the way).
"""
import hmac
import http.server
import json
import os
import re
import secrets
import socketserver
import subprocess
import sys
import threading
import time
import urllib.request

PYTHON = "/usr/bin/python3"
SERVICE_FILE = "python-service.json"
IDLE_SECONDS = 1800
# A single call longer than any test's ctest timeout has lost its test already.
CALL_TIMEOUT_SECONDS = 300
WINE_DRIVE_PATH = re.compile(r"^[zZ]:[\\/]")


def unix_argument(arg):
    """The Unix path of a path on Wine's drive of the Unix root; any other argument as it is."""
    if WINE_DRIVE_PATH.match(arg):
        return "/" + arg[3:].replace("\\", "/")
    return arg


def process_start_time(pid):
    """The start time of a process (clock ticks since boot), or None when there is no such process.
    With the process id it names one process even after the id is reused."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
            # The name (field 2) may hold spaces and parentheses: count from its closing one.
            return stat.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


class Service(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, token, owner_pid, idle_seconds):
        super().__init__(("127.0.0.1", 0), Handler)
        self.token = token
        self.owner = (owner_pid, process_start_time(owner_pid))
        self.idle_seconds = idle_seconds
        self.lock = threading.Lock()
        self.running_calls = 0
        self.last_activity = time.monotonic()

    def call_started(self):
        with self.lock:
            self.running_calls += 1
            self.last_activity = time.monotonic()

    def call_ended(self):
        with self.lock:
            self.running_calls -= 1
            self.last_activity = time.monotonic()

    def should_end(self):
        if process_start_time(self.owner[0]) != self.owner[1]:
            return True
        with self.lock:
            return self.running_calls == 0 and time.monotonic() - self.last_activity > self.idle_seconds

    def watch(self):
        while not self.should_end():
            time.sleep(2)
        self.shutdown()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass  # one line per call would only fill the log

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):  # noqa: N802 - the base class's name
        token = self.headers.get("X-Kelmar-Token", "")
        if not hmac.compare_digest(token.encode(), self.server.token.encode()):
            self.answer(403, b"wrong token")
            return
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path == "/stop":
            self.answer(200)
            threading.Thread(target=self.server.shutdown, daemon=True).start()
            return
        if self.path != "/run":
            self.answer(404)
            return
        try:
            call = json.loads(body.decode("utf-8"))
            argv = [PYTHON, "-c", call["code"], *(unix_argument(a) for a in call["args"])]
        except (ValueError, KeyError, TypeError) as e:
            self.answer(400, f"not a call: {e}".encode())
            return
        self.server.call_started()
        try:
            run = subprocess.run(argv, env=dict(os.environ, PYTHONIOENCODING="utf-8"), stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=CALL_TIMEOUT_SECONDS)
            status, out, err = run.returncode, run.stdout, run.stderr
        except subprocess.TimeoutExpired as e:
            status, out = -1, e.stdout or b""
            err = (e.stderr or b"") + f"\npython did not end within {CALL_TIMEOUT_SECONDS} s".encode()
        finally:
            self.server.call_ended()
        self.answer(200, out + err, [("X-Exit-Status", str(status)), ("X-Stdout-Length", str(len(out)))])


def read_service_file(build_dir):
    try:
        with open(os.path.join(build_dir, SERVICE_FILE), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def stop(build_dir):
    """Asks the service named in the build folder's file to end; quiet when none runs."""
    found = read_service_file(build_dir)
    try:
        os.remove(os.path.join(build_dir, SERVICE_FILE))
    except OSError:
        pass
    if not found:
        return
    request = urllib.request.Request(f"http://127.0.0.1:{found['port']}/stop", data=b"", method="POST",
                                     headers={"X-Kelmar-Token": found["token"]})
    try:
        # No proxy: the request must reach this machine's loopback whatever the environment says.
        urllib.request.build_opener(urllib.request.ProxyHandler({})).open(request, timeout=5).read()
    except OSError:
        pass  # already ended (its owner or its idle limit ended it)


def serve(build_dir, owner_pid, idle_seconds):
    service = Service(secrets.token_hex(32), owner_pid, idle_seconds)
    path = os.path.join(build_dir, SERVICE_FILE)
    partial = f"{path}.{os.getpid()}"
    # Only the user may read the token: created with that mode, then put in place whole.
    fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump({"port": service.server_address[1], "token": service.token, "pid": os.getpid()}, f)
    os.replace(partial, path)
    threading.Thread(target=service.watch, daemon=True).start()
    try:
        service.serve_forever(poll_interval=0.5)
    finally:
        service.server_close()
        if (read_service_file(build_dir) or {}).get("pid") == os.getpid():
            os.remove(path)


def start(build_dir, idle_seconds):
    """Ends a service left by an earlier run, starts a new one detached from this process's
    outputs (a test's pipes held by it would keep ctest waiting on that test) and returns once
    its file is written."""
    stop(build_dir)
    log = open(os.path.join(build_dir, "python-service.log"), "ab")
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", build_dir, str(os.getppid()),
                              str(idle_seconds)], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                             start_new_session=True, close_fds=True)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        found = read_service_file(build_dir)
        if found and found.get("pid") == child.pid:
            print(f"python service on 127.0.0.1:{found['port']} (process {child.pid})")
            return 0
        if child.poll() is not None:
            break
        time.sleep(0.05)
    print(f"the python service did not start; see {log.name}", file=sys.stderr)
    return 1


def main(argv):
    if len(argv) >= 2 and argv[0] == "start":
        return start(os.path.abspath(argv[1]), int(argv[2]) if len(argv) > 2 else IDLE_SECONDS)
    if len(argv) == 2 and argv[0] == "stop":
        stop(os.path.abspath(argv[1]))
        return 0
    if len(argv) == 4 and argv[0] == "serve":
        serve(argv[1], int(argv[2]), int(argv[3]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
