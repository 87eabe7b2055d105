"""The Binary/Ising change of linear term maps, pinned exactly (terms in order with every
coefficient bit, images, names) on one thread and on the pool. Term maps below 2^17 terms, changed
on the calling thread, that begin with linear terms: ids that run up from the first term to the
last, with the constant first, amid the terms or last, of either sign, summing to zero or absent;
runs that products, a term met out of order, a variable past the model's own ones or a sum in the
zero band end part way; a product first; ids in reverse and random order. Term maps changed on the
pool: the constant first, amid a block, at a block's start or last; runs that a product, an id out
of order or a gap breaks amid a block; a linear term in the zero band; ids in reverse order. Some
are converted three times in turn, each later conversion meeting the partners that the ones before
left in the allocator. And a coefficient that is not finite."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}
# Changed on the calling thread (below 2^17 terms), in the sparse form (2048 terms or more).
N = 20_000
# Enough terms for the change to read them in chunks on the pool.
ON_POOL = 150_000


def linear(x, ids, a):
    return (x.take(list(ids)) * a[list(ids)]).sum()


def in_pieces(pieces):
    """The sum of the pieces, each added in turn: the term map keeps the order they come in."""
    p = orvane.Poly()
    for piece in pieces:
        p += piece
    return p


def coefficients(seed, n=N):
    return np.random.default_rng(seed).uniform(-1, 1, n)


def constant_last(kind, seed, constant=3.0):
    x = VariableGenerator().array(kind, N)
    return Model((x * coefficients(seed)).sum() + constant)


def constant_first(kind, seed):
    x = VariableGenerator().array(kind, N)
    return Model(in_pieces([orvane.Poly(-2.5), (x * coefficients(seed)).sum()]))


def constant_amid(kind, seed):
    x = VariableGenerator().array(kind, N)
    a = coefficients(seed)
    return Model(in_pieces([linear(x, range(N // 2), a), orvane.Poly(1.25), linear(x, range(N // 2, N), a)]))


def constant_to_zero(kind, seed):
    """Coefficients of 1 after a constant that their parts of the constant bring to exactly zero at
    the last term (to Ising a x adds a / 2, to Binary a s adds -a): the running sum ends in the
    zero band."""
    x = VariableGenerator().array(kind, N)
    start = -N / 2 if kind == "Binary" else float(N)
    return Model(in_pieces([orvane.Poly(start), (x * np.ones(N)).sum()]))


def without_constant(kind, seed):
    x = VariableGenerator().array(kind, N)
    return Model((x * coefficients(seed)).sum())


def products_after(kind, seed):
    """The run of linear terms, then products over ids of the run and past it."""
    x = VariableGenerator().array(kind, N + 10)
    a = coefficients(seed, N + 10)
    b = coefficients(seed + 1, N // 2)
    return Model(in_pieces([linear(x, range(N), a), (x[: N // 2] * x[10: N // 2 + 10] * b).sum(),
                            linear(x, range(N, N + 10), a)]))


def product_first(kind, seed):
    """One product first, then the linear terms in order: no linear term leads."""
    x = VariableGenerator().array(kind, N)
    return Model(in_pieces([0.5 * x[3] * x[7], (x * coefficients(seed)).sum(), orvane.Poly(1.0)]))


def out_of_order_after(kind, seed):
    """The first half in order, then the second half in reverse: the run ends amid the terms."""
    x = VariableGenerator().array(kind, N)
    a = coefficients(seed)
    return Model(in_pieces([linear(x, range(N // 2), a), linear(x, range(N - 1, N // 2 - 1, -1), a),
                            orvane.Poly(0.75)]))


def needed_again(kind, seed):
    """The run, then every third id of it again: later terms add to the sums of the run."""
    x = VariableGenerator().array(kind, N)
    a = coefficients(seed)
    return Model(in_pieces([linear(x, range(N), a), linear(x, range(0, N, 3), a[::-1].copy())]))


def past_the_model(kind, seed):
    """The run over the model's first variables, then variables made after one of the other type:
    the ids past the run of one type end the run where they begin."""
    g = VariableGenerator()
    x = g.array(kind, N)
    g.array("Ising" if kind == "Binary" else "Binary", 1)
    y = g.array(kind, 100)
    a = coefficients(seed)
    return Model(in_pieces([linear(x, range(N), a), (y * coefficients(seed + 1, 100)).sum(), orvane.Poly(2.0)]))


def in_the_band(kind, seed):
    """One coefficient whose changed linear term falls into the zero band (to Ising a x gives a / 2
    to s, to Binary a s gives 2a to q), amid the run."""
    x = VariableGenerator().array(kind, N)
    a = coefficients(seed)
    a[N // 3] = 1.5e-10 if kind == "Binary" else 4e-11
    return Model((x * a).sum() + 1.0)


def reversed_ids(kind, seed):
    x = VariableGenerator().array(kind, N)
    return Model(linear(x, range(N - 1, -1, -1), coefficients(seed)) + 3.0)


def random_ids(kind, seed):
    x = VariableGenerator().array(kind, N)
    return Model(linear(x, np.random.default_rng(seed).permutation(N).tolist(), coefficients(seed)) - 3.0)


def from_one(kind, seed):
    """A run that starts at id 1: id 0 is a variable of the model that no term uses."""
    x = VariableGenerator().array(kind, N + 1)
    return Model((x[1:] * coefficients(seed)).sum() + 0.5)



# On the pool.


def pool_constant_at(kind, seed, at, constant):
    """The run with the constant after its first `at` terms (none for at=None)."""
    x = VariableGenerator().array(kind, ON_POOL)
    a = coefficients(seed, ON_POOL)
    pieces = [linear(x, range(at), a)] if at else []
    pieces += [orvane.Poly(constant), linear(x, range(at, ON_POOL), a)] if at is not None else [(x * a).sum()]
    return Model(in_pieces(pieces))


def pool_to_zero(kind, seed):
    """Coefficients of 1 after a constant that their parts of the constant bring to zero exactly at
    the last term: the running sum ends in the zero band."""
    x = VariableGenerator().array(kind, ON_POOL)
    start = -ON_POOL / 2 if kind == "Binary" else float(ON_POOL)
    return Model(in_pieces([orvane.Poly(start), (x * np.ones(ON_POOL)).sum()]))


def pool_broken_at(kind, seed, piece):
    """The run, with `piece(x, a)` added after its first 100 000 terms (amid a block of 2^16 and a
    chunk), then the rest of the run."""
    x = VariableGenerator().array(kind, ON_POOL + 1)
    a = coefficients(seed, ON_POOL + 1)
    cut = 100_000
    return Model(in_pieces([linear(x, range(cut), a), piece(x, a), linear(x, range(cut, ON_POOL), a),
                            orvane.Poly(1.5)]))


def pool_gap(kind, seed):
    """Every id but one, and one past the last instead: as many terms as ids in the range less one."""
    x = VariableGenerator().array(kind, ON_POOL + 1)
    a = coefficients(seed, ON_POOL + 1)
    ids = list(range(100_000)) + list(range(100_001, ON_POOL + 1))
    return Model(linear(x, ids, a) + 2.0)


def pool_in_the_band(kind, seed):
    x = VariableGenerator().array(kind, ON_POOL)
    a = coefficients(seed, ON_POOL)
    a[123_456] = 1.5e-10 if kind == "Binary" else 4e-11
    return Model((x * a).sum() - 1.0)


def pool_reversed_ids(kind, seed):
    x = VariableGenerator().array(kind, ON_POOL)
    return Model(linear(x, range(ON_POOL - 1, -1, -1), coefficients(seed, ON_POOL)) + 3.0)


# name: (the model, the digests of conversions in turn); names of models over Ising variables
# begin with "ising".
MODELS = {
    "constant last": (lambda: constant_last("Binary", 1), ["dd1a49b52c571ce7", "0b68b68d817b7585", "51bfcc01c8104646"]),
    "ising constant last": (lambda: constant_last("Ising", 2), ["dea21c427ef4e851"]),
    "negative constant last": (lambda: constant_last("Binary", 3, -7.5), ["393c994b7e2a4b5f"]),
    "ising negative constant last": (lambda: constant_last("Ising", 4, -7.5), ["3b458dd63ecb2b0d"]),
    "constant first": (lambda: constant_first("Binary", 5), ["ea86b12a03fcec23"]),
    "ising constant first": (lambda: constant_first("Ising", 6), ["228e56f3e1d54c0b"]),
    "constant amid": (lambda: constant_amid("Binary", 7), ["d32458540d31c82c"]),
    "ising constant amid": (lambda: constant_amid("Ising", 8),
        ["f2819e2b126adc1e", "77a0f0a7dfac4d99", "a9b26fdfa49e5fb5"]),
    "constant to zero": (lambda: constant_to_zero("Binary", 9), ["72aae023aa8a2b2a"]),
    "ising constant to zero": (lambda: constant_to_zero("Ising", 10), ["a46457b8ab053e36"]),
    "without constant": (lambda: without_constant("Binary", 11), ["ad38d5145a3c1160"]),
    "ising without constant": (lambda: without_constant("Ising", 12), ["85d64eb1d964731d"]),
    "products after": (lambda: products_after("Binary", 13),
        ["99c7da1e4ce57ae5", "25958ad71c42fa36", "4bd2ffe1fc758b19"]),
    "ising products after": (lambda: products_after("Ising", 14), ["d085d61a166081a9"]),
    "product first": (lambda: product_first("Binary", 15), ["de683ff1d168a00d"]),
    "ising product first": (lambda: product_first("Ising", 16), ["aace09b274b320e1"]),
    "out of order after": (lambda: out_of_order_after("Binary", 17), ["2eb644e26516ae63"]),
    "ising out of order after": (lambda: out_of_order_after("Ising", 18), ["df90375d5252558f"]),
    "needed again": (lambda: needed_again("Binary", 19), ["db90bec3563b77c6"]),
    "ising needed again": (lambda: needed_again("Ising", 20), ["0a31b58c934ffd2d"]),
    "past the model": (lambda: past_the_model("Binary", 21),
        ["8c66cbacd422121e", "f1f58cd0de2c6e54", "e553de402f3f0e80"]),
    "ising past the model": (lambda: past_the_model("Ising", 22), ["462d3443a1a66b40"]),
    "in the band": (lambda: in_the_band("Binary", 23), ["e52ae0fae292d48d"]),
    "ising in the band": (lambda: in_the_band("Ising", 24), ["4fd6fd9df8918375"]),
    "reversed ids": (lambda: reversed_ids("Binary", 25), ["85e9a481263d5e39"]),
    "ising reversed ids": (lambda: reversed_ids("Ising", 26), ["f2537228a144b362"]),
    "random ids": (lambda: random_ids("Binary", 27), ["f9f5d4fc7f8fb440"]),
    "ising random ids": (lambda: random_ids("Ising", 28), ["44f1d64eab7fcc6d"]),
    "from one": (lambda: from_one("Binary", 29), ["ed79b4dbe007691a"]),
    "ising from one": (lambda: from_one("Ising", 30), ["fad4d6671e90ae97"]),
    "pool, constant last": (lambda: pool_constant_at("Binary", 1, ON_POOL, 3.0),
        ["9d6d52d1739e35b4", "9c595320eb407f07", "cd2076490af10092"]),
    "ising pool, constant last": (lambda: pool_constant_at("Ising", 2, ON_POOL, -3.0), ["605740f2cb671c06"]),
    "pool, constant first": (lambda: pool_constant_at("Binary", 3, 0, -4.5), ["b997f0d607bb8e40"]),
    "ising pool, constant first": (lambda: pool_constant_at("Ising", 4, 0, 4.5), ["daf5378cb6c5b101"]),
    "pool, constant amid a block": (lambda: pool_constant_at("Binary", 5, 70_000, 0.25), ["9735473a546c2560"]),
    "ising pool, constant amid a block": (lambda: pool_constant_at("Ising", 6, 70_000, 0.25),
        ["7b38f78f069bb87b", "3e5ac2aa520ca1c9", "acbd750ed439cfd4"]),
    "pool, constant at a block's start": (lambda: pool_constant_at("Binary", 7, 65_536, 8.0), ["ece12dd0cb38dd5a"]),
    "ising pool, constant at a block's start": (lambda: pool_constant_at("Ising", 8, 65_535, 8.0),
        ["7671638dbeb81b7e"]),
    "pool, without constant": (lambda: pool_constant_at("Binary", 9, None, 0.0), ["019ccc10b2274860"]),
    "ising pool, without constant": (lambda: pool_constant_at("Ising", 10, None, 0.0), ["513255d3627a8f03"]),
    "pool, constant to zero": (lambda: pool_to_zero("Binary", 11), ["31c0add31f4b0b10"]),
    "ising pool, constant to zero": (lambda: pool_to_zero("Ising", 12), ["18e88aa9c3fedd97"]),
    "pool, a product amid the run": (lambda: pool_broken_at("Binary", 13, lambda x, a: 0.5 * x[5] * x[ON_POOL]),
        ["06920a1503feb756"]),
    "ising pool, a product amid the run": (lambda: pool_broken_at("Ising", 14, lambda x, a: 0.5 * x[5] * x[ON_POOL]),
        ["8eac4959c07ca94d"]),
    "pool, an id out of order amid the run": (
        lambda: pool_broken_at("Binary", 15, lambda x, a: a[ON_POOL] * x[ON_POOL]),
        ["9b442d20c08e6ece"]),
    "ising pool, an id out of order amid the run": (
        lambda: pool_broken_at("Ising", 16, lambda x, a: a[ON_POOL] * x[ON_POOL]),
        ["1c666057a03c949c"]),
    "pool, a gap": (lambda: pool_gap("Binary", 17), ["14ac7c473c860d55", "fffcace8ce6831b8", "0d72fe450765294e"]),
    "ising pool, a gap": (lambda: pool_gap("Ising", 18), ["3bc9ed12de913eee"]),
    "pool, in the band": (lambda: pool_in_the_band("Binary", 19), ["3382da37a15086e4"]),
    "ising pool, in the band": (lambda: pool_in_the_band("Ising", 20), ["70de0f132af4ef8d"]),
    "pool, reversed ids": (lambda: pool_reversed_ids("Binary", 21), ["e0235d24853b7212"]),
    "ising pool, reversed ids": (lambda: pool_reversed_ids("Ising", 22), ["20fedb1e5eb6318e"]),
}


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("name", list(MODELS))
def test_each_conversion_in_turn_gives_its_pinned_model(name, threads, restore_threads):
    orvane.set_num_threads(threads)
    make, expected = MODELS[name]
    model = make()
    acceptable = TO["Ising" if name.startswith("ising") else "Binary"]
    assert [conversion_digest(*model.to_intermediate_model(acceptable)) for _ in expected] == expected


@pytest.mark.parametrize("kind", ["Binary", "Ising"])
def test_a_coefficient_that_is_not_finite_is_refused(kind):
    x = VariableGenerator().array(kind, N)
    a = coefficients(31)
    a[N // 2] = np.inf
    message = "^The objective function contains NaN or Inf, which Orvane Model class cannot handle.$"
    with pytest.raises(ValueError, match=message):
        Model((x * a).sum() + 1.0).to_intermediate_model(TO[kind])
