"""`orvane.solve` and `parallel_solve` with ToshibaSQBM2Client against the mock SQBM+ service: the
request that the chain sends, the brute-force optimum mapped back to the user's variables, and how
an answer's runs become solutions, time stamps and timings."""

import datetime
import io
import itertools
import logging
import math

import h5py
import pytest

import orvane
from support import toshiba
from support.mock_https import Reply
from support.polys import value_at


@pytest.fixture
def client(mock_https):
    return orvane.ToshibaSQBM2Client(token="secret", url=mock_https.url)


def feasible_minimum(objective, constraints, variables):
    """The least objective over the assignments that satisfy every constraint (a predicate)."""
    best = None
    for point in itertools.product((0, 1), repeat=len(variables)):
        assignment = {v.id: x for v, x in zip(variables, point)}
        if all(holds(assignment) for holds in constraints):
            value = value_at(objective, assignment)
            best = value if best is None else min(best, value)
    return best


def value_of(solution, variable):
    """The value of a variable in a solution, None when it has none."""
    try:
        value = solution.values[variable]
    except KeyError:
        return None
    return None if math.isnan(value) else value


def rows_of(body):
    """The constraint rows of a constrained HDF5 body: [({index: coefficient}, lower, upper)]."""
    with h5py.File(io.BytesIO(body), "r") as f:
        coeff = f["constraints/coeff"]
        data, indices, indptr = coeff["data"][()], coeff["indices"][()], coeff["indptr"][()]
        lower, upper = f["constraints/lower/data"][()], f["constraints/upper/data"][()]
    return [({int(indices[k]): float(data[k]) for k in range(indptr[r], indptr[r + 1])}, float(lower[r]), float(upper[r]))
            for r in range(len(indptr) - 1)]


def sent_body(client, model, tmp_path):
    """The request body that a solve of the model sends (by a dry run through orvane.solve)."""
    client.write_request_data = tmp_path / "request.bin"
    assert len(orvane.solve(model, client, dry_run=True)) == 0
    client.write_request_data = None
    return (tmp_path / "request.bin").read_bytes()


def test_qubo_optimum_maps_back(client, mock_https, tmp_path):
    q = orvane.VariableGenerator().array("Binary", 4)
    objective = 3 * q[0] * q[1] - 2 * q[1] * q[2] + q[3] - 2 * q[0] + 1
    one_hot = orvane.equal_to(q[0] + q[1] + q[2], 1)
    model = orvane.Model(objective, one_hot)
    terms = toshiba.qubo_of(sent_body(client, model, tmp_path))
    value, point = toshiba.brute_force_qubo(terms)
    toshiba.script(mock_https, toshiba.answer_of(point, value=value))
    result = orvane.solve(model, client)
    expected = feasible_minimum(objective, [lambda a: a[0] + a[1] + a[2] == 1], list(q))
    assert result.best.feasible and result.best.objective == pytest.approx(expected)
    assert value_at(objective, {v.id: result.best.values[v] for v in q}) == pytest.approx(expected)
    (post,) = mock_https.requests("POST")
    assert post.path == "/solver/qubo"


def test_qplib_rows_optimum_maps_back(client, mock_https, tmp_path):
    q = orvane.VariableGenerator().array("Binary", 4)
    objective = -q[0] - q[1] - q[2] - 2 * q[3] + 3 * q[0] * q[3]
    model = orvane.Model(objective, orvane.ConstraintList([orvane.less_equal(q[0] + q[1] + q[3], 2),
                                                            orvane.greater_equal(q[2] + q[3], 1)]))
    client.solver = "Qplib"
    mock_https.reply("GET", "/version", Reply(json={"version": "2.0.0"}))
    body = sent_body(client, model, tmp_path)
    terms = {key: c / 2 for key, c in toshiba.qubo_of(body).items()}  # the objective goes doubled
    rows = rows_of(body)
    n = 1 + max(i for key in terms for i in key)
    best = None
    for point in itertools.product((0, 1), repeat=n):
        if all(lo <= sum(c * point[i] for i, c in row.items()) <= up for row, lo, up in rows):
            value = sum(c * math.prod(point[i] for i in key) for key, c in terms.items())
            if best is None or value < best[0]:
                best = (value, list(point))
    toshiba.script(mock_https, toshiba.answer_of(best[1], value=best[0]), kind="qplib")
    result = orvane.solve(model, client)
    expected = feasible_minimum(objective, [lambda a: a[0] + a[1] + a[3] <= 2, lambda a: a[2] + a[3] >= 1], list(q))
    assert result.best.feasible and result.best.objective == pytest.approx(expected)


