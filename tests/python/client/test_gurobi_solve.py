"""GurobiClient.solve (and its dry runs) and GurobiClient.tune: which overload runs, what reaches
the Gurobi library (the stand-in records every call), the files written, every error, and Ctrl-C.

The real library of gurobipy refuses environments outside gurobipy for want of a licence: its
refusal is checked to surface unchanged, and the tests that need an environment (brute-force
comparisons, pools, tuning, model files, the size limit) are skipped on exactly that refusal."""

import ctypes.util
import pathlib
import signal
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest

import orvane
from support.brute_force import minimize
from support.gurobi import (Standin, licence_refusal, model_calls, real_library_path,  # noqa: F401
                            require_environment, standin, standin_client, standin_library)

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
def test_the_real_library_finds_the_brute_force_minimum(case):
    require_environment()
    objective, constraints = brute_force_cases()[case]
    client = orvane.GurobiClient(real_library_path())
    result = client.solve(objective, orvane.ConstraintList(constraints)) if constraints else client.solve(objective)
    best, _ = minimize(objective, constraints=constraints)
    assert result.status == Status.Optimal
    assert result.obj_val == pytest.approx(best, abs=1e-6)
    # Columns run to the largest variable id that the model uses.
    used = max(i for p in [objective] + [c.conditional[0] for c in constraints] for ids in p.as_dict() for i in ids)
    assert len(result.x) == used + 1
    assert result.sol_count >= 1
    assert len(result.xn) == result.sol_count == len(result.pool_obj_val)


def test_the_real_library_writes_model_and_solution_files(tmp_path, problem):
    require_environment()
    _, _, objective, constraint = problem
    client = orvane.GurobiClient(real_library_path())
    client.write_request_data = str(tmp_path / "model.lp")
    client.solve(objective, constraint, dry_run=True)
    assert "Minimize" in (tmp_path / "model.lp").read_text()
    client.write_response_data = str(tmp_path / "solution.sol")
    client.solve(objective, constraint)
    assert (tmp_path / "solution.sol").read_text()


def test_the_real_library_tunes(problem):
    require_environment()
    _, _, objective, constraint = problem
    client = orvane.GurobiClient(real_library_path())
    client.parameters.tune_time_limit = 2
    assert client.tune(objective, constraint) is None


def test_the_size_limit_of_the_licence_is_a_gurobi_error(gen):
    require_environment()
    x = gen.array("Binary", 2100)
    client = orvane.GurobiClient(real_library_path())
    with pytest.raises(RuntimeError, match=r"^failed to call Gurobi C API GRBoptimize\(model_.get\(\)\):10010: "):
        client.solve(x.sum(), orvane.less_equal(x.sum(), 5))


# ---- Ctrl-C ---------------------------------------------------------------------------------------

CHILD = textwrap.dedent("""
    import os, sys, time
    sys.path.insert(0, sys.argv[2])
    import orvane
    from support.gurobi import Standin
    standin = Standin(orvane._testing.gurobi_standin_path())
    standin.reset()
    standin.run_until_terminated()
    client = orvane.GurobiClient(standin.path)
    client.write_response_data = sys.argv[3]
    x = orvane.VariableGenerator().array("Binary", 2)
    threads = lambda: len(os.listdir("/proc/self/task"))
    before = threads()
    print("ready", flush=True)
    try:
        client.tune(x.sum()) if sys.argv[1] == "tune" else client.solve(x.sum())
        print("returned", flush=True)
    except KeyboardInterrupt:
        trace = standin.trace()
        print("KeyboardInterrupt", standin.models_alive(), threads() - before,
              trace.index("GRBterminate") < trace.index("GRBfreemodel"), flush=True)
""")


@pytest.mark.parametrize("method", ["solve", "tune"])
def test_ctrl_c_stops_the_library_and_releases_the_model_after_it(tmp_path, method):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    solution = tmp_path / "solution.sol"
    tests = str(pathlib.Path(__file__).resolve().parents[2])
    child = subprocess.Popen([sys.executable, str(script), method, tests, str(solution)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        words = child.stdout.readline().split()
        assert time.monotonic() - sent < 1.0
        # No model is left, no worker thread is left, and the library was stopped before the release.
        assert words == ["KeyboardInterrupt", "0", "0", "True"]
        assert child.wait(timeout=10) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert not solution.exists()
