"""What VelkorClient and KestraneClient share, each test run for both clients: the constructors and
the shared settings with their validation and masked text forms; and against the mock services,
the error answers to the solve requests, hostile answers and a proxy that refuses the tunnel, the
ends of an asynchronous job, the check of its location, unreadable submissions and polls, the
response copy of a job, the health answer behind `version`, and Ctrl-C during a request or a wait."""

import json
import pathlib
import signal
import textwrap
import time

import numpy as np
import pytest

import orvane
from orvane import ObjectiveFormat
from support.attributes import assert_refused
from support.child_interpreter import child_environment, interruptible_child, run_child_python
from support.mock_https import Reply
from support.printer import RecordingPrinter
from support.services import SERVICES, dry_runner

PARSE_FAILURE = "Failed to parse JSON response: {}"


@pytest.fixture(params=SERVICES, ids=lambda s: s.name)
def service(request):
    return request.param


@pytest.fixture
def client(service, mock_https):
    return service.client(mock_https)


@pytest.fixture
def job_client(service, client):
    """A client whose solves go as jobs (the waits between polls shortened, as every test's)."""
    service.go_async(client)
    return client


@pytest.fixture
def x():
    return orvane.VariableGenerator().array("Binary", 3)


def compact(answer):
    return json.dumps(answer, separators=(",", ":"))


# --- construction and the shared settings ------------------------------------------------------------

def test_construction_arguments(service):
    c = service.client_class("secret", "https://example.com/base", "http://user:pw@proxy:3128")
    assert (c.token, c.url, c.proxy) == ("secret", "https://example.com/base", "http://user:pw@proxy:3128")
    c = service.client_class(proxy="http://proxy:3128", token="t")
    assert (c.token, c.url, c.proxy) == ("t", service.client_class().url, "http://proxy:3128")
    assert service.client_class(url="").url == service.client_class().url  # an empty url keeps the default


@pytest.mark.parametrize("kwargs", [{"token": None}, {"url": None}, {"token": 1}, {"proxy": 3}, {"url": b"x"}])
def test_construction_refuses_other_types(service, kwargs):
    with pytest.raises(TypeError):
        service.client_class(**kwargs)


def test_is_a_base_client(service):
    assert isinstance(service.client_class(), orvane.BaseClient)


@pytest.mark.parametrize("name, value, expected", [
    ("url", "https://other.example/v", "https://other.example/v"),
    ("url", "not a url", "not a url"),
    ("token", "", ""),
    ("token", "abc", "abc"),
    ("proxy", "http://p:1", "http://p:1"),
    ("proxy", "", ""),
    ("proxy", None, None),
    ("compression", False, False),
    ("objective_format", "SPARSE", ObjectiveFormat.Sparse),
    ("objective_format", "dense", ObjectiveFormat.Dense),
    ("objective_format", 1, ObjectiveFormat.Dense),
    ("objective_format", ObjectiveFormat.Sparse, ObjectiveFormat.Sparse),
    ("write_request_data", "req.json", pathlib.Path("req.json")),
    ("write_request_data", "", pathlib.Path("")),
    ("write_response_data", pathlib.Path("/tmp/x.json"), pathlib.Path("/tmp/x.json")),
    ("write_request_data", None, None),
])
def test_setting_assignment(service, name, value, expected):
    client = service.client_class()
    setattr(client, name, value)
    assert getattr(client, name) == expected


@pytest.mark.parametrize("name, value, error, message", [
    ("url", "", ValueError, "url is empty"),
    ("url", None, TypeError, None),
    ("token", None, TypeError, None),
    ("compression", 1, TypeError, None),
    ("compression", None, TypeError, None),
    ("objective_format", "Sparse ", ValueError, "conversion from string Sparse  to enum type ObjectiveFormat failed"),
    ("objective_format", "Denser", ValueError, "conversion from string Denser to enum type ObjectiveFormat failed"),
    ("objective_format", None, TypeError, None),
    ("write_request_data", 3, TypeError, None),
])
def test_refused_settings_change_nothing(service, name, value, error, message):
    client = service.client_class()
    client.url = "https://before.example"
    client.write_request_data = "before.json"
    assert_refused(client, name, value, error, message)


