"""The CQM client: objective and constraints become a dimod ConstrainedQuadraticModel, the
constraints within the solver's degrees natively and the others as weighted penalties in its
objective. The models are checked by evaluating them with dimod against our own polynomials on
random assignments; then the checks, the request and response files, the keyword arguments and
the six `solve` overloads."""

import datetime
import random
import re

import dimod
import numpy as np
import pytest

import orvane
from support.dwave_cloud import dwave_cloud  # noqa: F401  (fixture)
from support.polys import value_at

NO_MODEL = "LeapHybridCQMSamplerClient cannot treat a model with no variables"
NO_POLY = "LeapHybridCQMSamplerClient cannot treat a polynomial with no variables"
DEGREE = "unsupported variable type is detected. The binary quaratic polynomial is required."
ALLOCATORS = "arithmetic operation between polynomials with different variable allocator is invalid"


def mixed_model(seed):
    """An objective with constraints of every kind the solver takes, and two it does not (a cubic
    binary left side and a real variable in a product), whose given penalties are quadratic."""
    rng = random.Random(seed)
    c = [round(rng.uniform(-3, 3), 3) for _ in range(12)]
    gen = orvane.VariableGenerator()
    x = gen.array("Binary", 3)
    n = gen.array("Integer", 2, bounds=(-2, 3))
    r = gen.scalar("Real", bounds=(0, 5))
    s = gen.scalar("Ising")
    objective = c[0] * x[0] * x[1] + c[1] * n[0] * x[2] + c[2] * n[1] * n[1] + c[3] * r + c[4] * s * x[0] + c[5]
    native = [
        orvane.equal_to(x[0] + x[1] + c[6] * n[0], 1),
        orvane.less_equal(2 * n[0] + 3 * n[1] * x[1], 4),
        orvane.greater_equal(x[2] * n[1] + c[7] * r, -1),
        orvane.clamp(2 * x[0] + 3 * n[1], (1, 4)),
    ]
    folded = [
        orvane.Constraint(x[0] * x[1] * x[2], le=0.0, penalty=c[8] * x[0] * x[1]) * 3,
        orvane.Constraint(r * x[0], eq=1.0, penalty=c[9] * x[0] + r),
    ]
    constraints = [native[0], folded[0], native[1], native[2], folded[1], native[3]]
    # What the solver should receive: (left side, sense, right side), in list order.
    expected = [
        (native[0], "==", 1.0), (native[1], "<=", 4.0), (native[2], ">=", -1.0), (native[3], ">=", 1.0),
        (native[3], "<=", 4.0),
    ]
    penalties = [(c[8] * x[0] * x[1], 3.0), (c[9] * x[0] + r, 1.0)]
    variables = {"binary": list(x), "integer": list(n), "real": [r], "ising": [s]}
    return objective, orvane.ConstraintList(constraints), expected, penalties, variables


def random_assignment(rng, variables):
    values = {}
    for v in variables["binary"]:
        values[v.id] = rng.choice((0, 1))
    for v in variables["integer"]:
        values[v.id] = rng.randint(-2, 3)
    for v in variables["real"]:
        values[v.id] = rng.uniform(0, 5)
    for v in variables["ising"]:
        values[v.id] = rng.choice((-1, 1))
    return values


def unlabelled(text):
    """The text of a model without the labels that dimod gives its constraints."""
    return re.sub(r"^(\s*)c[0-9a-f]+:", r"\1c:", text, flags=re.MULTILINE)


def same_model(a, b):
    """Whether two models hold the same objective and constraints (dimod labels constraints
    itself, so the labels differ)."""
    return a.objective.is_equal(b.objective) and len(a.constraints) == len(b.constraints) and all(
        p.lhs.is_equal(q.lhs) and p.sense == q.sense and p.rhs == q.rhs
        for p, q in zip(a.constraints.values(), b.constraints.values()))


@pytest.fixture
def client():
    return orvane.LeapHybridCQMSamplerClient(token="t")


@pytest.mark.parametrize("seed", range(5))
def test_the_model_evaluates_as_ours(testing, client, seed):
    objective, constraints, expected, penalties, variables = mixed_model(seed)
    cqm = testing.dwave_build_cqm(client, objective, constraints, False)
    assert isinstance(cqm, dimod.ConstrainedQuadraticModel)
    assert len(cqm.constraints) == len(expected)
    rng = random.Random(seed)
    for _ in range(20):
        values = random_assignment(rng, variables)
        sample = {v: values[v] for v in cqm.variables}
        folded = sum(weight * value_at(p, values) for p, weight in penalties)
        assert cqm.objective.energy(sample) == pytest.approx(value_at(objective, values) + folded)
        for (constraint, sense, rhs), dimod_constraint in zip(expected, cqm.constraints.values()):
            assert dimod_constraint.sense.value == sense
            assert dimod_constraint.rhs == rhs
            assert dimod_constraint.lhs.energy(sample) == pytest.approx(value_at(constraint.conditional[0], values))


