"""The Binary/Ising change of whole models, pinned exactly: the intermediate model's terms in their
order with every coefficient bit, the mapping's images in their order and the names of the
variables, as a digest per model, for large sparse-form models (dense and banded quadratic forms,
bands on either side of 32 products a row, linear terms and constants, cancelling sums, tiny
coefficients), small ones, mixed types, models whose variables first appear out of order (built in
pieces with cancelling terms, or term by term, with one variable in many products, or in order for
many entries before the first out of order; sizes on either side of the sparse result's 2048
terms, and short objectives whose result still takes the sparse form), and penalties over
variables already paired, in whole or in part. dimod's change_vartype is
the oracle of the coefficients."""

import dimod
import numpy as np
import pytest

from orvane import AcceptableDegrees, Constraint, Model, Poly, VariableGenerator, equal_to
from support.models import conversion_digest

DIMOD = {"Binary": "BINARY", "Ising": "SPIN"}
TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}


def dense(kind, n, seed, linear=False, constant=0.0, integers=False, tiny=False):
    rng = np.random.default_rng(seed)
    q = rng.integers(-1, 2, (n, n)).astype(float) if integers else rng.uniform(-1, 1, (n, n))
    if tiny:
        q[0, 1] = 2e-10
    x = VariableGenerator().array(kind, n)
    p = x @ q @ x
    if linear:
        p = p + rng.uniform(-1, 1, n) @ x
    return Model(p + constant)


def banded(kind, n, width):
    x = VariableGenerator().array(kind, n)
    p = 0.0
    for d in range(1, width + 1):
        p = p + (x[:-d] * x[d:]).sum() * (0.5 + d)
    return Model(p - x.sum() + 2.0)


def scattered(kind, n, m, seed):
    rng = np.random.default_rng(seed)
    q = np.zeros((n, n))
    q[rng.integers(0, n, m), rng.integers(0, n, m)] = rng.uniform(-1, 1, m)
    x = VariableGenerator().array(kind, n)
    return Model(x @ q @ x)


def mixed(n, seed):
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x, s = g.array("Binary", n), g.array("Ising", n)
    return Model(x @ rng.uniform(-1, 1, (n, n)) @ s + s @ rng.uniform(-1, 1, (n, n)) @ s)


def with_penalty(kind, n, seed):
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    model = Model(x @ rng.uniform(-1, 1, (n, n)) @ x)
    model += equal_to(x.sum(), 3 if kind == "Binary" else 0)
    return model


