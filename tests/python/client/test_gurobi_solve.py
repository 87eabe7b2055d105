"""GurobiClient.solve (and its dry runs) and GurobiClient.tune: which overload runs, what reaches
the Gurobi library (the stand-in records every call), the files written, every error, and Ctrl-C.

The real library of gurobipy refuses environments outside gurobipy for want of a licence: its
refusal is checked to surface unchanged, and the tests that need an environment (brute-force
comparisons, pools, tuning, model files, the size limit) are skipped on exactly that refusal. The
same tests run through the gurobipy stand-in, which solves with gurobipy's own licence."""

import ctypes.util
import datetime
import json
import math
import pathlib
import re
import signal
import textwrap
import time
import warnings

import numpy as np
import pytest

import orvane
from support.brute_force import brute_force, evaluate_rows, feasible_rows, minimize, minimize_mixed
from support.child_interpreter import interruptible_child
from support.gurobi import (Standin, gurobipy_client, gurobipy_standin, licence_refusal, market_split,  # noqa: F401
                            model_calls, real_library_path, solving_library, standin, standin_client,
                            standin_library)
from support.printer import pretty_text
from support.ticker import ticking

Status = orvane.GurobiClient.Result.OptimizationStatusCode
MATRIX_WARNING = "the first variable id in the matrix is not 0, which may cause an inefficiency in the solver."


@pytest.fixture
def problem(gen):
    """x0, x1 binary, n integer in [0, 5], an objective and a constraint over them."""
    x = gen.array("Binary", 2)
    n = gen.scalar("Integer", bounds=(0, 5), name="n")
    return x, n, 2 * x[0] * x[1] - 3 * x[0] + n, orvane.less_equal(x[0] + n, 3)


def optimised(trace):
    return "GRBoptimize" in trace


# ---- overloads ------------------------------------------------------------------------------------


def test_solve_dispatches_on_its_arguments(standin, standin_client, problem):
    _, _, objective, constraint = problem
    calls = [
        (lambda c: c.solve(objective), True, True),
        (lambda c: c.solve(objective, False), True, True),
        (lambda c: c.solve(objective=objective, dry_run=False), True, True),
        (lambda c: c.solve(constraint=constraint), True, False),
        (lambda c: c.solve(orvane.ConstraintList([constraint])), True, False),
        (lambda c: c.solve(objective, constraint), True, True),
        (lambda c: c.solve(constraint=constraint, objective=objective), True, True),
        (lambda c: c.solve(objective, True), False, True),
        (lambda c: c.solve(objective=objective, dry_run=True), False, True),
        (lambda c: c.solve(constraint, dry_run=True), False, False),
        (lambda c: c.solve(objective, constraint, True), False, True),
    ]
    for call, solves, has_objective in calls:
        standin.reset()
        result = call(standin_client)
        trace = standin.trace()
        assert optimised(trace) is solves
        assert isinstance(result, orvane.GurobiClient.Result) if solves else result is None
        assert any(line.startswith("GRBsetdblattrelement Obj") for line in trace) is has_objective


@pytest.mark.parametrize("call", [
    lambda c, o, k: c.solve(o, 1),
    lambda c, o, k: c.solve(o, 0),
    lambda c, o, k: c.solve(o, None),
    lambda c, o, k: c.solve(o, np.bool_(True)),
    lambda c, o, k: c.solve(k, o),
    lambda c, o, k: c.solve(None),
    lambda c, o, k: c.solve(o, None, False),
    lambda c, o, k: c.solve(),
    lambda c, o, k: c.tune(o, dry_run=True),
    lambda c, o, k: c.tune(None),
    lambda c, o, k: c.solve(o.as_dict()),
])
def test_arguments_that_fit_no_overload_are_a_type_error(standin, standin_client, problem, call):
    _, _, objective, constraint = problem
    with pytest.raises(TypeError):
        call(standin_client, objective, constraint)
    assert standin.trace() == []


def test_a_single_constraint_is_a_list_of_one(standin, standin_client, problem):
    _, _, objective, constraint = problem
    standin_client.solve(objective, constraint)
    single = model_calls(standin.trace())
    standin.reset()
    standin_client.solve(objective, orvane.ConstraintList([constraint]))
    assert model_calls(standin.trace()) == single
    assert "GRBaddconstr [0,2] [1,1] < 3 ''" in single


