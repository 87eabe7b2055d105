"""Scripting the Kestrane service on the mock HTTPS service (see mock_https.py).

The service answers GET /health with its status and version, POST /solve with a result, POST
/v0/async/solve with a job (its status and location), and GET of the location with the job's state
until the job ends with a result or an error.
"""

from support.mock_https import Reply

HEALTH = "/health"
SYNC = "/solve"
ASYNC = "/v0/async/solve"
JOB = "/v0/jobs/7"

RESULT = {
    "execution_time": {"annealing_time": 12.5, "queue_time": 3.25, "cpu_time": 20.0, "time_stamps": [1.5, 2.5, 4.0]},
    "energies": [-3.0, -2.0, -1.0],
    "spins": [[1, 0, 1], [0, 1, 1], [1, 1, 0]],
    "feasibilities": [True, True, False],
    "execution_parameters": {"num_gpus": 1, "timeout": 3000, "num_iterations": 40, "penalty_calibration": True,
                             "penalty_multipliers": [1.5, 2.0], "version": "0.10.1"},
    "message": "",
}


def health(version="0.10.1"):
    return Reply(json={"status": "ok", "version": version})


def script_sync(mock, answer=None, version="0.10.1"):
    """The health answer and one result of the synchronous request."""
    mock.reply("GET", HEALTH, health(version))
    mock.reply("POST", SYNC, answer if isinstance(answer, Reply) else Reply(json=RESULT if answer is None else answer))


def script_async(mock, *polls, submission=None, version="0.10.1"):
    """The health answer, the job submission and the answers of the polls, in order."""
    mock.reply("GET", HEALTH, health(version))
    mock.reply("POST", ASYNC, Reply(json=submission if submission is not None else {"status": "Submitted", "location": JOB}))
    mock.reply("GET", JOB, *[p if isinstance(p, Reply) else Reply(json=p) for p in polls])


def asynchronous(client, timeout=1, threshold=0):
    """Settings under which a solve goes as a job (when the service's version takes jobs)."""
    client.parameters.timeout = timeout
    client.async_threshold = threshold


def sent_request(mock, path=SYNC):
    """The JSON body of the last solve request."""
    return mock.requests("POST", path)[-1].json()


def answer_of(rows, stamps=None, **members):
    """A result with one spin array per row of variable values and the given time stamps (by
    default one per row: 0, 1, 2, ... ms), and any further members."""
    stamps = [float(k) for k in range(len(rows))] if stamps is None else [float(t) for t in stamps]
    answer = dict(RESULT, spins=[[int(v) for v in row] for row in rows], energies=[0.0] * len(rows),
                  feasibilities=[True] * len(rows), execution_time=dict(RESULT["execution_time"], time_stamps=stamps))
    answer.update(members)
    return answer
