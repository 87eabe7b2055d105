"""Evaluation of arrays of single variables after every kind of change in place of their
elements, and the lifetime of the elements that item access and iteration hand out.

An array of single variables evaluates from the variable ids that its buffer read on an earlier
evaluation; each case below evaluates first (so that the ids are read), changes the elements in
one way, and compares the evaluation with an oracle that reads copies of the elements term by
term, and with the evaluation of a fresh copy of the array."""

import gc
import math
import sys

import numpy as np
import pytest

import orvane
from orvane import Poly, PolyArray, VariableGenerator
from orvane._testing import make_values

N = 200  # enough elements for the array to read its ids


def value_at(p, slots):
    return sum(c * math.prod(slots[i] for i in ids) for ids, c in p.as_dict().items())


def oracle(a, slots):
    """The evaluation from copies of the elements, term by term."""
    flat = [value_at(p, slots) for p in a.flatten().to_list()] if a.size else []
    return np.array(flat, dtype=np.float64).reshape(a.shape)


def check(a, values, slots):
    got = a.evaluate(values)
    np.testing.assert_array_equal(got, oracle(a, slots))
    np.testing.assert_array_equal(got, a.copy().evaluate(values))
    assert not np.signbit(got[got == 0]).any()


# Random values, and values where every id read before a change gives another number than the
# element's new variable does.
@pytest.fixture(params=["random", "apart"])
def case(request):
    gen = VariableGenerator()
    x = gen.array("Binary", N)
    other = gen.array("Binary", N)
    if request.param == "random":
        slots = np.random.default_rng(3).integers(0, 2, 2 * N).astype(np.float64).tolist()
    else:
        slots = [1.0] * N + [0.0] * N
    values = make_values(gen, slots)
    return x, other, values, slots


def through_reference(x, other):
    e = x[3]
    e -= e
    e += other[7]


def through_reference_kept(x, other):
    e = x[5]
    e -= e
    e += other[9]
    return e


def through_iteration(x, other):
    for i, e in enumerate(x):
        if i % 3 == 0:
            e -= e
            e += other[i]


def swap(x, other):
    x[0], x[1] = x[1], x[0]


def through_view_setitem(x, other):
    v = x[10:20]
    v[0] = other[0]


