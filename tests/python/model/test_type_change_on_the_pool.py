"""The Binary/Ising change of models around the sizes where its passes move to the worker pool,
pinned exactly (terms in order with every coefficient bit, images, names): random pairs whose
products are laid out on the pool from 2^15 of them while the terms are read on one thread, and
models large enough for the terms to be read in chunks on the pool, where the constant is summed
from what each term adds to it (kept variables adding nothing, sums that fall into the zero band
and leave it again)."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}


def distinct_pairs(n, count, rng):
    """`count` different pairs of different ids below n, in random order, each in random order."""
    ids = rng.integers(0, n, (3 * count, 2))
    ids = np.sort(ids[ids[:, 0] != ids[:, 1]], axis=1)
    # The unique rows in their sorted order, through one sorted key per row (np.unique takes
    # seconds over rows and tenths of one over keys at these sizes).
    keys = np.sort(ids[:, 0] * n + ids[:, 1])
    keys = keys[np.concatenate([[True], keys[1:] != keys[:-1]])]
    ids = np.stack([keys // n, keys % n], axis=1)
    ids = ids[rng.permutation(len(ids))[:count]]
    assert len(ids) == count
    flip = rng.random(count) < 0.5
    ids[flip] = ids[flip][:, ::-1]
    return ids


def in_pieces(x, ids, c, pieces=4):
    p = 0.0
    for part in np.array_split(np.arange(len(c)), pieces):
        p = p + (x.take(ids[part, 0].tolist()) * x.take(ids[part, 1].tolist()) * c[part]).sum()
    return p


def pairs(kind, count, seed):
    """`count` products over count / 5 variables, ids met in random order."""
    rng = np.random.default_rng(seed)
    n = count // 5
    ids = distinct_pairs(n, count, rng)
    x = VariableGenerator().array(kind, n)
    return Model(in_pieces(x, ids, rng.uniform(-1, 1, count)))


def cancelling(kind, count, seed):
    """Products of coefficient +-1/2 and linear terms of +-1, whose running sums of the constant
    fall into the zero band and leave it again many times, with a constant of its own."""
    rng = np.random.default_rng(seed)
    n = count // 5
    ids = distinct_pairs(n, count, rng)
    x = VariableGenerator().array(kind, n)
    c = rng.choice([-0.5, 0.5], count)
    return Model(in_pieces(x, ids, c) + rng.choice([-1.0, 1.0], n) @ x + 0.25)


def with_kept(count, seed):
    """Binary products over Binary variables and Ising ones without partners (kept by the change
    to Ising): a third of the products add nothing to the constant."""
    rng = np.random.default_rng(seed)
    n = count // 5
    ids = distinct_pairs(n, count, rng)
    generator = VariableGenerator()
    q = generator.array("Binary", n)
    s = generator.array("Ising", n)
    c = rng.uniform(-1, 1, count)
    third = count // 3
    return Model(in_pieces(q, ids[third:], c[third:]) + in_pieces(q, ids[:third] * [1, 0], c[:third]) * 0.0
                 + (q.take(ids[:third, 0].tolist()) * s.take(ids[:third, 1].tolist()) * c[:third]).sum()
                 + rng.uniform(-1, 1, n) @ q + 1.5)


MODELS = {
    "pairs below the pool's placement": lambda: pairs("Binary", 2**15 - 1, 1),
    "pairs at the pool's placement": lambda: pairs("Binary", 2**15, 2),
    "ising pairs above the pool's placement": lambda: pairs("Ising", 2**15 + 1, 3),
    "ising pairs read on one thread": lambda: pairs("Ising", 120_000, 4),
    "pairs read on the pool": lambda: pairs("Binary", 140_000, 5),
    "cancelling constant on one thread": lambda: cancelling("Binary", 60_000, 6),
    "cancelling constant on the pool": lambda: cancelling("Binary", 140_000, 7),
    "ising cancelling constant on the pool": lambda: cancelling("Ising", 140_000, 8),
    "kept variables on the pool": lambda: with_kept(150_000, 9),
}

EXPECTED = {
    "pairs below the pool's placement": "b5995628f32dc3b3",
    "pairs at the pool's placement": "e880d502009f5099",
    "ising pairs above the pool's placement": "18a519a367f8a55d",
    "ising pairs read on one thread": "fbe4abf924ee715f",
    "pairs read on the pool": "06a9231fbc667730",
    "cancelling constant on one thread": "d702c249e42bfa0c",
    "cancelling constant on the pool": "8b4ea9072fd810f2",
    "ising cancelling constant on the pool": "e3302e63fc46977c",
    "kept variables on the pool": "4b3e7bdd2114b4ab",
}


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("name", list(MODELS))
def test_converted_models_are_pinned(name, threads, restore_threads):
    """The same result on the calling thread alone as on the pool."""
    orvane.set_num_threads(threads)
    model = MODELS[name]()
    kind = "Ising" if name.startswith("ising") else "Binary"
    intermediate, mapping = model.to_intermediate_model(TO[kind])
    assert conversion_digest(intermediate, mapping) == EXPECTED[name]
