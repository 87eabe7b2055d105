"""The request body of the Digital Annealer clients: one-hot group detection, inequalities and
penalties, term lists, parameters, the checks, and the dry run."""

import json
import warnings

import pytest

import orvane
from orvane import ConstraintList, Poly, clamp, equal_to, greater_equal, less_equal, one_hot

Client = orvane.FujitsuDA4Client


@pytest.fixture
def x():
    return orvane.VariableGenerator().array("Binary", 10)


@pytest.fixture
def fj(testing):
    return testing


def terms(poly, zero_below=0):
    """The term list that the body holds for a polynomial: its terms in order, zero terms of the
    variables below `zero_below` that it lacks, and a zero constant term when it has none."""
    entries = poly.as_dict()
    out = [{"c": c, "p": list(ids)} for ids, c in entries.items()]
    out += [{"c": 0.0, "p": [i]} for i in range(zero_below) if (i,) not in entries]
    if () not in entries:
        out.append({"c": 0.0, "p": []})
    return out


def request(fj, client, objective, constraints=(), model_checked=False):
    return json.loads(fj.fujitsu_request(client, objective, ConstraintList(list(constraints)), model_checked))


# --- one-hot groups ------------------------------------------------------------------------------

def groups(fj, constraints, one_way, two_way):
    return fj.fujitsu_one_hot_groups(ConstraintList(constraints), one_way, two_way)


@pytest.mark.parametrize("make, one_way, two_way, expected", [
    # (excluded, two_way, one_way)
    (lambda x: [one_hot(x[0] + x[1] + x[2]), one_hot(x[3] + x[4])], True, False, ([0, 1], [], [3, 2])),
    # The chain must start at variable 0.
    (lambda x: [one_hot(x[1] + x[2])], True, False, ([], [], [])),
    # A gap ends the chain.
    (lambda x: [one_hot(x[0] + x[1]), one_hot(x[3] + x[4])], True, False, ([0], [], [2])),
    (lambda x: [one_hot(x[0])], True, False, ([0], [], [1])),
    # Order in the list does not matter; the chain follows the variables.
    (lambda x: [one_hot(x[2] + x[3]), less_equal(x[0], 1), one_hot(x[0] + x[1])], True, False, ([0, 2], [], [2, 2])),
    (lambda x: [one_hot(x[0] + x[1]), one_hot(x[2] + x[3]), one_hot(x[0] + x[2]), one_hot(x[1] + x[3])], False, True,
     ([0, 1, 2, 3], [4], [])),
    (lambda x: [one_hot(x[0] + x[1]), one_hot(x[2] + x[3]), one_hot(x[0] + x[2]), one_hot(x[1] + x[3])], True, True,
     ([0, 1, 2, 3], [4], [])),
    # Rows without columns: no block; with both flags the rows are one-way groups.
    (lambda x: [one_hot(x[0] + x[1]), one_hot(x[2] + x[3])], True, True, ([0, 1], [], [2, 2])),
    (lambda x: [one_hot(x[0] + x[1]), one_hot(x[2] + x[3])], False, True, ([], [], [])),
    # Two blocks, and a one-hot constraint outside them that the groups do not stand for.
    (lambda x: [one_hot(x[0] + x[1]), one_hot(x[2] + x[3]), one_hot(x[0] + x[2]), one_hot(x[1] + x[3]),
                one_hot(x[4] + x[5]), one_hot(x[6] + x[7]), one_hot(x[4] + x[6]), one_hot(x[5] + x[7]), one_hot(x[8] + x[9])],
     True, True, ([0, 1, 2, 3, 4, 5, 6, 7], [4, 4], [])),
    # A 3 by 3 block: its columns have step 3.
    (lambda x: [one_hot(x[0] + x[1] + x[2]), one_hot(x[3] + x[4] + x[5]), one_hot(x[6] + x[7] + x[8]),
                one_hot(x[0] + x[3] + x[6]), one_hot(x[1] + x[4] + x[7]), one_hot(x[2] + x[5] + x[8])], False, True,
     ([0, 1, 2, 3, 4, 5], [9], [])),
    (lambda x: [one_hot(x[0] + x[3] + x[6])], True, True, ([], [], [])),
    (lambda x: [one_hot(x[0] + x[1])], False, False, ([], [], [])),
])
def test_one_hot_groups(fj, x, make, one_way, two_way, expected):
    assert groups(fj, make(x), one_way, two_way) == expected


