"""How the HTTP client reads answers, against listeners that record every byte: an answer that comes
before the request is sent, interim 1xx answers, and the framing of the body (lengths, chunks,
trailers, transfer codings) with what is refused as malformed."""

import gzip
import json
import logging
import time
import zlib

import pytest

import orvane
from support.mock_https import RawReply

LISTENERS = ["recording", "recording_tls"]


@pytest.fixture
def http(testing):
    return testing


def url_of(mock_https, listener):
    return mock_https.recording_url if listener == "recording" else mock_https.recording_tls_url


def answer(status_line=b"HTTP/1.1 200 OK", fields=b"", body=b"ok"):
    return status_line + b"\r\nContent-Length: %d\r\nConnection: close\r\n%s\r\n%s" % (len(body), fields, body)


def retry_warnings(orvane_log):
    return [m for m in orvane_log(min_level=logging.WARNING) if "retrying" in m]


# --- an answer that comes while the request is being sent ---------------------------------------------

REFUSAL = json.dumps({"error": "invalid token"}).encode()
# More than the socket buffers of both ends hold, so the upload fails once the listener closes.
LARGE_BODY = bytes(48 << 20)


@pytest.mark.parametrize("listener", LISTENERS)
def test_a_refusal_before_the_body_is_read_is_the_answer(http, mock_https, orvane_log, listener):
    mock_https.raw_reply(listener, RawReply(answer(b"HTTP/1.1 401 Unauthorized", b"Content-Type: application/json\r\n", REFUSAL),
                                            early=True))
    with pytest.raises(RuntimeError) as failure:
        http.http_post(url_of(mock_https, listener), "/v1/sync/solve", LARGE_BODY, token="tok")
    assert str(failure.value) == '401: Unauthorized, {"error": "invalid token"}'
    (received,) = mock_https.received(listener)
    assert received.startswith(b"POST /v1/sync/solve HTTP/1.1\r\n") and len(received) < len(LARGE_BODY)
    assert retry_warnings(orvane_log) == []


def test_a_refusal_of_a_large_solve_reaches_the_user(mock_https, orvane_log):
    # The service refuses the token of a solve whose body it never reads, and closes.
    health = json.dumps({"status": "ok", "version": "1.1.0"}).encode()
    mock_https.raw_reply("recording", RawReply(answer(body=health)),
                         RawReply(answer(b"HTTP/1.1 401 Unauthorized", b"Content-Type: application/json\r\n", REFUSAL), early=True))
    client = orvane.VelkorClient("tok", mock_https.recording_url)
    client.objective_format = "Sparse"
    client.compression = False
    x = orvane.VariableGenerator().array("Binary", 1_000_000)
    with pytest.raises(RuntimeError, match=r"invalid token") as failure:
        client.solve(x.sum())
    assert "canceled" not in str(failure.value) and "retries" not in str(failure.value)
    assert [r.split(b" ", 2)[:2] for r in mock_https.received()] == [[b"GET", b"/v1/health"], [b"POST", b"/v1/sync/solve"]]
    assert retry_warnings(orvane_log) == []


@pytest.mark.parametrize("listener", LISTENERS)
def test_a_request_that_cannot_be_sent_and_gets_no_answer_failed_to_connect(http, mock_https, orvane_log, waits, listener):
    mock_https.raw_reply(listener, RawReply(early=True))
    with pytest.raises(RuntimeError, match=r"^maximum retries exceeded: Connection failed$"):
        http.http_post(url_of(mock_https, listener), "/x", LARGE_BODY, token="tok")
    assert len(mock_https.received(listener)) == 4
    assert retry_warnings(orvane_log) == [f"Connection failed, retrying after sleep 1 second ({i}/3)" for i in (1, 2, 3)]
    assert waits() == [1.0, 1.0, 1.0]


# --- interim answers ------------------------------------------------------------------------------------

INTERIM = {
    "102": b"HTTP/1.1 102 Processing\r\n\r\n",
    "103 with fields": b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\nLink: </app.js>; rel=preload\r\n\r\n",
    "100 with a field": b"HTTP/1.1 100 Continue\r\nX-Note: more to come\r\n\r\n",
    "several": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-Step: 1\r\n\r\nHTTP/1.0 103 Early Hints\r\n\r\n",
    "bare line ends": b"HTTP/1.1 102 Processing\n\n",
}


