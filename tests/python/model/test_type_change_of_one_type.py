"""The Binary/Ising change of models all of whose variables are replaced, changed on the calling
thread, pinned exactly (terms in order with every coefficient bit, images, names): there the sums
of the linear terms and of the constant are plain running sums, which must give the term map's
merges bit for bit, also where a value added or a running sum falls into the zero band (and leaves
it again), in term maps and in sparse forms, and beside one variable that the change keeps; and
term maps of enough products to be laid out by row on the pool, where the rows are few."""

import numpy as np
import pytest

import orvane
import orvane._testing

from orvane import AcceptableDegrees, Model, Poly, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}
SIZE = 40


def coefficients(rng, shape, values):
    """Uniform in [-1, 1), or drawn from `values`."""
    return rng.uniform(-1, 1, shape) if values is None else rng.choice(values, shape)


def blocks(kind, count, seed, values=None, kept=False):
    """`count` dense blocks of SIZE variables added with += (a term map), each with its linear
    terms; with `kept`, one product with a variable of the target type among them."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array(kind, count * SIZE)
    p = Poly() + 0.25
    for b in range(count):
        block = x[b * SIZE:(b + 1) * SIZE]
        p += block @ np.triu(coefficients(rng, (SIZE, SIZE), values), 1) @ block
        p += coefficients(rng, SIZE, values) @ block
    if kept:
        p += 0.5 * x[3] * g.array("Ising" if kind == "Binary" else "Binary", 1)[0]
    return Model(p)


def band(kind, n, seed, values=None):
    """Products of ids 1 to 8 apart, each distance added whole (a sparse form), and linear terms."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    p = Poly()
    for k in range(1, 9):
        p += (x[:-k] * x[k:] * coefficients(rng, n - k, values)).sum()
    return Model(p + coefficients(rng, n, values) @ x)


# Coefficients of +-1/2 and +-1 make sums that are exactly zero; 3e-10 falls into the zero band
# once a Binary product is changed (a quarter of it), and not once an Ising one is.
CANCELLING = [-1.0, -0.5, 0.5, 1.0]
TINY = [-1.0, 3e-10, 0.5, -3e-10]

CASES = {
    "binary blocks": (lambda: blocks("Binary", 20, 1), "2318f42bbcd50508"),
    "ising blocks": (lambda: blocks("Ising", 20, 2), "67a7fe0c0bcae49c"),
    "binary blocks with cancelling sums": (lambda: blocks("Binary", 20, 3, CANCELLING), "79ba635f96893c07"),
    "ising blocks with cancelling sums": (lambda: blocks("Ising", 20, 4, CANCELLING), "0b165ef870a97ec5"),
    "binary blocks with tiny coefficients": (lambda: blocks("Binary", 20, 5, TINY), "701177b6353923e4"),
    "ising blocks with tiny coefficients": (lambda: blocks("Ising", 20, 6, TINY), "38c336a427363582"),
    "binary blocks laid out on the pool": (lambda: blocks("Binary", 60, 11), "2b5d3034c2076c3d"),
    "ising blocks laid out on the pool with cancelling sums": (lambda: blocks("Ising", 60, 12, CANCELLING), "a10444d852daad0b"),
    "binary blocks with a kept variable": (lambda: blocks("Binary", 20, 7, kept=True), "185224bfc7755000"),
    "binary band": (lambda: band("Binary", 3000, 8), "4bd4961fc7d6bc52"),
    "ising band with cancelling sums": (lambda: band("Ising", 3000, 9, CANCELLING), "ad91c2c7cea57be1"),
    "binary band with tiny coefficients": (lambda: band("Binary", 3000, 10, TINY), "baf86aab4f114e7c"),
}


@pytest.mark.parametrize("name", CASES)
def test_converted_models_are_pinned(name, restore_threads):
    make, digest = CASES[name]
    for threads in (1, 0):
        orvane.set_num_threads(threads)
        model = make()
        assert orvane._testing.has_sparse_form(model.objective) == ("band" in name)
        kind = next(iter(model.objective.variables)).type.name
        if "kept" in name:
            kind = "Binary"
        intermediate, mapping = model.to_intermediate_model(TO[kind])
        assert conversion_digest(intermediate, mapping) == digest, threads
