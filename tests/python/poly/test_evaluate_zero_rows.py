"""Evaluation of sparse quadratic forms at values where many rows' variables are 0, bit for bit
against a running sum in storage order: infinite and NaN coefficients in such rows, infinite and
out-of-domain values in their columns, forms scaled after an evaluation, every variable type and
thread count; and arrays whose elements differ in size, shared out by their terms."""

import math

import numpy as np
import pytest

import orvane
from orvane import PolyArray, VariableGenerator
from orvane._testing import make_values, poly_has_sparse_form
from test_evaluate import out_of_bounds, recorded, running_sum

INF = math.inf
NAN = math.nan


def same(a, b):
    """Equal bit for bit, NaN matching NaN."""
    return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))


# Variable ISOLATED is met only in rows 3 and 10, which the values below put at 0.
ZERO_ROWS = [3, 10]
ISOLATED = 150


def form_of(gen, vtype, n, entries, seed=0, **kwargs):
    """x @ Q @ x over n variables of vtype, Q upper triangular with `entries` set (row, column, value)
    beside random ones: a sparse form whose rows hold the given coefficients."""
    rng = np.random.default_rng(seed)
    x = gen.array(vtype, n, **kwargs)
    # The diagonal gives Binary variables their linear terms, in the form's no-variable row.
    q = np.triu(rng.uniform(-1, 1, (n, n)) * (rng.uniform(0, 1, (n, n)) < 0.3), 1) + np.diag(rng.uniform(-1, 1, n))
    q[ISOLATED, :] = 0.0
    q[:, ISOLATED] = 0.0
    q[ZERO_ROWS, ISOLATED] = rng.uniform(0.5, 1, len(ZERO_ROWS))
    for i, j, c in entries:
        q[i, j] = c
    p = x @ q @ x
    assert poly_has_sparse_form(p)
    return x, p


def zero_one(n, zeros, seed=0):
    """Random 0/1 slots with the given ids at 0."""
    slots = np.random.default_rng(seed).integers(0, 2, n).astype(float)
    slots[list(zeros)] = 0.0
    return slots.tolist()


# Rows 3 and 10 are at 0; columns 40 and 41 lie in them.
@pytest.mark.parametrize("entries", [
    [],
    [(3, 40, INF)],
    [(3, 40, -INF), (10, 41, INF)],
    [(3, 40, NAN)],
    [(3, 40, 1e308), (3, 41, 1e308)],  # their sum in a row at 1 overflows
    [(4, 40, INF)],  # a row that need not be at 0
])
@pytest.mark.parametrize("threads", [1, 2, 0])
def test_binary_form_with_rows_at_zero(gen, restore_threads, entries, threads):
    orvane.set_num_threads(threads)
    x, p = form_of(gen, "Binary", 200, entries)
    slots = zero_one(200, ZERO_ROWS)
    values = make_values(gen, slots)
    expected = running_sum(p, slots)
    for _ in range(2):  # the first call decides whether the coefficients are finite
        result, warned = recorded(p.evaluate, values)
        assert same(result, expected) and warned == []
    assert same(PolyArray([p, x[3] * 0.5, p]).evaluate(values)[2], expected)


@pytest.mark.parametrize("vtype, kwargs, slots_of", [
    ("Ising", {}, lambda s: [2 * v - 1 for v in s]),  # no row at 0
    ("Integer", {"bounds": (-3, 3)}, lambda s: [v * 2 for v in s]),
    ("Real", {}, lambda s: [v * 0.5 for v in s]),
    # An infinite value met only in rows at 0: 0 * inf is NaN.
    ("Real", {}, lambda s: [v * 0.5 for v in s[:ISOLATED]] + [INF] + [v * 0.5 for v in s[ISOLATED + 1:]]),
    ("Real", {}, lambda s: [v * 0.5 for v in s[:ISOLATED]] + [-INF] + [v * 0.5 for v in s[ISOLATED + 1:]]),
])
@pytest.mark.parametrize("threads", [1, 2, 0])
def test_form_of_each_type_with_rows_at_zero(gen, restore_threads, vtype, kwargs, slots_of, threads):
    orvane.set_num_threads(threads)
    x, p = form_of(gen, vtype, 200, [], **kwargs)
    slots = slots_of(zero_one(200, ZERO_ROWS + [40]))
    values = make_values(gen, slots)
    expected = running_sum(p, slots)
    for _ in range(2):
        result, warned = recorded(p.evaluate, values)
        assert same(result, expected) and warned == []
    assert same(PolyArray([p, 2 * p]).evaluate(values)[0], expected)


