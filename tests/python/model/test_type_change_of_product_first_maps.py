"""The Binary/Ising change of objectives of one type changed on the calling thread whose first term
is a product, which the planning reads no term of, pinned exactly (terms in order with every
coefficient bit, images, names) in both directions, for one conversion and the next: maps of
products and linear terms, and maps that only look like such at their start and at the places the
planning probes (a triple or a product over an id of a later variable amid the terms, ids past as
many variables as terms, a model with a constraint), whose conversion must come out as if the
planning had read every term."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, ConstraintList, Model, VariableGenerator, equal_to
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}
M = 3000


def objective(kind, shape):
    """An objective over M variables of `kind` (and one more where the shape says), whose first term
    is a product."""
    rng = np.random.default_rng(7)
    g = VariableGenerator()
    x = g.array(kind, M)
    b = rng.uniform(-1, 1, M - 1)
    a = rng.uniform(-1, 1, M)
    chain = (x[:-1] * x[1:] * b).sum()
    if shape == "chain":
        return Model(chain)
    if shape == "chain and linear terms":
        return Model(chain + (x * a).sum() + 3.0)
    if shape == "random pairs":
        i = rng.integers(0, M, (2 * M, 2))
        i = i[i[:, 0] != i[:, 1]]
        return Model((x.take(i[:, 0].tolist()) * x.take(i[:, 1].tolist()) * rng.uniform(-1, 1, len(i))).sum())
    # Half the chain, the term, then the rest of it: the term lies between the places probed.
    half = (x[:M // 2] * x[1:M // 2 + 1] * b[:M // 2]).sum()
    rest = (x[M // 2:-1] * x[M // 2 + 1:] * b[M // 2:]).sum()
    if shape == "triple amid the terms":
        return Model(half + 0.75 * x[10] * x[20] * x[30] + rest)
    if shape == "later variable amid the terms":
        y = g.array(kind, 1)
        return Model(half + 0.75 * x[10] * y[0] + rest)
    if shape == "ids past the terms":
        # Fewer terms than the largest id: the run of replaced ids the change reads stops short.
        return Model((x[:M // 2] * x[M // 2:] * a[:M // 2]).sum() * 1.0)
    if shape == "constraint":
        return Model(chain, ConstraintList([equal_to(x[0] * x[1] * x[2] + x[3], 1.0)]))
    raise ValueError(shape)


SHAPES = ("chain", "chain and linear terms", "random pairs", "triple amid the terms", "later variable amid the terms",
          "ids past the terms", "constraint")

# (shape, kind): digests of the first and the second conversion of one model.
DIGESTS = {
    ('chain', 'Binary'): ['36383ea742db93f1', '098b52aeb4ba9775'],
    ('chain', 'Ising'): ['d1727e04474c1788', 'c63423d7934ee0ff'],
    ('chain and linear terms', 'Binary'): ['1000abe1610a288f', '8e268535d3eb30f9'],
    ('chain and linear terms', 'Ising'): ['ccdb18fdd5754f05', '9cb4667e16e15fbd'],
    ('random pairs', 'Binary'): ['1865aac24f51a6cb', 'c85dbd858fd8a6e7'],
    ('random pairs', 'Ising'): ['35a47b82913a2d4c', '55b07e507d3a1e9b'],
    ('triple amid the terms', 'Binary'): ['fdc6627abd5f6103', '8768b97116b4e5b5'],
    ('triple amid the terms', 'Ising'): ['9bc028c2117d873c', '8b9a7cc0ad078c63'],
    ('later variable amid the terms', 'Binary'): ['e49523f10422f09f', '286fd9fc9c00dbd2'],
    ('later variable amid the terms', 'Ising'): ['0051ee2d71777937', '9dfd57264f33ea3a'],
    ('ids past the terms', 'Binary'): ['e524bacd7b879b83', 'f9ea33619e5c15ed'],
    ('ids past the terms', 'Ising'): ['da61656f3923bffd', '485b6a9d1be933ed'],
    ('constraint', 'Binary'): ['6909d4c9c4fcfda9', '6f98a7ab03d75223'],
    ('constraint', 'Ising'): ['b283c58251179edb', '4137ba41cd75c7da'],
}


@pytest.mark.parametrize("case", DIGESTS, ids=lambda case: "-".join(case))
def test_conversions_are_pinned(case, restore_threads):
    for threads in (1, 0):
        orvane.set_num_threads(threads)
        model = objective(case[1], case[0])
        assert [conversion_digest(*model.to_intermediate_model(TO[case[1]])) for _ in range(2)] == DIGESTS[case], threads