@pytest.mark.parametrize("listener", LISTENERS)
@pytest.mark.parametrize("interim", list(INTERIM.values()), ids=list(INTERIM))
def test_interim_answers_are_skipped(http, mock_https, listener, interim):
    mock_https.raw_reply(listener, RawReply(interim + answer(body=b"final")))
    url = url_of(mock_https, listener)
    assert http.http_get(url, "/x") == b"final"
    assert http.http_post(url, "/y", b'{"a": 1}') == b"final"
    assert [r.split(b" ", 1)[0] for r in mock_https.received(listener)] == [b"GET", b"POST"]


SWITCH = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
SWITCHED = "HTTP parsing error: the answer switches to another protocol (101 Switching Protocols), which the request did not ask for"


@pytest.mark.parametrize("listener", LISTENERS)
@pytest.mark.parametrize("after", [b"", b"\x81\x05hello", answer(body=b"final")], ids=["silence", "frames", "an answer"])
def test_a_switch_of_protocols_is_refused_at_once(http, mock_https, orvane_log, listener, after):
    # No request asks for an upgrade: after a 101 the connection no longer speaks HTTP, and the
    # peer may wait for the client to speak first.
    mock_https.raw_reply(listener, RawReply(SWITCH + after, linger=10))
    start = time.monotonic()
    with pytest.raises(RuntimeError) as failure:
        http.http_get(url_of(mock_https, listener), "/x")
    assert str(failure.value) == SWITCHED
    assert time.monotonic() - start < 5
    assert len(mock_https.received(listener)) == 1 and retry_warnings(orvane_log) == []


def test_a_proxy_that_switches_protocols_opens_no_tunnel(http, mock_https):
    mock_https.raw_reply("recording", RawReply(SWITCH, linger=10))
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^maximum retries exceeded: Proxy connection failed$"):
        http.http_get(mock_https.url, "/x", token="tok", proxy=mock_https.recording_url)
    assert time.monotonic() - start < 5
    assert len(mock_https.received()) == 4 and mock_https.requests() == []


def test_an_interim_answer_before_an_error_status(http, mock_https):
    mock_https.raw_reply("recording", RawReply(INTERIM["103 with fields"] + answer(b"HTTP/1.1 400 Bad Request", body=b"no")))
    with pytest.raises(RuntimeError) as failure:
        http.http_get(mock_https.recording_url, "/x")
    assert str(failure.value) == "400: Bad Request, no"
    assert len(mock_https.received()) == 1


# --- one request per connection -------------------------------------------------------------------------

POISON = b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\npoison"


@pytest.mark.parametrize("listener", LISTENERS)
@pytest.mark.parametrize("first", [
    b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nfirst" + POISON,
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nKeep-Alive: timeout=5\r\n\r\n5\r\nfirst\r\n0\r\n\r\n" + POISON,
    b"HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 4\r\n\r\nmore" + POISON,
], ids=["a length", "chunked", "a redirect"])
def test_what_follows_an_answer_is_never_read_as_the_next_one(http, mock_https, listener, first):
    # The peer keeps the connection open: each request still opens its own and asks it closed.
    mock_https.raw_reply(listener, RawReply(first, linger=3), RawReply(answer(body=b"second"), linger=3))
    url = url_of(mock_https, listener)
    redirected = b"302" in first
    assert [http.http_get(url, "/x") for _ in range(2)] == ([b"second", b"second"] if redirected else [b"first", b"second"])
    received = mock_https.received(listener)
    assert len(received) == 2 + redirected and all(r.count(b" HTTP/1.1\r\n") == 1 and b"\r\nConnection: close\r\n" in r for r in received)


# --- framing of the body ----------------------------------------------------------------------------------

