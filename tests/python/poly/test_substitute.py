"""`substitute` of large polynomials pinned exactly: the result's terms in their stored order with
every coefficient bit. Numbers are checked against an emulation of the term-by-term merge (a
term map in insertion order: a term in the zero band is skipped, a sum in the zero band erases its
key and the last entry moves into its place); every case is also pinned by a digest of the build
before the parallel passes. Sources have ids met in random order and are built in pieces, with
repeated keys that cancel; mappings mix numbers and polynomials, Poly and Variable keys."""

import functools
import hashlib
import warnings
from types import MappingProxyType

import numpy as np
import pytest

from orvane import Poly, VariableGenerator
from support.models import terms_text


def in_zero_band(c):
    return c <= 1e-10 and c + 1e-10 >= 0


def merged_in_order(p, numbers):
    """The terms of p with numbers[id] substituted, merged one term at a time as a term map merges
    them: a list of (ids, coefficient) in the map's order."""
    return merge_walk(p, numbers)[0]


def merge_into_map(entries, where, key, c):
    """Merges one term as a term map does (entries in the map's order, where: key -> its place);
    whether it erased its key."""
    if in_zero_band(c):
        return False
    if key not in where:
        where[key] = len(entries)
        entries.append([key, c])
        return False
    k = where[key]
    total = entries[k][1] + c
    if not in_zero_band(total):
        entries[k][1] = total
        return False
    del where[key]
    last = entries.pop()
    if k < len(entries):
        entries[k] = last
        where[last[0]] = k
    return True


def merge_walk(p, numbers):
    """merged_in_order, and the number of keys the walk erased on the way."""
    entries = []
    where = {}
    erased = 0
    for ids, c in p.as_dict().items():
        for i in ids:
            if i in numbers:
                c *= numbers[i]
        erased += merge_into_map(entries, where, tuple(i for i in ids if i not in numbers), c)
    return [(key, c) for key, c in entries], erased


def stored(p):
    return [(tuple(ids), c) for ids, c in p.as_dict().items()]


def hexed(terms):
    return [(ids, float(c).hex()) for ids, c in terms]


def digest(terms):
    h = hashlib.sha256()
    for ids, c in terms:
        h.update(f"{ids}:{float(c).hex()};".encode())
    return h.hexdigest()[:16]


def pieces(kind, n, m, seed, cancel=True, cubic=False):
    """m random pairs over n variables of `kind`, ids in random order, small integer coefficients
    (so that sums cancel exactly), added in six pieces of `take` products with linear terms; with
    `cancel`, a later piece takes back part of an earlier one and adds some of it again."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array(kind, n)
    rows, cols = rng.integers(0, n, m), rng.integers(0, n, m)
    cols = np.where(rows == cols, (cols + 1) % n, cols)
    q = rng.choice([-2.0, -1.0, 1.0, 2.0], m)
    p = (x * rng.choice([-1.0, 0.5, 1.0], n)).sum()
    step = m // 6 + 1
    for start in range(0, m, step):
        r, c = rows[start:start + step].tolist(), cols[start:start + step].tolist()
        p += (x.take(r) * x.take(c) * q[start:start + step]).sum()
    if cancel:
        back = slice(step // 2, step + step // 2)
        p -= (x.take(rows[back].tolist()) * x.take(cols[back].tolist()) * q[back]).sum()
        again = slice(step // 2, step // 2 + step // 4)
        p += (x.take(rows[again].tolist()) * x.take(cols[again].tolist()) * q[again]).sum()
    if cubic:
        t = rng.integers(0, n, (m // 8, 3))
        p += (x.take(t[:, 0].tolist()) * x.take(t[:, 1].tolist()) * x.take(t[:, 2].tolist())).sum()
    return g, x, p + 1.5


def integer_squares(n, m, seed):
    """Integer variables: squares, pairs and linear terms in a term map, ids in random order."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    z = g.array("Integer", n, bounds=(-2, 3))
    ids = rng.integers(0, n, (m, 2))
    p = (z.take(ids[:, 0].tolist()) * z.take(ids[:, 1].tolist()) * rng.choice([-1.0, 1.0, 3.0], m)).sum()
    p += (z * z).sum() * 0.5 + z.sum()
    return g, z, p


