"""Indexing, assignment, views, iteration and shape operations of PolyArray, with numpy as the
oracle: every element is the constant id + 1 (or a distinct variable), and the ids of a result
must be what numpy gives on the integer array of ids."""

import copy
import gc
import logging

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import orvane
from orvane import PolyArray
from support.child_interpreter import child_outcome

INVALID_INDEX = ("only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean "
                 "arrays are valid indices")
REPORTED_COPY = "Incompatible shape for in-place modification; returning copy"


def make(shape):
    """A PolyArray of constants 1..n and the numpy array of the same ids."""
    ids = np.asarray(np.arange(int(np.prod(shape, dtype=np.int64))).reshape(shape) + 1)
    return PolyArray(ids.astype(np.float64)), ids


def values(x):
    """The constants of a Poly or PolyArray as a numpy array of its shape."""
    if isinstance(x, orvane.Poly):
        return np.array(float(x))
    return np.array([float(p) for p in x.flatten()], dtype=np.float64).reshape(x.shape)


def same(result, expected):
    expected = np.asarray(expected)
    got = values(result)
    assert got.shape == expected.shape
    assert np.array_equal(got, expected)


def variables(shape):
    gen = orvane.VariableGenerator()
    q = gen.array("Binary", shape)
    ids = np.array([p.id for p in q.flatten()], dtype=np.int64).reshape(shape)
    return q, ids


def variable_ids(x):
    if isinstance(x, orvane.Poly):
        return np.array(x.id)
    return np.array([p.id for p in x.flatten()], dtype=np.int64).reshape(x.shape)


# --- item access --------------------------------------------------------------------------------

E = Ellipsis
INDEX_TABLE = [
    ((3, 4), (1, 2)), ((3, 4), (-2, -2)), ((3, 4), 1), ((3, 4), (1, slice(None))), ((3, 4), (1, E)),
    ((3, 4), (slice(None), 0)), ((3, 4), (E, 0)), ((3, 4), (1, None)), ((3, 4), None), ((3, 4), ()),
    ((3, 4), E), ((3, 4), slice(None)), ((3, 4), slice(None, None, -1)), ((3, 4), (1, 2, E)),
    ((3, 4), slice(5, 9)), ((3, 4), (slice(None), slice(None, None, 2))), ((3, 4), slice(10, 0, -1)),
    ((3, 4), slice(2, 1)), ((3, 4), (None, 0, None, 0)), ((3, 4), -1), ((3, 4), True), ((3, 4), False),
    ((3, 4), (slice(1, None), slice(None, None, -2))), ((2, 3, 4), (E, 1)), ((2, 3, 4), (0, E, None)),
    ((2, 3, 4), (slice(None), 1, slice(None, None, 3))), ((2, 3, 4), (None, E, None)),
    ((2, 3, 4), (slice(-1, -3, -1), None, 2)), ((5,), 3), ((5,), (3,)), ((5,), slice(-2, None)),
    ((5,), slice(None, None, -3)), ((5,), (None, E)), ((1,), 0), ((1, 1), (0, 0)), ((0, 3), slice(None)),
    ((0, 3), (E, 1)), ((3, 0), 1), ((), ()), ((), E), ((), None), ((2, 3, 4), (np.int64(1), -1)),
    ((3, 4), np.int32(2)),
]


@pytest.mark.parametrize("shape,key", INDEX_TABLE)
def test_getitem_matches_numpy(shape, key):
    a, ids = make(shape)
    expected = ids[key] if not isinstance(key, (bool, np.bool_)) else ids[int(key)]
    result = a[key]
    if np.ndim(expected) == 0 and isinstance(result, orvane.Poly):
        assert float(result) == expected
    else:
        assert isinstance(result, PolyArray)
        same(result, expected)


def test_single_elements_are_polys_and_full_keys_with_ellipsis_are_views():
    a, _ = make((3, 4))
    assert isinstance(a[1, 2], orvane.Poly)
    assert isinstance(a[1, 2, ...], PolyArray) and a[1, 2, ...].shape == ()
    b, _ = make((5,))
    assert isinstance(b[2], orvane.Poly) and isinstance(b[(2,)], orvane.Poly)
    c = PolyArray(np.array(7.0))
    assert isinstance(c[()], orvane.Poly) and float(c[()]) == 7.0
    assert c[...].shape == () and c[None].shape == (1,)