@pytest.mark.parametrize("make", [
    lambda x: equal_to(2 * x[0] + x[1], 1),
    lambda x: equal_to(x[0] + x[1], 2),
    lambda x: less_equal(x[0] + x[1], 1),
    lambda x: equal_to(x[0] * x[1] + x[2], 1),
    lambda x: equal_to(x[0] + x[2], 1),  # not the first run of the chain
])
def test_no_candidate(fj, x, make):
    assert groups(fj, [make(x)], True, False) == ([], [], [])


def test_candidate_with_constant(fj, x):
    # x0 + x1 + 1 == 2 is one-hot: the constant is taken off the value.
    assert groups(fj, [equal_to(x[0] + x[1] + 1, 2)], True, False) == ([0], [], [2])
    assert groups(fj, [equal_to(x[0] + x[1] + 0.5, 1.5 + 1e-11)], True, False) == ([0], [], [2])


def test_integer_variable_is_no_candidate(fj):
    gen = orvane.VariableGenerator()
    b = gen.scalar("Binary")
    n = gen.scalar("Integer", bounds=(0, 3))
    assert groups(fj, [equal_to(b + n, 1)], True, True) == ([], [], [])


# --- request bodies ------------------------------------------------------------------------------

def test_empty_request(fj):
    assert fj.fujitsu_request(Client(), Poly(), ConstraintList(), False) == (
        '{"fujitsuDA3":{},"binary_polynomial":{"terms":[{"c":0.0,"p":[]}]},"inequalities":[]}')


def test_objective_terms_keep_their_order(fj, x):
    objective = 3 * x[2] * x[0] + 2 + x[1]
    body = request(fj, Client(), objective)
    assert body["binary_polynomial"]["terms"] == terms(objective)
    assert {"c": 2.0, "p": []} in body["binary_polynomial"]["terms"]
    assert body["binary_polynomial"]["terms"][-1] != {"c": 0.0, "p": []}


def test_one_way_groups_with_internal_penalty(fj, x):
    client = Client()
    client.set_one_way_one_hot_groups = True
    client.parameters.internal_penalty = 1
    objective = x[0] * x[5] + 2 * x[1]
    body = request(fj, client, objective, [one_hot(x[0] + x[1] + x[2]), one_hot(x[3] + x[4])])
    assert body == {
        "fujitsuDA3": {"one_way_one_hot_groups": {"numbers": [3, 2]}, "internal_penalty": 1},
        "binary_polynomial": {"terms": terms(objective, zero_below=5)},
        "inequalities": [],
    }


@pytest.mark.parametrize("internal_penalty", [None, 0])
def test_one_way_groups_without_internal_penalty(fj, x, internal_penalty):
    client = Client()
    client.set_one_way_one_hot_groups = True
    client.parameters.internal_penalty = internal_penalty
    constraints = [one_hot(x[0] + x[1] + x[2]), one_hot(x[3] + x[4])]
    body = request(fj, client, x[0] * x[1], constraints)
    assert body["fujitsuDA3"]["one_way_one_hot_groups"] == {"numbers": [3, 2]}
    penalties = Poly()
    for c in constraints:
        penalties += c.penalty
    assert body["penalty_binary_polynomial"]["terms"] == terms(penalties)


def test_two_way_groups(fj, x):
    client = Client()
    client.set_two_way_one_hot_groups = True
    client.parameters.internal_penalty = 1
    constraints = [one_hot(x[0] + x[1]), one_hot(x[2] + x[3]), one_hot(x[0] + x[2]), one_hot(x[1] + x[3])]
    body = request(fj, client, x[0] * x[3], constraints)
    assert body["fujitsuDA3"] == {"two_way_one_hot_groups": {"numbers": [4]}, "internal_penalty": 1}
    assert body["binary_polynomial"]["terms"] == terms(x[0] * x[3], zero_below=4)
    assert "penalty_binary_polynomial" not in body


