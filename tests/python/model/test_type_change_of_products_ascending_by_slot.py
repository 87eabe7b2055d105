"""The Binary/Ising change on the worker pool of models whose products, over the slots that the
order of first need gives their ids, ascend in the order of their terms although the slots do not
ascend with the ids, pinned exactly (terms in order with every coefficient bit, images, names), in
both directions and with two or three threads: a star whose hub is the last variable (a
sparse form, its hub needed second), the same with a product after the star that descends, and
arrays of chains added from the last to the first (a term map, each array needed before those of
smaller ids)."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, Poly, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}


def star_at_last(kind, n, seed, descent=False):
    """(b @ x[:-1]) * x[-1] + a @ x over n variables; with `descent`, a product of x[n - 5] and
    x[n - 3] too, which gives x[n - 3] its slot before x[n - 4]'s: the hub's row then descends
    among the last terms."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    p = (rng.uniform(-1, 1, n - 1) @ x[:-1]) * x[n - 1] + rng.uniform(-1, 1, n) @ x
    if descent:
        p += 0.625 * x[n - 5] * x[n - 3]
    return Model(p)


def arrays_from_the_last(kind, count, m, seed):
    """`count` arrays of m variables of one generator, each a chain plus linear terms, summed from
    the last array to the first."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    arrays = [g.array(kind, m) for _ in range(count)]
    p = Poly()
    for k in reversed(range(count)):
        p = p + ((arrays[k] * rng.uniform(-1, 1, m)).sum()
                 + (arrays[k][:-1] * arrays[k][1:] * rng.uniform(-1, 1, m - 1)).sum())
    return Model(p)


CASES = {
    "binary star at the last variable": (lambda: star_at_last("Binary", 80_000, 1), "Binary", "2b67361a49ad1b2b"),
    "ising star at the last variable": (lambda: star_at_last("Ising", 80_000, 2), "Ising", "26c37d126fbe1324"),
    "binary star with a product that descends": (lambda: star_at_last("Binary", 80_000, 3, True), "Binary", "a37dd806af851b73"),
    "binary arrays from the last": (lambda: arrays_from_the_last("Binary", 10, 8_000, 4), "Binary", "17cabcadf29bdeaf"),
    "ising arrays from the last": (lambda: arrays_from_the_last("Ising", 10, 8_000, 5), "Ising", "ae4f4c0577965ce4"),
}


@pytest.mark.parametrize("name", CASES)
def test_converted_models_are_pinned(name, restore_threads):
    make, kind, digest = CASES[name]
    for threads in (2, 3):
        orvane.set_num_threads(threads)
        intermediate, mapping = make().to_intermediate_model(TO[kind])
        assert conversion_digest(intermediate, mapping) == digest, threads