@st.composite
def shapes_and_keys(draw):
    shape = tuple(draw(st.lists(st.integers(0, 4), min_size=0, max_size=4)))
    entries = []
    axis = 0
    ellipsis = False
    for _ in range(draw(st.integers(0, len(shape) + 2))):
        kind = draw(st.sampled_from(["int", "slice", "none", "ellipsis"]))
        if kind == "none":
            entries.append(None)
        elif kind == "ellipsis" and not ellipsis:
            ellipsis = True
            entries.append(Ellipsis)
            axis = len(shape) - sum(1 for e in entries if e is not None and e is not Ellipsis)
        elif axis < len(shape) and kind == "int" and shape[axis] > 0:
            entries.append(draw(st.integers(-shape[axis], shape[axis] - 1)))
            axis += 1
        elif axis < len(shape):
            bound = st.one_of(st.none(), st.integers(-7, 7))
            step = draw(st.one_of(st.none(), st.integers(-3, 3).filter(lambda s: s != 0)))
            entries.append(slice(draw(bound), draw(bound), step))
            axis += 1
    return shape, tuple(entries)


@settings(max_examples=300, deadline=None)
@given(shapes_and_keys())
def test_getitem_random_keys(case):
    shape, key = case
    a, ids = make(shape)
    try:
        expected = ids[key]
    except IndexError as e:
        with pytest.raises(IndexError) as info:
            a[key]
        assert str(info.value) == str(e)
        return
    result = a[key]
    if isinstance(result, orvane.Poly):
        assert np.ndim(expected) == 0 and float(result) == expected
    else:
        same(result, expected)


@pytest.mark.parametrize("shape,key", [
    ((3, 4), (1, 9)), ((3, 4), (E, -5)), ((3, 4), (0, 0, 0)), ((3, 4), (E, 0, E)), ((3, 4), -4),
    ((3, 4), 3), ((3, 4), (0, 1.0)), ((3, 4), (0, [1, 2])), ((2, 3), (slice(None), slice(None), None, 0)),
])
def test_index_errors_use_numpy_texts(shape, key):
    a, ids = make(shape)
    try:
        ids[key]
        expected = INVALID_INDEX  # numpy takes lists as advanced indices; they are refused here
    except IndexError as e:
        expected = str(e)
    with pytest.raises(IndexError) as got:
        a[key]
    assert str(got.value) == expected


def test_index_error_order_and_zero_dimensional_tuples():
    a, _ = make((3, 4))
    # the second ellipsis is found by the first scan, before any entry is converted
    with pytest.raises(IndexError, match=r"^an index can only have a single ellipsis \('\.\.\.'\)$"):
        a[..., 1.5, ...]
    c = PolyArray(np.array(1.0))
    with pytest.raises(IndexError, match=r"^too many indices for array: array is 0-dimensional, but 1 were indexed$"):
        c[(0,)]


@pytest.mark.parametrize("key", [0, slice(None)])
def test_zero_dimensional_refuses_single_keys(key):
    c = PolyArray(np.array(1.0))
    with pytest.raises(IndexError, match=r"^too many indices for array: array is 0-dimensional, but 1 were indexed$"):
        c[key]


@pytest.mark.parametrize("key", [1.0, [0, 1], np.array([0, 1]), "a"])
def test_unsupported_lone_keys_are_type_errors(key):
    a, _ = make((3, 4))
    with pytest.raises(TypeError):
        a[key]


def test_zero_step_raises_the_interpreters_error():
    a, _ = make((3, 4))
    with pytest.raises(ValueError, match="slice step cannot be zero"):
        a[::0]
    with pytest.raises(ValueError, match="slice step cannot be zero"):
        a[0, ::0]
    # entries to the left fail first
    with pytest.raises(IndexError, match="index 7 is out of bounds for axis 0 with size 3"):
        a[7, ::0]


def test_elements_are_references_and_views_share():
    q, _ = variables((3, 4))
    p = q[0, 0]
    q[0, 0] = 5
    assert float(p) == 5.0
    v = q[:, ::2]
    assert v.shape == (3, 2)
    x = orvane.VariableGenerator().scalar("Binary")
    v[0, 1] = x
    assert q[0, 2] == x
    r = q[::-1]
    r[0, 0] = 7
    assert float(q[2, 0]) == 7.0


def test_views_keep_their_source_alive():
    a, ids = make((3, 4))
    v = a[1:]
    w = v[1:]
    row = a[1]
    element = a[2, 3]
    del a, v
    gc.collect()
    same(w, ids[2:])
    same(row, ids[1])
    assert float(element) == 12.0


