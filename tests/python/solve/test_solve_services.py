"""`solve` and `parallel_solve` end to end through the clients of the maker's services, VelkorClient
and KestraneClient, against the mock services: answers mapped back onto the user's variables and
judged against brute force, repeated solves and their failure accounting, dry runs, the client
result of the kind, time stamps and times, trivial models, cases on the worker pool, results
independent of the thread count, and Ctrl-C."""

import datetime
import json
import logging
import random
import signal
import textwrap
import time

import numpy as np
import pytest

import orvane
from orvane import Model, Poly, VariableGenerator, parallel_solve, solve
from support import kestrane
from support.child_interpreter import interruptible_child
from support.mock_https import Reply
from support.models import evaluate_rows, intermediate_points
from support.services import KESTRANE, SERVICES, VELKOR
from support.brute_force import feasible_rows, minimize

TRIVIAL = ("The given model is trivial and cannot be handled by the solver. All of the solutions will be the "
           "default value and client_result will be None.")
TOO_LONG = "the length of values array in response too large; expected length is <= {}, actual {}"


@pytest.fixture(params=SERVICES, ids=lambda s: s.name)
def kind(request):
    return request.param


def service_model(rng):
    """A small model with a cubic term and a bounded integer, so that the conversion encodes and
    reduces, with a one-hot and an inequality constraint."""
    gen = VariableGenerator()
    n = rng.randint(3, 4)
    q = gen.array("Binary", n)
    k = gen.scalar("Integer", bounds=(0, 2))
    objective = sum((rng.uniform(-3, 3) * q[i] * q[j] for i in range(n) for j in range(i, n)), Poly(0.0))
    objective += rng.uniform(-2, 2) * q[0] * q[1] * q[2] + rng.uniform(-1, 1) * k * q[n - 1] - k
    constraints = [orvane.one_hot(q[: n - 1]), orvane.less_equal(q[n - 1] + k, rng.choice([1, 2]))]
    return Model(objective, orvane.ConstraintList(constraints))


def one_hot_model():
    q = VariableGenerator().array("Binary", 3)
    return Model(q[0] + 2 * q[1] - q[2], orvane.one_hot(q))


def intermediate_of(model, client):
    """The intermediate model that `solve` sends for the model (a dry run sends nothing)."""
    return solve(model, client, dry_run=True).intermediate.model


def every_assignment(model, client):
    """Rows of every assignment of the intermediate variables, as an exhaustive solver answers."""
    return intermediate_points(intermediate_of(model, client)).astype(int).tolist()


def values_by_id(solution):
    return {key.id: value for key, value in solution.values.items()}


def summary(result):
    return [(sorted(values_by_id(s).items()), s.objective, s.feasible) for s in result]


# --- answers against brute force ----------------------------------------------------------------------

@pytest.mark.parametrize("seed", range(4))
def test_best_equals_brute_force(kind, mock_https, seed):
    model = service_model(random.Random(seed))
    client = kind.client(mock_https)
    kind.script(mock_https)  # the health answer for a version question of the dry run
    rows = every_assignment(model, client)
    kind.script(mock_https, kind.answer_of(rows))
    result = solve(model, client, filter_solution=False)
    assert len(result) == len(rows)
    assert result.best.feasible
    assert result.best.objective == pytest.approx(minimize(model.objective, constraints=model.constraints)[0], abs=1e-9)
    # Every solution judged on the user's model, evaluated without the library.
    n = max(v.id for v in model.get_variables()) + 1
    for solution in result:
        values = values_by_id(solution)
        row = np.array([[values[i] for i in range(n)]])
        assert solution.objective == pytest.approx(evaluate_rows(model.objective, row)[0])
        assert solution.feasible == bool(feasible_rows(model.constraints, row)[0])


def test_the_request_carries_the_intermediate_model(kind, mock_https, tmp_path):
    model = one_hot_model()
    client = kind.client(mock_https)
    client.write_request_data = tmp_path / "dry.json"
    kind.script(mock_https, kind.answer_of([[1, 0, 0]]))
    solve(model, client, dry_run=True)
    solve(model, client)
    (post,) = kind.posts(mock_https)
    assert post.json() == json.loads((tmp_path / "dry.json").read_text())