def test_two_way_block_wins_over_one_way(fj, x):
    client = Client()
    client.set_one_way_one_hot_groups = True
    client.set_two_way_one_hot_groups = True
    client.parameters.internal_penalty = 1
    outside = one_hot(x[4] + x[5])
    constraints = [one_hot(x[0] + x[1]), one_hot(x[2] + x[3]), one_hot(x[0] + x[2]), one_hot(x[1] + x[3]), outside]
    body = request(fj, client, Poly(), constraints)
    assert "one_way_one_hot_groups" not in body["fujitsuDA3"]
    assert body["fujitsuDA3"]["two_way_one_hot_groups"] == {"numbers": [4]}
    assert body["penalty_binary_polynomial"]["terms"] == terms(outside.penalty)


def test_groups_from_the_client_are_replaced(fj, x):
    client = Client()
    client.set_one_way_one_hot_groups = True
    body = request(fj, client, Poly(), [one_hot(x[0] + x[1])])
    assert body["fujitsuDA3"] == {"one_way_one_hot_groups": {"numbers": [2]}}


@pytest.mark.parametrize("weight, lam", [(2.7, 2), (0.3, 1), (1.0, 1), (5000000000.0, 1000000000), (1000000000.0, 1000000000)])
def test_inequality_weight(fj, x, weight, lam):
    constraint = less_equal(x[0] + x[1], 1)
    constraint.weight = weight
    body = request(fj, Client(), Poly(), [constraint])
    assert body["inequalities"] == [{"terms": terms(x[0] + x[1] - 1), "lambda": lam}]
    assert "penalty_binary_polynomial" not in body


@pytest.mark.parametrize("make, polys", [
    (lambda x: less_equal(x[0] + 2 * x[1], 1), lambda x: [x[0] + 2 * x[1] - 1]),
    (lambda x: greater_equal(x[0] + x[1], 1), lambda x: [-(x[0] + x[1]) + 1]),
    (lambda x: clamp(x[0] + x[1], (1, 2)), lambda x: [x[0] + x[1] - 2, -(x[0] + x[1]) + 1]),
    (lambda x: less_equal(x[0], 0), lambda x: [x[0]]),
])
def test_inequalities(fj, x, make, polys):
    body = request(fj, Client(), Poly(), [make(x)])
    assert body["inequalities"] == [{"terms": terms(p), "lambda": 1} for p in polys(x)]


@pytest.mark.parametrize("relation, bound, strict_as", [
    # Between whole-valued sides a strict relation is the non-strict one with the bound moved by 1.
    ("LT", 2, lambda L: L - 1),
    ("LT", 1, lambda L: L),
    ("GT", 0, lambda L: -L + 1),
    ("GT", 1, lambda L: -L + 2),
    # Otherwise only the non-strict form can be sent.
    ("LT", 1.5, lambda L: L - 1.5),
    ("GT", 0.5, lambda L: -L + 0.5),
])
def test_strict_inequalities(fj, x, relation, bound, strict_as):
    left = x[0] + x[1]
    body = request(fj, Client(), Poly(), [fj.make_constraint(left, relation, bound)])
    assert body["inequalities"] == [{"terms": terms(strict_as(left)), "lambda": 1}]


def test_strict_inequality_with_fractional_coefficient(fj, x):
    left = 0.5 * x[0] + x[1]
    body = request(fj, Client(), Poly(), [fj.make_constraint(left, "LT", 1)])
    assert body["inequalities"] == [{"terms": terms(left - 1), "lambda": 1}]


