"""Solving on the Velkor service (the mock): the synchronous request, the asynchronous job with its
waits and polls, unreadable answers, retries, redirects, the response copy, the service version
and its cache, and the solve driver's entry. What the Velkor and Kestrane clients share (error
answers, the ends of a job, its location, Ctrl-C) is tested in test_service_protocol.py."""

import datetime
import json
import logging

import pytest

import orvane
from orvane import VelkorClient
from support.mock_https import Reply, redirect
from support.velkor import ASYNC, HEALTH, JOB, RESULT, SYNC, health, script_async, script_sync


@pytest.fixture
def client(mock_https):
    c = VelkorClient("secret", mock_https.url)
    c.objective_format = "Sparse"
    return c


@pytest.fixture
def x():
    return orvane.VariableGenerator().array("Binary", 3)


def asynchronous(client, limit):
    client.parameters.time_limit_ms = limit
    client.async_threshold_ms = 0


# --- synchronous ---------------------------------------------------------------------------------

def test_synchronous_solve(client, x, mock_https):
    script_sync(mock_https)
    result = client.solve(x[0] * x[1] + x[2])
    assert [s.values.tolist() for s in result.solutions] == [[1, 0, 1], [0, 1, 1]]
    assert result.version == "1.4.2" and result.num_flips == 5000000000
    get, post = mock_https.requests()
    assert (get.method, get.path, post.method, post.path) == ("GET", HEALTH, "POST", SYNC)
    for request in (get, post):
        assert request.headers["authorization"] == "Bearer secret"
        assert request.headers["user-agent"].startswith("KestraneOrvane/")
        assert request.headers["accept-encoding"] == "identity"
    assert post.headers["content-type"] == "application/json"


def test_base_path_and_a_url_without_scheme(x, mock_https):
    script_sync(mock_https)
    mock_https.reply("GET", "/base" + HEALTH, health())
    mock_https.reply("POST", "/base" + SYNC, Reply(json=RESULT))
    client = VelkorClient("t", mock_https.url.removeprefix("https://") + "/base/")
    client.objective_format = "Sparse"
    client.solve(x[0])
    assert [r.path for r in mock_https.requests()] == ["/base" + HEALTH, "/base" + SYNC]
    assert {r.listener for r in mock_https.requests()} == {"https"}


def test_through_a_proxy(client, x, mock_https):
    script_sync(mock_https)
    client.proxy = mock_https.http_url.replace("http://", "http://user:pass@")
    client.solve(x[0])
    connects = mock_https.requests("CONNECT")
    assert connects and connects[0].headers["proxy-authorization"].startswith("Basic ")
    assert [r.path for r in mock_https.requests() if r.method != "CONNECT"] == [HEALTH, SYNC]


def test_service_warnings_are_logged_in_order(client, x, mock_https, orvane_log):
    script_sync(mock_https, dict(RESULT, warnings=["first warning", "second warning"]))
    client.solve(x[0])
    assert orvane_log(logging.WARNING) == ["first warning", "second warning"]


@pytest.mark.parametrize("limit, threshold, path", [
    (20000, 10000, ASYNC), (10000, 10000, SYNC), (20000, None, SYNC), (None, 10, SYNC), (5, 0, ASYNC),
])
def test_choice_of_protocol(client, x, mock_https, limit, threshold, path):
    script_sync(mock_https)
    script_async(mock_https, RESULT)
    client.parameters.time_limit_ms = limit
    client.async_threshold_ms = threshold
    client.solve(x[0])
    assert [r.path for r in mock_https.requests("POST")] == [path]


@pytest.mark.parametrize("answer, check", [
    ({}, lambda r: r.solutions == [] and r.version == "" and r.num_gpus == 0 and r.warnings == []),
    ({"solutions": []}, lambda r: r.solutions == [] and r.execution_time_ms.total_seconds() == 0),
    ({"solution": [1], "status": "x"}, lambda r: r.solutions == []),
    ({"solutions": [{"values": [-1, 1]}]}, lambda r: r.solutions[0].values.tolist() == [-1, 1]
     and str(r.solutions[0].status) == "Infeasible"),
    ({"num_flips": 2 ** 40, "num_gpus": -1}, lambda r: r.num_flips == 2 ** 40 and r.num_gpus == -1),
    ({"version": "a", "version": "b"}, lambda r: r.version == "b"),
])
def test_readable_results(client, x, mock_https, answer, check):
    script_sync(mock_https, answer)
    assert check(client.solve(x[0]))


def test_dropped_connection_is_retried(client, x, mock_https, orvane_log):
    mock_https.reply("GET", HEALTH, health())
    mock_https.reply("POST", SYNC, Reply(drop=True), Reply(json=RESULT))
    assert client.solve(x[0]).version == "1.4.2"
    assert orvane_log(logging.WARNING)[0].endswith(", retrying after sleep 1 second (1/3)")