def test_copies_of_views_keep_storage_alive():
    a, ids = make((3, 4))
    v = copy.copy(a[1])  # the copy has its own elements
    t = a.T.view()
    del a
    gc.collect()
    same(v, ids[1])
    same(t, ids.T)


# --- item assignment ------------------------------------------------------------------------------

SET_TABLE = [
    ((3, 4), 1, 9.0), ((3, 4), (slice(None), 0), [100, 200, 300]), ((3, 4), slice(None), [[1], [2], [3]]),
    ((3, 4), E, 1.5), ((3, 4), slice(5, 9), 1.5), ((3, 4), (slice(None), slice(None, None, -1)), np.arange(4.0)),
    ((2, 3, 4), (E, 1), np.arange(2.0).reshape(2, 1)), ((2, 3, 4), (0, None), np.ones((1, 3, 4))),
    ((5,), slice(1, None, 2), [7, 8]), ((5,), 0, 3), ((5,), 0, 0), ((5,), 0, np.array([5.0])),
    ((5,), 0, np.array(6, dtype=np.int8)), ((3, 4), (1, 2), True), ((3, 4), (0, slice(None)), np.uint16(4)),
]


@pytest.mark.filterwarnings("ignore:Conversion of an array with ndim:DeprecationWarning")  # numpy's side only
@pytest.mark.parametrize("shape,key,value", SET_TABLE)
def test_setitem_matches_numpy(shape, key, value):
    a, ids = make(shape)
    expected = ids.astype(np.float64)
    expected[key] = value
    a[key] = value
    same(a, expected)


@settings(max_examples=200, deadline=None)
@given(shapes_and_keys(), st.floats(-5, 5, allow_nan=False))
def test_setitem_random_keys(case, value):
    shape, key = case
    a, ids = make(shape)
    expected = ids.astype(np.float64)
    value = round(value, 3)
    try:
        expected[key] = value
    except IndexError:
        return
    a[key] = value
    same(a, expected)


def test_setitem_from_polyarray_and_overlapping_views():
    b, ids = variables((3,))
    b[1:] = b[:-1]
    assert variable_ids(b).tolist() == [ids[0], ids[0], ids[1]]
    a, ids = make((4, 4))
    expected = ids.astype(np.float64)
    a[1:, :] = a[:-1, ::-1]
    expected[1:, :] = expected[:-1, ::-1].copy()
    same(a, expected)
    a, ids = make((3, 3))
    a[...] = a.T
    same(a, ids.T)


def test_setitem_copies_the_poly():
    q, _ = variables((3, 4))
    x = orvane.VariableGenerator().scalar("Binary")
    q[1] = x
    x += 1
    for p in q[1]:
        assert p != x and p.id >= 0


def test_zero_dimensional_selection_accepts_a_zero_dimensional_array():
    a, _ = make((3, 4))
    p = PolyArray(np.array(9.0))
    a[0, 0, ...] = p
    assert float(a[0, 0]) == 9.0
    with pytest.raises(ValueError, match=r"^setting an array element with a sequence\.$"):
        a[0, 0] = p


@pytest.mark.parametrize("shape,key,value,message", [
    ((5,), 0, [5], "setting an array element with a sequence."),
    ((5,), 0, "b[0:1]", "setting an array element with a sequence."),
    ((5,), 0, np.array([1.0, 2.0]), "setting an array element with a sequence."),
    ((3, 4), slice(0, 2), np.ones((1, 2, 4)), "could not broadcast input array from shape (1, 2, 4) into shape (2, 4)"),
    ((3, 4), slice(0, 2), np.ones(3), "could not broadcast input array from shape (3) into shape (2, 4)"),
    ((3, 4), slice(0, 2), [[1, 2, 3]], "could not broadcast input array from shape (1, 3) into shape (2, 4)"),
    ((3, 4), (0, 0, E), [1, 2], "could not broadcast input array from shape (2) into shape ()"),
])
def test_setitem_errors_leave_the_array_unchanged(shape, key, value, message):
    a, ids = make(shape)
    if isinstance(value, str):
        value = make((5,))[0][0:1]
    with pytest.raises(ValueError) as info:
        a[key] = value
    assert str(info.value) == message
    same(a, ids)


