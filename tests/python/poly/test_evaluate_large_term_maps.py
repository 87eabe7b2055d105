"""Evaluation of large polynomials held in their term maps: the products are made on the pool and
added in storage order, so the value is the one-thread sum bit for bit at every thread count,
around the size where the pool takes over and across the blocks the pool writes."""

import math

import numpy as np
import pytest

import orvane
from orvane import VariableGenerator
from orvane._testing import make_values, poly_has_sparse_form

POOL_FROM = 1 << 15  # terms from which the pool makes the products
BLOCK = 1 << 13  # terms per block of products


def sequential_sum(p, point):
    """The terms' products c·v(i)·v(j)… added one after another in storage order from 0.0."""
    total = 0.0
    for ids, c in p.as_dict().items():
        product = c
        for i in ids:
            product *= point[i]
        total += product
    return total


def pairs_and_linear(gen, terms, rng):
    """Random pairs over few Real variables and linear terms, built in pieces: values that cancel."""
    n = max(16, int(math.sqrt(2 * terms)))
    x = gen.array("Real", n, bounds=(-4, 4))
    p = (x * rng.uniform(-1, 1, n)).sum()
    while len(p) < terms:
        i, j = rng.integers(0, n, 4096), rng.integers(0, n, 4096)
        p += (x.take(i.tolist()) * x.take(j.tolist()) * rng.uniform(-1e3, 1e3, 4096)).sum()
    return p, n


def square_of_sum(gen, terms, rng):
    n = max(2, int(math.sqrt(2 * terms)))
    x = gen.array("Real", n, bounds=(-2, 2))
    return (rng.uniform(-1, 1, n) @ x) ** 2 + rng.uniform(-1, 1, n) @ x + 0.25, n


def cubic_rows(gen, terms, rng):
    """Degree 3 mixed with pairs: keys of three ids held in the term map."""
    n = 96
    x = gen.array("Real", n, bounds=(-3, 3))
    p = 0.5 * (x[0] * x[1] * x[2])
    while len(p) < terms:
        i, j, k = (rng.integers(0, n, 2048) for _ in range(3))
        p += (x.take(i.tolist()) * x.take(j.tolist()) * x.take(k.tolist()) * rng.uniform(-1, 1, 2048)).sum()
        p += (x.take(i.tolist()) * x.take(k.tolist()) * rng.uniform(-1, 1, 2048)).sum()
    return p, n


@pytest.mark.parametrize("shape, terms", [
    (pairs_and_linear, POOL_FROM - 1000),
    (pairs_and_linear, POOL_FROM + 3 * BLOCK + 17),
    (square_of_sum, 40_000),
    (square_of_sum, 140_000),
    (cubic_rows, 60_000),
])
def test_large_term_map_sums_in_storage_order(shape, terms):
    rng = np.random.default_rng(terms)
    gen = VariableGenerator()
    p, n = shape(gen, terms, rng)
    assert not poly_has_sparse_form(p)
    assert len(p) >= terms
    point = rng.uniform(-2, 2, n).tolist()
    values = make_values(gen, point)
    expected = sequential_sum(p, point)
    seen = []
    for threads in (1, 2, 3, 0):
        orvane.set_num_threads(threads)
        seen.append([p.evaluate(values) for _ in range(3)])
    orvane.set_num_threads(0)
    assert all(value == expected for row in seen for value in row), (expected, seen)


def test_large_term_maps_of_several_sizes_in_turn():
    """A smaller polynomial after a larger one, and again, reads no products of an earlier call."""
    rng = np.random.default_rng(7)
    gen = VariableGenerator()
    large, n = square_of_sum(gen, 200_000, rng)
    x = gen.array("Real", n, bounds=(-2, 2))
    small = (rng.uniform(-1, 1, n // 2) @ x[: n // 2]) ** 2
    point = rng.uniform(-2, 2, 2 * n).tolist()
    values = make_values(gen, point)
    assert len(small) >= POOL_FROM
    for p in (large, small, large, small):
        assert p.evaluate(values) == sequential_sum(p, point)