# --- repeated solves and their failures ---------------------------------------------------------------

FAILURE = Reply(status=500, body="busy")
FAILURE_TEXT = "500: Internal Server Error\nbusy"


def test_some_failed_solves_are_logged_and_skipped(kind, mock_https, orvane_log):
    client = kind.client(mock_https)
    good = kind.answer_of([[1, 0, 0]])
    kind.script(mock_https, good, FAILURE, good)
    result = solve(one_hot_model(), client, num_solves=3)
    assert result.num_solves == 2 and len(result.split) == 2
    assert orvane_log(logging.ERROR) == [f"solve 1: RuntimeError: {FAILURE_TEXT}", "1 cases out of 3 solves failed"]
    assert len(kind.posts(mock_https)) == 3


def test_all_failed_solves(kind, mock_https, orvane_log):
    client = kind.client(mock_https)
    kind.script(mock_https, FAILURE)
    with pytest.raises(RuntimeError, match="^all solves failed$"):
        solve(one_hot_model(), client, num_solves=3)
    assert orvane_log(logging.ERROR) == [f"solve {i}: RuntimeError: {FAILURE_TEXT}" for i in range(3)]


def test_a_single_solve_lets_its_error_through(kind, mock_https, orvane_log):
    kind.script(mock_https, FAILURE)
    with pytest.raises(RuntimeError) as info:
        solve(one_hot_model(), kind.client(mock_https))
    assert str(info.value) == FAILURE_TEXT
    assert orvane_log(logging.ERROR) == []


def test_an_answer_too_long_ends_the_whole_call(kind, mock_https):
    # Three variables: a fourth value is refused, also among several solves.
    kind.script(mock_https, kind.answer_of([[1, 0, 0, 1]]))
    for num_solves in (1, 3):
        with pytest.raises(RuntimeError) as info:
            solve(one_hot_model(), kind.client(mock_https), num_solves=num_solves)
        assert str(info.value) == TOO_LONG.format(3, 4)


def test_variables_an_answer_leaves_out_have_no_value(kind, mock_https):
    q = VariableGenerator().array("Binary", 3)
    model = Model(q[0] + 2 * q[1] - q[2], orvane.one_hot(q))
    kind.script(mock_https, kind.answer_of([[1]]))
    result = solve(model, kind.client(mock_https), filter_solution=False)
    values = result[0].values
    assert values[q[0]] == 1.0 and q[1] not in values and q[2] not in values


def test_an_answer_without_solutions(kind, mock_https):
    kind.script(mock_https, {})
    result = solve(one_hot_model(), kind.client(mock_https))
    assert result.num_solves == 1 and len(result) == 0
    assert isinstance(result.client_result, kind.client_class.Result)


# --- dry runs, client results, times ------------------------------------------------------------------

def test_dry_runs_send_nothing(kind, mock_https, tmp_path):
    client = kind.client(mock_https)
    client.write_request_data = tmp_path / "request.json"
    kind.script(mock_https)
    result = solve(one_hot_model(), client, dry_run=True, num_solves=3)
    assert kind.posts(mock_https) == []
    assert result.num_solves == 3 and len(result) == 0 and result.client_result is None
    assert result.response_time == result.execution_time == datetime.timedelta(0)
    assert "constraints" in json.loads((tmp_path / "request.json").read_text())


def test_client_result_is_the_record_of_the_last_solve(kind, mock_https):
    first, second = kind.answer_of([[1, 0, 0]], stamps=[1.0]), kind.answer_of([[0, 0, 1]], stamps=[2.0])
    kind.script(mock_https, first, second)
    result = solve(one_hot_model(), kind.client(mock_https), num_solves=2)
    last, earlier = result.client_result, result.split[0].client_result
    assert isinstance(last, kind.client_class.Result) and isinstance(earlier, kind.client_class.Result)
    assert json.loads(str(last)) != json.loads(str(earlier))
    assert str(result.split[1].client_result) == str(last)
    assert result.client_result is not last  # a new object holding a copy, on every read


