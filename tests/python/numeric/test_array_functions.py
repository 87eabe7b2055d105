"""The module functions `sum` and `einsum`.

einsum is checked against an explicit loop over every index combination (polynomial operands
made of single variables, sums of terms and constants, numpy operands), against numpy for numeric
operands, and for equal results on one thread and on all threads. sum is checked form by form,
with its deprecation warnings and the fall-back to Python's own sum.
"""

import itertools
import random
import warnings

import numpy as np
import pytest

import orvane
from support.child_interpreter import child_outcome
from support.polys import assert_same_poly, terms

ALLOCATOR_TEXT = "arithmetic operation between polynomials with different variable allocator is invalid"
MIGRATION_TAIL = " Please see the migration guide for details: "


# --- helpers -------------------------------------------------------------------------------------


def elements(array):
    """Row-major list of the elements of a PolyArray (a 0-d array gives one element)."""
    nested = array.to_list()
    if isinstance(nested, orvane.Poly):
        return [nested]
    flat = []

    def walk(x):
        if isinstance(x, list):
            for y in x:
                walk(y)
        else:
            flat.append(x)

    walk(nested)
    return flat


def poly_array(gen, shape, make):
    """A PolyArray of `shape` whose element at index idx is make(idx)."""
    array = gen.array("Binary", shape if shape else (1,))
    if not shape:
        return None
    for idx in itertools.product(*(range(s) for s in shape)):
        array[idx] = make(idx)
    return array


def operand_value(operand, idx):
    if isinstance(operand, np.ndarray):
        return float(operand[idx])
    if operand.ndim == 0:
        return elements(operand)[0]
    return operand[idx]


def reference_einsum(subscripts, operands):
    """The Einstein sum by explicit loops, for inputs that numpy's rules accept."""
    shapes = [tuple(op.shape) for op in operands]
    inputs, _, output = subscripts.partition("->")
    explicit = "->" in subscripts
    groups = inputs.split(",")
    # Ellipsis dimensions, right-aligned to the combined broadcast shape.
    ell = []
    for group, shape in zip(groups, shapes):
        if "..." in group:
            letters = len(group.replace("...", ""))
            before = group.index("...")
            ell.append(shape[before : before + len(shape) - letters])
        else:
            ell.append(())
    m = max((len(e) for e in ell), default=0)
    combined = [1] * m
    for e in ell:
        for j, length in enumerate(e):
            q = m - len(e) + j
            if length != 1:
                combined[q] = length
    labelled = []
    sizes = {}
    for group, shape, e in zip(groups, shapes, ell):
        labels = list(group.split("...")[0])
        if "..." in group:
            labels += [f"#{m - len(e) + j}" for j in range(len(e))]
            labels += list(group.split("...")[1])
        for label, length in zip(labels, shape):
            if length != 1:
                sizes[label] = length
            else:
                sizes.setdefault(label, 1)
        labelled.append(labels)
    if explicit and "..." in output:
        head, tail = output.split("...")
        out = list(head) + [f"#{q}" for q in range(m)] + list(tail)
    elif explicit:
        out = list(output)
    else:
        counts = {}
        for group in groups:
            for c in group.replace("...", ""):
                counts[c] = counts.get(c, 0) + 1
        out = [f"#{q}" for q in range(m)] + sorted(c for c, k in counts.items() if k == 1)
    summed = [label for label in sizes if label not in out]
    out_shape = tuple(sizes[label] for label in out)
    result = {}
    for out_idx in itertools.product(*(range(s) for s in out_shape)):
        total = 0
        for sum_idx in itertools.product(*(range(sizes[label]) for label in summed)):
            at = dict(zip(out, out_idx))
            at.update(zip(summed, sum_idx))
            product = 1.0
            for operand, labels, shape in zip(operands, labelled, shapes):
                idx = tuple(0 if length == 1 else at[label] for label, length in zip(labels, shape))
                product = product * operand_value(operand, idx)
            total = total + product
        result[out_idx] = total
    return out_shape, result