VALID = {
    "chunked with a trailer": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
                               b"2\r\nok\r\n0\r\nX-Checksum: 1234\r\n\r\n", b"ok"),
    "chunks, extensions, two trailers": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
                                         b"3;name=value\r\nabc\r\nA \r\n0123456789\r\n0;last\r\nX-A: 1\r\nX-B: 2\r\n\r\n",
                                         b"abc0123456789"),
    "chunked over a length": (b"HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", b"ok"),
    "the same length twice": (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5, 5\r\n\r\nhello", b"hello"),
    "ended by the connection": (b"HTTP/1.0 200 OK\r\nX-A: b\r\n\r\nuntil the end", b"until the end"),
    "a folded field": (b"HTTP/1.1 200 OK\r\nX-Long: first\r\n  second\r\nContent-Length: 2\r\n\r\nok", b"ok"),
    "no reason phrase": (b"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", b"ok"),
    "bytes after the length": (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 500 Oops\r\n\r\n", b"ok"),
    "sizes with leading zeros": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000000000002\r\nok\r\n"
                                 b"0000\r\n\r\n", b"ok"),
    "a length with leading zeros": (b"HTTP/1.1 200 OK\r\nContent-Length: 0000000000000000000000002\r\n\r\nok", b"ok"),
    "extensions after blanks, quoted": (b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2 ;a="x;y"\r\nok\r\n0\t;b\r\n\r\n',
                                        b"ok"),
    "chunked, and an empty element": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked,\r\n\r\n2\r\nok\r\n0\r\n\r\n", b"ok"),
    "an empty value, blanks around one": (b"HTTP/1.1 200 OK\r\nX-Empty:\r\nContent-Length:\t2 \r\n\r\nok", b"ok"),
    "a folded length": (b"HTTP/1.1 200 OK\r\nContent-Length:\r\n 2\r\n\r\nok", b"ok"),
    "bare line ends": (b"HTTP/1.1 200 OK\nContent-Length: 2\n\nok", b"ok"),
    "a reason with a tab": (b"HTTP/1.1 200 Quite\tOK\r\nContent-Length: 2\r\n\r\nok", b"ok"),
    "a byte above 127 in a value": (b"HTTP/1.1 200 OK\r\nX-A: caf\xe9\r\nContent-Length: 2\r\n\r\nok", b"ok"),
    "204 with a length": (b"HTTP/1.1 204 No Content\r\nContent-Length: 2\r\n\r\nok", b""),
}


@pytest.mark.parametrize("listener", LISTENERS)
@pytest.mark.parametrize("raw, body", list(VALID.values()), ids=list(VALID))
def test_valid_framings_are_read(http, mock_https, listener, raw, body):
    # An answer ended by the connection ends when the listener stops recording.
    mock_https.raw_reply(listener, RawReply(raw, linger=0.2))
    assert http.http_get(url_of(mock_https, listener), "/x") == body
    assert len(mock_https.received(listener)) == 1


def test_a_chunked_gzip_answer_is_decompressed(http, mock_https):
    import gzip

    packed = gzip.compress(b'{"ok": true}')
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(packed[i:i + 7]), packed[i:i + 7]) for i in range(0, len(packed), 7))
    mock_https.raw_reply("recording", RawReply(b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
                                               + chunks + b"0\r\n\r\n"))
    assert http.http_get(mock_https.recording_url, "/x", compression=True) == b'{"ok": true}'


PARSING = "HTTP parsing error: "
HEADERS = "Invalid headers: "
STATUS_LINE = PARSING + "the answer does not begin with a status line of HTTP/1.x and a status from 100 to 599"
CONTROL = HEADERS + "a header line of the answer holds a NUL or another control character"
NOT_A_FIELD = HEADERS + "a header line of the answer is not a field name, a colon and a value"
BAD_CHUNK = PARSING + "a chunk of the answer does not begin with its size in hexadecimal or does not end where its size says"
CODING = PARSING + "the answer is sent in a transfer coding other than chunked alone: {}"
LENGTH = PARSING + "the Content-Length of the answer is not a length in bytes: {}"

