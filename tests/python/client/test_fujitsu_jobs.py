"""The Digital Annealer clients against the mock HTTPS service: request paths and headers, error
texts, the solve job loop with its waits and request-limit handling, the job operations, the
health check, and the clients as kinds of `solve` and `parallel_solve`."""

import datetime
import json
import logging
import signal
import textwrap
import time

import pytest

import orvane
from orvane import ConstraintList, Poly, less_equal, one_hot
from support.child_interpreter import interruptible_child
from support.mock_https import Reply, redirect
from support.results import by_id, same_with_one_thread_and_all

JobStatus = orvane.FujitsuDA4Client.JobStatus

SOLVE = "/v4/async/qubo/solve"
HEALTH = "/v1/healthcheck"
JOBS = "/v4/async/jobs"
CANCEL = "/v4/async/jobs/cancel"
LIMIT_TEXT = "Exceed limit of number of requests"


def result_path(job_id, version="v4"):
    return f"/{version}/async/jobs/result/{job_id}"


def answer(status="Deleted", result_status=True, message="", solutions=None, progress=None, solve_time="10"):
    return {"qubo_solution": {"progress": progress or [], "result_status": result_status,
                              "solutions": solutions if solutions is not None else [
                                  {"energy": -1.0, "penalty_energy": 0.0, "frequency": 1, "configuration": {"0": True, "1": False}}],
                              "timing": {"solve_time": solve_time, "total_elapsed_time": "20"}},
            "status": status, "message": message}


def limit_reply(text=LIMIT_TEXT, time_text="2024-05-01T10:00:00+09:00"):
    return Reply(status=429, json={"message": [{"message": text, "method": "POST", "time": time_text, "detail": "d"}]})


@pytest.fixture
def service(mock_https):
    """The mock service answering a health check, a submit (job j1) and the job's result."""
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("POST", SOLVE, Reply(json={"job_id": "j1"}))
    return mock_https


@pytest.fixture
def client(mock_https):
    return orvane.FujitsuDA4Client(token="api-key", url=mock_https.url)


@pytest.fixture
def x():
    return orvane.VariableGenerator().array("Binary", 4)


def paths(mock_https):
    return [(r.method, r.path) for r in mock_https.requests()]


# --- requests and headers ------------------------------------------------------------------------

def test_solve(service, client, x, waits):
    service.reply("DELETE", result_path("j1"), Reply(json=answer()))
    result = client.solve(x[0] * x[1] - x[0])
    assert isinstance(result, orvane.FujitsuDA4Client.Result)
    assert result.status is JobStatus.Deleted
    assert result.qubo_solution.solutions[0].configuration == {"0": True, "1": False}
    assert paths(service) == [("GET", HEALTH), ("POST", SOLVE), ("DELETE", result_path("j1"))]
    assert waits() == [12.0]
    health, submit, fetch = service.requests()
    for request in (health, submit, fetch):
        assert request.header_values("Accept") == ["application/json"]
        assert request.header_values("X-Api-Key") == ["api-key"]
        assert request.header_values("Authorization") == []
    assert submit.headers["content-type"] == "application/json"
    assert submit.body.decode() == request_text(client, x[0] * x[1] - x[0])


def request_text(client, objective):
    return orvane._testing.fujitsu_request(client, objective, ConstraintList(), False)


@pytest.mark.parametrize("time_limit, first_wait", [(None, 12.0), (10, 12.0), (60, 62.0), (1, 3.0)])
def test_first_fetch_after_the_expected_duration(service, client, x, waits, time_limit, first_wait):
    client.parameters.time_limit_sec = time_limit
    service.reply("DELETE", result_path("j1"), Reply(json=answer()))
    client.solve(x[0])
    assert waits() == [first_wait]


def test_paths_of_da3c_and_type_id(mock_https, x, waits):
    da3c = orvane.FujitsuDA3cClient(token="k", url=mock_https.url + "/da")
    mock_https.reply("GET", "/da" + HEALTH, Reply(json={}))
    mock_https.reply("POST", "/da/v3c/async/qubo/solve", Reply(json={"job_id": "j1"}))
    mock_https.reply("GET", "/da/v3c/async/jobs/result/j1", Reply(json=answer()))
    da3c.solve(x[0], delete_after_solve=False)
    assert [r.path for r in mock_https.requests()] == ["/da/v1/healthcheck", "/da/v3c/async/qubo/solve", "/da/v3c/async/jobs/result/j1"]

    mock_https.reset()
    client = orvane.FujitsuDA4Client(token="k", type_id="abc", url=mock_https.url)
    mock_https.reply("GET", "/v1/abc/healthcheck", Reply(json={}))
    mock_https.reply("POST", "/v1/abc/async/qubo/solve", Reply(json={"job_id": "j1"}))
    mock_https.reply("DELETE", "/v1/abc/async/jobs/result/j1", Reply(json=answer()))
    client.solve(x[0])
    assert [r.path for r in mock_https.requests()] == ["/v1/abc/healthcheck", "/v1/abc/async/qubo/solve",
                                                       "/v1/abc/async/jobs/result/j1"]


