"""The Kestrane request body as the client writes it: the parameters, the objective in its dense or
sparse form, the constraints with their penalties, multipliers and conditions, the constraints
folded into the objective, and the checks of a model given straight to the client. The request
copies and the request sent are tested for both service clients in test_service_clients.py."""

import json

import pytest

import orvane
from orvane import Constraint, KestraneClient
from support.services import dry_runner

TRIVIAL = ("No variable appears in the objective function or in the constraints. Give KestraneClient a model that has "
           "a variable with a coefficient that is not 0")
OBJECTIVE_DEGREE = ("the degree of the objective polynomial is too high to solve. The binary quadratic polynomial or "
                    "binary matrix is required.")
PENALTY_DEGREE = "the degree of the penalty polynomial is too high to solve"
ALLOCATORS = "arithmetic operation between polynomials with different variable allocator is invalid"


@pytest.fixture
def x(gen):
    return gen.array("Binary", 6)


@pytest.fixture
def dry(tmp_path, mock_https):
    """A client whose dry runs write their request to a file; returns (client, run), where run
    gives the request text and the warnings."""
    client = KestraneClient("token", mock_https.url)
    return client, dry_runner(client, tmp_path / "request.json")


def terms_of(poly):
    """The term list of a polynomial in its own term order: the ids, then the coefficient."""
    return [[v.id for v in t] + [c] for t, c in poly]


def halved(constraint):
    """The term list of half the constraint's penalty without its weight."""
    return terms_of(constraint.penalty / constraint.weight / 2)


# --- objective and parameters -----------------------------------------------------------------------

def test_dense_objective_with_default_parameters(dry, x, mock_https):
    client, run = dry
    text, caught = run(x[0] * x[1] + 2 * x[0] - 1)
    assert text == '{"outputs":{},"matrix":[[2.0,1.0],[0.0]],"constant":-1.0}'
    assert caught == [] and mock_https.requests() == []  # a dry run sends nothing


def test_sparse_objective_in_its_own_term_order(dry, x):
    client, run = dry
    client.objective_format = "Sparse"
    objective = x[0] * x[1] + 2 * x[0] - 1
    text, _ = run(objective)
    assert json.loads(text) == {"outputs": {}, "polynomial": terms_of(objective)}
    assert sorted(map(tuple, json.loads(text)["polynomial"]), key=len) == [(-1.0,), (0, 2.0), (0, 1, 1.0)]
    assert "[0,1,1.0]" in text and "[-1.0]" in text  # ids as integers, coefficients as reals


def test_parameters_in_their_order(dry, x):
    client, run = dry
    client.objective_format = "Sparse"
    p, o = client.parameters, client.parameters.outputs
    p.penalty_calibration, p.num_gpus, p.timeout = False, 2, 1.5
    o.num_outputs, o.feasibilities, o.duplicate, o.sort, o.energies, o.spins = 4, True, False, False, True, True
    text, _ = run(x[0])
    assert text == ('{"outputs":{"spins":true,"energies":true,"sort":false,"duplicate":false,"feasibilities":true,'
                    '"num_outputs":4},"timeout":1500,"num_gpus":2,"penalty_calibration":false,"polynomial":[[0,1.0]]}')


def test_only_num_outputs(dry, x):
    client, run = dry
    client.parameters.outputs.num_outputs = 5
    text, _ = run(x[0])
    assert json.loads(text)["outputs"] == {"num_outputs": 5}
    assert list(json.loads(text)) == ["outputs", "polynomial"]


@pytest.mark.parametrize("objective, dense", [
    (lambda x: x[0] * x[2], False),          # 1 term of the 6 cells of a 3 x 3 triangle
    (lambda x: x[0] * x[2] + x[1], True),    # 2 terms: at least 0.3 x 6
    (lambda x: x[0] + x[2], False),          # no quadratic term
])
def test_auto_chooses_the_dense_form_for_enough_terms(dry, x, objective, dense):
    client, run = dry
    text, _ = run(objective(x))
    assert ("matrix" in json.loads(text)) == dense


def test_dense_format_of_an_objective_beyond_quadratic_goes_sparse(dry, gen):
    client, run = dry
    client.objective_format = "Dense"
    y = gen.array("Binary", 3)
    client.solve(y[0] * y[1], dry_run=True)
    # Through the solve driver the model is made quadratic first; straight to the client a cubic
    # objective is refused before the format is chosen.
    with pytest.raises(ValueError, match=f"^{OBJECTIVE_DEGREE}$"):
        run(y[0] * y[1] * y[2])


# --- constraints ---------------------------------------------------------------------------------------

def test_a_between_constraint_is_two_entries(dry, x):
    client, run = dry
    client.objective_format = "Sparse"
    between = orvane.clamp(x[0] + x[1], (1, 2))
    between.weight = 3
    text, _ = run(x[0] * x[1], between)
    body = json.loads(text)
    assert list(body) == ["outputs", "constraints", "polynomial"]
    left = terms_of(x[0] + x[1])
    assert body["constraints"] == [
        {"penalty": halved(between), "multiplier": 3.0, "condition": {"left": left, "op": "GE", "right": 1.0}},
        {"penalty": halved(between), "multiplier": 3.0, "condition": {"left": left, "op": "LE", "right": 2.0}},
    ]
    assert '"multiplier":3.0' in text and '"right":1.0' in text


@pytest.mark.parametrize("relation", ["EQ", "LE", "GE", "LT", "GT"])
def test_one_entry_per_relation(testing, dry, x, relation):
    client, run = dry
    constraint = testing.make_constraint(x[0] + x[2], relation, 1.0)
    constraint.weight = 0.5
    text, _ = run(x[0], constraint)
    (entry,) = json.loads(text)["constraints"]
    assert entry == {"penalty": terms_of(constraint.penalty / 0.5), "multiplier": 0.5,
                     "condition": {"left": terms_of(x[0] + x[2]), "op": relation, "right": 1.0}}


