"""The python service of the Windows tests (python_service.py), as run_python under Wine uses it: the
token, the Wine paths in the arguments, status and outputs as python gave them, and the three ways
it ends (asked, its owner gone, idle).

    python_service_test.py
"""
import json
import os
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

SERVICE = Path(__file__).with_name("python_service.py")
NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # An ended child of the shell that started it may linger as a zombie until reaped.
    with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="kelmar-python-service-")
        self.build = self.folder.name
        self.file = Path(self.build, "python-service.json")

    def tearDown(self):
        subprocess.run([sys.executable, SERVICE, "stop", self.build], check=False)
        self.folder.cleanup()

    def start(self, *extra, owner=None):
        command = [sys.executable, str(SERVICE), "start", self.build, *extra]
        if owner:
            command = owner + command
        subprocess.run(command, check=True, capture_output=True, timeout=30)
        return json.loads(self.file.read_text(encoding="utf-8"))

    def post(self, service, path, body, token=None):
        request = urllib.request.Request(f"http://127.0.0.1:{service['port']}{path}", data=body, method="POST")
        if token is not False:
            request.add_header("X-Kelmar-Token", token or service["token"])
        try:
            with NO_PROXY.open(request, timeout=30) as answer:
                return answer.status, dict(answer.headers), answer.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def run_call(self, service, code, args=()):
        status, headers, body = self.post(service, "/run", json.dumps({"code": code, "args": list(args)}).encode())
        self.assertEqual(status, 200, body)
        split = int(headers["X-Stdout-Length"])
        return int(headers["X-Exit-Status"]), body[:split], body[split:]

    def test_its_file_is_the_users_alone_and_a_wrong_token_is_refused(self):
        service = self.start()
        self.assertEqual(stat.S_IMODE(self.file.stat().st_mode), 0o600)
        self.assertEqual(set(service), {"port", "token", "pid"})
        call = json.dumps({"code": "print(1)", "args": []}).encode()
        for token in (False, "x" * 64, service["token"][:-1]):
            with self.subTest(token=token):
                self.assertEqual(self.post(service, "/run", call, token)[0], 403)
        self.assertEqual(self.post(service, "/run", b"not json")[0], 400)
        self.assertEqual(self.run_call(service, "print(1)"), (0, b"1\n", b""))

    def test_status_and_both_outputs_come_back_as_python_wrote_them(self):
        service = self.start()
        code = ("import sys\nsys.stdout.write('值|' + '|'.join(sys.argv[1:]))\nsys.stdout.flush()\n"
                "sys.stdout.buffer.write(b'\\xff\\x00')\nsys.stderr.write('出错了')\nsys.exit(3)")
        status, out, err = self.run_call(service, code, ["a b", ""])
        self.assertEqual(status, 3)
        self.assertEqual(out, "值|a b|".encode() + b"\xff\x00")
        self.assertEqual(err, "出错了".encode())

    def test_paths_on_wines_drive_of_the_unix_root_reach_python_as_unix_paths(self):
        service = self.start()
        cases = [
            ("Z:\\tmp\\kelmar-test-x\\款号 1.txt", "/tmp/kelmar-test-x/款号 1.txt"),
            ("z:/tmp/a\\b.png", "/tmp/a/b.png"),
            ("Z:\\", "/"),
            ("C:\\tmp\\a.png", "C:\\tmp\\a.png"),  # another drive is no Unix path
            ("Z:tmp", "Z:tmp"),  # relative to the drive's current folder: left as it is
            ("see Z:\\tmp", "see Z:\\tmp"),
            ("12-AB", "12-AB"),
        ]
        status, out, _ = self.run_call(service, "import json, sys; print(json.dumps(sys.argv[1:]))",
                                       [given for given, _ in cases])
        self.assertEqual(status, 0)
        self.assertEqual(json.loads(out), [unix for _, unix in cases])

    def test_it_ends_when_asked(self):
        service = self.start()
        subprocess.run([sys.executable, SERVICE, "stop", self.build], check=True, timeout=30)
        self.assertTrue(wait_until(lambda: not alive(service["pid"]), 10))
        self.assertFalse(self.file.exists())

    def test_it_ends_when_the_process_that_started_it_has_ended(self):
        # The shell that runs `start` stands for ctest, and ends right after it.
        service = self.start(owner=["/bin/sh", "-c", '"$@"; exit 0', "sh"])
        self.assertTrue(wait_until(lambda: not alive(service["pid"]), 15))

    def test_it_ends_after_its_idle_limit_and_a_later_start_replaces_it(self):
        first = self.start("3600")
        second = self.start("1")
        self.assertTrue(wait_until(lambda: not alive(first["pid"]), 10))  # replaced
        self.assertEqual(self.run_call(second, "print(2)")[1], b"2\n")
        self.assertTrue(wait_until(lambda: not alive(second["pid"]), 15))
        self.assertFalse(self.file.exists())


if __name__ == "__main__":
    unittest.main()