MALFORMED = {
    "length abc": (b"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nhello", LENGTH.format("abc")),
    "negative length": (b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello", LENGTH.format("-1")),
    "signed length": (b"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", LENGTH.format("+5")),
    "empty length": (b"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\nhello", LENGTH.format("")),
    "length too large": (b"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nhello",
                         LENGTH.format("18446744073709551616")),
    "two lengths": (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nhello",
                    PARSING + "the answer gives two different lengths, 2 and 5 bytes"),
    "a list of two lengths": (b"HTTP/1.1 200 OK\r\nContent-Length: 5, 2\r\n\r\nhello",
                              PARSING + "the answer gives two different lengths, 5 and 2 bytes"),
    "gzip, chunked": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                      CODING.format("gzip, chunked")),
    "gzip alone": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nhello", CODING.format("gzip")),
    "chunked twice": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                      CODING.format("chunked, chunked")),
    "NUL in a value": (b"HTTP/1.1 200 OK\r\nX-A: a\x00b\r\nContent-Length: 2\r\n\r\nok", CONTROL),
    "NUL in a trailer": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-A: \x00\r\n\r\n", CONTROL),
    "escape in a value": (b"HTTP/1.1 200 OK\r\nX-A: \x1b[0m\r\nContent-Length: 2\r\n\r\nok", CONTROL),
    "CR in a value": (b"HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 2\r\n\r\nok", CONTROL),
    "no colon": (b"HTTP/1.1 200 OK\r\nX-A b\r\nContent-Length: 2\r\n\r\nok", NOT_A_FIELD),
    "blank before the colon": (b"HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok", NOT_A_FIELD),
    "folded first line": (b"HTTP/1.1 200 OK\r\n X-A: b\r\nContent-Length: 2\r\n\r\nok", NOT_A_FIELD),
    "status 099": (b"HTTP/1.1 099 ok\r\nContent-Length: 2\r\n\r\nok", STATUS_LINE),
    "status 600": (b"HTTP/1.1 600 Odd\r\nContent-Length: 2\r\n\r\nok", STATUS_LINE),
    "status 2x0": (b"HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok", STATUS_LINE),
    "status 2000": (b"HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok", STATUS_LINE),
    "HTTP/2": (b"HTTP/2 200 OK\r\nContent-Length: 2\r\n\r\nok", STATUS_LINE),
    "not HTTP": (b"SSH-2.0-OpenSSH_9.2\r\n", STATUS_LINE),
    "interim status 099": (b"HTTP/1.1 099 Odd\r\n\r\n" + answer(), STATUS_LINE),
    "chunk size zz": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", BAD_CHUNK),
    "chunk longer than its size": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n", BAD_CHUNK),
    "NUL in a chunk extension": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;\x00\r\nok\r\n0\r\n\r\n", BAD_CHUNK),
    "CR in a chunk extension": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;a\rb\r\nok\r\n0\r\n\r\n", BAD_CHUNK),
    "CR in the last chunk line": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r;x\r\n\r\n", BAD_CHUNK),
    "chunk size 0x2": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x2\r\nok\r\n0\r\n\r\n", BAD_CHUNK),
    "chunk size before junk": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2 x\r\nok\r\n0\r\n\r\n", BAD_CHUNK),
    "blank before a chunk size": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 2\r\nok\r\n0\r\n\r\n", BAD_CHUNK),
    "an empty transfer coding": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\nContent-Length: 2\r\n\r\nok", CODING.format("")),
    "chunked, gzip": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n2\r\nok\r\n0\r\n\r\n",
                      CODING.format("chunked, gzip")),
    "identity": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nok", CODING.format("identity")),
    "tab before the colon": (b"HTTP/1.1 200 OK\r\nContent-Length\t: 2\r\n\r\nok", NOT_A_FIELD),
    "DEL in a value": (b"HTTP/1.1 200 OK\r\nX-A: a\x7fb\r\nContent-Length: 2\r\n\r\nok", CONTROL),
    "a byte above 127 in a name": (b"HTTP/1.1 200 OK\r\nX-\xe9: b\r\nContent-Length: 2\r\n\r\nok", NOT_A_FIELD),
    "a blank line first": (b"\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", STATUS_LINE),
    "two blanks after the version": (b"HTTP/1.1  200 OK\r\nContent-Length: 2\r\n\r\nok", STATUS_LINE),
    "lower-case version": (b"http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", STATUS_LINE),
    "chunk size too large": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nhello\r\n0\r\n\r\n",
                             BAD_CHUNK),
}


@pytest.mark.parametrize("listener", LISTENERS)
@pytest.mark.parametrize("raw, message", list(MALFORMED.values()), ids=list(MALFORMED))
def test_malformed_answers_are_refused_at_once(http, mock_https, orvane_log, listener, raw, message):
    mock_https.raw_reply(listener, RawReply(raw, linger=0.2))
    with pytest.raises(RuntimeError) as failure:
        http.http_get(url_of(mock_https, listener), "/x")
    assert str(failure.value) == message
    assert len(mock_https.received(listener)) == 1
    assert retry_warnings(orvane_log) == []