def test_text_forms_mask_the_secrets(service):
    c = service.client_class("secret", "https://user:urlpass@svc.example:8443/v", "http://puser:p:w@d@proxy:3128")
    text = str(c)
    assert "secret" not in text and "urlpass" not in text and "p:w@d" not in text
    assert json.loads(text)["token"] == "***"
    assert json.loads(text)["proxy"] == "http://puser:***@proxy:3128"
    assert json.loads(text)["url"] == "https://user:***@svc.example:8443/v"
    assert repr(c) == f"{service.client_class.__name__}({text})"
    printer = RecordingPrinter()
    c._repr_pretty_(printer, False)
    assert "secret" not in printer.out and "urlpass" not in printer.out and '"token": "***"' in printer.out
    assert c.token == "secret"  # only the text forms hide it


@pytest.mark.parametrize("proxy", ["http://proxy:3128", "", "http://user@proxy:1"])
def test_proxies_without_a_password_show_unchanged(service, proxy):
    assert json.loads(str(service.client_class(proxy=proxy)))["proxy"] == proxy
    assert json.loads(str(service.client_class("")))["token"] == ""


def test_settings_in_the_text_form(service):
    c = service.client_class()
    c.proxy = None
    assert "proxy" not in json.loads(str(c)) and "write_request_data" not in json.loads(str(c))
    c.write_response_data = "resp.json"
    members = list(json.loads(str(c)))
    assert members[:4] == ["url", "token", "compression", "objective_format"]
    assert members.index("write_response_data") > members.index("objective_format")


def test_matrix_objective(service, gen, tmp_path):
    # A Matrix goes as its polynomial; one whose variables do not start at id 0 after a warning.
    client = service.client_class()
    client.objective_format = "Sparse"
    run = dry_runner(client, tmp_path / "request.json")
    m = gen.matrix("Binary", 2)
    m.quadratic = np.array([[1.0, 2.0], [0.0, 3.0]])
    m.constant = 1.0
    assert m.to_poly().as_dict() == {(0,): 1.0, (0, 1): 2.0, (1,): 3.0, (): 1.0}
    assert run(m) == run(m.to_poly()) and run(m)[1] == []
    gen.array("Binary", 3)  # the next matrix starts at id 5
    later = gen.matrix("Binary", 2)
    later.linear = np.array([1.0, 1.0])
    text, caught = run(later)
    assert caught == ["the first variable id in the matrix is not 0, which may cause an inefficiency in the solver."]
    assert text == run(later.to_poly())[0] and "5" in text and "6" in text


# --- the request and response copies, the request sent ----------------------------------------------------

def test_dry_run_writes_what_a_solve_sends(service, client, x, mock_https, tmp_path):
    run = dry_runner(client, tmp_path / "request.json")
    client.parameters.num_gpus = 1
    constraints = orvane.equal_to(x[0] + x[1] + x[2], 1)
    text, _ = run(x[0] * x[1] - x[2] * x[1] + 2 * x[0], constraints)
    assert mock_https.requests("POST") == []
    service.script(mock_https, service.RESULT)
    client.solve(x[0] * x[1] - x[2] * x[1] + 2 * x[0], constraints)
    (post,) = service.posts(mock_https)
    assert post.json() == json.loads(text) and post.body.decode() == text
    assert post.headers["content-encoding"] == "gzip" and post.raw_length < len(text)
    assert post.headers["content-type"] == "application/json"


def test_without_compression_the_body_is_sent_as_is(service, client, x, mock_https):
    client.compression = False
    service.script(mock_https, service.RESULT)
    client.solve(x[0] * x[1])
    (post,) = service.posts(mock_https)
    assert "content-encoding" not in post.headers and post.raw_length == len(post.body)


def test_a_request_copy_that_cannot_be_written(client, x, mock_https, tmp_path):
    client.write_request_data = tmp_path / "missing" / "r.json"
    for dry_run in (True, False):
        with pytest.raises(RuntimeError, match=f"^Failed to write file to {tmp_path}/missing/r.json$"):
            client.solve(x[0], dry_run=dry_run)
    assert mock_https.requests() == []