def through_strided_view(x, other):
    x[::2] = other[:N // 2]


def through_reshaped_view(x, other):
    x.reshape(2, N // 2)[1, 0] = other[1]


def through_view_of_view(x, other):
    x.view()[2:4].T[1] = other[2]


def through_view_iteration(x, other):
    for e in x[100:110]:
        e *= 0
        e += other[50]


def fill_view(x, other):
    x[40:60].fill(other[3])


def shape_then_setitem(x, other):
    x.shape = (N // 2, 2)
    x[0, 1] = other[4]
    x.shape = (N,)


CHANGES = {
    "setitem": lambda x, other: x.__setitem__(3, other[5]),
    "setitem number": lambda x, other: x.__setitem__(3, 1.0),
    "setitem slice": lambda x, other: x.__setitem__(slice(0, 5), other[:5]),
    "setitem list": lambda x, other: x.__setitem__(slice(0, 2), [other[1], other[0]]),
    "setitem numpy": lambda x, other: x.__setitem__(slice(0, 3), np.ones(3)),
    "setitem broadcast": lambda x, other: x.__setitem__(slice(None), other[8]),
    "element +=": lambda x, other: x.__setitem__(4, x[4] + 1),
    "reference": through_reference,
    "reference kept": through_reference_kept,
    "iteration": through_iteration,
    "swap": swap,
    "view setitem": through_view_setitem,
    "strided view": through_strided_view,
    "reshaped view": through_reshaped_view,
    "view of view": through_view_of_view,
    "view iteration": through_view_iteration,
    "fill": lambda x, other: x.fill(other[6]),
    "fill view": fill_view,
    "shape then setitem": shape_then_setitem,
}


@pytest.mark.parametrize("change", CHANGES, ids=list(CHANGES))
def test_evaluation_follows_every_change(case, change):
    x, other, values, slots = case
    check(x, values, slots)
    kept = CHANGES[change](x, other)
    check(x, values, slots)
    del kept
    gc.collect()
    check(x, values, slots)


IN_PLACE = {
    "+= number": lambda x, other: x.__iadd__(1),
    "+= array": lambda x, other: x.__iadd__(other),
    "-= poly": lambda x, other: x.__isub__(other[0]),
    "*= list": lambda x, other: x.__imul__([2.0] * len(x)),
    "*= numpy": lambda x, other: x.__imul__(np.full(len(x), 3.0)),
    "/= number": lambda x, other: x.__itruediv__(2),
    "**= 2": lambda x, other: x.__ipow__(2),
    "|= poly": lambda x, other: x.__ior__(other[1]),
    "&= array": lambda x, other: x.__iand__(other),
}


@pytest.mark.parametrize("change", IN_PLACE, ids=list(IN_PLACE))
def test_evaluation_follows_in_place_operators(case, change):
    x, other, values, slots = case
    check(x, values, slots)
    view = x[::-1]
    IN_PLACE[change](x, other)
    check(x, values, slots)
    check(view, values, slots)


@pytest.mark.parametrize("change", ["+= number", "*= numpy", "**= 2"])
def test_in_place_operator_on_a_view_changes_the_base(case, change):
    x, other, values, slots = case
    check(x, values, slots)
    view = x[N // 4:]
    IN_PLACE[change](view, other[N // 4:])
    check(x, values, slots)


def test_reference_changed_after_the_evaluation_that_read_the_ids(case):
    x, other, values, slots = case
    e = x[6]
    check(x, values, slots)
    e -= e
    e += other[11]
    check(x, values, slots)
    del e
    check(x, values, slots)
    f = x[6]
    check(x, values, slots)
    f *= 5
    check(x, values, slots)


def test_elements_kept_from_a_list_change_later(case):
    x, other, values, slots = case
    elements = list(x)
    check(x, values, slots)
    for i in range(0, N, 7):
        elements[i] -= elements[i]  # rebinds the list entry to the same element
        elements[i] += other[i]
    check(x, values, slots)
    del elements
    check(x, values, slots)


@pytest.mark.parametrize("make", [
    lambda x: x,
    lambda x: x.take(list(range(N - 1, -1, -1))),
    lambda x: x.reshape(10, N // 10),
    lambda x: x[N // 2:],
    lambda x: x[::3],
    lambda x: PolyArray(x.to_list()),
])
def test_arrays_of_variables_match_numpy(case, make):
    x, other, values, slots = case
    a = make(x)
    ids = np.array([next(iter(p.as_dict()))[0] for p in a.flatten().to_list()]).reshape(a.shape)
    for _ in range(2):
        np.testing.assert_array_equal(a.evaluate(values), np.asarray(slots)[ids])


@pytest.mark.parametrize("element", [
    lambda v: v * 1.00000000001,  # a variable by the tolerance, not exactly
    lambda v: v * v,
    lambda v: v + 0,
    lambda v: -v,
    lambda v: Poly(1.0),
])
def test_an_element_that_is_not_exactly_a_variable(case, element):
    x, other, values, slots = case
    a = x.copy()
    a[N // 2] = element(x[N // 2])
    for _ in range(2):
        np.testing.assert_array_equal(a.evaluate(values), oracle(a, slots))


def test_negative_zero_and_ising_values():
    gen = VariableGenerator()
    s = gen.array("Ising", N)
    b = gen.array("Binary", N)
    slots = [(-1.0) ** i for i in range(N)] + [-0.0 if i % 2 else 0.0 for i in range(N)]
    values = make_values(gen, slots)
    for a in (s, b):
        for _ in range(2):
            got = a.evaluate(values)
            np.testing.assert_array_equal(got, oracle(a, slots))
            assert not np.signbit(got[got == 0]).any()


def test_values_of_another_generator_are_refused(case):
    x, other, values, slots = case
    x.evaluate(values)
    foreign = make_values(VariableGenerator(), slots)
    with pytest.raises(ValueError):
        x.evaluate(foreign)


# --- lifetime of handed-out elements ---------------------------------------------------------------

def test_elements_outlive_array_and_iterator():
    gen = VariableGenerator()
    x = gen.array("Binary", 5)
    it = iter(x)
    first = next(it)
    rest = list(it)
    item = x[2]
    del x, it
    gc.collect()
    assert [str(p) for p in [first] + rest] == [f"q_{i}" for i in range(5)]
    assert str(item) == "q_2"
    item += 1
    assert str(rest[1]) == "q_2 + 1"


def test_iterated_elements_do_not_keep_the_iterator():
    x = VariableGenerator().array("Binary", 50)
    it = iter(x)
    before = sys.getrefcount(it)
    elements = list(it)
    assert sys.getrefcount(it) == before
    assert len(elements) == 50


def test_many_kept_lists_share_the_elements():
    x = VariableGenerator().array("Binary", 20)
    kept = [list(x) for _ in range(300)]
    assert all(a is b for row in kept for a, b in zip(row, kept[0]))
    x[0] = 1.0
    assert all(str(row[0]) == "1" for row in kept)
    del x
    gc.collect()
    assert str(kept[-1][19]) == "q_{19}"


def test_rows_of_a_matrix_are_views():
    x = VariableGenerator().array("Binary", (3, 4))
    rows = list(x)
    assert all(isinstance(r, PolyArray) and r.shape == (4,) for r in rows)
    rows[1][2] = 7.0
    assert str(x[1, 2]) == "7"