def test_times_of_the_answers(kind, mock_https):
    answers = [kind.answer_of([[1, 0, 0]]) for _ in range(2)]
    kind.script(mock_https, *answers)
    result = solve(one_hot_model(), kind.client(mock_https), num_solves=2)
    expected = sum(kind.execution_ms(a) for a in answers)
    assert result.execution_time == datetime.timedelta(milliseconds=expected)
    assert result.response_time > datetime.timedelta(0) and result.total_time >= result.response_time


def with_execution_ms(kind, answer, ms):
    if kind is VELKOR:
        return dict(answer, execution_time_ms=ms)
    return dict(answer, execution_time=dict(answer["execution_time"], annealing_time=ms))


def test_an_execution_time_beyond_the_range_of_a_duration_fails_its_solve(kind, mock_https, orvane_log):
    good = kind.answer_of([[1, 0, 0]])
    kind.script(mock_https, with_execution_ms(kind, good, 1e308), good)
    message = "the execution time of the solve is out of the range of a duration: 1e+308 ms"
    result = solve(one_hot_model(), kind.client(mock_https), num_solves=2)
    assert result.num_solves == 1 and orvane_log(logging.ERROR)[0] == f"solve 0: RuntimeError: {message}"
    # Every time of the result converts; before, these raised OverflowError.
    assert result.execution_time == datetime.timedelta(milliseconds=kind.execution_ms(good))
    assert result.response_time > datetime.timedelta(0) and result[0].time >= datetime.timedelta(0)
    assert repr(result)
    mock_https.reset()
    kind.script(mock_https, with_execution_ms(kind, good, 1e308))
    with pytest.raises(RuntimeError) as info:
        solve(one_hot_model(), kind.client(mock_https))
    assert str(info.value) == message


def test_trivial_models_call_no_service(kind, mock_https, orvane_log):
    x = VariableGenerator().scalar("Binary")
    result = solve(Model(Poly(3.0), orvane.less_equal(x, 5)), kind.client(mock_https), num_solves=2)
    assert mock_https.requests() == []
    assert orvane_log(logging.WARNING) == [TRIVIAL, TRIVIAL]
    assert len(result) == 2 and result.client_result is None and result.best.objective == 3.0


def test_velkor_time_stamps_are_each_solutions_own(mock_https):
    VELKOR.script(mock_https, VELKOR.answer_of([[1, 0, 0], [0, 0, 1]], stamps=[7.5, 3.0]))
    result = solve(one_hot_model(), VELKOR.client(mock_https), sort_solution=False)
    assert [s.time for s in result] == [datetime.timedelta(microseconds=7500), datetime.timedelta(milliseconds=3)]


ROWS = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]


@pytest.mark.parametrize("sort, stamps, expected", [
    (None, [1, 2, 3, 4, 5], [5, 4, 3]),      # sorted by the engine: the last stamp to the first solution
    (True, [1, 2, 3, 4, 5], [5, 4, 3]),
    (False, [1, 2, 3, 4, 5], [3, 4, 5]),     # unsorted: the last stamps in their order
    (None, [8], [8, 20, 20]),                # fewer stamps than solutions: the rest get the execution time
    (False, [8, 9], [8, 9, 20]),
    (None, [], [20, 20, 20]),
])
@pytest.mark.parametrize("mode", ["sync", "async"])
def test_kestrane_time_stamps(mock_https, sort, stamps, expected, mode):
    client = KESTRANE.client(mock_https)
    client.parameters.outputs.sort = sort
    answer = kestrane.answer_of(ROWS, stamps=stamps)
    answer["execution_time"]["annealing_time"] = 20.0
    if mode == "sync":
        KESTRANE.script(mock_https, answer)
    else:
        kestrane.asynchronous(client)
        kestrane.script_async(mock_https, answer)
    result = solve(one_hot_model(), client, sort_solution=False)
    assert [s.time for s in result] == [datetime.timedelta(milliseconds=t) for t in expected]
    # The record keeps the stamps as the service sent them.
    assert result.client_result.execution_time.time_stamps == [datetime.timedelta(milliseconds=t) for t in stamps]


