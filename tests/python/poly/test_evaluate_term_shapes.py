"""Evaluation of term maps of every key shape and length, bit for bit against a running sum in
storage order: keys of one to six ids (held in place or not, powers of Integer and Real
variables), maps around the size from which they are summed out of line, and large maps whose
products of zero (at Binary values, signed zeros, underflow) are left out of the sum."""

import math

import numpy as np
import pytest

import orvane
from orvane import Poly, PolyArray, VariableGenerator
from orvane._testing import make_values, poly_as_term_map, poly_has_sparse_form
from test_evaluate import running_sum

LARGE_MAP = 1 << 18  # terms from which the pool makes the products of a term map
PRODUCT_BLOCK = 1 << 13  # terms per block of products
NAN = math.nan



def same_bits(a, b):
    return math.copysign(1.0, a) == math.copysign(1.0, b) and (a == b or (math.isnan(a) and math.isnan(b)))


def mixed_keys(x, terms, degrees, rng):
    """`terms` products of x's variables (ids drawn with repeats, so Integer and Real keys hold
    powers), of the given degrees in turn; a constant among them."""
    n = len(x)
    p = Poly()
    for k in range(4 * terms):  # fewer distinct keys than terms where the degrees are low
        if len(p) >= terms:
            break
        degree = degrees[k % len(degrees)]
        term = Poly(float(rng.choice([-1, 1]) * rng.uniform(0.5, 2)))
        for i in rng.integers(0, n, degree):
            term = term * x[int(i)]
        p += term
    return p


# kind, bounds, the slots' values (NaN: no value, so the default or the fallback applies)
KINDS = [
    ("Binary", None, lambda rng, n: rng.integers(0, 2, n).astype(float)),
    ("Ising", None, lambda rng, n: rng.choice([-1.0, 1.0], n)),
    ("Integer", (-3, 4), lambda rng, n: np.where(rng.random(n) < 0.2, NAN, rng.integers(-3, 5, n).astype(float))),
    ("Real", (-2, 2), lambda rng, n: np.where(rng.random(n) < 0.2, NAN, rng.uniform(-2, 2, n))),
]


@pytest.mark.parametrize("terms", [2, 7, 8, 9, 12, 33, 1000])
@pytest.mark.parametrize("degrees", [(1,), (2,), (3,), (1, 2), (2, 2, 1, 3), (0, 4, 5, 6, 2), (6, 1)])
@pytest.mark.parametrize("kind, bounds, draw", KINDS, ids=[k[0] for k in KINDS])
def test_term_map_of_each_key_shape_is_its_running_sum(terms, degrees, kind, bounds, draw):
    rng = np.random.default_rng(terms * 31 + len(degrees))
    gen = VariableGenerator()
    x = gen.array(kind, 64, bounds=bounds) if bounds else gen.array(kind, 64)
    p = mixed_keys(x, terms, degrees, rng)
    assert not poly_has_sparse_form(p)
    slots = draw(rng, len(x))
    values = make_values(gen, slots.tolist())
    for default in (None, 1.0):
        fallback = 0.0 if kind != "Ising" else -1.0
        point = [s if not math.isnan(s) else (fallback if default is None else default) for s in slots]
        expected = running_sum(p, point)
        result = p.evaluate(values) if default is None else p.evaluate(values, default)
        assert same_bits(result, expected), (result, expected)
        array = PolyArray([p, Poly(), p]).evaluate(values) if default is None else None
        if array is not None:
            assert same_bits(float(array[0]), expected) and same_bits(float(array[2]), expected)


def test_products_of_signed_zero_and_cancelling_sums():
    """Negative coefficients at 0 give -0.0 products; sums that come back to exactly zero."""
    gen = VariableGenerator()
    x = gen.array("Integer", 6, bounds=(-2, 2))
    cases = [
        (-1.0 * x[0] + 0.0, [0, 1, 1, 1, 1, 1]),  # one term: 0.0 + -0.0
        (-1.0 * x[0] - 2.0 * x[0] * x[1] - x[1] * x[2] * x[3], [0, 0, 0, 0, 0, 0]),
        (x[0] - x[1] + x[2] * x[3] - x[4] * x[5] - 3 * x[0] * x[2] + 3 * x[1] * x[3] - x[0] * x[1], [1, 1, 2, 2, 2, 2]),
        (sum((-1.0) ** k * x[k % 6] * x[(k + 1) % 6] for k in range(40)), [0, 1, 0, 1, 0, 1]),
    ]
    for p, point in cases:
        values = make_values(gen, [float(v) for v in point])
        assert same_bits(p.evaluate(values), running_sum(p, point))