def check_einsum(subscripts, operands):
    out_shape, expected = reference_einsum(subscripts, operands)
    actual = orvane.einsum(subscripts, *operands)
    if out_shape == ():
        assert isinstance(actual, orvane.Poly)
        assert_same_poly(actual, expected[()])
    else:
        assert isinstance(actual, orvane.PolyArray)
        assert tuple(actual.shape) == out_shape
        for idx, value in zip(itertools.product(*(range(s) for s in out_shape)), elements(actual)):
            assert_same_poly(value, expected[idx])
    return actual


def random_case(rng, gen_types):
    """Subscripts and operand shapes: 1 to 3 operands, repeated letters, ellipses with stretched
    dimensions, implicit, explicit and scalar outputs."""
    letters = "abcde"
    size = {c: rng.randint(1, 3) for c in letters}
    count = rng.randint(1, 3)
    use_ellipsis = rng.random() < 0.35
    ell_shape = [rng.randint(1, 3) for _ in range(rng.randint(0, 2))]
    groups, shapes = [], []
    for _ in range(count):
        ndim = rng.randint(0, 3)
        group = [rng.choice(letters) for _ in range(ndim)]
        shape = [size[c] if rng.random() < 0.85 else 1 for c in group]
        # a letter repeated within a group must have one length there
        for i, c in enumerate(group):
            for j in range(i):
                if group[j] == c:
                    shape[i] = shape[j]
        text = "".join(group)
        if use_ellipsis and rng.random() < 0.8:
            k = rng.randint(0, len(ell_shape))
            mine = [length if rng.random() < 0.7 else 1 for length in ell_shape[len(ell_shape) - k :]]
            pos = rng.randint(0, len(group))
            text = "".join(group[:pos]) + "..." + "".join(group[pos:])
            shape = shape[:pos] + mine + shape[pos:]
        groups.append(text)
        shapes.append(tuple(shape))
    mode = rng.choice(["implicit", "explicit", "scalar"])
    subscripts = ",".join(groups)
    present = sorted({c for g in groups for c in g if c.isalpha()})
    has_ellipsis = any("..." in g for g in groups)
    if mode == "explicit":
        out = rng.sample(present, rng.randint(0, len(present)))
        if has_ellipsis:
            out.insert(rng.randint(0, len(out)), "...")
        subscripts += "->" + "".join(out)
    elif mode == "scalar" and not has_ellipsis:
        subscripts += "->"
    return subscripts, shapes


def make_operands(rng, gen, shapes, kinds):
    operands = []
    for shape, kind in zip(shapes, kinds):
        if kind == "numeric":
            operands.append(np.array(np.random.default_rng(rng.randint(0, 10**6)).integers(-3, 4, shape), dtype=float))
        elif kind == "variables":
            operands.append(gen.array(rng.choice(["Binary", "Ising", "Integer"]), shape))
        else:
            x = gen.array("Binary", (3,)).to_list()
            operands.append(
                poly_array(gen, shape, lambda idx: (sum(idx) + 1) * x[sum(idx) % 3] + x[(sum(idx) + 1) % 3] - 1)
                if shape
                else gen.array("Binary", ())
            )
    return operands


# --- einsum against explicit loops -------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(150))
def test_random_subscripts_match_loops(seed):
    rng = random.Random(seed)
    gen = orvane.VariableGenerator()
    subscripts, shapes = random_case(rng, gen)
    kinds = [rng.choice(["numeric", "variables", "variables", "general"]) for _ in shapes]
    if all(k == "numeric" for k in kinds):
        kinds[0] = "variables"
    operands = make_operands(rng, gen, shapes, kinds)
    check_einsum(subscripts, operands)


@pytest.mark.parametrize("seed", range(40))
def test_numeric_operands_match_numpy(seed):
    rng = random.Random(1000 + seed)
    subscripts, shapes = random_case(rng, None)
    operands = [np.random.default_rng(seed + k).integers(-3, 4, s).astype(float) for k, s in enumerate(shapes)]
    expected = np.einsum(subscripts, *operands)
    actual = orvane.einsum(subscripts, *operands)
    if np.ndim(expected) == 0:
        assert isinstance(actual, orvane.Poly)
        assert_same_poly(actual, float(expected))
    else:
        assert tuple(actual.shape) == expected.shape
        for value, e in zip(elements(actual), expected.ravel()):
            assert_same_poly(value, float(e))


