"""Solving on the Kestrane service (the mock): the health question, the choice between the
synchronous request and the asynchronous job, the job's waits and polls, unreadable answers, the
reading of the result record, the response copy and the service's message. What the Velkor and
Kestrane clients share (error answers, the ends of a job, its location, Ctrl-C) is tested in
test_service_protocol.py."""

import json
import logging

import pytest

import orvane
from orvane import KestraneClient
from support.kestrane import ASYNC, HEALTH, JOB, RESULT, SYNC, asynchronous, health, script_async, script_sync
from support.mock_https import Reply

PARSE_FAILURE = "Failed to parse JSON response: {}"


@pytest.fixture
def client(mock_https):
    return KestraneClient("secret", mock_https.url)


@pytest.fixture
def x():
    return orvane.VariableGenerator().array("Binary", 3)


# --- synchronous ------------------------------------------------------------------------------------

def test_synchronous_solve(client, x, mock_https):
    script_sync(mock_https)
    result = client.solve(x[0] * x[1] + x[2])
    assert [s.tolist() for s in result.spins] == RESULT["spins"]
    get, post = mock_https.requests()
    assert (get.method, get.path, post.method, post.path) == ("GET", HEALTH, "POST", SYNC)
    for request in (get, post):
        assert request.headers["authorization"] == "Bearer secret"
        assert request.headers["accept-encoding"] == "identity"
    assert post.headers["content-type"] == "application/json"


def test_base_path_and_a_url_without_scheme(x, mock_https):
    mock_https.reply("GET", "/base" + HEALTH, health())
    mock_https.reply("POST", "/base" + SYNC, Reply(json=RESULT))
    client = KestraneClient("t", mock_https.url.removeprefix("https://") + "/base")
    client.solve(x[0])
    assert [r.path for r in mock_https.requests()] == ["/base" + HEALTH, "/base" + SYNC]


def test_without_a_token_no_bearer_is_sent(x, mock_https):
    script_sync(mock_https)
    KestraneClient(url=mock_https.url).solve(x[0])
    assert all("authorization" not in r.headers for r in mock_https.requests())


def test_through_a_proxy(client, x, mock_https):
    script_sync(mock_https)
    client.proxy = mock_https.http_url.replace("http://", "http://user:pass@")
    client.solve(x[0])
    connects = mock_https.requests("CONNECT")
    assert connects and connects[0].headers["proxy-authorization"].startswith("Basic ")
    assert [r.path for r in mock_https.requests() if r.method != "CONNECT"] == [HEALTH, SYNC]


@pytest.mark.parametrize("message, logged", [("solver note", ["solver note"]), ("", [])])
@pytest.mark.parametrize("mode", ["sync", "async"])
def test_the_services_message_is_one_warning(client, x, mock_https, orvane_log, waits, message, logged, mode):
    answer = dict(RESULT, message=message)
    if mode == "sync":
        script_sync(mock_https, answer)
    else:
        asynchronous(client)
        script_async(mock_https, answer)
    assert client.solve(x[0]).message == message
    assert orvane_log(logging.WARNING) == logged


# --- choice of the exchange ---------------------------------------------------------------------------

@pytest.mark.parametrize("timeout, threshold, version, path", [
    (10000, 5000, "0.10.1", ASYNC),
    (10000, 5000, "0.9.0", ASYNC),
    (10000, 5000, "0.8.0", SYNC),
    (10000, None, "0.10.1", SYNC),
    (None, 5000, "0.10.1", SYNC),
    (5000, 5000, "0.10.1", SYNC),
    (1, 0, "0.12.3", ASYNC),
])
def test_choice_of_the_exchange(client, x, mock_https, waits, timeout, threshold, version, path):
    script_sync(mock_https, version=version)
    script_async(mock_https, RESULT, version=version)
    client.parameters.timeout = timeout
    client.async_threshold = threshold
    client.solve(x[0])
    assert [r.path for r in mock_https.requests("POST")] == [path]
    assert len(mock_https.requests("GET", HEALTH)) == 1


@pytest.mark.parametrize("version, takes", [
    ("0.9.0", True), ("0.10.2", True), ("0.12.3", True), ("0.9x.1", True), ("0.09.0", True),
    ("0.8.9", False), ("0.9", False), ("0.x.1", False), ("1.0.0", False), ("0.-9.1", False), ("0.+9.1", False),
    ("0.", False), ("0..1", False), ("", False), ("0.99999999999.0", False), ("10.9.0", False),
])
def test_versions_that_take_jobs(testing, version, takes):
    assert testing.kestrane_takes_async_jobs(version) is takes