def test_setitem_key_errors_come_first_and_bad_values_are_type_errors():
    a, ids = make((3, 4))
    with pytest.raises(IndexError, match=r"^index 9 is out of bounds for axis 1 with size 4$"):
        a[0, 9] = [1, 2]
    with pytest.raises(TypeError):
        a[0] = "x"
    with pytest.raises(ValueError, match="inhomogeneous"):
        a[:] = [[1, 2], [3]]
    same(a, ids)


# --- iteration, length, copies --------------------------------------------------------------------

def test_iteration_and_length():
    a, ids = make((3, 4))
    rows = list(a)
    assert len(a) == 3 and len(rows) == 3
    for row, expected in zip(rows, ids):
        same(row, expected)
    b, ids1 = make((1,))
    assert [float(p) for p in b] == [1.0]
    c = PolyArray(np.array(4.0))
    assert len(c) == 0 and [float(p) for p in c] == [4.0]
    assert list(make((0, 2))[0]) == []
    assert [r.shape for r in make((3, 0))[0]] == [(0,)] * 3
    v = make((6, 2))[0][::2]
    same(PolyArray(np.array([values(r) for r in v])), make((6, 2))[1][::2])
    it = iter(a)
    assert iter(it) is it
    list(it)
    with pytest.raises(StopIteration):
        next(it)


def test_iterated_items_refer_to_the_array():
    a, _ = make((2, 3))
    for row in a:
        row[0] = 0
    assert float(a[1, 0]) == 0.0
    b, _ = make((3,))
    for p in b:
        p += 10
    assert [float(p) for p in b] == [11.0, 12.0, 13.0]
    it = iter(make((2, 2))[0])
    first = next(it)
    del it
    gc.collect()
    assert values(first).tolist() == [1.0, 2.0]


def test_copies_are_independent():
    a, ids = make((2, 3))
    for c in (copy.copy(a), copy.deepcopy(a), a.copy(), a.T.copy()):
        c.fill(0)
    same(a, ids)
    with pytest.raises(TypeError):
        a.__deepcopy__([])
    same(a.T.copy(), ids.T)


# --- shape attributes and reshaping --------------------------------------------------------------

def test_shape_attributes():
    a, _ = make((2, 3, 4))
    assert (a.size, a.ndim, a.shape) == (24, 3, (2, 3, 4))
    c = PolyArray(np.array(1.0))
    assert (c.size, c.ndim, c.shape) == (1, 0, ())
    assert c.flat.shape == (1,)


@pytest.mark.parametrize("new,expected", [
    ((2, 3), (2, 3)), ((2, -1), (2, 3)), ((-1, 3), (2, 3)), (-1, (6,)), ((6,), (6,)), ((-5, 3), (2, 3)),
    ((True, 6), (1, 6)), ((1, 2, 1, 3), (1, 2, 1, 3)),
])
def test_reshape_and_shape_setter(new, expected):
    a, ids = make((6,))
    r = a.reshape(new)
    same(r, ids.reshape(expected))
    if isinstance(new, tuple):
        same(a.reshape(*new), ids.reshape(expected))
    a.shape = new
    same(a, ids.reshape(expected))


@pytest.mark.parametrize("new,error,message", [
    ((4, -1), ValueError, "cannot reshape array of size 6 into shape (4, -1)"),
    (7, ValueError, "cannot reshape array of size 6 into shape (7)"),
    ((-1, -1), ValueError, "can only specify one unknown dimension"),
    ((0, -1), ValueError, "cannot reshape array of size 6 into shape (0, -1)"),
    ((4, 2), ValueError, "cannot reshape array of size 6 into shape (4, 2)"),
    ((), ValueError, "cannot reshape array of size 6 into shape ()"),
    ((2.0, 3), TypeError, "shape must be int or tuple of ints"),
])
def test_reshape_errors(new, error, message):
    a, ids = make((2, 3))
    with pytest.raises(error) as info:
        a.reshape(new)
    assert str(info.value) == message
    with pytest.raises(error) as info:
        a.shape = new
    assert str(info.value) == message
    same(a, ids)


