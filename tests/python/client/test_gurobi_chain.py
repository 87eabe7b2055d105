"""GurobiClient as a kind of `solve` and `parallel_solve`: on the stand-in library, the intermediate
model reaching the library, the best solution and the pool mapped back with their times, dry runs,
trivial models and the accounting of failed solves; on the real library, the licence refusal
surfacing unchanged; on the real library (where an environment is granted) and through gurobipy,
the brute-force optimum and pool, and the optimal tours of TSPLIB's burma14."""

import datetime
import itertools
import json
import logging
import math
import pathlib
import textwrap

import numpy as np
import pytest

import orvane
from support.brute_force import brute_force, minimize
from support.child_interpreter import run_child_python
from support.gurobi import (gurobipy_client, gurobipy_standin, licence_refusal, model_calls,  # noqa: F401
                            real_library_path, solving_library, standin, standin_client, standin_library)
from support.results import by_id, same_with_one_thread_and_all

RUNTIME = datetime.timedelta(milliseconds=250)
REFUSAL = "failed to call Gurobi C API GRBoptimize(model_.get()):10001: stand-in: refused"


@pytest.fixture
def problem(gen):
    """x0, x1 binary and n integer in [0, 5]: a model whose intermediate form keeps them as they
    are, as library columns 0, 1 and 2."""
    x = gen.array("Binary", 2)
    n = gen.scalar("Integer", bounds=(0, 5), name="n")
    return x, n, orvane.Model(x[0] - x[1] * n - 7 * x[0] * n, orvane.less_equal(x[0] + n, 5))


def pool(standin, solutions):
    """An optimisation that ends with these (objective, columns) solutions, the best first."""
    standin.set_array("X", solutions[0][1])
    standin.set_dbl("ObjVal", solutions[0][0])
    standin.set_int("SolCount", len(solutions))
    for k, (objective, columns) in enumerate(solutions):
        standin.set_dbl(f"PoolObjVal#{k}", objective)
        standin.set_array(f"Xn#{k}", columns)


def test_the_best_solution_and_the_pool_map_back_with_their_times(standin, standin_client, problem):
    x, n, model = problem
    pool(standin, [(-27.0, [1.0, 0.0, 4.0]), (-2.0, [0.0, 1.0, 2.0]), (0.0, [0.0, 0.0, 5.0])])
    for where, value in [(3, 0.0), (4, -2.0), (5, -27.0)]:
        standin.report(where, value)
    result = orvane.solve(model, standin_client, sort_solution=False)
    # The intermediate model reached the library as it is: three columns and the constraint.
    calls = model_calls(standin.trace())
    assert calls[:3] == ["GRBnewmodel", "GRBaddvars [-inf,-inf,0] [inf,inf,5] BBI", "GRBaddconstr [0,2] [1,1] < 5 ''"]
    assert [by_id(s.values) for s in result] == [{0: 1.0, 1: 0.0, 2: 4.0}, {0: 0.0, 1: 1.0, 2: 2.0}, {0: 0.0, 1: 0.0, 2: 5.0}]
    assert [s.objective for s in result] == [-27.0, -2.0, 0.0]
    assert [s.feasible for s in result] == [True, True, True]
    # Each solution is stamped when the library first reported an objective at least as good.
    trace = dict(result.client_result.time_stamps)
    assert [s.time for s in result] == [trace[-27.0], trace[-2.0], trace[0.0]]
    assert result.execution_time == RUNTIME
    assert datetime.timedelta(0) < result.response_time < datetime.timedelta(seconds=10)
    assert isinstance(result.client_result, orvane.GurobiClient.Result)
    assert result.client_result is not result.client_result
    assert result.client_result.obj_val == -27.0


def test_a_solve_without_a_solution_keeps_its_record(standin, standin_client, problem):
    _, _, model = problem
    standin.set_int("Status", 3)
    result = orvane.solve(model, standin_client)
    assert result.num_solves == 1 and len(result) == 0
    assert result.client_result.status is orvane.GurobiClient.Result.OptimizationStatusCode.Infeasible
    assert result.execution_time == RUNTIME


