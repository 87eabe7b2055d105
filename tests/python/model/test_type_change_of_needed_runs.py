"""The Binary/Ising change of models whose chunks of terms need their replaced ids as runs (ids met
in ascending order) or not, on the calling thread and on the pool, pinned exactly (terms in order
with every coefficient bit, images, names): every chunk a run, runs that meet ids needed before
them, runs that start below them, runs broken part way, ids in reverse and random order, a linear
sum that falls into the zero band, partners read again by a later polynomial of the same switch,
a second conversion of the same model, and chunks that open amid a block of products begun in the
chunk before (its ids out of turn: filling a run that goes on the runs before it or not, not
filling one, and broken later)."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, VariableGenerator, equal_to
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}, equality_constraints={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"}, equality_constraints={"Binary": "Quadratic"})}
# Enough terms for the change to read them in chunks on the pool.
N = 150_000


def in_pieces(p, pieces):
    """p with each piece added in turn: pieces below the sparse form's size keep the sum a term map
    in the order they come."""
    for piece in pieces:
        p += piece
    return p


def linear_terms(x, ids, a):
    return (x.take(ids.tolist()) * a[ids]).sum()


def linear(kind, order, seed):
    """One linear term per variable, met in the order `order` of their ids, and a constant."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, N)
    a = rng.uniform(-1, 1, N)
    p = in_pieces(orvane.Poly(), (linear_terms(x, part, a) for part in np.array_split(order(rng), N // 1000)))
    return Model(p + 3.0)


def in_order(rng):
    return np.arange(N)


def reversed_ids(rng):
    return np.arange(N)[::-1]


def random_ids(rng):
    return rng.permutation(N)


def broken_part_way(rng):
    """In order for the first two thirds, then the rest in random order."""
    cut = 2 * N // 3
    return np.concatenate([np.arange(cut), cut + rng.permutation(N - cut)])


def upper_half_first(rng):
    """Two runs, the second below the first: the chunks of the second start below every id needed
    before them."""
    return np.concatenate([np.arange(N // 2, N), np.arange(N // 2)])


def met_again(kind, seed):
    """Every id in order, then the lower half again with products along it: the later chunks need
    only ids needed before them."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, N)
    a = rng.uniform(-1, 1, N)
    p = in_pieces(orvane.Poly(), (linear_terms(x, part, a) for part in np.array_split(np.arange(N), N // 1000)))
    b = rng.uniform(-1, 1, N)
    return Model(in_pieces(p, ((x.take(part.tolist()) * x.take((part + 1).tolist()) * b[part]).sum()
                               for part in np.array_split(np.arange(N // 2), N // 2000))))


def chain(kind, seed):
    """A chain in the sparse form with linear terms: each chunk's run starts at the last id of the
    one before."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, N + 1)
    return Model((x[:-1] * x[1:] * rng.uniform(-1, 1, N)).sum() + rng.uniform(-1, 1, N + 1) @ x - 0.5)


def cancelling(kind, seed):
    """Linear terms in order, then products whose parts cancel the linear sums of every 1000th
    variable exactly: those sums fall into the zero band and their terms are dropped."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, N + 1)
    a = rng.uniform(-1, 1, N + 1)
    k = np.arange(0, N, 1000)
    # To Ising a x_k x_{k+1} adds c/4 to s_k, to Binary c s_k s_{k+1} adds -2c to q_k.
    c = -2 * a[k] if kind == "Binary" else a[k]
    # Each product follows the linear terms of its piece, so that its ids are needed already.
    parts = np.split(np.arange(N + 1), k[1:])
    p = in_pieces(orvane.Poly(), (linear_terms(x, part, a) + c[j] * x[int(k[j])] * x[int(k[j]) + 1]
                                  for j, part in enumerate(parts)))
    return Model(p)


def with_constraint(kind, seed):
    """Linear terms in order and a constraint over the first ids, whose penalty the switch changes
    after the objective, finding the partners the objective made."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, N)
    model = Model((x * rng.uniform(-1, 1, N)).sum())
    model += equal_to(x[:12].sum(), 3 if kind == "Binary" else 0)
    return model


# Dense blocks of products over BLOCK variables each, added one by one: a block comes along its
# columns, (0, 1), (0, 2), (1, 2), (0, 3), ..., so a chunk that opens amid one needs its ids out of turn.
BLOCK = 40


def block_pieces(kind, seed, order=None, stride=1, random_pairs_first=0, random_pairs_after=0):
    """The blocks over rows of x (every `stride`-th id of a row), in `order` (ascending when None),
    after and before random products over all of x, in pieces of 500."""
    rng = np.random.default_rng(seed)
    count = N // (BLOCK * (BLOCK - 1) // 2) + 1
    q = np.triu(rng.uniform(-1, 1, (BLOCK, BLOCK)), 1)
    x = VariableGenerator().array(kind, (count, BLOCK * stride))
    n = count * BLOCK * stride
    flat = x.reshape(n)

    def random_pairs(m):
        i = rng.integers(0, n, m)
        j = rng.integers(0, n - 1, m)
        j = np.where(j >= i, j + 1, j)
        b = rng.uniform(-1, 1, m)
        return ((flat.take(i[k:k + 500].tolist()) * flat.take(j[k:k + 500].tolist()) * b[k:k + 500]).sum()
                for k in range(0, m, 500))

    p = in_pieces(orvane.Poly(), random_pairs(random_pairs_first))
    blocks = range(count) if order is None else order(rng, count)
    if random_pairs_after:
        blocks = list(blocks)[:2 * count // 3]
    p = in_pieces(p, (x[b, ::stride] @ q @ x[b, ::stride] for b in blocks))
    return Model(in_pieces(p, random_pairs(random_pairs_after)))


MODELS = {
    "linear in order": lambda: linear("Binary", in_order, 1),
    "ising linear in order": lambda: linear("Ising", in_order, 2),
    "linear in reverse order": lambda: linear("Binary", reversed_ids, 3),
    "ising linear in random order": lambda: linear("Ising", random_ids, 4),
    "linear broken part way": lambda: linear("Binary", broken_part_way, 5),
    "ising linear, upper half first": lambda: linear("Ising", upper_half_first, 6),
    "ids met again": lambda: met_again("Binary", 7),
    "ising chain with linear terms": lambda: chain("Ising", 8),
    "chain with linear terms": lambda: chain("Binary", 9),
    "linear sums cancelled": lambda: cancelling("Binary", 10),
    "ising linear sums cancelled": lambda: cancelling("Ising", 11),
    "partners found again": lambda: with_constraint("Binary", 12),
    "ising partners found again": lambda: with_constraint("Ising", 13),
    "blocks along their columns": lambda: block_pieces("Binary", 14),
    "ising blocks along their columns": lambda: block_pieces("Ising", 15),
    "blocks in random order": lambda: block_pieces("Binary", 16, order=lambda rng, count: rng.permutation(count).tolist()),
    "ising blocks over every other id": lambda: block_pieces("Ising", 17, stride=2),
    "blocks, then random products": lambda: block_pieces("Binary", 18, random_pairs_after=N // 3),
    "random products, then blocks": lambda: block_pieces("Binary", 19, random_pairs_first=N // 3),
}

EXPECTED = {
    "linear in order": "9d6d52d1739e35b4",
    "ising linear in order": "59823aa958f0ce5c",
    "linear in reverse order": "a55171977db3a56d",
    "ising linear in random order": "4713c8c72106e4ea",
    "linear broken part way": "76c6e14da72449ce",
    "ising linear, upper half first": "ffea2720926c09ff",
    "ids met again": "5682c7417b5cb2e3",
    "ising chain with linear terms": "d6f135292b427bb3",
    "chain with linear terms": "40e7207e0d926e27",
    "linear sums cancelled": "bba37cfa5eee70ac",
    "ising linear sums cancelled": "284d5d3ef7f312ce",
    "partners found again": "5b3c1835f80bd249",
    "ising partners found again": "ced4dbb719cef968",
    "blocks along their columns": "d339aab04060496d",
    "ising blocks along their columns": "9b71fe391bf7d0fb",
    "blocks in random order": "a60a14e915e20983",
    "ising blocks over every other id": "8587a954c006c875",
    "blocks, then random products": "4956204e7ad38eb7",
    "random products, then blocks": "12c3f0e9faa7bc83",
}


def digests(name, conversions=1):
    """The digests of `conversions` conversions in turn of one model made by MODELS[name]."""
    model = MODELS[name]()
    acceptable = TO["Ising" if name.startswith("ising") else "Binary"]
    return [conversion_digest(*model.to_intermediate_model(acceptable)) for _ in range(conversions)]


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("name", list(MODELS))
def test_the_calling_thread_and_the_pool_give_the_pinned_model(name, threads, restore_threads):
    orvane.set_num_threads(threads)
    assert digests(name) == [EXPECTED[name]]


# Three conversions in turn of one model: each later one meets the partners that the ones before
# left in the allocator (their names, and so the digests, differ).
AGAIN = {
    "linear in order": ["9d6d52d1739e35b4", "9c595320eb407f07", "cd2076490af10092"],
    "ising chain with linear terms": ["d6f135292b427bb3", "e170825a744f1f61", "a3cdd1e554e0c202"],
    "linear broken part way": ["76c6e14da72449ce", "03199b460f7525f0", "2e71c2a36d859363"],
}


@pytest.mark.parametrize("name", list(AGAIN))
def test_conversions_in_turn_are_pinned(name):
    assert digests(name, len(AGAIN[name])) == AGAIN[name]
