"""The Binary/Ising change of term maps changed on the calling thread whose products come column
by column, so that consecutive terms add into one column's linear sum, pinned exactly (terms in
order with every coefficient bit, images, names): linear terms of that column, of the row before
it, of other variables and constants met between its products, columns added to again after
others, and sums that cancel into the zero band part way through a column (the sums are then
merged one value at a time), each in both directions."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, Poly, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}
SIZE = 80


def columns(kind, seed, linear_every=0, constant_every=0, again=False, cancel=False):
    """Products i < j of SIZE variables met column by column with uniform coefficients; every
    `linear_every` products a linear term of the column, of the row or of the next variable in
    turn, every `constant_every` a constant; with `again`, the first columns' products added to
    once more at the end; with `cancel`, every third column's products paired up to its middle,
    the second of a pair the first's negative, so that the column's sum returns to zero."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, SIZE)
    p = Poly()
    count = 0
    for j in list(range(1, SIZE)) + (list(range(1, 6)) if again else []):
        for i in range(j):
            c = float(rng.uniform(-1, 1))
            if cancel and j % 3 == 0 and i % 2 == 1 and i < j // 2 + 1:
                c = -last
            last = c
            p += c * x[i] * x[j]
            count += 1
            if linear_every and count % linear_every == 0:
                target = (j, i, (j + 1) % SIZE)[count // linear_every % 3]
                p += float(rng.uniform(-1, 1)) * x[target]
            if constant_every and count % constant_every == 0:
                p += float(rng.uniform(-1, 1))
    return Model(p)


CASES = {
    "binary columns": (lambda: columns("Binary", 1), "Binary", "d48319c7445bd0ae"),
    "ising columns": (lambda: columns("Ising", 2), "Ising", "24a91db0185f45ec"),
    "binary columns with linear terms between": (lambda: columns("Binary", 3, linear_every=7), "Binary", "d6e36ebadec65e8a"),
    "ising columns with linear terms between": (lambda: columns("Ising", 4, linear_every=5), "Ising", "256434943b346be7"),
    "binary columns with linear terms and constants":
        (lambda: columns("Binary", 5, linear_every=3, constant_every=11), "Binary", "a1c92de6ff9eb2e9"),
    "ising columns with constants": (lambda: columns("Ising", 6, constant_every=4), "Ising", "4c849bcf7d2d5a79"),
    "binary columns added to again": (lambda: columns("Binary", 7, linear_every=9, again=True), "Binary", "5fb4798d360c28ff"),
    "ising columns added to again": (lambda: columns("Ising", 8, again=True), "Ising", "533669c6aed511a0"),
    "binary columns cancelling": (lambda: columns("Binary", 9, cancel=True), "Binary", "ac882bf3f13dc491"),
    "ising columns cancelling": (lambda: columns("Ising", 10, linear_every=13, cancel=True), "Ising", "122381caccc383f6"),
}


@pytest.mark.parametrize("threads", (1, 0))
@pytest.mark.parametrize("name", CASES)
def test_column_sums_are_pinned(name, threads, restore_threads):
    make, kind, digest = CASES[name]
    orvane.set_num_threads(threads)
    assert conversion_digest(*make().to_intermediate_model(TO[kind])) == digest