@pytest.mark.parametrize(
    "subscripts, shapes",
    [
        ("i", [(3,)]),
        ("ij->ji", [(2, 3)]),
        ("ii", [(3, 3)]),
        ("ii->i", [(3, 3)]),
        ("i,i", [(3,), (3,)]),
        ("ij,jk", [(2, 3), (3, 2)]),
        ("Ba", [(2, 3)]),
        ("ba", [(2, 3)]),
        ("i->...", [(3,)]),
        ("...i,...i", [(2, 1, 3), (4, 3)]),
        ("i...,j...->ij...", [(2, 3, 1), (2, 1, 4)]),
        ("ij,j->i", [(3, 1), (4,)]),
        ("i,j->ij", [(3,), (2,)]),
    ],
)
def test_edge_subscripts_match_loops(subscripts, shapes):
    gen = orvane.VariableGenerator()
    check_einsum(subscripts, [gen.array("Binary", s) for s in shapes])


def test_implicit_output_orders_capitals_first():
    gen = orvane.VariableGenerator()
    a = gen.array("Binary", (2, 3))
    copy = orvane.einsum("Ba", a)
    transposed = orvane.einsum("ba", a)
    assert tuple(copy.shape) == (2, 3)
    assert tuple(transposed.shape) == (3, 2)
    assert_same_poly(transposed.to_list()[2][1], a.to_list()[1][2])


def test_scalar_operands():
    gen = orvane.VariableGenerator()
    p = gen.array("Binary", ())
    x = elements(p)[0]
    assert_same_poly(orvane.einsum("", p), x)
    assert_same_poly(orvane.einsum("->", p), x)
    assert_same_poly(orvane.einsum(",", p, np.array(3.0)), 3 * x)
    assert_same_poly(orvane.einsum(",", np.array(2.0), np.array(3.0)), 6.0)
    assert terms(orvane.einsum(",", np.array(1e-6), np.array(1e-6))) == {}


def test_squares_reduce_by_variable_type():
    gen = orvane.VariableGenerator()
    b = gen.array("Binary", (3,))
    s = gen.array("Ising", (3,))
    assert_same_poly(orvane.einsum("i,i", b, b), orvane.einsum("i", b).to_list()[0] + b.to_list()[1] + b.to_list()[2])
    assert_same_poly(orvane.einsum("i,i", s, s), 3.0)


@pytest.mark.parametrize("kind", ["variables", "general"])
def test_tiny_numeric_factor_removes_product(kind):
    gen = orvane.VariableGenerator()
    if kind == "variables":
        a = gen.array("Binary", (2,))
    else:
        x = gen.array("Binary", (2,)).to_list()
        a = poly_array(gen, (2,), lambda idx: x[idx[0]] + 1)
    result = orvane.einsum("i,i", a, np.array([1e-11, 2.0]))
    assert_same_poly(result, 2 * a.to_list()[1])


def test_numeric_only_entries_follow_the_zero_rule():
    m = np.array([[1.0, -1.0], [2.0, 0.5]])
    v = np.array([1.0, 1.0 + 1e-12])
    result = orvane.einsum("ij,j->i", m, v)
    assert terms(result.to_list()[0]) == {}
    assert_same_poly(result.to_list()[1], 2.5)


def test_empty_operands():
    gen = orvane.VariableGenerator()
    out = orvane.einsum("ij,jk->ik", np.zeros((2, 0)), np.zeros((0, 3)))
    assert tuple(out.shape) == (2, 3)
    assert all(terms(e) == {} for e in elements(out))
    assert terms(orvane.einsum("i,i", np.zeros(0), np.zeros(0))) == {}
    # The zero result comes before the allocator check.
    other = orvane.VariableGenerator()
    assert terms(orvane.einsum("i,j->", gen.array("Binary", (0,)), other.array("Binary", (2,)))) == {}
    assert tuple(orvane.einsum("i,j", gen.array("Binary", (0,)), other.array("Binary", (2,))).shape) == (0, 2)


