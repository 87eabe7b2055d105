"""Polynomial oracles: term dictionaries and values computed from `Poly.as_dict`, so that a check
never relies on the library's own evaluation or comparison."""

import itertools
import math

import numpy as np
import pytest

import orvane

from .models import terms_text


def terms(p):
    """A polynomial (or number) as {sorted variable ids: coefficient}."""
    if not hasattr(p, "as_dict"):
        return {(): float(p)} if p != 0 else {}
    table = p.as_dict()
    return dict(zip(map(tuple, map(sorted, table)), table.values()))


def stored_terms(p):
    """A polynomial's terms as `as_dict` gives them, the ids of each in the order the polynomial
    keeps them (sorted: a test that compares them with sorted tuples checks that order); anything
    that is not a polynomial fails."""
    return {tuple(ids): c for ids, c in p.as_dict().items()}


def value_at(p, point):
    """The value of p with point[id] for each variable id (a dict or a sequence)."""
    return sum(c * math.prod(point[i] for i in ids) for ids, c in p.as_dict().items())


def values_at(p, points):
    """The values of p at each row of `points` (indexed [row, variable id]), from `Poly.as_dict`
    as value_at, in one pass over the terms for all rows."""
    table = p.as_dict()
    coefficients = np.fromiter(table.values(), float, len(table))
    degrees = np.fromiter(map(len, table), np.intp, len(table))
    # Every term's ids in one array, read where each term's start and degree say.
    flat = np.fromiter(itertools.chain.from_iterable(table), np.intp, int(degrees.sum()))
    starts = np.cumsum(degrees) - degrees
    values = np.zeros(len(points))
    for degree in np.unique(degrees):
        chosen = np.flatnonzero(degrees == degree)
        ids = flat[starts[chosen, None] + np.arange(degree)]
        values += points[:, ids].prod(axis=2) @ coefficients[chosen]
    return values


def assert_same_poly(actual, expected, tolerance=1e-9):
    """Same terms, coefficients within the tolerance (absolute and relative)."""
    # Polynomials whose stored terms are the same, in order and to the bit, are the same at once
    # (a table of a million terms takes seconds); a NaN coefficient is close to nothing.
    if isinstance(actual, orvane.Poly) and isinstance(expected, orvane.Poly) and hasattr(orvane, "_testing"):
        text = terms_text(actual)
        if b"nan" not in text and text == terms_text(expected):
            return
    a, e = terms(actual), terms(expected)
    assert a.keys() == e.keys(), (str(actual), str(expected))
    # pytest.approx's rule over all terms at once (it takes ~20 us a term); the first term off is
    # then reported by pytest.approx itself.
    keys = list(e)
    got = np.fromiter(map(a.__getitem__, keys), float, len(keys))
    want = np.fromiter(e.values(), float, len(keys))
    with np.errstate(invalid="ignore"):
        close = (np.abs(got - want) <= np.maximum(tolerance * np.abs(want), tolerance)) | (got == want)
    for k in np.flatnonzero(~close)[:1]:
        key = keys[k]
        assert a[key] == pytest.approx(e[key], rel=tolerance, abs=tolerance), key
