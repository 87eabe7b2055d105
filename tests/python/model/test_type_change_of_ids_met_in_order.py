"""The Binary/Ising change of models whose ids are met in ascending order (a linear sum, a chain),
whose images are a run of partners made in the same order, next to models whose images are not
such a run (a variable kept, ids met out of order) and to conversions whose mapping keeps only
part of the run (a penalty's auxiliary variables after the model's): pinned exactly (terms in
order with every coefficient bit, images, names), with the images read one by one through the
mapping, for a first and a later conversion, on the calling thread and on the pool."""

import hashlib

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, VariableGenerator, less_equal
from support.models import conversion_digest

OTHER = {"Binary": "Ising", "Ising": "Binary"}


def linear(kind, m, seed):
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, m)
    return Model((x * rng.uniform(-1, 1, m)).sum() + 3.0), x


def chain(kind, m, seed):
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, m + 1)
    return Model((x[:-1] * x[1:] * rng.uniform(-1, 1, m)).sum() + rng.uniform(-1, 1, m + 1) @ x), x


def with_kept(kind, m, seed):
    """A linear sum and one term of a variable of the target type made after it."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array(kind, m)
    kept = g.scalar(OTHER[kind])
    return Model((x * rng.uniform(-1, 1, m)).sum() + 0.5 * kept), x


def reversed_linear(kind, m, seed):
    """A linear sum whose ids are met from the last to the first."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, m)
    return Model((x.take(list(range(m - 1, -1, -1))) * rng.uniform(-1, 1, m)).sum()), x


def with_penalty(kind, m, seed):
    """A linear sum and an inequality over its first variables, penalised with auxiliary variables
    made after the model's."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, m)
    objective = (x * rng.uniform(-1, 1, m)).sum() + 3.0
    return Model(objective, less_equal((x[:6] * np.array([1.0, 2.0, 1.0, 3.0, 1.0, 2.0])).sum(), 4.0)), x


def images_text(mapping, x):
    """The images of a few variables read one by one, and what the mapping holds."""
    picked = [x[0], x[1], x[len(x) // 2], x[len(x) - 1]]
    return ";".join([str(mapping[v]) for v in picked] + [str(v in mapping) for v in picked] + [str(len(mapping))])


def digest_of(make, kind, m, seed):
    model, x = make(kind, m, seed)
    parts = []
    for _ in range(2):
        intermediate, mapping = model.to_intermediate_model(AcceptableDegrees(objective={OTHER[kind]: "Quadratic"}))
        parts.append(conversion_digest(intermediate, mapping))
        parts.append(images_text(mapping, x))
    return hashlib.sha256("\n".join(parts).encode()).hexdigest()[:16]


# Each case: its model, the variables' kind, its size (the larger ones are changed on the pool),
# and its digest.
CASES = {
    "binary linear": (linear, "Binary", 3000, "faa917ba2f7c2b70"),
    "ising linear, many": (linear, "Ising", 150_000, "a797c6cf2518394c"),
    "ising chain": (chain, "Ising", 3000, "0383402c23fccb39"),
    "binary chain, many": (chain, "Binary", 100_000, "7cc68a0251c756e8"),
    "binary linear with a kept variable": (with_kept, "Binary", 3000, "09e583666cc84ca3"),
    "ising linear with a kept variable, many": (with_kept, "Ising", 150_000, "66338254d1e6cacd"),
    "ising linear met in reverse": (reversed_linear, "Ising", 3000, "371bb0ea3a0a7030"),
    "binary linear with a penalty": (with_penalty, "Binary", 3000, "f34c584eaf699e1d"),
    "ising linear with a penalty, many": (with_penalty, "Ising", 150_000, "93710b5a0864a4eb"),
}


@pytest.mark.parametrize("name", CASES)
def test_conversions_of_ids_met_in_order_are_pinned(name, restore_threads):
    make, kind, m, digest = CASES[name]
    for threads in (1, 0):
        orvane.set_num_threads(threads)
        assert digest_of(make, kind, m, len(name)) == digest, threads