def test_the_constraints_alone_solve_an_empty_objective(standin, standin_client, problem):
    _, _, _, constraint = problem
    standin_client.solve(constraint)
    # Columns run from id 0 to the largest id used; x1 is one though no term has it.
    assert model_calls(standin.trace()) == ["GRBnewmodel", "GRBaddvars [-inf,-inf,0] [inf,inf,5] BBI",
                                            "GRBaddconstr [0,2] [1,1] < 3 ''", "GRBsetcallbackfunc", "GRBoptimize"]


def test_the_translation_reaches_the_library_call_by_call(standin, standin_client, gen):
    x = gen.array("Binary", 2)
    n = gen.scalar("Integer", bounds=(0, 5), name="n")
    r = gen.scalar("Real", bounds=(-1, 1), name="r")
    objective = x[0] * x[1] + n * n - 2 * r + 4
    constraints = orvane.ConstraintList([
        orvane.less_equal(x[0] + 2 * n, 7),
        orvane.equal_to(x[0] * x[1] + r, 1),
        orvane.clamp(n + r, (1, 3)),
    ])
    standin_client.solve(objective, constraints)
    calls = model_calls(standin.trace())
    assert calls[:5] == [
        "GRBnewmodel",
        "GRBaddvars [-inf,-inf,0,-1] [inf,inf,5,1] BBIC",
        "GRBaddconstr [0,2] [1,2] < 7 ''",
        # The stand-in reports Gurobi 9.1, which takes no quadratic equality.
        "GRBaddqconstr [3] [1] [0] [1] [1] < 1 ''",
        "GRBaddqconstr [3] [1] [0] [1] [1] > 1 ''",
    ]
    assert calls[5:7] == ["GRBaddconstr [2,3] [1,1] < 3 ''", "GRBaddconstr [2,3] [1,1] > 1 ''"]
    assert sorted(line for line in calls if line.startswith("GRBsetdblattr")) == [
        "GRBsetdblattr ObjCon 4", "GRBsetdblattrelement Obj 3 -2"]
    assert [line for line in calls if line.startswith("GRBaddqpterms")] in (
        ["GRBaddqpterms [0,2] [1,2] [1,1]"], ["GRBaddqpterms [2,0] [2,1] [1,1]"])


