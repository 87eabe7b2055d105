"""The Binary/Ising change of polynomials of degree 3 to 5, pinned term by term: the intermediate
objective's terms, in their stored order and with every coefficient bit, against the term walk
written out in Python (each term's replaced variables moved to its back by the two-scan
partition, one term per subset with masks upward, merged into an insertion-ordered map under the
zero rule, an erasure moving the last entry into its place), and against dimod's
BinaryPolynomial on random values."""

import dimod
import numpy as np
import pytest

from orvane import AcceptableDegrees, ConstraintList, Model, VariableGenerator, equal_to, less_equal
from support.models import conversion_digest
from support.polys import values_at

DIMOD = {"Binary": "BINARY", "Ising": "SPIN"}
TARGET = {"Binary": "Ising", "Ising": "Binary"}
ZERO = 1e-10


def is_zero(c):
    return -ZERO <= c <= ZERO


class TermMap:
    """Insertion order, the zero rule, and erasure by moving the last entry into the hole."""

    def __init__(self):
        self.keys, self.values, self.index = [], [], {}
        self.erasures = 0

    def merge(self, key, c):
        if is_zero(c):
            return
        i = self.index.get(key)
        if i is None:
            self.index[key] = len(self.keys)
            self.keys.append(key)
            self.values.append(c)
            return
        total = self.values[i] + c
        if not is_zero(total):
            self.values[i] = total
            return
        self.erasures += 1
        last_key, last_value = self.keys.pop(), self.values.pop()
        del self.index[key]
        if i < len(self.keys):
            self.keys[i], self.values[i] = last_key, last_value
            self.index[last_key] = i


def two_scan_partition(ids, kept):
    """The kept ids to the front, as the two-scan (bidirectional) partition leaves them."""
    ids = list(ids)
    first, last = 0, len(ids)
    while True:
        while True:
            if first == last:
                return ids, first
            if kept(ids[first]):
                first += 1
            else:
                break
        last -= 1
        while True:
            if first == last:
                return ids, first
            if not kept(ids[last]):
                last -= 1
            else:
                break
        ids[first], ids[last] = ids[last], ids[first]
        first += 1


def walk(objective, replaced, image, to_binary):
    """The walk's terms over intermediate ids; image[v] is v's intermediate variable."""
    result = TermMap()
    for key, c in objective.items():
        ids, split = two_scan_partition(key, lambda v: v not in replaced)
        others, changed = ids[:split], ids[split:]
        k = len(changed)
        for mask in range(1 << k):
            picked = [changed[i] for i in range(k) if mask >> i & 1]
            term = tuple(sorted(image[v] for v in others + picked))
            if k == 0:
                value = c
            elif to_binary:
                value = c * 2.0 ** len(picked)
                value = -value if (k - len(picked)) % 2 else value
            else:
                value = c / 2.0 ** k
            result.merge(term, value)
    return list(zip(result.keys, result.values)), result.erasures


