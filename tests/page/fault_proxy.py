"""A loopback proxy in front of the server under test that can answer an operation with a
500 or drop the connection, or hold its calls until released, so the page's handling of failures
and of slow answers is tested against whichever server runs behind it. It keeps the arguments of
every call it saw."""

import http.client
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlparse


class FaultProxy:
    def __init__(self, upstream_base):
        u = urlparse(upstream_base)
        self.host, self.port = u.hostname, u.port
        self.faults = {}  # operation -> [mode, remaining]
        self.held = {}    # operation -> Event set when its calls may go on
        self.calls = {}   # operation -> [arguments of each call seen]
        self.lock = threading.Lock()
        proxy = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def forward(self, method):
                op = self.path[len("/api/"):] if self.path.startswith("/api/") else ""
                with proxy.lock:
                    fault = proxy.faults.get(op)
                    mode = None
                    if fault and fault[1] > 0:
                        fault[1] -= 1
                        mode = fault[0]
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                with proxy.lock:
                    if op:
                        proxy.calls.setdefault(op, []).append(json.loads(body) if body else [])
                    gate = proxy.held.get(op)
                if gate:
                    gate.wait(60)
                if mode == "drop":
                    self.close_connection = True
                    return
                if mode == "500":
                    data = '{"ok": false, "message": "内部错误：测试注入"}'.encode()
                    self.send_response(500)
                    self.send_header("Content-Type", "application/json; charset=utf-8")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
                conn = http.client.HTTPConnection(proxy.host, proxy.port, timeout=30)
                headers["Host"] = f"{proxy.host}:{proxy.port}"
                conn.request(method, self.path, body=body, headers=headers)
                res = conn.getresponse()
                data = res.read()
                self.send_response(res.status)
                for k, v in res.getheaders():
                    if k.lower() not in ("transfer-encoding", "connection", "content-length"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                conn.close()

            def do_GET(self):
                self.forward("GET")

            def do_POST(self):
                self.forward("POST")

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"

    def fail(self, op, mode, times):
        with self.lock:
            self.faults[op] = [mode, times]

    def hold(self, op):
        """Calls of `op` from now on wait until release(op)."""
        with self.lock:
            self.held[op] = threading.Event()

    def release(self, op):
        with self.lock:
            gate = self.held.pop(op, None)
        if gate:
            gate.set()

    def seen(self, op):
        """The arguments of every call of `op` so far."""
        with self.lock:
            return list(self.calls.get(op, []))

    def stop(self):
        for op in list(self.held):
            self.release(op)
        self.server.shutdown()
        self.server.server_close()