def fixed_half(x, n, seed, values, variable_keys=False):
    """Half of the variables, in a random order, fixed to numbers drawn from `values`."""
    rng = np.random.default_rng(seed)
    ids = rng.permutation(n)[: n // 2].tolist()
    drawn = rng.choice(values, len(ids)).tolist()
    keys = [x[i].as_variable() if variable_keys and k % 3 == 0 else x[i] for k, i in enumerate(ids)]
    return dict(zip(keys, drawn)), dict(zip(ids, drawn))


def mixed_half(x, n, seed):
    """Half of the variables fixed: numbers (ints and floats), zeros, constant polynomials and
    polynomials of the free variables (one of them a polynomial of a fixed variable)."""
    rng = np.random.default_rng(seed)
    ids = rng.permutation(n)
    fixed, free = ids[: n // 2].tolist(), ids[n // 2:].tolist()
    mapping = {}
    for k, i in enumerate(fixed):
        j = free[int(rng.integers(0, len(free)))]
        mapping[x[i]] = [lambda: float(rng.integers(0, 2)), lambda: 1 - x[j], lambda: 0, lambda: Poly(2.5),
                         lambda: x[j] * 2 + x[fixed[0]] - 0.5, lambda: int(rng.integers(-1, 2))][k % 6]()
    return mapping


NUMBER_CASES = {
    "binary pieces": lambda: (pieces("Binary", 3000, 24000, 1), (0.0, 1.0), False),
    "ising pieces": lambda: (pieces("Ising", 3000, 24000, 2), (-1.0, 1.0), False),
    "binary pieces, Variable keys": lambda: (pieces("Binary", 2500, 20000, 3), (0.0, 1.0), True),
    "real pieces, fractional numbers": lambda: (pieces("Real", 2000, 20000, 4), (-0.5, 0.25, 3.0), False),
    "pieces without cancelling": lambda: (pieces("Binary", 4000, 30000, 5, cancel=False), (0.0, 1.0), False),
    "cubic terms reduced": lambda: (pieces("Binary", 3000, 24000, 6, cubic=True), (0.0, 1.0), False),
    "integer squares": lambda: (integer_squares(2000, 16000, 7), (-2.0, 0.0, 1.0, 3.0), False),
    "small": lambda: (pieces("Binary", 60, 300, 8), (0.0, 1.0), False),
    # Tables by id too large for the cache, which the passes read a few terms ahead.
    "many variables": lambda: (pieces("Binary", 70000, 140000, 9), (0.0, 1.0), False),
}

NUMBER_DIGESTS = {
    "binary pieces": "f24b7f166b729c99",
    "ising pieces": "c7d81d7f4f5b23d2",
    "binary pieces, Variable keys": "df3f86aec26e3a0f",
    "real pieces, fractional numbers": "8f6e77df3e289eea",
    "pieces without cancelling": "1ed96e1cd85db8c8",
    "cubic terms reduced": "25cc3e4d250e2211",
    "integer squares": "7b6c51b14086f31a",
    "small": "e148e5853f56a29a",
    "many variables": "83c325bf609b7bec",
}


@pytest.mark.parametrize("name", list(NUMBER_CASES))
def test_numbers_merge_as_the_walk_merges(name):
    (g, x, p), values, variable_keys = NUMBER_CASES[name]()
    mapping, numbers = fixed_half(x, len(x), seed=len(name), values=values, variable_keys=variable_keys)
    result = p.substitute(mapping)
    assert hexed(stored(result)) == hexed(merged_in_order(p, numbers))
    assert digest(stored(result)) == NUMBER_DIGESTS[name]


@pytest.mark.parametrize("name", ["binary pieces", "ising pieces", "integer squares"])
def test_numbers_with_erased_keys_are_exercised(name):
    # The walk erases keys and appends them again in these cases: a merge that ordered keys by
    # their first term alone would pass the cases without erasures.
    (g, x, p), values, _ = NUMBER_CASES[name]()
    _, numbers = fixed_half(x, len(x), seed=len(name), values=values)
    assert merge_walk(p, numbers)[1] > 100


MIXED_CASES = {
    "binary pieces": lambda: pieces("Binary", 3000, 24000, 11),
    "ising pieces": lambda: pieces("Ising", 3000, 24000, 12),
    "cubic terms": lambda: pieces("Binary", 2000, 16000, 13, cubic=True),
    "integer squares": lambda: integer_squares(2000, 16000, 14),
    "small": lambda: pieces("Binary", 60, 300, 15),
}

MIXED_DIGESTS = {
    "binary pieces": "a00fbae36fbea4e8",
    "ising pieces": "2e6036951e865471",
    "cubic terms": "92ec668d3a886c45",
    "integer squares": "414a75b327379961",
    "small": "a488f4c8c76e265d",
}


@pytest.mark.parametrize("name", list(MIXED_CASES))
def test_numbers_and_polynomials_mixed_are_pinned(name):
    g, x, p = MIXED_CASES[name]()
    result = p.substitute(mixed_half(x, len(x), seed=len(name)))
    assert digest(stored(result)) == MIXED_DIGESTS[name]


def chain(kind, n, seed):
    """a_i x_i + b_i x_i x_{i+1}: each variable's terms next to each other in the stored order."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array(kind, n)
    a, b = rng.choice([-1.0, 0.5, 1.0], n), rng.choice([-2.0, -1.0, 1.0, 2.0], n - 1)
    return g, x, (x * a).sum() + (x[:-1] * x[1:] * b).sum()


def few_of_many(n, used, m, seed):
    """m pairs over the first `used` of n Binary variables: a small polynomial of a large
    allocator, looked up through a hash map rather than a slot per variable."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array("Binary", n)
    r, c = rng.integers(0, used, m).tolist(), rng.integers(0, used, m).tolist()
    return g, x, (x.take(r) * x.take(c) * rng.choice([-1.0, 1.0], m)).sum() + x[:used].sum()


def polynomials_half(x, n, seed, degree=1, fixed_count=None):
    """Half of the variables (or `fixed_count`), in a random order, fixed to numbers, zeros,
    constant polynomials and polynomials of the free ones, of degree 1 (up to `degree`, at most 3);
    every seventh key comes again as a second key object for the same variable, later in the dict,
    so that a polynomial replaces the earlier item and a number leaves it."""
    rng = np.random.default_rng(seed)
    ids = rng.permutation(n)
    count = n // 2 if fixed_count is None else fixed_count
    fixed, free = ids[:count].tolist(), ids[count:].tolist()

    def pick():
        return x[free[int(rng.integers(0, len(free)))]]

    makers = [lambda: float(rng.integers(0, 2)), lambda: 1 - pick(), lambda: pick() * 2 + pick() - 0.5,
              lambda: Poly(-1.5), lambda: 0, lambda: int(rng.integers(-1, 2))]
    if degree >= 2:
        makers += [lambda: pick() * pick() * 0.5 - pick(), lambda: pick() * pick()]
    if degree >= 3:
        makers.append(lambda: pick() * pick() * pick() + 1)
    mapping = {x[i]: makers[k % len(makers)]() for k, i in enumerate(fixed)}
    for i in fixed[::7]:
        mapping[x[i] + 0] = makers[int(rng.integers(0, len(makers)))]()
    return mapping


# Each case: the source, how many of its first variables the mapping draws from (None: all), and
# the options of polynomials_half. Results of degree at most 2 and enough terms are sparse forms;
# the others, term maps merged in the order of the expansion.
POLYNOMIAL_CASES = {
    "binary pieces": lambda: (pieces("Binary", 3000, 24000, 31), None, {}),
    "ising pieces": lambda: (pieces("Ising", 3000, 24000, 32), None, {}),
    "integer squares": lambda: (integer_squares(2000, 16000, 33), None, {}),
    "binary chain": lambda: (chain("Binary", 20000, 34), None, {}),
    "ising chain": lambda: (chain("Ising", 20000, 35), None, {}),
    "binary pieces, products": lambda: (pieces("Binary", 3000, 24000, 36), None, {"degree": 2}),
    "binary chain, products": lambda: (chain("Binary", 20000, 37), None, {"degree": 2}),
    "cubic values": lambda: (pieces("Binary", 2000, 12000, 38), None, {"degree": 3}),
    "cubic terms": lambda: (pieces("Binary", 2000, 12000, 39, cubic=True), None, {}),
    "term map": lambda: (pieces("Binary", 3000, 400, 40), None, {}),
    "small cubic terms": lambda: (pieces("Binary", 60, 300, 45, cubic=True), None, {}),
    "small": lambda: (pieces("Binary", 60, 300, 41), None, {"degree": 2}),
    "few of many": lambda: (few_of_many(100000, 300, 600, 42), 300, {"fixed_count": 100}),
    # Tables by id too large for the cache, which the expansion reads a few terms ahead: a sparse
    # form and a term map.
    "many variables": lambda: (pieces("Binary", 70000, 140000, 43), None, {}),
    "many integer variables": lambda: (integer_squares(70000, 100000, 44), None, {}),
}

POLYNOMIAL_DIGESTS = {
    "binary pieces": "ee8108b0ea14eb4c",
    "ising pieces": "ebaf041d89b1fd53",
    "integer squares": "d2ee4328b668533b",
    "binary chain": "d66260bb195b7f04",
    "ising chain": "3598440520886881",
    "binary pieces, products": "3148ab59062e3d6e",
    "binary chain, products": "190cf4ddad4b4a88",
    "cubic values": "aadaf91536eb84e3",
    "cubic terms": "cbc9beba3c17377e",
    "term map": "66499935ca8f6842",
    "small cubic terms": "2299f424596d3ac4",
    "small": "6c0d25e37eb13df2",
    "few of many": "c00099a5e8b7e4a0",
    "many variables": "d6076408fbbc0084",
    "many integer variables": "026f830e0083637a",
}


def substituted_case(name):
    (g, x, p), used, options = POLYNOMIAL_CASES[name]()
    return p, p.substitute(polynomials_half(x, used or len(x), seed=len(name), **options))


@pytest.mark.parametrize("name", list(POLYNOMIAL_CASES))
def test_polynomial_values_are_pinned(name):
    _, result = substituted_case(name)
    assert digest(stored(result)) == POLYNOMIAL_DIGESTS[name]


ARRAY_POLYNOMIAL_DIGESTS = {
    "binary pieces": "e82f9aeb122846fa",
    "binary chain": "f001d43dbd25730d",
    "cubic values": "c1276bcb5683dfa4",
}


def pair_array(x, m, seed):
    """m elements 2 x_r x_c + x_c - x_r / 2 over random pairs (r, c)."""
    rng = np.random.default_rng(seed)
    rows, cols = rng.integers(0, len(x), m).tolist(), rng.integers(0, len(x), m).tolist()
    return x.take(rows) * x.take(cols) * 2 + x.take(cols) - x.take(rows) * 0.5


def substituted_array_case(name):
    (g, x, p), _, options = POLYNOMIAL_CASES[name]()
    return pair_array(x, 3000, seed=6).substitute(polynomials_half(x, len(x), seed=len(name) + 1, **options))


def array_digest(array):
    return hashlib.sha256("".join(digest(stored(element)) for element in array.to_list()).encode()).hexdigest()[:16]


@pytest.mark.parametrize("name", list(ARRAY_POLYNOMIAL_DIGESTS))
def test_array_elements_with_polynomial_values_are_pinned(name):
    assert array_digest(substituted_array_case(name)) == ARRAY_POLYNOMIAL_DIGESTS[name]


def product_array(x, m, seed):
    """m one-term elements q x_r x_c over random pairs (r, c), each holding its term in place."""
    rng = np.random.default_rng(seed)
    rows, cols = rng.integers(0, len(x), m).tolist(), rng.integers(0, len(x), m).tolist()
    return x.take(rows) * x.take(cols) * rng.choice([-2.0, 0.5, 3.0], m)


@pytest.mark.parametrize("name, make_array", [
    ("binary pieces", pair_array),
    ("integer squares", pair_array),
    ("many variables", product_array),
])
def test_array_elements_merge_as_the_walk_merges(name, make_array):
    (g, x, p), values, _ = NUMBER_CASES[name]()
    array = make_array(x, 4000, seed=5)
    mapping, numbers = fixed_half(x, len(x), seed=9, values=values)
    result = array.substitute(mapping)
    for element, source in zip(result.to_list(), array.to_list()):
        assert hexed(stored(element)) == hexed(merged_in_order(source, numbers))


def test_out_of_domain_numbers_warn_at_every_use_in_order():
    g, x, p = pieces("Binary", 2000, 12000, 21)
    _, numbers = fixed_half(x, len(x), seed=3, values=(0.0, 1.0))
    first = next(iter(numbers))
    numbers[first] = 2.0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = p.substitute({x[i]: v for i, v in numbers.items()})
    uses = sum(first in ids for ids in p.as_dict())
    assert [str(w.message) for w in caught] == [f"Substituting variable {x[first].name} with 2 is out of bounds."] * uses
    assert hexed(stored(result)) == hexed(merged_in_order(p, numbers))


@pytest.mark.parametrize("items, expected", [
    # Numbers only: the later item for a variable wins.
    ([("x", 5), ("x", 3)], {(): 3.0, (1,): 1.0}),
    # With a polynomial among the values: a polynomial replaces an earlier item, a number takes
    # only a variable that nothing took before.
    ([("x", "y + 1"), ("x", 5)], {(1,): 2.0, (): 1.0}),
    ([("x", 5), ("x", "y + 1")], {(1,): 2.0, (): 1.0}),
    ([("x", "y + 1"), ("x", "y * 3")], {(1,): 4.0}),
    ([("x", 2), ("x", Poly(4)), ("y", "y * 2")], {(): 4.0, (1,): 2.0}),
    # A constant polynomial after the first polynomial that is not one.
    ([("y", "y * 2"), ("x", Poly(4)), ("x", 7)], {(1,): 2.0, (): 4.0}),
    ([("y", "y * 2"), ("x", Poly(0))], {(1,): 2.0}),
])
def test_repeated_keys(gen, items, expected):
    x, y = gen.scalar("Integer", bounds=(0, 9)), gen.scalar("Integer", bounds=(0, 9))
    names = {"x": x, "y": y}
    mapping = {}
    for key, value in items:
        # A fresh key object per item: equal polynomials are distinct dictionary keys.
        mapping[names[key] + 0] = eval(value, {}, names) if isinstance(value, str) else value
    assert dict(stored((x + y).substitute(mapping))) == expected



@pytest.mark.parametrize("size", [2, 20000])
@pytest.mark.parametrize("values, warned", [((20, 3), []), ((3, 20), [20]), ((20, 30), [30])])
def test_repeated_keys_warn_for_the_number_kept(gen, size, values, warned):
    # Only the number that a variable keeps is checked at its uses, whatever came before it.
    x = gen.array("Integer", size, bounds=(0, 9))
    p = x[0] * 2 + x[1:].sum() + 1
    mapping = {x[0]: values[0], x[0] + 0: values[1]}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = p.substitute(mapping)
    assert [str(w.message) for w in caught] == [
        f"Substituting variable {x[0].name} with {v} is out of bounds." for v in warned]
    assert dict(stored(result)) == {(): 2.0 * values[1] + 1, **{(i,): 1.0 for i in range(1, size)}}


@pytest.mark.parametrize("late_columns", [0, 1, 40])
def test_long_rows_of_few_columns_merge_as_the_walk_merges(late_columns):
    # Rows of thousands of terms over a few columns each (the row of constants, a linear term
    # met through many replaced partners, a pair met through many replaced third variables),
    # whose sums pass through zero again and again; with `late_columns`, one such row meets more
    # columns only at its end.
    rng = np.random.default_rng(late_columns)
    g = VariableGenerator()
    x = g.array("Binary", 6000)
    fixed = rng.permutation(np.arange(40, 6000))[:3000].tolist()
    signs = rng.choice([-1.0, 1.0], 3000).tolist()
    p = (x.take(fixed) * signs).sum()
    p += (x[0] * x.take(fixed) * signs).sum()
    for k in range(16):
        part = fixed[k * 180:(k + 1) * 180]
        p += (x[1] * x[2 + k] * x.take(part) * signs[:len(part)]).sum()
    for k in range(late_columns):
        p += x[1] * x[20 + k % 20] * x[fixed[-1 - k]] * 0.5
    numbers = dict.fromkeys(fixed, 1.0)
    assert len(p) >= 8192
    result = p.substitute({x[i]: v for i, v in numbers.items()})
    assert hexed(stored(result)) == hexed(merged_in_order(p, numbers))
    assert merge_walk(p, numbers)[1] > 100


# --- The dict read ---------------------------------------------------------------------------------
# A dict is read in one pass, its common keys and values on the pool; any other mapping (here a
# read-only view of the same dict) item by item through the interpreter. Both must give the same
# result, and the same error for the same item.

# Values in the domain of the variables of `integer_model`, so that nothing warns and large
# polynomials take the parallel passes.
VALUE_KINDS = {
    "float": lambda rng, x, j: float(rng.integers(-3, 4)),
    "int": lambda rng, x, j: int(rng.integers(-1, 2)),
    "int beyond one digit": lambda rng, x, j: int(rng.choice([-1, 1])) * (2**40 + int(rng.integers(0, 9))),
    "bool": lambda rng, x, j: bool(rng.integers(0, 2)),
    "numpy float32": lambda rng, x, j: np.float32(rng.choice([-2.0, 1.0, 0.0])),
    "numpy int64": lambda rng, x, j: np.int64(rng.integers(-1, 2)),
    "constant Poly": lambda rng, x, j: Poly(float(rng.choice([0.0, 2.0]))),
    "Poly": lambda rng, x, j: 1 - x[j],
}


@functools.cache
def integer_model(size, seed):
    """A chain and random pairs over Integer variables (ids in random order), and an array of
    the chain's links (made once for each size and seed: the tests only read them)."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array("Integer", size, bounds=(-2**41, 2**41))
    rows, cols = rng.integers(0, size, size), rng.integers(0, size, size)
    cols = np.where(rows == cols, (cols + 1) % size, cols)
    p = (x * np.round(rng.uniform(-1, 1, size), 3)).sum()
    p += (x[:-1] * x[1:] * np.round(rng.uniform(-1, 1, size - 1), 3)).sum()
    p += (x.take(rows.tolist()) * x.take(cols.tolist()) * rng.integers(-2, 3, size)).sum()
    return g, x, p, x[:-1] * x[1:] + x[:-1]


def dict_of_kinds(x, kinds, seed, variable_keys=False, twice=0):
    """Half of the variables, in random order, mapped to values of `kinds` in turn; with `twice`,
    that many of them given again later by a fresh key object."""
    rng = np.random.default_rng(seed)
    ids = rng.permutation(len(x))
    fixed, free = ids[: len(x) // 2].tolist(), ids[len(x) // 2:].tolist()
    mapping = {}
    for k, i in enumerate(fixed):
        key = x[i].as_variable() if variable_keys and k % 3 == 0 else x[i]
        mapping[key] = VALUE_KINDS[kinds[k % len(kinds)]](rng, x, free[k % len(free)])
    for k in range(twice):
        i = fixed[int(rng.integers(0, len(fixed)))]
        mapping[x[i] + 0] = VALUE_KINDS[kinds[k % len(kinds)]](rng, x, free[k % len(free)])
    return mapping


@functools.cache
def integer_mapping(size, kinds, seed, variable_keys=False, twice=0):
    """dict_of_kinds over the variables of integer_model(size, seed=size), made once for each
    case: the tests only read it, or copy its items."""
    return dict_of_kinds(integer_model(size, seed=size)[1], list(kinds), seed, variable_keys, twice)


def outcome(f):
    """The result's terms, or the error: its type and message (the binding runtime's text for a
    mapping of neither kind names the mapping's type, so only its start is kept)."""
    try:
        result = f()
    except (TypeError, ValueError) as error:
        message = str(error)
        if "incompatible function arguments" in message:
            message = "incompatible function arguments"
        return type(error).__name__, message
    # The terms' text from the test hooks, one per element (a polynomial's alone in its list): what
    # hexed(stored(...)) holds, bit for bit, without a Python loop over the terms.
    if hasattr(result, "to_list"):
        return [terms_text(element) for element in result.to_list()]
    return [terms_text(result)]


DICT_SIZES = [60, 6000, 40000]  # one chunk, a few, many


@pytest.mark.parametrize("size", DICT_SIZES)
@pytest.mark.parametrize("kinds, variable_keys, twice", [
    (["float"], False, 0),
    (["int"], True, 0),
    (["int beyond one digit", "bool"], False, 0),
    (["numpy float32", "numpy int64", "float"], True, 0),
    (["constant Poly", "float"], False, 7),
    (["float", "int", "bool", "numpy float32", "constant Poly"], True, 7),
    (["Poly", "float", "int", "constant Poly", "bool"], False, 7),
    (["Poly", "numpy int64", "int beyond one digit"], True, 7),
])
def test_dict_read_matches_the_read_item_by_item(size, kinds, variable_keys, twice):
    g, x, p, array = integer_model(size, seed=size)
    mapping = integer_mapping(size, tuple(kinds), size + len(kinds), variable_keys, twice)
    for target in (p, array):
        expected = outcome(lambda: target.substitute(MappingProxyType(mapping)))
        assert isinstance(expected, list)
        assert outcome(lambda: target.substitute(mapping)) == expected


def bad_item(kind, g, x):
    other = VariableGenerator().scalar("Integer", bounds=(0, 1))
    return {
        "key not one variable": (x[0] + x[1], 1.0),
        "key of another generator": (other, 1.0),
        "key of another type": (5, 1.0),
        "value a string": (x[0] + 0, "1"),
        "value too large for a float": (x[0] + 0, 10**400),
        "value a list": (x[0] + 0, [1.0]),
    }[kind]


@pytest.mark.parametrize("size", DICT_SIZES)
@pytest.mark.parametrize("where", [0.0, 0.5, 1.0])
@pytest.mark.parametrize("kinds", [["float"], ["Poly", "float"]])
@pytest.mark.parametrize("first, second", [
    ("key not one variable", None),
    ("key of another generator", None),
    ("key of another type", None),
    ("value a string", None),
    ("value too large for a float", None),
    ("value a list", None),
    # The first bad item decides, whatever comes after it.
    ("value a string", "key not one variable"),
    ("key not one variable", "value a string"),
    ("key of another generator", "key not one variable"),
])
def test_dict_read_raises_as_the_read_item_by_item(size, where, kinds, first, second):
    g, x, p, _ = integer_model(size, seed=size)
    items = list(integer_mapping(size, tuple(kinds), size).items())
    at = min(int(where * len(items)), len(items))
    bad = [bad_item(first, g, x)] + ([bad_item(second, g, x)] if second else [])
    items[at:at] = bad[:1]
    items[min(at + 1 + len(items) // 3, len(items)):min(at + 1 + len(items) // 3, len(items))] = bad[1:]
    mapping = dict(items)
    assert len(mapping) == len(items)
    expected = outcome(lambda: p.substitute(MappingProxyType(mapping)))
    assert not isinstance(expected, list)
    assert outcome(lambda: p.substitute(mapping)) == expected
    assert outcome(lambda: (x + 0).substitute(mapping)) == expected


# Digests of the dict read's results as the item-by-item read gave them before the pool read dicts.
DICT_DIGESTS = {
    "numbers": "8bb80da2411e393b",
    "mixed": "2791c3130fc08ae2",
}


@pytest.mark.parametrize("name", list(DICT_DIGESTS))
def test_dict_read_is_pinned(name):
    assert digest(stored(dict_read_case(name))) == DICT_DIGESTS[name]


def dict_read_case(name):
    g, x, p, _ = integer_model(30000, seed=31)
    kinds = {"numbers": ["float", "int", "bool", "numpy float32", "constant Poly"],
             "mixed": ["Poly", "float", "int", "int beyond one digit", "constant Poly", "numpy int64"]}[name]
    return p.substitute(dict_of_kinds(x, kinds, seed=32, variable_keys=True, twice=50))

if __name__ == "__main__":
    # The digests of the cases, printed for the tables above.
    for name, make in NUMBER_CASES.items():
        (g, x, p), values, variable_keys = make()
        mapping, _ = fixed_half(x, len(x), seed=len(name), values=values, variable_keys=variable_keys)
        print(f'    "{name}": "{digest(stored(p.substitute(mapping)))}",')
    for name, make in MIXED_CASES.items():
        g, x, p = make()
        print(f'    "{name}": "{digest(stored(p.substitute(mixed_half(x, len(x), seed=len(name)))))}",')
    for name in POLYNOMIAL_CASES:
        print(f'    "{name}": "{digest(stored(substituted_case(name)[1]))}",')
    for name in ["binary pieces", "binary chain", "cubic values"]:
        print(f'    "{name}": "{array_digest(substituted_array_case(name))}",')
    for name in DICT_DIGESTS:
        print(f'    "{name}": "{digest(stored(dict_read_case(name)))}",')


# --- Numbers by variable type -------------------------------------------------------------------
# A table of numbers checks each number against its variable's domain: allocators of one type and
# of several, variables that the polynomial does not use, numbers given twice by a fresh key, every
# value type a dict may hold, and a few numbers outside the domain, which warn at every use.

LAYOUTS = {
    "binary": [("Binary", 1.0)],
    "ising": [("Ising", 1.0)],
    "binary then integer": [("Binary", 0.5), ("Integer", 0.5)],
    "integer then binary": [("Integer", 0.25), ("Binary", 0.75)],
    "ising then real": [("Ising", 0.75), ("Real", 0.25)],
}

IN_DOMAIN = {"Binary": [0.0, 1.0], "Ising": [-1.0, 1.0], "Integer": [-1.0, 0.0, 2.0], "Real": [-0.5, 0.0, 1.25]}
OUT_OF_DOMAIN = {"Binary": 0.5, "Ising": 0.0, "Integer": 0.5, "Real": 7.0}
AS_KINDS = [float, lambda v: int(v) if v == int(v) else v, lambda v: bool(v) if v in (0.0, 1.0) else v,
            np.float64, lambda v: Poly(v), lambda v: np.int64(v) if v == int(v) else v]


def typed_variables(layout, size):
    """Variables of the layout's types, in groups; their types by position."""
    g = VariableGenerator()
    groups, types = [], []
    for kind, share in LAYOUTS[layout]:
        count = int(size * share)
        groups += g.array(kind, count, bounds=(-3, 3)).to_list() if kind in ("Integer", "Real") \
            else g.array(kind, count).to_list()
        types += [kind] * count
    return groups, types


def typed_case(layout, size, outside):
    rng = np.random.default_rng(size + len(layout) + outside)
    x, types = typed_variables(layout, size)
    n = len(x)
    used = n * 3 // 4  # the polynomial's variables: the others are in the mapping alone
    order = rng.permutation(used)
    a, b = rng.choice([-1.0, 0.5, 2.0], used), rng.choice([-2.0, 1.0, 1.5], used - 1)
    # Linear terms met in random order, then a chain, added in pieces.
    p = Poly(0.0)
    for start in range(0, used, 997):
        p += sum((x[int(i)] * float(a[i]) for i in order[start:start + 997]), Poly(0.0))
    for start in range(0, used - 1, 1009):
        p += sum((x[i] * x[i + 1] * float(b[i]) for i in range(start, min(start + 1009, used - 1))), Poly(0.0))
    fixed = rng.permutation(n)[: n // 2].tolist()
    mapping = {}
    for k, i in enumerate(fixed):
        mapping[x[i]] = AS_KINDS[k % len(AS_KINDS)](float(rng.choice(IN_DOMAIN[types[i]])))
    for k in range(len(fixed) // 9):
        i = fixed[int(rng.integers(0, len(fixed)))]
        mapping[x[i] + 0] = AS_KINDS[k % len(AS_KINDS)](float(rng.choice(IN_DOMAIN[types[i]])))
    for k in range(outside):
        i = fixed[int(rng.integers(0, len(fixed)))]
        mapping[x[i] + 0] = OUT_OF_DOMAIN[types[i]]
        if k == 0:
            # Out of the domain first, then replaced by a number in it: no warning of its own.
            j = fixed[int(rng.integers(0, len(fixed)))]
            mapping[x[j] + 0] = OUT_OF_DOMAIN[types[j]]
            mapping[x[j] + 0] = float(IN_DOMAIN[types[j]][0])
    return p, mapping


# Digests of the results and of the warnings as the build before the table by bits gave them.
TYPED_DIGESTS = {
    ("binary", 60, 0): ("0ae75358590b0018", "e3b0c44298fc1c14"),
    ("binary", 60, 3): ("4b3a7fc07e149c10", "2acaa298ad7d55d6"),
    ("binary", 20000, 0): ("f92cb8704c950f95", "e3b0c44298fc1c14"),
    ("binary", 20000, 3): ("d59f13fded6ce06d", "9c17806f4782c0d5"),
    ("ising", 60, 0): ("7ad2be37e8011c98", "e3b0c44298fc1c14"),
    ("ising", 60, 3): ("30396a707de70afd", "bdd2ff1113a4d2bb"),
    ("ising", 20000, 0): ("634d9904498ef79a", "e3b0c44298fc1c14"),
    ("ising", 20000, 3): ("a4fa8dd601571270", "116efefd94c1e991"),
    ("binary then integer", 60, 0): ("7c0a7e061566f49d", "e3b0c44298fc1c14"),
    ("binary then integer", 60, 3): ("eeba97acdf6b730c", "471b153cc25b9924"),
    ("binary then integer", 20000, 0): ("b2afa5f7f4e03f64", "e3b0c44298fc1c14"),
    ("binary then integer", 20000, 3): ("26b44585a6975279", "1dd1a146b4d0863d"),
    ("integer then binary", 60, 0): ("24b51ef62538c075", "e3b0c44298fc1c14"),
    ("integer then binary", 60, 3): ("f310a76e5c4d735e", "797bef049bb778f2"),
    ("integer then binary", 20000, 0): ("361dd635e788c0f5", "e3b0c44298fc1c14"),
    ("integer then binary", 20000, 3): ("e996c89f594fa863", "5fdbee9682e70a7c"),
    ("ising then real", 60, 0): ("010c52ea8be8eaa0", "e3b0c44298fc1c14"),
    ("ising then real", 60, 3): ("ffb553642ab23c4d", "79a7d9588e6be380"),
    ("ising then real", 20000, 0): ("7e450df47c10b5e0", "e3b0c44298fc1c14"),
    ("ising then real", 20000, 3): ("1adc8949df1c41c3", "2d167ce8b857bf97"),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("size", [60, 20000])
@pytest.mark.parametrize("outside", [0, 3])
def test_numbers_by_variable_type_are_pinned(layout, size, outside):
    p, mapping = typed_case(layout, size, outside)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = p.substitute(mapping)
    messages = "".join(f"{w.message};" for w in caught).encode()
    assert (len(caught) > 0) == (outside > 0)
    got = (hashlib.sha256(terms_text(result)).hexdigest()[:16], hashlib.sha256(messages).hexdigest()[:16])
    assert got == TYPED_DIGESTS[(layout, size, outside)]


@pytest.mark.parametrize("cubic", [False, True])
@pytest.mark.parametrize("where", [0.0, 0.5, 1.0])
def test_value_of_another_generator_is_refused_in_a_large_polynomial(where, cubic):
    # The large expansion checks each term as it expands it: a value of another generator at any
    # place of the terms raises what a small polynomial raises, before any result (with products
    # of three variables, from the expansion of degree 3 on the pool).
    g, x, p = chain("Binary", 20000, 51)
    if cubic:
        p += (x[:-2] * x[1:-1] * x[2:]).sum()
    y = VariableGenerator().scalar("Binary")
    k = min(int(where * 19999), 19999)
    mapping = {x[i]: 1 - x[i + 1] for i in range(0, 19998, 4)}
    mapping[x[k]] = 1 - y
    with pytest.raises(ValueError) as large:
        p.substitute(mapping)
    with pytest.raises(ValueError) as small:
        (x[k] + 0).substitute({x[k]: 1 - y})
    assert str(large.value) == str(small.value)
