"""`parallel_solve`: broadcasting of models, clients and options into cases, its checks and their
order, cases whose solves fail (None and the log messages), dry runs, the worker pool sized for
the call and restored, the cases of custom clients run on the calling thread in case order,
built-in kinds among them, and pool cases that keep the client settings of their launch while
Python code assigns new ones."""

import datetime
import json
import logging
import signal
import textwrap
import threading
import time
from pathlib import Path

import pytest

import orvane
from orvane import Model, VariableGenerator, parallel_solve
from support import velkor
from support.child_interpreter import interruptible_child, run_child_python
from support.gurobi import standin, standin_client, standin_library  # noqa: F401
from support.mock_https import Reply
from support.solvers import ExhaustiveClient, Response, ScriptedClient
from support.ticker import ticking

GOOD = Response([([1.0, 0.0, 0.0], 0.5)])
WRONG = Response([([1.0, 0.0, 0.0], 2)])  # an int time: a failed solve


@pytest.fixture
def orvane_log(caplog):
    caplog.set_level(logging.DEBUG, logger="orvane")
    return caplog


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "orvane" and r.levelno == logging.ERROR]


def one_hot():
    gen = VariableGenerator()
    q = gen.array("Binary", 3)
    return Model(q[0] + 2 * q[1] - q[2], orvane.one_hot(q))


def test_one_model_and_one_client_give_one_result():
    results = parallel_solve(one_hot(), ExhaustiveClient())
    assert isinstance(results, list) and len(results) == 1
    assert results[0].best.objective == -1.0


def test_broadcasting():
    models = [one_hot(), one_hot(), one_hot()]
    client = ExhaustiveClient()
    assert len(parallel_solve(models, client)) == 3 and len(client.calls) == 3
    clients = [ExhaustiveClient(), ExhaustiveClient()]
    results = parallel_solve(one_hot(), clients, num_solves=[2])
    assert [r.num_solves for r in results] == [2, 2] and [len(c.calls) for c in clients] == [2, 2]
    results = parallel_solve(tuple(models), ExhaustiveClient(), num_solves=(1, 2, 0), filter_solution=[True, False, True])
    assert results[0].num_solves == 1 and results[1].num_solves == 2 and results[2] is None
    assert len(results[1]) == 16
    # The forms of a model mix in one list; a Model is used as it is.
    model = one_hot()
    mixed = parallel_solve([model, model.objective, model.constraints[0]], ExhaustiveClient())
    assert [r.best.objective for r in mixed] == [-1.0, -1.0, 0.0]


@pytest.mark.parametrize("models, clients, options, message", [
    (1, 2, {"concurrency": -1, "integer_encoding_method": "nope"}, "concurrency must be greater than or equal to 0"),
    (1, 3, {"integer_encoding_method": ["binary", "Nope"], "chain_strength": [1.0, 2.0]},
     "conversion from string Nope to enum type IntegerEncodingMethod failed"),
    (0, 0, {}, "at least one of model, client must be specified"),
    (2, 3, {}, "model and client must have the same length"),
    (0, 1, {}, "model and client must have the same length"),
    (1, 0, {}, "model and client must have the same length"),
    (1, 3, {"num_solves": [1, 2]}, "num_solves must have the same length as that of the model or client"),
    (1, 1, {"num_solves": []}, "num_solves must have the same length as that of the model or client"),
    (1, 2, {"embedding_timeout": [1.0, 2.0, 3.0]},
     "embedding_timeout must have the same length as that of the model or client"),
    (1, 2, {"dry_run": [True]*3}, "dry_run must have the same length as that of the model or client"),
    (1, 1, {"num_solves": -1}, "num_solves must be greater than or equal to 0"),
])
def test_checks(models, clients, options, message):
    client = ExhaustiveClient()
    with pytest.raises(ValueError) as failure:
        parallel_solve([one_hot() for _ in range(models)], [client] * clients, **options)
    assert str(failure.value) == message
    assert client.calls == []


@pytest.mark.parametrize("keyword, value", [
    ("dry_run", 1), ("filter_solution", [True, 0]), ("num_solves", 1.0), ("concurrency", [1]), ("concurrency", None),
    ("integer_encoding_method", 7),
])
def test_argument_types(keyword, value):
    with pytest.raises(TypeError):
        parallel_solve(one_hot(), ExhaustiveClient(), **{keyword: value})


