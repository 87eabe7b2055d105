"""The objective format: the enumeration, the rule that chooses the dense or the sparse form of an
objective, and the dense form's JSON."""

import json
import re
import warnings

import numpy as np
import pytest

import orvane
from orvane import ObjectiveFormat, VariableGenerator

SPARSE_WARNING = "the objective function is sent in a sparse format because {}."


@pytest.fixture
def x():
    return VariableGenerator().array("Binary", 200)


def test_members_and_texts():
    assert [(m.name, m.value) for m in ObjectiveFormat] == [("Auto", 0), ("Dense", 1), ("Sparse", 2)]
    assert str(ObjectiveFormat.Auto) == "Auto"
    assert repr(ObjectiveFormat.Auto) == "ObjectiveFormat.Auto"
    assert repr(ObjectiveFormat.Dense) == "ObjectiveFormat.Dense"
    assert ObjectiveFormat.__doc__ == "Format of the objective function that a client sends to a solver."
    assert ObjectiveFormat.Sparse.__doc__ == "Send a list of the terms."


def choose(testing, fmt, poly, **info):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        dense = testing.choose_objective_format(fmt, poly, **info)
    return dense, [str(w.message) for w in caught]


@pytest.mark.parametrize("fmt, make, info, dense, warning", [
    # Sparse: always the term list, never a warning.
    ("Sparse", lambda x: x[0] * x[1] + x[0] * x[2], {}, False, None),
    ("Sparse", lambda x: x[0] * x[1] * x[2], {}, False, None),
    # Auto: only linear terms go sparse; 5 terms of a 3 x 3 triangle (30% is 1.8) go dense.
    ("Auto", lambda x: x[0] + x[1] + x[2] + 1, {}, False, None),
    ("Auto", lambda x: x[0] * x[1] + x[0] * x[2] + x[1] * x[2] + x[0] + x[1], {}, True, None),
    ("Auto", lambda x: x[0] * x[1] + x[0] * x[2] + x[1] * x[2] + x[0] + x[1], {"accepts_dense": False}, False, None),
    ("Auto", lambda x: x[0] * x[1] * x[2], {}, False, None),
    ("Auto", lambda x: x[0] * x[1], {"min_size": 4}, False, None),  # 1 term of 10 cells
    # Dense: sent when possible, else a warning says why.
    ("Dense", lambda x: x[0] * x[1], {}, True, None),
    ("Dense", lambda x: 3 * x[0], {"min_size": 3}, True, None),
    ("Dense", lambda x: x[0] * x[1] * x[2] + x[0], {}, False, "the dense format holds quadratic terms only"),
    ("Dense", lambda x: 2 + 0 * x[0], {}, False, "the dense format holds quadratic terms only"),
    ("Dense", lambda x: x[0] * x[10], {"max_size": 10}, False, "the dense format exceeds the size that the solver accepts"),
    ("Dense", lambda x: x[0] * x[9], {"max_size": 10}, True, None),
    ("Dense", lambda x: x[0] * x[1], {"accepts_dense": False, "reason": "the solver takes no matrix"}, False,
     "the solver takes no matrix"),
    # The solver's refusal comes first, then the degree, then the size.
    ("Dense", lambda x: x[0] * x[1] * x[20], {"accepts_dense": False, "max_size": 5, "reason": "no"}, False, "no"),
    ("Dense", lambda x: x[0] * x[1] * x[20], {"max_size": 5}, False, "the dense format exceeds the size that the solver accepts"),
])
def test_format_rule(testing, x, fmt, make, info, dense, warning):
    chosen, caught = choose(testing, fmt, make(x), **info)
    assert chosen is dense
    assert caught == ([SPARSE_WARNING.format(warning)] if warning else [])


def test_hundred_variables_and_a_thousand_terms_go_sparse(testing, x):
    rng = np.random.default_rng(4)
    pairs = set()
    while len(pairs) < 999:
        i, j = sorted(rng.choice(100, 2, replace=False))
        pairs.add((i, j))
    poly = sum(x[i] * x[j] for i, j in pairs) + x[99]
    assert testing.max_variable_index(poly) == 99
    assert not testing.is_dense_smaller(poly)  # 1000 < 0.3 * 5050
    assert choose(testing, "Auto", poly) == (False, [])


def test_both_forms_of_a_polynomial_choose_alike(testing):
    gen = VariableGenerator()
    q = gen.array("Binary", 12)
    square = q.sum() ** 2
    assert testing.poly_has_sparse_form(square)
    same = orvane.Poly(0) + sum(c * np.prod([q[i] for i in ids]) for ids, c in
                                ((tuple(v.id for v in t), c) for t, c in square))
    assert not testing.poly_has_sparse_form(same)
    for poly in (square, same):
        assert testing.max_variable_index(poly) == 11
        assert testing.is_dense_smaller(poly)
        assert testing.is_dense_smaller(poly, 40) is False
        assert choose(testing, "Auto", poly) == (True, [])
        assert choose(testing, "Dense", poly, max_size=11) == (False, [SPARSE_WARNING.format(
            "the dense format exceeds the size that the solver accepts")])
    assert testing.dense_objective_json(square, 12) == testing.dense_objective_json(same, 12)


@pytest.mark.parametrize("make, expected", [
    (lambda x: orvane.Poly(0), None),
    (lambda x: orvane.Poly(3.5), None),
    (lambda x: x[7] + 1, 7),
    (lambda x: x[2] * x[5] + x[3], 5),
    (lambda x: x[1] * x[4] * x[9], 9),
])
def test_max_variable_index(testing, x, make, expected):
    assert testing.max_variable_index(make(x)) == expected


def test_nothing_is_denser_than_no_variable(testing):
    assert not testing.is_dense_smaller(orvane.Poly(2))
    assert testing.is_dense_smaller(orvane.Poly(2), 1)  # one term in a 1 x 1 matrix


def test_dense_form_widened_by_min_size(testing, x):
    assert json.loads(testing.dense_objective_json(2.5 * x[0], 3)) == {"matrix": [[2.5, 0.0, 0.0], [0.0, 0.0], [0.0]],
                                                                       "constant": 0.0}


def test_dense_form_sums_what_lands_on_one_cell(testing, x):
    poly = 3 + 2 * x[0] - x[0] * x[1] + 4 * x[1] + x[1] * x[1]
    assert json.loads(testing.dense_objective_json(poly, 2)) == {"matrix": [[2.0, -1.0], [5.0]], "constant": 3.0}


def test_dense_form_refuses_a_cubic_term(testing, x):
    with pytest.raises(ValueError, match="^the degree of the objective polynomial is too high to send as a dense matrix$"):
        testing.dense_objective_json(x[0] * x[1] * x[2], 3)


@pytest.mark.parametrize("n", [1, 7, 150])
def test_dense_form_against_numpy(testing, n):
    # Large enough for the rows to be written in parallel chunks.
    q = VariableGenerator().array("Binary", n)
    rng = np.random.default_rng(n)
    coefficients = rng.integers(-9, 10, (n, n)).astype(float)
    poly = orvane.einsum("i,ij,j->", q, coefficients, q) + 1.5
    upper = np.triu(coefficients) + np.triu(coefficients.T, 1)
    text = testing.dense_objective_json(poly, n)
    value = json.loads(text)
    assert value["constant"] == 1.5
    assert [len(row) for row in value["matrix"]] == list(range(n, 0, -1))
    for i, row in enumerate(value["matrix"]):
        assert row == upper[i, i:].tolist()
    # Every number is written as a real.
    assert all("." in number or "e" in number for number in re.findall(r"-?[0-9][0-9.e+-]*", text))