@pytest.mark.parametrize("body", ["{}", '{"status": "ok"}'])
def test_a_health_answer_without_version_harms_no_synchronous_solve(client, x, mock_https, body):
    mock_https.reply("GET", HEALTH, Reply(body=body))
    mock_https.reply("POST", SYNC, Reply(json=RESULT))
    client.parameters.timeout = 100
    client.solve(x[0])
    assert [r.path for r in mock_https.requests("POST")] == [SYNC]


@pytest.mark.parametrize("body", ["{}", "[]", '{"version": 9}', "down"])
def test_an_unreadable_health_answer_fails_a_solve_that_needs_it(client, x, mock_https, body):
    mock_https.reply("GET", HEALTH, Reply(body=body))
    asynchronous(client)
    with pytest.raises(RuntimeError) as info:
        client.solve(x[0])
    assert str(info.value) == PARSE_FAILURE.format(body)
    assert mock_https.requests("POST") == []


# --- asynchronous ---------------------------------------------------------------------------------------

def test_asynchronous_solve(client, x, mock_https, waits, orvane_log):
    asynchronous(client, timeout=60000)
    script_async(mock_https, {"status": "Submitted"}, {"status": "Waiting"}, {"status": "InProgress"}, RESULT)
    result = client.solve(x[0] * x[1])
    assert [s.tolist() for s in result.spins] == RESULT["spins"]
    requests = mock_https.requests()
    assert [(r.method, r.path) for r in requests] == [("GET", HEALTH), ("POST", ASYNC)] + [("GET", JOB)] * 4
    assert all(r.headers["authorization"] == "Bearer secret" for r in requests)
    assert requests[1].headers["content-type"] == "application/json"
    assert requests[1].headers["content-encoding"] == "gzip"
    # 1 s after the submission and after each waiting answer, then the rest of the expected time.
    first, second, third, running = waits()
    assert (first, second, third) == (1.0, 1.0, 1.0) and 59.5 < running <= 60.0
    debug = orvane_log(logging.DEBUG)
    assert debug[:2] == ["async job is waiting to run"] * 2
    prefix, suffix = "async job is running and estimated remaining time is ", " ms"
    assert debug[2].startswith(prefix) and 59500 < int(debug[2].removeprefix(prefix).removesuffix(suffix)) <= 60000


@pytest.mark.parametrize("timeout, interval", [(10, 0.1), (20000, 0.2), (300000, 1.0)])
def test_polls_of_a_running_job(client, x, mock_https, waits, timeout, interval):
    # Once the expected end has passed, a job is polled every hundredth of the timeout, within
    # 100 to 1000 ms; before that, the first wait lasts until the expected end.
    asynchronous(client, timeout=timeout)
    script_async(mock_https, {"status": "InProgress"}, {"status": "InProgress"}, RESULT)
    client.solve(x[0])
    after_submission, *running = waits()
    assert after_submission == 1.0 and len(running) == 2
    if timeout == 10:
        assert running == [interval, interval]
    else:
        assert all(timeout / 1000 - 1 < wait <= timeout / 1000 for wait in running)


def test_remaining_time_counts_from_the_last_waiting_answer(client, x, mock_https, testing, orvane_log):
    testing.record_polling_waits(0.2)  # waits of 200 ms instead of a second
    try:
        asynchronous(client, timeout=2000)
        script_async(mock_https, {"status": "Waiting"}, {"status": "Waiting"}, {"status": "InProgress"}, RESULT)
        client.solve(x[0])
    finally:
        testing.stop_recording_polling_waits()
    (running,) = [m for m in orvane_log(logging.DEBUG) if m.startswith("async job is running")]
    remaining = int(running.split(" is ")[-1].removesuffix(" ms"))
    # About 200 ms after the second waiting answer; from the submission it would be 600 ms or more.
    assert 1650 < remaining <= 1800


def test_a_timeout_overdue_logs_a_negative_remaining_time(client, x, mock_https, waits, orvane_log):
    asynchronous(client, timeout=1)
    script_async(mock_https, Reply(json={"status": "InProgress"}, delay=0.05), RESULT)
    client.solve(x[0])
    (running,) = [m for m in orvane_log(logging.DEBUG) if m.startswith("async job is running")]
    assert int(running.split(" is ")[-1].removesuffix(" ms")) < 0