def test_option_values_per_case():
    clients = [ExhaustiveClient(), ExhaustiveClient()]
    results = parallel_solve(one_hot(), clients, dry_run=[True, False], integer_encoding_method=["UNARY", "binary"],
                             embedding_timeout=[datetime.timedelta(seconds=1.5), 2.0])
    assert results[0].num_solves == 1 and len(results[0]) == 0 and len(results[1]) == 3


def test_failed_cases_give_none_and_are_logged(orvane_log):
    results = parallel_solve(one_hot(), [ScriptedClient(GOOD, WRONG, GOOD), ScriptedClient(WRONG)], num_solves=[3, 1])
    assert results[0].num_solves == 2 and results[1] is None
    assert errors(orvane_log)[-2:] == ["parallel 0: 1 cases out of 3 tries failed",
                                       "parallel 1: all solves failed. None will be put in the result."]
    assert "solve 1: RuntimeError: " in errors(orvane_log)[0]


def test_a_dry_run_is_no_failure(orvane_log):
    client = ExhaustiveClient()
    (result,) = parallel_solve(one_hot(), client, dry_run=True, num_solves=2)
    assert result.num_solves == 2 and [c[2] for c in client.calls] == [True, True]
    assert errors(orvane_log) == []


def test_errors_of_python_code_end_the_call():
    with pytest.raises(ValueError, match="no licence"):
        parallel_solve(one_hot(), [ExhaustiveClient(), ScriptedClient(ValueError("no licence"))])


def test_custom_cases_run_on_the_calling_thread_in_case_order():
    order = []

    class Recording(ExhaustiveClient):
        def __init__(self, name):
            super().__init__()
            self.name = name

        def solve(self, objective, constraints, dry_run):
            order.append((self.name, threading.get_ident()))
            return super().solve(objective, constraints, dry_run)

    results = parallel_solve(one_hot(), [Recording("a"), Recording("b"), Recording("c")])
    assert [name for name, _ in order] == ["a", "b", "c"]
    assert {thread for _, thread in order} == {threading.get_ident()}
    assert all(r.best.objective == -1.0 for r in results)


def test_built_in_and_custom_kinds_come_back_in_case_order(mock_https, standin, standin_client):
    class Hitachi(orvane.HitachiClient):
        """A subclass of a built-in client is that client's kind."""

    mock_https.reply("POST", "/solve", Reply(json={"result": {"execution_time": 1000000, "spins": []}}))
    hitachi = Hitachi(token="t", url=mock_https.url)
    results = parallel_solve(one_hot(), [hitachi, ExhaustiveClient(), standin_client, hitachi])
    assert [type(r.client_result) for r in results] == [orvane.HitachiClient.Result, Response, orvane.GurobiClient.Result,
                                                        orvane.HitachiClient.Result]
    assert [r.embedding is not None for r in results] == [True, False, False, True]
    assert results[1].best.objective == -1.0
    assert len(mock_https.requests()) == 2 and "GRBoptimize" in standin.trace()


@pytest.mark.parametrize("concurrency", [0, 1, 3, 32])
def test_the_pool_gets_its_size_back(concurrency):
    before = orvane._testing.pool_size()
    parallel_solve([one_hot() for _ in range(20)], ExhaustiveClient(), concurrency=concurrency)
    assert orvane._testing.pool_size() == before
    with pytest.raises(ValueError):
        parallel_solve(one_hot(), [ExhaustiveClient(), ScriptedClient(ValueError("x"))], concurrency=concurrency)
    assert orvane._testing.pool_size() == before


def test_many_cases_at_the_default_concurrency_cost_linear_time():
    # The pool grows to one worker per case and back; growing it, waking it and stopping it must
    # not cost the square of the cases (2,000 cases took over 20 s that way, against well under
    # one second when linear).
    model = one_hot()
    before = orvane._testing.pool_size()
    start = time.perf_counter()
    results = parallel_solve([model] * 2000, ExhaustiveClient())
    assert time.perf_counter() - start < 10.0
    assert len(results) == 2000 and all(r.best.objective == -1.0 for r in results)
    assert orvane._testing.pool_size() == before


def test_signature_and_documentation():
    doc = parallel_solve.__doc__
    assert doc.startswith("parallel_solve(model: collections.abc.Sequence[orvane.Model | orvane.Poly | ")
    assert "concurrency: int = 0) -> list[orvane.Result | None]" in doc.split("\n")[0]
    assert "concurrency (int): Max concurrency (``0`` lets the SDK choose). Defaults to ``0``." in doc
    assert orvane.solve.__doc__.split("\n")[1].startswith(
        "solve(model: orvane.Model | orvane.Poly | orvane.Matrix | orvane.Constraint | orvane.ConstraintList, "
        "client: orvane.BaseClient | orvane.CustomClientProtocol, *, dry_run: typing.Literal[True], ")


