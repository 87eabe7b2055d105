"""Scripting the Velkor service on the mock HTTPS service (see mock_https.py).

The service answers GET /v1/health with its status and version, POST /v1/sync/solve with a result,
POST /v1/async/solve with a job (its status and location), and GET of the location with the job's
state until the job ends with a result or an error.
"""

from support.mock_https import Reply

HEALTH = "/v1/health"
SYNC = "/v1/sync/solve"
ASYNC = "/v1/async/solve"
JOB = "/v1/jobs/7"

SOLUTION = {"time_stamp_ms": 12.5, "objective": -3.0, "values": [1, 0, 1], "status": "Feasible"}
RESULT = {
    "solutions": [SOLUTION, {"time_stamp_ms": 20.0, "objective": -2.0, "values": [0, 1, 1], "status": "Optimal"}],
    "execution_time_ms": 250.5,
    "queue_time_ms": 3.25,
    "submitted_at": "2025-04-01T10:20:30.123456+09:00",
    "started_at": "2025-04-01T10:20:31.000001+00:00",
    "num_gpus": 2,
    "num_samplings": 64,
    "num_flips": 5000000000,
    "warnings": [],
    "version": "1.4.2",
}


def health(version="1.1.0"):
    return Reply(json={"status": "ok", "version": version})


def script_sync(mock, answer=None, version="1.1.0"):
    """The health answer and one result of the synchronous request."""
    mock.reply("GET", HEALTH, health(version))
    mock.reply("POST", SYNC, Reply(json=RESULT if answer is None else answer))


def script_async(mock, *polls, submission=None, version="1.1.0"):
    """The health answer, the job submission and the answers of the polls, in order."""
    mock.reply("GET", HEALTH, health(version))
    mock.reply("POST", ASYNC, Reply(json=submission if submission is not None else {"status": "Submitted", "location": JOB}))
    mock.reply("GET", JOB, *[p if isinstance(p, Reply) else Reply(json=p) for p in polls])


def sent_request(mock, path=SYNC):
    """The JSON body of the last solve request."""
    return mock.requests("POST", path)[-1].json()


def answer_of(rows, stamps=None):
    """A result with one solution per row of variable values, found at `stamps` ms (by default
    0, 1, 2, ... ms)."""
    stamps = range(len(rows)) if stamps is None else stamps
    solutions = [{"time_stamp_ms": float(t), "objective": 0.0, "values": [int(v) for v in row], "status": "Feasible"}
                 for row, t in zip(rows, stamps)]
    return dict(RESULT, solutions=solutions)