def test_reshape_argument_forms():
    a, ids = make((6,))
    same(a.reshape(-1, 3), ids.reshape(2, 3))
    with pytest.raises(TypeError, match="^shape must be int or tuple of ints$"):
        a.reshape([2, 3])
    with pytest.raises(TypeError, match="^shape must be int or tuple of ints$"):
        a.reshape(2**40)
    with pytest.raises(TypeError):
        a.shape = [2, 3]
    one, _ = make((1,))
    assert one.reshape().shape == () and one.reshape(()).shape == () and one.reshape(-1).shape == (1,)
    e, _ = make((0, 3))
    assert e.reshape(3, 0).shape == (3, 0) and e.reshape(-1, 3).shape == (0, 3)
    with pytest.raises(ValueError, match=r"cannot reshape array of size 0 into shape \(-1, 0\)"):
        e.reshape(-1, 0)
    e.shape = (-1,)
    assert e.shape == (0,)


def test_reshape_views_and_copies(caplog):
    a, ids = make((2, 3))
    r = a.reshape(6)
    r[0] = 100
    assert float(a[0, 0]) == 100.0
    del a
    gc.collect()
    assert float(r[0]) == 100.0
    b, ids = make((2, 3))
    t = b.T
    with pytest.raises(RuntimeError, match=r"^Incompatible shape for in-place modification\.$"):
        t.shape = 6
    assert t.shape == (3, 2)
    with caplog.at_level(logging.WARNING):
        f = t.flat
        r = t.reshape(6)
    same(f, ids.T.reshape(6))
    same(r, ids.T.reshape(6))
    assert REPORTED_COPY in caplog.text
    r[0] = 50
    assert float(b[0, 0]) == 1.0
    # every second element can be given a new shape in place
    c, ids8 = make((8,))
    s = c[::2]
    s.shape = (2, 2)
    s[1, 1] = 0
    assert float(c[6]) == 0.0
    d, ids34 = make((3, 4))
    with pytest.raises(RuntimeError):
        d[:, :2].shape = 6
    d2 = d[:, ::2]
    d2.shape = 6
    same(d2, ids34[:, ::2].reshape(6))
    e, _ = make((3, 1, 4))
    e.shape = 12
    assert e.shape == (12,)


def test_flat_ravel_flatten():
    a, ids = make((2, 3))
    for x in (a.flat, a.ravel(), a.flatten()):
        same(x, ids.ravel())
    a.ravel()[0] = 10
    assert float(a[0, 0]) == 10.0
    a.flatten()[1] = 10
    assert float(a[0, 1]) == 2.0
    assert PolyArray(np.array(1.0)).flatten().shape == (1,)


def test_view_and_fill():
    a, ids = make((2, 3))
    v = a.view()
    assert v.shape == a.shape
    v[0, 0] = 9
    assert float(a[0, 0]) == 9.0
    a.T.fill(2)
    same(a, np.full((2, 3), 2.0))
    a[:, 1].fill(0)
    assert a.nonzero()[1].tolist() == [0, 2, 0, 2]
    a.fill(2**40)
    assert float(a[1, 2]) == 2.0**40
    a.fill(1e-12)
    assert len(a.nonzero()[0]) == 0
    x = orvane.VariableGenerator().scalar("Binary")
    a.fill(x)
    assert a[1, 1] == x
    with pytest.raises(TypeError):
        a.fill("x")
    e, _ = make((0,))
    assert e.fill(1) is None


# --- permutations and diagonals -------------------------------------------------------------------

@pytest.mark.parametrize("shape,axes", [((2, 3), None), ((2, 3), (1, 0)), ((2, 3), (-1, -2)), ((2, 3, 4), (1, 2, 0)),
                                        ((2, 3, 4), (0, 2, 1)), ((5,), (0,)), ((), ())])
def test_transpose_matches_numpy(shape, axes):
    a, ids = make(shape)
    same(a.transpose(axes), ids.transpose(axes))
    if axes:
        same(a.transpose(*axes), ids.transpose(axes))
    same(a.T, ids.T)


@pytest.mark.parametrize("axes,error,message", [
    ((0, 0), ValueError, "Wrong permutation"), ((0,), ValueError, "Wrong permutation"),
    ((0, 2), ValueError, "axis 2 is out of bounds for self of dimension 2"),
    ([1, 0], TypeError, "axes must be a tuple of ints"), ((0, 1.5), TypeError, "axes must be a tuple of ints"),
])
def test_transpose_errors(axes, error, message):
    a, _ = make((2, 3))
    with pytest.raises(error) as info:
        a.transpose(axes)
    assert str(info.value) == message


def test_transpose_views_share():
    a, _ = make((2, 3))
    a.T[2, 1] = 0
    assert float(a[1, 2]) == 0.0
    with pytest.raises(ValueError, match="^Wrong permutation$"):
        make((3,))[0].transpose(())


