"""The process behind the mock HTTPS service (see mock_https.py).

It runs apart from the tests, since a client holds the interpreter lock of the test process while
it waits for an answer. Its listeners answer every request from the replies that the test scripted
for the method and path, and record each request; a plain-HTTP control listener on loopback takes
the scripts and hands out the records.

Besides them, two recording listeners (plain TCP and TLS) take no HTTP apart: they keep every byte
each connection sends them, answer it with the raw bytes scripted for them, and can then act as a
tunnel to the host and port of a CONNECT request.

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
        self.raw_replies = {}  # recording listener -> list of raw replies; the last one repeats
        self.connections = []  # of the recording listeners: {"listener", "received" (bytearray)}

    def reset(self):
        with self.lock:
            self.routes.clear()
            self.requests.clear()
            self.raw_replies.clear()
            self.connections.clear()

    def answers_early(self, listener):
        """Whether the next raw reply of the listener answers the head of a request at once."""
        with self.lock:
            replies = self.raw_replies.get(listener)
            return bool(replies) and replies[0].get("early", False)

    def take_raw_reply(self, listener):
        with self.lock:
            replies = self.raw_replies.get(listener)
            if not replies:
                return {"data_b64": base64.b64encode(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                                                     b"Connection: close\r\n\r\n").decode()}
            return replies.pop(0) if len(replies) > 1 else replies[0]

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
LISTENERS = {}  # the recording listeners opened at the test's request, by name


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


def pump(source, target, record=None):
    """Copies bytes from one socket to the other until either side closes, keeping them in
    `record` when given, then shuts both down."""
    try:
        while data := source.recv(65536):
            if record is not None:
                with STATE.lock:
                    record += data
            target.sendall(data)
    except OSError:
        pass
    for s in (source, target):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def request_complete(received):
    """Whether `received` holds a whole request: its head and as many body bytes as its
    Content-Length says."""
    end = received.find(b"\r\n\r\n")
    if end < 0:
        return False
    length = 0
    for line in bytes(received[:end]).split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length" and value.strip().isdigit():
            length = int(value.strip())
    return len(received) >= end + 4 + length


class RecordingListener:
    """Keeps every byte that each connection sends and answers with the next raw reply scripted
    for it: its bytes, then `count` times `repeat`, then `tail`. With `tunnel` it then carries the
    connection on to the host and port of the CONNECT request it got (loopback only); otherwise it
    goes on recording until the client closes, or for `linger` seconds. With `early` it answers
    once the head of the request is whole, without reading the body, and closes at once (the
    client's unread bytes reset the connection)."""

    def __init__(self, name, cert_file=None, address=("127.0.0.1", 0)):
        self.name = name
        self.socket = socket.create_server(address)
        self.context = None
        if cert_file:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(cert_file)
        self.server_address = self.socket.getsockname()

    def serve_forever(self):
        while True:
            connection, _ = self.socket.accept()
            threading.Thread(target=self.handle, args=(connection,), daemon=True).start()

    def handle(self, connection):
        record = bytearray()
        with STATE.lock:
            STATE.connections.append({"listener": self.name, "received": record})
        try:
            if self.context is not None:
                connection = self.context.wrap_socket(connection, server_side=True)
            connection.settimeout(10)
            early = STATE.answers_early(self.name)
            while not (request_complete(record) or (early and b"\r\n\r\n" in record)):
                data = connection.recv(65536)
                if not data:
                    return
                with STATE.lock:
                    record += data
            reply = STATE.take_raw_reply(self.name)
            if early:
                # Sent at once: what is still unsent when the unread request resets the
                # connection would be lost.
                connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            connection.sendall(base64.b64decode(reply.get("data_b64", "")))
            repeat = base64.b64decode(reply.get("repeat_b64", ""))
            count = reply.get("count", 0)
            if repeat and count:
                per_block = max(1, (1 << 20) // len(repeat))
                block = repeat * per_block
                while count >= per_block:
                    connection.sendall(block)
                    count -= per_block
                connection.sendall(repeat * count)
            connection.sendall(base64.b64decode(reply.get("tail_b64", "")))
            if reply.get("early"):
                return
            if reply.get("tunnel"):
                target = bytes(record).split(b" ")[1].decode()
                host, _, port = target.rpartition(":")
                if host not in ("127.0.0.1", "localhost"):
                    return
                upstream = socket.create_connection((host, int(port)))
                back = threading.Thread(target=pump, args=(upstream, connection), daemon=True)
                back.start()
                pump(connection, upstream, record)
                back.join()
                return
            connection.settimeout(reply.get("linger", 2.0))
            while data := connection.recv(65536):
                with STATE.lock:
                    record += data
        except OSError:
            pass  # clients that give up leave broken connections behind
        finally:
            try:
                connection.close()
            except OSError:
                pass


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
        elif self.path == "/listen_raw":
            # A further recording listener at a given address (a default port, say).
            with STATE.lock:
                known = request["name"] in LISTENERS
            if not known:
                try:
                    listener = RecordingListener(request["name"], address=(request["host"], request["port"]))
                except OSError as error:
                    self.send_json({"error": str(error)})
                    return
                LISTENERS[request["name"]] = listener
                threading.Thread(target=listener.serve_forever, daemon=True).start()
        elif self.path == "/script_raw":
            with STATE.lock:
                STATE.raw_replies.setdefault(request["listener"], []).extend(request["replies"])
        self.send_json({})

    def do_GET(self):
        with STATE.lock:
            if self.path == "/connections":
                self.send_json([{"listener": c["listener"], "received_b64": base64.b64encode(c["received"]).decode()}
                                for c in STATE.connections])
            else:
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
    servers["recording"] = RecordingListener("recording")
    servers["recording_tls"] = RecordingListener("recording_tls", config["listeners"]["https"])
    servers["control"] = QuietServer(("127.0.0.1", 0), ControlHandler)
    for server in servers.values():
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({name: server.server_address[1] for name, server in servers.items()}), flush=True)
    # The test process holds our standard input open: its end, however it comes, ends us too.
    sys.stdin.read()


if __name__ == "__main__":
    main()