@pytest.mark.parametrize("make", [
    lambda x: less_equal(x[0] * x[1], 0),
    lambda x: equal_to(x[0] + x[1], 1),
])
def test_to_penalty_route(fj, x, make):
    constraint = make(x)
    body = request(fj, Client(), Poly(), [constraint])
    assert body["inequalities"] == []
    assert body["penalty_binary_polynomial"]["terms"] == terms(constraint.penalty)


def test_integer_left_side_goes_to_penalty(fj):
    gen = orvane.VariableGenerator()
    b = gen.scalar("Binary")
    n = gen.scalar("Integer", bounds=(0, 3))
    with pytest.raises(ValueError, match="^the degree of the penalty polynomial is too high to solve$"):
        request(fj, Client(), b, [less_equal(b + n, 2)])


def test_without_inequalities(fj, x):
    client = Client()
    client.set_inequalities = False
    constraints = [less_equal(x[0] + x[1], 1), greater_equal(x[1] + x[2], 1)]
    constraints[1].weight = 2.0
    body = request(fj, client, x[0], constraints)
    assert "inequalities" not in body
    penalties = Poly()
    for c in constraints:
        penalties += c.penalty  # weighted
    assert body["penalty_binary_polynomial"]["terms"] == terms(penalties)


def test_penalties_into_the_objective(fj, x):
    client = Client()
    client.set_penalty_binary_polynomial = False
    constraint = one_hot(x[0] + x[1])
    objective = 3 * x[0] * x[1]
    body = request(fj, client, objective, [constraint])
    penalties = Poly() + constraint.penalty
    penalties += objective
    assert body["binary_polynomial"]["terms"] == terms(penalties)
    assert "penalty_binary_polynomial" not in body
    assert request(fj, client, objective)["binary_polynomial"]["terms"] == terms(objective)


def test_penalties_that_cancel(fj, x):
    first = equal_to(x[0], 1)
    second = equal_to(x[0], 1)
    second.weight = 0.0
    body = request(fj, Client(), Poly(), [second])
    assert "penalty_binary_polynomial" not in body
    assert "penalty_binary_polynomial" in request(fj, Client(), Poly(), [first, second])


def test_parameters_order(fj, x):
    client = Client()
    values = [("time_limit_sec", 30), ("target_energy", -10.0), ("num_run", 16), ("num_group", 2), ("num_output_solution", 5),
              ("gs_level", 5), ("gs_cutoff", 8000), ("penalty_auto_mode", 1), ("penalty_coef", 2), ("penalty_inc_rate", 150),
              ("max_penalty_coef", 7), ("one_hot_level", 3), ("one_hot_cutoff", 5), ("internal_penalty", 0)]
    for name, value in reversed(values):
        setattr(client.parameters, name, value)
    client.set_one_way_one_hot_groups = True
    body = request(fj, client, Poly(), [one_hot(x[0] + x[1])])
    # The groups come before the one-hot parameters and the internal penalty.
    assert list(body["fujitsuDA3"].items()) == values[:11] + [("one_way_one_hot_groups", {"numbers": [2]})] + values[11:]


def test_target_energy_not_finite(fj):
    client = Client()
    client.parameters.target_energy = float("inf")
    with pytest.raises(RuntimeError, match="^write JSON error: nan or inf number is not allowed$"):
        fj.fujitsu_request(client, Poly(), ConstraintList(), False)


# --- checks --------------------------------------------------------------------------------------

OBJECTIVE_ERROR = ("the degree of the objective polynomial is too high to solve. The binary quadratic polynomial or binary "
                   "matrix is required.")


@pytest.mark.parametrize("make", [
    lambda gen: gen.scalar("Binary") * gen.scalar("Binary") * gen.scalar("Binary"),
    lambda gen: gen.scalar("Integer", bounds=(0, 3)),
    lambda gen: gen.scalar("Ising"),
])
def test_objective_check_comes_first(fj, make):
    gen = orvane.VariableGenerator()
    objective = make(gen)
    other = orvane.VariableGenerator().array("Binary", 2)
    with pytest.raises(ValueError) as failure:
        request(fj, Client(), objective, [one_hot(other[0] + other[1])])
    assert str(failure.value) == OBJECTIVE_ERROR