def test_an_empty_request_path_writes_nothing(client, x, mock_https, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    client.write_request_data = ""
    assert client.solve(x[0], dry_run=True) is None
    assert json.loads(str(client))["write_request_data"] == ""
    client.write_request_data = None
    assert client.solve(x[0], dry_run=True) is None
    assert list(tmp_path.iterdir()) == [] and mock_https.requests("POST") == []


def test_response_copy_holds_the_raw_body(service, client, x, mock_https, tmp_path):
    body = json.dumps(service.RESULT, indent=2)
    service.script(mock_https, Reply(body=body))
    client.write_response_data = tmp_path / "response.json"
    client.solve(x[0])
    assert (tmp_path / "response.json").read_text() == body


def test_response_copies_that_are_not_written(service, client, x, mock_https, tmp_path, monkeypatch):
    service.script(mock_https, Reply(body="not json"))
    client.write_response_data = tmp_path / "no" / "response.json"
    with pytest.raises(RuntimeError, match="^Failed to write file to .*/no/response.json$"):
        client.solve(x[0])  # the answer is not read
    assert len(service.posts(mock_https)) == 1
    monkeypatch.chdir(tmp_path)
    client.write_response_data = ""
    with pytest.raises(RuntimeError, match="^Failed to parse JSON response"):
        client.solve(x[0])
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args", [(1,), ("x",), (None,)])
def test_arguments_no_overload_takes(service, x, args):
    client = service.client_class()
    with pytest.raises(TypeError):
        client.solve(*args)
    for dry_run in (1, 0, None):
        with pytest.raises(TypeError):
            client.solve(x[0], dry_run=dry_run)
    with pytest.raises(TypeError):
        client.solve(x[0], 1)


# --- error answers -------------------------------------------------------------------------------------

@pytest.mark.parametrize("status, body, message", [
    (400, json.dumps({"error": "the model is too large"}), "400: Bad Request, the model is too large"),
    (400, "plain text", "400: Bad Request\nplain text"),
    (400, "", "400: Bad Request"),
    (400, " \t\r\n", "400: Bad Request"),
    (400, json.dumps({"error": 5}), '400: Bad Request\n{"error": 5}'),
    (400, json.dumps(["error"]), '400: Bad Request\n["error"]'),
    (401, json.dumps({"error": "invalid token", "detail": 1}), "401: Unauthorized, invalid token"),
    (404, json.dumps({"error": "no route"}), "404: Not Found, no route"),
    (422, json.dumps({"error": "the time limit is too large"}), "422: Unprocessable Content, the time limit is too large"),
    (500, "{", "500: Internal Server Error\n{"),
    (503, json.dumps({"error": "busy"}), "503: Service Unavailable, busy"),
    # Bytes that are not UTF-8 show as U+FFFD: the message must stay text.
    (502, b"bad \xff\xfe gateway", "502: Bad Gateway\nbad \ufffd\ufffd gateway"),
])
@pytest.mark.parametrize("mode", ["sync", "async"])
def test_error_answers_to_the_solve_requests(service, client, x, mock_https, testing, status, body, message, mode):
    mock_https.reply("GET", service.HEALTH, service.module.health())
    mock_https.reply("POST", service.SYNC if mode == "sync" else service.ASYNC, Reply(status=status, body=body))
    if mode == "async":
        service.go_async(client)
    with pytest.raises(RuntimeError) as info:
        client.solve(x[0])
    assert str(info.value) == message
    assert len(mock_https.requests("POST")) == 1  # not retried


@pytest.mark.parametrize("status, body, message", [
    (200, "{}", "200: OK\n{}"),  # not used for success, but the table is the same
    (418, "", "418: I'm a teapot"),
    (400, '{"error": "a", "error": "b"}', "400: Bad Request, b"),
])
def test_error_response_text(testing, status, body, message):
    reason = testing.reason_phrase(status)
    assert testing.velkor_error_response_text(status, reason, body) == message


@pytest.mark.parametrize("reply, message", [
    (Reply(status=500, body="down"), "500: Internal Server Error, down"),
    (Reply(status=404, body="missing"), "404: Not Found"),
])
def test_a_failing_health_request_ends_the_solve(service, client, x, mock_https, reply, message):
    mock_https.reply("GET", service.HEALTH, reply)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        client.solve(x[0])
    assert mock_https.requests("POST") == []


@pytest.mark.parametrize("reply, message", [
    (Reply(status=500, body="oops"), "500: Internal Server Error, oops"),
    (Reply(status=404, body="gone"), "404: Not Found"),
])
def test_error_answer_to_a_poll(service, job_client, x, mock_https, reply, message):
    service.script_async(mock_https, reply)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        job_client.solve(x[0])


# --- unreadable answers --------------------------------------------------------------------------------

UNREADABLE_ANSWERS = {
    "velkor": [
        "not json",
        "[]",
        '{"solutions": {}}',
        '{"solutions": [1]}',
        '{"solutions": [{"values": [200]}]}',
        '{"solutions": [{"values": "1"}]}',
        '{"solutions": [{"status": "optimal"}]}',
        '{"solutions": [{"status": 1}]}',
        '{"solutions": [{"objective": "1"}]}',
        '{"num_flips": -1}',
        '{"num_samplings": 1.5}',
        '{"num_gpus": 2147483648}',
        '{"warnings": "w"}',
        '{"warnings": [1]}',
        '{"version": 1}',
        '{"execution_time_ms": null}',
        '{"solutions": []} trailing',
        '{"solutions": [],}',
    ],
    "kestrane": [
        "not json",
        "[]",
        '{"spins": [[200]]}',
        '{"spins": [1]}',
        '{"energies": null}',
        '{"feasibilities": [2]}',
        '{"message": null}',
        '{"execution_time": 3}',
        '{"execution_parameters": {"timeout": "1"}}',
        '{"spins": []} trailing',
    ],
}


@pytest.mark.parametrize("service, answer", [(s, answer) for s in SERVICES for answer in UNREADABLE_ANSWERS[s.name]],
                         ids=lambda p: p.name if hasattr(p, "module") else p)
def test_unreadable_results(service, client, x, mock_https, tmp_path, answer):
    mock_https.reply("GET", service.HEALTH, service.module.health())
    mock_https.reply("POST", service.SYNC, Reply(body=answer))
    client.write_response_data = tmp_path / "response.json"
    with pytest.raises(RuntimeError) as info:
        client.solve(x[0])
    assert str(info.value) == PARSE_FAILURE.format(answer)
    assert (tmp_path / "response.json").read_text() == answer  # the copy is written before reading


# --- hostile answers ------------------------------------------------------------------------------------

# 300 KB of nesting that a recursive parser would follow until the stack ran out.
DEEP = '{"solutions":[],"x":' + "[" * 150000 + "]" * 150000 + "}"

# Runs after a first line that sets `url`, `name` and `cases` ([base path, step] pairs).
HOSTILE_CHILD = textwrap.dedent("""
    import json
    import orvane
    from support.services import SERVICES
    service = {s.name: s for s in SERVICES}[name]
    x = orvane.VariableGenerator().array("Binary", 3)
    orvane._testing.record_polling_waits(0.001)
    outcomes = []
    for path, step in cases:
        client = service.client_class("t", url + path)
        if name == "velkor":
            client.objective_format = "Sparse"
        if step in ("submission", "poll"):
            service.go_async(client)
        try:
            client.version if step == "version" else client.solve(x[0])
            outcomes.append("no error")
        except RuntimeError as error:
            outcomes.append(str(error))
    print(json.dumps(outcomes))
""")


def hostile_cases(service):
    """(step, its answer, the message it fails with): nesting too deep for any stack, and strings
    that escape half a surrogate pair, in every answer that the clients read."""
    surrogate_result = (dict(service.RESULT, warnings=["\udc00"]) if service.name == "velkor"
                        else dict(service.RESULT, message="\udc00"))
    surrogate_version = json.dumps({"status": "ok", "version": "1.0\udc00"})
    return [
        ("sync", Reply(body=DEEP), PARSE_FAILURE.format(DEEP)),
        ("sync", Reply(status=400, body=DEEP), "400: Bad Request\n" + DEEP),
        ("submission", Reply(body=DEEP), PARSE_FAILURE.format(DEEP)),
        ("poll", Reply(body=DEEP), PARSE_FAILURE.format(DEEP)),
        ("version", Reply(body=DEEP), PARSE_FAILURE.format(DEEP)),
        ("sync", Reply(json=surrogate_result), PARSE_FAILURE.format(json.dumps(surrogate_result))),
        ("poll", Reply(json=surrogate_result), PARSE_FAILURE.format(json.dumps(surrogate_result))),
        ("version", Reply(body=surrogate_version), PARSE_FAILURE.format(surrogate_version)),
    ]


def test_hostile_answers_fail_the_call(service, mock_https):
    # Run in a child interpreter: before the reader bounded its depth, these crashed the process.
    cases = hostile_cases(service)
    for k, (step, reply, _) in enumerate(cases):
        base = f"/case{k}"
        mock_https.reply("GET", base + service.HEALTH, reply if step == "version" else service.module.health())
        mock_https.reply("POST", base + service.SYNC, reply)
        mock_https.reply("POST", base + service.ASYNC,
                         reply if step == "submission" else Reply(json={"status": "Submitted", "location": service.JOB}))
        mock_https.reply("GET", base + service.JOB, reply)
    steps = [[f"/case{k}", step] for k, (step, _, _) in enumerate(cases)]
    code = f"url, name, cases = {mock_https.url!r}, {service.name!r}, {steps!r}\n" + HOSTILE_CHILD
    result = run_child_python(code, timeout=120, SSL_CERT_FILE=str(mock_https.ca_file))
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [message for _, _, message in cases]


# Runs after a first line that sets `url`, `name` and `proxy`.
REFUSING_PROXY_CHILD = textwrap.dedent("""
    import json, time
    import orvane
    from support.services import SERVICES
    service = {s.name: s for s in SERVICES}[name]
    client = service.client_class("t", url, proxy)  # the Velkor client asks the version first
    x = orvane.VariableGenerator().array("Binary", 2)
    start = time.monotonic()
    try:
        client.solve(x[0] * x[1])
        outcome = "solved"
    except RuntimeError as error:
        outcome = str(error)
    print(json.dumps([outcome, time.monotonic() - start]))
""")


def test_a_proxy_that_refuses_the_tunnel(service, mock_https):
    # In a child interpreter: the request on the calling thread hung for ever.
    mock_https.reply("CONNECT", mock_https.authority, Reply(status=403, body="not here"))
    code = f"url, name, proxy = {mock_https.url!r}, {service.name!r}, {mock_https.http_url!r}\n" + REFUSING_PROXY_CHILD
    result = run_child_python(code, timeout=30, SSL_CERT_FILE=str(mock_https.ca_file))
    assert result.returncode == 0, result.stderr
    outcome, seconds = json.loads(result.stdout)
    assert outcome == "Proxy connection failed: 403 Forbidden" and seconds < 1.0
    assert [r.method for r in mock_https.requests()] == ["CONNECT"]


# --- the ends of a job ---------------------------------------------------------------------------------

def test_job_error(service, job_client, x, mock_https, tmp_path):
    job_client.write_response_data = tmp_path / "response.json"
    answer = {"status": "Error", "error": "the engine failed", "code": 7}
    service.script_async(mock_https, {"status": "InProgress"}, answer)
    with pytest.raises(RuntimeError) as info:
        job_client.solve(x[0])
    assert str(info.value) == "the engine failed"
    assert json.loads((tmp_path / "response.json").read_text()) == answer


@pytest.mark.parametrize("answer", [{"status": "Error"}, {"status": "Error", "error": ["x"]}])
def test_job_error_without_its_text(service, job_client, x, mock_https, answer):
    service.script_async(mock_https, answer)
    with pytest.raises(RuntimeError) as info:
        job_client.solve(x[0])
    assert str(info.value) == PARSE_FAILURE.format(compact(answer))


@pytest.mark.parametrize("status, shown", [("Cancelled", "Cancelled"), ("completed", "completed"), (3, "3"), (None, "null")])
def test_unknown_job_status_fails_the_solve(service, job_client, x, mock_https, status, shown):
    service.script_async(mock_https, {"status": status})
    with pytest.raises(RuntimeError) as info:
        job_client.solve(x[0])
    assert str(info.value) == f"unknown status of the asynchronous job: {shown}"


def test_response_copy_holds_only_the_final_answer(service, job_client, x, mock_https, tmp_path):
    job_client.write_response_data = tmp_path / "response.json"
    final = dict(service.RESULT, status="Completed")
    service.script_async(mock_https, {"status": "Waiting"}, {"status": "InProgress"}, final)
    job_client.solve(x[0])
    assert (tmp_path / "response.json").read_text() == compact(final)


# --- unreadable answers of a job -----------------------------------------------------------------------

@pytest.mark.parametrize("submission", [
    '{"status": "Submitted"}',
    '{"status": "Submitted", "location": null}',
    '{"status": "Submitted", "location": 7}',
    '{"status": "Bogus", "location": "/jobs/7"}',
    '{"submitted_at": 1, "location": "/jobs/7"}',
    "[]",
    "accepted",
])
def test_unreadable_submission(service, job_client, x, mock_https, submission):
    mock_https.reply("GET", service.HEALTH, service.module.health())
    mock_https.reply("POST", service.ASYNC, Reply(body=submission))
    with pytest.raises(RuntimeError) as info:
        job_client.solve(x[0])
    assert str(info.value) == PARSE_FAILURE.format(submission)
    assert mock_https.requests("GET", service.JOB) == []


@pytest.mark.parametrize("location", [
    "https://127.0.0.1:1/v1/jobs/7", "//evil.example/jobs/7", "v1/jobs/7", "/v1/jobs/7\r\nX-Injected: 1",
    "/v1/jobs/7\n", "", "/v1/jobs 7", "https://user:pw@evil.example/x",
    # Nothing that would take the path out from under the base path of the URL, or that a
    # server may read so.
    "/v1/jobs/../../admin", "/..", "/v1/jobs/..", "/v1/./jobs/7", "/v1/jobs/%2e%2e/x", "/v1/jobs/.%2E/x", "/v1/jobs/%2E",
    "/v1/jobs/a%2Fb", "/v1/jobs/a%2f..", "/v1/jobs\\7", "/v1/jobs/a%5cb", "/v1/jobs/7#f",
])
def test_a_job_location_must_be_a_path(service, job_client, x, mock_https, location):
    service.script_async(mock_https, service.RESULT, submission={"status": "Submitted", "location": location})
    with pytest.raises(RuntimeError) as info:
        job_client.solve(x[0])
    assert str(info.value).startswith("the service gave an invalid location for the asynchronous job: ")
    assert "pw@" not in str(info.value)
    assert mock_https.requests("GET", service.JOB) == [] and len(mock_https.requests()) == 2


@pytest.mark.parametrize("location", ["/v1/jobs/7?view=full&x=%2F", "/v1/jobs/7.json", "/v1/jobs/..7/...", "/v1/jobs/%41b~_-"])
def test_a_job_location_below_the_base_path_is_polled(service, job_client, x, mock_https, location):
    service.script_async(mock_https, submission={"status": "Submitted", "location": location})
    path, _, query = location.partition("?")
    mock_https.reply("GET", path, Reply(json=service.RESULT))
    job_client.solve(x[0])
    assert [(r.path, r.query) for r in mock_https.requests("GET", path)] == [(path, query)]


def test_a_password_in_the_location_is_masked(service, job_client, x, mock_https):
    service.script_async(mock_https, submission={"status": "Submitted", "location": "https://user:pw@evil.example/x"})
    with pytest.raises(RuntimeError) as info:
        job_client.solve(x[0])
    assert str(info.value) == "the service gave an invalid location for the asynchronous job: https://user:***@evil.example/x"


def test_job_location_joins_the_base_path(service, x, mock_https):
    client = service.client(mock_https, "/base")
    service.go_async(client)
    mock_https.reply("GET", "/base" + service.HEALTH, service.module.health())
    mock_https.reply("POST", "/base" + service.ASYNC, Reply(json={"status": "Submitted", "location": service.JOB}))
    mock_https.reply("GET", "/base" + service.JOB, Reply(json=service.RESULT))
    client.solve(x[0])
    assert mock_https.requests()[-1].path == "/base" + service.JOB


@pytest.mark.parametrize("poll", ["not json", "[]", '"Completed"'])
def test_unreadable_poll(service, job_client, x, mock_https, poll):
    service.script_async(mock_https, Reply(body=poll))
    with pytest.raises(RuntimeError) as info:
        job_client.solve(x[0])
    assert str(info.value) == PARSE_FAILURE.format(poll)


@pytest.mark.parametrize("answer", ['{"status": "Completed", "solutions": 3, "spins": 3}', '{"energies": "x", "warnings": 1}'])
def test_unreadable_completed_job(service, job_client, x, mock_https, answer):
    service.script_async(mock_https, Reply(body=answer))
    with pytest.raises(RuntimeError) as info:
        job_client.solve(x[0])
    assert str(info.value) == PARSE_FAILURE.format(compact(json.loads(answer)))


# --- the health answer behind `version` ------------------------------------------------------------------

def test_version_property_always_asks(service, client, mock_https):
    mock_https.reply("GET", service.HEALTH, service.module.health("1.2.3"), service.module.health("1.3.0"))
    assert client.version == "1.2.3"
    assert client.version == "1.3.0"
    requests = mock_https.requests("GET", service.HEALTH)
    assert len(requests) == 2 and requests[0].headers["authorization"] == "Bearer secret"


@pytest.mark.parametrize("body", ["nope", "[]", '{"version": 1}', '{"status": null}'])
def test_unreadable_health_answer(service, client, mock_https, body):
    mock_https.reply("GET", service.HEALTH, Reply(body=body))
    with pytest.raises(RuntimeError) as info:
        client.version
    assert str(info.value) == PARSE_FAILURE.format(body)


@pytest.mark.parametrize("body, version", [('{"status": "ok"}', ""), ("{}", ""),
                                           ('{"version": "1", "version": "2", "other": [1]}', "2")])
def test_health_answers_read_leniently(service, client, mock_https, body, version):
    mock_https.reply("GET", service.HEALTH, Reply(body=body))
    assert client.version == version


# --- Ctrl-C ----------------------------------------------------------------------------------------------

CHILD = textwrap.dedent("""
    import sys
    import orvane
    from support.interrupts import thread_count, threads_left
    from support.services import SERVICES, dry_runner
    url, name, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    service = {s.name: s for s in SERVICES}[name]
    client = service.client_class("t", url)
    if mode != "sync":
        service.go_async(client, 60000)
    x = orvane.VariableGenerator().array("Binary", 3)
    before = thread_count()
    print("ready", flush=True)
    try:
        client.solve(x[0] * x[1])
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", orvane._testing.sigint_guard_use_count(), threads_left(before), flush=True)
    # The client and the process go on as before.
    service.go_sync(client)
    print("solved", flush=True)
    client.solve(x[0] * x[1])
    print("again", flush=True)
""")


@pytest.mark.parametrize("mode", ["sync", "async wait", "async poll"])
def test_ctrl_c_during_a_solve(service, mock_https, mode):
    mock_https.reply("GET", service.HEALTH, service.module.health())
    if mode == "sync":
        mock_https.reply("POST", service.SYNC, Reply(json=service.RESULT, delay=60))
    mock_https.reply("POST", service.SYNC, Reply(json=service.RESULT))
    mock_https.reply("POST", service.ASYNC, Reply(json={"status": "Submitted", "location": service.JOB}))
    if mode == "async wait":
        mock_https.reply("GET", service.JOB, Reply(json={"status": "Waiting"}))
    else:
        mock_https.reply("GET", service.JOB, Reply(json={"status": "Waiting"}, delay=60))
    env = child_environment(mock_https.environment())
    with interruptible_child(CHILD, mock_https.url, service.name, mode.split()[0], env=env) as child:
        assert child.stdout.readline().strip() == "ready"
        # Inside the request that gets no answer, or (async wait) in the one-second wait after the
        # first poll: the Ctrl-C comes from outside, so these waits are real.
        mock_https.wait_for_requests(*(("POST", service.SYNC) if mode == "sync" else ("GET", service.JOB)))
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        words = child.stdout.readline().split()
        assert time.monotonic() - sent < 1.5 + 1.0
        assert words == ["KeyboardInterrupt", "0", "0"]
        assert child.stdout.readline().split() == ["solved"]
        assert child.stdout.readline().split() == ["again"]
        assert child.wait(timeout=20) == 0
    # The job was left on the service: nothing was sent to cancel it.
    assert {r.method for r in mock_https.requests()} <= {"GET", "POST"}