def test_integer_and_float32_operands_read_as_float64():
    gen = orvane.VariableGenerator()
    q = gen.array("Binary", (3,))
    for dtype in (np.int64, np.int32, np.int8, np.uint16, np.bool_, np.float32):
        w = np.array([1, 0, 1], dtype=dtype)
        assert_same_poly(orvane.einsum("i,i", w, q), q.to_list()[0] + q.to_list()[2])


def test_same_array_twice_and_views():
    gen = orvane.VariableGenerator()
    n = 4
    q = gen.array("Binary", (n + 1, n))
    q[-1, :] = q[0, :]
    d = np.arange(n * n, dtype=float).reshape(n, n)
    check_einsum("ij,ki,kj->", [d, q[:-1], q[1:]])
    check_einsum("ij,ij", [q, q])


# --- threads ----------------------------------------------------------------------------------------


def thread_cases():
    gen = orvane.VariableGenerator()
    n = 24
    q = gen.array("Binary", (n + 1, n))
    q[-1, :] = q[0, :]
    d = np.random.default_rng(7).integers(0, 9, (n, n)).astype(float)
    x = gen.array("Integer", (3,)).to_list()
    g = poly_array(gen, (n, 3), lambda idx: (idx[0] % 5 + 1) * x[idx[1]] + x[(idx[1] + 1) % 3] - 2)
    a = gen.array("Binary", (40, 30))
    return [
        ("ij,ki,kj->", [d, q[:-1], q[1:]]),  # full contraction, two monomial operands
        ("ik,kj->ij", [a, np.ones((30, 16))]),  # array case, one monomial operand
        ("ij,kj->ik", [g, g]),  # array case, general products
        ("ij,kj->", [g, g]),  # full contraction, general products
        ("ij,jk->ik", [np.ones((40, 30)), np.ones((30, 5))]),  # numbers only
    ]


def test_one_thread_and_all_threads_agree(restore_threads):
    cases = thread_cases()
    orvane.set_num_threads(1)
    single = [orvane.einsum(s, *ops) for s, ops in cases]
    orvane.set_num_threads(0)
    parallel = [orvane.einsum(s, *ops) for s, ops in cases]
    for a, b in zip(single, parallel):
        if isinstance(a, orvane.Poly):
            assert terms(a) == terms(b)
        else:
            assert [terms(e) for e in elements(a)] == [terms(e) for e in elements(b)]
    check_einsum(*cases[0])


# --- einsum errors --------------------------------------------------------------------------------------

DOT = "einstein sum subscripts string contains a '.' that is not part of an ellipsis('...')"
DOT_BLANK = "einstein sum subscripts string contains a '.' that is not part of an ellipsis ('...')"
OUT_NO_ELLIPSIS = (
    "output has more dimensions than subscripts given in einstein sum, but no '...' ellipsis provided to "
    "broadcast the extra dimensions."
)
OPERAND_NO_ELLIPSIS = (
    "operand has more dimensions than subscripts given in einstein sum, but no '...' ellipsis provided to "
    "broadcast the extra dimensions."
)
REMAPPED = "operands could not be broadcast together with remapped shapes"


