"""The Binary/Ising change of linear term maps large enough to be changed on the pool, pinned
exactly (terms in order with every coefficient bit, images, names) on the pool and on one thread:
ids that run up from the first term to the last, with the constant first, amid the terms (in a
block of its own or not) or last, of either sign, or summing to zero; runs that a product, an id
out of order, a gap or a repeated id breaks inside a block (away from where a block or chunk
begins), a linear term in the zero band; ids in reverse order; and conversions in turn."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}
# Enough terms for the change to read them in chunks on the pool (2^17 and more).
N = 150_000


def in_pieces(pieces):
    """The sum of the pieces, each added in turn: the term map keeps the order they come in."""
    p = orvane.Poly()
    for piece in pieces:
        p += piece
    return p


def linear(x, ids, a):
    ids = list(ids)
    return (x.take(ids) * a[ids]).sum()


def coefficients(seed, n=N):
    return np.random.default_rng(seed).uniform(-1, 1, n)


def with_constant_at(kind, seed, at, constant):
    """The run with the constant after its first `at` terms (none for at=None)."""
    x = VariableGenerator().array(kind, N)
    a = coefficients(seed)
    pieces = [linear(x, range(at), a)] if at else []
    pieces += [orvane.Poly(constant), linear(x, range(at, N), a)] if at is not None else [(x * a).sum()]
    return Model(in_pieces(pieces))


def to_zero(kind, seed):
    """Coefficients of 1 after a constant that their parts of the constant bring to zero exactly at
    the last term: the running sum ends in the zero band."""
    x = VariableGenerator().array(kind, N)
    start = -N / 2 if kind == "Binary" else float(N)
    return Model(in_pieces([orvane.Poly(start), (x * np.ones(N)).sum()]))


def broken_at(kind, seed, piece):
    """The run, with `piece(x, a)` added after its first 100 000 terms (amid a block of 2^16 and a
    chunk), then the rest of the run."""
    x = VariableGenerator().array(kind, N + 1)
    a = coefficients(seed, N + 1)
    cut = 100_000
    return Model(in_pieces([linear(x, range(cut), a), piece(x, a), linear(x, range(cut, N), a), orvane.Poly(1.5)]))


def gap(kind, seed):
    """Every id but one, and one past the last instead: as many terms as ids in the range less one."""
    x = VariableGenerator().array(kind, N + 1)
    a = coefficients(seed, N + 1)
    ids = list(range(100_000)) + list(range(100_001, N + 1))
    return Model(linear(x, ids, a) + 2.0)


def in_the_band(kind, seed):
    x = VariableGenerator().array(kind, N)
    a = coefficients(seed)
    a[123_456] = 1.5e-10 if kind == "Binary" else 4e-11
    return Model((x * a).sum() - 1.0)


def reversed_ids(kind, seed):
    x = VariableGenerator().array(kind, N)
    return Model(linear(x, range(N - 1, -1, -1), coefficients(seed)) + 3.0)


MODELS = {
    "constant last": lambda: with_constant_at("Binary", 1, N, 3.0),
    "ising constant last": lambda: with_constant_at("Ising", 2, N, -3.0),
    "constant first": lambda: with_constant_at("Binary", 3, 0, -4.5),
    "ising constant first": lambda: with_constant_at("Ising", 4, 0, 4.5),
    "constant amid a block": lambda: with_constant_at("Binary", 5, 70_000, 0.25),
    "ising constant amid a block": lambda: with_constant_at("Ising", 6, 70_000, 0.25),
    "constant at a block's start": lambda: with_constant_at("Binary", 7, 65_536, 8.0),
    "ising constant at a block's start": lambda: with_constant_at("Ising", 8, 65_535, 8.0),
    "without constant": lambda: with_constant_at("Binary", 9, None, 0.0),
    "ising without constant": lambda: with_constant_at("Ising", 10, None, 0.0),
    "constant to zero": lambda: to_zero("Binary", 11),
    "ising constant to zero": lambda: to_zero("Ising", 12),
    "a product amid the run": lambda: broken_at("Binary", 13, lambda x, a: 0.5 * x[5] * x[N]),
    "ising a product amid the run": lambda: broken_at("Ising", 14, lambda x, a: 0.5 * x[5] * x[N]),
    "an id out of order amid the run": lambda: broken_at("Binary", 15, lambda x, a: a[N] * x[N]),
    "ising an id out of order amid the run": lambda: broken_at("Ising", 16, lambda x, a: a[N] * x[N]),
    "a gap": lambda: gap("Binary", 17),
    "ising a gap": lambda: gap("Ising", 18),
    "in the band": lambda: in_the_band("Binary", 19),
    "ising in the band": lambda: in_the_band("Ising", 20),
    "reversed ids": lambda: reversed_ids("Binary", 21),
    "ising reversed ids": lambda: reversed_ids("Ising", 22),
}

EXPECTED = {
    "constant last": "9d6d52d1739e35b4",
    "ising constant last": "605740f2cb671c06",
    "constant first": "b997f0d607bb8e40",
    "ising constant first": "daf5378cb6c5b101",
    "constant amid a block": "9735473a546c2560",
    "ising constant amid a block": "7b38f78f069bb87b",
    "constant at a block's start": "ece12dd0cb38dd5a",
    "ising constant at a block's start": "7671638dbeb81b7e",
    "without constant": "019ccc10b2274860",
    "ising without constant": "513255d3627a8f03",
    "constant to zero": "31c0add31f4b0b10",
    "ising constant to zero": "18e88aa9c3fedd97",
    "a product amid the run": "06920a1503feb756",
    "ising a product amid the run": "8eac4959c07ca94d",
    "an id out of order amid the run": "9b442d20c08e6ece",
    "ising an id out of order amid the run": "1c666057a03c949c",
    "a gap": "14ac7c473c860d55",
    "ising a gap": "3bc9ed12de913eee",
    "in the band": "3382da37a15086e4",
    "ising in the band": "70de0f132af4ef8d",
    "reversed ids": "e0235d24853b7212",
    "ising reversed ids": "20fedb1e5eb6318e",
}


def digests(name, conversions=1):
    """The digests of `conversions` conversions in turn of one model made by MODELS[name]."""
    model = MODELS[name]()
    acceptable = TO["Ising" if name.startswith("ising") else "Binary"]
    return [conversion_digest(*model.to_intermediate_model(acceptable)) for _ in range(conversions)]


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("name", list(MODELS))
def test_the_pool_and_one_thread_give_the_pinned_model(name, threads, restore_threads):
    orvane.set_num_threads(threads)
    assert digests(name) == [EXPECTED[name]]


# Conversions in turn of one model: the later ones append their partners after those of the ones
# before.
AGAIN = {
    "constant last": ["9d6d52d1739e35b4", "9c595320eb407f07", "cd2076490af10092"],
    "ising constant amid a block": ["7b38f78f069bb87b", "3e5ac2aa520ca1c9", "acbd750ed439cfd4"],
    "a gap": ["14ac7c473c860d55", "fffcace8ce6831b8", "0d72fe450765294e"],
}


@pytest.mark.parametrize("name", list(AGAIN))
def test_conversions_in_turn_are_pinned(name):
    assert digests(name, len(AGAIN[name])) == AGAIN[name]