@pytest.mark.parametrize("raw", [
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-A: 1\r\n",
    b"HTTP/1.1 102 Processing\r\n\r\n",
], ids=["inside a chunk", "before the last chunk", "inside the trailer", "after an interim answer"])
def test_an_answer_cut_short_is_retried(http, mock_https, orvane_log, raw):
    mock_https.raw_reply("recording", RawReply(raw, linger=0.2))
    with pytest.raises(RuntimeError, match=r"^maximum retries exceeded: Response error$"):
        http.http_get(mock_https.recording_url, "/x")
    assert len(mock_https.received()) == 4
    assert len(retry_warnings(orvane_log)) == 3


def test_a_long_chunk_line_is_refused(http, mock_https):
    mock_https.raw_reply("recording", RawReply(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;", repeat=b"x" * 1024,
                                               count=1 << 12, linger=0.2))
    with pytest.raises(RuntimeError, match=r"^HTTP parsing error: a chunk size line or the trailer fields of the answer "
                                           r"exceed 65536 bytes$"):
        http.http_get(mock_https.recording_url, "/x")


def test_many_small_chunks(http, mock_https):
    mock_https.raw_reply("recording", RawReply(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", repeat=b"1\r\nx\r\n",
                                               count=200_000, tail=b"0\r\n\r\n"))
    assert http.http_get(mock_https.recording_url, "/x") == b"x" * 200_000


# --- content codings of an answer that asked for gzip -------------------------------------------------

def coded(codings, body):
    fields = b"".join(b"Content-Encoding: %s\r\n" % c for c in codings)
    return b"HTTP/1.1 200 OK\r\n%sContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (fields, len(body), body)


PLAIN = b'{"ok": true}'
PACKED = gzip.compress(PLAIN)

DECODED = {
    "gzip": ([b"gzip"], PACKED),
    "upper case": ([b"GZIP"], PACKED),
    "x-gzip": ([b"x-gzip"], PACKED),
    "identity": ([b"identity"], PLAIN),
    "empty": ([b""], PLAIN),
    "identity, gzip": ([b"identity, gzip"], PACKED),
    "gzip, gzip": ([b"gzip, gzip"], gzip.compress(PACKED)),
    "two fields": ([b"gzip", b"x-gzip"], gzip.compress(PACKED)),
    "blanks and empty elements": ([b" gzip ,, identity "], PACKED),
}


@pytest.mark.parametrize("codings, body", list(DECODED.values()), ids=list(DECODED))
def test_content_codings_are_undone(http, mock_https, codings, body):
    mock_https.raw_reply("recording", RawReply(coded(codings, body)))
    assert http.http_get(mock_https.recording_url, "/x", compression=True) == PLAIN


UNSUPPORTED = "Unsupported Content-Encoding: "

REFUSED_CODINGS = {
    "br": ([b"br"], PLAIN, UNSUPPORTED + "br"),
    "deflate": ([b"deflate"], zlib.compress(PLAIN), UNSUPPORTED + "deflate"),
    "gzip, br": ([b"gzip, br"], PACKED, UNSUPPORTED + "br"),
    "br under gzip": ([b"br", b"gzip"], gzip.compress(PLAIN), UNSUPPORTED + "br"),
    "a parameter": ([b"gzip;q=1"], PACKED, UNSUPPORTED + "gzip;q=1"),
    "six": ([b"gzip, gzip, gzip, gzip, gzip, gzip"], PACKED, UNSUPPORTED + "more than 5 content codings"),
}


@pytest.mark.parametrize("codings, body, message", list(REFUSED_CODINGS.values()), ids=list(REFUSED_CODINGS))
def test_other_content_codings_are_refused_at_once(http, mock_https, orvane_log, codings, body, message):
    mock_https.raw_reply("recording", RawReply(coded(codings, body)))
    with pytest.raises(RuntimeError) as failure:
        http.http_get(mock_https.recording_url, "/x", compression=True)
    assert str(failure.value) == message
    assert len(mock_https.received()) == 1 and retry_warnings(orvane_log) == []


def test_codings_are_left_alone_unless_gzip_was_asked_for(http, mock_https):
    mock_https.raw_reply("recording", RawReply(coded([b"br"], b"\x0b\x02\x80ok\x03")))
    assert http.http_get(mock_https.recording_url, "/x") == b"\x0b\x02\x80ok\x03"