@pytest.mark.parametrize(
    "subscripts, shapes, message",
    [
        ("a..b", [(2, 2)], DOT),
        ("a....b", [(2, 2)], DOT),
        ("ab..", [(2, 2)], DOT),
        ("......", [(2, 2)], DOT),
        ("...->......", [(2,)], DOT_BLANK),
        ("i,i->ii", [(2,), (2,)], "einstein sum subscripts string includes output subscript 'i' multiple times"),
        ("i->j", [(2,)], "einstein sum subscripts string included output subscript 'j' which never appeared in an input"),
        ("i,j->i,j", [(2,), (2,)], "invalid subscript ',' in einstein sum subscripts string, subscripts must be letters"),
        ("i1", [(2, 2)], "invalid subscript '1' in einstein sum subscripts string, subscripts must be letters"),
        ("i->i->i", [(2,)], "invalid subscript '-' in einstein sum subscripts string, subscripts must be letters"),
        ("i...->i", [(2,)], OUT_NO_ELLIPSIS),
        ("i,j", [(2,)], "fewer operands provided to einstein sum function than specified in the subscripts string"),
        ("i", [(2,), (2,)], "more operands provided to einstein sum function than specified in the subscripts string"),
        ("ij...", [(2,)], "einstein sum subscripts string contains too many subscripts for operand 0"),
        ("i,ij", [(2,), (2,)], "einstein sum subscripts string contains too many subscripts for operand 1"),
        ("i", [(2, 2)], OPERAND_NO_ELLIPSIS),
        ("i,i", [(3,), (4,)], REMAPPED),
        ("...,...", [(2, 3), (4, 3)], REMAPPED),
    ],
)
def test_einsum_errors(subscripts, shapes, message):
    gen = orvane.VariableGenerator()
    operands = [gen.array("Binary", s) for s in shapes]
    with pytest.raises(ValueError) as info:
        orvane.einsum(subscripts, *operands)
    assert str(info.value) == message


# A subscript outside ASCII is named whole in the error, whatever its length in UTF-8 (each case in
# a child interpreter under a time limit, as a malformed message may fail in unforeseen ways).
@pytest.mark.parametrize("subscripts, shapes, character", [
    ("i\u00e9", [(2, 2)], "\u00e9"),
    ("\u00e9", [(2,)], "\u00e9"),
    ("i,\u20ac", [(2,), (2,)], "\u20ac"),
    ("i->\u65e5", [(2,)], "\u65e5"),
    ("ij->i\U0001d456", [(2, 2)], "\U0001d456"),
    ("i\u00dfj", [(2, 2)], "\u00df"),
])
def test_einsum_non_ascii_subscript(subscripts, shapes, character):
    setup = f"import orvane\ngen = orvane.VariableGenerator()\noperands = [gen.array('Binary', s) for s in {shapes!r}]"
    message = f"invalid subscript '{character}' in einstein sum subscripts string, subscripts must be letters"
    assert child_outcome(setup, f"orvane.einsum({subscripts!r}, *operands)") == ("ValueError", message)


def test_broadcast_dimension_limit():
    gen = orvane.VariableGenerator()
    ok = orvane.einsum("...", gen.array("Binary", (1,) * 63))
    assert tuple(ok.shape) == (1,) * 63
    with pytest.raises(RuntimeError) as info:
        orvane.einsum("...,...", np.zeros((1,) * 32), np.zeros((1,) * 64))
    assert str(info.value) == ""


@pytest.mark.parametrize("bad", [[1.0, 2.0], 3.0, "ab"])
def test_einsum_invalid_operand(bad):
    gen = orvane.VariableGenerator()
    with pytest.raises(TypeError, match=r"^invalid data type for einsum$"):
        orvane.einsum("i,i", gen.array("Binary", (2,)), bad)


def test_einsum_poly_operand_and_no_operand():
    gen = orvane.VariableGenerator()
    x = elements(gen.array("Binary", ()))[0]
    with pytest.raises(TypeError, match=r"^invalid data type for einsum$"):
        orvane.einsum("", x)
    with pytest.raises(TypeError) as info:
        orvane.einsum("i...j.")
    assert str(info.value) == "must specify the einstein sum subscripts string and at least one operand"
    with pytest.raises(TypeError):
        orvane.einsum(1, np.zeros(2))


def test_einsum_different_allocators():
    a = orvane.VariableGenerator().array("Binary", (2,))
    b = orvane.VariableGenerator().array("Binary", (2,))
    with pytest.raises(ValueError, match=ALLOCATOR_TEXT):
        orvane.einsum("i,i", a, b)
    with pytest.raises(ValueError, match=ALLOCATOR_TEXT):
        orvane.einsum("i,j->ij", a, b)


# --- sum of lists and iterators ---------------------------------------------------------------------------


@pytest.fixture
def xs():
    gen = orvane.VariableGenerator()
    return elements(gen.array("Binary", (4,)))


