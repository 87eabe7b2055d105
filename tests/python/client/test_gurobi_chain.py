"""GurobiClient as a kind of `solve` and `parallel_solve`: on the stand-in library, the intermediate
model reaching the library, the best solution and the pool mapped back with their times, dry runs,
trivial models and the accounting of failed solves; on the real library, the licence refusal
surfacing unchanged and (where an environment is granted) the brute-force optimum."""

import datetime
import logging

import pytest

import orvane
from support.brute_force import minimize
from support.gurobi import (licence_refusal, model_calls, real_library_path, require_environment, standin,  # noqa: F401
                            standin_client, standin_library)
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


def test_a_trivial_model_calls_no_library(standin, standin_client, gen, log):
    x = gen.scalar("Binary")
    result = orvane.solve(orvane.Model(x * 0 + 2, orvane.less_equal(x, 3)), standin_client, num_solves=3)
    assert standin.trace() == []
    assert len(log(logging.WARNING)) == 3
    assert len(result) == 3 and result.client_result is None
    assert all(by_id(s.values) == {} and s.time == datetime.timedelta(0) and s.objective == 2.0 for s in result)


def test_a_failed_solve_among_several_is_logged_and_skipped(standin, standin_client, problem, log):
    _, _, model = problem
    pool(standin, [(-27.0, [1.0, 0.0, 4.0])])
    standin.fail("GRBoptimize", 10001, occurrence=1)
    result = orvane.solve(model, standin_client, num_solves=3)
    assert log(logging.ERROR) == [f"solve 1: RuntimeError: {REFUSAL}", "1 cases out of 3 solves failed"]
    assert result.num_solves == 2 and len(result) == 2
    assert result.execution_time == 2 * RUNTIME
    assert standin.trace().count("GRBoptimize") == 3 and standin.models_alive() == 0


@pytest.mark.parametrize("num_solves", [1, 2])
def test_when_every_solve_fails_the_call_fails(standin, standin_client, problem, log, num_solves):
    _, _, model = problem
    standin.fail("GRBoptimize", 10001)
    with pytest.raises(RuntimeError) as failure:
        orvane.solve(model, standin_client, num_solves=num_solves)
    if num_solves == 1:
        # A single solve's error reaches the caller unchanged.
        assert str(failure.value) == REFUSAL and log(logging.ERROR) == []
    else:
        assert str(failure.value) == "all solves failed"
        assert log(logging.ERROR) == [f"solve {i}: RuntimeError: {REFUSAL}" for i in range(2)]


def test_parallel_cases_and_their_failures(standin, standin_client, problem, log):
    _, _, model = problem
    pool(standin, [(-27.0, [1.0, 0.0, 4.0])])
    standin.fail("GRBoptimize", 10001, occurrence=1)
    first, second = orvane.parallel_solve(model, [standin_client, standin_client], num_solves=[1, 2], concurrency=1)
    assert first.num_solves == second.num_solves == 1
    assert log(logging.ERROR) == [f"solve 0: RuntimeError: {REFUSAL}", "parallel 1: 1 cases out of 2 tries failed"]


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


def test_the_real_library_solves_to_the_brute_force_minimum(problem):
    require_environment()
    _, _, model = problem
    result = orvane.solve(model, orvane.GurobiClient(real_library_path()))
    best, argmins = minimize(model.objective, constraints=model.constraints)
    assert result.best.feasible and result.best.objective == pytest.approx(best, abs=1e-6)
    assert by_id(result.best.values) in argmins
