"""The Binary/Ising change of term maps whose chunks on the pool meet ids close together (dense
blocks added one after another, blocks that share ids with the next, blocks with linear parts),
pinned exactly (terms in order with every coefficient bit, images, names) on two threads and on
all: what the terms add to each id is summed in storage order whichever chunks meet it. Blocks of
several sizes, met along their rows or their columns, blocks that overlap, with linear terms among
them, and coefficients of +-1/2 whose linear sums cancel (into the zero band and out of it)."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, Poly, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}


def blocks(kind, terms, size, seed, step=None, along_rows=False, linear=False, halves=False):
    """Dense blocks of `size` variables, block b over the ids [b * step, b * step + size) (step =
    size: blocks apart), each added with += as x_b @ Q @ x_b (met along the columns) or along its
    rows, about `terms` products in all; with `linear`, each block followed by a linear part over
    its first half and a constant; with `halves`, coefficients of +-1/2 throughout."""
    rng = np.random.default_rng(seed)
    step = step or size
    count = max(1, terms // (size * (size - 1) // 2))
    x = VariableGenerator().array(kind, (count - 1) * step + size)
    q = np.triu(rng.choice([-0.5, 0.5], (size, size)) if halves else rng.uniform(-1, 1, (size, size)), 1)
    i, j = np.nonzero(q)
    a = rng.choice([-0.5, 0.5], size // 2) if halves else rng.uniform(-1, 1, size // 2)
    p = Poly()
    for b in range(count):
        block = x[b * step:b * step + size]
        if along_rows:
            p += (block.take(i.tolist()) * block.take(j.tolist()) * q[i, j]).sum()
        else:
            p += block @ q @ block
        if linear:
            p += a @ block[:size // 2] + 0.25
    return Model(p)


CASES = {
    "blocks of 7": (lambda: blocks("Binary", 300_000, 7, 1), "d083b5a09ccb0bb2"),
    "ising blocks of 40": (lambda: blocks("Ising", 400_000, 40, 2), "6d21be044ad1fe66"),
    "blocks of 150 along their rows": (lambda: blocks("Binary", 300_000, 150, 3, along_rows=True), "49f753ff0cf43804"),
    "ising blocks of 600": (lambda: blocks("Ising", 400_000, 600, 4), "1402db18be60eb54"),
    "overlapping blocks": (lambda: blocks("Binary", 300_000, 40, 5, step=30), "38ba18669945f12c"),
    "ising overlapping blocks with linear parts": (lambda: blocks("Ising", 300_000, 40, 6, step=25, linear=True),
                                                    "43ce4cdd34aac51a"),
    "blocks with linear parts along their rows": (lambda: blocks("Binary", 250_000, 24, 7, along_rows=True,
                                                                 linear=True), "942a054a712c6dc3"),
    "cancelling overlapping blocks": (lambda: blocks("Binary", 300_000, 40, 8, step=20, halves=True, linear=True),
                                      "cbd3beffc60618f6"),
    "ising cancelling blocks": (lambda: blocks("Ising", 300_000, 12, 9, step=6, halves=True), "4e877972a29d4e09"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_blocks_summed_by_chunk_are_pinned(name, restore_threads):
    """Two threads (fewer chunks than tasks) and all give the earlier build's digest."""
    make, expected = CASES[name]
    acceptable = TO["Ising" if name.startswith("ising") else "Binary"]
    digests = []
    for threads in (2, 0):
        orvane.set_num_threads(threads)
        model = make()
        # Enough terms for the change to read them in chunks on the pool.
        assert len(model.objective) >= 2**17
        digests.append(conversion_digest(*model.to_intermediate_model(acceptable)))
    assert digests == [expected, expected]


def test_blocks_with_a_product_that_overflows_are_refused(restore_threads):
    """From Ising, a product of coefficient 1.5 * 2^1022 takes four times it, past the largest
    double, while its linear parts (twice it) stay finite: the owners of the ids cannot read them
    back from the product and read its terms again, and the result is refused as infinite on two
    threads and on all."""
    rng = np.random.default_rng(10)
    size = 40
    count = 300_000 // (size * (size - 1) // 2)
    x = VariableGenerator().array("Ising", count * size)
    q = np.triu(rng.uniform(-1, 1, (size, size)), 1)
    p = Poly()
    for b in range(count):
        p += x[b * size:(b + 1) * size] @ q @ x[b * size:(b + 1) * size]
    p += 1.5 * 2.0**1022 * x[100 * size + 3] * x[100 * size + 7]
    assert_refused_as_not_finite(Model(p), (2, 0))


def assert_refused_as_not_finite(model, thread_counts):
    """The change of an Ising model of enough terms to read them in chunks on the pool is refused
    as not finite on each thread count (1: on the calling thread)."""
    assert len(model.objective) >= 2**17
    for threads in thread_counts:
        orvane.set_num_threads(threads)
        with pytest.raises(ValueError, match="NaN or Inf"):
            model.to_intermediate_model(TO["Ising"])


def ising_blocks_poly(terms, size=40, seed=11):
    """The Ising blocks of `size` variables added one after another, as a Poly, and their variables."""
    rng = np.random.default_rng(seed)
    count = terms // (size * (size - 1) // 2)
    x = VariableGenerator().array("Ising", count * size)
    q = np.triu(rng.uniform(-1, 1, (size, size)), 1)
    p = Poly()
    for b in range(count):
        p += x[b * size:(b + 1) * size] @ q @ x[b * size:(b + 1) * size]
    return p, x


# Coefficients given to products of the blocks' ids (each pair once): an infinite or NaN product,
# and four products through one id of 2^1021 each, whose products and constant (four times it)
# stay finite while that id's linear term (-2 times it, four times over) does not.
NOT_FINITE = {
    "an infinite product": [((3, 7), np.inf)],
    "a NaN product": [((3, 7), np.nan)],
    "a linear term that overflows": [((3, j), 2.0**1021) for j in (4, 5, 6, 7)],
}


@pytest.mark.parametrize("name", list(NOT_FINITE))
def test_blocks_with_a_value_that_is_not_finite_are_refused(name, restore_threads):
    """The passes that write the result's values tell whether they are finite; a result with one
    that is not is refused, on the calling thread and on the pool."""
    p, x = ising_blocks_poly(150_000)
    block = 100 * 40
    for (i, j), c in NOT_FINITE[name]:
        p += c * x[block + i] * x[block + j]
    assert_refused_as_not_finite(Model(p), (1, 0))