def test_different_allocators(fj, x):
    other = orvane.VariableGenerator().array("Binary", 2)
    with pytest.raises(ValueError, match="^arithmetic operation between polynomials with different variable allocator is invalid$"):
        request(fj, Client(), x[0], [less_equal(other[0] + other[1], 1)])
    # An objective without variables defers to the first constraint.
    with pytest.raises(ValueError, match="different variable allocator"):
        request(fj, Client(), Poly(1), [less_equal(x[0], 1), less_equal(other[0], 1)])


def test_cubic_penalty(fj, x):
    constraint = equal_to(x[0] * x[1] + x[2], 1)
    with pytest.raises(ValueError, match="^the degree of the penalty polynomial is too high to solve$"):
        request(fj, Client(), Poly(), [constraint])


def test_skipped_checks_reach_the_term_container(fj, x):
    with pytest.raises(MemoryError):
        fj.fujitsu_request(Client(), x[0] * x[1] * x[2], ConstraintList(), True)


# --- dry run -------------------------------------------------------------------------------------

def test_dry_run_writes_the_request(fj, x, tmp_path):
    client = Client(url="https://127.0.0.1:1")
    client.write_request_data = tmp_path / "request.json"
    objective = x[0] * x[1] - x[2]
    assert client.solve(objective, dry_run=True) is None
    text = (tmp_path / "request.json").read_text()
    assert text == fj.fujitsu_request(client, objective, ConstraintList(), False)
    assert client.solve(objective, True) is None
    assert client.solve(less_equal(x[0] + x[1], 1), dry_run=True, retry_after_delete=False) is None
    assert json.loads((tmp_path / "request.json").read_text())["inequalities"][0]["lambda"] == 1
    assert client.solve(objective, one_hot(x[0] + x[1]), True) is None


def test_dry_run_without_file(x):
    client = Client()
    client.write_request_data = ""
    assert client.solve(x[0], dry_run=True) is None


def test_dry_run_checks(x, tmp_path):
    client = Client()
    client.write_request_data = tmp_path / "request.json"
    with pytest.raises(ValueError, match="too high"):
        client.solve(x[0] * x[1] * x[2], dry_run=True)
    assert not (tmp_path / "request.json").exists()
    client.write_request_data = tmp_path / "missing" / "request.json"
    with pytest.raises(RuntimeError, match="^Failed to write file to " + str(tmp_path / "missing" / "request.json") + "$"):
        client.solve(x[0], dry_run=True)


@pytest.mark.parametrize("dry_run", [1, 0, None, "True"])
def test_dry_run_takes_bools_only(x, dry_run):
    with pytest.raises(TypeError):
        Client().solve(x[0], dry_run=dry_run)


def test_matrix_objective(fj, tmp_path):
    gen = orvane.VariableGenerator()
    gen.array("Binary", 3)
    matrix = gen.matrix("Binary", 2)
    matrix.quadratic[0, 1] = 2.0
    client = Client()
    client.write_request_data = tmp_path / "request.json"
    with pytest.warns(Warning, match="^the first variable id in the matrix is not 0, which may cause an inefficiency in the solver.$"):
        client.solve(matrix, dry_run=True)
    body = json.loads((tmp_path / "request.json").read_text())
    assert body["binary_polynomial"]["terms"] == terms(matrix.to_poly())
    zero_based = orvane.VariableGenerator().matrix("Binary", 2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        client.solve(zero_based, dry_run=True)
    with pytest.raises(TypeError):
        client.async_solve(zero_based)


def test_constraint_alone_sends_an_empty_objective(fj, x, tmp_path):
    client = Client()
    client.write_request_data = tmp_path / "request.json"
    client.solve(less_equal(x[0] + x[1], 1), dry_run=True)
    body = json.loads((tmp_path / "request.json").read_text())
    assert body["binary_polynomial"] == {"terms": [{"c": 0.0, "p": []}]}
    assert len(body["inequalities"]) == 1
