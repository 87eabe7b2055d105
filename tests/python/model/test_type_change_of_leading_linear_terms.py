"""The Binary/Ising change of term maps that begin with linear terms, small enough to be changed on
the calling thread, pinned exactly (terms in order with every coefficient bit, images, names):
linear objectives whose ids run up from the first term to the last, with the constant first, in
the middle or last, of either sign, or summing to zero; runs that products, a term met out of
order, a variable past the model's own ones or a sum in the zero band end part way; ids in reverse
and random order; objectives that also take a later path on the pool; second and third conversions
of one model; and a coefficient that is not finite."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}
# Changed on the calling thread (below 2^17 terms), in the sparse form (2048 terms or more).
N = 20_000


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


MODELS = {
    "constant last": lambda: constant_last("Binary", 1),
    "ising constant last": lambda: constant_last("Ising", 2),
    "negative constant last": lambda: constant_last("Binary", 3, -7.5),
    "ising negative constant last": lambda: constant_last("Ising", 4, -7.5),
    "constant first": lambda: constant_first("Binary", 5),
    "ising constant first": lambda: constant_first("Ising", 6),
    "constant amid": lambda: constant_amid("Binary", 7),
    "ising constant amid": lambda: constant_amid("Ising", 8),
    "constant to zero": lambda: constant_to_zero("Binary", 9),
    "ising constant to zero": lambda: constant_to_zero("Ising", 10),
    "without constant": lambda: without_constant("Binary", 11),
    "ising without constant": lambda: without_constant("Ising", 12),
    "products after": lambda: products_after("Binary", 13),
    "ising products after": lambda: products_after("Ising", 14),
    "product first": lambda: product_first("Binary", 15),
    "ising product first": lambda: product_first("Ising", 16),
    "out of order after": lambda: out_of_order_after("Binary", 17),
    "ising out of order after": lambda: out_of_order_after("Ising", 18),
    "needed again": lambda: needed_again("Binary", 19),
    "ising needed again": lambda: needed_again("Ising", 20),
    "past the model": lambda: past_the_model("Binary", 21),
    "ising past the model": lambda: past_the_model("Ising", 22),
    "in the band": lambda: in_the_band("Binary", 23),
    "ising in the band": lambda: in_the_band("Ising", 24),
    "reversed ids": lambda: reversed_ids("Binary", 25),
    "ising reversed ids": lambda: reversed_ids("Ising", 26),
    "random ids": lambda: random_ids("Binary", 27),
    "ising random ids": lambda: random_ids("Ising", 28),
    "from one": lambda: from_one("Binary", 29),
    "ising from one": lambda: from_one("Ising", 30),
}

EXPECTED = {
    "constant last": "dd1a49b52c571ce7",
    "ising constant last": "dea21c427ef4e851",
    "negative constant last": "393c994b7e2a4b5f",
    "ising negative constant last": "3b458dd63ecb2b0d",
    "constant first": "ea86b12a03fcec23",
    "ising constant first": "228e56f3e1d54c0b",
    "constant amid": "d32458540d31c82c",
    "ising constant amid": "f2819e2b126adc1e",
    "constant to zero": "72aae023aa8a2b2a",
    "ising constant to zero": "a46457b8ab053e36",
    "without constant": "ad38d5145a3c1160",
    "ising without constant": "85d64eb1d964731d",
    "products after": "99c7da1e4ce57ae5",
    "ising products after": "d085d61a166081a9",
    "product first": "de683ff1d168a00d",
    "ising product first": "aace09b274b320e1",
    "out of order after": "2eb644e26516ae63",
    "ising out of order after": "df90375d5252558f",
    "needed again": "db90bec3563b77c6",
    "ising needed again": "0a31b58c934ffd2d",
    "past the model": "8c66cbacd422121e",
    "ising past the model": "462d3443a1a66b40",
    "in the band": "e52ae0fae292d48d",
    "ising in the band": "4fd6fd9df8918375",
    "reversed ids": "85e9a481263d5e39",
    "ising reversed ids": "f2537228a144b362",
    "random ids": "f9f5d4fc7f8fb440",
    "ising random ids": "44f1d64eab7fcc6d",
    "from one": "ed79b4dbe007691a",
    "ising from one": "fad4d6671e90ae97",
}


def digests(name, conversions=1):
    """The digests of `conversions` conversions in turn of one model made by MODELS[name]."""
    model = MODELS[name]()
    acceptable = TO["Ising" if name.startswith("ising") else "Binary"]
    return [conversion_digest(*model.to_intermediate_model(acceptable)) for _ in range(conversions)]


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("name", list(MODELS))
def test_the_change_gives_the_pinned_model(name, threads, restore_threads):
    orvane.set_num_threads(threads)
    assert digests(name) == [EXPECTED[name]]


# Conversions in turn of one model: each later one meets the partners that the ones before left in
# the allocator, past the model's own variables.
AGAIN = {
    "constant last": ["dd1a49b52c571ce7", "0b68b68d817b7585", "51bfcc01c8104646"],
    "ising constant amid": ["f2819e2b126adc1e", "77a0f0a7dfac4d99", "a9b26fdfa49e5fb5"],
    "products after": ["99c7da1e4ce57ae5", "25958ad71c42fa36", "4bd2ffe1fc758b19"],
    "past the model": ["8c66cbacd422121e", "f1f58cd0de2c6e54", "e553de402f3f0e80"],
}


@pytest.mark.parametrize("name", list(AGAIN))
def test_conversions_in_turn_are_pinned(name):
    assert digests(name, len(AGAIN[name])) == AGAIN[name]


@pytest.mark.parametrize("kind", ["Binary", "Ising"])
def test_a_coefficient_that_is_not_finite_is_refused(kind):
    x = VariableGenerator().array(kind, N)
    a = coefficients(31)
    a[N // 2] = np.inf
    model = Model((x * a).sum() + 1.0)
    with pytest.raises(ValueError) as raised:
        model.to_intermediate_model(TO[kind])
    assert str(raised.value) == MESSAGE


MESSAGE = "The objective function contains NaN or Inf, which Orvane Model class cannot handle."