def test_sum_list_and_iterator(xs):
    expected = xs[0] + xs[1] + 2 * xs[2] + xs[3]
    items = [xs[0], xs[1], xs[2], xs[2], xs[3]]
    assert_same_poly(orvane.sum(items), expected)
    assert_same_poly(orvane.sum(iter(items)), expected)
    assert_same_poly(orvane.sum(p for p in items), expected)
    assert_same_poly(orvane.sum(map(lambda p: p, items)), expected)


def test_sum_large_list_of_quadratics(xs):
    gen = orvane.VariableGenerator()
    v = elements(gen.array("Binary", (30,)))
    items = [(i + 1) * v[i] * v[j] + v[j] for i in range(30) for j in range(30) if i != j]
    expected = {}
    for i in range(30):
        for j in range(30):
            if i != j:
                key = tuple(sorted((i, j)))
                expected[key] = expected.get(key, 0) + i + 1
                expected[(j,)] = expected.get((j,), 0) + 1
    assert terms(orvane.sum(items)) == pytest.approx(expected)


def test_sum_edge_results(xs):
    assert orvane.sum([]) == 0 and type(orvane.sum([])) is int
    assert orvane.sum(iter([])) == 0
    one = orvane.sum([xs[0]])
    assert one is not xs[0]
    assert_same_poly(one, xs[0])
    assert orvane.sum([1, 2.5]) == 3.5
    assert_same_poly(orvane.sum([xs[0], 1, 2]), xs[0] + 3)
    assert_same_poly(orvane.sum([1, xs[0], 2.0, xs[1]]), xs[0] + xs[1] + 3)


def test_sum_different_allocators(xs):
    other = elements(orvane.VariableGenerator().array("Binary", (1,)))[0]
    with pytest.raises(ValueError, match=ALLOCATOR_TEXT):
        orvane.sum([xs[0], other])


def test_sum_falls_back_to_python_sum(xs):
    assert orvane.sum((1, 2), start=10) == 13
    assert orvane.sum((1, 2)) == 3
    assert_same_poly(orvane.sum((xs[0], xs[1])), xs[0] + xs[1])
    assert_same_poly(orvane.sum([xs[0], xs[1]], start=1), xs[0] + xs[1] + 1)
    assert_same_poly(orvane.sum([xs[0], xs[1]], 1), xs[0] + xs[1] + 1)
    assert orvane.sum({1, 2, 3}) == 6
    assert orvane.sum(np.array([1.0, 2.0])) == 3.0


def test_sum_gathers_constraints(xs):
    c1 = orvane.less_equal(xs[0] + xs[1], 1)
    c2 = orvane.one_hot(xs[2] + xs[3])
    listed = orvane.ConstraintList([orvane.equal_to(xs[0], 0), orvane.equal_to(xs[1], 1)])
    for total in (orvane.sum([c1, c2]), orvane.sum(iter([c1, c2]))):
        assert isinstance(total, orvane.ConstraintList)
        assert [a is b for a, b in zip(total, [c1, c2])] == [True, True]
    total = orvane.sum([c1, listed, c2])
    assert len(total) == 4 and total[0] is c1 and total[1] is listed[0] and total[2] is listed[1] and total[3] is c2
    assert len(orvane.sum(c for c in [listed, listed])) == 4
    assert len(listed) == 2
    # Other elements join at Python level: a ConstraintList takes no int.
    with pytest.raises(TypeError):
        orvane.sum([c1, 1])


# --- mapped sums and the deprecated forms -------------------------------------------------------------------


def test_sum_mapped(xs):
    expected = xs[0] + xs[1] + xs[2]
    assert_same_poly(orvane.sum([0, 1, 2], lambda i: xs[i]), expected)
    assert_same_poly(orvane.sum((0, 1, 2), lambda i: xs[i]), expected)
    assert_same_poly(orvane.sum(range(3), lambda i: xs[i]), expected)
    assert_same_poly(orvane.sum({0, 1, 2}, lambda i: xs[i]), expected)
    assert_same_poly(orvane.sum((i for i in range(3)), lambda i: xs[i]), expected)
    assert_same_poly(orvane.sum(iter([0, 1, 2]), lambda i: xs[i]), expected)
    empty = orvane.sum([], lambda i: xs[i])
    assert isinstance(empty, orvane.Poly) and terms(empty) == {}


