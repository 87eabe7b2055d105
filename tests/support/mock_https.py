"""A mock HTTPS service for the tests of the service clients.

The service runs in a process of its own (a client holds the interpreter lock of the test process
while it waits), on loopback, behind TLS with a throw-away CA from ``trustme``. The test process
trusts that CA through ``SSL_CERT_FILE``, so the clients verify the server certificate as they
always do.

Each test scripts the answers per method and path and reads back what the client sent:

    def test_version(mock_https):
        mock_https.reply("GET", "/v1/health", Reply(json={"status": "ok", "version": "1.2.0"}))
        ...  # make a client with url=mock_https.url and run it
        (request,) = mock_https.requests()
        assert request.headers["authorization"] == "Bearer token"

Replies for one route are used in order and the last one repeats. A request without a scripted
reply gets 404 with a JSON "error". Every listener also acts as a forward proxy: it answers CONNECT
to one of our listeners by opening the tunnel, unless answers are scripted for "CONNECT" and the
tunnel's "host:port" (``mock.reply("CONNECT", mock.authority, Reply(status=403))``).

Listeners besides ``url``: ``other_url`` (another origin with a valid certificate), ``http_url``
(plain HTTP), ``wrong_host_url`` (a certificate for another host name) and ``untrusted_url`` (a
certificate from a CA nobody trusts).

Two recording listeners, ``recording_url`` (plain TCP) and ``recording_tls_url`` (TLS with the
service's certificate), keep every byte each connection sends them and answer with raw bytes, so
that a test sees exactly what left the client, and can send what no HTTP server would (further ones
at a given address come from ``recording_listener``):

    mock_https.raw_reply("recording", RawReply(b"HTTP/1.1 200 OK\r\n", repeat=b"X: y\r\n", count=10**6))
    ...
    assert mock_https.received("recording") == [b"GET / HTTP/1.1\r\n..."]
"""

import base64
import json
import os
import subprocess
import sys
import time
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest
import trustme

_UNSET = object()


@dataclass
class Reply:
    """One scripted answer."""

    status: int = 200
    json: Any = _UNSET                 # a JSON body (sets Content-Type) ...
    body: bytes | str = b""            # ... or a raw body
    headers: dict = field(default_factory=dict)
    delay: float = 0.0                 # seconds to wait before answering
    gzip: bool = False                 # compress the body, with Content-Encoding: gzip
    truncate_gzip: bool = False        # cut the compressed body in half
    drop: bool = False                 # close the connection without an answer
    content_length: int | None = None  # announce this length instead of the real one
    keep_open: bool = False            # no "Connection: close": the connection stays open after the answer

    def to_wire(self):
        out = {"status": self.status, "headers": self.headers, "delay": self.delay, "gzip": self.gzip,
               "truncate_gzip": self.truncate_gzip, "drop": self.drop, "keep_open": self.keep_open}
        if self.json is not _UNSET:
            out["json"] = self.json
        else:
            raw = self.body.encode() if isinstance(self.body, str) else self.body
            out["body_b64"] = base64.b64encode(raw).decode()
        if self.content_length is not None:
            out["content_length"] = self.content_length
        return out


def redirect(location, status=302):
    """A redirect answer."""
    return Reply(status=status, headers={"Location": location})


@dataclass
class RawReply:
    """The answer of a recording listener to one connection, once the request in it is whole: the
    bytes of `data`, then `count` times `repeat`, then `tail`. With `tunnel` the listener then
    acts as a tunnel to the host and port of the CONNECT request it received (a proxy)."""

    data: bytes = b""
    repeat: bytes = b""
    count: int = 0
    tail: bytes = b""
    tunnel: bool = False
    linger: float = 2.0                # seconds the connection is kept recording after the answer
    early: bool = False                # answer the head of the request at once, then close unread

    def to_wire(self):
        encode = lambda raw: base64.b64encode(raw).decode()  # noqa: E731
        return {"data_b64": encode(self.data), "repeat_b64": encode(self.repeat), "count": self.count,
                "tail_b64": encode(self.tail), "tunnel": self.tunnel, "linger": self.linger, "early": self.early}


@dataclass
class RecordedRequest:
    """One request as the service received it; the body is decompressed when it came gzipped."""

    listener: str
    method: str
    path: str
    query: str
    header_list: list
    body: bytes
    raw_length: int

    @property
    def headers(self):
        """Headers by lower-case name (the last of repeated ones)."""
        return {name.lower(): value for name, value in self.header_list}

    def header_values(self, name):
        return [value for key, value in self.header_list if key.lower() == name.lower()]

    def json(self):
        return json.loads(self.body)


