"""The HTTP client wrapper against the mock HTTPS service: URLs, headers, errors, retries, redirects."""

import base64
import functools
import gzip
import json
import logging
import struct
import textwrap
import zlib

import numpy as np
import pytest

import orvane
from support.child_interpreter import memory_limited, run_child_python
from support.mock_https import RawReply, Reply, redirect


@pytest.fixture
def http(testing):
    return testing


# --- URLs ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("url, parts", [
    ("https://example.com", ("https", "example.com", "443", "", "", "")),
    ("http://example.com", ("http", "example.com", "80", "", "", "")),
    # Without a scheme a URL is https, never plain http.
    ("example.com", ("https", "example.com", "443", "", "", "")),
    ("example.com:8080/api/", ("https", "example.com", "8080", "/api", "", "")),
    ("https://user:pw@example.com:8443/a/b", ("https", "example.com", "8443", "/a/b", "user", "pw")),
    # A user without a password; user and password percent-decoded, the password may hold ":".
    ("https://user@example.com", ("https", "example.com", "443", "", "user", "")),
    ("http://user@127.0.0.1:8080", ("http", "127.0.0.1", "8080", "", "user", "")),
    ("https://us%65r:p%40ss%3A%2F@example.com", ("https", "example.com", "443", "", "user", "p@ss:/")),
    ("https://user:a:b@example.com", ("https", "example.com", "443", "", "user", "a:b")),
    ("https://u:@my_host-1.example", ("https", "my_host-1.example", "443", "", "u", "")),
    # The port is kept as its number.
    ("http://example.com:0080/v/", ("http", "example.com", "80", "/v", "", "")),
    ("example.com:65535", ("https", "example.com", "65535", "", "", "")),
])
def test_parse_url(http, url, parts):
    assert http.parse_url(url) == parts


@pytest.mark.parametrize("url, shown", [
    ("ftp://example.com", "ftp://example.com"),
    ("HTTPS://example.com", "HTTPS://example.com"),
    ("https://example.com/a?b=1", "https://example.com/a?b=1"),
    ("https://[::1]:8080", "https://[::1]:8080"),
    ("", ""),
    # The password never shows in the message.
    ("ftp://user:secret@example.com", "ftp://user:***@example.com"),
    ("https://user:secret@example.com/a?b=1", "https://user:***@example.com/a?b=1"),
    # Control characters and blanks anywhere; the NUL ends the message as it ends a C string.
    ("https://svc.example\r\nX-Injected", "https://svc.example\r\nX-Injected"),
    ("http://127.0.0.1:8080/api\x00/tail", "http://127.0.0.1:8080/api"),
    ("http://127.0.0.1:8080/a b", "http://127.0.0.1:8080/a b"),
    ("http://127.0.0.1:8080/a\tb", "http://127.0.0.1:8080/a\tb"),
    ("http://127.0.0.1:8080/a\x7f", "http://127.0.0.1:8080/a\x7f"),
    # Characters that no host name or IPv4 address holds.
    ("https://svc\\example", "https://svc\\example"),
    ("https://svc%2eexample", "https://svc%2eexample"),
    ("https://sv\u00e9.example", "https://sv\u00e9.example"),
    # Ports outside 1 to 65535.
    ("http://127.0.0.1:0", "http://127.0.0.1:0"),
    ("http://127.0.0.1:65536", "http://127.0.0.1:65536"),
    ("http://127.0.0.1:100779", "http://127.0.0.1:100779"),
    ("http://127.0.0.1:2147483648", "http://127.0.0.1:2147483648"),
    ("http://127.0.0.1:99999999999999999999999", "http://127.0.0.1:99999999999999999999999"),
    # User information: one "@", a user, complete escapes, no ":" in the decoded user.
    ("user:p@ss@proxy", "user:***@proxy"),
    ("https://user@host@example.com", "https://user@host@example.com"),
    ("https://:pw@example.com", "https://:***@example.com"),
    ("https://@example.com", "https://@example.com"),
    ("https://u:p%4@example.com", "https://u:***@example.com"),
    ("https://u:p%zz@example.com", "https://u:***@example.com"),
    ("https://u%3Av:pw@example.com", "https://u%3Av:***@example.com"),
])
def test_invalid_url(http, url, shown):
    with pytest.raises(ValueError) as failure:
        http.parse_url(url)
    assert str(failure.value) == "Invalid URL: " + shown


# Runs after a first line that sets `url`, `long` and `proxy_url`; prints one outcome per line.
LONG_URL_CHILD = textwrap.dedent("""
    import json
    import orvane
    t = orvane._testing
    x = orvane.VariableGenerator().array("Binary", 2)
    def outcome(call):
        try:
            value = call()
            return ["value", value if isinstance(value, (str, tuple, list)) else repr(value)]
        except Exception as error:
            return [type(error).__name__, str(error)]
    def solve(**settings):
        client = orvane.VelkorClient("tok", **settings)
        client.objective_format = "Sparse"
        return len(client.solve(x[0] + x[1]).solutions)
    print(json.dumps(outcome(lambda: solve(url=url + "/" + long))))
    print(json.dumps(outcome(lambda: solve(url=url + "/base", proxy=proxy_url + "/" + long))))
    print(json.dumps(outcome(lambda: t.http_client_origin("https://" + long))))
    print(json.dumps(outcome(lambda: t.parse_url("https://u:secret@h/" + long + "?"))))
""")


def test_very_long_urls_and_proxies(mock_https):
    # In a child interpreter: the former parser recursed once per character and ran out of stack.
    long = "p" * 30000
    for base in ("/" + long, "/base"):
        mock_https.reply("GET", base + "/v1/health", Reply(json={"status": "ok", "version": "1.1.0"}))
        mock_https.reply("POST", base + "/v1/sync/solve", Reply(json={"solutions": [{"values": [1, 0]}]}))
    code = f"url, long, proxy_url = {mock_https.url!r}, {long!r}, {mock_https.http_url!r}\n" + LONG_URL_CHILD
    result = run_child_python(code, timeout=60, SSL_CERT_FILE=str(mock_https.ca_file))
    assert result.returncode == 0, result.stderr
    outcomes = [json.loads(line) for line in result.stdout.splitlines()]
    assert outcomes == [
        ["value", "1"],
        ["value", "1"],
        ["value", [f"https://{long}:443", ""]],
        ["ValueError", f"Invalid URL: https://u:***@h/{long}?"],
    ]
    assert [r.method for r in mock_https.requests()] == ["GET", "POST", "CONNECT", "GET", "CONNECT", "POST"]


