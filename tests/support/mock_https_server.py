"""The process behind the mock HTTPS service (see mock_https.py).

It runs apart from the tests, since a client holds the interpreter lock of the test process while
it waits for an answer. Its listeners answer every request from the replies that the test scripted
for the method and path, and record each request; a plain-HTTP control listener on loopback takes
the scripts and hands out the records.

Started as ``python -m support.mock_https_server CONFIG_JSON``; prints one JSON line with the
ports, then serves until it is terminated.
"""

import base64
import gzip
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.routes = {}  # (method, path) -> list of replies; the last one repeats
        self.requests = []

    def reset(self):
        with self.lock:
            self.routes.clear()
            self.requests.clear()

    def script(self, method, path, replies):
        with self.lock:
            self.routes.setdefault((method, path), []).extend(replies)

    def take_reply(self, method, path):
        with self.lock:
            replies = self.routes.get((method, path))
            if not replies:
                return {"status": 404, "json": {"error": f"no reply scripted for {method} {path}"}}
            return replies.pop(0) if len(replies) > 1 else replies[0]


STATE = State()


def reply_bytes(reply):
    if "json" in reply:
        return json.dumps(reply["json"]).encode()
    if "body_b64" in reply:
        return base64.b64decode(reply["body_b64"])
    return reply.get("body", "").encode()


class ServiceHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    listener = "https"

    def log_message(self, *args):
        pass

    def handle_any(self):
        parts = urlsplit(self.path)
        raw = self.read_body()
        body = raw
        encoding = self.headers.get("Content-Encoding", "")
        if encoding == "gzip":
            body = gzip.decompress(raw)
        with STATE.lock:
            STATE.requests.append({
                "listener": self.listener,
                "method": self.command,
                "path": parts.path,
                "query": parts.query,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_b64": base64.b64encode(body).decode(),
                "raw_length": len(raw),
            })
        if self.command == "CONNECT":
            self.tunnel()
        else:
            self.answer(STATE.take_reply(self.command, parts.path))

    def tunnel(self):
        """Acts as a forward proxy to a listener of ours (never beyond loopback), or gives the
        answer scripted for CONNECT to this host and port (a refusal, say)."""
        with STATE.lock:
            scripted = ("CONNECT", self.path) in STATE.routes
        if scripted:
            self.answer(STATE.take_reply("CONNECT", self.path))
            return
        host, _, port = self.path.rpartition(":")
        if host not in ("127.0.0.1", "localhost"):
            self.answer({"status": 403, "body": "only loopback"})
            return
        upstream = socket.create_connection((host, int(port)))
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()

        def pump(source, target):
            try:
                while data := source.recv(65536):
                    target.sendall(data)
            except OSError:
                pass
            for s in (source, target):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        back = threading.Thread(target=pump, args=(upstream, self.connection), daemon=True)
        back.start()
        pump(self.connection, upstream)
        back.join()
        self.close_connection = True

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, reply):
        if reply.get("delay"):
            time.sleep(reply["delay"])
        if reply.get("drop"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        payload = reply_bytes(reply)
        headers = dict(reply.get("headers", {}))
        if reply.get("gzip"):
            payload = gzip.compress(payload)
            if reply.get("truncate_gzip"):
                payload = payload[: len(payload) // 2]
            headers.setdefault("Content-Encoding", "gzip")
        if "json" in reply:
            headers.setdefault("Content-Type", "application/json")
        self.send_response(reply.get("status", 200))
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(reply.get("content_length", len(payload))))
        if not reply.get("keep_open"):
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()
        self.close_connection = not reply.get("keep_open")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_CONNECT = handle_any


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        request = json.loads(self.rfile.read(length) or b"{}")
        if self.path == "/reset":
            STATE.reset()
        elif self.path == "/script":
            STATE.script(request["method"], request["path"], request["replies"])
        self.send_json({})

    def do_GET(self):
        with STATE.lock:
            self.send_json(list(STATE.requests))

    def send_json(self, value):
        payload = json.dumps(value).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up (Ctrl-C tests) leave broken connections behind


def listen(name, cert_file=None):
    handler = type(f"{name}_handler", (ServiceHandler,), {"listener": name})
    server = QuietServer(("127.0.0.1", 0), handler)
    if cert_file:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_file)
        # The handshake runs in the request's thread, so a stalled client never blocks accept().
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    return server


def main():
    config = json.loads(sys.argv[1])
    servers = {name: listen(name, cert) for name, cert in config["listeners"].items()}
    servers["control"] = QuietServer(("127.0.0.1", 0), ControlHandler)
    for server in servers.values():
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({name: server.server_address[1] for name, server in servers.items()}), flush=True)
    # The test process holds our standard input open: its end, however it comes, ends us too.
    sys.stdin.read()


if __name__ == "__main__":
    main()