class MockHttpsService:
    """The test side of the mock service process."""

    def __init__(self, workdir: Path):
        ca = trustme.CA()
        self.ca_file = workdir / "mock-ca.pem"
        ca.cert_pem.write_to_path(str(self.ca_file))
        listeners = {"http": None}
        for name, hosts, authority in (("https", ("127.0.0.1", "localhost"), ca), ("https_other", ("127.0.0.1", "localhost"), ca),
                                       ("https_wrong_host", ("wrong.example",), ca),
                                       ("https_untrusted", ("127.0.0.1", "localhost"), trustme.CA())):
            pem = workdir / f"mock-{name}.pem"
            authority.issue_cert(*hosts).private_key_and_cert_chain_pem.write_to_path(str(pem))
            listeners[name] = str(pem)
        support_root = str(Path(__file__).resolve().parent.parent)
        env = dict(os.environ, PYTHONPATH=support_root)
        self._process = subprocess.Popen([sys.executable, "-m", "support.mock_https_server", json.dumps({"listeners": listeners})],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        ports = json.loads(self._process.stdout.readline())
        self.url = f"https://127.0.0.1:{ports['https']}"
        self.authority = self.url.removeprefix("https://")
        self.other_url = f"https://localhost:{ports['https_other']}"
        self.http_url = f"http://127.0.0.1:{ports['http']}"
        self.wrong_host_url = f"https://127.0.0.1:{ports['https_wrong_host']}"
        self.untrusted_url = f"https://127.0.0.1:{ports['https_untrusted']}"
        self.recording_url = f"http://127.0.0.1:{ports['recording']}"
        self.recording_tls_url = f"https://127.0.0.1:{ports['recording_tls']}"
        self._control = f"http://127.0.0.1:{ports['control']}"

    def _call(self, path, payload=None):
        data = None if payload is None else json.dumps(payload).encode()
        with urllib.request.urlopen(urllib.request.Request(self._control + path, data=data), timeout=30) as answer:
            return json.loads(answer.read())

    def reply(self, method, path, *replies: Reply):
        """Adds answers for the method and path (without query)."""
        self._call("/script", {"method": method, "path": path, "replies": [r.to_wire() for r in replies]})

    def requests(self, method=None, path=None):
        """The requests received so far, oldest first, optionally only those of a method and path."""
        records = [RecordedRequest(r["listener"], r["method"], r["path"], r["query"], r["headers"],
                                   base64.b64decode(r["body_b64"]), r["raw_length"]) for r in self._call("/requests")]
        return [r for r in records if (method is None or r.method == method) and (path is None or r.path == path)]

    def raw_reply(self, listener, *replies: RawReply):
        """Adds answers of a recording listener ("recording" or "recording_tls") to its next
        connections; the last one repeats. Unscripted, it answers 404 and closes."""
        self._call("/script_raw", {"listener": listener, "replies": [r.to_wire() for r in replies]})

    def recording_listener(self, name, host, port):
        """Opens a further recording listener (plain TCP) at host and port, or gives the reason it
        cannot be opened there (a port below 1024 without the right, a port in use)."""
        answer = self._call("/listen_raw", {"name": name, "host": host, "port": port})
        return answer.get("error")

    def received(self, listener=None):
        """The bytes each connection to the recording listeners (or to one of them) sent so far,
        oldest connection first."""
        return [base64.b64decode(c["received_b64"]) for c in self._call("/connections")
                if listener is None or c["listener"] == listener]

    def wait_for_requests(self, method, path, count=1, timeout=20):
        """Waits until the service has received `count` requests of the method and path (a child
        process is inside the request, or past it)."""
        deadline = time.monotonic() + timeout
        while len(self.requests(method, path)) < count:
            assert time.monotonic() < deadline, f"no {method} {path} within {timeout} s"
            time.sleep(0.02)

    def reset(self):
        """Forgets every scripted answer and every recorded request."""
        self._call("/reset", {})

    def environment(self):
        """The environment a child process needs to reach the service with TLS verified."""
        return dict(os.environ, SSL_CERT_FILE=str(self.ca_file))

    def stop(self):
        self._process.stdin.close()
        self._process.terminate()
        self._process.wait(timeout=10)


@pytest.fixture(scope="session")
def mock_https_service(tmp_path_factory):
    """The service process of the whole session, trusted through SSL_CERT_FILE."""
    service = MockHttpsService(tmp_path_factory.mktemp("mock_https"))
    saved = os.environ.get("SSL_CERT_FILE")
    os.environ["SSL_CERT_FILE"] = str(service.ca_file)
    yield service
    if saved is None:
        os.environ.pop("SSL_CERT_FILE", None)
    else:
        os.environ["SSL_CERT_FILE"] = saved
    service.stop()


@pytest.fixture
def mock_https(mock_https_service):
    """The mock service, with no scripted answers and no recorded requests."""
    mock_https_service.reset()
    return mock_https_service
