"""The Binary/Ising change of models whose products come in random order, pinned exactly (terms in
order with every coefficient bit, images, names), on one thread and on the pool: close to dense
models built from random pairs in pieces added with += (their rows long and met in no order), from
small to large enough to be laid out in several blocks, and rows of a few dozen products whose
columns spread over about 8 to 24 columns per product, on either side of the spread up to which a
row is placed by column rather than sorted, and of the length from which a row is not sorted by
insertion."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, Poly, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}
PIECES = 10


def in_pieces(x, i, j, c):
    """The sum of c[t] x[i[t]] x[j[t]], added with += in PIECES pieces."""
    p = Poly()
    for part in np.array_split(np.arange(len(c)), PIECES):
        p += (x.take(i[part].tolist()) * x.take(j[part].tolist()) * c[part]).sum()
    return p


def dense_pieces(kind, n, seed):
    """n^2 random pairs of different ids below n (repeats merge, so about 0.86 of all pairs),
    with linear terms and a constant."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    i = rng.integers(0, n, n * n)
    j = rng.integers(0, n, n * n)
    keep = i != j
    p = in_pieces(x, i[keep], j[keep], rng.uniform(-1, 1, int(keep.sum())))
    return Model(p + rng.uniform(-1, 1, n) @ x + 0.75)


def spread_rows(kind, rows, per_row, spread, seed):
    """`rows` rows of `per_row` products each, row r's columns drawn from the spread * per_row
    ids after r, all products in random order."""
    rng = np.random.default_rng(seed)
    width = spread * per_row
    x = VariableGenerator().array(kind, rows + width + 1)
    i = np.repeat(np.arange(rows), per_row)
    j = np.concatenate([r + 1 + rng.choice(width, per_row, replace=False) for r in range(rows)])
    order = rng.permutation(len(i))
    return Model(in_pieces(x, i[order], j[order], rng.uniform(-1, 1, len(i))))


CASES = {
    "binary dense of 60": (lambda: dense_pieces("Binary", 60, 1), "95ce56fb7b6a4bbe"),
    "ising dense of 60": (lambda: dense_pieces("Ising", 60, 2), "e91bbaab82c338d0"),
    "binary dense of 300": (lambda: dense_pieces("Binary", 300, 3), "acc22e7991cffd50"),
    "ising dense of 300": (lambda: dense_pieces("Ising", 300, 4), "cee01e42280bb6e0"),
    "binary dense of 700": (lambda: dense_pieces("Binary", 700, 5), "e088d483486cdadb"),
    "ising dense of 700": (lambda: dense_pieces("Ising", 700, 6), "fe2be9b2fcadc619"),
    "binary rows of 32 spread 16": (lambda: spread_rows("Binary", 200, 32, 16, 7), "90570a51de532e69"),
    "binary rows of 33 spread 8": (lambda: spread_rows("Binary", 200, 33, 8, 8), "cd8687503ee9227c"),
    "ising rows of 33 spread 15": (lambda: spread_rows("Ising", 200, 33, 15, 9), "cfdda77cfea4ce41"),
    "binary rows of 40 spread 16": (lambda: spread_rows("Binary", 300, 40, 16, 10), "cddf530889c3ab69"),
    "ising rows of 40 spread 17": (lambda: spread_rows("Ising", 300, 40, 17, 11), "f4088fe603b728db"),
    "binary rows of 48 spread 24": (lambda: spread_rows("Binary", 300, 48, 24, 12), "1b56e0ad6aab0d03"),
}


def digest_on(threads, make):
    orvane.set_num_threads(threads)
    model = make()
    kind = next(iter(model.objective.variables)).type.name
    return conversion_digest(*model.to_intermediate_model(TO[kind]))


@pytest.mark.parametrize("name", CASES)
def test_converted_models_are_pinned(name, restore_threads):
    make, digest = CASES[name]
    assert [digest_on(threads, make) for threads in (1, 0)] == [digest, digest]
