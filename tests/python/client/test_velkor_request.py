"""The Velkor request body as the client writes it: parameters, the objective in its dense or
sparse form, constraints or penalties; the checks of a model given straight to `solve`; and the
warnings. The request copies and the request sent are tested for both service clients in
test_service_clients.py."""

import json

import pytest

import orvane
from orvane import Constraint, VelkorClient
from support.services import dry_runner
from support.velkor import HEALTH, health

TRIVIAL = ("No variable appears in the objective function or in the constraints. Give VelkorClient a model that has a "
           "variable with a coefficient that is not 0")
SPARSE_WARNING = "the objective function is sent in a sparse format because {}."


@pytest.fixture
def x(gen):
    return gen.array("Binary", 6)


@pytest.fixture
def dry(tmp_path, mock_https):
    """A client whose dry runs write their request to a file; returns (client, read request)."""
    client = VelkorClient("token", mock_https.url)
    return client, dry_runner(client, tmp_path / "request.json")


def terms_of(poly):
    """The term list of a polynomial in its own term order."""
    return [[c] + [v.id for v in t] for t, c in poly]


# --- objective -----------------------------------------------------------------------------------

def test_sparse_objective_without_parameters(dry, x, mock_https):
    client, run = dry
    client.objective_format = "Sparse"
    text, caught = run(2 * x[0] * x[3] - x[1] + 5)
    assert json.loads(text) == {"sparse_objective": terms_of(2 * x[0] * x[3] - x[1] + 5), "constraints": []}
    assert sorted(map(tuple, json.loads(text)["sparse_objective"])) == sorted([(2.0, 0, 3), (-1.0, 1), (5.0,)])
    assert text.startswith('{"sparse_objective":[') and " " not in text and caught == []
    assert "[5.0]" in text and "[-1.0,1]" in text  # coefficients as reals, indices as integers
    assert mock_https.requests() == []  # the sparse form needs no version


def test_parameters_come_first_in_their_order(dry, x):
    client, run = dry
    client.objective_format = "Sparse"
    p = client.parameters
    p.duplicate_solutions, p.penalty_weight_calibration, p.num_gpus, p.time_limit_ms = False, True, 3, 2500
    client.solver = "Pubo"
    text, caught = run(x[0])
    assert text == ('{"time_limit_ms":2500.0,"num_gpus":3,"penalty_weight_calibration":true,'
                    '"duplicate_solutions":false,"sparse_objective":[[1.0,0]],"penalties":[]}')
    assert caught == []


@pytest.mark.parametrize("version, fmt, dense, warning", [
    ("1.1.0", "Dense", True, None),
    ("1.1.0", "Auto", True, None),
    ("2.0.0", "Dense", True, None),
    ("1.10.3-rc.1", "Dense", True, None),
    ("1.0.9", "Dense", False, "this version of Velkor does not accept a dense objective function"),
    ("1.0.9", "Auto", False, None),
    ("0.9.0+build.4", "Dense", False, "this version of Velkor does not accept a dense objective function"),
])
def test_dense_objective_by_service_version(dry, x, mock_https, version, fmt, dense, warning):
    client, run = dry
    client.objective_format = fmt
    mock_https.reply("GET", HEALTH, health(version))
    poly = x[0] * x[1] + 2 * x[0] * x[2] - x[1] * x[2] + 0.5 * x[2] + 4
    text, caught = run(poly)
    body = json.loads(text)
    if dense:
        assert list(body) == ["dense_objective", "constraints"]
        assert body["dense_objective"] == {"matrix": [[0.0, 1.0, 2.0], [0.0, -1.0], [0.5]], "constant": 4.0}
    else:
        assert list(body) == ["sparse_objective", "constraints"]
    assert caught == ([SPARSE_WARNING.format(warning)] if warning else [])
    (request,) = mock_https.requests()
    assert (request.method, request.path, request.headers["authorization"]) == ("GET", HEALTH, "Bearer token")


def test_version_is_asked_once_per_url_and_token(dry, x, mock_https):
    client, run = dry
    client.objective_format = "Dense"
    mock_https.reply("GET", HEALTH, health("1.2.0"))
    run(x[0] * x[1])
    run(x[0] * x[1])
    assert len(mock_https.requests("GET", HEALTH)) == 1
    client.token = "other"
    run(x[0] * x[1])
    assert [r.headers["authorization"] for r in mock_https.requests("GET", HEALTH)] == ["Bearer token", "Bearer other"]


