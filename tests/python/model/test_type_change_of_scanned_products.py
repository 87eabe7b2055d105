"""The Binary/Ising change of term maps large enough to be read in chunks on the pool, pinned
exactly (terms in order with every coefficient bit, images, names) on the calling thread, on two
threads and on all: the chunks write their products over ids as they read the terms, and the
placement reads those. Products whose keys ascend throughout (a dense x @ Q @ x with its linear
part) are written where they stand, each chunk at its place; around that, a product in the zero
band among them, one out of order after them, a row that goes on across chunks, variables kept
with ids before or after the replaced ones, and products in other orders (dense blocks met along
their columns, pieces of random pairs over few variables, or over many)."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, Poly, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}


def dense_with_linear(kind, n, seed, tiny=None, late=False):
    """x @ Q @ x + a @ x over n variables, Q strictly upper triangular; with `tiny` (ids), that
    product's coefficient one that the change to Ising puts in the zero band; with `late`, a product of x[0] and a variable made
    after x added last, out of the products' order."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array(kind, n)
    q = np.triu(rng.uniform(-1, 1, (n, n)), 1)
    if tiny is not None:
        q[tiny] = 3e-10
    p = x @ q @ x + rng.uniform(-1, 1, n) @ x
    if late:
        y = g.array(kind, 1)
        p += 0.75 * x[0] * y[0]
    return Model(p)


def with_kept(n, seed, kept_first):
    """A dense Binary x @ Q @ x + a @ x over n variables and a chain of Ising ones, which the change
    to Ising keeps, made before the Binary ones or after them."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    if kept_first:
        s = g.array("Ising", n)
        x = g.array("Binary", n)
    else:
        x = g.array("Binary", n)
        s = g.array("Ising", n)
    q = np.triu(rng.uniform(-1, 1, (n, n)), 1)
    p = x @ q @ x + rng.uniform(-1, 1, n) @ x
    p += (s[:-1] * s[1:] * rng.uniform(-1, 1, n - 1)).sum() + (x * s * rng.uniform(-1, 1, n)).sum()
    return Model(p)


def blocks_along_columns(kind, count, seed):
    """`count` dense blocks of 40 variables, each x_b @ Q @ x_b added with +=."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, (count, 40))
    q = np.triu(rng.uniform(-1, 1, (40, 40)), 1)
    p = Poly()
    for b in range(count):
        p += x[b] @ q @ x[b]
    return Model(p + 0.5)


def random_pieces(kind, n, terms, seed):
    """`terms` random pairs over n variables in ten pieces, each added with += to a linear part,
    so that the sum is a term map whose products are met in no order."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    ids = rng.integers(0, n, (terms, 2))
    ids = ids[ids[:, 0] != ids[:, 1]]
    p = (x * rng.uniform(-1, 1, n)).sum() - 2.0
    for part in np.array_split(np.arange(len(ids)), 10):
        p += (x.take(ids[part, 0].tolist()) * x.take(ids[part, 1].tolist()) * rng.uniform(-1, 1, len(part))).sum()
    return Model(p)


CASES = {
    "binary dense with its linear part": (lambda: dense_with_linear("Binary", 700, 1), "Binary", "e01cbbdf394a2c67"),
    "ising dense with its linear part": (lambda: dense_with_linear("Ising", 700, 2), "Ising", "73135586b78f2994"),
    "dense with a product in the zero band": (lambda: dense_with_linear("Binary", 560, 3, tiny=(1, 7)), "Binary", "01f383c34ed88aef"),
    "ising dense with a product out of order last": (lambda: dense_with_linear("Ising", 560, 4, late=True), "Ising", "9533970d1524b647"),
    "kept variables made before the replaced": (lambda: with_kept(540, 5, True), "Binary", "82eba78ebdde2192"),
    "kept variables made after the replaced": (lambda: with_kept(540, 6, False), "Binary", "af0d2dbebdf7f63e"),
    "binary blocks along their columns": (lambda: blocks_along_columns("Binary", 200, 7), "Binary", "5fa9c1c9faf878e4"),
    "ising blocks along their columns": (lambda: blocks_along_columns("Ising", 200, 8), "Ising", "9aec2bdee05f97e8"),
    "pieces of pairs over few variables": (lambda: random_pieces("Binary", 700, 300_000, 9), "Binary", "157a82ae95dfe823"),
    "ising pieces of pairs over many variables": (lambda: random_pieces("Ising", 40_000, 200_000, 10), "Ising", "2ff2679f45ccf2e5"),
}


@pytest.mark.parametrize("name", CASES)
def test_converted_models_are_pinned(name, restore_threads):
    make, kind, digest = CASES[name]
    digests = []
    for threads in (1, 2, 0):
        orvane.set_num_threads(threads)
        digests.append(conversion_digest(*make().to_intermediate_model(TO[kind])))
    assert digests == [digest] * 3