def test_out_of_domain_values_warn_once_per_call():
    gen = VariableGenerator()
    x = gen.array("Integer", 8, bounds=(0, 3))
    p = sum(x[k] * x[(k + 1) % 8] + 2 * x[k] for k in range(8)) * 1.0
    assert len(p) >= 8
    slots = [1.0, 7.0, 2.0, 0.5, 1.0, 1.0, 1.0, 1.0]
    for _ in range(2):
        with pytest.warns(Warning) as caught:
            result = p.evaluate(make_values(gen, slots))
        assert [str(w.message) for w in caught] == [
            f"Substituting variable {x[1].name} with 7 is out of bounds.",
            f"Substituting variable {x[3].name} with 0.5 is out of bounds.",
        ]
        assert same_bits(result, running_sum(p, slots))


def zero_one_square(gen, terms, rng, kind):
    """(a @ x) ** 2 + b @ x over Binary or Ising variables: runs of pairs between linear terms."""
    n = int(math.sqrt(2 * terms)) + 2
    x = gen.array(kind, n)
    return poly_as_term_map((rng.uniform(-1, 1, n) @ x) ** 2 + rng.uniform(-1, 1, n) @ x), n


def tiny_products(gen, terms, rng, kind):
    """Pairs whose coefficients make some products underflow to zero, beside ordinary ones."""
    n = max(16, int(math.sqrt(4 * terms)))
    x = gen.array("Real", n, bounds=(-1e3, 1e3))
    p = (x * rng.uniform(-1, 1, n)).sum()
    while len(p) < terms:
        i, j = rng.integers(0, n, 4096), rng.integers(0, n, 4096)
        c = np.where(rng.random(4096) < 0.5, 1e-300, 1.0) * rng.uniform(-1, 1, 4096)
        p += (x.take(i.tolist()) * x.take(j.tolist()) * c).sum()
    return p, n


@pytest.mark.parametrize("shape, kind, terms, zero_blocks", [
    (zero_one_square, "Binary", LARGE_MAP - 1000, 0),
    (zero_one_square, "Binary", LARGE_MAP + 3 * PRODUCT_BLOCK + 17, 0),
    (zero_one_square, "Binary", LARGE_MAP + 40_000, 5),  # the first variables at 0: whole blocks of zeros
    (zero_one_square, "Ising", LARGE_MAP + 2 * PRODUCT_BLOCK, 0),
    (tiny_products, "Real", LARGE_MAP + PRODUCT_BLOCK + 3, 0),
])
def test_large_term_map_with_zero_products_at_every_thread_count(shape, kind, terms, zero_blocks):
    rng = np.random.default_rng(terms + zero_blocks)
    gen = VariableGenerator()
    p, n = shape(gen, terms, rng, kind)
    assert not poly_has_sparse_form(p) and len(p) >= terms
    if kind == "Binary":
        point = rng.integers(0, 2, n).astype(float)
        # A row of the square holds about n terms: zeros for its first rows empty whole blocks.
        point[: zero_blocks * PRODUCT_BLOCK // n + (1 if zero_blocks else 0)] = 0.0
    elif kind == "Ising":
        point = rng.choice([-1.0, 1.0], n)
    else:
        point = np.where(rng.random(n) < 0.3, 1e-300, rng.uniform(-1, 1, n))
    point = point.tolist()
    values = make_values(gen, point)
    expected = running_sum(p, point)
    try:
        for threads in (1, 2, 3, 0):
            orvane.set_num_threads(threads)
            seen = [p.evaluate(values) for _ in range(2)]
            assert all(same_bits(v, expected) for v in seen), (threads, expected, seen)
    finally:
        orvane.set_num_threads(0)
    model = orvane.Model(p)
    assert same_bits(model.objective.evaluate(values), expected)


def test_large_term_map_with_an_infinite_value_times_zero():
    """inf · 0 is NaN, not a zero to leave out: the sum is NaN and the call goes on."""
    gen = VariableGenerator()
    x = gen.array("Binary", 800)
    r = gen.scalar("Real")
    p = (np.linspace(0.5, 1.5, 800) @ x) ** 2 + x[0] * r
    assert len(p) >= LARGE_MAP
    point = [0.0] * 800 + [math.inf]
    assert math.isnan(p.evaluate(make_values(gen, point)))
    point[0] = 1.0
    assert same_bits(p.evaluate(make_values(gen, point)), running_sum(p, point))