def terms_in_pieces(kind, n, m, degrees, seed, mixed=False, integers=False, repeats=0):
    """m terms of the given degrees over n variables (ids in random order, some terms repeated),
    with linear terms and a constant, added in five pieces; with `mixed`, every third variable is
    of the other type."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    other = TARGET[kind]
    x = [g.array(other if mixed and i % 3 == 2 else kind, 1)[0] for i in rng.permutation(n)]
    terms = [rng.choice(n, int(rng.choice(degrees)), replace=False).tolist() for _ in range(m)]
    terms += [terms[int(i)] for i in rng.integers(0, m, repeats)]
    rng.shuffle(terms)
    if integers:
        c = rng.integers(-2, 3, len(terms)).astype(float)
    else:
        c = rng.uniform(-1, 1, len(terms))
    p = rng.uniform(-1, 1) + sum(float(rng.uniform(-1, 1)) * x[int(i)] for i in rng.choice(n, n // 4, replace=False))
    for part in np.array_split(np.arange(len(terms)), 5):
        piece = 0.0
        for t in part:
            product = float(c[t])
            for i in terms[t]:
                product = product * x[i]
            piece = piece + product
        p = p + piece
    return Model(p)


MODELS = {
    "binary cubic": ("Binary", 60, 900, [3], 1, {}),
    "ising cubic": ("Ising", 60, 900, [3], 2, {}),
    "binary quartic with lower degrees": ("Binary", 40, 700, [1, 2, 3, 4], 3, {}),
    "ising quartic with lower degrees": ("Ising", 40, 700, [2, 3, 4], 4, {}),
    "binary degree 5": ("Binary", 30, 400, [3, 5], 5, {}),
    "ising degree 5": ("Ising", 30, 400, [2, 4, 5], 6, {}),
    "repeated and cancelling binary terms": ("Binary", 12, 600, [3, 4], 7, {"integers": True, "repeats": 300}),
    "repeated and cancelling ising terms": ("Ising", 12, 600, [3, 4], 8, {"integers": True, "repeats": 300}),
    "binary with kept ising variables": ("Binary", 45, 800, [3, 4], 9, {"mixed": True}),
    "ising with kept binary variables": ("Ising", 45, 800, [3, 4], 10, {"mixed": True, "integers": True}),
}


def build(name):
    kind, n, m, degrees, seed, options = MODELS[name]
    return kind, terms_in_pieces(kind, n, m, degrees, seed, **options)


def change(model, kind):
    acceptable = AcceptableDegrees(objective={TARGET[kind]: "HighOrder"})
    return model.to_intermediate_model(acceptable)


def images(model, mapping, kind):
    """The intermediate variable of each user variable, and the replaced ones."""
    image, replaced = {}, set()
    for user, poly in mapping.items():
        terms = poly.as_dict()
        image[user.id] = next(k for k in terms if k)[0]
        if user.type.name == kind:
            replaced.add(user.id)
    return image, replaced


@pytest.mark.parametrize("name", list(MODELS))
def test_terms_are_the_walks_in_order_and_bits(name):
    kind, model = build(name)
    intermediate, mapping = change(model, kind)
    image, replaced = images(model, mapping, kind)
    objective = model.objective.as_dict()
    assert len(objective) >= 256
    expected, erasures = walk(objective, replaced, image, kind == "Ising")
    assert (erasures > 0) == MODELS[name][5].get("integers", False)
    got = [(tuple(sorted(key)), c) for key, c in intermediate.objective.as_dict().items()]
    assert [key for key, _ in got] == [key for key, _ in expected]
    assert [float(c).hex() for _, c in got] == [float(c).hex() for _, c in expected]


@pytest.mark.parametrize("name", [name for name in MODELS if "kept" not in name])
def test_values_agree_with_dimod(name):
    kind, model = build(name)
    intermediate, mapping = change(model, kind)
    image, _ = images(model, mapping, kind)
    polynomial = dimod.BinaryPolynomial({tuple(image[v] for v in key): c
                                         for key, c in model.objective.as_dict().items()}, DIMOD[kind])
    expected = polynomial.to_spin() if kind == "Binary" else polynomial.to_binary()
    rng = np.random.default_rng(0)
    values = (0, 1) if kind == "Ising" else (-1, 1)
    variables = sorted(image.values())
    # All samples at once: dimod's and our sums each take one pass over the terms.
    samples = np.array([rng.choice(values, len(variables)) for _ in range(20)])
    points = np.zeros((len(samples), variables[-1] + 1))
    points[:, variables] = samples
    ours = values_at(intermediate.objective, points)
    for k, energy in enumerate(expected.energies((samples, variables))):
        assert ours[k] == pytest.approx(energy, abs=1e-9)


def large_cubic(kind, m, seed):
    """m random triples over m / 5 variables in random order, built in ten pieces of products."""
    rng = np.random.default_rng(seed)
    n = m // 5
    ids = rng.integers(0, n, (m, 3))
    ids = ids[(ids[:, 0] != ids[:, 1]) & (ids[:, 1] != ids[:, 2]) & (ids[:, 0] != ids[:, 2])]
    c = rng.uniform(-1, 1, len(ids))
    x = VariableGenerator().array(kind, n)
    p = rng.uniform(-1, 1, n) @ x
    for part in np.array_split(np.arange(len(c)), 10):
        p = p + (x.take(ids[part, 0].tolist()) * x.take(ids[part, 1].tolist()) * x.take(ids[part, 2].tolist())
                 * c[part]).sum()
    return Model(p)


@pytest.mark.parametrize("kind, expected", [("Binary", "4f2e16cbf97dc44e"), ("Ising", "1718a264faf496b0")])
def test_large_cubic_is_pinned(kind, expected):
    intermediate, mapping = change(large_cubic(kind, 60000, 11), kind)
    assert conversion_digest(intermediate, mapping) == expected


@pytest.mark.parametrize("kind", ["Binary", "Ising"])
def test_many_colliding_terms_are_the_walks(kind):
    """Enough records that the merge takes several partitions and splits each again, over so few
    variables that every key meets many others and integer coefficients cancel: the order, the
    erasures and every bit still as the walk's."""
    model = terms_in_pieces(kind, 40, 20000, [3, 4], 12, integers=True, repeats=5000)
    intermediate, mapping = change(model, kind)
    image, replaced = images(model, mapping, kind)
    expected, erasures = walk(model.objective.as_dict(), replaced, image, kind == "Ising")
    assert erasures > 0
    got = [(tuple(sorted(key)), c) for key, c in intermediate.objective.as_dict().items()]
    assert [key for key, _ in got] == [key for key, _ in expected]
    assert [float(c).hex() for _, c in got] == [float(c).hex() for _, c in expected]