@pytest.mark.parametrize("text", ["1.2", "v1.2.3", "1.2.3rc1", "01.2.3", "1..3", "4294967296.0.0", "1.2.3 "])
def test_malformed_service_version(dry, x, mock_https, text):
    client, run = dry
    client.objective_format = "Dense"
    mock_https.reply("GET", HEALTH, health(text))
    with pytest.raises(ValueError, match=f"^invalid version string: {text}$"):
        run(x[0] * x[1])


def test_constraints_widen_the_dense_matrix(dry, x, mock_https):
    client, run = dry
    client.objective_format = "Dense"
    mock_https.reply("GET", HEALTH, health())
    text, _ = run(3 * x[0] * x[1], orvane.less_equal(x[3] + x[1], 1))
    matrix = json.loads(text)["dense_objective"]["matrix"]
    assert [len(row) for row in matrix] == [4, 3, 2, 1] and matrix[0] == [0.0, 3.0, 0.0, 0.0]


# --- constraints and penalties -----------------------------------------------------------------------

def test_constraints_with_their_bounds(dry, x):
    client, run = dry
    client.objective_format = "Sparse"
    constraints = (orvane.equal_to(x[0] + x[1], 1) + orvane.less_equal(x[1] + 2 * x[2], 2) +
                   orvane.greater_equal(x[2] + x[3], 1) + orvane.clamp(x[3] + x[4] + x[5], (1, 2)))
    text, caught = run(x[0] * x[1], constraints)
    body = json.loads(text)
    assert body["constraints"] == [
        {"expression": terms_of(x[0] + x[1]), "lower": 1.0, "upper": 1.0},
        {"expression": terms_of(x[1] + 2 * x[2]), "upper": 2.0},
        {"expression": terms_of(x[2] + x[3]), "lower": 1.0},
        {"expression": terms_of(x[3] + x[4] + x[5]), "lower": 1.0, "upper": 2.0},
    ]
    assert '"lower":1.0,"upper":1.0' in text  # lower before upper
    assert caught == []


@pytest.mark.parametrize("kind, bounds", [
    (0, {"lower": 1.0, "upper": 1.0}), (1, {"upper": 1.0}), (2, {"lower": 1.0}), (3, {"upper": 1.0}), (4, {"lower": 1.0}),
    (5, {"lower": -1.0, "upper": 1.0}),
])
def test_bounds_of_every_relation(testing, x, kind, bounds):
    # Strict relations are written as their non-strict forms.
    text = testing.velkor_constraint_json(x[0] + x[1], kind, -1.0, 1.0)
    assert json.loads(text) == {"constraints": [{"expression": terms_of(x[0] + x[1]), **bounds}]}


def test_unsupported_relation(testing, x):
    with pytest.raises(ValueError, match="^unsupported relational operator$"):
        testing.velkor_constraint_json(x[0], 6, 0.0, 1.0)


def test_constraint_only(dry, x):
    client, run = dry
    text, _ = run(orvane.less_equal(x[0] + x[1], 1))
    assert json.loads(text) == {"sparse_objective": [], "constraints": [{"expression": terms_of(x[0] + x[1]), "upper": 1.0}]}


@pytest.mark.parametrize("solver", ["Pubo", "Qubo"])
def test_penalties(dry, x, solver):
    client, run = dry
    client.solver = solver
    client.objective_format = "Sparse"
    first = orvane.equal_to(x[0] + x[1], 1)
    unweighted = first.penalty  # the request carries the penalty and its weight apart
    first.weight = 2.5
    second = Constraint(x[2] + x[3], le=1, penalty=x[2] * x[3], threshold=0.25)
    text, caught = run(x[0] * x[2], first + second)
    assert json.loads(text)["penalties"] == [
        {"expression": terms_of(unweighted), "threshold": 0.0, "weight": 2.5},
        {"expression": terms_of(x[2] * x[3]), "threshold": 0.25, "weight": 1.0},
    ]
    assert caught == []


@pytest.mark.parametrize("solver, member", [("Constraint", "constraints"), ("Pubo", "penalties"), ("Qubo", "penalties")])
def test_no_constraints_is_an_empty_list(dry, x, solver, member):
    client, run = dry
    client.solver = solver
    client.objective_format = "Sparse"
    assert json.loads(run(x[0])[0])[member] == []


