"""`substitute` of numbers into polynomials of a few terms (the elements of many an array), pinned
exactly against the term-by-term merge: terms over few variables, so that reduced keys meet,
cancel and come back, with constants, squares of Integer variables and terms of three ids among
them."""

import numpy as np
import pytest

from orvane import Poly, PolyArray, VariableGenerator
from test_substitute import hexed, merged_in_order, stored


def few_term_polys(kind, count, seed, cubic):
    """`count` polynomials of 1 to 10 terms over 4 variables, coefficients +-1 and +-2 (sums cancel
    exactly), each added term by term in random order."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array(kind, 4, **({"bounds": (-2, 3)} if kind == "Integer" else {}))
    polys = []
    for _ in range(count):
        p = Poly()
        for _ in range(int(rng.integers(1, 11))):
            size = int(rng.integers(0, 4 if cubic else 3))
            term = Poly(float(rng.choice([-2.0, -1.0, 1.0, 2.0])))
            for i in rng.integers(0, 4, size).tolist():
                term = term * x[i]
            p += term
        polys.append(p)
    return x, polys


CASES = {
    "binary": ("Binary", (0.0, 1.0), False),
    "ising": ("Ising", (-1.0, 1.0), False),
    "binary, three ids": ("Binary", (0.0, 1.0), True),
    "real, fractional numbers": ("Real", (-0.5, 0.25, 3.0), True),
    "integer squares": ("Integer", (-1.0, 2.0), False),
}


@pytest.mark.parametrize("name", list(CASES))
@pytest.mark.parametrize("fixed", [1, 2, 4])
def test_few_terms_merge_as_the_walk_merges(name, fixed):
    kind, values, cubic = CASES[name]
    x, polys = few_term_polys(kind, 300, seed=len(name) + fixed, cubic=cubic)
    rng = np.random.default_rng(fixed)
    ids = rng.permutation(4)[:fixed].tolist()
    drawn = rng.choice(values, fixed).tolist()
    mapping = {x[i]: v for i, v in zip(ids, drawn)}
    numbers = dict(zip(ids, drawn))
    expected = [hexed(merged_in_order(p, numbers)) for p in polys]
    assert [hexed(stored(p.substitute(mapping))) for p in polys] == expected
    result = PolyArray(polys).substitute(mapping)
    assert [hexed(stored(result[k])) for k in range(len(polys))] == expected