def test_refused_connection_gives_up(x):
    client = VelkorClient("t", "https://127.0.0.1:1")
    client.objective_format = "Sparse"
    with pytest.raises(RuntimeError, match="^maximum retries exceeded: Connection failed$"):
        client.solve(x[0])


def test_too_many_requests_waits_and_retries(client, x, mock_https, orvane_log, waits):
    mock_https.reply("GET", HEALTH, health())
    mock_https.reply("POST", SYNC, Reply(status=429), Reply(json=RESULT))
    client.solve(x[0])
    (pause,) = waits()
    assert pause in range(10, 18)
    assert orvane_log(logging.WARNING) == [f"Too Many Requests: retrying after sleep for {pause:.0f} seconds (1/3)"]


def test_too_many_requests_four_times(client, x, mock_https, waits):
    mock_https.reply("GET", HEALTH, health())
    mock_https.reply("POST", SYNC, Reply(status=429))
    with pytest.raises(RuntimeError, match="^maximum retries exceeded: 429: Too Many Requests$"):
        client.solve(x[0])
    assert len(mock_https.requests("POST", SYNC)) == 4
    first, second, third = waits()
    assert first in range(10, 18) and (second, third) == (first + 10, first + 20)


def test_certificates_are_verified(x, mock_https):
    client = VelkorClient("t", mock_https.untrusted_url)
    client.objective_format = "Sparse"
    with pytest.raises(RuntimeError, match="^SSL server verification failed$"):
        client.solve(x[0])


@pytest.mark.parametrize("status", [307, 308])
def test_same_origin_redirect_of_the_solve(client, x, mock_https, status):
    mock_https.reply("GET", HEALTH, health())
    mock_https.reply("POST", SYNC, redirect("/v2/solve", status))
    mock_https.reply("POST", "/v2/solve", Reply(json=RESULT))
    client.solve(x[0])
    first, second = mock_https.requests("POST")
    assert second.path == "/v2/solve" and second.body == first.body
    assert second.headers["authorization"] == "Bearer secret"


def test_redirect_to_another_origin_is_refused(client, x, mock_https):
    target = mock_https.other_url.replace("https://", "https://u:topsecret@") + "/steal"
    mock_https.reply("GET", HEALTH, health())
    mock_https.reply("POST", SYNC, redirect(target, 307))
    with pytest.raises(RuntimeError) as info:
        client.solve(x[0])
    assert str(info.value) == "refused to follow a redirect to another origin: " + target.replace("topsecret", "***")
    assert [r for r in mock_https.requests() if r.listener != "https"] == []


def test_errors_never_show_the_url_password(x, mock_https):
    client = VelkorClient("t", "user:hidden@127.0.0.1:1:2")
    client.objective_format = "Sparse"
    with pytest.raises(ValueError) as info:
        client.solve(x[0])
    assert "hidden" not in str(info.value) and "***" in str(info.value)


# --- asynchronous ------------------------------------------------------------------------------------

def test_asynchronous_rhythm(client, x, mock_https, orvane_log, testing, waits):
    # Time limit 1500 ms: waits of 1000 ms while the job waits; once it runs, one sleep to the
    # expected end (counted on the clock from the last waiting answer), then polls every 100 ms.
    # The waits last a fifth as long here, so the clock sees about 200 ms between two answers.
    asynchronous(client, 1500)
    script_async(mock_https, {"status": "Submitted"}, {"status": "Waiting"}, {"status": "InProgress"},
                 {"status": "InProgress"}, dict(RESULT, status="Completed", warnings=["done"]))
    testing.record_polling_waits(0.2)
    try:
        result = client.solve(x[0])
    finally:
        testing.stop_recording_polling_waits()
    assert result.version == "1.4.2"
    assert [(r.method, r.path) for r in mock_https.requests()] == [("GET", HEALTH), ("POST", ASYNC)] + [("GET", JOB)] * 5
    assert all(r.headers["authorization"] == "Bearer secret" for r in mock_https.requests())
    debug = orvane_log(logging.DEBUG)
    assert debug[:2] == ["async job is waiting to run"] * 2
    prefix, suffix = "async job is running and estimated remaining time is ", " ms"
    first, second = (int(m.removeprefix(prefix).removesuffix(suffix)) for m in debug[2:])
    # About 1500 - 200 ms; counted from the submission it would be 900 ms or less.
    assert 1100 < first <= 1300
    # The sleep to the expected end went by on the clock.
    assert first - second >= 0.2 * first - 1
    assert waits() == pytest.approx([1.0, 1.0, 1.0, first / 1000, max(second, 100) / 1000])
    assert orvane_log(logging.WARNING) == ["done"]