def test_variables_keep_their_types_and_bounds(testing, client):
    gen = orvane.VariableGenerator()
    x = gen.scalar("Binary")
    s = gen.scalar("Ising")
    n = gen.scalar("Integer")
    m = gen.scalar("Integer", bounds=(-4, 9))
    r = gen.scalar("Real")
    u = gen.scalar("Real", bounds=(1.5, None))
    objective = x + s + n + m + r + u
    cqm = testing.dwave_build_cqm(client, objective, orvane.ConstraintList(), False)
    vartypes = {v: cqm.vartype(v) for v in cqm.variables}
    assert vartypes == {x.id: dimod.BINARY, s.id: dimod.SPIN, n.id: dimod.INTEGER, m.id: dimod.INTEGER,
                        r.id: dimod.REAL, u.id: dimod.REAL}
    assert cqm.lower_bound(n.id) == -9007199254740991.0
    assert (cqm.lower_bound(m.id), cqm.upper_bound(m.id)) == (-4.0, 9.0)
    assert cqm.lower_bound(r.id) == -1e30
    assert cqm.lower_bound(u.id) == 1.5


def test_a_variable_is_added_once_per_quadratic_model(testing):
    gen = orvane.VariableGenerator()
    x = gen.array("Integer", 2, bounds=(0, 4))
    qm = testing.dwave_quadratic_model(x[0] * x[0] + 2 * x[0] * x[1] + x[0] + 5)
    assert (qm.num_variables, qm.offset) == (2, 5.0)
    assert qm.get_quadratic(x[0].id, x[0].id) == 1.0
    assert qm.get_quadratic(x[0].id, x[1].id) == 2.0
    with pytest.raises(ValueError, match="^Input polynomial must be quadratic$"):
        testing.dwave_quadratic_model(x[0] * x[0] * x[1])


@pytest.mark.parametrize("build", [
    lambda x, n, r: (orvane.Poly(), []),
    lambda x, n, r: (orvane.Poly(4), []),
    lambda x, n, r: (orvane.Poly(4), [orvane.less_equal(x[0], 5)]),
    lambda x, n, r: (orvane.Poly(), [orvane.clamp(x[0] + x[1], (0, 2))]),
])
def test_trivial_models_are_refused(testing, client, build, tmp_path):
    gen = orvane.VariableGenerator()
    objective, constraints = build(gen.array("Binary", 2), None, None)
    client.write_request_data = tmp_path / "request.txt"
    with pytest.raises(ValueError, match=f"^{NO_MODEL}$"):
        testing.dwave_build_cqm(client, objective, orvane.ConstraintList(constraints), False)
    assert not (tmp_path / "request.txt").exists()
    # The solve chain skips the checks: the model holds what it was given.
    cqm = testing.dwave_build_cqm(client, objective, orvane.ConstraintList(constraints), True)
    assert cqm.objective.offset == (4.0 if objective.as_dict() else 0.0)


def test_checks(testing, client):
    gen = orvane.VariableGenerator()
    x = gen.array("Binary", 2)
    r = gen.scalar("Real")
    # A constraint that may fail is not trivial.
    testing.dwave_build_cqm(client, orvane.Poly(4), orvane.ConstraintList([orvane.less_equal(x[0], 0.5)]), False)
    with pytest.raises(ValueError, match=f"^{DEGREE}$"):
        testing.dwave_build_cqm(client, r * x[0], orvane.ConstraintList(), False)
    with pytest.raises(ValueError, match=f"^{DEGREE}$"):
        testing.dwave_build_cqm(client, x[0] * x[1] * r, orvane.ConstraintList(), False)
    other = orvane.VariableGenerator().array("Binary", 2)
    with pytest.raises(ValueError, match=f"^{ALLOCATORS}$"):
        testing.dwave_build_cqm(client, x[0], orvane.ConstraintList([orvane.less_equal(other[0] + other[1], 1)]), False)
    with pytest.raises(ValueError, match=f"^{ALLOCATORS}$"):
        testing.dwave_build_cqm(client, orvane.Poly(), orvane.ConstraintList(
            [orvane.less_equal(x[0] + x[1], 1), orvane.less_equal(other[0] + other[1], 1)]), False)


def test_request_file(testing, client, tmp_path):
    gen = orvane.VariableGenerator()
    x = gen.array("Binary", 2)
    constraints = orvane.ConstraintList([orvane.less_equal(x[0] + x[1], 1)])
    client.write_request_data = tmp_path / "request.txt"
    cqm = testing.dwave_build_cqm(client, x[0] - x[1], constraints, False)
    assert (tmp_path / "request.txt").read_text() == str(cqm)
    client.write_request_data = ""
    testing.dwave_build_cqm(client, x[0] - x[1], constraints, False)
    client.write_request_data = tmp_path / "missing" / "request.txt"
    with pytest.raises(RuntimeError, match="^Failed to write file to .*missing/request.txt"):
        client.solve(x[0] - x[1], constraints, True)


# --- the solve overloads ----------------------------------------------------------------------


@pytest.fixture
def problem():
    gen = orvane.VariableGenerator()
    x = gen.array("Binary", 3)
    return x[0] + 2 * x[1] - x[2], orvane.one_hot(x[0] + x[1] + x[2]), x


