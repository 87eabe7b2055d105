"""The Binary/Ising change where the allocator holds more than the model's own variables of one
type: partners of earlier conversions, then variables made after them (of the model's type or the
other), models over those or over both, and a final switch whose later polynomials (penalties)
reuse the partners the objective made. Each sequence of conversions is pinned exactly (terms in
order with every coefficient bit, images, names), on the calling thread and on the pool, so a
change that trusts a model's ids to lie among the allocator's first variables of one type, or that
writes its pairs late, must give what the walk gives."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, VariableGenerator
from support.models import conversion_digest

OTHER = {"Binary": "Ising", "Ising": "Binary"}


def to_other(kind):
    return AcceptableDegrees(objective={OTHER[kind]: "Quadratic"})


def linear(x, rng, products=0):
    """sum(a * x) + 3 plus `products` products of random pairs of x."""
    m = len(x)
    p = (x * rng.uniform(-1, 1, m)).sum() + 3.0
    for _ in range(products):
        i, j = rng.choice(m, 2, replace=False).tolist()
        p += float(rng.uniform(-1, 1)) * x[i] * x[j]
    return p


def after_partners(kind, m, seed):
    """A model over x converted twice, then models over y made after the partners: y alone, y with
    products, and x with y (whose range holds the partners between them)."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array(kind, m)
    first = Model(linear(x, rng))
    y = g.array(kind, m)
    return [first, first, Model(linear(y, rng)), Model(linear(y, rng, products=5)),
            Model(linear(x, rng) + linear(y, rng)), first]


def after_other_type(kind, m, seed):
    """A model over x converted, then variables of the other type made, and models over x and
    over x with a product of the other type's."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array(kind, m)
    first = Model(linear(x, rng))
    z = g.array(OTHER[kind], 4)
    return [first, Model(linear(x, rng)), Model(linear(x, rng) + 0.5 * z[0] * z[1]), first]


def with_penalties(kind, m, seed):
    """An objective over x and constraints over parts of x: the final switch changes the
    penalties after the objective, over the partners it made."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, m)
    constraints = orvane.ConstraintList()
    constraints += orvane.equal_to((x[:5] * rng.uniform(1, 2, 5)).sum(), 4.0)
    constraints += orvane.equal_to(x[m // 2] + x[m - 1], 1.0)
    model = Model(linear(x, rng), constraints)
    return [model, model]


SEQUENCES = {
    "binary after partners": (lambda: after_partners("Binary", 3000, 1),
        ["aa87167cecd1fbf2", "dfb4708772b29d52", "a98aea9dab7c25a8",
         "ed974f2ec7544831", "89fdfe724971769e", "18b8186a563c604f"]),
    "ising after partners": (lambda: after_partners("Ising", 3000, 2),
        ["3f9f5d7faa03307b", "51beaae6b75b09ae", "4a0f1495cf3ce5fb",
         "38de11b81284c1dc", "65e9fc0db13a597b", "7b1e3e03b86ef311"]),
    "binary after partners, many": (lambda: after_partners("Binary", 150_000, 3),
        ["696ee8f38e9e081a", "57f715903d085222", "467c75d9fd5ca424",
         "341710598adee2c7", "8fb352b30d74449b", "c037f467456f29ca"]),
    "ising after partners, many": (lambda: after_partners("Ising", 150_000, 4),
        ["bf02cd066d6ea591", "e51a82bc381395eb", "6a76baca9ee918a9",
         "c1fc8aad0b49f13c", "c2db8b18f1e11575", "7ace33a5e855835a"]),
    "binary after the other type": (lambda: after_other_type("Binary", 3000, 5),
        ["ac6017afe7eff683", "c58e389adba10b0f", "497d6ce6e5e2e580", "85005846fb866a2d"]),
    "ising after the other type, many": (lambda: after_other_type("Ising", 150_000, 6),
        ["a8c6dce74a7d29fe", "90d420c549af2582", "aa4a1e28ff1c3ded", "17c8b2748683cf5f"]),
    "binary with penalties": (lambda: with_penalties("Binary", 3000, 7),
        ["03ef5b885c5eb1bb", "c35a5b2684538c60"]),
    "ising with penalties, many": (lambda: with_penalties("Ising", 150_000, 8),
        ["13c79f639e96e2cb", "6db97fe44adb065f"]),
}


def kind_of(model):
    return next(iter(model.objective.variables)).type.name


@pytest.mark.parametrize("name", SEQUENCES)
def test_conversions_in_turn_are_pinned(name, restore_threads):
    make, digests = SEQUENCES[name]
    for threads in (1, 0):
        orvane.set_num_threads(threads)
        models = make()
        got = [conversion_digest(*model.to_intermediate_model(to_other(kind_of(model)))) for model in models]
        assert got == digests, threads