def test_one_warning_for_the_weights(dry, x):
    client, run = dry
    client.objective_format = "Sparse"
    constraints = [orvane.less_equal(x[i] + x[i + 1], 1) for i in range(3)]
    constraints[1].weight = 2
    constraints[2].weight = 3
    _, caught = run(x[0], constraints[0] + constraints[1] + constraints[2])
    assert caught == ["Velkor adjusts the weight of each constraint by itself, so the Constraint solver ignores the "
                      "weight that you set"]


def test_calibration_with_the_constraint_solver(dry, x):
    client, run = dry
    client.objective_format = "Sparse"
    client.parameters.penalty_weight_calibration = False
    text, caught = run(x[0])
    assert caught == ["Only PUBO or QUBO solvers support penalty_weight_calibration. Ignored."]
    assert json.loads(text)["penalty_weight_calibration"] is False


# --- checks of a model given straight to solve -------------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda g, x: (orvane.Poly(3),),
    lambda g, x: (orvane.Poly(0),),
    lambda g, x: (orvane.Poly(3), orvane.less_equal(x[0], 5)),
    lambda g, x: (orvane.less_equal(x[0] + x[1], 2),),
    lambda g, x: (orvane.Poly(1), orvane.clamp(x[0], (0, 1))),
])
def test_trivial_models_are_refused(dry, gen, x, make, mock_https):
    client, run = dry
    with pytest.raises(ValueError) as info:
        run(*make(gen, x))
    assert str(info.value) == TRIVIAL
    assert mock_https.requests() == []


def test_a_bound_inside_the_range_is_not_trivial(dry, x):
    client, run = dry
    text, _ = run(orvane.Poly(3), orvane.less_equal(x[0], 0.5))
    assert json.loads(text)["constraints"] == [{"expression": [[1.0, 0]], "upper": 0.5}]


@pytest.mark.parametrize("solver, make, message", [
    ("Constraint", lambda g, x: (x[0] * x[1] * x[2] * x[3] * x[4],), "the degree of the objective polynomial is too high to solve."),
    ("Qubo", lambda g, x: (x[0] * x[1] * x[2],), "the degree of the objective polynomial is too high to solve."),
    ("Pubo", lambda g, x: (g.scalar("Ising") + x[0],), "the degree of the objective polynomial is too high to solve."),
    ("Constraint", lambda g, x: (x[0], orvane.less_equal(g.scalar("Integer", bounds=(0, 3)), 2)),
     "the degree of the penalty polynomial is too high to solve"),
    ("Qubo", lambda g, x: (x[0], Constraint(x[0] + x[1], le=1, penalty=x[0] * x[1] * x[2])),
     "the degree of the penalty polynomial is too high to solve"),
])
def test_degrees_beyond_the_solver(dry, gen, x, solver, make, message):
    client, run = dry
    client.solver = solver
    client.objective_format = "Sparse"
    with pytest.raises(ValueError) as info:
        run(*make(gen, x))
    assert str(info.value) == message


def test_polynomials_of_different_allocators(dry, x):
    client, run = dry
    y = orvane.VariableGenerator().array("Binary", 2)
    with pytest.raises(ValueError, match="^arithmetic operation between polynomials with different variable allocator is invalid$"):
        run(x[0], orvane.less_equal(y[0] + y[1], 1))


def test_converted_models_skip_the_checks(tmp_path, gen):
    # Through the solve driver: the model is converted (the integer encoded in binary variables)
    # and written without the writer's own checks.
    client = VelkorClient()
    client.write_request_data = tmp_path / "r.json"
    client.objective_format = "Sparse"
    n = gen.scalar("Integer", bounds=(0, 3))
    b = gen.scalar("Binary")
    result = orvane.solve(orvane.Model(n * b, orvane.less_equal(n + b, 2)), client, dry_run=True)
    assert result.client_result is None and len(result) == 0
    body = json.loads((tmp_path / "r.json").read_text())
    assert list(body) == ["sparse_objective", "constraints"] and len(body["constraints"]) == 1
    assert all(len(term) <= 3 for term in body["sparse_objective"])


# --- the request copy ---------------------------------------------------------------------------------