@pytest.mark.parametrize("type_id", [None, ""])
def test_empty_type_id_behaves_as_unset(mock_https, x, waits, type_id):
    client = orvane.FujitsuDA3cClient(token="k", type_id=type_id, url=mock_https.url)
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("POST", "/v3c/async/qubo/solve", Reply(json={"job_id": "j1"}))
    mock_https.reply("DELETE", result_path("j1", "v3c"), Reply(json=answer()))
    client.solve(x[0])
    assert [r.path for r in mock_https.requests()] == [HEALTH, "/v3c/async/qubo/solve", result_path("j1", "v3c")]


def test_ids_stay_one_path_segment(mock_https, x, waits):
    """A type id or a job id (which may come from the service's job list) never changes the path
    beyond its own segment."""
    client = orvane.FujitsuDA4Client(token="k", type_id="a/../b?c", url=mock_https.url)
    mock_https.reply("GET", "/v1/a%2F..%2Fb%3Fc/healthcheck", Reply(json={}))
    mock_https.reply("POST", "/v1/a%2F..%2Fb%3Fc/async/qubo/solve", Reply(json={"job_id": "../../x y#z"}))
    mock_https.reply("DELETE", "/v1/a%2F..%2Fb%3Fc/async/jobs/result/..%2F..%2Fx%20y%23z", Reply(json=answer()))
    client.solve(x[0])
    assert [(r.path, r.query) for r in mock_https.requests()][-1] == ("/v1/a%2F..%2Fb%3Fc/async/jobs/result/..%2F..%2Fx%20y%23z", "")
    mock_https.reset()
    client.type_id = None
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("GET", result_path("%2E%2E"), Reply(json=answer(status="Running")))
    assert client.get_job_result("..").status is JobStatus.Running


def test_redirect_off_the_origin_is_refused(mock_https, client, x, waits):
    mock_https.reply("GET", HEALTH, redirect(mock_https.other_url + HEALTH))
    with pytest.raises(RuntimeError, match="^refused to follow a redirect to another origin: "):
        client.solve(x[0])
    assert [r.listener for r in mock_https.requests()] == ["https"]


def test_unusable_endpoint_after_the_request_file(x, tmp_path):
    client = orvane.FujitsuDA4Client(token="k", url="ftp://user:secret@da.example")
    client.write_request_data = tmp_path / "request.json"
    with pytest.raises(ValueError) as failure:
        client.solve(x[0])
    assert str(failure.value) == "Invalid URL: ftp://user:***@da.example"
    assert (tmp_path / "request.json").exists()


def test_failed_health_check_sends_nothing_else(mock_https, client, x, waits):
    mock_https.reply("GET", HEALTH, Reply(status=503, json={"error": {"code": 503, "title": "t", "message": "down"}}))
    with pytest.raises(RuntimeError) as failure:
        client.solve(x[0])
    assert str(failure.value) == "GET /v1/healthcheck failed: 503: Service Unavailable, down"
    assert paths(mock_https) == [("GET", HEALTH)]


# --- error texts ---------------------------------------------------------------------------------

@pytest.mark.parametrize("reply, message", [
    (Reply(status=400, json={"message": [{"message": "bad body"}]}), "POST /da/v4/async/qubo/solve failed: 400: Bad Request, bad body"),
    (Reply(status=400, json={"message": [], "error": {"message": "M"}}), "POST /da/v4/async/qubo/solve failed: 400: Bad Request, M"),
    (Reply(status=400, json={"error": {"message": "M"}}), "POST /da/v4/async/qubo/solve failed: 400: Bad Request, M"),
    (Reply(status=400, json=["x"]), '400: Bad Request, ["x"]'),
    (Reply(status=400, json={"message": 5}), '400: Bad Request, {"message": 5}'),
    (Reply(status=401, json={}), "POST /da/v4/async/qubo/solve failed: 401: Unauthorized, "),
    (Reply(status=500, body="oops"), "500: Internal Server Error, oops"),
    (Reply(status=500, body=b"\xc3oops"), "500: Internal Server Error, \ufffdoops"),
    (Reply(status=499, body="oops"), "499: , oops"),
    (Reply(status=418, json={"error": "x"}), '418: I\'m a teapot, {"error": "x"}'),
])
def test_error_texts(mock_https, x, waits, reply, message):
    mock_https.reply("GET", "/da" + HEALTH, Reply(json={}))
    mock_https.reply("POST", "/da" + SOLVE, reply)
    client = orvane.FujitsuDA4Client(token="k", url=mock_https.url + "/da")
    with pytest.raises(RuntimeError) as failure:
        client.solve(x[0])
    # The path is the request path: the endpoint's own path ("/da") is not part of it.
    assert str(failure.value) == message.replace("/da/v4", "/v4")


