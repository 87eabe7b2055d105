"""Polynomials of one term, the elements of most arrays: products of two of them under the rules
of the variable types, the zero rule, copies that stay independent, and the step to more terms
keeping the order of insertion."""

import numpy as np
import pytest

import orvane
from orvane import Poly
from support.polys import stored_terms


@pytest.fixture
def ids(gen):
    """Two variables of each type."""
    return {t: gen.array(t, 2) for t in ("Binary", "Ising", "Integer", "Real")}


# (left, right) as (type, which of its two variables, coefficient); the product's terms with
# "a" and "b" for the ids of the left and right variable.
PRODUCTS = [
    (("Binary", 0, 2.0), ("Binary", 0, 3.0), {("a",): 6.0}),
    (("Binary", 0, 2.0), ("Binary", 1, -3.0), {("a", "b"): -6.0}),
    (("Ising", 1, 0.5), ("Ising", 1, 4.0), {(): 2.0}),
    (("Ising", 0, 0.5), ("Ising", 1, 4.0), {("a", "b"): 2.0}),
    (("Integer", 0, 1.5), ("Integer", 0, 2.0), {("a", "a"): 3.0}),
    (("Real", 1, -1.0), ("Real", 1, -1.0), {("a", "a"): 1.0}),
    (("Real", 1, 1.0), ("Binary", 0, 0.25), {("b", "a"): 0.25}),
    # Below the zero band the product has no term.
    (("Binary", 0, 1e-6), ("Binary", 1, 1e-5), {}),
    (("Ising", 0, 1e-5), ("Ising", 0, -1e-6), {}),
    (("Binary", 0, 1e-5), ("Binary", 1, 2e-5), {("a", "b"): 2e-5 * 1e-5}),
]


@pytest.mark.parametrize("left, right, expected", PRODUCTS)
def test_products_of_one_term(ids, left, right, expected):
    a = ids[left[0]][left[1]] * left[2]
    b = ids[right[0]][right[1]] * right[2]
    named = {"a": ids[left[0]][left[1]].id, "b": ids[right[0]][right[1]].id}
    want = {tuple(sorted(named[k] for k in key)): c for key, c in expected.items()}
    in_place = a * 1
    in_place *= b
    for product in (a * b, in_place):
        assert stored_terms(product) == want
    # The result keeps the allocator even without terms.
    other = orvane.VariableGenerator().scalar("Binary")
    with pytest.raises(ValueError):
        (a * b) + other


def test_products_of_longer_keys(gen):
    x = gen.array("Binary", 6)
    four = x[0] * x[1] * x[2] * x[3]
    assert stored_terms(four * (2 * x[5])) == {(0, 1, 2, 3, 5): 2.0}
    assert stored_terms((x[4] * x[5]) * (3 * x[0] * x[2])) == {(0, 2, 4, 5): 3.0}
    assert stored_terms(four * x[2]) == {(0, 1, 2, 3): 1.0}


def test_element_wise_products_of_one_term_arrays_are_the_scalar_products(gen):
    rng = np.random.default_rng(3)
    x = gen.array("Binary", 50)
    s = gen.array("Ising", 50)
    a = x.take(rng.integers(0, 50, 200).tolist()) * rng.uniform(-2, 2, 200)
    b = orvane.PolyArray(list(x.take(rng.integers(0, 50, 100).tolist())) +
                         list(s.take(rng.integers(0, 50, 100).tolist())))
    product = a * b
    assert [stored_terms(p) for p in product] == [stored_terms(p * q) for p, q in zip(a, b)]
    for p, q in zip(a, b):
        (key_p, c_p), = stored_terms(p).items()
        (key_q, c_q), = stored_terms(q).items()
        expected = {tuple(sorted(set(key_p + key_q))): c_p * c_q}
        assert stored_terms(p * q) == expected


def test_copies_of_one_term_stay_independent(gen):
    x, y = gen.scalar("Binary"), gen.scalar("Binary")
    p = 2 * x
    copies = [p * 1, p * 1, p + 0]
    copies[0] += y
    copies[1] += 1
    copies[2] *= 3
    assert stored_terms(p) == {(x.id,): 2.0}
    assert [stored_terms(c) for c in copies] == [{(x.id,): 2.0, (y.id,): 1.0}, {(x.id,): 2.0, (): 1.0},
                                                 {(x.id,): 6.0}]
    array = orvane.PolyArray([p, p])
    array[0] += y
    assert stored_terms(array[1]) == {(x.id,): 2.0} and stored_terms(p) == {(x.id,): 2.0}


@pytest.mark.parametrize("steps, expected", [
    # (variable index, coefficient) added in turn; the terms in stored order
    ([(0, 1.0), (0, 2.0)], [((0,), 3.0)]),
    ([(0, 1.0), (0, -1.0)], []),
    ([(0, 1.0), (0, -1.0), (1, 2.0)], [((1,), 2.0)]),
    ([(0, 1.0), (1, 2.0), (0, 1.0)], [((0,), 2.0), ((1,), 2.0)]),
    ([(0, 1.0), (1, 2.0), (0, -1.0)], [((1,), 2.0)]),
    ([(0, 1.0), (1, 2.0), (2, 3.0), (0, -1.0), (3, 1.0)], [((2,), 3.0), ((1,), 2.0), ((3,), 1.0)]),
    ([(0, 1.0), (0, 1e-11)], [((0,), 1.0)]),
    ([(0, 1e-11), (1, 1.0)], [((1,), 1.0)]),
])
def test_growing_from_one_term_keeps_the_order(gen, steps, expected):
    x = gen.array("Binary", 4)
    p = Poly()
    for k, c in steps:
        p += c * x[k]
    assert list(p.as_dict().items()) == [((x[k[0]].id,), c) for k, c in expected]