def test_asynchronous_response_time(client, mock_https, waits):
    asynchronous(client, 300)
    script_async(mock_https, Reply(json={"status": "Waiting"}, delay=0.2), RESULT)
    x = orvane.VariableGenerator().array("Binary", 3)
    result = orvane.solve(orvane.Model(x[0] * x[1] + x[2]), client)
    # Submission, a 300 ms wait (shortened here), a poll of 200 ms, another wait, the completing poll.
    assert waits() == [0.3, 0.3]
    assert datetime.timedelta(milliseconds=200) < result.response_time < datetime.timedelta(seconds=3)
    assert result.client_result.version == "1.4.2"


@pytest.mark.parametrize("answer, check", [
    ({}, lambda r: r.solutions == [] and r.version == ""),
    ({"solutions": [{"values": [1]}]}, lambda r: r.solutions[0].values.tolist() == [1]),
    (dict(RESULT, status="Completed"), lambda r: r.num_samplings == 64),
])
def test_a_poll_without_status_or_completed_is_the_result(client, x, mock_https, answer, check):
    asynchronous(client, 1)
    script_async(mock_https, answer)
    assert check(client.solve(x[0]))


def test_an_unknown_status_is_one_failed_solve_among_several(client, mock_https, orvane_log):
    # A runtime error of one solve: logged, and the next one runs.
    asynchronous(client, 1)
    script_async(mock_https, {"status": "Cancelled"}, RESULT)
    x = orvane.VariableGenerator().array("Binary", 3)
    result = orvane.solve(orvane.Model(x[0] * x[1] + x[2]), client, num_solves=2)
    assert result.num_solves == 1 and result.client_result.version == "1.4.2"
    assert orvane_log(logging.ERROR) == ["solve 0: RuntimeError: unknown status of the asynchronous job: Cancelled",
                                         "1 cases out of 2 solves failed"]


# --- version -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("text, parts", [
    ("1.2.3", (1, 2, 3)), ("0.0.0", (0, 0, 0)), ("1.10.0", (1, 10, 0)), ("1.2.0", (1, 2, 0)),
    ("1.2.3-rc.1", (1, 2, 3)), ("1.2.3+build.7", (1, 2, 3)), ("1.2.3-", (1, 2, 3)),
    ("4294967295.0.0", (4294967295, 0, 0)),
])
def test_parse_version(testing, text, parts):
    assert testing.parse_version(text) == parts


@pytest.mark.parametrize("text", ["", "1", "1.2", "1..3", "1.2.", ".1.2", "v1.2.3", "1.2.3rc1", "1.2.3 ", " 1.2.3", "+1.2.3",
                                  "01.2.3", "1.02.3", "1.2.03", "4294967296.0.0", "1.2.99999999999", "1.2.3.4", "1,2,3"])
def test_invalid_versions(testing, text):
    with pytest.raises(ValueError) as info:
        testing.parse_version(text)
    assert str(info.value) == f"invalid version string: {text}"


def test_version_cache(testing, client, mock_https):
    mock_https.reply("GET", HEALTH, Reply(status=503, body="starting"), health("1.2.0"), health("2.0.0"))
    with pytest.raises(RuntimeError, match="^503: Service Unavailable, starting$"):
        testing.velkor_cached_version(client)
    assert testing.velkor_cached_version(client) == "1.2.0"  # the failure cached nothing
    assert testing.velkor_cached_version(client) == "1.2.0"
    assert len(mock_https.requests("GET", HEALTH)) == 2
    client.version  # the property neither reads nor fills the cache
    assert testing.velkor_cached_version(client) == "1.2.0"
    copy = testing.velkor_copy(client)
    assert testing.velkor_cached_version(copy) == "2.0.0"  # a copy starts with an empty cache
    client.url = mock_https.url + "/"
    assert testing.velkor_cached_version(client) == "2.0.0"
    assert len(mock_https.requests("GET", HEALTH)) == 5


# --- the solve driver's entry ------------------------------------------------------------------------

def test_solve_of_a_converted_model(client, mock_https):
    script_sync(mock_https)
    gen = orvane.VariableGenerator()
    n = gen.scalar("Integer", bounds=(0, 2))
    b = gen.scalar("Binary")
    result = orvane.solve(orvane.Model(n * b - b, orvane.less_equal(n + b, 2)), client)
    assert result.client_result.num_gpus == 2 and result.response_time > datetime.timedelta(0)
    body = json.loads(mock_https.requests("POST", SYNC)[0].body)
    assert len(body["constraints"]) == 1


def test_log_of_a_failed_solve(client, mock_https, orvane_log):
    mock_https.reply("GET", HEALTH, health())
    mock_https.reply("POST", SYNC, Reply(json=RESULT), Reply(status=503, body=""))
    x = orvane.VariableGenerator().array("Binary", 3)
    orvane.solve(orvane.Model(x[0] * x[1] + x[2]), client, num_solves=2)
    assert orvane_log(logging.ERROR) == ["solve 1: RuntimeError: 503: Service Unavailable", "1 cases out of 2 solves failed"]