def with_penalty_over_more(kind, n, seed):
    """A given penalty over the objective's variables, paired first, and as many more of their own."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, 2 * n)
    model = Model((x[: n - 1] * x[1:n] * rng.uniform(-1, 1, n - 1)).sum())
    model += Constraint(x[0], eq=0 if kind == "Binary" else -1,
                        penalty=(x[:-1] * x[1:] * rng.uniform(-1, 1, 2 * n - 1)).sum())
    return model


def linear_only(kind, n):
    x = VariableGenerator().array(kind, n)
    return Model(np.linspace(-1, 1, n) @ x + 0.25)


def random_ids(n, m, rng):
    """Up to m random pairs of different ids below n."""
    ids = rng.integers(0, n, (m, 2))
    return ids[ids[:, 0] != ids[:, 1]]


def products(x, ids, c):
    """The sum of c[k] x[ids[k, 0]] x[ids[k, 1]], as `take` products."""
    return (x.take(ids[:, 0].tolist()) * x.take(ids[:, 1].tolist()) * c).sum()


def in_pieces(x, ids, c, pieces):
    p = 0.0
    for part in np.array_split(np.arange(len(c)), pieces):
        p = p + products(x, ids[part], c[part])
    return p


def random_pairs(kind, n, m, seed):
    """m random products over n variables, ids in random order, added in pieces of `take` products."""
    rng = np.random.default_rng(seed)
    ids = random_ids(n, m, rng)
    c = rng.uniform(-1, 1, len(ids))
    x = VariableGenerator().array(kind, n)
    return Model(in_pieces(x, ids, c, 5) + rng.uniform(-1, 1, n) @ x)


def chain(kind, n, b=None, linear=None):
    x = VariableGenerator().array(kind, n)
    b = np.linspace(-1, 1, n - 1) if b is None else b
    p = (x[:-1] * x[1:] * b).sum()
    return Model(p if linear is None else p + linear @ x)


def cancelling_chain(n):
    """Products of 1 and linear terms of -1 inside: each inner variable's Ising linear sum is 1/4 +
    1/4 - 1/2, exactly zero, so the term is dropped."""
    linear = -np.ones(n)
    linear[[0, -1]] = 0.0
    return chain("Binary", n, np.ones(n - 1), linear)


def tiny_products(n):
    """Binary products whose Ising coefficients (a quarter) fall into the zero band, inside it and on
    its edge."""
    b = np.linspace(0.5, 1.5, n - 1)
    b[::7] = 2e-10
    b[3::7] = 4e-10
    return chain("Binary", n, b)


def with_kept_variables(n, seed):
    """Binary random pairs, Binary-Ising and Ising-Ising chains: the Ising variables stay."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x, s = g.array("Binary", n), g.array("Ising", n)
    ids = rng.permutation(n)
    p = (x.take(ids.tolist()) * x * rng.uniform(-1, 1, n)).sum() + (x * s.take(ids.tolist())).sum() * 0.5
    return Model(p + (s[:-1] * s[1:]).sum() - s.sum() + x.sum() * 0.25 + 1.0)



def pairs_with_cancelling_pieces(kind, n, m, seed):
    """Random products in random id order added in pieces of `take` products, then a piece that
    takes every third product back and linear terms of which half cancel: products and linear sums
    that vanish, spread over many blocks of rows."""
    rng = np.random.default_rng(seed)
    ids = random_ids(n, m, rng)
    c = rng.uniform(-1, 1, len(ids))
    x = VariableGenerator().array(kind, n)
    back = np.arange(0, len(c), 3)
    p = in_pieces(x, ids, c, 7) - products(x, ids[back], c[back])
    linear = rng.uniform(-1, 1, n)
    return Model(p + linear @ x - linear[::2] @ x[::2] + 0.5)