@pytest.mark.parametrize("shape,a1,a2", [((2, 3), 0, 1), ((2, 3), 0, 0), ((2, 3, 4), -1, 0), ((2, 3, 4), 2, 1)])
def test_swapaxes_matches_numpy(shape, a1, a2):
    a, ids = make(shape)
    same(a.swapaxes(a1, a2), ids.swapaxes(a1, a2))


@pytest.mark.parametrize("a1,a2,message", [
    (5, 9, "axis1: axis 5 is out of bounds for array of dimension 2"),
    (-3, 0, "axis1: axis -3 is out of bounds for array of dimension 2"),
    (0, 2, "axis2: axis 2 is out of bounds for array of dimension 2"),
])
def test_swapaxes_errors(a1, a2, message):
    with pytest.raises(ValueError) as info:
        make((2, 3))[0].swapaxes(a1, a2)
    assert str(info.value) == message


@pytest.mark.parametrize("shape,offset,a1,a2", [
    ((3, 4), 0, 0, 1), ((3, 4), 1, 0, 1), ((3, 4), -1, 0, 1), ((3, 4), 4, 0, 1), ((3, 4), -3, 0, 1),
    ((2, 3, 4), 0, 0, 2), ((2, 3, 4), 1, 2, 0), ((2, 3, 4), -1, -1, 1), ((4, 4), 2, 1, 0),
])
def test_diagonal_matches_numpy(shape, offset, a1, a2):
    a, ids = make(shape)
    d = a.diagonal(offset, a1, a2)
    same(d, ids.diagonal(offset, a1, a2))
    d.fill(0)
    same(a, ids)


@pytest.mark.parametrize("shape,kwargs,message", [
    ((3,), {}, "axis2: axis 1 is out of bounds for array of dimension 1"),
    ((), {}, "axis1: axis 0 is out of bounds for array of dimension 0"),
    ((2, 3), {"axis1": 1, "axis2": -1}, "axis1 and axis2 cannot be the same"),
    ((2, 3), {"axis1": -3}, "axis1: axis -3 is out of bounds for array of dimension 2"),
])
def test_diagonal_errors(shape, kwargs, message):
    with pytest.raises(ValueError) as info:
        make(shape)[0].diagonal(**kwargs)
    assert str(info.value) == message


# --- roll, repeat, take, nonzero ------------------------------------------------------------------

@pytest.mark.parametrize("shape,shift,axis", [
    ((4,), 1, None), ((4,), -1, None), ((4,), 4, None), ((4,), 0, None), ((2, 3), 1, None), ((2, 3), 1, 1),
    ((2, 3), 1, 0), ((2, 3), 1, -1), ((2, 3), 7, 1), ((2, 3), -7, 1), ((), 3, None), ((0, 3), 2, 1),
    ((0, 3), 5, None), ((2, 3, 4), -5, 2), ((2, 3, 4), 100, None),
])
def test_roll_matches_numpy(shape, shift, axis):
    a, ids = make(shape)
    same(a.roll(shift, axis=axis), np.roll(ids, shift, axis=axis))
    same(a.T.roll(shift, axis=axis), np.roll(ids.T, shift, axis=axis))


@pytest.mark.parametrize("shape,axis,message", [
    ((2, 3), 2, "*axis: *axis 2 is out of bounds for array of dimension 2"),
    ((2, 3), -3, "*axis: *axis -3 is out of bounds for array of dimension 2"),
    ((), 0, "*axis: *axis 0 is out of bounds for array of dimension 0"),
    ((0, 3), 5, "*axis: *axis 5 is out of bounds for array of dimension 2"),
])
def test_roll_errors(shape, axis, message):
    with pytest.raises(ValueError) as info:
        make(shape)[0].roll(1, axis)
    assert str(info.value) == message


