"""The Binary/Ising change of term maps built in pieces and read in chunks on the pool, pinned
exactly (terms in order with every coefficient bit, images, names) on two threads and on all:
rows made of several runs whose columns meet again in later pieces (their sums merged at the
first place), pieces that cancel products and linear sums of earlier ones, pairs of random ids in
pieces, and pieces of products along their rows between pieces of random pairs, so that the terms
amid each chunk need not tell how the rest of it lies."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, Poly, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}


def products(x, rows, columns, c):
    return (x.take(list(rows)) * x.take(list(columns)) * c).sum()


def runs_across_pieces(kind, n, seed):
    """Four pieces over the same rows: the chain (i, i + 1), then (i, i + 2) with the chain again
    (merged where it stands), then (i, i + 3), then the chain once more, over n variables."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    ids = np.arange(n)
    p = Poly()
    for k, gaps in enumerate(([1], [2, 1], [3], [1])):
        for gap in gaps:
            p += products(x, ids[:-gap].tolist(), ids[gap:].tolist(), rng.uniform(-1, 1, n - gap))
        if k == 0:
            # A linear part and a constant among the pieces: the sum is a term map.
            p += rng.uniform(-1, 1, n) @ x + 0.5
    return Model(p)


def blocks_in_pieces(kind, blocks, size, seed, along_rows, halves=False):
    """Dense blocks of `size` variables added one after another, each met along its rows (keys
    ascending throughout) or along its columns, with every other block added again, halved; with
    `halves`, coefficients of +-1/2, whose linear sums fall into the zero band and leave it."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, (blocks, size))
    q = np.triu(rng.choice([-0.5, 0.5], (size, size)) if halves else rng.uniform(-1, 1, (size, size)), 1)
    i, j = np.nonzero(q)
    if not along_rows:
        order = np.lexsort((i, j))
        i, j = i[order], j[order]
    p = Poly()
    for b in range(blocks):
        block = x[b]
        p += products(block, i.tolist(), j.tolist(), q[i, j])
    for b in range(0, blocks, 2):
        p += products(x[b], i.tolist(), j.tolist(), q[i, j] * 0.5)
    return Model(p)


def cancelling_pieces(kind, n, count, seed):
    """Random pairs of coefficients +-1/2 and linear terms of +-1, then a piece that takes away a
    third of the pairs and every other linear term, so that products leave the map and linear sums
    fall into the zero band."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    ids = rng.integers(0, n, (count, 2))
    ids = np.sort(ids[ids[:, 0] != ids[:, 1]], axis=1)
    c = rng.choice([-0.5, 0.5], len(ids))
    a = rng.choice([-1.0, 1.0], n)
    p = Poly()
    for part in np.array_split(np.arange(len(c)), 4):
        p += products(x, ids[part, 0].tolist(), ids[part, 1].tolist(), c[part])
    p += a @ x + 0.75
    third = len(c) // 3
    p += products(x, ids[:third, 0].tolist(), ids[:third, 1].tolist(), -c[:third])
    p += (-a[::2]) @ x[::2]
    return Model(p)


def random_pieces(kind, n, count, seed, pieces):
    """`count` pairs of random ids below n, added in `pieces` pieces."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    ids = rng.integers(0, n, (count, 2))
    ids = np.sort(ids[ids[:, 0] != ids[:, 1]], axis=1)
    c = rng.uniform(-1, 1, len(ids))
    p = rng.uniform(-1, 1, n) @ x + 0.5
    for part in np.array_split(np.arange(len(c)), pieces):
        p += products(x, ids[part, 0].tolist(), ids[part, 1].tolist(), c[part])
    return Model(p)


def stretches(kind, n, stretch, scattered, seed):
    """Pieces of `stretch` chain products along their rows, each followed by a piece of
    `scattered` pairs of random ids, over n variables, with a linear part and a constant after the
    first."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    p = Poly()
    for start in range(0, n - 1, stretch):
        ordered = np.arange(start, min(n - 1, start + stretch))
        p += products(x, ordered.tolist(), (ordered + 1).tolist(), rng.uniform(-1, 1, len(ordered)))
        if start == 0:
            p += rng.uniform(-1, 1, n) @ x + 0.5
        pairs = np.sort(rng.integers(0, n, (scattered, 2)), axis=1)
        pairs = pairs[pairs[:, 0] != pairs[:, 1]]
        p += products(x, pairs[:, 0].tolist(), pairs[:, 1].tolist(), rng.uniform(-1, 1, len(pairs)))
    return Model(p)


CASES = {
    "runs across pieces": (lambda: runs_across_pieces("Binary", 80_000, 1), "3c45c1f717c71c60"),
    "ising runs across pieces": (lambda: runs_across_pieces("Ising", 40_000, 2), "820fa5a76d347b8c"),
    "blocks along their rows": (lambda: blocks_in_pieces("Binary", 400, 40, 3, True), "c863198f3b055e20"),
    "ising blocks along their columns": (lambda: blocks_in_pieces("Ising", 240, 40, 4, False), "d702f3a4355ab66b"),
    "cancelling blocks": (lambda: blocks_in_pieces("Binary", 240, 40, 10, False, halves=True), "67a162d9ce1f0a81"),
    "ising cancelling blocks": (lambda: blocks_in_pieces("Ising", 240, 40, 11, True, halves=True), "cf8fed1ca5ba5d44"),
    "cancelling pieces": (lambda: cancelling_pieces("Binary", 30_000, 200_000, 5), "18d5af29068cb2e2"),
    "ising cancelling pieces": (lambda: cancelling_pieces("Ising", 30_000, 200_000, 6), "c0c23d3a78acb48c"),
    "random ids in pieces": (lambda: random_pieces("Binary", 40_000, 150_000, 7, 10), "2915adb2ec4fa30e"),
    "ising random ids over few variables": (lambda: random_pieces("Ising", 800, 300_000, 8, 10), "c9c233a4c491960a"),
    "stretches along rows and at random": (lambda: stretches("Binary", 300_000, 20_000, 800, 9), "156d427dcbad9369"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_converted_models_are_pinned(name, restore_threads):
    """The same result on two threads as on all, pinned by the earlier build's digests."""
    make, expected = CASES[name]
    kind = "Ising" if name.startswith("ising") else "Binary"
    for threads in (2, 0):
        orvane.set_num_threads(threads)
        model = make()
        assert len(model.objective) >= 2**17
        assert conversion_digest(*model.to_intermediate_model(TO[kind])) == expected, threads
