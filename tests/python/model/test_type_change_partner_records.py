"""The records of the partners that conversions append: a model's allocator after conversions in
both directions, variables of every type made after the partners (one by one, in arrays, with
bounds), models over those, and the variables a user reaches through the mapping and the
intermediate model (names, ids, types, bounds, a refused bound). Each sequence is pinned exactly
(every conversion's terms in order with every coefficient bit, its images and names, and the text
of the variables read), on the calling thread and on the pool."""

import collections
import hashlib
import itertools

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, VariableGenerator
from support.models import conversion_digest, variables_text

OTHER = {"Binary": "Ising", "Ising": "Binary"}


def to_type(kind):
    return AcceptableDegrees(objective={kind: "Quadratic"})


def linear(x, rng):
    return (x * rng.uniform(-1, 1, len(x))).sum() + 3.0


def variable_text(v):
    return f"{v.name}|{v.id}|{v.type.name}|{v.lower_bound}|{v.upper_bound}"


def read_variables(intermediate, mapping):
    """The text of the intermediate model's variables and of the variables of the images of the
    mapping's first three and last three keys (found without making every image)."""
    texts = [variables_text(intermediate, details=True)]
    for user in itertools.chain(itertools.islice(mapping, 3), collections.deque(mapping, maxlen=3)):
        texts += [variable_text(v).encode() for v in mapping[user].variables]
    return b";".join(t for t in texts if t)


def bound_checks(intermediate):
    """What setting bounds on the intermediate model's first and last variables gives: a bound
    that keeps both values is accepted (and not stored), one that excludes a value is refused."""
    out = []
    variables = list(intermediate.variables)
    for v in variables[:1] + variables[-1:]:
        low = -1.0 if v.type.name == "Ising" else 0.0
        v.lower_bound = low
        v.upper_bound = 1.0
        try:
            v.lower_bound = 0.5
        except ValueError as error:
            out.append(str(error))
        out.append(variable_text(v))
    return ";".join(out)


def converted(model, kind, steps):
    intermediate, mapping = model.to_intermediate_model(to_type(kind))
    steps.append(conversion_digest(intermediate, mapping))
    steps.append(hashlib.sha256(read_variables(intermediate, mapping)).hexdigest()[:16])
    return intermediate


def converted_once(kind, m, seed):
    """A model over m variables of `kind`, converted once: the random numbers to go on with, the
    generator, the variables, the model and the steps so far."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array(kind, m)
    first = Model(linear(x, rng))
    steps = []
    converted(first, OTHER[kind], steps)
    return rng, g, x, first, steps


def repeated(kind, m, seed):
    """A model converted three times, variables of its type made after the partners one by one
    and in an array, and a model over both converted twice."""
    rng, g, x, first, steps = converted_once(kind, m, seed)
    for _ in range(2):
        converted(first, OTHER[kind], steps)
    single = [g.scalar(kind) for _ in range(3)]
    y = g.array(kind, 5)
    both = Model(linear(x, rng) + linear(y, rng) + sum(single) * 0.5)
    for _ in range(2):
        intermediate = converted(both, OTHER[kind], steps)
    steps.append(bound_checks(intermediate))
    steps.append(conversion_digest(*first.to_intermediate_model(to_type(OTHER[kind]))))
    return steps


def both_directions(kind, m, seed):
    """A model of one type converted, then a model of the other type made after its partners and
    converted back, then the first again and a model over both."""
    rng, g, x, first, steps = converted_once(kind, m, seed)
    s = g.array(OTHER[kind], m // 2)
    second = Model(linear(s, rng))
    converted(second, kind, steps)
    converted(first, OTHER[kind], steps)
    converted(second, kind, steps)
    mixed = Model(linear(x, rng) + linear(s, rng) + 0.25 * x[0] * s[0])
    converted(mixed, kind, steps)
    intermediate = converted(mixed, OTHER[kind], steps)
    steps.append(bound_checks(intermediate))
    return steps


def bounded_after_partners(kind, m, seed):
    """Partners, then Integer and Real variables with bounds made after them, and a model over
    the first variables and the Integers (whose encoding appends Binary variables)."""
    rng, g, x, first, steps = converted_once(kind, m, seed)
    n = g.array("Integer", 4, bounds=(0, 5))
    r = g.scalar("Real", bounds=(-1.0, 2.0))
    steps.append(";".join(variable_text(v) for v in [n[0], n[3], r]))
    with_integers = Model(linear(x, rng) + linear(n, rng))
    converted(with_integers, OTHER[kind], steps)
    converted(first, OTHER[kind], steps)
    converted(with_integers, kind, steps)
    return steps


SEQUENCES = {
    "binary repeated": (lambda: repeated("Binary", 3000, 1), "79f0ae0b4bf89f5d"),
    "ising repeated, many": (lambda: repeated("Ising", 150_000, 2), "acfafb2ec2b6c29b"),
    "binary both directions": (lambda: both_directions("Binary", 3000, 3), "8883e25d5472d931"),
    "ising both directions, many": (lambda: both_directions("Ising", 150_000, 4), "ebf86c24a98ca2c1"),
    "binary bounded after partners": (lambda: bounded_after_partners("Binary", 3000, 5), "34144da7822ca27e"),
    "ising bounded after partners, many": (lambda: bounded_after_partners("Ising", 150_000, 6), "bffafaea4facc26d"),
}


def digest_of(steps):
    return hashlib.sha256("\n".join(steps).encode()).hexdigest()[:16]


@pytest.mark.parametrize("name", SEQUENCES)
def test_partner_records_are_pinned(name, restore_threads):
    make, digest = SEQUENCES[name]
    for threads in (1, 0):
        orvane.set_num_threads(threads)
        assert digest_of(make()) == digest, threads
