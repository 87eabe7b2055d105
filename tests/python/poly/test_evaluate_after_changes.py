"""A large term map evaluated again and again, changed in place between evaluations: every
evaluation is the running sum of the terms it holds at that moment, bit for bit, whatever the
map kept from the evaluations before (a map evaluated twice reads a flat copy of its terms, which
every change in place must drop), on one thread, two and all, at values read as doubles and
packed."""

import math

import numpy as np
import pytest

import orvane
from orvane import PolyArray, VariableGenerator
from orvane._testing import make_values, poly_has_sparse_form
from test_evaluate import running_sum

FLAT_TERMS = 1 << 12  # terms from which a map evaluated twice keeps a flat copy
POOL_TERMS = 1 << 18  # terms from which a map is summed on the pool
PACKED_VARIABLES = 1 << 15  # variables from which a record's values are read packed


def same_bits(a, b):
    return math.copysign(1.0, a) == math.copysign(1.0, b) and (a == b or (math.isnan(a) and math.isnan(b)))


def mixed_map(x, rng, terms):
    """Linear terms, random pairs and random triples added in pieces: a term map of mixed degrees,
    runs of each degree in storage order, a constant inside."""
    n = len(x)
    p = (x * rng.uniform(-1, 1, n)).sum()
    p += 0.75
    third = max(1, (terms - n) // 2)
    for part in np.array_split(np.arange(third), 4):
        i, j, k = (rng.integers(0, n, len(part)) for _ in range(3))
        c = rng.uniform(-1, 1, len(part))
        p += (x.take(i.tolist()) * x.take(j.tolist()) * c).sum()
        p += (x.take(i.tolist()) * x.take(j.tolist()) * x.take(k.tolist()) * c).sum()
    assert not poly_has_sparse_form(p)
    return p


def some_term(p, rng):
    keys = list(p.as_dict().items())
    return keys[int(rng.integers(0, len(keys)))]


def term_poly(x, ids, c):
    t = c
    for i in ids:
        t = t * x[i]
    return t


# Each change is made in place on the polynomial object that was evaluated.
def add_new_term(p, x, rng):
    p += x[1] * x[2] * x[3] * 0.375


def add_to_a_term(p, x, rng):
    ids, c = some_term(p, rng)
    p += term_poly(x, ids, 0.5 * c + 0.125)


def erase_a_term(p, x, rng):
    ids, c = some_term(p, rng)
    p -= term_poly(x, ids, c)


def erase_many_terms(p, x, rng):
    for _ in range(50):
        ids, c = some_term(p, rng)
        p -= term_poly(x, ids, c)


def scale(p, x, rng):
    p *= 2.5


def divide(p, x, rng):
    p /= 3.0


def add_constant(p, x, rng):
    p += 1.25


def add_large_piece(p, x, rng):
    p += (x * rng.uniform(-1, 1, len(x))).sum()


def multiply_by_variable(p, x, rng):
    p *= x[5]


CHANGES = [add_new_term, add_to_a_term, erase_a_term, erase_many_terms, scale, divide, add_constant,
           add_large_piece, multiply_by_variable]


def evaluations_match(p, values, point, threads):
    expected = running_sum(p, point)
    for count in threads:
        orvane.set_num_threads(count)
        for _ in range(3):
            seen = p.evaluate(values)
            assert same_bits(seen, expected), (count, seen, expected)


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("variables, terms", [(200, 2 * FLAT_TERMS), (300, POOL_TERMS + 1000),
                                              (PACKED_VARIABLES + 7, 2 * PACKED_VARIABLES + 1000)])
def test_a_map_changed_after_its_evaluations_evaluates_to_its_new_terms(change, variables, terms):
    rng = np.random.default_rng(variables + len(change.__name__))
    gen = VariableGenerator()
    x = gen.array("Binary", variables)
    p = mixed_map(x, rng, terms)
    assert len(p) >= FLAT_TERMS
    point = rng.integers(0, 2, variables).astype(float).tolist()
    values = make_values(gen, point)
    try:
        evaluations_match(p, values, point, (1, 2, 0))
        change(p, x, rng)
        evaluations_match(p, values, point, (0, 1, 2))
        # A second change after the map was evaluated again.
        change(p, x, rng)
        evaluations_match(p, values, point, (2, 0))
    finally:
        orvane.set_num_threads(0)


def test_copies_and_moves_keep_their_own_terms():
    """A copy of an evaluated map starts afresh and a change to either leaves the other's sum."""
    rng = np.random.default_rng(11)
    gen = VariableGenerator()
    x = gen.array("Ising", 150)
    p = mixed_map(x, rng, 3 * FLAT_TERMS)
    point = rng.choice([-1.0, 1.0], 150).tolist()
    values = make_values(gen, point)
    for _ in range(3):
        p.evaluate(values)
    q = +p
    q += x[0] * x[1] * 4.0
    expected_p, expected_q = running_sum(p, point), running_sum(q, point)
    for _ in range(3):
        assert same_bits(p.evaluate(values), expected_p)
        assert same_bits(q.evaluate(values), expected_q)
    p *= -1.0
    assert same_bits(q.evaluate(values), expected_q)
    assert same_bits(p.evaluate(values), running_sum(p, point))
    # Through a model, whose objective is a copy, and through an array that holds it.
    objective = orvane.Model(q).objective
    array = PolyArray([p, q, p])
    for _ in range(3):
        assert same_bits(objective.evaluate(values), expected_q)
        assert [same_bits(a, b) for a, b in zip(array.evaluate(values), [running_sum(p, point), expected_q,
                                                                          running_sum(p, point)])] == [True] * 3


@pytest.mark.parametrize("threads", [1, 2, 0])
def test_many_large_maps_of_an_array_evaluate_to_their_sums(threads):
    """Elements of a few thousand terms each, evaluated on the pool again and again."""
    rng = np.random.default_rng(threads)
    gen = VariableGenerator()
    x = gen.array("Binary", 300)
    elements = [mixed_map(x, rng, FLAT_TERMS + 500) for _ in range(6)]
    array = PolyArray(elements)
    point = rng.integers(0, 2, 300).astype(float).tolist()
    values = make_values(gen, point)
    expected = [running_sum(e, point) for e in elements]
    try:
        orvane.set_num_threads(threads)
        for _ in range(3):
            assert all(same_bits(a, b) for a, b in zip(array.evaluate(values), expected))
    finally:
        orvane.set_num_threads(0)