@pytest.mark.parametrize("url, origin, base", [
    ("https://example.com", "https://example.com:443", ""),
    ("example.com:8080/api/", "https://example.com:8080", "/api"),
    ("http://example.com/v", "http://example.com:80", "/v"),
])
def test_origin_and_base_path(http, url, origin, base):
    assert http.http_client_origin(url) == (origin, base)


@pytest.mark.parametrize("proxy, message", [
    ("ftp://proxy:3128", "Invalid URL: ftp://proxy:3128"),
    ("socks5://user:pass@proxy:1080", "Invalid URL: socks5://user:***@proxy:1080"),
])
def test_invalid_proxy(http, proxy, message):
    with pytest.raises(ValueError, match=r"^" + message.replace("*", r"\*") + "$"):
        http.http_client_origin("https://example.com", proxy)


@pytest.mark.parametrize("proxy", ["proxy:99999999999", "http://proxy:65536", "http://proxy:0", "http://pro xy:3128",
                                   "http://proxy\r\n:3128"])
def test_proxy_port_out_of_range(http, proxy):
    with pytest.raises(ValueError, match=r"^Invalid URL: "):
        http.http_client_origin("https://example.com", proxy)


@pytest.mark.parametrize("url, masked", [
    ("https://user:secret@host:8080/p", "https://user:***@host:8080/p"),
    ("user:secret@host", "user:***@host"),
    ("https://host:8080", "https://host:8080"),
    ("https://user@host", "https://user@host"),
    ("https://user:@host", "https://user:@host"),
    ("https://user:a:b@c@host", "https://user:***@host"),
])
def test_mask_url_password(http, url, masked):
    assert http.mask_url_password(url) == masked


# --- requests ---------------------------------------------------------------------------------------

def test_get_sends_the_headers_and_path(http, mock_https):
    mock_https.reply("GET", "/base/v1/health", Reply(json={"status": "ok"}))
    assert http.http_get(mock_https.url + "/base/", "/v1/health", token="secret") == b'{"status": "ok"}'
    (request,) = mock_https.requests()
    assert (request.method, request.path) == ("GET", "/base/v1/health")
    headers = request.headers
    assert headers["user-agent"] == "KestraneOrvane/1.7.3"
    assert headers["authorization"] == "Bearer secret"
    assert headers["accept-encoding"] == "identity"


def test_basic_auth_from_the_url(http, mock_https):
    mock_https.reply("GET", "/x", Reply(body="ok"))
    http.http_get(mock_https.url.replace("https://", "https://alice:s3cret@"), "/x")
    (request,) = mock_https.requests()
    assert request.headers["authorization"] == "Basic YWxpY2U6czNjcmV0"


def test_empty_token_keeps_the_previous_one(http, mock_https):
    mock_https.reply("GET", "/x", Reply(body="ok"))
    http.http_get(mock_https.url, "/x", token="first", repeat=2)
    assert [r.headers["authorization"] for r in mock_https.requests()] == ["Bearer first"] * 2


def test_empty_2xx_body(http, mock_https):
    mock_https.reply("GET", "/x", Reply(status=204))
    assert http.http_get(mock_https.url, "/x") == b""
    assert len(mock_https.requests()) == 1


def test_post_streams_the_body_with_its_content_type(http, mock_https):
    mock_https.reply("POST", "/solve", Reply(status=201, body="done"))
    body = b'{"objective": [1, 2, 3]}'
    assert http.http_post(mock_https.url, "/solve", body, content_type="application/json", token="t") == b"done"
    (request,) = mock_https.requests()
    assert request.body == body
    assert request.headers["content-type"] == "application/json"
    assert "content-encoding" not in request.headers


def test_post_with_a_header_list(http, mock_https):
    mock_https.reply("POST", "/jobs", Reply(body="ok"))
    http.http_post(mock_https.url, "/jobs", b"{}", headers={"X-Api-Key": "k1", "Accept": "application/json"})
    headers = mock_https.requests()[0].headers
    assert headers["x-api-key"] == "k1"
    assert headers["accept"] == "application/json"
    assert "authorization" not in headers


def test_compressed_request_and_answer(http, mock_https):
    body = b'{"terms": [' + b",".join(b"[1.5,%d,%d]" % (i, i + 1) for i in range(20000)) + b"]}"
    mock_https.reply("POST", "/solve", Reply(json={"ok": True}, gzip=True))
    assert http.http_post(mock_https.url, "/solve", body, compress=True, accept_gzip=True) == b'{"ok": true}'
    (request,) = mock_https.requests()
    assert request.headers["content-encoding"] == "gzip"
    assert request.headers["accept-encoding"] == "gzip"
    assert request.body == body
    assert request.raw_length < len(body) / 3