RACE_CHILD = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, {tests!r})
    import orvane
    from support.solvers import Response
    x = orvane.VariableGenerator().array("Binary", 3)
    model = orvane.Model(x[0] * x[1] + x[2])
    vel = orvane.VelkorClient("secret", {url!r})
    vel.objective_format = "Sparse"
    moved = {url!r} + "/moved"

    class Reassigning:
        \"\"\"A custom client whose solve keeps assigning the Velkor client's settings (valid
        values) while the pool cases of that client run.\"\"\"
        acceptable_degrees = orvane.AcceptableDegrees({{"Binary": "Quadratic"}})

        def solve(self, objective, constraints, dry_run):
            for i in range(200):
                vel.url = moved if i % 2 else {url!r}
                vel.token = "t" * (i % 50 + 1)
            vel.url, vel.token = moved, "later"
            return Response([([0.0, 1.0, 1.0], 0.001)])

    results = orvane.parallel_solve([model] * 8, [Reassigning()] + [vel] * 7, num_solves=60)
    print(json.dumps([r.num_solves for r in results] + [vel.url, vel.token]))
    # The settings assigned during the call are those of the next one.
    print(json.dumps(orvane.solve(model, vel).num_solves))
""")


def test_pool_cases_work_on_the_settings_of_the_launch(mock_https):
    velkor.script_sync(mock_https)
    mock_https.reply("GET", "/moved" + velkor.HEALTH, velkor.health())
    mock_https.reply("POST", "/moved" + velkor.SYNC, Reply(json=velkor.RESULT))
    tests = str(Path(__file__).resolve().parents[2])
    child = run_child_python(RACE_CHILD.format(tests=tests, url=mock_https.url), timeout=120)
    assert child.returncode == 0, child.stderr
    during, after = [json.loads(line) for line in child.stdout.splitlines()[-2:]]
    assert during == [60] * 8 + [mock_https.url + "/moved", "later"]
    assert after == 1
    requests = mock_https.requests()
    during_call, next_call = requests[:-2], requests[-2:]
    assert len(during_call) == 7 * 60 * 2
    assert {(r.path, r.headers["authorization"]) for r in during_call} == {
        (velkor.HEALTH, "Bearer secret"), (velkor.SYNC, "Bearer secret")}
    assert [(r.path, r.headers["authorization"]) for r in next_call] == [
        ("/moved" + velkor.HEALTH, "Bearer later"), ("/moved" + velkor.SYNC, "Bearer later")]


def test_other_python_threads_run_while_the_pool_cases_wait(mock_https):
    mock_https.reply("GET", velkor.HEALTH, velkor.health())
    mock_https.reply("POST", velkor.SYNC, Reply(json=velkor.RESULT, delay=1.0))
    x = VariableGenerator().array("Binary", 3)
    client = orvane.VelkorClient("secret", mock_https.url)
    client.objective_format = "Sparse"
    start = time.monotonic()
    with ticking() as ticks:
        results = parallel_solve([Model(x[0] * x[1] + x[2])] * 2, client)
    assert [r.num_solves for r in results] == [1, 1]
    # The calling thread lets go of the GIL while it waits for the cases.
    assert len([t for t in ticks if t > start + 0.2]) >= 20


CTRL_C_CHILD = textwrap.dedent("""
    import sys
    import orvane
    client = orvane.VelkorClient("secret", sys.argv[1])
    client.objective_format = "Sparse"
    x = orvane.VariableGenerator().array("Binary", 3)
    print("ready", flush=True)
    try:
        orvane.parallel_solve([orvane.Model(x[0] * x[1] + x[2])] * 3, client)
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
""")


def test_ctrl_c_ends_the_call_while_the_pool_cases_wait(mock_https):
    mock_https.reply("GET", velkor.HEALTH, velkor.health())
    mock_https.reply("POST", velkor.SYNC, Reply(json=velkor.RESULT, delay=60))
    with interruptible_child(CTRL_C_CHILD, mock_https.url, env=mock_https.environment()) as child:
        assert child.stdout.readline().strip() == "ready"
        # Until every case waits for its answer (real waits: the Ctrl-C comes from outside).
        mock_https.wait_for_requests("POST", velkor.SYNC, count=3)
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "KeyboardInterrupt"
        assert time.monotonic() - sent < 5.0
        assert child.wait(timeout=20) == 0
