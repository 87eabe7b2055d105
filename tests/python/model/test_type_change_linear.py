"""The Binary/Ising change of models with about as many variables as terms (a linear objective,
with or without a few products), pinned exactly (terms in order with every coefficient bit,
images, names), in both directions, on the calling thread and on the pool: there the cost is per
variable (a partner appended, a record renumbered, an image made), and the passes over the
variables must keep the mapping as it was. The same model converted again names its partners
after the earlier ones, and a renumbered allocator large enough for a mapping of its own is made
again in the pages that an earlier result left; an allocator crowded with other variables after
the model's changes nothing."""

import numpy as np
import pytest

import orvane
import orvane._testing

from orvane import AcceptableDegrees, Model, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}


def linear(kind, m, seed, products=0, crowd=0):
    """sum(a * x) + 3 over `m` variables of `kind`, plus `products` products of random pairs; with
    `crowd`, that many Real variables appended to the allocator after the model's."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array(kind, m)
    p = (x * rng.uniform(-1, 1, m)).sum() + 3.0
    for _ in range(products):
        i, j = rng.choice(m, 2, replace=False).tolist()
        p += float(rng.uniform(-1, 1)) * x[i] * x[j]
    if crowd:
        orvane._testing.append_variables(g, "Real", crowd)
    return Model(p)


CASES = {
    "binary, few": (lambda: linear("Binary", 3000, 1), "aa87167cecd1fbf2"),
    "ising, few": (lambda: linear("Ising", 3000, 2), "3f9f5d7faa03307b"),
    "binary, many": (lambda: linear("Binary", 70_000, 3), "b69ff7e1821043de"),
    "ising, many": (lambda: linear("Ising", 70_000, 4), "287894d629234c9b"),
    "binary with products": (lambda: linear("Binary", 3000, 5, products=5), "7fc869456b9ccbed"),
    "ising with products": (lambda: linear("Ising", 70_000, 6, products=5), "d00077ad1faf597d"),
    "binary in a crowded allocator": (lambda: linear("Binary", 3000, 7, crowd=100_000), "58eb569c09aa0d88"),
    "ising in a crowded allocator": (lambda: linear("Ising", 70_000, 8, crowd=300_000), "7dade9e2a152ac6f"),
}


def kind_of(model):
    return next(iter(model.objective.variables)).type.name


def converted_digest(model):
    return conversion_digest(*model.to_intermediate_model(TO[kind_of(model)]))


@pytest.mark.parametrize("name", CASES)
def test_converted_models_are_pinned(name, restore_threads):
    make, digest = CASES[name]
    digests = []
    for threads in (1, 0):
        orvane.set_num_threads(threads)
        digests.append(converted_digest(make()))
    assert digests == [digest, digest]


# Each conversion of one model, in turn: the partners of each are named after those of the one
# before. 360000 records fill a mapping of their own, which the results free and the next
# renumbering takes again.
AGAIN = {
    "binary": (lambda: linear("Binary", 360_000, 9),
               ["781c7cd945e3a599", "2560f8a88ac353a0", "b9aad08bd018c533"]),
    "ising": (lambda: linear("Ising", 3000, 10),
              ["ab67411fc908b81f", "2a95a86f0a362872", "50cd545327a32d47"]),
}


@pytest.mark.parametrize("name", AGAIN)
def test_a_model_converted_again_is_pinned(name, restore_threads):
    make, digests = AGAIN[name]
    model = make()
    kept = []
    for turn, digest in enumerate(digests):
        orvane.set_num_threads(1 if turn % 2 else 0)
        converted = model.to_intermediate_model(TO[kind_of(model)])
        assert conversion_digest(*converted) == digest, turn
        # The first result stays; the later ones are freed before the next conversion.
        if turn == 0:
            kept.append(converted)
        del converted
