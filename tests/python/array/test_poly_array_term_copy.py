"""Evaluation of arrays of polynomials of degree at most 2 that are evaluated again and again.

From its second evaluation on, such an array reads its elements' terms from a flat copy that its
buffer keeps; every evaluation must give, bit for bit, what each element's own evaluation gives
and what the first evaluation of a fresh copy of the array gives, and a change of the elements in
place must be seen by the next evaluation."""

import math

import numpy as np
import pytest

from orvane import Poly, PolyArray, VariableGenerator
from orvane._testing import make_values

N = 300  # enough elements for the array to keep a copy of its terms
TURNS = 3


def per_element(a, values):
    flat = [p.evaluate(values) for p in a.flatten().to_list()] if a.size else []
    return np.array(flat, dtype=np.float64).reshape(a.shape)


def check_turns(a, values):
    expected = per_element(a, values)
    fresh = a.copy().evaluate(values)
    for _ in range(TURNS):
        got = a.evaluate(values)
        np.testing.assert_array_equal(got.view(np.uint64), expected.view(np.uint64))
        np.testing.assert_array_equal(got.view(np.uint64), fresh.view(np.uint64))


def make_case(seed):
    gen = VariableGenerator()
    x = gen.array("Binary", N + 1)
    rng = np.random.default_rng(seed)
    values = make_values(gen, rng.integers(0, 2, N + 1).astype(np.float64).tolist())
    return gen, x, rng, values


def chain(x, rng):
    return x[:-1] * x[1:] * rng.uniform(-1, 1, N) + x[:-1] * rng.uniform(-1, 1, N)


def mixed(x, rng):
    """Constants, empty elements, -0.0, linear, squares and products, one to four terms each."""
    i = rng.integers(0, N, N)
    j = rng.integers(0, N, N)
    a = x.take(i.tolist()) * x.take(j.tolist()) * rng.uniform(-3, 3, N)
    a = a + x.take(j.tolist()) * rng.uniform(-3, 3, N) + rng.uniform(-1, 1, N)
    elements = a.to_list()
    for k in range(0, N, 7):
        elements[k] = Poly()
    for k in range(3, N, 11):
        elements[k] = Poly(-0.0) + x[k] * -0.0
    for k in range(5, N, 13):
        elements[k] = x[k] * 2.5
    for k in range(6, N, 17):
        elements[k] = x[k] * x[k] + x[k + 1] * x[k] * 1e-300 + 1e300
    return PolyArray(elements)


def wide(x, rng):
    """Twenty products per element: long rows, read from the copy as short ones are."""
    a = x[:-1] * 0.0
    for shift in range(1, 21):
        a = a + x[:-1] * x.take(((np.arange(N) + shift) % N).tolist()) * rng.uniform(-1, 1, N)
    return a


@pytest.mark.parametrize("build", [chain, mixed, wide])
@pytest.mark.parametrize("seed", [1, 2])
def test_evaluations_agree(build, seed):
    gen, x, rng, values = make_case(seed)
    a = build(x, rng)
    check_turns(a, values)
    check_turns(a.reshape((N // 3, 3)), values)


def test_higher_degree_and_views():
    gen, x, rng, values = make_case(3)
    a = chain(x, rng)
    cubic = a.to_list()
    cubic[10] = x[0] * x[1] * x[2] * 0.5 + x[3]
    check_turns(PolyArray(cubic), values)
    # Views of a buffer with a copy: parts and steps read the elements themselves.
    check_turns(a, values)
    check_turns(a[5:200], values)
    check_turns(a[::3], values)


CHANGES = {
    "setitem": lambda a, x: a.__setitem__(4, x[9] * 3.0 + 1.0),
    "slice": lambda a, x: a.__setitem__(slice(0, 5), x[0] * x[1]),
    "fill": lambda a, x: a.fill(x[2] * -1.5),
    "iadd": lambda a, x: a.__iadd__(x[3] * 0.25),
    "imul": lambda a, x: a.__imul__(2.0),
    "reference": lambda a, x: a[6].__iadd__(x[7] * 4.0),
}


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_changes_in_place_are_seen(change):
    gen, x, rng, values = make_case(4)
    a = chain(x, rng)
    check_turns(a, values)
    CHANGES[change](a, x)
    check_turns(a, values)


def test_other_allocator_and_values_outside_domains():
    gen, x, rng, values = make_case(5)
    a = chain(x, rng)
    check_turns(a, values)
    other = VariableGenerator().array("Binary", 2)
    mixed_allocators = PolyArray(a.to_list()[:-1] + [other[0]])
    for _ in range(TURNS):
        with pytest.raises(ValueError):
            mixed_allocators.evaluate(values)
    # An infinite coefficient at a zero value is NaN, as each element gives it.
    elements = a.to_list()
    elements[8] = x[8] * math.inf
    b = PolyArray(elements)
    off = make_values(gen, [0.0] * (N + 1))
    for _ in range(TURNS):
        got = b.evaluate(off)
        assert math.isnan(got[8])
        np.testing.assert_array_equal(got, per_element(b, off))