def test_sum_mapped_errors(xs):
    with pytest.raises(KeyError):
        orvane.sum([0, 1], lambda i: {0: xs[0]}[i])
    with pytest.raises(RuntimeError):
        orvane.sum([1], lambda i: 5)
    # None passes as func in the converting pass and fails only when it would be called.
    with pytest.raises(RuntimeError):
        orvane.sum([1], None)
    assert terms(orvane.sum([], None)) == {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(RuntimeError):
            orvane.sum(2, None)
        assert terms(orvane.sum(0, None)) == {}
    other = elements(orvane.VariableGenerator().array("Binary", (1,)))[0]
    with pytest.raises(ValueError, match=ALLOCATOR_TEXT):
        orvane.sum([0, 1], lambda i: xs[0] if i == 0 else other)


def deprecation_text(form):
    return (
        f"orvane.sum({form}) is deprecated since orvane v1.0.0 and will no longer support in the near future.\n"
        f"Use orvane.sum(iterable, func) instead.{MIGRATION_TAIL}"
    )


@pytest.mark.parametrize(
    "args, form, visited",
    [
        ((3,), "start, func", [0, 1, 2]),
        ((1, 4), "start, stop, func", [1, 2, 3]),
        ((0, 10, 3), "start, stop, step, func", [0, 3, 6, 9]),
        ((10, 0, -3), "start, stop, step, func", [10, 7, 4, 1]),
        ((0, 1, 5), "start, stop, step, func", [0]),
        ((0,), "start, func", []),
        ((-2,), "start, func", []),
        ((4, 1), "start, stop, func", []),
        ((5, 0, 1), "start, stop, step, func", []),
        ((0, 5, -1), "start, stop, step, func", []),
    ],
)
def test_sum_deprecated_ranges(args, form, visited):
    gen = orvane.VariableGenerator()
    v = elements(gen.array("Integer", (12,)))
    seen = []

    def func(i):
        seen.append(i)
        return (i + 1) * v[i]

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = orvane.sum(*args, func)
    assert seen == visited
    assert len(caught) == 1 and caught[0].category is DeprecationWarning
    text = str(caught[0].message)
    assert text.startswith(deprecation_text(form)) and text.endswith("/docs/orvane/v1/migration.html")
    expected = {(i,): float(i + 1) for i in visited}
    assert terms(result) == expected


def test_sum_deprecated_zero_step():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match=r"^'step' must not be zero$"):
            orvane.sum(0, 3, 0, lambda i: i)
    assert len(caught) == 1 and caught[0].category is DeprecationWarning


def test_sum_deprecated_warning_as_error():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeError, match="Unknown internal error occurred"):
            orvane.sum(3, lambda i: i)


# --- sum of a PolyArray ---------------------------------------------------------------------------------------


def test_sum_of_poly_array():
    gen = orvane.VariableGenerator()
    a = gen.array("Binary", (2, 3))
    everything = sum(elements(a)[1:], elements(a)[0])
    assert_same_poly(orvane.sum(a), everything)
    assert_same_poly(orvane.sum(a, None), everything)
    assert_same_poly(orvane.sum(a, axis=None), everything)
    rows = orvane.sum(a, 1)
    assert tuple(rows.shape) == (2,)
    assert_same_poly(rows.to_list()[1], sum(a.to_list()[1][1:], a.to_list()[1][0]))
    assert_same_poly(orvane.sum(a, (0, 1)), everything)
    assert tuple(orvane.sum(a, ()).shape) == (2, 3)
    with pytest.raises(TypeError) as info:
        orvane.sum(a, (0, "x"))
    assert str(info.value) == "argument (0, 'x') cannot be interpreted as axes"
    assert terms(orvane.sum(gen.array("Binary", (0,)))) == {}
