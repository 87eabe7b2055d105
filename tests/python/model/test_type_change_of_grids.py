"""The Binary/Ising change of grids (products of horizontal and vertical neighbours, a sparse form
of short rows) on the worker pool, pinned exactly (terms in order with every coefficient bit,
images, names) on one, two, four or all threads: random couplings; couplings of +-1/2 and +-1/4
around a few vertices, spread over the grid, whose linear sums cancel into the zero band at the
end or on the way; and a grid of Binary variables coupled to a column of Ising ones, which a
change to Ising keeps."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}
SIDE = 200

# Around vertex (i, j): the coupling from its left neighbour, from the one above it, to its right
# neighbour and to the one below it, in the order the change adds them to its linear term.
CANCEL_AT_END = (0.5, 0.25, -0.5, -0.25)
CANCEL_ON_THE_WAY = (0.5, -0.5, 0.25, 0.125)


def grid(kind, seed, around=None, kept_column=False):
    """Random couplings of a SIDE x SIDE grid; `around` sets the couplings of a few vertices, the
    first and last rows' among them; with `kept_column`, a column of Ising variables coupled to
    the grid's first column."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array(kind, (SIDE, SIDE))
    across = rng.uniform(-1, 1, (SIDE, SIDE - 1))
    down = rng.uniform(-1, 1, (SIDE - 1, SIDE))
    if around is not None:
        for i, j in ((1, 1), (SIDE // 2, SIDE // 3), (SIDE - 2, SIDE - 2)):
            across[i, j - 1], down[i - 1, j], across[i, j], down[i, j] = around
    p = (x[:, :-1] * x[:, 1:] * across).sum() + (x[:-1, :] * x[1:, :] * down).sum()
    if kept_column:
        y = g.array("Ising", SIDE)
        p += (x[:, 0] * y * rng.uniform(-1, 1, SIDE)).sum()
    return Model(p)


CASES = {
    "binary grid": (lambda: grid("Binary", 1), "Binary", "de2e46801efb18e3"),
    "ising grid": (lambda: grid("Ising", 2), "Ising", "c89a905120e5b28f"),
    "binary sums cancelling at the end": (lambda: grid("Binary", 3, CANCEL_AT_END), "Binary", "e4e3c980429eca8e"),
    "ising sums cancelling on the way": (lambda: grid("Ising", 4, CANCEL_ON_THE_WAY), "Ising", "fb03adf70cbaceff"),
    "binary grid with a kept column": (lambda: grid("Binary", 5, kept_column=True), "Binary", "d7487d79dba954e9"),
}


@pytest.mark.parametrize("name", CASES)
def test_converted_grids_are_pinned(name, restore_threads):
    make, kind, digest = CASES[name]
    for threads in (1, 2, 4, 0):
        orvane.set_num_threads(threads)
        intermediate, mapping = make().to_intermediate_model(TO[kind])
        assert conversion_digest(intermediate, mapping) == digest, threads