def quadratic_then_cubic(kind, pairs, triples, seed):
    """A term map of `pairs` random products of two and then `triples` of three over pairs / 5
    variables, so that the terms of degree 3 come last, in the last chunk that reads the terms."""
    rng = np.random.default_rng(seed)
    n = pairs // 5
    x = VariableGenerator().array(kind, n)
    ids = rng.integers(0, n, (pairs, 2))
    ids = ids[ids[:, 0] != ids[:, 1]]
    p = rng.uniform(-1, 1, n) @ x + (x.take(ids[:, 0].tolist()) * x.take(ids[:, 1].tolist())
                                     * rng.uniform(-1, 1, len(ids))).sum()
    for i, j, k in rng.permuted(np.tile(np.arange(n), (triples, 1)), axis=1)[:, :3].tolist():
        p += float(rng.uniform(-1, 1)) * x[i] * x[j] * x[k]
    return Model(p)


@pytest.mark.parametrize("kind, pairs, triples", [("Binary", 20000, 30), ("Ising", 20000, 1), ("Ising", 300, 2)])
def test_terms_of_degree_3_after_many_pairs_are_the_walks(kind, pairs, triples):
    model = quadratic_then_cubic(kind, pairs, triples, 13)
    objective = model.objective.as_dict()
    assert all(len(key) <= 2 for key in list(objective)[: len(objective) - triples])
    intermediate, mapping = change(model, kind)
    image, replaced = images(model, mapping, kind)
    expected, _ = walk(objective, replaced, image, kind == "Ising")
    got = [(tuple(sorted(key)), c) for key, c in intermediate.objective.as_dict().items()]
    assert [key for key, _ in got] == [key for key, _ in expected]
    assert [float(c).hex() for _, c in got] == [float(c).hex() for _, c in expected]


def constrained(kind, n, seed):
    """A random quadratic objective over n variables of `kind`, one-hot groups of 10 and a
    `less_equal` over each 50 variables (in random order), whose penalties of about 1300 terms each
    are quadratic term maps that the change walks one by one."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    ids = rng.integers(0, n, (2 * n, 2))
    ids = ids[ids[:, 0] != ids[:, 1]]
    objective = (x.take(ids[:, 0].tolist()) * x.take(ids[:, 1].tolist()) * rng.uniform(-1, 1, len(ids))).sum()
    constraints = ConstraintList()
    for group in rng.permutation(n).reshape(-1, 10).tolist():
        constraints += equal_to(x.take(group).sum(), 1 if kind == "Binary" else -8)
    for row in rng.permutation(n).reshape(-1, 50).tolist():
        weights = rng.integers(1, 6, len(row)).astype(float)
        constraints += less_equal((x.take(row) * weights).sum(), float(weights.sum() // 3))
    return objective + constraints * 2.0


@pytest.mark.parametrize("kind, expected", [("Binary", "22cb5df5fc1ce8b5"), ("Ising", "55932311167a4966")])
def test_quadratic_penalties_changed_in_turn_are_pinned(kind, expected):
    model = constrained(kind, 1000, 14)
    intermediate, mapping = model.to_intermediate_model(AcceptableDegrees(objective={TARGET[kind]: "Quadratic"}))
    assert min(len(c.penalty) for c in list(intermediate.constraints)[-20:]) >= 256
    assert conversion_digest(intermediate, mapping) == expected