def test_out_of_domain_value_in_a_row_at_zero_is_used_and_warned_once(gen):
    x, p = form_of(gen, "Binary", 200, [])
    slots = zero_one(200, ZERO_ROWS)
    slots[ISOLATED] = 0.5
    values = make_values(gen, slots)
    for _ in range(2):
        result, warned = recorded(p.evaluate, values)
        assert same(result, running_sum(p, slots)) and warned == [out_of_bounds(x[ISOLATED].name, 0.5)]
        result, warned = recorded(PolyArray([p]).evaluate, values)
        assert same(result[0], running_sum(p, slots)) and warned == [out_of_bounds(x[ISOLATED].name, 0.5)]


@pytest.mark.parametrize("default, expected_nan", [(None, False), (0.0, False), (1.0, False), (NAN, True)])
def test_missing_values_with_rows_at_zero(gen, default, expected_nan):
    x, p = form_of(gen, "Integer", 200, [], bounds=(0, 2))
    slots = zero_one(200, ZERO_ROWS)[:100]  # the last 100 have no value
    values = make_values(gen, slots)
    filled = slots + [0.0 if default is None else default] * 100
    args = () if default is None else (default,)
    result, _ = recorded(p.evaluate, values, *args)
    assert math.isnan(result) == expected_nan and same(result, running_sum(p, filled))


@pytest.mark.parametrize("factor", [10.0, INF, -1.0, 0.5])
def test_form_made_from_an_evaluated_form_decides_again(gen, factor):
    x, p = form_of(gen, "Binary", 200, [(3, 40, 1e308), (3, 41, -1e308)])
    slots = zero_one(200, ZERO_ROWS)
    values = make_values(gen, slots)
    assert same(p.evaluate(values), running_sum(p, slots))  # finite coefficients, found so
    made = [p * factor, -(p * factor)] + ([p / (1 / factor)] if math.isfinite(factor) else [])
    for q in made:
        slots_one = list(slots)
        slots_one[3] = 1.0  # row 3 now counts
        for point in (slots, slots_one):
            assert same(q.evaluate(make_values(gen, point)), running_sum(q, point))


@pytest.mark.parametrize("threads", [1, 2, 0])
@pytest.mark.parametrize("vtype, kwargs, scale", [("Binary", {}, 1.0), ("Integer", {"bounds": (0, 3)}, 3.0)])
def test_array_of_unequal_elements_is_each_element_bit_for_bit(gen, restore_threads, threads, vtype, kwargs, scale):
    orvane.set_num_threads(threads)
    n = 400
    rng = np.random.default_rng(5)
    x = gen.array(vtype, n, **kwargs)
    # Rows of a triangle, longest first, with magnitudes far apart, a sparse form among them.
    q = np.triu(rng.uniform(-1e16, 1e16, (n, n)))
    rows = [(x[i:] * q[i, i:]).sum() + rng.uniform(-1, 1) for i in range(n)]
    rows[7] = x @ np.triu(rng.uniform(-1, 1, (n, n))) @ x
    assert poly_has_sparse_form(rows[7])
    array = PolyArray(rows)
    slots = (rng.integers(0, 2, n) * scale).tolist()
    values = make_values(gen, slots)
    for _ in range(3):  # the third reads the elements' flat copy where one is made
        result = array.evaluate(values)
        assert all(same(result[i], running_sum(rows[i], slots)) for i in range(n))
