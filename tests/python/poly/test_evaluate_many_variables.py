"""Evaluation of large polynomials over many Binary or Ising variables, whose values a record keeps
packed one bit a variable: bit for bit against a running sum in storage order, for sparse forms and
term maps, at values of 0 and 1 or of -1 and 1, at values that cannot be packed (-0.0, a 1 within
the tolerance, Binary and Ising values side by side), at every thread count, and after the
allocator has grown."""

import math

import numpy as np
import pytest

import orvane
from orvane import PolyArray, VariableGenerator
from orvane._testing import make_values, poly_as_term_map, poly_has_sparse_form
from test_evaluate import running_sum

PACKED_VARIABLES = 1 << 15  # variables of an allocator from which values are read packed
N = PACKED_VARIABLES + 100


def same_bits(a, b):
    return math.copysign(1.0, a) == math.copysign(1.0, b) and (a == b or (math.isnan(a) and math.isnan(b)))


def pairs(x, rng, count):
    i = rng.integers(0, len(x), count)
    j = (i + rng.integers(1, len(x), count)) % len(x)
    return (x.take(i.tolist()) * x.take(j.tolist()) * rng.uniform(-1, 1, count)).sum()


def sparse_form(x, rng):
    """Random pairs over every variable and a linear term each: a sparse form."""
    p = pairs(x, rng, 2 * len(x)) + (x * rng.uniform(-1, 1, len(x))).sum()
    assert poly_has_sparse_form(p)
    return p


def term_map(x, rng):
    """The same shape held as a term map, a constant inside."""
    p = poly_as_term_map(sparse_form(x, rng) + 0.25)
    assert not poly_has_sparse_form(p)
    return p


def cubic(x, rng):
    """Random triples after the linear terms: a term map of mixed degrees."""
    p = (x * rng.uniform(-1, 1, len(x))).sum()
    for _ in range(2):
        p += pairs(x, rng, len(x) // 2) * x.take(rng.integers(0, len(x), 1).tolist())[0]
    i, j, k = (rng.integers(0, len(x), len(x)) for _ in range(3))
    p += (x.take(i.tolist()) * x.take(j.tolist()) * x.take(k.tolist()) * rng.uniform(-1, 1, len(x))).sum()
    return p


def binary(rng, n):
    return rng.integers(0, 2, n).astype(float)


def ising(rng, n):
    return rng.choice([-1.0, 1.0], n)


def with_slot(draw, slot):
    def drawn(rng, n):
        point = draw(rng, n)
        point[n // 2] = slot
        return point
    return drawn


# shape, kind (both: the first half Binary, the second Ising), values
CASES = [
    (sparse_form, "Binary", binary),
    (sparse_form, "Ising", ising),
    (term_map, "Binary", binary),
    (term_map, "Ising", ising),
    (cubic, "Binary", binary),
    (cubic, "Ising", ising),
    (sparse_form, "Binary", with_slot(binary, -0.0)),
    (term_map, "Binary", with_slot(binary, -0.0)),
    (term_map, "Binary", with_slot(binary, 1.0 + 1e-12)),
    (cubic, "Ising", with_slot(ising, -1.0 - 1e-12)),
    (term_map, "both", lambda rng, n: np.concatenate([binary(rng, n // 2), ising(rng, n - n // 2)])),
    (sparse_form, "both", lambda rng, n: np.concatenate([np.ones(n // 2), ising(rng, n - n // 2)])),
]


@pytest.mark.parametrize("shape, kind, draw", CASES)
def test_large_polynomial_over_many_variables_is_its_running_sum(shape, kind, draw):
    rng = np.random.default_rng(len(kind))
    gen = VariableGenerator()
    if kind == "both":
        x = PolyArray(list(gen.array("Binary", N // 2)) + list(gen.array("Ising", N - N // 2)))
    else:
        x = gen.array(kind, N)
    p = shape(x, rng)
    assert len(p) >= N
    point = draw(rng, N).tolist()
    values = make_values(gen, point)
    expected = running_sum(p, point)
    try:
        for threads in (1, 2, 0):
            orvane.set_num_threads(threads)
            seen = [p.evaluate(values) for _ in range(2)]
            assert all(same_bits(v, expected) for v in seen), (threads, expected, seen)
    finally:
        orvane.set_num_threads(0)
    assert same_bits(orvane.Model(p).objective.evaluate(values), expected)


def test_values_evaluate_again_after_the_allocator_grows():
    """A variable made after the record: the record no longer covers every variable, so it is read
    with defaults, and the polynomial over the old ids sums the same."""
    rng = np.random.default_rng(3)
    gen = VariableGenerator()
    x = gen.array("Binary", N)
    p = term_map(x, rng)
    point = binary(rng, N).tolist()
    values = make_values(gen, point)
    expected = running_sum(p, point)
    assert same_bits(p.evaluate(values), expected)
    y = gen.array("Ising", 8)
    assert same_bits(p.evaluate(values), expected)
    q = p + (y * 2.0).sum()
    assert same_bits(q.evaluate(values), running_sum(q, point + [-1.0] * 8))
    assert same_bits(p.evaluate(make_values(gen, point + [1.0] * 8)), expected)


def small_elements(x, rng):
    """Elements of a random pair and a random single each."""
    count = len(x)
    i, j, k = (rng.integers(0, len(x), count) for _ in range(3))
    return x.take(i.tolist()) * x.take(j.tolist()) * rng.uniform(-1, 1, count) + x.take(k.tolist()) * 0.5


def cubic_rows(x, rng):
    """Elements of ten random triples each."""
    count = 2 * len(x) // 10 * 10
    i, j, k = (rng.integers(0, len(x), count) for _ in range(3))
    c = rng.uniform(-1, 1, count)
    return (x.take(i.tolist()) * x.take(j.tolist()) * x.take(k.tolist()) * c).reshape((count // 10, 10)).sum(axis=1)


def pieces(x, rng):
    """A sparse form, a term map and a cubic side by side."""
    return PolyArray([sparse_form(x, rng), term_map(x, rng), cubic(x, rng)])


def chain_links(x, rng):
    """Links of a chain, whose ids come in order: read as doubles, the same sums."""
    return x[:-1] * x[1:] * rng.uniform(-1, 1, len(x) - 1) + x[:-1] * 0.25


@pytest.mark.parametrize("elements", [small_elements, cubic_rows, pieces, chain_links])
@pytest.mark.parametrize("kind, draw", [("Binary", binary), ("Ising", ising), ("Binary", with_slot(binary, -0.0))])
def test_array_over_many_variables_is_its_elements_running_sums(elements, kind, draw):
    rng = np.random.default_rng(len(kind) + len(elements.__name__))
    gen = VariableGenerator()
    x = gen.array(kind, N)
    array = elements(x, rng)
    point = draw(rng, N).tolist()
    values = make_values(gen, point)
    expected = [running_sum(e, point) for e in array]
    try:
        for threads in (1, 2, 0):
            orvane.set_num_threads(threads)
            # The second evaluation of small elements reads their flat copy.
            for _ in range(2):
                seen = array.evaluate(values).tolist()
                assert all(same_bits(a, b) for a, b in zip(seen, expected)), threads
    finally:
        orvane.set_num_threads(0)
