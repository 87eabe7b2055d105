"""The Binary/Ising change of term maps large enough for their terms to be read in chunks on the
pool, where each chunk hands what its terms add to the linear terms to the owners of their ids,
pinned exactly (terms in order with every coefficient bit, images, names) on two, three and all
threads: every id summed from every chunk (a dense form plus a linear part), ids each summed
within one chunk or across a chunk's end (blocks added one after another, arrays summed one after
another with a chunk's middle where one ends), sums that fall into the zero band and leave it
again, and kept variables that add to their own linear terms."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}


def dense_with_linear(kind, n, seed, values=None):
    """x @ Q @ x + a @ x, Q strictly upper triangular: each id takes a contribution from every row
    before it and every term of its own row."""
    rng = np.random.default_rng(seed)
    draw = values or (lambda size: rng.uniform(-1, 1, size))
    q = np.triu(draw((n, n)), 1)
    x = VariableGenerator().array(kind, n)
    return Model(x @ q @ x + draw(n) @ x + 0.5)


def blocks(kind, count, seed, size=40):
    """The sum of x_b @ Q @ x_b over `count` blocks of `size` variables, each added with +=."""
    rng = np.random.default_rng(seed)
    q = np.triu(rng.uniform(-1, 1, (size, size)), 1)
    x = VariableGenerator().array(kind, (count, size))
    p = orvane.Poly()
    for b in range(count):
        p += x[b] @ (q * (1 + b % 7)) @ x[b]
    return Model(p)


def halves(size):
    """Coefficients of +-1/2 and +-1, whose running sums meet zero again and again."""
    rng = np.random.default_rng(size if isinstance(size, int) else sum(size))
    return rng.choice([-1.0, -0.5, 0.5, 1.0], size)


def with_kept(n, seed):
    """Products of Binary variables with each other and with Ising ones without partners, which
    the change to Ising keeps: the kept ids take linear terms of their own."""
    rng = np.random.default_rng(seed)
    generator = VariableGenerator()
    q = generator.array("Binary", n)
    s = generator.array("Ising", n // 4)
    return Model(q @ np.triu(rng.uniform(-1, 1, (n, n)), 1) @ q + q[: n // 4] @ rng.uniform(-1, 1, (n // 4, n // 4)) @ s
                 + rng.uniform(-1, 1, n) @ q)


def summed_arrays(kind, count, size, seed):
    """`count` arrays of one generator, each a chain and a linear term per variable, summed from the
    last array to the first: each array's products come first, then its linear terms, so that the
    middle of a chunk can fall where one array's terms end and the next one's begin."""
    rng = np.random.default_rng(seed)
    generator = VariableGenerator()
    arrays = [generator.array(kind, size) for _ in range(count)]
    p = orvane.Poly()
    for x in reversed(arrays):
        p = p + ((x * rng.uniform(-1, 1, size)).sum() + (x[:-1] * x[1:] * rng.uniform(-1, 1, size - 1)).sum())
    return Model(p)


MODELS = {
    "dense with a linear part": lambda: dense_with_linear("Binary", 840, 1),
    "ising dense with a linear part": lambda: dense_with_linear("Ising", 850, 2),
    "cancelling dense with a linear part": lambda: dense_with_linear("Binary", 830, 3, halves),
    "ising cancelling dense with a linear part": lambda: dense_with_linear("Ising", 830, 4, halves),
    "blocks": lambda: blocks("Binary", 450, 5),
    "ising blocks": lambda: blocks("Ising", 460, 6),
    "blocks of unequal sizes": lambda: blocks("Binary", 100, 7, size=85),
    "kept variables": lambda: with_kept(780, 8),
    "arrays summed one after another": lambda: summed_arrays("Binary", 8, 16385, 9),
    "ising arrays summed one after another": lambda: summed_arrays("Ising", 8, 16385, 10),
}

EXPECTED = {
    "dense with a linear part": "59f7bd065ba9544a",
    "ising dense with a linear part": "6e9dd743153b9d45",
    "cancelling dense with a linear part": "1cbaa22e234c9f11",
    "ising cancelling dense with a linear part": "f779fa0a9829391c",
    "blocks": "b47bbdc62e7a7e6d",
    "ising blocks": "9a0b7e66294bb7b5",
    "blocks of unequal sizes": "d8abac3fbe995e7a",
    "kept variables": "88147db47500c042",
    "arrays summed one after another": "2d2d09f8440c33d1",
    "ising arrays summed one after another": "b4186432323d6e21",
}


@pytest.mark.parametrize("threads", [2, 3, 0])
@pytest.mark.parametrize("name", list(MODELS))
def test_converted_models_are_pinned(name, threads, restore_threads):
    """The same result whatever the count of chunks the terms are read in."""
    orvane.set_num_threads(threads)
    model = MODELS[name]()
    assert len(model.objective) >= 2 * 2**16
    kind = "Ising" if name.startswith("ising") else "Binary"
    intermediate, mapping = model.to_intermediate_model(TO[kind])
    assert conversion_digest(intermediate, mapping) == EXPECTED[name]