@pytest.mark.parametrize("shape,repeats,axis", [
    ((3,), 2, None), ((3,), [1, 0, 2], None), ((3,), [0, 2, 1], None), ((3,), [0, 0, 0], None), ((3,), 0, None),
    ((2, 2), 2, None), ((2, 2), 2, 0), ((2, 2), 2, 1), ((2, 2), 2, -1), ((2, 3), [1, 1, 0], 1),
    ((2, 3), [0, 1, 2], 1), ((2, 3), [0, 0, 0], 1), ((2, 3), [2, 0, 1], 1), ((2, 3), [1, 2], 0), ((), 3, None),
    ((), [2], None), ((0, 3), 2, None), ((0, 3), 2, 1), ((2, 3), [np.int64(1), True, False], 1),
])
def test_repeat_matches_numpy(shape, repeats, axis):
    a, ids = make(shape)
    counts = [int(r) for r in repeats] if isinstance(repeats, list) else repeats
    if axis is None:
        same(a.repeat(repeats), np.repeat(ids, counts))
    same(a.repeat(repeats, axis), np.repeat(ids, counts, axis=axis))
    if axis is None:
        same(a.T.repeat(repeats), np.repeat(ids.T, counts))


@pytest.mark.parametrize("shape,repeats,axis,error,message", [
    ((3,), [1, 2], None, ValueError, "operands could not be broadcast together with shape (3,) (2,)"),
    ((2, 3), [1, 2], 1, ValueError, "operands could not be broadcast together with shape (3,) (2,)"),
    ((), [1, 1], None, ValueError, "operands could not be broadcast together with shape (1,) (2,)"),
    ((), 3, 0, ValueError, "axis 0 is out of bounds for array of dimension 0"),
    ((3,), -1, None, ValueError, "negative dimensions are not allowed"),
    ((3,), [1, -1, 1.5], 7, ValueError, "negative dimensions are not allowed"),
    ((3,), [1, 1.5, -1], None, TypeError, "repeats must be int or list of ints"),
])
def test_repeat_errors(shape, repeats, axis, error, message):
    with pytest.raises(error) as info:
        make(shape)[0].repeat(repeats, axis)
    assert str(info.value) == message


def test_repeat_count_overflow_is_refused():
    a, _ = make((2,))
    with pytest.raises(OverflowError):
        make((3,))[0].repeat([2**63 - 1, 2**63 - 1, 2])
    with pytest.raises(OverflowError):
        make((3,))[0].repeat([2**63 - 1, 2**63 - 1, 5], 0)
    with pytest.raises(TypeError):
        a.repeat((1, 2))


# An array without elements is repeated without walking its extents, however large (each case in
# a child interpreter under a time limit: walking 2**40 positions takes about half an hour).
@pytest.mark.parametrize("shape,repeats,axis,expected", [
    ((0, 2**40), 2, 0, (0, 2**40)),
    ((0, 2**40), 3, 1, (0, 3 * 2**40)),
    ((0, 2**40), 3, -1, (0, 3 * 2**40)),
    ((2**40, 0), 2, 0, (2**41, 0)),
    ((2**40, 0), 5, 1, (2**40, 0)),
    ((2**40, 0), 0, 0, (0, 0)),
    ((2**30, 0, 2**20), 2**10, 2, (2**30, 0, 2**30)),
    ((0, 2**40), 2, None, (0,)),
    ((0, 2**40), [], 0, (0, 2**40)),
    ((2**40, 0), 2**24, 0, OverflowError),
    ((0, 2**40), 2**24, 1, OverflowError),
])
def test_repeat_without_elements_ignores_the_extents(shape, repeats, axis, expected):
    setup = f"import numpy as np, orvane\na = orvane.PolyArray(np.empty({shape!r}))"
    kind, text = child_outcome(setup, f"tuple(a.repeat({repeats!r}, {axis!r}).shape)")
    if expected is OverflowError:
        assert kind == "OverflowError" and text.startswith("array size overflow: ")
    else:
        assert (kind, text) == ("value", repr(expected))


@pytest.mark.parametrize("shape,indices,axis", [
    ((2, 3), 4, None), ((2, 3), -1, None), ((2, 3), [5, 0, 0, -6], None), ((2, 3), [], None), ((2, 3), 1, 0),
    ((2, 3), -1, 1), ((2, 3), [2, 0, 2], 1), ((2, 3), [1], 0), ((5,), 1, 0), ((5,), 1, -1), ((5,), [1], 0),
    ((), 0, None), ((), -1, None), ((), [0, -1, 0], None), ((2, 0), [], None), ((2, 0), [], 1), ((2, 0), [1], 0),
    ((2, 3), True, None), ((2, 3), [False], None), ((2, 3), np.int64(2), None), ((2, 3, 4), [3, 1], -1),
])
def test_take_matches_numpy(shape, indices, axis):
    a, ids = make(shape)
    expected = np.take(ids, indices, axis=axis)
    result = a.take(indices, axis)
    if np.ndim(expected) == 0 and (axis is None or len(shape) == 1):
        assert isinstance(result, orvane.Poly) and float(result) == expected
    else:
        same(result, expected)
    if a.size > 1:
        same(a.T.take([1]), np.take(ids.T, [1]))


