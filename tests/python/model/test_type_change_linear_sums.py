"""The linear terms and the constant of the Binary/Ising change of a linear objective, checked
against the term map's merge replayed in Python: each variable's one term gives its partner's
linear term and adds to the constant, in storage order, a value in the zero band skipped and a
sum that falls into it dropped. Coefficients placed so that a partner's term or a running sum of
the constant falls into the band, and models of one variable type throughout, on the calling
thread and on the pool; the partners follow the order in which the terms first need them."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, VariableGenerator

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}
# x = s / 2 + 1 / 2 and s = 2 x - 1: the partner's factor and the constant of each image.
IMAGE = {"Binary": (0.5, 0.5), "Ising": (2.0, -1.0)}
BAND = 1e-10


def merge(entry, value):
    """The term map's merge of value into entry (None for no entry)."""
    if abs(value) <= BAND:
        return entry
    merged = value if entry is None else entry + value
    return None if abs(merged) <= BAND else merged


def coefficients(kind, m, seed, special):
    """m uniform coefficients, with those of `special` (index -> value) put in place."""
    a = np.random.default_rng(seed).uniform(-1, 1, m)
    for index, value in special.items():
        a[index] = value
    return a


# (kind, variables, coefficients put in place): 1.5e-10 halves into the band; 0.5 and -0.5 + 1e-11
# take the constant's running sum of Binary's halves, and 1 and -1 + 4e-11 that of Ising's
# negatives, into the band, after which the sum starts again from the next value.
CASES = [
    ("Binary", 5000, {}),
    ("Ising", 5000, {}),
    ("Binary", 5000, {7: 1.5e-10, 4000: -1.5e-10}),
    ("Binary", 5000, {0: 0.5, 1: -0.5 + 1e-11}),
    ("Ising", 5000, {0: 1.0, 1: -1.0 + 4e-11}),
    ("Binary", 200_000, {}),
    ("Binary", 200_000, {3: 1.5e-10, 150_000: 1.9e-10}),
    ("Ising", 200_000, {10: 1.0, 11: -1.0 + 4e-11}),
]


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("kind, m, special", CASES)
def test_linear_terms_and_constant_follow_the_merge(kind, m, special, threads, restore_threads):
    orvane.set_num_threads(threads)
    a = coefficients(kind, m, m + len(special), special)
    x = VariableGenerator().array(kind, m)
    model = Model((x * a).sum() + 3.0)
    intermediate, mapping = model.to_intermediate_model(TO[kind])

    factor, shift = IMAGE[kind]
    constant = None
    expected = {}
    for k, c in enumerate(a.tolist()):
        term = merge(None, c * factor)
        if term is not None:
            expected[k] = term
        constant = merge(constant, c * shift)
    constant = merge(constant, 3.0)

    partner = {}
    for user, image in mapping.items():
        ids = [key[0] for key in image.as_dict() if key]
        if ids:
            partner[user.id] = ids[0]
    terms = intermediate.objective.as_dict()
    got = {}
    for key, c in terms.items():
        if key:
            got[key[0]] = c
    by_partner = {p: u for u, p in partner.items()}
    assert {by_partner[p]: c.hex() for p, c in got.items()} == {k: c.hex() for k, c in expected.items()}
    assert (terms[()].hex() if () in terms else None) == (None if constant is None else constant.hex())
    # The partners that stay are numbered in the order of their variables, which the terms meet
    # in ascending id.
    kept = sorted(expected)
    assert [partner[k] for k in kept] == sorted(partner[k] for k in kept)