def test_a_matrix_objective_warns_when_its_variables_do_not_start_at_zero(standin, standin_client, gen):
    gen.array("Binary", 3)
    matrix = gen.matrix("Binary", 2)
    matrix.quadratic[0, 1] = 2
    matrix.linear[0] = -1
    with pytest.warns(Warning, match=MATRIX_WARNING) as record:
        assert standin_client.solve(matrix) is not None
    assert len([w for w in record if str(w.message) == MATRIX_WARNING]) == 1
    calls = model_calls(standin.trace())
    assert calls[:3] == ["GRBnewmodel", "GRBaddvars [-inf,-inf,-inf,-inf,-inf] [inf,inf,inf,inf,inf] BBBBB",
                         "GRBsetdblattrelement Obj 3 -1"]
    assert "GRBaddqpterms [3] [4] [2]" in calls

    standin.reset()
    at_zero = orvane.VariableGenerator().matrix("Binary", 2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        standin_client.solve(at_zero, dry_run=True)
        standin_client.tune(at_zero)


def test_a_dry_run_writes_the_model_file_and_optimises_nothing(standin, standin_client, problem, tmp_path):
    _, _, objective, constraint = problem
    standin_client.solve(objective, constraint, dry_run=True)
    assert not any(line.startswith("GRBwrite") for line in standin.trace())
    standin_client.write_request_data = str(tmp_path / "model.lp")
    standin_client.write_response_data = str(tmp_path / "solution.sol")
    assert standin_client.solve(objective, constraint, dry_run=True) is None
    assert (tmp_path / "model.lp").exists()
    assert not (tmp_path / "solution.sol").exists()
    assert not optimised(standin.trace())
    assert standin.models_alive() == 0


def test_a_solve_writes_the_model_and_the_solution(standin, standin_client, problem, tmp_path):
    _, _, objective, _ = problem
    standin_client.write_request_data = str(tmp_path / "model.mps.gz")
    standin_client.write_response_data = str(tmp_path / "solution.json")
    standin_client.solve(objective)
    writes = [line for line in standin.trace() if line.startswith("GRBwrite")]
    assert writes == [f"GRBwrite {tmp_path / 'model.mps.gz'}", f"GRBwrite {tmp_path / 'solution.json'}"]
    assert standin.trace().index(writes[0]) < standin.trace().index("GRBoptimize") < standin.trace().index(writes[1])


# A finished optimisation is not lost to a solution file that cannot be written.
def test_an_unwritable_solution_file_warns_and_the_result_comes_back(standin, standin_client, problem, tmp_path):
    _, _, objective, _ = problem
    standin_client.write_response_data = str(tmp_path / "missing" / "solution.sol")
    with pytest.warns(Warning, match=r"^could not write the solution to .*GRBwrite.*:10013: stand-in: refused$"):
        result = standin_client.solve(objective)
    assert result.status == Status.Optimal


def test_tune_returns_none_and_loads_the_first_result(standin, standin_client, problem, tmp_path):
    _, _, objective, constraint = problem
    standin_client.write_request_data = str(tmp_path / "model.lp")
    standin_client.parameters.tune_time_limit = 30
    standin.set_int("TuneResultCount", 1)
    for call in (lambda c: c.tune(objective), lambda c: c.tune(constraint=constraint), lambda c: c.tune(objective, constraint)):
        standin.reset()
        standin.set_int("TuneResultCount", 1)
        assert call(standin_client) is None
        trace = standin.trace()
        assert "GRBsetdblparam TuneTimeLimit 30" in trace
        assert trace[trace.index("GRBtunemodel"):] == ["GRBtunemodel", "GRBgetintattr TuneResultCount", "GRBgettuneresult 0",
                                                       "GRBfreemodel", "GRBfreeenv"]
        assert not optimised(trace)
    assert not (tmp_path / "model.lp").exists()
    standin.reset()
    standin.set_int("TuneResultCount", 0)
    standin_client.tune(objective)
    assert not any(line.startswith("GRBgettuneresult") for line in standin.trace())


# ---- errors ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["solve", "dry run", "tune"])
def test_degrees_are_checked_before_anything_else(standin, gen, method, no_gurobi_home):
    s = gen.scalar("Ising")
    x = gen.array("Binary", 3)
    client = orvane.GurobiClient("/nonexistent/libgurobi.so")
    run = {"solve": lambda o: client.solve(o), "dry run": lambda o: client.solve(o, True), "tune": lambda o: client.tune(o)}[method]
    for objective in (s, x[0] * x[1] * x[2]):
        with pytest.raises(ValueError, match="^the degree of the objective polynomial is too high to solve$"):
            run(objective)
    # A penalty of a constraint beyond quadratic must itself be quadratic.
    standin_client = orvane.GurobiClient(standin.path)
    cubic = x[0] * x[1] * x[2]
    with pytest.raises(ValueError, match="^the degree of the penalty polynomial is too high to solve$"):
        standin_client.solve(x[0], orvane.Constraint(cubic, le=0, penalty=cubic))
    assert not optimised(standin.trace())


@pytest.fixture
def no_gurobi_home(monkeypatch):
    monkeypatch.delenv("GUROBI_HOME", raising=False)


def test_constraints_over_another_generator_are_refused(standin, standin_client, gen):
    x = gen.array("Binary", 2)
    y = orvane.VariableGenerator().array("Binary", 2)
    with pytest.raises(ValueError, match="^arithmetic operation between polynomials with different variable allocator is invalid$"):
        standin_client.solve(x[0], orvane.less_equal(y[0] + y[1], 1))
    assert standin.models_alive() == 0
    assert standin.envs_alive() == 0


def test_without_a_library_every_operation_fails(no_gurobi_home, gen):
    client = orvane.GurobiClient("/nonexistent/libgurobi.so")
    x = gen.scalar("Binary")
    for run in (lambda: client.solve(x), lambda: client.solve(x, True), lambda: client.tune(x)):
        with pytest.raises(RuntimeError, match="^could not find the Gurobi library$"):
            run()


def test_a_library_that_is_not_gurobi_fails_at_its_first_function(gen):
    wrong = ctypes.util.find_library("z")
    client = orvane.GurobiClient(wrong)
    with pytest.raises(RuntimeError, match=f"^could not find dynamic loading function GRBversion in {wrong}$"):
        client.version
    with pytest.raises(RuntimeError, match=f"^could not find dynamic loading function GRBfreeenv in {wrong}$"):
        client.solve(gen.scalar("Binary"))


@pytest.mark.parametrize("failing, code, call, after_optimising", [
    ("GRBoptimize", 10010, "GRBoptimize(model_.get())", False),
    ("GRBnewmodel", 10001, 'GRBnewmodel(env_, &model, "", 0, nullptr, nullptr, nullptr, nullptr, nullptr)', False),
    ("GRBaddvars", 10003, "GRBaddvars(model_.get(), static_cast<int>(vtype.size()), 0, nullptr, nullptr, nullptr, "
                          "nullptr, lb.data(), ub.data(), var_type_chars.data(), nullptr)", False),
    ("GRBaddqpterms", 10003, "GRBaddqpterms(model_.get(), static_cast<int>(qrow.size()), qrow.data(), qcol.data(), "
                             "qval.data())", False),
    ("GRBgetintattr Status", 10005, 'GRBgetintattr(model_.get(), "Status", &value)', True),
])
def test_a_failed_library_call_names_itself(standin, standin_client, problem, tmp_path, failing, code, call,
                                            after_optimising):
    _, _, objective, _ = problem
    standin_client.write_response_data = str(tmp_path / "solution.sol")
    standin.error_message("Model too large for size-limited license; visit https://gurobi.com/unrestricted for more information")
    standin.fail(failing, code)
    with pytest.raises(RuntimeError) as info:
        standin_client.solve(objective)
    assert str(info.value) == (f"failed to call Gurobi C API {call}:{code}: Model too large for size-limited license; "
                               "visit https://gurobi.com/unrestricted for more information")
    assert (tmp_path / "solution.sol").exists() is after_optimising
    assert standin.models_alive() == 0


def test_a_library_without_a_function_fails_where_it_is_needed(standin, problem):
    old = Standin(standin.path.replace("libgurobi_standin.so", "libgurobi_standin_old.so"))
    old.reset()
    old.set_int("TuneResultCount", 1)
    _, _, objective, _ = problem
    client = orvane.GurobiClient(old.path)
    client.solve(objective)
    with pytest.raises(RuntimeError, match=f"^could not find dynamic loading function GRBgettuneresult in {old.path}$"):
        client.tune(objective)
    assert old.models_alive() == 0


def test_an_optimisation_that_the_library_reports_interrupted_was_ctrl_c(standin, standin_client, problem, tmp_path):
    _, _, objective, _ = problem
    standin.set_int("Status", 11)  # Interrupted
    with pytest.raises(KeyboardInterrupt):
        standin_client.solve(objective)
    with pytest.raises(KeyboardInterrupt):
        orvane.solve(orvane.Model(objective), standin_client, num_solves=3)
    assert standin.trace().count("GRBoptimize") == 2
    assert standin.models_alive() == 0


def test_a_refused_environment_gives_the_librarys_own_reason(standin, standin_client, problem):
    _, _, objective, _ = problem
    standin.refuse_environments(10009, "PIP license can only be used from gurobipy interface")
    for run in (lambda: standin_client.solve(objective), lambda: standin_client.solve(objective, True),
                lambda: standin_client.tune(objective)):
        with pytest.raises(RuntimeError, match="^PIP license can only be used from gurobipy interface$"):
            run()
    assert standin.envs_alive() == 0


# ---- the real library -----------------------------------------------------------------------------


def test_the_real_librarys_refusal_surfaces_unchanged(problem):
    _, _, objective, constraint = problem
    client = orvane.GurobiClient(real_library_path())
    reason = licence_refusal()
    runs = [lambda: client.solve(objective), lambda: client.solve(objective, constraint, True),
            lambda: client.solve(constraint=constraint), lambda: client.tune(objective, constraint)]
    for run in runs:
        if reason is None:
            run()
        else:
            with pytest.raises(RuntimeError) as info:
                run()
            assert str(info.value) == reason


def brute_force_cases():
    gen = orvane.VariableGenerator()
    x = gen.array("Binary", 3)
    n = gen.array("Integer", 2, bounds=(-2, 3))
    return {
        "LP": (x[0] - 2 * x[1] + 3 * n[0] - n[1], [orvane.less_equal(x[0] + x[1] + x[2], 2), orvane.greater_equal(n[0] + n[1], 1)]),
        "QP": (x[0] * x[1] - x[0] - x[1] + (n[0] - 1) * (n[0] - 1), []),
        "MIQP": (2 * x[0] * x[1] - 3 * x[2] + n[0] * n[1] + n[1], [orvane.equal_to(x[0] + x[1] + x[2], 2)]),
        "quadratic constraint": (-x[0] - x[1] - n[0], [orvane.less_equal(n[0] * n[0] + x[0] * x[1], 4),
                                                         orvane.less_equal(x[1] + n[1], 1)]),
    }


@pytest.mark.parametrize("case", ["LP", "QP", "MIQP", "quadratic constraint"])
def test_the_library_finds_the_brute_force_minimum(solving_library, case):
    objective, constraints = brute_force_cases()[case]
    client = orvane.GurobiClient(solving_library)
    result = client.solve(objective, orvane.ConstraintList(constraints)) if constraints else client.solve(objective)
    best, _ = minimize(objective, constraints=constraints)
    assert result.status == Status.Optimal
    assert result.obj_val == pytest.approx(best, abs=1e-6)
    # Columns run to the largest variable id that the model uses.
    used = max(i for p in [objective] + [c.conditional[0] for c in constraints] for ids in p.as_dict() for i in ids)
    assert len(result.x) == used + 1
    assert result.sol_count >= 1
    assert len(result.xn) == result.sol_count == len(result.pool_obj_val)


def mixed_cases():
    """Models over Binary, Integer and Real variables, the Real ones bounded and linear in every
    constraint once the others are fixed."""
    gen = orvane.VariableGenerator()
    x = gen.array("Binary", 3)
    n = gen.array("Integer", 2, bounds=(-2, 3))
    r = gen.array("Real", 2, bounds=(-1.5, 2.5))
    return {
        "LP": (x[0] - 2 * x[1] + 3 * n[0] - n[1] + r[0] - 2 * r[1],
               [orvane.less_equal(x[0] + x[1] + x[2], 2), orvane.greater_equal(n[0] + n[1] + r[0], 1),
                orvane.less_equal(r[0] + r[1] - x[2], 1.25)]),
        "convex QP": ((r[0] - 0.3) * (r[0] - 0.3) + (r[1] + n[0] - 1.7) * (r[1] + n[0] - 1.7) + 3 * x[0] * r[0] - x[1], []),
        "non-convex MIQP": (2 * x[0] * x[1] - 3 * x[2] + n[0] * n[1] + r[0] * n[1] - r[1] * r[1] + r[0] * x[2],
                            [orvane.equal_to(x[0] + x[1] + x[2], 2), orvane.equal_to(r[0] + r[1] - n[0], 0.5)]),
        "quadratic constraints": (-x[0] - r[0] - r[1] + 0.5 * n[1],
                                  [orvane.less_equal(n[0] * n[0] + x[0] * x[1], 4), orvane.less_equal(n[0] * r[0], 1),
                                   orvane.clamp(r[0] + 2 * r[1] + x[1] * n[1], (-1, 2))]),
    }


def violations(constraints, point):
    """How far `point` (values by column) breaks each constraint; 0 where it holds."""
    row = np.asarray(point)[None, :]
    out = []
    for constraint in constraints:
        left, relation, bound = constraint.conditional
        y = evaluate_rows(left, row)[0]
        lower, upper = {"EQ": (bound, bound), "LE": (-np.inf, bound), "GE": (bound, np.inf), "BW": bound}[relation]
        out.append(max(lower - y, y - upper, 0.0))
    return out


@pytest.mark.parametrize("case", ["LP", "convex QP", "non-convex MIQP", "quadratic constraints"])
def test_the_library_finds_the_minimum_with_real_variables(solving_library, case):
    objective, constraints = mixed_cases()[case]
    client = orvane.GurobiClient(solving_library)
    client.parameters.mip_gap = 0
    result = client.solve(objective, orvane.ConstraintList(constraints)) if constraints else client.solve(objective)
    assert result.status == Status.Optimal
    assert result.obj_val == pytest.approx(minimize_mixed(objective, constraints), abs=1e-5)
    # The answer is a point of the model with that value.
    assert evaluate_rows(objective, np.asarray(result.x)[None, :])[0] == pytest.approx(result.obj_val, abs=1e-5)
    assert max(violations(constraints, result.x), default=0.0) <= 1e-6


def test_the_pool_holds_the_best_solutions_of_the_exhaustive_search(solving_library):
    objective, constraints = brute_force_cases()["MIQP"]
    client = orvane.GurobiClient(solving_library)
    client.parameters.pool_search_mode = 2
    client.parameters.pool_solutions = 6
    result = client.solve(objective, orvane.ConstraintList(constraints))
    rows, values, feasible = brute_force(objective, constraints=constraints)
    assert result.sol_count == 6
    np.testing.assert_allclose(result.pool_obj_val, np.sort(values[feasible])[:6], atol=1e-6)
    pool = np.asarray(result.xn)
    assert pool.shape == (6, rows.shape[1])
    # Every pool entry is a feasible assignment with the value the pool gives it, the best first.
    assert feasible_rows(constraints, pool).all()
    np.testing.assert_allclose(evaluate_rows(objective, pool), result.pool_obj_val, atol=1e-6)
    np.testing.assert_array_equal(pool[0], result.x)


@pytest.mark.parametrize("case, status", [
    ("infeasible", Status.Infeasible),
    ("unbounded", Status.Unbounded),
])
def test_a_model_without_a_minimum_has_no_solution(solving_library, gen, case, status):
    x = gen.array("Binary", 2)
    r = gen.array("Real", 2, bounds=(0, None))
    if case == "infeasible":
        with pytest.warns(Warning, match="^infeasible constraint "):
            objective, constraints = x[0] - x[1], [orvane.greater_equal(x[0] + x[1], 3)]
        assert minimize(objective, constraints=constraints) == (None, [])
    else:
        objective, constraints = x[0] - r[0] - r[1], [orvane.less_equal(r[0] - r[1], 1)]
    client = orvane.GurobiClient(solving_library)
    # Without dual reductions the library tells infeasible from unbounded.
    client.parameters.dual_reductions = 0
    result = client.solve(objective, orvane.ConstraintList(constraints))
    assert result.status == status
    if case == "infeasible":
        assert (result.x, result.obj_val, result.sol_count) == (None, None, 0)
    else:
        # The library may still report a point far out along the unbounded ray.
        assert result.obj_val is None or result.obj_val < -1e20


def test_an_unbounded_result_has_its_text_forms(solving_library, gen):
    x = gen.array("Binary", 2)
    r = gen.array("Real", 2, bounds=(0, None))
    model = orvane.Model(x[0] - r[0] - r[1], orvane.less_equal(r[0] - r[1], 1))
    client = orvane.GurobiClient(solving_library)
    client.parameters.dual_reductions = 0
    result = orvane.solve(model, client)
    record = result.client_result
    assert record.status == Status.Unbounded
    bounds = [b for b in (record.obj_bound, record.obj_bound_c, record.pool_obj_bound) if b is not None]
    assert any(math.isinf(b) for b in bounds)
    text = str(record)
    shown = json.loads(text)
    assert [shown[key] for key in ("obj_bound", "obj_bound_c", "pool_obj_bound") if key in shown] == bounds
    assert repr(record) == f"GurobiClient.Result({text})"
    assert pretty_text(record).startswith("GurobiClient.Result({")
    # The solve's own result shows the record among its fields.
    assert text in str(result) and repr(record) in repr(result)
    assert "GurobiClient.Result({" in pretty_text(result)


def test_a_time_limit_ends_the_solve_and_other_threads_run_meanwhile(solving_library, gen):
    objective, constraints = market_split(gen)
    client = orvane.GurobiClient(solving_library)
    client.parameters.time_limit = 1
    start = time.monotonic()
    with ticking() as ticks:
        result = client.solve(objective, constraints)
    elapsed = time.monotonic() - start
    assert result.status == Status.TimeLimit
    assert 1.0 <= result.runtime.total_seconds() < 5.0 and elapsed < 10.0
    # The waiting interpreter thread lets go of the GIL.
    assert len([t for t in ticks if t > start + 0.2]) >= 20


def test_the_improvement_trace_ends_at_the_best_value(solving_library):
    objective, constraints = brute_force_cases()["MIQP"]
    result = orvane.GurobiClient(solving_library).solve(objective, orvane.ConstraintList(constraints))
    values = [value for value, _ in result.time_stamps]
    times = [time for _, time in result.time_stamps]
    assert values and values[-1] == pytest.approx(result.obj_val, abs=1e-6)
    assert all(a > b for a, b in zip(values, values[1:]))
    assert times == sorted(times) and times[0] >= datetime.timedelta(0)


def test_the_library_writes_model_and_solution_files(solving_library, tmp_path, problem):
    x, n, objective, constraint = problem
    client = orvane.GurobiClient(solving_library)
    client.write_request_data = str(tmp_path / "model.lp")
    client.solve(objective, constraint, dry_run=True)
    model = (tmp_path / "model.lp").read_text()
    assert "Minimize" in model
    assert re.search(r"^ R0: C0 \+ C2 <= 3$", model, re.MULTILINE)
    client.write_response_data = str(tmp_path / "solution.sol")
    result = client.solve(objective, constraint)
    assert (tmp_path / "solution.sol").read_text()
    written = dict(line.split() for line in (tmp_path / "solution.sol").read_text().splitlines() if not line.startswith("#"))
    assert {name: float(v) for name, v in written.items()} == dict(zip(result.var_names, result.x))
    client.write_response_data = str(tmp_path / "solution.json")
    client.solve(objective, constraint)
    solution = json.loads((tmp_path / "solution.json").read_text())
    assert float(solution["SolutionInfo"]["ObjVal"]) == pytest.approx(result.obj_val)


def test_an_unwritable_solution_file_gives_the_librarys_reason(gurobipy_client, problem, tmp_path):
    _, _, objective, _ = problem
    path = tmp_path / "missing" / "solution.sol"
    gurobipy_client.write_response_data = str(path)
    with pytest.warns(Warning) as record:
        result = gurobipy_client.solve(objective)
    assert [str(w.message) for w in record] == [
        f"could not write the solution to {path}: failed to call Gurobi C API GRBwrite(model_.get(), "
        f"filename.string().c_str()):10013: Unable to write to file '{path}'"]
    assert result.status == Status.Optimal


def test_the_library_tunes(solving_library, problem):
    _, _, objective, constraint = problem
    client = orvane.GurobiClient(solving_library)
    client.parameters.tune_time_limit = 2
    assert client.tune(objective, constraint) is None


def test_the_size_limit_of_the_licence_is_a_gurobi_error(solving_library, gen):
    x = gen.array("Binary", 2100)
    client = orvane.GurobiClient(solving_library)
    with pytest.raises(RuntimeError, match=r"^failed to call Gurobi C API GRBoptimize\(model_.get\(\)\):10010: "):
        client.solve(x.sum(), orvane.less_equal(x.sum(), 5))


def test_the_size_limit_comes_with_gurobipys_reason(gurobipy_client, gen):
    x = gen.array("Binary", 2100)
    with pytest.raises(RuntimeError) as info:
        gurobipy_client.solve(x.sum(), orvane.less_equal(x.sum(), 5))
    assert str(info.value) == ("failed to call Gurobi C API GRBoptimize(model_.get()):10010: Model too large for "
                               "size-limited license; visit https://gurobi.com/unrestricted for more information")


def test_a_refused_licence_gives_gurobipys_reason(gurobipy_client, problem, tmp_path, monkeypatch):
    _, _, objective, _ = problem
    licence = tmp_path / "gurobi.lic"
    monkeypatch.setenv("GRB_LICENSE_FILE", str(licence))
    for run in (lambda: gurobipy_client.solve(objective), lambda: gurobipy_client.tune(objective)):
        with pytest.raises(RuntimeError) as info:
            run()
        assert str(info.value) == f"Unable to open Gurobi license file '{licence}'"


# ---- Ctrl-C ---------------------------------------------------------------------------------------

CHILD = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[2])
    import orvane
    from support.gurobi import Standin
    from support.interrupts import thread_count, threads_left
    standin = Standin(orvane._testing.gurobi_standin_path())
    standin.reset()
    standin.run_until_terminated()
    client = orvane.GurobiClient(standin.path)
    client.write_response_data = sys.argv[3]
    x = orvane.VariableGenerator().array("Binary", 2)
    before = thread_count()
    print("ready", flush=True)
    try:
        client.tune(x.sum()) if sys.argv[1] == "tune" else client.solve(x.sum())
        print("returned", flush=True)
    except KeyboardInterrupt:
        trace = standin.trace()
        # A joined thread's task can stay listed a moment after the join returns (the kernel
        # wakes the joiner before it reaps the thread): a short grace for that alone.
        print("KeyboardInterrupt", standin.models_alive(), threads_left(before, within=0.25),
              trace.index("GRBterminate") < trace.index("GRBfreemodel"), flush=True)