@pytest.mark.parametrize("size", [0, 1, 1 << 20, (5 << 20) + 3])
def test_gzip_bodies_decompress_exactly(http, size):
    i = np.arange(size, dtype=np.int64)
    data = ((i * 7919 + i // 1000) % 251).astype(np.uint8).tobytes()
    assert gzip.decompress(http.gzip_compress(data)) == data


def test_large_answer(http, mock_https):
    payload = "x" * (30 << 20)
    mock_https.reply("GET", "/big", Reply(body=payload))
    assert len(http.http_get(mock_https.url, "/big")) == len(payload)


# --- error answers ------------------------------------------------------------------------------------

@pytest.mark.parametrize("reply, message", [
    (Reply(status=404, body="missing"), "404: Not Found"),
    (Reply(status=500, body="boom"), "500: Internal Server Error, boom"),
    (Reply(status=400, json={"error": "bad"}), '400: Bad Request, {"error": "bad"}'),
    (Reply(status=599, body="odd"), "599: , odd"),
])
def test_error_status_on_get_fails_at_once(http, mock_https, reply, message):
    mock_https.reply("GET", "/x", reply)
    with pytest.raises(RuntimeError) as failure:
        http.http_get(mock_https.url, "/x")
    assert str(failure.value) == message
    assert len(mock_https.requests()) == 1


@pytest.mark.parametrize("status", [429, 503])
def test_handler_result_is_the_answer(http, mock_https, status):
    mock_https.reply("POST", "/x", Reply(status=status))
    reason = http.reason_phrase(status)
    assert http.http_post(mock_https.url, "/x", b"{}", handled=status) == f"handled {status} {reason}".encode()
    assert len(mock_https.requests()) == 1


@pytest.mark.parametrize("status, phrase", [(200, "OK"), (404, "Not Found"), (429, "Too Many Requests"),
                                            (503, "Service Unavailable"), (299, "")])
def test_reason_phrases(http, status, phrase):
    assert http.reason_phrase(status) == phrase


@pytest.mark.parametrize("kind, text, retried", [
    (0, "Unknown error", True), (2, "Connection failed", True), (4, "Response error", True),
    (6, "Redirect count exceeded", False), (10, "SSL server verification failed", False),
    (11, "SSL server hostname verification failed", False), (14, "Connection timeout", True),
    (16, "Connection closed by server", True), (20, "Exceeded maximum payload size", False),
    (35, "WebSocket handshake error", False), (36, "Unknown error", True),
])
def test_transport_failure_table(http, kind, text, retried):
    assert http.http_error_text(kind) == text
    assert http.http_error_retryable(kind) == retried


@pytest.mark.parametrize("which, message", [
    ("untrusted_url", "SSL server verification failed"),
    ("wrong_host_url", "SSL server hostname verification failed"),
])
def test_certificates_are_verified(http, mock_https, which, message):
    mock_https.reply("GET", "/x", Reply(body="secret answer"))
    with pytest.raises(RuntimeError) as failure:
        http.http_get(getattr(mock_https, which), "/x", token="tok")
    assert str(failure.value) == message
    assert mock_https.requests() == []


# --- retries ------------------------------------------------------------------------------------------

def test_dropped_connection_is_retried(http, mock_https, orvane_log):
    mock_https.reply("GET", "/x", Reply(drop=True), Reply(body="second"))
    assert http.http_get(mock_https.url, "/x") == b"second"
    assert orvane_log(min_level=logging.WARNING) == ["Response error, retrying after sleep 1 second (1/3)"]
    assert len(mock_https.requests()) == 2


def test_refused_connection_gives_up_after_three_retries(http, orvane_log, waits):
    with pytest.raises(RuntimeError, match=r"^maximum retries exceeded: Connection failed$"):
        http.http_get("https://127.0.0.1:1", "/x")
    assert waits() == [1.0, 1.0, 1.0]
    assert orvane_log(min_level=logging.WARNING) == [f"Connection failed, retrying after sleep 1 second ({i}/3)" for i in (1, 2, 3)]


def test_truncated_answer_fails_after_retries(http, mock_https):
    mock_https.reply("GET", "/x", Reply(body="short", content_length=1000))
    with pytest.raises(RuntimeError, match=r"^maximum retries exceeded: Response error$"):
        http.http_get(mock_https.url, "/x")
    assert len(mock_https.requests()) == 4


@pytest.mark.parametrize("reply", [
    Reply(json={"a": 1}, gzip=True, truncate_gzip=True),
    Reply(body="not gzip at all", headers={"Content-Encoding": "gzip"}),
], ids=["truncated", "corrupt"])
def test_broken_gzip_answer_is_refused(http, mock_https, reply):
    mock_https.reply("GET", "/x", reply)
    with pytest.raises(RuntimeError, match=r"^Compression error$"):
        http.http_get(mock_https.url, "/x", compression=True)
    assert len(mock_https.requests()) == 1


def test_gzip_answer_is_left_alone_unless_asked_for(http, mock_https):
    mock_https.reply("GET", "/x", Reply(json={"a": 1}, gzip=True))
    assert gzip.decompress(http.http_get(mock_https.url, "/x")) == b'{"a": 1}'


def test_absurd_content_length_fails_cleanly(http, mock_https):
    mock_https.reply("GET", "/x", Reply(body="tiny", content_length=1 << 62))
    with pytest.raises(RuntimeError, match=r"^maximum retries exceeded: Response error$"):
        http.http_get(mock_https.url, "/x")


def test_too_many_requests_waits_and_retries(http, mock_https, orvane_log, waits):
    mock_https.reply("GET", "/x", Reply(status=429), Reply(body="ok"))
    assert http.http_get(mock_https.url, "/x") == b"ok"
    # Ten seconds and a jitter of up to seven that the thread draws.
    (pause,) = waits()
    assert pause in range(10, 18)
    assert orvane_log(min_level=logging.WARNING) == [f"Too Many Requests: retrying after sleep for {pause:.0f} seconds (1/3)"]


def test_too_many_requests_four_times(http, mock_https, waits):
    mock_https.reply("GET", "/x", Reply(status=429))
    with pytest.raises(RuntimeError, match=r"^maximum retries exceeded: 429: Too Many Requests$"):
        http.http_get(mock_https.url, "/x")
    assert len(mock_https.requests()) == 4
    # The back-off grows by ten seconds a retry; the jitter stays that of the thread.
    first, second, third = waits()
    assert first in range(10, 18) and (second, third) == (first + 10, first + 20)


# --- proxy ------------------------------------------------------------------------------------------

def test_requests_go_through_the_proxy_with_its_credentials(http, mock_https):
    mock_https.reply("GET", "/api/x", Reply(body="through the tunnel"))
    proxy = mock_https.http_url.replace("http://", "http://pxuser:pxpass@")
    assert http.http_get(mock_https.url + "/api", "/x", token="tok", proxy=proxy) == b"through the tunnel"
    connect, get = mock_https.requests()
    assert (connect.listener, connect.method) == ("http", "CONNECT")
    assert connect.headers["proxy-authorization"] == "Basic cHh1c2VyOnB4cGFzcw=="
    assert "authorization" not in connect.headers
    assert (get.listener, get.path, get.headers["authorization"]) == ("https", "/api/x", "Bearer tok")


def test_the_tunnel_is_asked_for_the_service_host_and_port(http, mock_https):
    mock_https.reply("GET", "/x", Reply(body="ok"))
    http.http_get(mock_https.url, "/x", proxy=mock_https.http_url)
    connect = mock_https.requests("CONNECT")[0]
    assert (connect.path, connect.headers["host"]) == (mock_https.authority, mock_https.authority)
    assert connect.headers["user-agent"] == "KestraneOrvane/1.7.3" and "proxy-authorization" not in connect.headers


@pytest.fixture(scope="module")
def default_port_listeners(mock_https_service):
    """Recording listeners on ports 80, 443 and 1080 of a loopback address of their own (binding
    ports below 1024 takes root), by port."""
    import random

    host = f"127.{random.randrange(1, 255)}.{random.randrange(1, 255)}.1"
    for port in (80, 443, 1080):
        reason = mock_https_service.recording_listener(f"port{port}", host, port)
        if reason:
            pytest.skip(f"no listener on {host}:{port}: {reason}")
    return host


@pytest.mark.parametrize("form", ["{user}@{host}", "http://{user}@{host}", "{user}@{host}/", "{host}"])
def test_a_proxy_without_a_port_is_reached_on_port_80(http, mock_https, default_port_listeners, form):
    # It is spoken to in plain HTTP, so never on 443, the port of TLS.
    host = default_port_listeners
    mock_https.raw_reply("port80", RawReply(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"))
    proxy = form.format(user="user:pw", host=host)
    with pytest.raises(RuntimeError, match=r"^Proxy connection failed: 403 Forbidden$"):
        http.http_get(mock_https.url, "/x", token="tok", proxy=proxy)
    assert mock_https.received("port443") == [] and mock_https.received("port1080") == []
    (received,) = mock_https.received("port80")
    credentials = f"Proxy-Authorization: Basic {base64.b64encode(b'user:pw').decode()}\r\n".encode()
    assert received.startswith(f"CONNECT {mock_https.authority} HTTP/1.1\r\n".encode())
    assert (credentials in received) == ("user" in form) and b"Bearer tok" not in received


def test_a_proxy_without_a_port_for_a_plain_http_service(http, mock_https, default_port_listeners):
    mock_https.raw_reply("port80", RawReply(b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied"))
    assert http.http_get("http://svc.example/api", "/x", proxy=f"user:pw@{default_port_listeners}") == b"proxied"
    (received,) = mock_https.received("port80")
    assert received.startswith(b"GET http://svc.example:80/api/x HTTP/1.1\r\n")
    assert b"\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n" in received and b"\r\nHost: svc.example\r\n" in received
    assert mock_https.received("port443") == []


# Runs after a first line that sets `url` and `proxy`: one GET through the proxy, its outcome and
# how long it took.
PROXY_CHILD = textwrap.dedent("""
    import json, time
    import orvane
    orvane._testing.record_polling_waits(0.001)  # the pauses before the retries
    start = time.monotonic()
    try:
        orvane._testing.http_get(url, "/x", proxy=proxy)
        outcome = "answered"
    except RuntimeError as error:
        outcome = str(error)
    print(json.dumps([outcome, time.monotonic() - start]))
""")

REFUSED = "Proxy connection failed: {}"


@pytest.mark.parametrize("reply, message, connects", [
    # Refusals end the request at once, whether the proxy closes the connection or keeps it open.
    (Reply(status=403, body="blocked"), REFUSED.format("403 Forbidden"), 1),
    (Reply(status=403, body="blocked", keep_open=True), REFUSED.format("403 Forbidden"), 1),
    (Reply(status=407, headers={"Proxy-Authenticate": 'Basic realm="proxy"'}),
     REFUSED.format("407 Proxy Authentication Required"), 1),
    (Reply(status=407, keep_open=True), REFUSED.format("407 Proxy Authentication Required"), 1),
    (Reply(status=499), REFUSED.format("499"), 1),
    # The service out of the proxy's reach, or a proxy that does not answer, is retried.
    (Reply(status=502), "maximum retries exceeded: " + REFUSED.format("502 Bad Gateway"), 4),
    (Reply(drop=True), "maximum retries exceeded: Proxy connection failed", 4),
    # A tunnel that the proxy opens and closes at once fails the TLS handshake.
    (Reply(status=200), "maximum retries exceeded: SSL connection failed", 4),
], ids=["403", "403 kept open", "407", "407 kept open", "499", "502", "no answer", "200 then closed"])
def test_a_proxy_that_does_not_open_the_tunnel(mock_https, reply, message, connects):
    # In a child interpreter: the HTTP library's own tunnel hung for ever on "Connection: close".
    mock_https.reply("CONNECT", mock_https.authority, reply)
    mock_https.reply("GET", "/x", Reply(body="ok"))
    code = f"url, proxy = {mock_https.url!r}, {mock_https.http_url!r}\n" + PROXY_CHILD
    result = run_child_python(code, timeout=30, SSL_CERT_FILE=str(mock_https.ca_file))
    assert result.returncode == 0, result.stderr
    outcome, seconds = json.loads(result.stdout)
    assert outcome == message
    assert [r.method for r in mock_https.requests()] == ["CONNECT"] * connects
    if connects == 1:
        assert seconds < 1.0


# --- redirects ------------------------------------------------------------------------------------

@pytest.mark.parametrize("location", ["/moved/here", "{url}/moved/here", "here"])
def test_same_origin_redirect_is_followed(http, mock_https, location):
    mock_https.reply("GET", "/moved/old", redirect(location.format(url=mock_https.url)))
    mock_https.reply("GET", "/moved/here", Reply(body="arrived"))
    assert http.http_get(mock_https.url, "/moved/old", token="tok") == b"arrived"
    assert [r.headers["authorization"] for r in mock_https.requests()] == ["Bearer tok"] * 2


# A reference is resolved against the target answered, /moved/old?k=v, as a URI reference is
# resolved against its base: dot segments removed, the fragment dropped.
RESOLVED = [
    ("../x", "/x", ""),
    ("./here", "/moved/here", ""),
    ("a/./b/../../c", "/moved/c", ""),
    (".", "/moved/", ""),
    ("..", "/", ""),
    ("x/..", "/moved/", ""),
    ("../../../../etc", "/etc", ""),
    ("./a:b", "/moved/a:b", ""),
    ("?q=1", "/moved/old", "q=1"),
    ("#f", "/moved/old", "k=v"),
    ("here?x=1#frag", "/moved/here", "x=1"),
    ("/a/./b/../c", "/a/c", ""),
    ("/x/..", "/", ""),
    ("/x/../../y?z=../1", "/y", "z=../1"),
    ("{url}", "/", ""),
    ("{url}?z=1", "/", "z=1"),
    ("{url}#f", "/", ""),
    ("{url}/a/../b", "/b", ""),
    ("//{authority}/a/./y", "/a/y", ""),
]


@pytest.mark.parametrize("location, path, query", RESOLVED, ids=[r[0] for r in RESOLVED])
def test_a_relative_redirect_is_resolved_against_the_target(http, mock_https, location, path, query):
    mock_https.reply("GET", "/moved/old", redirect(location.format(url=mock_https.url, authority=mock_https.authority)),
                     Reply(body="arrived"))
    mock_https.reply("GET", path, Reply(body="arrived"))
    assert http.http_get(mock_https.url, "/moved/old?k=v", token="tok") == b"arrived"
    first, second = mock_https.requests()
    assert (first.path, first.query) == ("/moved/old", "k=v")
    assert (second.path, second.query, second.headers["authorization"]) == (path, query, "Bearer tok")


@pytest.mark.parametrize("location", ["mailto:x", "https:x", "https:/x", "a:b", "data:text/plain,hi", "javascript:alert(1)",
                                      "{url}@evil.example/x", "https://user@{authority}/x"])
def test_a_reference_with_a_scheme_but_no_host_of_ours_is_refused(http, mock_https, location):
    location = location.format(url=mock_https.url, authority=mock_https.authority)
    mock_https.reply("GET", "/x", redirect(location))
    with pytest.raises(RuntimeError) as failure:
        http.http_get(mock_https.url, "/x", token="tok")
    assert str(failure.value) == f"refused to follow a redirect to another origin: {http.mask_url_password(location)}"
    assert len(mock_https.requests()) == 1


def test_an_empty_port_in_a_redirect_is_the_default_one(http, mock_https, default_port_listeners):
    host = default_port_listeners
    mock_https.raw_reply("port80", RawReply(b"HTTP/1.1 302 Found\r\nLocation: HTTP://%s:/y\r\nContent-Length: 0\r\n\r\n" % host.encode()),
                         RawReply(b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\narrived"))
    assert http.http_get(f"http://{host}", "/x") == b"arrived"
    assert [r.split(b"\r\n", 1)[0] for r in mock_https.received("port80")] == [b"GET /x HTTP/1.1", b"GET /y HTTP/1.1"]


def test_see_other_turns_post_into_get(http, mock_https):
    mock_https.reply("POST", "/submit", redirect("/status", status=303))
    mock_https.reply("GET", "/status", Reply(body="queued"))
    assert http.http_post(mock_https.url, "/submit", b'{"a":1}') == b"queued"
    assert [(r.method, r.body) for r in mock_https.requests()] == [("POST", b'{"a":1}'), ("GET", b"")]


def test_temporary_redirect_repeats_the_post(http, mock_https):
    mock_https.reply("POST", "/submit", redirect("/v2/submit", status=307))
    mock_https.reply("POST", "/v2/submit", Reply(body="ok"))
    assert http.http_post(mock_https.url, "/submit", b'{"a":1}', compress=True) == b"ok"
    assert [(r.path, r.body) for r in mock_https.requests()] == [("/submit", b'{"a":1}'), ("/v2/submit", b'{"a":1}')]


@pytest.mark.parametrize("target", ["other_url", "http_url", "untrusted_url"])
@pytest.mark.parametrize("credential", ["basic", "bearer"])
def test_redirect_to_another_origin_is_refused(http, mock_https, target, credential):
    location = getattr(mock_https, target) + "/steal"
    mock_https.reply("GET", "/x", redirect(location))
    mock_https.reply("GET", "/steal", Reply(body="stolen"))
    with pytest.raises(RuntimeError) as failure:
        if credential == "basic":
            http.http_get(mock_https.url.replace("https://", "https://alice:pw@"), "/x")
        else:
            http.http_get(mock_https.url, "/x", token="tok")
    assert str(failure.value) == f"refused to follow a redirect to another origin: {location}"
    assert [r.listener for r in mock_https.requests()] == ["https"]


def test_refused_redirect_masks_a_password(http, mock_https):
    mock_https.reply("GET", "/x", redirect("https://u:secret@elsewhere.example/y"))
    with pytest.raises(RuntimeError, match=r"^refused to follow a redirect to another origin: https://u:\*\*\*@elsewhere"):
        http.http_get(mock_https.url, "/x")


@pytest.mark.parametrize("location, message", [
    # The mock sends header values as Latin-1: "\xff" goes out as the byte 0xFF.
    ("https://elsewhere.example/\xff", "refused to follow a redirect to another origin: https://elsewhere.example/\ufffd"),
    ("/a\xff b", "refused to follow a redirect to an invalid location: /a\ufffd b"),
])
def test_refused_redirect_shows_other_bytes_as_replacement_characters(http, mock_https, location, message):
    mock_https.reply("GET", "/x", redirect(location))
    with pytest.raises(RuntimeError) as failure:
        http.http_get(mock_https.url, "/x")
    assert str(failure.value) == message


def test_redirect_loop_ends(http, mock_https):
    mock_https.reply("GET", "/loop", redirect("/loop"))
    with pytest.raises(RuntimeError, match=r"^Redirect count exceeded$"):
        http.http_get(mock_https.url, "/loop")
    assert len(mock_https.requests()) == 21


# --- what the client refuses to send, against a listener that records every byte ------------------

def ok_answer(body=b"ok", extra=b""):
    return RawReply(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n%s\r\n%s" % (len(body), extra, body))


HEALTH = b'{"status": "ok", "version": "1.1.0"}'
INJECTED_TOKENS = ["s3cr3t\r\nX-Injected: yes", "s3cr3t\nX-Injected: yes", "s3cr3t\x00tail", "s3cr3t\ttab", "s3cr3t\x7f", "\x1b[0m"]


def _velkor_solve(token, url):
    client = orvane.VelkorClient(token, url)
    client.objective_format = "Sparse"
    return client.solve(orvane.VariableGenerator().array("Binary", 2).sum())


# One request of each service client with its token.
CLIENT_REQUESTS = {
    "velkor": _velkor_solve,
    "kestrane": lambda token, url: orvane.KestraneClient(token, url).solve(orvane.VariableGenerator().array("Binary", 2).sum()),
    "toshiba": lambda token, url: orvane.ToshibaSQBM2Client(token=token, url=url).health_check(),
    "hitachi": lambda token, url: orvane.HitachiClient(token=token, url=url).solve(orvane.VariableGenerator().array("Ising", 2).sum()),
    "fujitsu": lambda token, url: orvane.FujitsuDA4Client(token=token, url=url).health_check(),
}


@pytest.mark.parametrize("client", list(CLIENT_REQUESTS))
@pytest.mark.parametrize("token", INJECTED_TOKENS, ids=["crlf", "lf", "nul", "tab", "del", "escape"])
def test_a_token_with_a_control_character_is_never_sent(mock_https, client, token):
    mock_https.raw_reply("recording", ok_answer(HEALTH))
    with pytest.raises(ValueError) as failure:
        CLIENT_REQUESTS[client](token, mock_https.recording_url)
    message = str(failure.value)
    assert "control character" in message and "s3cr3t" not in message and "Injected" not in message
    assert mock_https.received() == []


def test_header_values_with_control_characters_are_never_sent(http, mock_https):
    with pytest.raises(ValueError, match=r"^the value of the header X-Api-Key holds a control character \(CR, LF, NUL or "
                                         r"another\), which cannot be sent$"):
        http.http_post(mock_https.recording_url, "/jobs", b"{}", headers={"X-Api-Key": "k\r\nX-Injected: yes"})
    assert mock_https.received() == []


NOT_A_FIELD_NAME = ("a header name is not a field name (letters, digits and !#$%&'*+-.^_`|~), which cannot be sent")


@pytest.mark.parametrize("name", ["X-A: b\r\nX-Injected", "X A", "", "X-A:", "X-\x00", "X-\u00e9", "(X)"])
def test_header_names_that_are_not_field_names_are_never_sent(http, mock_https, name):
    with pytest.raises(ValueError) as failure:
        http.http_post(mock_https.recording_url, "/jobs", b"{}", headers={name: "v"})
    assert str(failure.value) == NOT_A_FIELD_NAME
    assert mock_https.received() == []


@pytest.mark.parametrize("name", ["Host", "content-length", "Transfer-Encoding", "CONNECTION"])
def test_the_fields_that_frame_and_route_a_request_are_the_clients_own(http, mock_https, name):
    with pytest.raises(ValueError) as failure:
        http.http_post(mock_https.recording_url, "/jobs", b"{}", headers={name: "evil.example"})
    assert str(failure.value) == f"the header {name} frames or routes the request, which the client does itself: it cannot be given"
    assert mock_https.received() == []


def test_a_content_type_with_a_control_character_is_never_sent(http, mock_https):
    with pytest.raises(ValueError, match=r"^the value of the header Content-Type holds a control character"):
        http.http_post(mock_https.recording_url, "/jobs", b"{}", content_type="application/json\r\nX-Injected: yes")
    assert mock_https.received() == []


@pytest.mark.parametrize("path", ["/x\r\nX-Injected: 1", "/x\nX", "/x y", "/x\ty", "/x\x00", "/x\x7f", "/x#f", "x", ""])
def test_a_request_path_that_would_break_the_request_line_is_never_sent(http, mock_https, path):
    message = 'the request path does not begin with "/" or holds a control character, a blank or "#", which cannot be sent'
    for send in (lambda: http.http_get(mock_https.recording_url, path), lambda: http.http_post(mock_https.recording_url, path, b"{}")):
        with pytest.raises(ValueError) as failure:
            send()
        assert str(failure.value) == message
    assert mock_https.received() == []


def test_a_clean_token_is_one_header_line(http, mock_https):
    mock_https.raw_reply("recording", ok_answer())
    assert http.http_get(mock_https.recording_url, "/x", token="t0k-._~+/=") == b"ok"
    (received,) = mock_https.received()
    assert received.count(b"\r\nAuthorization: ") == 1 and b"\r\nAuthorization: Bearer t0k-._~+/=\r\n" in received


def test_injected_urls_and_proxies_are_never_used(mock_https):
    port = int(mock_https.recording_url.rpartition(":")[2])
    for url, proxy in [("https://svc.example\r\nX-Injected", mock_https.recording_url),
                       ("https://svc.example", mock_https.recording_url + "\r\nX-Injected: yes"),
                       (mock_https.recording_url + "/api\x00/tail", None),
                       (f"http://127.0.0.1:{port + 65536}", None),
                       ("https://svc.example @127.0.0.1", mock_https.recording_url),
                       ("https://svc.example", f"http://127.0.0.1:{port + 65536}")]:
        client = orvane.VelkorClient("tok", url, proxy)
        client.objective_format = "Sparse"
        with pytest.raises(ValueError, match=r"^Invalid URL: "):
            client.solve(orvane.VariableGenerator().array("Binary", 2).sum())
    assert mock_https.received() == []


def test_an_https_proxy_is_refused_before_anything_is_sent(http, mock_https):
    proxy = mock_https.recording_url.replace("http://", "https://user:secret@")
    message = ("Unsupported proxy: a proxy is spoken to in plain HTTP (the tunnel through it to an https service is encrypted "
               "end to end), so a proxy URL with https:// is refused: " + proxy.replace(":secret@", ":***@"))
    for url in (mock_https.url, mock_https.http_url):
        with pytest.raises(ValueError) as failure:
            http.http_get(url, "/x", proxy=proxy)
        assert str(failure.value) == message
    assert mock_https.received() == [] and mock_https.requests() == []


def test_user_information_and_a_token_are_refused_together(http, mock_https):
    with pytest.raises(ValueError, match=r"^the URL's user information and the token cannot both be sent"):
        http.http_get(mock_https.recording_url.replace("http://", "http://user:pw@"), "/x", token="tok")
    with pytest.raises(ValueError, match=r"^the URL's user information and the token cannot both be sent"):
        http.http_post(mock_https.recording_url.replace("http://", "http://user:pw@"), "/x", b"{}",
                       headers={"Authorization": "Bearer x"})
    assert mock_https.received() == []


@pytest.mark.parametrize("user_information, credentials", [
    ("user:p%40ss", b"user:p@ss"),
    ("us%3Ber:p%3Ass%2F", b"us;er:p:ss/"),
    ("user:a:b", b"user:a:b"),
    ("user", b"user:"),
    ("user:", b"user:"),
    # Escaped line ends and NULs stay inside the credentials, which go out in base64.
    ("us%0D%0Aer:p%00w%0A", b"us\r\ner:p\x00w\n"),
])
def test_user_information_is_decoded_and_sent_once(http, mock_https, user_information, credentials):
    mock_https.raw_reply("recording", ok_answer())
    assert http.http_get(mock_https.recording_url.replace("http://", f"http://{user_information}@"), "/x") == b"ok"
    (received,) = mock_https.received()
    assert received.count(b"\r\nAuthorization: ") == 1
    assert b"\r\nAuthorization: Basic " + base64.b64encode(credentials) + b"\r\n" in received
    assert received.startswith(b"GET /x HTTP/1.1\r\n")


def test_proxy_user_information_is_decoded(http, mock_https):
    mock_https.raw_reply("recording", RawReply(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"))
    proxy = mock_https.recording_url.replace("http://", "http://px%40user:p%3Ass@")
    with pytest.raises(RuntimeError, match=r"^Proxy connection failed: 403 Forbidden$"):
        http.http_get(mock_https.url, "/x", token="tok", proxy=proxy)
    (received,) = mock_https.received()
    assert received == (f"CONNECT {mock_https.authority} HTTP/1.1\r\nHost: {mock_https.authority}\r\n"
                        f"User-Agent: KestraneOrvane/1.7.3\r\nProxy-Authorization: Basic "
                        f"{base64.b64encode(b'px@user:p:ss').decode()}\r\n\r\n").encode()


# --- what the client accepts of an answer -------------------------------------------------------------

@pytest.mark.parametrize("tail", [b"\x00garbage", b"\x00", b" \x00{}"])
def test_bytes_after_a_nul_fail_the_answer(mock_https, tail):
    answer = json.dumps({"solutions": [{"values": [1, 0]}]}).encode() + tail
    mock_https.raw_reply("recording", ok_answer(HEALTH), ok_answer(answer))
    with pytest.raises(RuntimeError, match=r"^Failed to parse JSON response: \{\"solutions\""):
        _velkor_solve("tok", mock_https.recording_url)
    assert [r.split(b" ", 2)[:2] for r in mock_https.received()] == [[b"GET", b"/v1/health"], [b"POST", b"/v1/sync/solve"]]


@pytest.mark.parametrize("status_line", [b"HTTP/1.1 099 Odd", b"HTTP/1.1 600 Odd", b"HTTP/1.1 2x0 OK"])
def test_a_proxy_status_outside_100_to_599_is_no_answer(http, mock_https, status_line):
    mock_https.raw_reply("recording", RawReply(status_line + b"\r\n\r\n"))
    with pytest.raises(RuntimeError, match=r"^maximum retries exceeded: Proxy connection failed$"):
        http.http_get(mock_https.url, "/x", proxy=mock_https.recording_url)
    assert len(mock_https.received()) == 4


@pytest.mark.parametrize("interim", [b"HTTP/1.1 100 Continue\r\n\r\n", b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"])
def test_interim_answers_to_connect_are_skipped(http, mock_https, interim):
    mock_https.reply("GET", "/x", Reply(body="through the tunnel"))
    mock_https.raw_reply("recording", RawReply(interim + b"HTTP/1.1 200 Connection established\r\n\r\n", tunnel=True))
    assert http.http_get(mock_https.url, "/x", token="tok", proxy=mock_https.recording_url) == b"through the tunnel"
    (received,) = mock_https.received()
    assert received.startswith(f"CONNECT {mock_https.authority} HTTP/1.1\r\n".encode()) and b"Bearer tok" not in received


# Runs after a first line that sets `url`: one GET in the child, its outcome, the seconds it took
# and how far its resident memory grew (MiB).
BOUNDED_CHILD = textwrap.dedent("""
    import json, resource, time
    import orvane
    orvane._testing.record_polling_waits(0.001)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.monotonic()
    try:
        outcome = ["value", len(orvane._testing.http_get(url, "/x", compression=True))]
    except Exception as error:
        outcome = [type(error).__name__, str(error)[:200]]
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
    print(json.dumps([outcome, time.monotonic() - start, grown]))
""")


def run_bounded(mock_https, url, memory_limit, timeout=60):
    code = f"url = {url!r}\n" + BOUNDED_CHILD
    result = run_child_python(code, timeout=timeout, memory_limit=memory_limit, SSL_CERT_FILE=str(mock_https.ca_file))
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


HEAD_TOO_LONG = "Invalid headers: the status line and headers of the answer exceed 65536 bytes"


@memory_limited
@pytest.mark.parametrize("listener", ["recording", "recording_tls"])
@pytest.mark.parametrize("lines, tail", [
    (1_000_000, b"\r\nok"),               # 40 MB of header lines, then an end
    (8_000_000, b""),                     # 320 MB without an end
    (1, b"X-Long: " + b"y" * (1 << 20)),  # one line of a megabyte, without an end
], ids=["40 MB", "320 MB without end", "one long line"])
def test_a_long_answer_head_is_refused_at_once(mock_https, listener, lines, tail):
    mock_https.raw_reply(listener, RawReply(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", repeat=b"X-Filler: 0123456789012345678901234567\r\n",
                                            count=lines, tail=tail, linger=0.5))
    url = mock_https.recording_url if listener == "recording" else mock_https.recording_tls_url
    outcome, seconds, grown = run_bounded(mock_https, url, memory_limit=256 << 20)
    assert outcome == ["RuntimeError", HEAD_TOO_LONG]
    assert len(mock_https.received(listener)) == 1
    assert seconds < 5 and grown < 32


@pytest.mark.parametrize("listener", ["recording", "recording_tls"])
def test_answer_heads_up_to_the_bound_are_read(http, mock_https, listener):
    filler = b"X-Filler: " + b"f" * 990 + b"\r\n"
    head = b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
    count = (65536 - len(head) - 2) // len(filler)
    mock_https.raw_reply(listener, RawReply(head, repeat=filler, count=count, tail=b"\r\nok"))
    url = mock_https.recording_url if listener == "recording" else mock_https.recording_tls_url
    assert http.http_get(url, "/x") == b"ok"


@memory_limited
def test_a_large_answer_is_held_about_once(mock_https):
    # A 200 MB answer of a solve, a JSON string that never ends: received into room of its
    # announced length (not grown by doubling) and quoted once in the error. Its parse holds the
    # string being read besides; before, the answer was held four times over.
    size = 200 << 20
    head = b'{"solutions": [], "warnings": ["'
    mock_https.raw_reply("recording", ok_answer(HEALTH),
                         RawReply(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (size, head),
                                  repeat=b"w" * 1024, count=(size - len(head)) // 1024, tail=b"w" * ((size - len(head)) % 1024)))
    code = textwrap.dedent(f"""
        import json, resource
        import orvane
        client = orvane.VelkorClient("tok", {mock_https.recording_url!r})
        client.objective_format = "Sparse"
        model = orvane.VariableGenerator().array("Binary", 2).sum()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            client.solve(model)
        except RuntimeError as error:
            outcome = [str(error)[:40], len(str(error))]
        print(json.dumps([outcome, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024]))
    """)
    result = run_child_python(code, timeout=120, memory_limit=2 << 30)
    assert result.returncode == 0, result.stderr
    outcome, grown = json.loads(result.stdout)
    assert outcome == ['Failed to parse JSON response: {"solutio', len("Failed to parse JSON response: ") + size]
    assert grown < 3.5 * 200


@memory_limited
def test_an_answer_that_cannot_be_held_is_a_memory_error(mock_https):
    size = 400 << 20
    mock_https.raw_reply("recording", RawReply(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size,
                                               repeat=b"w" * 1024, count=size // 1024, linger=0.5))
    outcome, _, grown = run_bounded(mock_https, mock_https.recording_url, memory_limit=256 << 20)
    assert outcome == ["MemoryError", "std::bad_alloc"]
    assert grown < 300


@functools.cache
def packed_zeros():
    """600 MiB of zeros, gzipped (made once). Each mebibyte is deflated from a full flush, which
    forgets the window, so every one after the first packs to the same bytes: one is deflated and
    repeated (deflating them all took seconds), then the last block and the gzip trailer (CRC-32 and
    length) are written by hand."""
    zeros = bytes(1 << 20)
    packer = zlib.compressobj(1, zlib.DEFLATED, 31)
    first = packer.compress(zeros) + packer.flush(zlib.Z_FULL_FLUSH)
    repeated = packer.compress(zeros) + packer.flush(zlib.Z_FULL_FLUSH)
    assert packer.compress(zeros) + packer.flush(zlib.Z_FULL_FLUSH) == repeated
    crc = 0
    for _ in range(600):
        crc = zlib.crc32(zeros, crc)
    # An empty final block with fixed codes, then the CRC-32 and the length modulo 2**32.
    return first + repeated * 599 + b"\x03\x00" + struct.pack("<II", crc, (600 << 20) & 0xFFFFFFFF)


@memory_limited
@pytest.mark.parametrize("codings", [b"gzip", b"gzip, gzip"], ids=["one", "a bomb under a second gzip"])
def test_gzip_answers_are_decompressed_within_a_bound(mock_https, codings):
    packed = packed_zeros()
    if codings.count(b"gzip") == 2:
        packed = gzip.compress(packed)
    mock_https.raw_reply("recording", RawReply(b"HTTP/1.1 200 OK\r\nContent-Encoding: %s\r\nContent-Length: %d\r\n"
                                               b"Connection: close\r\n\r\n%s" % (codings, len(packed), packed)))
    # The output grows by doubling up to the bound: a quarter and a half of it are held at once.
    # Each coding is bounded: the inner one of two stops where a single one does.
    outcome, _, grown = run_bounded(mock_https, mock_https.recording_url, memory_limit=3 << 29)
    assert outcome == ["RuntimeError", "Compression error: the decompressed data exceeds 536870912 bytes"]
    assert len(mock_https.received()) == 1
    assert grown < 800