def sent_models(cloud):
    return [problem for method, problem, _ in cloud.calls_of("LeapHybridCQMSampler")]


def test_overloads(dwave_cloud, client, problem, tmp_path):
    objective, constraint, x = problem
    listed = orvane.ConstraintList([constraint])
    answers = [client.solve(objective), client.solve(constraint), client.solve(listed), client.solve(objective, constraint),
               client.solve(objective=objective, constraint=listed, dry_run=False), client.solve(constraint=constraint)]
    assert all(isinstance(a, dimod.SampleSet) for a in answers)
    models = sent_models(dwave_cloud)
    assert len(models) == 6
    assert models[0].constraints == {}
    assert same_model(models[1], models[2]) and same_model(models[1], models[5])
    assert same_model(models[3], models[4])
    assert not same_model(models[1], models[3])
    assert len(models[3].constraints) == 1
    client.write_request_data = tmp_path / "request.txt"
    for call in (lambda: client.solve(objective, True), lambda: client.solve(constraint, dry_run=True),
                 lambda: client.solve(objective, listed, True)):
        assert call() is None
    assert len(sent_models(dwave_cloud)) == 6
    assert unlabelled((tmp_path / "request.txt").read_text()) == unlabelled(str(models[3]))
    for call in (lambda: client.solve(constraint, objective), lambda: client.solve(objective, dry_run=0),
                 lambda: client.solve(objective, dry_run=None), lambda: client.solve()):
        with pytest.raises(TypeError):
            call()


def test_dry_runs_build_no_sampler(dwave_cloud, problem):
    objective, constraint, _ = problem
    refusing = orvane.LeapHybridCQMSamplerClient(token="refused")
    dwave_cloud.construct_error = PermissionError("invalid token")
    assert refusing.solve(objective, constraint, True) is None
    assert refusing.solve(objective, True) is None
    with pytest.raises(PermissionError):
        refusing.solve(objective)


def test_objective_checks(dwave_cloud, client, tmp_path):
    gen = orvane.VariableGenerator()
    x = gen.array("Binary", 3)
    n = gen.scalar("Integer", bounds=(0, 3))
    r = gen.scalar("Real", bounds=(0, 1))
    client.write_request_data = tmp_path / "request.txt"
    for objective, message in [(orvane.Poly(3), NO_POLY), (orvane.Poly(), NO_POLY), (x[0] * x[1] * x[2], DEGREE),
                               (r * x[0], DEGREE)]:
        for dry_run in (False, True):
            with pytest.raises(ValueError, match=f"^{message}$"):
                client.solve(objective, dry_run)
    assert dwave_cloud.calls == [] and dwave_cloud.constructed == []
    assert not (tmp_path / "request.txt").exists()
    # A real variable in linear terms and an integer squared are taken (the stand-in's exact
    # solver samples no real variable: that model is only written).
    assert client.solve(r + x[0] * x[1] + n * n, True) is None
    assert "Real(" in (tmp_path / "request.txt").read_text()
    client.solve(x[0] * x[1] + n * n)
    (model,) = sent_models(dwave_cloud)
    assert (tmp_path / "request.txt").read_text() == str(model)
    with pytest.raises(ValueError, match=f"^{NO_MODEL}$"):
        client.solve(orvane.ConstraintList())


def test_matrix_objective(dwave_cloud, client):
    gen = orvane.VariableGenerator()
    gen.array("Binary", 5)
    matrix = gen.matrix("Binary", 2)
    matrix.linear = np.array([1.0, -1.0])
    with pytest.warns(Warning, match="^the first variable id in the matrix is not 0") as caught:
        client.solve(matrix)
    assert len(caught) == 1
    (model,) = sent_models(dwave_cloud)
    assert set(model.variables) == {5, 6}


def test_keyword_arguments(dwave_cloud, client, problem):
    objective, constraint, _ = problem
    client.solve(objective, constraint)
    assert dwave_cloud.calls_of("LeapHybridCQMSampler")[-1][2] == {}
    client.parameters.time_limit = datetime.timedelta(seconds=10)
    client.parameters.label = "cqm"
    client.solve(objective, constraint)
    kwargs = dwave_cloud.calls_of("LeapHybridCQMSampler")[-1][2]
    assert list(kwargs.items()) == [("label", "cqm"), ("time_limit", 10.0)]
    assert type(kwargs["time_limit"]) is float


def test_response_file(dwave_cloud, client, problem, tmp_path):
    objective, constraint, _ = problem
    client.write_response_data = tmp_path / "response.txt"
    answer = client.solve(objective, constraint)
    assert (tmp_path / "response.txt").read_text() == repr(answer)
    client.write_response_data = tmp_path / "missing" / "response.txt"
    with pytest.warns(Warning, match="^Failed to write file to .*; the solver's answer is kept"):
        assert isinstance(client.solve(objective, constraint), dimod.SampleSet)
    dwave_cloud.sample_error = OSError("service down")
    with pytest.raises(OSError, match="service down"):
        client.solve(objective, constraint)
