"""The Binary/Ising change on the calling thread of models of one type whose replaced ids are first
needed as a run (ids met in ascending order), as a run that breaks part way, or in no order, pinned
exactly (terms in order with every coefficient bit, images, names): linear terms in order, in
reverse and in random order, a run that starts above the lowest id, a run broken by a term's
second id, a product over ids needed before, a constant of the opposite sign, sums that cancel into
the zero band, the sparse form read by rows, and a second conversion of the same model; a few of
them on the pool too."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}
# Few enough terms for the change to run on the calling thread, enough for the sparse result.
N = 30_000


def pieces(p, parts):
    """p with each part added in turn (parts below the sparse form's size keep a term map)."""
    for part in parts:
        p += part
    return p


def linear(kind, order, seed, n=N, constant=3.0):
    """One linear term per variable, met in the order that `order` gives their ids, and a constant."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    a = rng.uniform(-1, 1, n)
    ids = order(rng, n)
    p = pieces(orvane.Poly(), ((x.take(part.tolist()) * a[part]).sum() for part in np.array_split(ids, n // 1000)))
    return Model(p + constant)


def in_order(rng, n):
    return np.arange(n)


def reversed_ids(rng, n):
    return np.arange(n)[::-1]


def random_ids(rng, n):
    return rng.permutation(n)


def from_above_zero(rng, n):
    """Every id but the first few, in order: the run starts above the lowest id of the range."""
    return np.arange(7, n)


def broken_part_way(rng, n):
    """In order for the first half, then the rest in random order."""
    return np.concatenate([np.arange(n // 2), n // 2 + rng.permutation(n - n // 2)])


def products_breaking(kind, seed):
    """Linear terms in order, then products whose second id is needed first (it breaks the run),
    and products over ids needed before."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, N + 10)
    a = rng.uniform(-1, 1, N)
    p = pieces(orvane.Poly(), ((x.take(part.tolist()) * a[part]).sum() for part in np.array_split(np.arange(N), 30)))
    p += 0.25 * x[5] * x[N + 7] + 0.5 * x[3] * x[9] - 1.5
    return Model(pieces(p, ((x.take(part.tolist()) * x.take((part + 1).tolist()) * rng.uniform(-1, 1, len(part))).sum()
                            for part in np.array_split(np.arange(N // 2), 15))))


def products_first(kind, seed):
    """Products along the ids in order, each piece with its linear terms: the run goes on through
    both ids of each product."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, N + 1)
    parts = np.array_split(np.arange(N), 30)
    return Model(pieces(orvane.Poly(), ((x.take(part.tolist()) * x.take((part + 1).tolist()) * rng.uniform(-1, 1, len(part))).sum()
                                        + (x.take(part.tolist()) * rng.uniform(-1, 1, len(part))).sum()
                                        for part in parts)) + 2.0)


def cancelling(kind, seed):
    """Linear terms in order, then products whose parts cancel the linear sums of every 100th
    variable exactly: those sums fall into the zero band and their terms are dropped."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, N + 1)
    a = rng.uniform(-1, 1, N + 1)
    p = pieces(orvane.Poly(), ((x.take(part.tolist()) * a[part]).sum() for part in np.array_split(np.arange(N + 1), 30)))
    k = np.arange(0, N, 100)
    # To Ising c x_k x_{k+1} adds c/4 to s_k, to Binary c s_k s_{k+1} adds -2c to q_k.
    c = -2 * a[k] if kind == "Binary" else a[k]
    return Model(p + (x.take(k.tolist()) * x.take((k + 1).tolist()) * c).sum() + 1.0)


def sparse_chain(kind, seed):
    """A chain in the sparse form with a linear term per variable, read by its rows."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, N + 1)
    return Model((x[:-1] * x[1:] * rng.uniform(-1, 1, N)).sum() + rng.uniform(-1, 1, N + 1) @ x - 0.5)


def sparse_two_arrays(kind, seed):
    """x @ Q @ y in the sparse form: its rows meet every y before x[1], which breaks the run."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array(kind, 120)
    y = g.array(kind, 120)
    return Model(x @ rng.uniform(-1, 1, (120, 120)) @ y + 0.75)


MODELS = {
    "linear in order": lambda: linear("Binary", in_order, 1),
    "ising linear in order": lambda: linear("Ising", in_order, 2),
    "linear in order, negative constant": lambda: linear("Binary", in_order, 3, constant=-40_000.0),
    "ising linear in order, negative constant": lambda: linear("Ising", in_order, 4, constant=-3.0),
    "linear in reverse order": lambda: linear("Binary", reversed_ids, 5),
    "ising linear in random order": lambda: linear("Ising", random_ids, 6),
    "linear from above zero": lambda: linear("Binary", from_above_zero, 7),
    "ising linear broken part way": lambda: linear("Ising", broken_part_way, 8),
    "products breaking the run": lambda: products_breaking("Binary", 9),
    "ising products breaking the run": lambda: products_breaking("Ising", 10),
    "products in order": lambda: products_first("Binary", 11),
    "ising products in order": lambda: products_first("Ising", 12),
    "cancelling sums": lambda: cancelling("Binary", 13),
    "ising cancelling sums": lambda: cancelling("Ising", 14),
    "sparse chain": lambda: sparse_chain("Binary", 15),
    "ising sparse two arrays": lambda: sparse_two_arrays("Ising", 16),
    "linear in order on the pool": lambda: linear("Binary", in_order, 17, n=150_000),
    "ising linear in random order on the pool": lambda: linear("Ising", random_ids, 18, n=150_000),
}

EXPECTED = {
    "linear in order": "0edf748a990c9122",
    "ising linear in order": "3bb02e8b14e742b0",
    "linear in order, negative constant": "a300d51fffc671eb",
    "ising linear in order, negative constant": "e92cc8d1e897f6e9",
    "linear in reverse order": "3cee9e5e4f7edde1",
    "ising linear in random order": "9cd3657293637607",
    "linear from above zero": "3b32b03fc6a0e104",
    "ising linear broken part way": "7f65a2883c54bed1",
    "products breaking the run": "fcc37cd37eab6f40",
    "ising products breaking the run": "15fbe27dcee1e2d4",
    "products in order": "3821092be897a57f",
    "ising products in order": "87ef10a152a8230e",
    "cancelling sums": "8ae64d7af9b47687",
    "ising cancelling sums": "5940133706371126",
    "sparse chain": "e9113017f8f03df9",
    "ising sparse two arrays": "09ec3bf31a083850",
    "linear in order on the pool": "5dc9f7fb944eec29",
    "ising linear in random order on the pool": "6a80e334016561ae",
}


def kind_of(model):
    return model.get_variables()[0].type.name


def convert(model):
    return model.to_intermediate_model(TO[kind_of(model)])


def digests(name, conversions=1):
    """The digests of `conversions` conversions in turn of one model made by MODELS[name]."""
    model = MODELS[name]()
    return [conversion_digest(*convert(model)) for _ in range(conversions)]


# Where two conversions in turn are pinned, the second meets the partners that the first left in
# the allocator (their names, and so the digests, differ).
AGAIN = {
    "linear in order": ["0edf748a990c9122", "0858df87d8916da9"],
    "ising linear broken part way": ["7f65a2883c54bed1", "09ec48ff8f2be81b"],
    "products breaking the run": ["fcc37cd37eab6f40", "ef3955f5d4f66162"],
    "linear from above zero": ["3b32b03fc6a0e104", "1ab64b44faa3ae2b"],
}


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("name", list(MODELS))
def test_each_model_is_pinned_on_one_thread_and_on_the_pool(name, threads, restore_threads):
    orvane.set_num_threads(threads)
    expected = AGAIN.get(name, [EXPECTED[name]])
    assert digests(name, len(expected)) == expected