@pytest.mark.parametrize("reply, message", [
    (Reply(status=404, json={"error": {"code": 404, "message": "no such job"}}),
     "GET /v4/async/jobs/result/x failed: 404: Not Found, no such job"),
    (Reply(status=404, json={}), "GET /v4/async/jobs/result/x failed: 404: Not Found, "),
])
def test_job_result_error_texts(mock_https, client, reply, message):
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("GET", result_path("x"), reply)
    with pytest.raises(RuntimeError) as failure:
        client.get_job_result("x")
    assert str(failure.value) == message


# --- job loop ------------------------------------------------------------------------------------

def test_running_and_waiting(service, client, x, waits, orvane_log):
    service.reply("DELETE", result_path("j1"), Reply(json=answer(status="Waiting")), Reply(json=answer(status="Running")),
                  Reply(json=answer()))
    client.solve(x[0])
    # Waiting waits the expected duration again; Running a tenth of the remaining time, at least 1 s.
    assert waits() == [12.0, 12.0, 1.0]
    assert orvane_log() == ["jobid j1 is waiting to run", "jobid j1 is running and estimated remaining time is 12 seconds"]


@pytest.mark.parametrize("remaining, shown, wait", [(50, 50, 5), (25, 25, 2), (15, 15, 1), (2, 2, 1), (1, 1, 1), (0, 1, 1),
                                                    (-8, 1, 1)])
def test_running_wait_rule(testing, remaining, shown, wait):
    assert testing.fujitsu_running_wait(remaining) == (shown, wait)


def test_get_instead_of_delete(service, client, x, waits, orvane_log):
    service.reply("GET", result_path("j1"), Reply(json=answer(status="Deleted")))
    client.solve(x[0], delete_after_solve=False)
    assert paths(service)[-1] == ("GET", result_path("j1"))
    assert orvane_log(min_level=logging.WARNING) == []


def test_done_after_delete_warns(service, client, x, waits, orvane_log):
    service.reply("DELETE", result_path("j1"), Reply(json=answer(status="Done")))
    assert client.solve(x[0]).status is JobStatus.Done
    assert orvane_log(min_level=logging.WARNING) == ["jobid j1 completed but not deleted for unknown reason"]


@pytest.mark.parametrize("body, message", [
    (answer(status="Canceled", message="ignored"), "jobid: j1 failed: canceled"),
    (answer(status="Error", message="solver crashed"), "jobid: j1 failed: solver crashed"),
    (answer(status="Done", result_status=False, message="no result"), "jobid: j1 failed: no result"),
    (answer(status="Deleted", result_status=False), "jobid: j1 failed: "),
])
def test_failed_jobs(service, client, x, waits, body, message):
    service.reply("DELETE", result_path("j1"), Reply(json=body))
    with pytest.raises(RuntimeError) as failure:
        client.solve(x[0])
    assert str(failure.value) == message
    assert len(service.requests("DELETE")) == 1


@pytest.mark.parametrize("reply, message", [
    (Reply(body="not json"), "^Read JSON error: "),
    (Reply(json=[]), "^libvek::FujitsuDA4ClientQuboResponse is not constructible from JSON array$"),
    (Reply(json={"status": "Finished"}), "^JSON string, Finished, is not convertible to FujitsuDA4ClientJobStatusEnum$"),
])
def test_unreadable_answers(service, client, x, waits, reply, message):
    service.reply("DELETE", result_path("j1"), reply)
    with pytest.raises(RuntimeError, match=message):
        client.solve(x[0])
    assert len(service.requests("DELETE")) == 1


def test_empty_job_id(mock_https, client, x, waits):
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("POST", SOLVE, Reply(json={"job_id": ""}))
    with pytest.raises(ValueError, match="^job_id is empty$"):
        client.solve(x[0])
    assert waits() == [12.0]
    assert paths(mock_https) == [("GET", HEALTH), ("POST", SOLVE)]


def test_response_file(service, client, x, waits, tmp_path):
    body = json.dumps(answer(status="Running"))
    final = '{"status":"Deleted",  "qubo_solution": {"result_status": true}}'
    service.reply("DELETE", result_path("j1"), Reply(body=body), Reply(body=final))
    client.write_request_data = tmp_path / "request.json"
    client.write_response_data = tmp_path / "response.json"
    client.solve(x[0])
    assert (tmp_path / "response.json").read_text() == final
    assert (tmp_path / "request.json").read_text() == service.requests("POST")[0].body.decode()


