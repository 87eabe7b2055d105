"""The Binary/Ising change of term maps of dense blocks added with +=, pinned exactly (terms in
order with every coefficient bit, images, names): blocks met along their rows, one after another,
whose products come in the rows' order and are written where they stand, and, on either side of
that, products that leave the order at their very last one or at their first (a product across
two blocks), blocks met along their columns (as x @ Q @ x gives them) with one met along its rows,
and an allocator with a variable the terms do not use."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, Poly, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}
SIZE = 40


def blocks(kind, count, seed, first=None, last=None, along_rows=(), unused=None):
    """`count` dense blocks of SIZE variables added with +=, after the product `first` (ids) and
    before `last`; the blocks `along_rows` (all with True) met row by row, the others as x @ Q @ x
    meets them, column by column; with `unused`, one more variable of that type in the
    allocator."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array(kind, count * SIZE)
    if unused is not None:
        g.array(unused, 1)
    p = Poly()
    if first is not None:
        p += 0.375 * x[first[0]] * x[first[1]]
    for b in range(count):
        block = x[b * SIZE:(b + 1) * SIZE]
        q = np.triu(rng.uniform(-1, 1, (SIZE, SIZE)), 1)
        if along_rows is True or b in along_rows:
            for i in range(SIZE):
                for j in range(i + 1, SIZE):
                    p += q[i, j] * block[i] * block[j]
        else:
            p += block @ q @ block
    if last is not None:
        p += 0.625 * x[last[0]] * x[last[1]]
    return Model(p)


CASES = {
    "binary blocks along their rows": (lambda: blocks("Binary", 8, 1, along_rows=True), "Binary", "add6bd08ca58ea6c"),
    "ising blocks along their rows": (lambda: blocks("Ising", 8, 2, along_rows=True), "Ising", "30658b966d5e3d2c"),
    "binary blocks along their rows out of order at the last product":
        (lambda: blocks("Binary", 8, 3, last=(0, SIZE), along_rows=True), "Binary", "f16ab7aaae92ba60"),
    "ising blocks along their rows out of order at the last product":
        (lambda: blocks("Ising", 8, 4, last=(1, 5 * SIZE), along_rows=True), "Ising", "c17f4ce5c0733090"),
    "binary blocks along their rows after a product across them":
        (lambda: blocks("Binary", 8, 5, first=(2, 3 * SIZE), along_rows=True), "Binary", "38937debeab06d36"),
    "binary blocks along their columns": (lambda: blocks("Binary", 8, 6), "Binary", "57dde688c6763742"),
    "ising blocks along their columns with one along its rows": (lambda: blocks("Ising", 8, 7, along_rows=(3,)), "Ising", "8770b1dab4c81283"),
    "binary blocks beside an unused variable": (lambda: blocks("Binary", 8, 8, unused="Ising"), "Binary", "e43105fe2ac0e85e"),
    "ising blocks beside an unused variable": (lambda: blocks("Ising", 8, 9, unused="Ising", along_rows=True), "Ising", "57a167ba6b7887bb"),
}


@pytest.mark.parametrize("name", CASES)
def test_converted_models_are_pinned(name, restore_threads):
    make, kind, digest = CASES[name]
    for threads in (1, 0):
        orvane.set_num_threads(threads)
        intermediate, mapping = make().to_intermediate_model(TO[kind])
        assert conversion_digest(intermediate, mapping) == digest, threads