def test_a_pool_of_one_and_a_pool_not_read(standin, standin_client, problem):
    _, _, model = problem
    pool(standin, [(-27.0, [1.0, 0.0, 4.0])])
    assert len(orvane.solve(model, standin_client)) == 1
    pool(standin, [(-27.0, [1.0, 0.0, 4.0]), (-2.0, [0.0, 1.0, 2.0])])
    standin.unavailable("Xn#1")
    result = orvane.solve(model, standin_client)
    assert [by_id(s.values) for s in result] == [{0: 1.0, 1: 0.0, 2: 4.0}]
    assert [s.time for s in result] == [RUNTIME]


def test_dry_runs_build_and_write_the_model_every_time(standin, standin_client, problem, tmp_path):
    _, _, model = problem
    standin_client.write_request_data = str(tmp_path / "model.lp")
    result = orvane.solve(model, standin_client, dry_run=True, num_solves=2)
    assert result.num_solves == 2 and len(result) == 0 and result.client_result is None
    trace = standin.trace()
    assert "GRBoptimize" not in trace
    assert [line for line in trace if line.startswith("GRBwrite")] == [f"GRBwrite {tmp_path / 'model.lp'}"] * 2
    assert standin.models_alive() == 0


def test_a_trivial_model_calls_no_library(standin, standin_client, gen, orvane_log):
    x = gen.scalar("Binary")
    result = orvane.solve(orvane.Model(x * 0 + 2, orvane.less_equal(x, 3)), standin_client, num_solves=3)
    assert standin.trace() == []
    assert len(orvane_log(min_level=logging.WARNING)) == 3
    assert len(result) == 3 and result.client_result is None
    assert all(by_id(s.values) == {} and s.time == datetime.timedelta(0) and s.objective == 2.0 for s in result)


def test_a_failed_solve_among_several_is_logged_and_skipped(standin, standin_client, problem, orvane_log):
    _, _, model = problem
    pool(standin, [(-27.0, [1.0, 0.0, 4.0])])
    standin.fail("GRBoptimize", 10001, occurrence=1)
    result = orvane.solve(model, standin_client, num_solves=3)
    assert orvane_log(min_level=logging.ERROR) == [f"solve 1: RuntimeError: {REFUSAL}", "1 cases out of 3 solves failed"]
    assert result.num_solves == 2 and len(result) == 2
    assert result.execution_time == 2 * RUNTIME
    assert standin.trace().count("GRBoptimize") == 3 and standin.models_alive() == 0


@pytest.mark.parametrize("num_solves", [1, 2])
def test_when_every_solve_fails_the_call_fails(standin, standin_client, problem, orvane_log, num_solves):
    _, _, model = problem
    standin.fail("GRBoptimize", 10001)
    with pytest.raises(RuntimeError) as failure:
        orvane.solve(model, standin_client, num_solves=num_solves)
    if num_solves == 1:
        # A single solve's error reaches the caller unchanged.
        assert str(failure.value) == REFUSAL and orvane_log(min_level=logging.ERROR) == []
    else:
        assert str(failure.value) == "all solves failed"
        assert orvane_log(min_level=logging.ERROR) == [f"solve {i}: RuntimeError: {REFUSAL}" for i in range(2)]


def test_parallel_cases_and_their_failures(standin, standin_client, problem, orvane_log):
    _, _, model = problem
    pool(standin, [(-27.0, [1.0, 0.0, 4.0])])
    standin.fail("GRBoptimize", 10001, occurrence=1)
    first, second = orvane.parallel_solve(model, [standin_client, standin_client], num_solves=[1, 2], concurrency=1)
    assert first.num_solves == second.num_solves == 1
    assert orvane_log(min_level=logging.ERROR) == [f"solve 0: RuntimeError: {REFUSAL}", "parallel 1: 1 cases out of 2 tries failed"]


def test_parallel_results_do_not_depend_on_the_thread_count(standin, standin_client, problem, restore_threads):
    _, _, model = problem
    pool(standin, [(-27.0, [1.0, 0.0, 4.0]), (-2.0, [0.0, 1.0, 2.0])])

    single = same_with_one_thread_and_all(lambda: orvane.parallel_solve([model] * 4, standin_client, num_solves=2))
    assert single[0] == single[3] and len(single[0]) == 4
    assert standin.models_alive() == 0


