"""Numbers substituted into large polynomials whose terms keep more than two ids (cubic and
higher terms with free variables left), merged by the parallel passes: the result's terms in their
stored order with every coefficient bit, against the emulation of the term-by-term merge, and
pinned by digests of the build before those terms took the passes. Ids are met in random order,
built in pieces, with pieces taken back so that keys of every width are erased and appended
again. Polynomial values (1 - x, other variables, linear polynomials, products, zero, numbers
among them) into such polynomials are checked the same way against the emulation of the walk's
expansion, on one thread, two and all."""

import functools
import hashlib
import itertools
import operator

import numpy as np
import pytest

import orvane
from orvane import VariableGenerator
from support.models import terms_text
from test_substitute import digest, hexed, in_zero_band, merge_into_map, merge_walk, stored


def wide_pieces(kind, n, m, degrees, seed, cancel=True, unused=0):
    """m terms over n variables of `kind`, each of a degree drawn from `degrees` with distinct ids
    in random order, small integer coefficients, added in five pieces; with `cancel`, part of one
    piece taken back and some of it added again, and linear terms and a constant besides. The
    generator makes `unused` variables more, which no term holds."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array(kind, n + unused)
    p = (x[:n] * rng.choice([-1.0, 0.5, 1.0], n)).sum() + 1.5
    sizes = rng.choice(degrees, m)
    terms = []
    for d in sizes.tolist():
        terms.append(rng.choice(n, d, replace=False).tolist())
    q = rng.choice([-2.0, -1.0, 1.0, 2.0], m).tolist()

    def piece(sl, sign=1.0):
        out = orvane.Poly(0.0)
        for d in sorted(set(len(t) for t in terms[sl])):
            chosen = [k for k in range(len(terms))[sl] if len(terms[k]) == d]
            if not chosen:
                continue
            product = x.take([terms[k][0] for k in chosen])
            for j in range(1, d):
                product = product * x.take([terms[k][j] for k in chosen])
            out += (product * (np.array([q[k] for k in chosen]) * sign)).sum()
        return out

    step = m // 5 + 1
    for start in range(0, m, step):
        p += piece(slice(start, start + step))
    if cancel:
        p += piece(slice(step // 2, step + step // 2), -1.0)
        p += piece(slice(step // 2, step // 2 + step // 4))
    return x, p


def fixed_numbers(x, n, seed, values):
    rng = np.random.default_rng(seed)
    ids = rng.permutation(n)[: n // 2].tolist()
    drawn = rng.choice(values, len(ids)).tolist()
    return {x[i]: v for i, v in zip(ids, drawn)}, dict(zip(ids, drawn))


CASES = {
    "cubic": lambda: (wide_pieces("Binary", 3000, 30000, [3], 1), (0.0, 1.0)),
    "cubic, numbers of every size": lambda: (wide_pieces("Real", 2500, 24000, [3], 2), (-0.5, 0.25, 1.0, 3.0)),
    "mixed degrees 1 to 5": lambda: (wide_pieces("Binary", 2000, 30000, [1, 2, 3, 4, 5], 3), (0.0, 1.0)),
    "ising degrees 3 and 4": lambda: (wide_pieces("Ising", 2000, 24000, [3, 4], 4), (-1.0, 1.0)),
    "degree 6 without cancelling": lambda: (wide_pieces("Binary", 1500, 20000, [6], 5, cancel=False), (0.0, 1.0)),
}

DIGESTS = {
    "cubic": "ffb8e64588c5ad88",
    "cubic, numbers of every size": "3bae5d0f43dbca74",
    "mixed degrees 1 to 5": "e8ea4ba8edd0dee8",
    "ising degrees 3 and 4": "11f0723a0ce6766b",
    "degree 6 without cancelling": "1571a67cb9783387",
}


def each_in_one_process(names, what):
    """The cases, each marked so that its thread counts run in one test process, which builds the
    case and its emulation once."""
    return [pytest.param(name, marks=pytest.mark.xdist_group(f"{what}: {name}")) for name in names]


@functools.cache
def number_case(name):
    (x, p), values = CASES[name]()
    mapping, numbers = fixed_numbers(x, len(x), seed=len(name), values=values)
    return p, mapping, merge_walk(p, numbers)


@pytest.mark.parametrize("threads", [1, 2, 0])
@pytest.mark.parametrize("name", each_in_one_process(CASES, "numbers into wide terms"))
def test_wide_terms_merge_as_the_walk_merges(name, threads, restore_threads):
    p, mapping, (expected, erased) = number_case(name)
    orvane.set_num_threads(threads)
    result = p.substitute(mapping)
    assert hexed(stored(result)) == hexed(expected)
    assert digest(stored(result)) == DIGESTS[name]
    # Keys are erased on the way where pieces are taken back, and wide keys stay in every case.
    if "without cancelling" not in name:
        assert erased > 100
    assert any(len(ids) > 2 for ids, _ in stored(result))


# Polynomial values (and numbers among them) substituted into polynomials whose results keep terms
# of three ids or more: every expanded term merged as the walk merges it, pinned by digests of the
# build before these results were expanded on the pool, and checked against the walk's emulation.

def key_of(kind):
    """The key of a product from the occurrences of each of its ids (id -> count), in id order: a
    Binary variable once, an Ising variable once where it occurs an odd number of times, others as
    many times as they occur."""
    if kind == "Binary":
        return lambda counts: tuple(sorted(counts))
    if kind == "Ising":
        return lambda counts: tuple(sorted(i for i, n in counts.items() if n % 2))
    return lambda counts: tuple(sorted(i for i, n in counts.items() for _ in range(n)))


def expand_walk(p, mapping, kind):
    """The terms of p with mapping[id] (a polynomial, or a number) substituted, expanded as the walk
    expands them (for each term in stored order, one term per choice of a term of each replaced
    variable's image, the last image's terms changing fastest, coefficients multiplied in id
    order) and merged one term at a time as a term map merges them."""
    images = {key.id: ([((), v)] if not in_zero_band(v) else []) if isinstance(v, float) else stored(v)
              for key, v in mapping.items()}
    key_from = key_of(kind)
    entries = []
    where = {}
    for ids, c in p.as_dict().items():
        kept = {}
        factors = []
        for i in ids:
            if i in images:
                factors.append(images[i])
            else:
                kept[i] = kept.get(i, 0) + 1
        if any(not f for f in factors):
            continue
        # The occurrences are counted in plain dicts: this emulation checks results of hundreds of
        # thousands of expanded terms.
        for choice in itertools.product(*factors):
            coefficient = c
            counts = kept.copy()
            for term_ids, value in choice:
                coefficient *= value
                for i in term_ids:
                    counts[i] = counts.get(i, 0) + 1
            merge_into_map(entries, where, key_from(counts), coefficient)
    return [(key, c) for key, c in entries]


def values_of_kinds(x, seed, kinds):
    """Half of x fixed (the unused variables among them), each to a value of a kind drawn from
    `kinds`: a number, 1 - x_j, x_j, a linear polynomial of three terms, x_j x_k - 1, or zero."""
    rng = np.random.default_rng(seed)
    n = len(x)
    fixed = rng.permutation(n)[: n // 2]
    free = np.setdiff1d(np.arange(n), fixed)
    mapping = {}
    for i in fixed.tolist():
        kind = kinds[int(rng.integers(len(kinds)))]
        j, k = (int(v) for v in rng.choice(free, 2, replace=False))
        mapping[x[i]] = {
            "number": lambda: float(rng.choice([0.0, 1.0, -0.5, 2.0])),
            "one minus": lambda: 1 - x[j],
            "variable": lambda: 1 * x[j],
            "linear": lambda: 0.5 * x[j] - 1.5 * x[k] + 0.25,
            "square": lambda: x[j] * x[k] - 1.0,
            "zero": lambda: orvane.Poly(0.0),
            # Linear values of 30 and 31 terms, and a product of eight variables.
            "thirty terms": lambda: (x.take(rng.choice(free, 29, replace=False).tolist()) * 0.5).sum() + 0.75,
            "thirty-one terms": lambda: (x.take(rng.choice(free, 30, replace=False).tolist()) * -0.25).sum() + 1.0,
            "eight variables": lambda: functools.reduce(operator.mul, x.take(rng.choice(free, 8, replace=False).tolist())),
        }[kind]()
    return mapping


def triple_products(n, seed):
    """sum of c_t x_a x_b y_t plus linear terms of x, over Binary x and y; the ids a, and the
    generator for what follows."""
    g = VariableGenerator()
    x = g.array("Binary", n)
    y = g.array("Binary", n)
    rng = np.random.default_rng(seed)
    a = rng.integers(0, n, n)
    b = (a + rng.integers(1, n, n)) % n
    p = (x.take(a.tolist()) * x.take(b.tolist()) * y * rng.choice([1.0, 2.0], n)).sum() + (x * 0.5).sum()
    return x, y, a, p, rng


def collapsing(n, one_minus):
    """x_a x_b y_t with y_t -> x_a, or 1 - x_a (Binary): every key keeps at most two ids, and with
    1 - x_a every product cancels."""
    x, y, a, p, _ = triple_products(n, 7)
    mapping = {y[t]: (1 - x[int(a[t])]) if one_minus else 1 * x[int(a[t])] for t in range(n)}
    return p, mapping, "Binary"


def numbered_third(n):
    """x_a x_b y_t with every y_t a number and some x 1 - x: each product keeps at most two ids, and
    no term needs the expansion of degree 3."""
    x, y, _, p, rng = triple_products(n, 9)
    mapping = {y[t]: v for t, v in enumerate(rng.choice([0.5, -1.0, 3.0], n).tolist())}
    mapping.update({x[i]: 1 - x[(i + 1) % n] for i in range(0, n, 3)})
    return p, mapping, "Binary"


def kinds_case(kind, n, m, degrees, seed, kinds, cancel=True):
    x, p = wide_pieces(kind, n, m, degrees, seed, cancel, unused=20)
    return p, values_of_kinds(x, seed, kinds), kind


POLYNOMIAL_VALUE_CASES = {
    "cubic, numbers and 1 - x": lambda: kinds_case("Binary", 3000, 12000, [3], 1, ["number", "one minus"]),
    "cubic, values of every kind": lambda: kinds_case(
        "Binary", 3000, 12000, [3], 2, ["number", "one minus", "variable", "linear", "zero"]),
    "degrees 1 to 5, linear values": lambda: kinds_case("Binary", 2000, 12000, [1, 2, 3, 4, 5], 3,
                                                        ["linear", "one minus", "number"]),
    "quartic, values of degree 2": lambda: kinds_case("Binary", 2000, 9000, [4], 4, ["square", "number"]),
    "degree 5, values of degree 2 past eight ids": lambda: kinds_case("Binary", 2000, 8000, [5], 5,
                                                                      ["square", "one minus"]),
    "ising, variables and 1 - s": lambda: kinds_case("Ising", 2000, 12000, [3, 4], 6,
                                                     ["variable", "one minus", "number"]),
    "real, squares kept as powers": lambda: kinds_case("Real", 2000, 12000, [3], 7, ["square", "variable", "linear"]),
    "integer pairs into cubics": lambda: kinds_case("Integer", 2000, 12000, [2], 8, ["square", "variable"]),
    "keys of two ids from cubic terms": lambda: collapsing(6000, False),
    "products that cancel": lambda: collapsing(6000, True),
    "long linear values among short ones": lambda: kinds_case(
        "Binary", 2000, 11500, [1, 2, 3], 11,
        ["number", "one minus", "number", "one minus", "variable", "number", "thirty terms", "thirty-one terms"]),
    "products of eight variables into linear terms": lambda: kinds_case(
        "Binary", 9000, 0, [1], 12, ["eight variables", "one minus", "number"], cancel=False),
    # Tables of 2^16 ids or more, whose lookups leave the cache.
    "cubic over 70000 ids, short values": lambda: kinds_case(
        "Binary", 70000, 9000, [3], 13, ["number", "one minus", "variable", "zero"], cancel=False),
    "cubic over 70000 ids, long values among short ones": lambda: kinds_case(
        "Binary", 70000, 2000, [1, 2, 3], 14, ["number", "one minus", "linear", "thirty-one terms"]),
    "quartic, variables and numbers": lambda: kinds_case("Binary", 2000, 9000, [4], 15, ["variable", "number"]),
    "degrees 4 and 5, variables and numbers": lambda: kinds_case("Ising", 2000, 9000, [4, 5], 16,
                                                                 ["variable", "number", "variable"]),
    "a number in every product of three": lambda: numbered_third(6000),
    "8191 terms": lambda: kinds_case("Binary", 2000, 6190, [3], 10, ["one minus", "number"], cancel=False),
    "8192 terms": lambda: kinds_case("Binary", 2000, 6191, [3], 10, ["one minus", "number"], cancel=False),
}

POLYNOMIAL_VALUE_DIGESTS = {
    "cubic, numbers and 1 - x": "55451c8b6492b0c5",
    "cubic, values of every kind": "76de74ca6a8f8ad2",
    "degrees 1 to 5, linear values": "31bbf4f1bcb4bee2",
    "quartic, values of degree 2": "1419a95319cb11c0",
    "degree 5, values of degree 2 past eight ids": "7f3273d0a3f03618",
    "ising, variables and 1 - s": "9430f06d27cfe2db",
    "real, squares kept as powers": "3e53ecfaea729aeb",
    "integer pairs into cubics": "d45801aea5ecfdaf",
    "keys of two ids from cubic terms": "003115c31b3ff957",
    "products that cancel": "cc96b9ab9c1d9fa3",
    "long linear values among short ones": "edcf59dd72916350",
    "products of eight variables into linear terms": "132c4a80154acb04",
    "cubic over 70000 ids, short values": "5a4474600a1e0b91",
    "cubic over 70000 ids, long values among short ones": "9687a592032062b6",
    "quartic, variables and numbers": "c0fb7757e36f1beb",
    "degrees 4 and 5, variables and numbers": "d795b0a77366cce4",
    "a number in every product of three": "ec0b80ea6953d3d0",
    "8191 terms": "37272aae853de768",
    "8192 terms": "5d23270f741b4522",
}
SPARSE_FORM_RESULTS = {"keys of two ids from cubic terms", "a number in every product of three"}


def text_of(terms):
    """The bytes digest(terms) hashes: each term's ids and coefficient bits, in order."""
    return "".join(f"{ids}:{float(c).hex()};" for ids, c in terms).encode()


@functools.cache
def polynomial_value_case(name):
    p, mapping, kind = POLYNOMIAL_VALUE_CASES[name]()
    expected = expand_walk(p, mapping, kind)
    return p, mapping, expected, text_of(expected)


@pytest.mark.parametrize("threads", [1, 2, 0])
@pytest.mark.parametrize("name", each_in_one_process(POLYNOMIAL_VALUE_CASES, "polynomial values into wide terms"))
def test_polynomial_values_expand_as_the_walk_expands(name, threads, restore_threads):
    p, mapping, expected, expected_text = polynomial_value_case(name)
    orvane.set_num_threads(threads)
    result = p.substitute(mapping)
    if name in SPARSE_FORM_RESULTS:
        # The builder's sparse form holds the same sums in its own order.
        assert sorted(hexed(stored(result))) == sorted(hexed(expected))
        assert digest(stored(result)) == POLYNOMIAL_VALUE_DIGESTS[name]
        return
    # The result's text (written by the test hooks: results of hundreds of thousands of terms) is
    # the one digest(stored(result)) hashes.
    text = terms_text(result)
    assert text == expected_text
    assert hashlib.sha256(text).hexdigest()[:16] == POLYNOMIAL_VALUE_DIGESTS[name]
