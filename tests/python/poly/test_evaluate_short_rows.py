"""Evaluation of sparse quadratic forms whose rows hold one, two or a few products (the pieces of a
sparse model), bit for bit against a running sum in storage order: rows of each length side by side,
magnitudes that would show a product added twice or left out, infinite and NaN coefficients and
values in the first or the second product of a row, out-of-domain values warned once per call,
defaults, every variable type, one, two and all threads, and arrays of such forms."""

import functools
import math

import numpy as np
import pytest

import orvane
from orvane import PolyArray
from orvane._testing import make_values, poly_has_sparse_form
from test_evaluate import out_of_bounds, recorded, running_sum
from test_evaluate_zero_rows import same

INF = math.inf
NAN = math.nan


N = 3000


def short_rows(gen, vtype, entries=(), seed=0, **kwargs):
    """A sparse form over N variables of vtype whose rows hold 1 to 4 products at random (row i
    over columns above it), with the given (row, column, coefficient) entries set as well."""
    rng = np.random.default_rng(seed)
    x = gen.array(vtype, N, **kwargs)
    rows, columns, values = [], [], []
    for i in range(0, N - 8):
        if rng.uniform() < 0.2:
            continue  # a variable of no row
        length = int(rng.integers(1, 5))
        for j in sorted(rng.choice(np.arange(i + 1, min(N, i + 40)), length, replace=False)):
            rows.append(i)
            columns.append(int(j))
            # Magnitudes far apart: a product added twice, or lost, changes the sum's bits.
            values.append(float(rng.uniform(-1, 1) * 10.0 ** rng.integers(-8, 9)))
    for i, j, c in entries:
        rows.append(i)
        columns.append(j)
        values.append(c)
    p = (x.take(rows) * x.take(columns) * np.array(values)).sum() + (x * rng.uniform(-1, 1, N)).sum()
    assert poly_has_sparse_form(p)
    return x, p


def slots_of(vtype, seed=0):
    """Random values in the domain of vtype, one per variable."""
    rng = np.random.default_rng(seed + 100)
    if vtype == "Binary":
        return rng.integers(0, 2, N).astype(float).tolist()
    if vtype == "Ising":
        return (2 * rng.integers(0, 2, N) - 1).astype(float).tolist()
    if vtype == "Integer":
        return rng.integers(-3, 4, N).astype(float).tolist()
    return rng.uniform(-2, 2, N).tolist()


KINDS = [("Binary", {}), ("Ising", {}), ("Integer", {"bounds": (-3, 3)}), ("Real", {})]


@functools.cache
def few_products_case(vtype, seed):
    """short_rows of the kind in a generator of its own, its values and their running sum, made
    once per process: the tests only read them."""
    gen = orvane.VariableGenerator()
    x, p = short_rows(gen, vtype, seed=seed, **dict(KINDS)[vtype])
    slots = slots_of(vtype, seed)
    return gen, x, p, slots, running_sum(p, slots)


# Each kind's thread counts go to one test process, which makes its forms once.
@pytest.mark.parametrize("vtype, kwargs", [pytest.param(*kind, marks=pytest.mark.xdist_group(f"short rows: {kind[0]}"))
                                           for kind in KINDS])
@pytest.mark.parametrize("threads", [1, 2, 0])
def test_rows_of_few_products(restore_threads, vtype, kwargs, threads):
    orvane.set_num_threads(threads)
    for seed in range(3):
        gen, x, p, slots, expected = few_products_case(vtype, seed)
        # Values of their own for each test: the first evaluation resolves them.
        values = make_values(gen, slots)
        for _ in range(2):
            result, warned = recorded(p.evaluate, values)
            assert same(result, expected) and warned == []
        assert same(PolyArray([p, x[0], p]).evaluate(values)[2], expected)


# Row N - 4 holds one product, row N - 3 two; column N - 1 lies in both.
ONE, TWO, LAST = N - 4, N - 3, N - 1


