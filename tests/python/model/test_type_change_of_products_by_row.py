"""The Binary/Ising change of models whose products are laid out by row on the worker pool, pinned
exactly (terms in order with every coefficient bit, images, names), in both directions and with
two, four or all threads: term maps of many dense blocks added with += (each chunk of terms meets
the rows of its own blocks), met along their columns or along their rows, with a product across
the first and the last block; products that fill most pairs of a few hundred variables, met in
random order, as a sparse form and as a term map; random products over many variables, whose
rows every chunk of terms meets, as a sparse form and as a term map; and random products beside
ten times as many linear terms, whose variables outnumber the rows that blocks of the usual count
would span."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, Poly, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}
SIZE = 40


def blocks(kind, count, seed, along_rows=False, across=False):
    """`count` dense blocks of SIZE variables, each added with += (x @ Q @ x meets a block column
    by column; `along_rows` meets it row by row); with `across`, a product of the first block's
    first variable and the last block's last one after them."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, count * SIZE)
    i, j = np.nonzero(np.triu(np.ones((SIZE, SIZE)), 1))
    p = Poly()
    for b in range(count):
        block = x[b * SIZE:(b + 1) * SIZE]
        q = np.triu(rng.uniform(-1, 1, (SIZE, SIZE)), 1)
        if along_rows:
            p += (block.take(i.tolist()) * block.take(j.tolist()) * q[i, j]).sum()
        else:
            p += block @ q @ block
    if across:
        p += 0.375 * x[0] * x[count * SIZE - 1]
    return Model(p)


def random_pairs(kind, n, count, seed, pieces):
    """`count` random pairs of different ids below n, summed in `pieces` pieces added with += (a
    sparse form for a few large pieces, a term map for many small ones), repeats merged."""
    rng = np.random.default_rng(seed)
    ids = rng.integers(0, n, (count, 2))
    ids = ids[ids[:, 0] != ids[:, 1]]
    c = rng.uniform(-1, 1, len(ids))
    x = VariableGenerator().array(kind, n)
    p = Poly()
    for part in np.array_split(np.arange(len(c)), pieces):
        p += (x.take(ids[part, 0].tolist()) * x.take(ids[part, 1].tolist()) * c[part]).sum()
    return Model(p)


def pairs_beside_linear(kind, n, count, seed, pieces):
    """A linear term on each of n variables, then `count` random pairs of different ids below n
    added in `pieces` pieces with += (a sparse form for a few, a term map for many)."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    ids = rng.integers(0, n, (count, 2))
    ids = ids[ids[:, 0] != ids[:, 1]]
    c = rng.uniform(-1, 1, len(ids))
    p = rng.uniform(-1, 1, n) @ x
    for part in np.array_split(np.arange(len(c)), pieces):
        p += (x.take(ids[part, 0].tolist()) * x.take(ids[part, 1].tolist()) * c[part]).sum()
    return Model(p)


CASES = {
    "binary blocks along their columns": (lambda: blocks("Binary", 200, 1), "Binary", "1f93b2f0ddb5cff8"),
    "ising blocks along their columns": (lambda: blocks("Ising", 200, 2), "Ising", "16fee93cff77993c"),
    "binary blocks along their rows": (lambda: blocks("Binary", 200, 3, along_rows=True), "Binary", "4caa84859f472518"),
    "ising blocks with a product across them": (lambda: blocks("Ising", 200, 4, across=True), "Ising", "ec08ea5f78a6115d"),
    "binary close to dense, a sparse form": (lambda: random_pairs("Binary", 400, 150_000, 5, 10), "Binary", "9c9d9a2434145474"),
    "ising close to dense, a sparse form": (lambda: random_pairs("Ising", 300, 100_000, 6, 10), "Ising", "76eddd7c4cbb087d"),
    "binary close to dense, a term map": (lambda: random_pairs("Binary", 400, 150_000, 7, 300), "Binary", "376e750b719cafa1"),
    "ising random over many variables, a sparse form": (lambda: random_pairs("Ising", 100_000, 150_000, 8, 10), "Ising", "ccfbce85bc1711cd"),
    "binary random over many variables, a term map": (lambda: random_pairs("Binary", 100_000, 150_000, 9, 300), "Binary", "52e1e411627ba5cc"),
    "binary random beside many linear terms, a sparse form": (
        lambda: pairs_beside_linear("Binary", 1_500_000, 150_000, 10, 2), "Binary", "963304a00ff7f07f"),
    "ising random beside many linear terms, a term map": (
        lambda: pairs_beside_linear("Ising", 1_500_000, 150_000, 11, 300), "Ising", "be10ad9acd5c8973"),
}


@pytest.mark.parametrize("name", CASES)
def test_converted_models_are_pinned(name, restore_threads):
    make, kind, digest = CASES[name]
    for threads in (2, 4, 0):
        orvane.set_num_threads(threads)
        intermediate, mapping = make().to_intermediate_model(TO[kind])
        assert conversion_digest(intermediate, mapping) == digest, threads
