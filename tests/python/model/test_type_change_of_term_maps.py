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


# 780 products and 40 linear terms a block: 150 blocks are read on the calling thread, 170 on the pool.
MODELS = {
    "blocks read in place": lambda: (blocks("Binary", 150, 1), TO),
    "ising blocks read in place": lambda: (blocks("Ising", 150, 2), TO),
    "blocks read on the pool": lambda: (blocks("Binary", 170, 3), TO),
    "ising shuffled blocks read in place": lambda: (blocks("Ising", 150, 4, shuffled=True), TO),
    "shuffled blocks read on the pool": lambda: (blocks("Binary", 170, 5, shuffled=True), TO),
    "blocks with a cubic term": lambda: (blocks("Binary", 150, 6, cubic=True), TO_HIGH),
    "ising blocks on the pool with a cubic term": lambda: (blocks("Ising", 170, 7, cubic=True), TO_HIGH),
}

EXPECTED = {
    "blocks read in place": "9f0d94700cdffe23",
    "ising blocks read in place": "2437d18bc703ede0",
    "blocks read on the pool": "21595622519156ef",
    "ising shuffled blocks read in place": "5cd5801344f84b5b",
    "shuffled blocks read on the pool": "9eccdfe991d7cf54",
    "blocks with a cubic term": "e60eb9aa8639d63c",
    "ising blocks on the pool with a cubic term": "6074bf23a48603e4",
}


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("name", list(MODELS))
def test_converted_models_are_pinned(name, threads, restore_threads):
    """The same result on the calling thread alone as on the pool."""
    orvane.set_num_threads(threads)
    model, to = MODELS[name]()
    assert not orvane._testing.has_sparse_form(model.objective)
    kind = "Ising" if name.startswith("ising") else "Binary"
    intermediate, mapping = model.to_intermediate_model(to[kind])
    assert conversion_digest(intermediate, mapping) == EXPECTED[name]