""")


GUROBIPY_CHILD = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import orvane
    from support.gurobi import load_gurobipy_standin, market_split
    from support.interrupts import thread_count, threads_left
    client = orvane.GurobiClient(load_gurobipy_standin(orvane._testing.gurobi_standin_path()))
    if sys.argv[2] == "tune":
        # Small enough for many short trial solves, and tuned for far longer than the test waits.
        objective, constraints = market_split(orvane.VariableGenerator(), rows=2, columns=14)
        client.parameters.tune_time_limit = 120
    else:
        objective, constraints = market_split(orvane.VariableGenerator())
    before = thread_count()
    print("ready", flush=True)
    try:
        getattr(client, sys.argv[2])(objective, constraints)
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", threads_left(before, within=0.25), flush=True)
""")


# The library takes SIGINT for itself while it optimises or tunes; the Ctrl-C still ends the call.
@pytest.mark.parametrize("method", ["solve", "tune"])
def test_ctrl_c_stops_gurobipy(method):
    tests = str(pathlib.Path(__file__).resolve().parents[2])
    with interruptible_child(GUROBIPY_CHILD, tests, method) as child:
        assert child.stdout.readline().strip() == "ready"
        # Into the library's optimisation or tuning, which shows nothing from outside (a real wait:
        # the Ctrl-C comes from outside).
        time.sleep(1.0)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        lines = [line for line in iter(child.stdout.readline, "")
                 if line.strip() and not line.startswith(("Set parameter", "Restricted", "Interrupt request"))]
        assert time.monotonic() - sent < 5.0
        # gurobipy stopped, and the polling worker is gone.
        assert lines[0].split() == ["KeyboardInterrupt", "0"]
        assert child.wait(timeout=10) == 0


@pytest.mark.parametrize("method", ["solve", "tune"])
def test_ctrl_c_stops_the_library_and_releases_the_model_after_it(tmp_path, method):
    solution = tmp_path / "solution.sol"
    tests = str(pathlib.Path(__file__).resolve().parents[2])
    with interruptible_child(CHILD, method, tests, solution) as child:
        assert child.stdout.readline().strip() == "ready"
        # Into the stand-in's optimisation or tuning (a real wait: the Ctrl-C comes from outside).
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        words = child.stdout.readline().split()
        assert time.monotonic() - sent < 1.0
        # No model is left, no worker thread is left, and the library was stopped before the release.
        assert words == ["KeyboardInterrupt", "0", "0", "True"]
        assert child.wait(timeout=10) == 0
    assert not solution.exists()