def test_runs_become_solutions(client, mock_https):
    q = orvane.VariableGenerator().array("Binary", 3)
    answer = toshiba.answer_of([1, 0, 1, 1, 0], time=1.5, others=[([1], 0.0), ([0, 0, 0], 0.0)])
    toshiba.script(mock_https, answer)
    result = orvane.solve(orvane.Model(q[0] * q[1] + q[2] - q[0]), client)
    values = sorted((tuple(value_of(s, v) for v in q) for s in result.solutions), key=str)
    # The own run cut to three variables, a run with one value, a full run.
    assert values == [(0.0, 0.0, 0.0), (1.0, 0.0, 1.0), (1.0, None, None)]
    assert len(result.solutions) == 3
    assert all(s.time == datetime.timedelta(milliseconds=1500) for s in result.solutions)
    assert result.execution_time == datetime.timedelta(milliseconds=1500)
    assert result.response_time > datetime.timedelta(0)
    assert result.client_result.runs == 3 and result.client_result.id == "job-1"
    assert isinstance(result.client_result, orvane.ToshibaSQBM2Client.Result)


def test_a_short_result_leaves_variables_without_value(client, mock_https):
    q = orvane.VariableGenerator().array("Binary", 3)
    toshiba.script(mock_https, toshiba.answer_of([1]))
    result = orvane.solve(orvane.Model(q[0] * q[1] + q[2]), client)
    (solution,) = result.solutions
    assert [value_of(solution, v) for v in q] == [1, None, None]


def test_an_empty_answer_has_no_solutions_but_keeps_its_record(client, mock_https):
    q = orvane.VariableGenerator().array("Binary", 2)
    toshiba.script(mock_https, {})
    result = orvane.solve(orvane.Model(q[0] * q[1] + q[0] + 5), client)
    assert len(result.solutions) == 0 and result.num_solves == 1
    assert result.client_result.value == 5  # the constant, added back


def test_an_empty_result_with_other_runs(client, mock_https):
    q = orvane.VariableGenerator().array("Binary", 2)
    toshiba.script(mock_https, toshiba.answer_of([], others=[([1, 1], 0.0)]))
    result = orvane.solve(orvane.Model(q[0] * q[1] - q[0]), client)
    assert len(result.solutions) == 2


def test_dry_run_sends_nothing(client, mock_https, tmp_path):
    q = orvane.VariableGenerator().array("Binary", 2)
    result = orvane.solve(orvane.Model(q[0] * q[1]), client, dry_run=True, num_solves=2)
    assert len(result.solutions) == 0 and result.client_result is None and mock_https.requests() == []


def test_one_failed_solve_among_several(client, mock_https, orvane_log):
    q = orvane.VariableGenerator().array("Binary", 2)
    toshiba.script(mock_https, Reply(status=500, body="busy"), toshiba.answer_of([1, 0]))
    result = orvane.solve(orvane.Model(q[0] * q[1] - q[0]), client, num_solves=2)
    assert result.num_solves == 1
    assert orvane_log(logging.ERROR) == ["solve 0: RuntimeError: 500: Internal Server Error, busy",
                                         "1 cases out of 2 solves failed"]


def test_a_single_failed_solve_raises(client, mock_https):
    q = orvane.VariableGenerator().array("Binary", 2)
    toshiba.script(mock_https, Reply(body="not json"))
    with pytest.raises(RuntimeError, match="^Failed to parse JSON response: not json$"):
        orvane.solve(orvane.Model(q[0] * q[1] - q[0]), client)


def test_qplib_asks_the_version_once_before_converting(client, mock_https):
    gen = orvane.VariableGenerator()
    x, b = gen.array("Real", 2, bounds=(0, 2)), gen.array("Binary", 1)
    toshiba.script(mock_https, toshiba.answer_of([1, 1, 1]), kind="qplib", version="2.1.0")
    client.solver = "Qplib"
    result = orvane.solve(orvane.Model(x[0] * b[0] - x[1], orvane.less_equal(x[0] + x[1], 3)), client, num_solves=2)
    assert len(mock_https.requests("GET", "/version")) == 1
    posts = mock_https.requests("POST")
    assert len(posts) == 2 and posts[0].body.startswith(b"QPLIB_\nQGL\n")
    assert result.num_solves == 2


def test_parallel_solve(client, mock_https):
    q = orvane.VariableGenerator().array("Binary", 2)
    toshiba.script(mock_https, toshiba.answer_of([0, 1]))
    results = orvane.parallel_solve([orvane.Model(q[0] * q[1] - q[1]), orvane.Model(q[0] - q[1])], [client, client])
    assert [r.best.objective for r in results] == [-1, -1]


def test_request_files_built_on_many_threads_at_once(client, tmp_path):
    # Every HDF5 file is built under one lock; cases of parallel_solve build theirs on pool threads.
    gen = orvane.VariableGenerator()
    q = gen.array("Binary", 30)
    models = [orvane.Model((q[k:] * q[:30 - k]).sum() - q[k]) for k in range(1, 17)]
    results = orvane.parallel_solve(models, client, dry_run=True)
    assert len(results) == 16 and all(len(r) == 0 for r in results)