@pytest.mark.parametrize("entries, point", [
    ([(ONE, LAST, 1e308)], {}),  # added twice it overflows
    ([(ONE, LAST, 1e308), (TWO, N - 2, 1e308), (TWO, LAST, -1e308)], {}),
    ([(ONE, LAST, INF)], {}),
    ([(ONE, LAST, INF)], {LAST: 0.0}),  # inf * 0 in a row of one product
    ([(TWO, N - 2, 1.0), (TWO, LAST, INF)], {LAST: 0.0}),  # ... in the second product of a row
    ([(TWO, N - 2, INF), (TWO, LAST, 1.0)], {N - 2: 0.0}),  # ... in the first
    ([(ONE, LAST, NAN)], {}),
    ([(TWO, N - 2, 1.0), (TWO, LAST, NAN)], {}),
    ([(ONE, LAST, 1.0)], {LAST: INF}),
    ([(TWO, N - 2, 1.0), (TWO, LAST, -1.0)], {LAST: INF, N - 2: INF}),
])
@pytest.mark.parametrize("threads", [1, 0])
def test_special_numbers_in_short_rows(gen, restore_threads, entries, point, threads):
    orvane.set_num_threads(threads)
    x, p = short_rows(gen, "Real", entries)
    slots = slots_of("Binary")
    slots[ONE] = slots[TWO] = slots[N - 2] = slots[LAST] = 1.0
    for k, v in point.items():
        slots[k] = v
    values = make_values(gen, slots)
    expected = running_sum(p, slots)
    for _ in range(2):
        result, warned = recorded(p.evaluate, values)
        assert same(result, expected) and warned == []
    assert same(PolyArray([x[1], p]).evaluate(values)[1], expected)


@pytest.mark.parametrize("column", [LAST, N - 2])
def test_out_of_domain_value_in_a_short_row_is_warned_once(gen, column):
    x, p = short_rows(gen, "Binary", [(ONE, LAST, 2.0), (TWO, N - 2, 3.0), (TWO, LAST, 5.0)])
    slots = slots_of("Binary")
    slots[ONE] = slots[TWO] = 1.0
    slots[column] = 0.5
    values = make_values(gen, slots)
    for _ in range(2):
        result, warned = recorded(p.evaluate, values)
        assert same(result, running_sum(p, slots)) and warned == [out_of_bounds(x[column].name, 0.5)]
        result, warned = recorded(PolyArray([p, p]).evaluate, values)
        assert all(same(r, running_sum(p, slots)) for r in result)
        assert warned == [out_of_bounds(x[column].name, 0.5)] * 2


@pytest.mark.parametrize("default", [None, 0.0, 1.0, 2.5])
def test_missing_values_in_short_rows(gen, default):
    x, p = short_rows(gen, "Integer", bounds=(0, 3))
    slots = slots_of("Binary")[: N // 2]  # the rest have no value
    filled = slots + [0.0 if default is None else default] * (N - N // 2)
    args = () if default is None else (default,)
    result, _ = recorded(p.evaluate, make_values(gen, slots), *args)
    assert same(result, running_sum(p, filled))


@pytest.mark.parametrize("threads", [1, 2, 0])
def test_array_of_sparse_pieces(gen, restore_threads, threads):
    """A sparse model cut into pieces added to one another, as the arrays of a model's parts hold
    them: each element is its own running sum, and the whole is the sum of the pieces' terms."""
    orvane.set_num_threads(threads)
    rng = np.random.default_rng(3)
    n = 20000
    x = gen.array("Binary", n)
    pieces = [(x * rng.uniform(-1, 1, n)).sum()]
    whole = orvane.Poly() + pieces[0]
    for _ in range(6):
        i = rng.integers(0, n, 3000)
        j = (i + rng.integers(1, n, 3000)) % n
        piece = (x.take(i.tolist()) * x.take(j.tolist()) * rng.uniform(-1, 1, 3000)).sum()
        assert poly_has_sparse_form(piece)
        pieces.append(piece)
        whole += piece
    array = PolyArray(pieces)
    for seed in range(3):
        slots = np.random.default_rng(seed).integers(0, 2, n).astype(float).tolist()
        values = make_values(gen, slots)
        result = array.evaluate(values)
        assert all(same(result[k], running_sum(pieces[k], slots)) for k in range(len(pieces)))
        assert same(whole.evaluate(values), running_sum(whole, slots))
