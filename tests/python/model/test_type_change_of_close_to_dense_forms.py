"""The Binary/Ising change of sparse forms with long rows whose variables are not met in ascending
order and whose pairs of ids fill most of their triangle (random pairs of few ids added in pieces,
dense products over ids taken in random or reverse order): the renamed products are placed by the
ranks of their pairs (from 2^17 entries; fewer, met out of order from the first entries, take the
fused pass on the calling thread), next to forms whose pairs are too spread for that (long rows
over many ids) and forms with a product that falls into the zero band once rewritten (the term
walk). Pinned
exactly (terms in order with every coefficient bit, images, names), in both directions, on one
thread and on the pool."""

import hashlib

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, VariableGenerator
from support.models import conversion_digest

OTHER = {"Binary": "Ising", "Ising": "Binary"}


def pairs_in_pieces(x, ids, c, pieces=10):
    p = orvane.Poly()
    for part in np.array_split(np.arange(len(c)), pieces):
        p += (x.take(ids[part, 0].tolist()) * x.take(ids[part, 1].tolist()) * c[part]).sum()
    return p


def dense_pieces(kind, m, rng):
    """m random pairs of different ids below sqrt(m), in pieces: repeats merge, and a tenth of
    them come again with the opposite value in a later piece, so that they cancel."""
    n = max(2, int(np.sqrt(m)))
    x = VariableGenerator().array(kind, n)
    ids = rng.integers(0, n, (m, 2))
    ids = ids[ids[:, 0] != ids[:, 1]]
    c = rng.uniform(-1, 1, len(ids))
    again = rng.choice(len(ids), len(ids) // 10, replace=False)
    return pairs_in_pieces(x, np.concatenate([ids, ids[again]]), np.concatenate([c, -c[again]]))


def dense_pieces_with_squares(kind, m, rng):
    """Dense pieces whose pairs include squares: a linear part (Binary) or a constant (Ising)."""
    n = max(2, int(np.sqrt(m)))
    x = VariableGenerator().array(kind, n)
    return pairs_in_pieces(x, rng.integers(0, n, (m, 2)), rng.uniform(-1, 1, m))


def taken_square(kind, m, rng, order):
    """The square of a sum over variables taken in random or reverse order, plus a linear sum."""
    n = max(2, int(np.sqrt(2 * m)))
    x = VariableGenerator().array(kind, n)
    taken = x.take((rng.permutation(n) if order == "random" else np.arange(n)[::-1]).tolist())
    return (rng.uniform(-1, 1, n) @ taken) ** 2


def random_square(kind, m, rng):
    return taken_square(kind, m, rng, "random")


def reversed_square(kind, m, rng):
    return taken_square(kind, m, rng, "reverse")


def dense_with_holes(kind, m, rng):
    """x @ Q @ x over x taken in random order, Q upper triangular with a third of its entries 0."""
    n = max(2, int(np.sqrt(2 * m)))
    q = np.triu(rng.uniform(-1, 1, (n, n)), 1)
    q[rng.uniform(0, 1, (n, n)) < 1 / 3] = 0.0
    x = VariableGenerator().array(kind, n).take(rng.permutation(n).tolist())
    return x @ q @ x


def spread_rows(kind, m, rng):
    """Rows of 50 products each, from the first ids to random ids among many more after them
    (met in no order): too many pairs of ids for ranks."""
    rows = max(1, m // 50)
    x = VariableGenerator().array(kind, rows + 30 * rows)
    columns = np.concatenate([rng.choice(30 * rows, 50, replace=False) for _ in range(rows)]) + rows
    ids = np.stack([np.repeat(np.arange(rows), 50), columns], axis=1)
    return pairs_in_pieces(x, ids, rng.uniform(-1, 1, len(ids)), pieces=1)


def with_vanishing_product(kind, m, rng):
    """Dense pieces with one product whose rewritten value falls into the zero band (from Binary:
    a quarter of 3e-10)."""
    n = max(2, int(np.sqrt(m)))
    x = VariableGenerator().array(kind, n)
    ids = np.sort(rng.integers(0, n, (m, 2)), axis=1)
    ids = ids[(ids[:, 0] != ids[:, 1]) & ~((ids[:, 0] == 0) & (ids[:, 1] == n - 1))]
    ids = np.concatenate([[[0, n - 1]], ids])
    c = rng.uniform(-1, 1, len(ids))
    c[0] = 3e-10
    return pairs_in_pieces(x, ids, c)


def digest_of(make, kind, m, seed):
    model = Model(make(kind, m, np.random.default_rng(seed)))
    parts = []
    for _ in range(2):
        intermediate, mapping = model.to_intermediate_model(AcceptableDegrees(objective={OTHER[kind]: "Quadratic"}))
        parts.append(conversion_digest(intermediate, mapping))
    return hashlib.sha256("\n".join(parts).encode()).hexdigest()[:16]


# Each shape: its polynomial, its size (in pairs or products asked for), and its digests from
# Binary and from Ising. The sizes put the sums on the calling thread and on the pool.
SHAPES = {
    "dense pieces": (dense_pieces, 20_000, "ee56100be40456ff", "1da5944cadff3ba5"),
    "dense pieces, many": (dense_pieces, 300_000, "c1291787a98e0123", "14779545d740a7d8"),
    "dense pieces with squares": (dense_pieces_with_squares, 50_000, "5503e0b8d301fe15", "be982fd0a9bf3181"),
    "square over ids in random order": (random_square, 30_000, "269550e2a91d6283", "e0ccb77c00a3152b"),
    "square over ids in reverse order": (reversed_square, 30_000, "075a2060325559a8", "b58f14c94994cf52"),
    "dense with holes": (dense_with_holes, 20_000, "d7ea613dbdd3c2e0", "161ecad744e530d3"),
    "dense with holes, many": (dense_with_holes, 200_000, "a674f9f94489c5bc", "e7601ae0d6e549c9"),
    "rows over many ids": (spread_rows, 20_000, "480c17bc877072b9", "7daa3ff2e9f48554"),
    "dense pieces with a vanishing product": (with_vanishing_product, 20_000, "9b45458f9c19af3e", "bf7195702bb1c6b4"),
}


@pytest.mark.parametrize("kind", ["Binary", "Ising"])
@pytest.mark.parametrize("shape", SHAPES)
def test_conversions_of_close_to_dense_forms_are_pinned(shape, kind, restore_threads):
    make, m, from_binary, from_ising = SHAPES[shape]
    seed = len(shape) + len(kind)
    found = []
    for threads in (1, 0):
        orvane.set_num_threads(threads)
        found.append(digest_of(make, kind, m, seed))
    assert found == [from_binary if kind == "Binary" else from_ising] * 2