def test_constraints_without_an_objective(dry, x):
    client, run = dry
    text, _ = run(orvane.ConstraintList([orvane.equal_to(x[0] + x[1], 1), orvane.less_equal(x[2] + x[3], 1)]))
    body = json.loads(text)
    assert [c["condition"]["op"] for c in body["constraints"]] == ["EQ", "LE"]
    assert body["polynomial"] == []


def test_a_sent_constraint_widens_the_dense_matrix(dry, x):
    client, run = dry
    client.objective_format = "Dense"
    text, _ = run(x[0] * x[1], orvane.less_equal(x[5] + x[4], 1))
    matrix = json.loads(text)["matrix"]
    assert [len(row) for row in matrix] == [6, 5, 4, 3, 2, 1] and matrix[0][1] == 1.0


def test_a_constraint_the_service_cannot_take_is_folded_into_the_objective(dry, x):
    # Straight to the client, a left side of degree 3 with a quadratic penalty: the penalty times
    # the weight joins the objective and the constraint is not sent.
    client, run = dry
    client.objective_format = "Sparse"
    cubic = Constraint(x[0] * x[1] * x[2], le=0, penalty=x[0] * x[1])
    cubic.weight = 2
    text, _ = run(x[3], cubic)
    body = json.loads(text)
    assert body["constraints"] == []
    assert sorted(map(tuple, body["polynomial"])) == [(0, 1, 2.0), (3, 1.0)]


def test_the_solve_driver_folds_without_checking(tmp_path, gen):
    # A converted model: the cubic left side stays in the intermediate constraint, its penalty is
    # made quadratic; the request carries that penalty in the objective instead of the constraint.
    client = KestraneClient()
    client.write_request_data = tmp_path / "r.json"
    client.objective_format = "Sparse"
    y = gen.array("Binary", 3)
    result = orvane.solve(orvane.Model(y[0] - y[1], orvane.less_equal(y[0] * y[1] * y[2], 0)), client, dry_run=True)
    body = json.loads((tmp_path / "r.json").read_text())
    # The intermediate model: the cubic constraint, and the quadratic one of its substitution.
    cubic, substitution = result.intermediate.model.constraints
    assert [c["condition"]["left"] for c in body["constraints"]] == [terms_of(substitution.conditional[0])]
    expected = result.intermediate.model.objective + cubic.penalty
    assert sorted(map(tuple, body["polynomial"])) == sorted(map(tuple, terms_of(expected)))


def test_checks_stop_a_penalty_beyond_quadratic(dry, x):
    client, run = dry
    with pytest.raises(ValueError, match=f"^{PENALTY_DEGREE}$"):
        run(x[0], Constraint(x[0] * x[1] * x[2], le=0, penalty=x[0] * x[1] * x[2]))


# --- checks of a model given straight to the client ----------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda gen, x: (orvane.Poly(3.0),),
    lambda gen, x: (orvane.Poly(0.0),),
    lambda gen, x: (orvane.Poly(2.0), orvane.less_equal(x[0], 5)),
    lambda gen, x: (orvane.less_equal(x[0] + x[1], 2),),
])
def test_trivial_models_are_refused(dry, gen, x, make, mock_https):
    client, run = dry
    for dry_run in (True, False):
        with pytest.raises(ValueError) as info:
            client.solve(*make(gen, x), dry_run=dry_run)
        assert str(info.value) == TRIVIAL
    assert mock_https.requests() == []


def test_a_bound_inside_the_range_is_not_trivial(dry, x):
    client, run = dry
    text, _ = run(orvane.Poly(2.0), orvane.less_equal(x[0] + x[1], 1))
    assert len(json.loads(text)["constraints"]) == 1


@pytest.mark.parametrize("make", [
    lambda gen, x: x[0] * x[1] * x[2],
    lambda gen, x: gen.scalar("Ising") + x[0],
    lambda gen, x: gen.scalar("Integer", bounds=(0, 3)),
])
def test_objectives_that_are_not_binary_quadratic(dry, gen, x, make):
    client, run = dry
    with pytest.raises(ValueError, match=f"^{OBJECTIVE_DEGREE}$"):
        run(make(gen, x))


def test_polynomials_of_different_allocators(dry, x):
    client, run = dry
    y = orvane.VariableGenerator().array("Binary", 2)
    with pytest.raises(ValueError, match=f"^{ALLOCATORS}$"):
        run(x[0], orvane.less_equal(y[0] + y[1], 1))


# --- the request copy and the request sent -------------------------------------------------------------

def test_changing_the_parameters_view_changes_the_next_request(dry, x):
    client, run = dry
    outputs = client.parameters.outputs
    outputs.spins = True
    text, _ = run(x[0])
    assert json.loads(text)["outputs"] == {"spins": True}
    outputs.spins = None
    text, _ = run(x[0])
    assert json.loads(text)["outputs"] == {}


@pytest.mark.parametrize("make", [
    lambda x: (x[0] * x[1] + float("nan") * x[0],),
    lambda x: (x[0], orvane.less_equal(x[0] + x[1], float("inf"))),
])
@pytest.mark.parametrize("fmt", ["Sparse", "Dense"])
def test_numbers_json_cannot_hold(dry, x, make, fmt):
    client, run = dry
    client.objective_format = fmt
    with pytest.raises(RuntimeError, match="^write JSON error: "):
        run(*make(x))