# --- parallel_solve -------------------------------------------------------------------------------------

def parallel_cases(mock_https, seeds, failing=()):
    """One model and one client per seed, each client of its own base path (so its answers are its
    own), alternating the kinds; the services answer every assignment, or fail for the seeds in
    `failing`. Returns (models, clients)."""
    models, clients = [], []
    for seed in seeds:
        kind = (VELKOR, KESTRANE)[seed % 2]
        model = service_model(random.Random(seed))
        client = kind.client(mock_https, f"/case{seed}")
        path = f"/case{seed}"
        mock_https.reply("GET", path + kind.HEALTH, kind.module.health())
        answer = FAILURE if seed in failing else Reply(json=kind.answer_of(every_assignment(model, client)))
        mock_https.reply("POST", path + kind.SYNC, answer)
        models.append(model)
        clients.append(client)
    return models, clients


def test_parallel_solve_of_service_cases(mock_https):
    models, clients = parallel_cases(mock_https, range(4))
    results = parallel_solve(models, clients, filter_solution=False, num_solves=2)
    for model, client, result in zip(models, clients, results):
        assert result.num_solves == 2
        assert isinstance(result.client_result, type(client).Result)
        assert result.best.objective == pytest.approx(minimize(model.objective, constraints=model.constraints)[0], abs=1e-9)
        assert summary(result) == summary(solve(model, client, filter_solution=False, num_solves=2))


def test_a_parallel_case_whose_solves_all_fail_gives_none(mock_https, orvane_log):
    models, clients = parallel_cases(mock_https, range(2), failing={0})
    results = parallel_solve(models, clients)
    assert results[0] is None and results[1].best.feasible
    assert orvane_log(logging.ERROR)[-1] == "parallel 0: all solves failed. None will be put in the result."
    assert f"solve 0: RuntimeError: {FAILURE_TEXT}" in orvane_log(logging.ERROR)


def test_parallel_dry_runs(mock_https, tmp_path):
    models, clients = parallel_cases(mock_https, range(2))
    for k, client in enumerate(clients):
        client.write_request_data = tmp_path / f"{k}.json"
    results = parallel_solve(models, clients, dry_run=True)
    assert [len(r) for r in results] == [0, 0] and all(r.client_result is None for r in results)
    assert mock_https.requests("POST") == []
    assert all((tmp_path / f"{k}.json").exists() for k in range(2))


def test_the_thread_count_does_not_change_the_results(mock_https, restore_threads):
    models, clients = parallel_cases(mock_https, range(4))

    def run():
        solved = [summary(solve(m, c, filter_solution=False)) for m, c in zip(models, clients)]
        return solved, [summary(r) for r in parallel_solve(models, clients, filter_solution=False)]

    default = run()
    orvane.set_num_threads(1)
    assert run() == default
    assert default[0] == default[1]


# --- Ctrl-C ------------------------------------------------------------------------------------------------

CHILD = textwrap.dedent("""
    import sys
    import orvane
    url, kind = sys.argv[1], sys.argv[2]
    client = (orvane.VelkorClient if kind == "velkor" else orvane.KestraneClient)("t", url)
    q = orvane.VariableGenerator().array("Binary", 3)
    model = orvane.Model(q[0] + 2 * q[1] - q[2], orvane.one_hot(q))
    print("ready", flush=True)
    try:
        orvane.solve(model, client, num_solves=3)
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
""")


def test_ctrl_c_ends_repeated_solves(kind, mock_https):
    good = kind.answer_of([[1, 0, 0]])
    kind.script(mock_https, good, Reply(json=good, delay=60))
    with interruptible_child(CHILD, mock_https.url, kind.name, env=mock_https.environment()) as child:
        assert child.stdout.readline().strip() == "ready"
        # Until the second solve waits for its answer (real waits: the Ctrl-C comes from outside).
        mock_https.wait_for_requests("POST", kind.SYNC, count=2)
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "KeyboardInterrupt"
        assert child.wait(timeout=20) == 0
    assert len(kind.posts(mock_https)) == 2