# ---- the real library -----------------------------------------------------------------------------


def test_the_real_librarys_refusal_surfaces_through_solve(problem):
    _, _, model = problem
    reason = licence_refusal()
    if reason is None:
        pytest.skip("the real library grants environments here")
    client = orvane.GurobiClient(real_library_path())
    with pytest.raises(RuntimeError) as info:
        orvane.solve(model, client)
    assert str(info.value) == reason


def test_the_library_solves_to_the_brute_force_minimum(solving_library, problem):
    _, _, model = problem
    result = orvane.solve(model, orvane.GurobiClient(solving_library))
    best, argmins = minimize(model.objective, constraints=model.constraints)
    assert result.best.feasible and result.best.objective == pytest.approx(best, abs=1e-6)
    assert by_id(result.best.values) in argmins


def test_the_pool_maps_back_to_the_best_assignments(solving_library, problem):
    _, _, model = problem
    client = orvane.GurobiClient(solving_library)
    client.parameters.pool_search_mode = 2
    client.parameters.pool_solutions = 5
    result = orvane.solve(model, client)
    rows, values, feasible = brute_force(model.objective, constraints=model.constraints)
    value_of = {tuple(row): value for row, value, ok in zip(rows, values, feasible) if ok}
    assert len(result) == 5
    assert [s.objective for s in result] == pytest.approx(sorted(value_of.values())[:5], abs=1e-6)
    for solution in result:
        assignment = by_id(solution.values)
        assert solution.feasible
        assert value_of[tuple(assignment[i] for i in range(rows.shape[1]))] == pytest.approx(solution.objective)


PARALLEL_CHILD = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, {tests!r})
    import orvane
    from support.brute_force import minimize
    from support.gurobi import load_gurobipy_standin
    from support.results import by_id
    gen = orvane.VariableGenerator()
    x = gen.array("Binary", 3)
    n = gen.array("Integer", 2, bounds=(-2, 3))
    models = [
        orvane.Model(x[0] - 2 * x[1] + 3 * n[0] - n[1],
                     orvane.ConstraintList([orvane.less_equal(x[0] + x[1] + x[2], 2), orvane.greater_equal(n[0] + n[1], 1)])),
        orvane.Model(x[0] * x[1] - x[0] - x[1] + (n[0] - 1) * (n[0] - 1)),
        orvane.Model(2 * x[0] * x[1] - 3 * x[2] + n[0] * n[1] + n[1], orvane.equal_to(x[0] + x[1] + x[2], 2)),
        orvane.Model(-x[0] - x[1] - n[0], orvane.ConstraintList([orvane.less_equal(n[0] * n[0] + x[0] * x[1], 4),
                                                                 orvane.less_equal(x[1] + n[1], 1)])),
    ]
    client = orvane.GurobiClient(load_gurobipy_standin(orvane._testing.gurobi_standin_path()))
    client.parameters.log_to_console = False
    results = orvane.parallel_solve(models, client, num_solves=2)
    rows = []
    for model, result in zip(models, results):
        best, argmins = minimize(model.objective, constraints=model.constraints)
        rows.append([result.num_solves, result.best.feasible, result.best.objective, best,
                     by_id(result.best.values) in argmins])
    print(json.dumps(rows))
