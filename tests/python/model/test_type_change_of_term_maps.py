"""The Binary/Ising change of models whose objective is a term map (a sum of pieces each too small
for the sparse form, added with +=), pinned exactly (terms in order with every coefficient bit,
images, names), on either side of the size from which the terms are read on the pool rather than
in place on the calling thread: dense blocks with linear terms between them and a constant first,
blocks over ids in random order, and a term of degree 3 among the products, which the quadratic
change leaves to the others."""

import numpy as np
import pytest

import orvane
import orvane._testing

from orvane import AcceptableDegrees, Model, Poly, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}
TO_HIGH = {"Binary": AcceptableDegrees(objective={"Ising": "HighOrder"}),
           "Ising": AcceptableDegrees(objective={"Binary": "HighOrder"})}
SIZE = 40


def blocks(kind, count, seed, shuffled=False, cubic=False):
    """`count` dense blocks of SIZE variables, each with its linear terms, after a constant."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, count * SIZE)
    if shuffled:
        x = x.take(rng.permutation(count * SIZE).tolist())
    p = Poly() + 1.5
    for b in range(count):
        block = x[b * SIZE:(b + 1) * SIZE]
        p += block @ np.triu(rng.uniform(-1, 1, (SIZE, SIZE)), 1) @ block
        p += rng.uniform(-1, 1, SIZE) @ block
        if cubic and b == count // 2:
            p += 0.75 * block[0] * block[1] * block[2]
    return Model(p)


# 780 products and 40 linear terms a block: 150 blocks are read on the calling thread, 170 on the
# pool. Each case: the model, the target degree, the digest of its conversion.
CASES = [
    pytest.param(lambda: blocks("Binary", 150, 1), TO, "9f0d94700cdffe23", id="blocks read in place"),
    pytest.param(lambda: blocks("Ising", 150, 2), TO, "2437d18bc703ede0", id="ising blocks read in place"),
    pytest.param(lambda: blocks("Binary", 170, 3), TO, "21595622519156ef", id="blocks read on the pool"),
    pytest.param(lambda: blocks("Ising", 150, 4, shuffled=True), TO, "5cd5801344f84b5b",
                 id="ising shuffled blocks read in place"),
    pytest.param(lambda: blocks("Binary", 170, 5, shuffled=True), TO, "9eccdfe991d7cf54",
                 id="shuffled blocks read on the pool"),
    pytest.param(lambda: blocks("Binary", 150, 6, cubic=True), TO_HIGH, "e60eb9aa8639d63c",
                 id="blocks with a cubic term"),
    pytest.param(lambda: blocks("Ising", 170, 7, cubic=True), TO_HIGH, "6074bf23a48603e4",
                 id="ising blocks on the pool with a cubic term"),
]


@pytest.mark.parametrize("make, targets, digest", CASES)
def test_each_thread_count_gives_the_pinned_conversion(make, targets, digest, restore_threads):
    """The same terms on the calling thread alone as on the pool, those of the walk."""
    for threads in (1, 0):
        orvane.set_num_threads(threads)
        model = make()
        assert not orvane._testing.has_sparse_form(model.objective)
        kind = next(iter(model.objective.variables)).type.name
        intermediate, mapping = model.to_intermediate_model(targets[kind])
        assert conversion_digest(intermediate, mapping) == digest, threads