@pytest.mark.parametrize("shape,indices,axis,error,message", [
    ((), 1, None, IndexError, "index 1 is out of bounds for axis 0 with size 1"),
    ((2, 0), 0, None, IndexError, "index 0 is out of bounds for axis 0 with size 0"),
    ((2, 3), [6], None, IndexError, "index 6 is out of bounds for axis 0 with size 6"),
    ((2, 3), 3, -1, IndexError, "index 3 is out of bounds for axis 1 with size 3"),
    ((2, 3), [0, -4], 1, IndexError, "index -4 is out of bounds for axis 1 with size 3"),
    ((), 0, 0, ValueError, "axis 0 is out of bounds for array of dimension 0"),
    ((2, 3), [0, 1.5], None, TypeError, "indices must be an int or list of ints"),
    ((2, 3), [0, 1.5], 0, TypeError, "indices must be int or list of ints"),
    ((2, 3), [[0, 1]], None, TypeError, "indices must be an int or list of ints"),
    ((2, 3), [0, 1.5], 5, ValueError, "axis 5 is out of bounds for array of dimension 2"),
])
def test_take_errors(shape, indices, axis, error, message):
    with pytest.raises(error) as info:
        make(shape)[0].take(indices, axis)
    assert str(info.value) == message


def test_take_copies_and_refuses_tuples():
    a, ids = make((2, 3))
    t = a.take([0, 1])
    t[0] = 0
    assert float(a[0, 0]) == 1.0
    with pytest.raises(TypeError):
        a.take((0, 1))


def test_nonzero():
    gen = orvane.VariableGenerator()
    x, y = gen.scalar("Binary"), gen.scalar("Binary")
    r = PolyArray([x, 0, 2, 0]).nonzero()
    assert [v.tolist() for v in r] == [[0, 2]] and r[0].dtype == np.uint64
    r = PolyArray([[0, x], [y, 0]]).nonzero()
    assert [v.tolist() for v in r] == [[0, 1], [1, 0]]
    assert [v.tolist() for v in PolyArray(x).nonzero()] == [[0]]
    r = PolyArray(np.array(0.0)).nonzero()
    assert len(r) == 1 and r[0].size == 0 and r[0].dtype == np.uint64
    r = PolyArray(np.zeros((2, 0, 3))).nonzero()
    assert len(r) == 3 and all(v.size == 0 and v.dtype == np.uint64 for v in r)
    assert [v.tolist() for v in PolyArray([1e-9, -3, x - x]).nonzero()] == [[0, 1]]


@settings(max_examples=100, deadline=None)
@given(st.lists(st.integers(0, 3), min_size=1, max_size=3).flatmap(
    lambda shape: st.tuples(st.just(tuple(shape)), st.lists(st.booleans(), min_size=int(np.prod(shape)),
                                                             max_size=int(np.prod(shape))))))
def test_nonzero_matches_numpy(case):
    shape, mask = case
    ids = np.array(mask, dtype=np.float64).reshape(shape)
    a = PolyArray(ids)
    for got, expected in zip(a.nonzero(), ids.nonzero()):
        assert got.tolist() == expected.tolist()
    for got, expected in zip(a.T.nonzero(), ids.T.nonzero()):
        assert got.tolist() == expected.tolist()


def test_variable_arrays_follow_numpy():
    q, ids = variables((3, 4))
    assert np.array_equal(variable_ids(q[1:, ::-2]), ids[1:, ::-2])
    assert np.array_equal(variable_ids(q.T.reshape(12)), ids.T.reshape(12))
    assert np.array_equal(variable_ids(q.roll(2, axis=1)), np.roll(ids, 2, axis=1))
    assert np.array_equal(variable_ids(q.repeat([1, 0, 2], axis=0)), np.repeat(ids, [1, 0, 2], axis=0))
    assert np.array_equal(variable_ids(q.take([3, 0], axis=1)), np.take(ids, [3, 0], axis=1))
    assert np.array_equal(variable_ids(q.swapaxes(0, 1)), ids.swapaxes(0, 1))
    assert np.array_equal(variable_ids(q.diagonal(-1)), ids.diagonal(-1))