def test_empty_file_paths_write_nothing(service, client, x, waits, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    service.reply("DELETE", result_path("j1"), Reply(json=answer()))
    client.write_request_data = ""
    client.write_response_data = ""
    client.solve(x[0])
    assert list(tmp_path.iterdir()) == []


def test_unwritable_response_file_keeps_the_result(service, client, x, waits, tmp_path):
    """The job is finished and its result gone from the service: the result is returned, with a
    warning about the copy that could not be written."""
    service.reply("DELETE", result_path("j1"), Reply(json=answer()))
    target = tmp_path / "missing" / "response.json"
    client.write_response_data = target
    with pytest.warns(Warning, match=f"^Failed to write file to {target}; the result of jobid j1 is returned without it$"):
        result = client.solve(x[0])
    assert result.qubo_solution.result_status is True


# --- request limit -------------------------------------------------------------------------------

def test_request_limit_raised_without_retry(mock_https, client, x, waits):
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("POST", SOLVE, limit_reply())
    with pytest.raises(RuntimeError) as failure:
        client.solve(x[0], retry_after_delete=False)
    assert str(failure.value) == f"POST /v4/async/qubo/solve failed: 429: Too Many Requests, {LIMIT_TEXT}"
    assert paths(mock_https) == [("GET", HEALTH), ("POST", SOLVE)]


def jobs_answer(*jobs):
    return Reply(json={"job_status_list": [{"job_id": j, "job_status": s, "start_time": t} for j, s, t in jobs]})


def test_request_limit_deletes_a_finished_job_of_this_client(mock_https, client, x, waits, orvane_log):
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("POST", SOLVE, Reply(json={"job_id": "mine"}), Reply(json={"job_id": "other"}), limit_reply(),
                     Reply(json={"job_id": "j2"}))
    assert client.async_solve(x[0]) == "mine"
    # A job submitted by another client of the same account.
    assert orvane.FujitsuDA4Client(token="api-key", url=mock_https.url).async_solve(x[1]) == "other"
    mock_https.reset()
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("POST", SOLVE, limit_reply(), Reply(json={"job_id": "j2"}))
    mock_https.reply("GET", JOBS, jobs_answer(("running", "Running", "2024-01-01"), ("other", "Done", "2024-01-02"),
                                              ("mine", "Error", "2024-01-03")))
    mock_https.reply("DELETE", result_path("mine"), Reply(json=answer()))
    mock_https.reply("DELETE", result_path("j2"), Reply(json=answer()))
    client.solve(x[0])
    assert paths(mock_https) == [("GET", HEALTH), ("POST", SOLVE), ("GET", HEALTH), ("GET", JOBS), ("DELETE", result_path("mine")),
                                 ("POST", SOLVE), ("DELETE", result_path("j2"))]
    assert orvane_log(min_level=logging.WARNING) == [
        "exceed limit of number of requests at 2024-05-01T10:00:00+09:00",
        'try to delete finished result: {"job_id":"mine","job_status":"Error","start_time":"2024-01-03"}']


def test_request_limit_waits_without_a_finished_job(mock_https, client, x, waits, orvane_log):
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("POST", SOLVE, limit_reply(), limit_reply(), Reply(json={"job_id": "j2"}))
    mock_https.reply("GET", JOBS, jobs_answer(("a", "Running", "1"), ("b", "Waiting", "2"), ("c", "Done", "3")))
    mock_https.reply("DELETE", result_path("j2"), Reply(json=answer()))
    client.solve(x[0])
    assert waits() == [10.0, 10.0, 12.0]
    no_job = "no finished job found at 2024-05-01T10:00:00+09:00. Wait 10 seconds."
    assert orvane_log(min_level=logging.WARNING) == ["exceed limit of number of requests at 2024-05-01T10:00:00+09:00", no_job, no_job]
    # Only the first submit is preceded by a health check of its own.
    assert paths(mock_https)[:2] == [("GET", HEALTH), ("POST", SOLVE)]
    assert len(mock_https.requests("POST")) == 3
    assert mock_https.requests("DELETE") and all(r.path == result_path("j2") for r in mock_https.requests("DELETE"))


def test_request_limit_ignores_a_failed_deletion(mock_https, client, x, waits):
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("POST", SOLVE, Reply(json={"job_id": "mine"}), limit_reply(), limit_reply(), Reply(json={"job_id": "j2"}))
    client.async_solve(x[0])
    mock_https.reply("GET", JOBS, jobs_answer(("mine", "Done", "1")), jobs_answer(("mine", "Done", "1")))
    mock_https.reply("DELETE", result_path("mine"), Reply(status=500, body="busy"))
    mock_https.reply("DELETE", result_path("j2"), Reply(json=answer()))
    client.solve(x[0])
    # The deletion that failed is not tried again: the next pass waits instead.
    assert [p for m, p in paths(mock_https) if m == "DELETE"] == [result_path("mine"), result_path("j2")]
    assert waits() == [10.0, 12.0]


@pytest.mark.parametrize("reply, message", [
    (Reply(status=429, body=""), "^Read JSON error: "),
    (Reply(status=429, json=["x"]), "^libvek::FujitsuDA4ClientMessage is not constructible from JSON array$"),
])
def test_request_limit_body_unreadable(mock_https, client, x, waits, reply, message):
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("POST", SOLVE, reply)
    with pytest.raises(RuntimeError, match=message):
        client.solve(x[0])
    assert len(mock_https.requests("POST")) == 1


@pytest.mark.parametrize("text", [LIMIT_TEXT.lower(), "Exceed limit of number of reques"])
def test_other_429_on_submit_is_retried(mock_https, client, x, waits, text):
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("POST", SOLVE, limit_reply(text), Reply(json={"job_id": "j1"}))
    mock_https.reply("DELETE", result_path("j1"), Reply(json=answer()))
    client.solve(x[0], retry_after_delete=False)
    assert len(mock_https.requests("POST")) == 2
    # The HTTP layer's back-off (ten seconds and the thread's jitter), not the request-limit pass.
    assert waits()[0] in range(10, 18)


def test_429_on_a_fetch_is_retried_to_the_end(mock_https, client, waits):
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("GET", result_path("j1"), limit_reply())
    with pytest.raises(RuntimeError, match="^maximum retries exceeded: 429: Too Many Requests$"):
        client.get_job_result("j1")
    assert len(mock_https.requests("GET", result_path("j1"))) == 4
    first, second, third = waits()
    assert first in range(10, 18) and (second, third) == (first + 10, first + 20)


# --- job operations ------------------------------------------------------------------------------

def test_get_jobs(mock_https, client):
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("GET", JOBS, jobs_answer(("late", "Done", "2024-05-01T10:00:00+09:00"),
                                              ("early", "Running", "2024-04-30T23:00:00+09:00"), ("blank", "Waiting", ""),
                                              ("utc", "Done", "2024-05-01T01:00:00+00:00")))
    jobs = client.get_jobs()
    # The order follows the text, not the instant.
    assert [j.job_id for j in jobs] == ["blank", "early", "utc", "late"]
    assert jobs[1].job_status is JobStatus.Running
    assert paths(mock_https) == [("GET", HEALTH), ("GET", JOBS)]


@pytest.mark.parametrize("body", [{}, {"job_status_list": []}])
def test_get_jobs_empty(mock_https, client, body):
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("GET", JOBS, Reply(json=body))
    assert client.get_jobs() == []


def test_get_jobs_refused(mock_https, client):
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("GET", JOBS, Reply(json={"job_status_list": [{"job_status": "done"}]}))
    with pytest.raises(RuntimeError, match="^JSON string, done, is not convertible to FujitsuDA4ClientJobStatusEnum$"):
        client.get_jobs()


@pytest.mark.parametrize("method, name", [("GET", "get_job_result"), ("DELETE", "delete_job_result")])
def test_job_result_by_id(mock_https, client, method, name):
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply(method, result_path("j7"), Reply(json=answer(status="Running", message="busy")))
    result = getattr(client, name)("j7")
    assert (result.status, result.message) == (JobStatus.Running, "busy")
    assert paths(mock_https) == [("GET", HEALTH), (method, result_path("j7"))]


@pytest.mark.parametrize("call", [
    lambda c: c.get_job_result(""), lambda c: c.delete_job_result(""), lambda c: c.cancel_job(""),
])
def test_empty_job_id_sends_nothing(mock_https, client, call):
    with pytest.raises(ValueError, match="^job_id is empty$"):
        call(client)
    assert mock_https.requests() == []


def test_empty_job_id_after_the_endpoint_check():
    with pytest.raises(ValueError, match="^Invalid URL: "):
        orvane.FujitsuDA4Client(url="ftp://x").get_job_result("")


@pytest.mark.parametrize("body, status", [({"status": "Canceled"}, JobStatus.Canceled), ({}, JobStatus.Done)])
def test_cancel_job(mock_https, client, body, status):
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("POST", CANCEL, Reply(json=body))
    assert client.cancel_job("j1") is status
    health, cancel = mock_https.requests()
    assert cancel.body == b'{"job_id":"j1"}'
    assert cancel.headers["content-type"] == "application/json"
    assert cancel.header_values("X-Api-Key") == ["api-key"]


def test_cancel_answer_refused(mock_https, client):
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("POST", CANCEL, Reply(json="Canceled"))
    with pytest.raises(RuntimeError, match="^libvek::FujitsuDA4ClientJobStatus is not constructible from JSON string$"):
        client.cancel_job("j1")


def test_async_solve(service, client, x, tmp_path):
    client.write_request_data = tmp_path / "request.json"
    client.write_response_data = tmp_path / "response.json"
    assert client.async_solve(x[0] * x[1]) == "j1"
    assert client.async_solve(less_equal(x[0] + x[1], 1)) == "j1"
    assert client.async_solve(x[0], one_hot(x[1] + x[2])) == "j1"
    assert paths(service) == [("GET", HEALTH), ("POST", SOLVE)] * 3
    assert list(tmp_path.iterdir()) == []
    assert service.requests("POST")[0].body.decode() == request_text(client, x[0] * x[1])


def test_async_solve_checks_first(mock_https, client, x):
    with pytest.raises(ValueError, match="too high to solve"):
        client.async_solve(x[0] * x[1] * x[2])
    assert mock_https.requests() == []


def test_async_solve_request_limit(mock_https, client, x):
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("POST", SOLVE, limit_reply())
    with pytest.raises(RuntimeError, match=f"^POST /v4/async/qubo/solve failed: 429: Too Many Requests, {LIMIT_TEXT}$"):
        client.async_solve(x[0])
    assert len(mock_https.requests("POST")) == 1


def test_async_solve_returns_an_empty_id(mock_https, client, x):
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("POST", SOLVE, Reply(json={}))
    assert client.async_solve(x[0]) == ""


# --- health check --------------------------------------------------------------------------------

@pytest.mark.parametrize("reply, fields", [
    (Reply(json={}), None),
    (Reply(status=401, json={"error": {"code": 401, "title": "Unauthorized", "message": "bad key"}}), (401, "Unauthorized", "bad key")),
    (Reply(json={"status": "ok"}), (0, "", "")),
    (Reply(status=429, json={"error": {"code": 429}}), (429, "", "")),
])
def test_health_check(mock_https, client, reply, fields):
    mock_https.reply("GET", HEALTH, reply)
    error = client.health_check()
    assert (error if error is None else (error.code, error.title, error.message)) == fields
    assert len(mock_https.requests()) == 1


@pytest.mark.parametrize("reply, message", [
    (Reply(status=503, body="<html>"), "GET /v1/abc/healthcheck failed: response is not JSON"),
    (Reply(json=[1]), "GET /v1/abc/healthcheck failed: response is not JSON"),
    (Reply(json={"error": "x"}), "GET /v1/abc/healthcheck failed: response is unknown JSON object"),
])
def test_health_check_refused(mock_https, reply, message):
    mock_https.reply("GET", "/da/v1/abc/healthcheck", reply)
    client = orvane.FujitsuDA4Client(token="k", type_id="abc", url=mock_https.url + "/da")
    with pytest.raises(RuntimeError) as failure:
        client.health_check()
    assert str(failure.value) == message


def test_health_check_unreachable(orvane_log, waits):
    client = orvane.FujitsuDA4Client(url="https://127.0.0.1:1")
    with pytest.raises(RuntimeError, match="^maximum retries exceeded: Connection failed$"):
        client.health_check()
    assert waits() == [1.0, 1.0, 1.0]
    assert orvane_log(min_level=logging.WARNING) == [f"Connection failed, retrying after sleep 1 second ({i}/3)" for i in (1, 2, 3)]


# --- Ctrl-C --------------------------------------------------------------------------------------

CHILD = textwrap.dedent("""
    import sys
    import orvane
    x = orvane.VariableGenerator().array("Binary", 2)
    client = orvane.FujitsuDA4Client(token="k", url=sys.argv[1])
    print("ready", flush=True)
    try:
        client.solve(x[0])
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
""")


def test_ctrl_c_during_the_wait_leaves_the_job(service):
    service.reply("DELETE", result_path("j1"), Reply(json=answer()))
    with interruptible_child(CHILD, service.url, env=service.environment()) as child:
        assert child.stdout.readline().strip() == "ready"
        # Submitted, then half a second into the wait before the first poll: the Ctrl-C comes from
        # outside, so the child's wait is real.
        service.wait_for_requests("POST", SOLVE)
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "KeyboardInterrupt"
        assert child.wait(timeout=10) == 0
    assert paths(service) == [("GET", HEALTH), ("POST", SOLVE)]


# --- solve and parallel_solve --------------------------------------------------------------------

def solutions_answer(solutions, progress=(), solve_time="7"):
    return answer(solutions=[{"energy": 0.0, "penalty_energy": 0.0, **solution} for solution in solutions],
                  progress=list(progress), solve_time=solve_time)


def binary_model(n):
    """A model whose intermediate form keeps its n binary variables, in their order."""
    q = orvane.VariableGenerator().array("Binary", n)
    return orvane.Model(sum((q[i] * q[i + 1] for i in range(n - 1)), q.sum()))


def test_solve_on_the_intermediate_model(service, client, waits):
    gen = orvane.VariableGenerator()
    n = gen.scalar("Integer", bounds=(0, 3))
    b = gen.scalar("Binary")
    model = orvane.Model(n * b - n, ConstraintList([less_equal(n + b, 3)]))
    service.reply("DELETE", result_path("j1"), Reply(json=answer(
        solutions=[{"energy": -3.0, "penalty_energy": 0.0, "configuration": {"0": True, "1": True, "2": False, "9": True}}],
        progress=[{"energy": -1.0, "penalty_energy": 0.0, "time": 0.1}, {"energy": -3.0, "penalty_energy": 0.0, "time": 0.5}])))
    result = orvane.solve(model, client, filter_solution=False)
    assert isinstance(result.client_result, orvane.FujitsuDA4Client.Result)
    assert result.client_result is not result.client_result
    assert result.client_result.status is JobStatus.Deleted
    assert paths(service) == [("GET", HEALTH), ("POST", SOLVE), ("DELETE", result_path("j1"))]
    body = service.requests("POST")[0].json()
    # The integer variable is sent as binary ones; the inequality is linear, so it is sent as one.
    assert len(body["inequalities"]) == 1
    assert all(len(term["p"]) <= 2 for term in body["binary_polynomial"]["terms"])
    (values,) = result.intermediate.values_list
    assert [by_id(values).get(k) for k in range(3)] == [1.0, 1.0, 0.0]
    assert [s.time for s in result] == [datetime.timedelta(milliseconds=500)]
    assert result.execution_time == datetime.timedelta(milliseconds=10)
    assert result.response_time > datetime.timedelta(0)


def test_without_inequalities_every_constraint_is_a_penalty(service, client, waits):
    x = orvane.VariableGenerator().array("Binary", 3)
    service.reply("DELETE", result_path("j1"), Reply(json=answer()))
    client.set_inequalities = False
    orvane.solve(orvane.Model(x[0] * x[1], less_equal(x[0] + x[1] + x[2], 2)), client)
    body = service.requests("POST")[0].json()
    # The inequality became a penalty over the variables and slack variables of its own.
    assert "inequalities" not in body
    assert max(i for term in body["penalty_binary_polynomial"]["terms"] for i in term["p"]) > 2
    client.set_inequalities = True
    orvane.solve(orvane.Model(x[0] * x[1], less_equal(x[0] + x[1] + x[2], 2)), client)
    body = service.requests("POST")[1].json()
    assert len(body["inequalities"]) == 1 and "penalty_binary_polynomial" not in body


def test_dry_run_skips_the_checks(client, tmp_path, mock_https):
    q = orvane.VariableGenerator().array("Binary", 3)
    client.write_request_data = tmp_path / "request.json"
    result = orvane.solve(orvane.Model(q[0] * q[1] * q[2]), client, dry_run=True, num_solves=2)
    assert result.num_solves == 2 and len(result) == 0 and result.client_result is None
    body = json.loads((tmp_path / "request.json").read_text())
    # The cubic term was reduced by the conversion.
    assert all(len(term["p"]) <= 2 for term in body["binary_polynomial"]["terms"])
    assert mock_https.requests() == []


def test_values(service, client, waits):
    service.reply("DELETE", result_path("j1"), Reply(json=solutions_answer([
        {"configuration": {"0": True, "2": False, "5": True}}, {"configuration": {"7abc": True}, "frequency": 5},
        {"configuration": {"007": False}}])))
    options = {"sort_solution": False, "filter_solution": False}
    values = orvane.solve(binary_model(8), client, **options).intermediate.values_list
    # A solution found 5 times is still one solution; indices beyond the variables are skipped.
    assert [by_id(v) for v in values] == [{0: 1.0, 2: 0.0, 5: 1.0}, {7: 1.0}, {7: 0.0}]
    values = orvane.solve(binary_model(4), client, **options).intermediate.values_list
    assert [by_id(v) for v in values] == [{0: 1.0, 2: 0.0}, {}, {}]


@pytest.mark.parametrize("key, message", [
    ("x1", "invalid variable index: x1"),
    ("", "invalid variable index: "),
    ("-1", "invalid variable index: -1"),
    (str(2**64), f"variable index out of range: {2**64}"),
])
def test_bad_keys_end_the_call(service, client, waits, orvane_log, key, message):
    service.reply("DELETE", result_path("j1"), Reply(json=solutions_answer([{"configuration": {key: True}}])))
    with pytest.raises(RuntimeError) as failure:
        orvane.solve(binary_model(4), client, num_solves=2)
    assert str(failure.value) == message
    # Both solves ran; the answer's reading ended the call, which counts no failed solve.
    assert len(service.requests("POST")) == 2
    assert orvane_log(min_level=logging.ERROR) == []


def test_time_stamps(service, client, waits):
    progress = [{"energy": 0.0, "penalty_energy": 0.0, "time": 0.1}, {"energy": -2.0, "penalty_energy": 1.0, "time": 0.3},
                {"energy": -3.0, "penalty_energy": 0.0, "time": 0.5}]
    solutions = [{"energy": -9.0}, {"energy": -3.0 + 1e-11, "penalty_energy": 0.0}, {"energy": -8.0},
                 {"energy": -2.0, "penalty_energy": 1.0}]
    service.reply("DELETE", result_path("j1"), Reply(json=solutions_answer(solutions, progress)),
                  Reply(json=solutions_answer([])))
    result = orvane.solve(binary_model(1), client, sort_solution=False, filter_solution=False)
    # The first solution without a match takes the solve time; a later one the stamp before it.
    assert [s.time.total_seconds() * 1000 for s in result] == pytest.approx([7.0, 500.0, 500.0, 300.0])
    assert result.execution_time == datetime.timedelta(milliseconds=7)
    result = orvane.solve(binary_model(1), client)
    assert result.num_solves == 1 and len(result) == 0


def test_trivial_model_sends_nothing(mock_https, client, orvane_log):
    x = orvane.VariableGenerator().array("Binary", 2)
    result = orvane.solve(orvane.Model(x[0] * 0 + 3, less_equal(x[0] + x[1], 5)), client, num_solves=2)
    assert mock_https.requests() == []
    assert len(orvane_log(min_level=logging.WARNING)) == 2
    assert result.client_result is None and len(result) == 2
    assert all(by_id(s.values) == {} and s.time == datetime.timedelta(0) for s in result)
    assert result.execution_time == result.response_time == datetime.timedelta(0)


def test_a_failed_solve_among_several_is_logged_and_skipped(service, client, waits, orvane_log):
    # After the fixture's first submit: a refused one, then another accepted one.
    service.reply("POST", SOLVE, Reply(status=500, body="oops"), Reply(json={"job_id": "j1"}))
    service.reply("DELETE", result_path("j1"), Reply(json=answer(solve_time="3")))
    result = orvane.solve(binary_model(2), client, num_solves=3)
    assert orvane_log(min_level=logging.ERROR) == ["solve 1: RuntimeError: 500: Internal Server Error, oops", "1 cases out of 3 solves failed"]
    assert result.num_solves == 2 and result.execution_time == datetime.timedelta(milliseconds=6)
    assert result.client_result.status is JobStatus.Deleted


@pytest.mark.parametrize("num_solves", [1, 3])
def test_when_every_solve_fails_the_call_fails(service, client, waits, orvane_log, num_solves):
    service.reply("DELETE", result_path("j1"), Reply(json=answer(status="Canceled")))
    with pytest.raises(RuntimeError) as failure:
        orvane.solve(binary_model(2), client, num_solves=num_solves)
    if num_solves == 1:
        # A single solve's error reaches the caller unchanged.
        assert str(failure.value) == "jobid: j1 failed: canceled"
        assert orvane_log(min_level=logging.ERROR) == []
    else:
        assert str(failure.value) == "all solves failed"
        assert orvane_log(min_level=logging.ERROR) == [f"solve {i}: RuntimeError: jobid: j1 failed: canceled" for i in range(3)]


def test_an_error_that_is_no_runtime_error_ends_the_call(mock_https, client, waits, orvane_log):
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("POST", SOLVE, Reply(json={"job_id": ""}))
    with pytest.raises(ValueError, match="^job_id is empty$"):
        orvane.solve(binary_model(2), client, num_solves=3)
    assert len(mock_https.requests("POST")) == 1 and orvane_log(min_level=logging.ERROR) == []


def test_da3c_is_solved_as_a_da4_kind(mock_https, waits):
    da3c = orvane.FujitsuDA3cClient(token="k", url=mock_https.url)
    mock_https.reply("GET", HEALTH, Reply(json={}))
    mock_https.reply("POST", "/v3c/async/qubo/solve", Reply(json={"job_id": "j1"}))
    mock_https.reply("DELETE", result_path("j1", "v3c"), Reply(json=answer()))
    result = orvane.solve(binary_model(2), da3c)
    assert type(result.client_result) is orvane.FujitsuDA4Client.Result
    assert [r.path for r in mock_https.requests()] == [HEALTH, "/v3c/async/qubo/solve", result_path("j1", "v3c")]


def test_parallel_cases_and_their_failures(service, client, waits, orvane_log):
    # After the fixture's first submit: a refused one, then another accepted one.
    service.reply("POST", SOLVE, Reply(status=500, body="oops"), Reply(json={"job_id": "j1"}))
    service.reply("DELETE", result_path("j1"), Reply(json=answer()))
    first, second = orvane.parallel_solve(binary_model(2), [client, client], num_solves=[1, 2], concurrency=1)
    assert first.num_solves == 1 and second.num_solves == 1
    assert orvane_log(min_level=logging.ERROR) == ["solve 0: RuntimeError: 500: Internal Server Error, oops",
                                  "parallel 1: 1 cases out of 2 tries failed"]
    service.reset()
    service.reply("GET", HEALTH, Reply(json={}))
    service.reply("POST", SOLVE, Reply(status=500, body="oops"))
    assert orvane.parallel_solve(binary_model(2), [client, client]) == [None, None]


def test_parallel_results_do_not_depend_on_the_thread_count(service, client, waits, restore_threads):
    service.reply("DELETE", result_path("j1"), Reply(json=solutions_answer(
        [{"configuration": {"0": True, "1": False}}, {"configuration": {"0": False, "1": True}}],
        [{"energy": 0.0, "penalty_energy": 0.0, "time": 0.25}])))

    single = same_with_one_thread_and_all(lambda: orvane.parallel_solve([binary_model(2)] * 3, client, num_solves=2))
    assert single[0] == single[2] and len(single[0]) == 4
