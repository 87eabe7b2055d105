"""The Binary/Ising change of a term map read on the calling thread whose tables may span the
allocator's every id (no more variables than terms, all of the replaced type): pinned exactly
(terms in order with every coefficient bit, images, names) on either side of that bound, with
unused variables of the other type in the allocator, and with a term of degree 3 as the very last
term, which only the pass that reads the terms finds; and products that come in column order
within each row (dense blocks met along their columns), or out of it only at their very end."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, Poly, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}
TO_HIGH = {"Binary": AcceptableDegrees(objective={"Ising": "HighOrder"}),
           "Ising": AcceptableDegrees(objective={"Binary": "HighOrder"})}
SIZE = 40
BLOCKS = 60


def blocks(kind, seed, excess=None, spare=0, spare_kind=None, cubic_last=False, unordered_last=False):
    """BLOCKS dense blocks of SIZE variables after a constant, then `spare` unused variables of
    `spare_kind`, or with `excess` as many unused variables of the blocks' kind as leave the
    allocator with `excess` more variables than the objective has terms; `unordered_last` ends
    with two products of the first row whose columns descend."""
    rng = np.random.default_rng(seed)
    gen = VariableGenerator()
    x = gen.array(kind, BLOCKS * SIZE)
    p = Poly() + 1.5
    for b in range(BLOCKS):
        block = x[b * SIZE:(b + 1) * SIZE]
        p += block @ np.triu(rng.uniform(-1, 1, (SIZE, SIZE)), 1) @ block
        p += rng.uniform(-1, 1, SIZE) @ block
    if cubic_last:
        p += 0.75 * x[0] * x[1] * x[2]
    if unordered_last:
        p += 0.5 * x[0] * x[SIZE + 20]
        p += 0.25 * x[0] * x[SIZE + 10]
    if excess is not None:
        spare, spare_kind = len(p) + excess - BLOCKS * SIZE, kind
    if spare > 0:
        gen.array(spare_kind, spare)
    return Model(p)


# About 49201 terms over 2400 variables. Each case: the model, the target degrees, the digests of its
# first and second conversions.
CASES = [
    pytest.param(lambda: blocks("Binary", 1, excess=0), TO, ("acd2dec47f1f08dd", "5ba2134fc539a623"),
                 id="as many variables as terms"),
    pytest.param(lambda: blocks("Binary", 1, excess=1), TO, ("acd2dec47f1f08dd", "5ba2134fc539a623"),
                 id="one variable more than terms"),
    pytest.param(lambda: blocks("Ising", 2, excess=0), TO, ("a3b392252734477a", "20a1ddf8bd84a36a"),
                 id="ising, as many variables as terms"),
    pytest.param(lambda: blocks("Ising", 2, excess=1), TO, ("a3b392252734477a", "20a1ddf8bd84a36a"),
                 id="ising, one variable more than terms"),
    pytest.param(lambda: blocks("Binary", 3, spare=100, spare_kind="Ising"), TO,
                 ("514e25e2eeed2282", "1ea4051536788c36"),
                 id="unused variables of the target type"),
    pytest.param(lambda: blocks("Ising", 4, spare=100, spare_kind="Binary"), TO,
                 ("5f7ffc33cef83012", "689b1ef5c2fc5d0b"),
                 id="ising, unused variables of the target type"),
    pytest.param(lambda: blocks("Binary", 5, cubic_last=True), TO_HIGH, ("9b9148d727698b2c", "579d4f9bf7e1359f"),
                 id="a cubic term last"),
    pytest.param(lambda: blocks("Binary", 7, unordered_last=True), TO, ("3bb7660a51345f60", "9b563e5f05d168a9"),
                 id="a row out of column order last"),
    pytest.param(lambda: blocks("Ising", 8, unordered_last=True), TO, ("8370042eeaebd841", "18b213dd13564249"),
                 id="ising, a row out of column order last"),
    pytest.param(lambda: blocks("Ising", 6, cubic_last=True), TO_HIGH, ("1fa5fd256cefd146", "017a5ad30ee90860"),
                 id="ising, a cubic term last"),
]


@pytest.mark.parametrize("make, targets, digests", CASES)
def test_the_pinned_conversion_on_either_side_of_the_bound(make, targets, digests, restore_threads):
    """The walk's terms on the calling thread alone as on the pool, and again for a second
    conversion of the same model (whose allocator then holds the first one's partners)."""
    for threads in (1, 0):
        orvane.set_num_threads(threads)
        model = make()
        kind = next(iter(model.objective.variables)).type.name
        for digest in digests:
            assert conversion_digest(*model.to_intermediate_model(targets[kind])) == digest, threads