""")


# The gurobipy stand-in takes the interpreter lock on the pool workers: a parallel_solve that
# waited for its cases holding the lock would never end, so the cases run in a child interpreter.
def test_parallel_cases_through_gurobipy_reach_the_brute_force_minimum():
    tests = str(pathlib.Path(__file__).resolve().parents[2])
    child = run_child_python(PARALLEL_CHILD.format(tests=tests), timeout=120)
    assert child.returncode == 0, child.stderr
    rows = json.loads(child.stdout.splitlines()[-1])
    assert len(rows) == 4
    for num_solves, feasible, objective, best, among_minima in rows:
        assert num_solves == 2 and feasible and among_minima
        assert objective == pytest.approx(best, abs=1e-6)


# ---- TSPLIB burma14 ---------------------------------------------------------------------------------

# The 14 cities of burma14 as (latitude, longitude) in TSPLIB's GEO form: degrees, then minutes
# after the decimal point.
BURMA14 = [(16.47, 96.10), (16.47, 94.44), (20.09, 92.54), (22.39, 93.37), (25.23, 97.24), (22.00, 96.05),
           (20.47, 97.02), (17.20, 96.29), (16.30, 97.38), (14.05, 98.12), (16.53, 97.38), (21.52, 95.59),
           (19.41, 97.13), (20.09, 94.55)]
BURMA14_OPTIMUM = 3323


def geo_distance(a, b):
    """TSPLIB's GEO distance of two cities: kilometres on the idealised sphere, rounded as TSPLIB
    does."""
    def radians(x):
        degrees = int(x)
        return 3.141592 * (degrees + 5.0 * (x - degrees) / 3.0) / 180.0

    (lat_a, lon_a), (lat_b, lon_b) = [(radians(lat), radians(lon)) for lat, lon in (a, b)]
    q1, q2, q3 = math.cos(lon_a - lon_b), math.cos(lat_a - lat_b), math.cos(lat_a + lat_b)
    return int(6378.388 * math.acos(0.5 * ((1.0 + q1) * q2 - (1.0 - q1) * q3)) + 1.0)


def burma14_distances():
    n = len(BURMA14)
    return np.array([[0 if i == j else geo_distance(BURMA14[i], BURMA14[j]) for j in range(n)] for i in range(n)])


def shortest_tour_length(d):
    """Held and Karp's dynamic programme over the subsets of cities, the tour starting at city 0."""
    n = len(d)
    best = np.full((1 << (n - 1), n - 1), np.inf)
    for j in range(n - 1):
        best[1 << j, j] = d[0, j + 1]
    for subset in range(1, 1 << (n - 1)):
        ends = best[subset]
        if not np.isfinite(ends).any():
            continue
        # The shortest way on to each city k: from the best end j of the subset's paths.
        onward = (ends[:, None] + d[1:, 1:]).min(axis=0)
        for k in range(n - 1):
            if not subset & (1 << k):
                extended = subset | (1 << k)
                best[extended, k] = min(best[extended, k], onward[k])
    return (best[-1] + d[1:, 0]).min()


def test_the_burma14_distances_give_the_known_optimum():
    assert shortest_tour_length(burma14_distances()) == BURMA14_OPTIMUM


def test_the_position_formulation_of_burma14_solves_to_its_optimal_tour(gurobipy_client):
    d = burma14_distances()
    n = len(d)
    gen = orvane.VariableGenerator()
    # x[i, p]: city i is visited at position p.
    x = gen.array("Binary", (n, n))
    length = orvane.sum([d[i, j] * x[i, p] * x[j, (p + 1) % n]
                         for p, i, j in itertools.product(range(n), range(n), range(n)) if i != j])
    constraints = orvane.ConstraintList([orvane.equal_to(x[i, :].sum(), 1) for i in range(n)] +
                                        [orvane.equal_to(x[:, p].sum(), 1) for p in range(n)])
    # One thread: Gurobi's parallel search takes twice the processor time to the same tour, and
    # longer on a machine whose cores the other tests keep busy.
    gurobipy_client.parameters.threads = 1
    result = orvane.solve(orvane.Model(length, constraints), gurobipy_client)
    assert result.client_result.status == orvane.GurobiClient.Result.OptimizationStatusCode.Optimal
    assert result.best.objective == BURMA14_OPTIMUM
    for solution in result:
        assignment = np.array(x.evaluate(solution.values))
        # Every solution is a tour: one city per position, each city once, of the length it is given.
        assert solution.feasible
        assert sorted(assignment.sum(axis=0)) == sorted(assignment.sum(axis=1)) == [1] * n
        tour = assignment.argmax(axis=0)
        assert sorted(tour) == list(range(n))
        assert sum(d[tour[p], tour[(p + 1) % n]] for p in range(n)) == solution.objective >= BURMA14_OPTIMUM