def hub_and_pairs(kind, n, m, seed):
    """A variable first met in products with a third of the others, in random id order, then random
    pairs: its partner's row holds many entries to sort."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    hub = int(rng.integers(n))
    others = rng.permutation(np.delete(np.arange(n), hub))[: n // 3]
    p = (x[hub] * x.take(others.tolist()) * rng.uniform(-1, 1, len(others))).sum()
    ids = random_ids(n, m, rng)
    return Model(p + products(x, ids, rng.uniform(-1, 1, len(ids))))


def term_by_term(kind, n, m, seed):
    """Products added one at a time (a term map, not a sparse form) in random id order, some with
    variables of the target type that stay, some in the zero band once changed, some cancelling."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array(kind, n)
    kept = g.array("Ising" if kind == "Binary" else "Binary", n // 10)
    c = rng.uniform(-1, 1, m)
    c[::11] = 2e-10
    c[5::11] = 4e-10
    p = Poly()
    for k, (i, j) in enumerate(rng.integers(0, n, (m, 2))):
        if i == j:
            p += kept[int(i) % len(kept)] * x[int(j)] * float(c[k])
        else:
            p += x[int(i)] * x[int(j)] * float(c[k])
        if k % 13 == 0:
            p -= x[int(i)] * x[int(j)] * float(c[k])
    return Model(p + kept.sum() - x[::3].sum() * 0.25)


def linear_with_few_products(kind, n, seed):
    """Linear terms over n variables in random id order and two products: far fewer products than
    rows of the result."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    ids = rng.permutation(n).tolist()
    p = rng.uniform(-1, 1, n) @ x.take(ids) + x[ids[0]] * x[ids[1]] * 0.5 - x[ids[2]] * x[ids[3]] * 1.5
    return Model(p + 1.0)

def ordered_then_scattered(kind, n, seed):
    """A chain met in ascending id order for far more than the first few thousand entries, then
    products in random id order among the last variables, some taken back in the same sum: ids
    first met out of order only late in the form."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    ids = random_ids(n, 400, rng)
    ids = ids[ids.min(axis=1) > n * 3 // 4]
    c = rng.uniform(-1, 1, len(ids))
    chain_ids = np.stack([np.arange(n - 1), np.arange(1, n)], axis=1)
    all_ids = np.concatenate([chain_ids, ids, ids[::2]])
    all_c = np.concatenate([np.linspace(-1, 1, n - 1), c, -c[::2]])
    return Model(products(x, all_ids, all_c) + x[::5].sum() * 0.5)


def two_rows_skipping_columns(kind, n):
    """x0 times every odd variable, then x1 times x0 and every even one: the rows' ids come first
    and in order, but the first row's columns skip the ids that the second row alone holds."""
    x = VariableGenerator().array(kind, n)
    odd = list(range(3, n, 2))
    even = [0] + list(range(2, n, 2))
    p = (x[0] * x.take(odd) * np.linspace(-1, 1, len(odd))).sum() + (x[1] * x.take(even)).sum() * 0.75
    return Model(p - x.sum() * 0.125)


def pairs_around_the_sparse_size(kind, count, seed):
    """Different random pairs built in three pieces, then a piece that takes back every fifth:
    `count` products remain, against a result size of 2048 terms."""
    rng = np.random.default_rng(seed)
    n = 600
    ids = np.unique(np.sort(random_ids(n, 4 * count, rng), axis=1), axis=0)
    ids = ids[rng.permutation(len(ids))[: count + count // 4]]
    c = rng.uniform(-1, 1, len(ids))
    x = VariableGenerator().array(kind, n)
    back = np.arange(0, len(c), 5)[: count // 4]
    return Model(in_pieces(x, ids, c, 3) - products(x, ids[back], c[back]))

MODELS = {
    "dense binary": lambda: dense("Binary", 80, 1),
    "dense ising": lambda: dense("Ising", 80, 2),
    "dense with linear terms and constant": lambda: dense("Binary", 75, 3, linear=True, constant=3.5),
    "dense ising with linear terms": lambda: dense("Ising", 75, 4, linear=True, constant=-1.0),
    "cancelling sums": lambda: dense("Binary", 90, 5, integers=True),
    "cancelling ising sums": lambda: dense("Ising", 90, 6, integers=True, linear=True),
    "a coefficient in the zero band once changed": lambda: dense("Binary", 80, 7, tiny=True),
    "small": lambda: dense("Binary", 12, 8, linear=True, constant=1.0),
    "banded": lambda: banded("Binary", 1500, 3),
    "banded ising": lambda: banded("Ising", 1500, 3),
    "banded, just under 32 products a row": lambda: banded("Binary", 600, 32),
    "banded, just over 32 products a row": lambda: banded("Binary", 600, 33),
    "ising banded, just under 32 products a row": lambda: banded("Ising", 600, 32),
    "ising banded, just over 32 products a row": lambda: banded("Ising", 600, 33),
    "variables first met out of order": lambda: scattered("Binary", 300, 6000, 9),
    "mixed types": lambda: mixed(40, 10),
    "penalty over paired variables": lambda: with_penalty("Binary", 70, 11),
    "ising penalty over paired variables": lambda: with_penalty("Ising", 70, 12),
    "penalty over paired and unpaired variables": lambda: with_penalty_over_more("Binary", 1500, 30),
    "ising penalty over paired and unpaired variables": lambda: with_penalty_over_more("Ising", 1500, 31),
    "linear only": lambda: linear_only("Binary", 3000),
    "random pairs in pieces": lambda: random_pairs("Binary", 1000, 5000, 13),
    "ising random pairs in pieces": lambda: random_pairs("Ising", 1000, 5000, 14),
    "chain": lambda: chain("Binary", 4000),
    "ising chain": lambda: chain("Ising", 4000, linear=np.linspace(-2, 2, 4000)),
    "linear terms cancelling to zero": lambda: cancelling_chain(3000),
    "products in the zero band once changed": lambda: tiny_products(3000),
    "kept variables of the target type": lambda: with_kept_variables(1500, 15),
    "chain of 10^5 variables": lambda: chain("Binary", 100_000),
    "ising chain of 10^5 variables": lambda: chain("Ising", 100_000, linear=np.linspace(-2, 2, 100_000)),
    "pairs with cancelling pieces": lambda: pairs_with_cancelling_pieces("Binary", 4000, 30_000, 16),
    "ising pairs with cancelling pieces": lambda: pairs_with_cancelling_pieces("Ising", 4000, 30_000, 17),
    "a hub first, then pairs": lambda: hub_and_pairs("Binary", 9000, 20_000, 18),
    "ising hub first, then pairs": lambda: hub_and_pairs("Ising", 9000, 20_000, 19),
    "products added term by term": lambda: term_by_term("Binary", 2000, 12_000, 20),
    "ising products added term by term": lambda: term_by_term("Ising", 2000, 12_000, 21),
    "linear terms and two products": lambda: linear_with_few_products("Binary", 50_000, 22),
    "ising linear terms and two products": lambda: linear_with_few_products("Ising", 50_000, 23),
    "in order for 10^4 entries, then scattered": lambda: ordered_then_scattered("Binary", 12_000, 24),
    "ising in order for 10^4 entries, then scattered": lambda: ordered_then_scattered("Ising", 12_000, 25),
    "two rows whose columns skip ids": lambda: two_rows_skipping_columns("Binary", 6001),
    "ising two rows whose columns skip ids": lambda: two_rows_skipping_columns("Ising", 6001),
    "2047 random pairs after cancelling": lambda: pairs_around_the_sparse_size("Binary", 2047, 26),
    "2048 random pairs after cancelling": lambda: pairs_around_the_sparse_size("Binary", 2048, 27),
    "ising 2048 random pairs after cancelling": lambda: pairs_around_the_sparse_size("Ising", 2048, 28),
    "ising 9000 random pairs after cancelling": lambda: pairs_around_the_sparse_size("Ising", 9000, 29),
    "short dense form": lambda: dense("Binary", 45, 40, linear=True, constant=0.5),
    "ising short dense form": lambda: dense("Ising", 45, 41, linear=True),
    "short dense form, a product in the zero band once changed": lambda: dense("Binary", 30, 42, tiny=True),
    "short dense form with a penalty": lambda: with_penalty("Binary", 30, 43),
    "short random pairs in pieces": lambda: random_pairs("Binary", 200, 1000, 44),
    "ising short random pairs in pieces": lambda: random_pairs("Ising", 200, 1000, 45),
    "short random pairs over many variables": lambda: random_pairs("Binary", 900, 1000, 46),
    "300 random pairs in pieces": lambda: random_pairs("Binary", 60, 300, 47),
}

EXPECTED = {
    "dense binary": "acff5d41e251445a",
    "dense ising": "dfd5797ff0849afd",
    "dense with linear terms and constant": "91b7355cda7f2d64",
    "dense ising with linear terms": "6b589055f64bf662",
    "cancelling sums": "7a2a163263bd456f",
    "cancelling ising sums": "3e557569d119979d",
    "a coefficient in the zero band once changed": "fe0bc571e8e81464",
    "small": "f5e5bce767a4fd94",
    "banded": "aa4324fdf560297c",
    "banded ising": "34fe9ffe33440647",
    "banded, just under 32 products a row": "49e1f8587f406ad2",
    "banded, just over 32 products a row": "4b586a2a0e569967",
    "ising banded, just under 32 products a row": "04b2d3ad1e32391e",
    "ising banded, just over 32 products a row": "c6ab0489890e60c6",
    "variables first met out of order": "852082fb46d5b338",
    "mixed types": "32398fbac61e3b41",
    "penalty over paired variables": "43009c7b19c7bfa8",
    "ising penalty over paired variables": "fd5059c4ed42fd8e",
    "penalty over paired and unpaired variables": "e87312412c4a837a",
    "ising penalty over paired and unpaired variables": "e05bf98503eaf103",
    "linear only": "56f71fdef3008c0d",
    "random pairs in pieces": "5a88ffac50169abf",
    "ising random pairs in pieces": "b9ac1118860a748b",
    "chain": "aea98f2a8d54d28c",
    "ising chain": "e504401bbe959652",
    "linear terms cancelling to zero": "f863cbaa81f3847e",
    "products in the zero band once changed": "ffcfcf42da73e315",
    "kept variables of the target type": "149391bbafa687c2",
    "chain of 10^5 variables": "7d3f778533ba09fd",
    "ising chain of 10^5 variables": "d47339200d161ec8",
    "pairs with cancelling pieces": "89c1f0512c1a00be",
    "ising pairs with cancelling pieces": "bf272db2ba7be455",
    "a hub first, then pairs": "10c628e5b2dbe732",
    "ising hub first, then pairs": "830614a092649eac",
    "products added term by term": "db14b5819bdd15da",
    "ising products added term by term": "fec3a54965b27faa",
    "linear terms and two products": "f4ffa79d0599d593",
    "ising linear terms and two products": "3dadaace6e42c820",
    "in order for 10^4 entries, then scattered": "8fcf36e121b40dba",
    "ising in order for 10^4 entries, then scattered": "f1e4114a912f0034",
    "two rows whose columns skip ids": "c0d79f7513c318b3",
    "ising two rows whose columns skip ids": "9d3d863e490453f4",
    "2047 random pairs after cancelling": "fc2d36cd11484827",
    "2048 random pairs after cancelling": "e4f03489fee0c6e9",
    "ising 2048 random pairs after cancelling": "1bfc7d77905410af",
    "ising 9000 random pairs after cancelling": "8905eabec20166f3",
    "short dense form": "6d1675707dd2ad88",
    "ising short dense form": "45596700b426231c",
    "short dense form, a product in the zero band once changed": "4ae7c403eeba0a0c",
    "short dense form with a penalty": "7b664ea7d9752e4c",
    "short random pairs in pieces": "0282e688a5a9d805",
    "ising short random pairs in pieces": "7e06a6a48351e9d9",
    "short random pairs over many variables": "ed9fd83e2257245b",
    "300 random pairs in pieces": "41efa70a2dc713c1",
}


@pytest.mark.parametrize("name", list(MODELS))
def test_converted_models_are_pinned(name):
    model = MODELS[name]()
    kind = "Binary" if any(v.type.name == "Binary" for v in model.variables) else "Ising"
    if name in ("mixed types", "kept variables of the target type"):
        kind = "Binary"
    if name == "ising products added term by term":
        kind = "Ising"
    intermediate, mapping = model.to_intermediate_model(TO[kind])
    assert conversion_digest(intermediate, mapping) == EXPECTED[name]


@pytest.mark.parametrize("name", ["random pairs in pieces", "ising random pairs in pieces", "mixed types",
                                  "kept variables of the target type", "products added term by term",
                                  "ising products added term by term", "linear terms and two products",
                                  "short dense form", "ising short dense form", "short dense form with a penalty",
                                  "short random pairs in pieces", "ising short random pairs in pieces"])
def test_each_conversion_of_one_model_gives_the_same_terms(name):
    """Converting one model again and again, with the partners of every earlier conversion left in
    its allocator (so its ids no longer reach the allocator's end, and the result's kept variables
    and new partners lie far apart), gives the pinned result first and then the same terms in the
    same order, every coefficient bit and the same images each time (only the partners' names count
    on)."""
    model = MODELS[name]()
    kind = "Ising" if name.startswith("ising") else "Binary"

    def exact(intermediate, mapping):
        terms = [(key, float(c).hex()) for key, c in intermediate.objective.as_dict().items()]
        images = [(user.id, [(k, float(c).hex()) for k, c in image.as_dict().items()])
                  for user, image in mapping.items()]
        return terms, images

    intermediate, mapping = model.to_intermediate_model(TO[kind])
    assert conversion_digest(intermediate, mapping) == EXPECTED[name]
    first = exact(intermediate, mapping)
    for _ in range(3):
        assert exact(*model.to_intermediate_model(TO[kind])) == first


@pytest.mark.parametrize("name, source, target", [
    ("dense with linear terms and constant", "BINARY", "SPIN"),
    ("dense ising with linear terms", "SPIN", "BINARY"),
    ("banded", "BINARY", "SPIN"),
])
def test_coefficients_agree_with_dimod(name, source, target):
    model = MODELS[name]()
    intermediate, mapping = model.to_intermediate_model(TO["Binary" if source == "BINARY" else "Ising"])
    # Each user variable's image is 0.5 s + 0.5 or 2 q - 1 over one intermediate variable.
    partner = {user.id: next(k for k in image.as_dict() if k)[0] for user, image in mapping.items()}
    bqm = dimod.BinaryQuadraticModel.from_qubo({}) if source == "BINARY" else dimod.BinaryQuadraticModel.from_ising({}, {})
    for key, c in model.objective.as_dict().items():
        if len(key) == 2:
            bqm.add_quadratic(partner[key[0]], partner[key[1]], c)
        elif len(key) == 1:
            bqm.add_linear(partner[key[0]], c)
        else:
            bqm.offset += c
    expected = bqm.change_vartype(target, inplace=False)
    got = intermediate.objective.as_dict()
    assert got.get((), 0.0) == pytest.approx(expected.offset, abs=1e-9)
    for v, c in expected.linear.items():
        assert got.get((v,), 0.0) == pytest.approx(c, abs=1e-9)
    for (u, v), c in expected.quadratic.items():
        assert got[tuple(sorted((u, v)))] == pytest.approx(c, abs=1e-9)
    assert len(got) == len(expected.linear) + len(expected.quadratic) + 1


def higher_degree(kind, degree, n, m, seed):
    """m random terms of `degree` different variables over n, with linear terms and a constant."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    p = rng.uniform(-1, 1, n) @ x + 0.5
    for _ in range(m):
        term = 1.0
        for i in rng.choice(n, degree, replace=False):
            term = term * x[int(i)]
        p = p + term * float(rng.uniform(-1, 1))
    return Model(p)


@pytest.mark.parametrize("kind", ["Binary", "Ising"])
@pytest.mark.parametrize("degree, n, m", [(0, 1, 0), (1, 50, 0), (2, 60, 2500), (3, 40, 3000), (4, 30, 3000)])
def test_every_degree_agrees_with_dimod(kind, degree, n, m):
    model = higher_degree(kind, degree, n, m, seed=degree)
    if degree == 0:
        model = Model(VariableGenerator().array(kind, 1)[0] * 0.0 + 2.5)
    target = "Ising" if kind == "Binary" else "Binary"
    intermediate, mapping = model.to_intermediate_model(AcceptableDegrees(objective={target: "HighOrder"}))
    partner = {user.id: next(k for k in image.as_dict() if k)[0] for user, image in mapping.items()}
    polynomial = dimod.BinaryPolynomial({tuple(partner[v] for v in key): c
                                         for key, c in model.objective.as_dict().items()}, DIMOD[kind])
    expected = polynomial.to_spin() if kind == "Binary" else polynomial.to_binary()
    expected = {frozenset(k): c for k, c in expected.items() if abs(c) > 1e-10}
    got = {frozenset(k): c for k, c in intermediate.objective.as_dict().items()}
    assert set(got) == set(expected)
    for key, c in expected.items():
        assert got[key] == pytest.approx(c, abs=1e-9)