@pytest.mark.parametrize("answer, check", [
    ({}, lambda r: r.spins == [] and r.message == "" and r.energies.shape == (0,)),
    ({"spins": [[1]]}, lambda r: [s.tolist() for s in r.spins] == [[1]]),
    (dict(RESULT, status="Completed"), lambda r: r.execution_parameters.num_iterations == 40),
])
def test_a_poll_without_status_or_completed_is_the_result(client, x, mock_https, waits, answer, check):
    asynchronous(client)
    script_async(mock_https, answer)
    assert check(client.solve(x[0]))


# --- the result record as the service's answer gives it ---------------------------------------------------

@pytest.mark.parametrize("answer, check", [
    ('{"energies": [1, 2], "energies": [3]}', lambda r: r.energies.tolist() == [3.0]),
    ('{"feasibilities": [0, 1, true, null, 0.5, 0.0, "no"]}',
     lambda r: r.feasibilities.tolist() == [False, True, True, False, True, False, True]),
    ('{"energies": [true, false, 2]}', lambda r: r.energies.tolist() == [1.0, 0.0, 2.0]),
    ('{"spins": [[1.9, -1.9, true]]}', lambda r: r.spins[0].tolist() == [1, -1, 1]),
    ('{"execution_parameters": {"timeout": 3000, "num_gpus": 2.7, "penalty_calibration": null}}',
     lambda r: (r.execution_parameters.timeout.total_seconds(), r.execution_parameters.num_gpus,
                r.execution_parameters.penalty_calibration) == (3.0, 2, False)),
    ('{"execution_time": {"time_stamps": [1, true]}, "other": {"x": 1}}',
     lambda r: [t.total_seconds() for t in r.execution_time.time_stamps] == [0.001, 0.001]),
    ('{"execution_parameters": {"penalty_multipliers": [1, 2.5], "unknown": null}}',
     lambda r: r.execution_parameters.penalty_multipliers.tolist() == [1.0, 2.5]),
])
def test_lenient_readings(testing, answer, check):
    assert check(testing.kestrane_read_result(answer))


@pytest.mark.parametrize("answer, message", [
    ("[]", "libvek::KestraneClientResult is not constructible from JSON"),
    ('"x"', "libvek::KestraneClientResult is not constructible from JSON"),
    ('{"execution_time": 3}', "libvek::KestraneClientResultExecutionTime is not constructible from JSON"),
    ('{"execution_parameters": []}', "libvek::KestraneClientResultExecutionParameters is not constructible from JSON"),
    ('{"spins": [[200]]}', "overflow detected: signed char is not constructible from JSON integer 200"),
    ('{"spins": [[1e3]]}', "overflow detected: signed char is not constructible from JSON number 1000.0"),
    ('{"spins": [1]}', "std::vector<signed char> is not constructible from JSON integer"),
    ('{"spins": {}}', "std::vector<std::vector<signed char>> is not constructible from JSON object"),
    ('{"feasibilities": [2]}', "overflow detected: bool is not constructible from JSON integer 2"),
    ('{"feasibilities": [[]]}', "bool is not constructible from JSON array"),
    ('{"feasibilities": "all"}', "boost::container::vector<bool> is not constructible from JSON string"),
    ('{"energies": null}', "std::vector<double> is not constructible from JSON null"),
    ('{"energies": ["1"]}', "double is not constructible from JSON string"),
    ('{"execution_time": {"time_stamps": 1}}',
     "std::vector<std::chrono::duration<double, std::ratio<1, 1000>>> is not constructible from JSON integer"),
    ('{"execution_time": {"cpu_time": null}}', "double is not constructible from JSON null"),
    ('{"execution_parameters": {"num_gpus": 2147483648}}', "overflow detected: int is not constructible from JSON integer 2147483648"),
    ('{"execution_parameters": {"timeout": {}}}', "long is not constructible from JSON object"),
    ('{"execution_parameters": {"penalty_calibration": {}}}', "bool is not constructible from JSON object"),
    ('{"message": null}', "std::basic_string<char> is not constructible from JSON null"),
    ('{"message": 1}', "std::basic_string<char> is not constructible from JSON integer"),
    ('{"execution_parameters": {"version": true}}', "std::basic_string<char> is not constructible from JSON bool"),
])
def test_reading_errors(testing, answer, message):
    with pytest.raises(RuntimeError) as info:
        testing.kestrane_read_result(answer)
    assert str(info.value) == message

