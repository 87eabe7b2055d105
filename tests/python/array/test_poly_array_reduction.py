"""PolyArray reductions and selection: sum over all elements and along axes, substitute,
to_list / to_numpy and the module function where."""

import itertools
import random
import warnings

import numpy as np
import pytest

import orvane
from orvane import Poly, PolyArray, VariableGenerator
from support.polys import assert_same_poly, stored_terms


def ordered_terms(p):
    """The terms in storage order: equal only when the terms were added in the same order."""
    return [(tuple(k), v) for k, v in p.as_dict().items()]


def elements(a):
    """The elements of an array as a numpy object array of its shape (through to_list)."""
    listed = a.to_list()
    if isinstance(listed, Poly):
        out = np.empty((), dtype=object)
        out[()] = listed
        return out
    shape = shape_of(a)
    out = np.empty(shape, dtype=object)
    for index in np.ndindex(*shape):
        item = listed
        for i in index:
            item = item[i]
        out[index] = item
    return out


def shape_of(a):
    """The shape of an array: its shape property where there is one, else read from the nested
    list form (which cannot tell the extents after an extent 0)."""
    if hasattr(a, "shape"):
        return tuple(a.shape)
    listed = a.to_list()
    shape = []
    while isinstance(listed, list):
        shape.append(len(listed))
        if not listed:
            break
        listed = listed[0]
    return tuple(shape)


def assert_shape(a, expected):
    if hasattr(a, "shape") or 0 not in expected:
        assert shape_of(a) == tuple(expected)
    else:
        assert a.to_list() == []


def ids_of(a, shape=None):
    """The variable id of every element of an array of single variables; `shape` is needed for
    arrays without elements."""
    if shape is not None and 0 in shape:
        return np.zeros(shape, np.int64)
    return np.vectorize(lambda p: p.id, otypes=[np.int64])(elements(a))


def constant_array(values):
    """A PolyArray of constants made from a numpy array (selected through where)."""
    values = np.asarray(values, dtype=float)
    return orvane.where(np.ones(values.shape, dtype=bool), values, 0)




# --- sum over all elements ---------------------------------------------------------------------

@pytest.mark.parametrize("shape", [(), (1,), (5,), (2, 3), (3, 1, 4), (0,), (2, 0, 3)])
def test_sum_all_adds_every_element(gen, shape):
    q = gen.array("Binary", shape) if shape else None
    if q is None:
        p = gen.scalar("Binary")
        q = orvane.where(True, p, 0)
    ids = ids_of(q)
    expected = {(int(i),): 1.0 for i in ids.ravel()}
    for s in (q.sum(), q.sum(None), q.sum(axis=None)):
        assert isinstance(s, Poly)
        assert stored_terms(s) == expected


def test_sum_all_of_empty_array_is_zero(gen):
    s = gen.array("Binary", (0, 3)).sum()
    assert isinstance(s, Poly) and len(s) == 0


def test_sum_all_merges_equal_terms(gen):
    x = gen.scalar("Binary")
    a = orvane.where(np.array([True, True, False]), x, 2.5)
    assert stored_terms(a.sum()) == {(x.id,): 2.0, (): 2.5}


def test_sum_all_of_constants_has_no_allocator_conflict(gen):
    assert stored_terms(constant_array([[1, 2], [3, 0]]).sum()) == {(): 6.0}


def test_sum_all_refuses_two_generators(gen):
    other = VariableGenerator()
    a = orvane.where(np.array([True, False]), gen.array("Binary", 2), other.array("Binary", 2))
    with pytest.raises(ValueError, match="^arithmetic operation between polynomials with different variable allocator is invalid$"):
        a.sum()


# --- sum along axes: every axis tuple against numpy on id arrays --------------------------------

def axis_tuples(ndim):
    """Every tuple of distinct axes in every order and sign."""
    for r in range(ndim + 1):
        for combo in itertools.permutations(range(ndim), r):
            for signs in itertools.product((False, True), repeat=r):
                yield tuple(a - ndim if neg else a for a, neg in zip(combo, signs))


def expected_axis_sum(ids, axes):
    """For each output position, the ids of its addends: numpy moves the reduced axes last."""
    ndim = ids.ndim
    reduced = sorted(a % ndim for a in axes)
    kept = [d for d in range(ndim) if d not in reduced]
    moved = np.transpose(ids, kept + reduced)
    out_shape = tuple(ids.shape[d] for d in kept)
    reduced_count = int(np.prod([ids.shape[d] for d in reduced]))
    flat = moved.reshape(out_shape + (reduced_count,))
    return out_shape, flat


@pytest.mark.parametrize("shape", [(4,), (2, 3), (2, 3, 4), (3, 1, 2), (2, 0, 3), (1, 2, 1, 3)])
def test_sum_over_every_axis_tuple_matches_numpy(gen, shape):
    q = gen.array("Binary", shape)
    ids = ids_of(q, shape)
    for axes in axis_tuples(len(shape)):
        out_shape, flat = expected_axis_sum(ids, axes)
        # numpy agrees on the result shape
        assert np.sum(np.zeros(shape), axis=axes).shape == out_shape
        result = q.sum(axis=axes)
        if out_shape == ():
            assert isinstance(result, Poly)
            got = np.empty((), dtype=object)
            got[()] = result
        else:
            assert isinstance(result, PolyArray)
            assert_shape(result, out_shape)
            if 0 in out_shape:
                continue
            got = elements(result)
        for index in np.ndindex(*out_shape):
            expected = {(int(i),): 1.0 for i in flat[index]}
            assert stored_terms(got[index]) == expected, (axes, index)


@pytest.mark.parametrize("shape, axis, out_shape", [
    ((2, 3), 0, (3,)), ((2, 3), 1, (2,)), ((2, 3), -1, (2,)), ((2, 3), -2, (3,)), ((4,), 0, ()),
    ((2, 3, 4), 1, (2, 4)),
])
def test_sum_single_int_axis(gen, shape, axis, out_shape):
    q = gen.array("Binary", shape)
    r = q.sum(axis)
    if out_shape == ():
        assert isinstance(r, Poly)
        assert stored_terms(r) == stored_terms(q.sum())
    else:
        assert shape_of(r) == out_shape
        assert [stored_terms(p) for p in elements(r).ravel()] == [stored_terms(p) for p in elements(q.sum((axis,))).ravel()]


def test_sum_with_empty_tuple_copies_elements(gen):
    q = gen.array("Binary", (2, 3))
    r = q.sum(())
    assert isinstance(r, PolyArray) and shape_of(r) == (2, 3)
    assert [stored_terms(p) for p in elements(r).ravel()] == [stored_terms(p) for p in elements(q).ravel()]


@pytest.mark.parametrize("axis", [(), 0, -1, (0,), (-1,)])
def test_sum_of_zero_dimensional_array_gives_the_element(gen, axis):
    x = gen.scalar("Binary")
    a = orvane.where(True, x + 2, 0)
    r = a.sum(axis)
    assert isinstance(r, Poly)
    assert stored_terms(r) == stored_terms(x + 2)


@pytest.mark.parametrize("shape, axis, message, error", [
    ((), 1, "axis 1 is out of bounds for array of dimension 0", IndexError),
    ((), (0, 0), "axis 0 is out of bounds for array of dimension 0", IndexError),
    ((2, 3), 2, "axis 2 is out of bounds for array of dimension 2", IndexError),
    ((2, 3), -3, "axis -3 is out of bounds for array of dimension 2", IndexError),
    ((2, 3), (0, 5, 5), "axis 5 is out of bounds for array of dimension 2", IndexError),
    ((2, 3), (0, -7), "axis -7 is out of bounds for array of dimension 2", IndexError),
    ((2, 3), (0, 0), "duplicate value in 'axis'", ValueError),
    ((2, 3), (1, -1), "duplicate value in 'axis'", ValueError),
    ((2, 3), (0, "x"), "argument (0, 'x') cannot be interpreted as axes", TypeError),
    ((2, 3), (0, 1.5), "argument (0, 1.5) cannot be interpreted as axes", TypeError),
])
def test_sum_axis_errors(gen, shape, axis, message, error):
    q = gen.array("Binary", shape) if shape else orvane.where(True, gen.scalar("Binary"), 0)
    with pytest.raises(error) as info:
        q.sum(axis)
    assert str(info.value) == message


@pytest.mark.parametrize("axis", [[0], 1.5, {0: 1}])
def test_sum_refuses_other_axis_types(gen, axis):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        gen.array("Binary", (2, 3)).sum(axis)


def test_sum_along_axis_of_empty_array(gen):
    q = gen.array("Binary", (0, 3))
    r0 = q.sum(0)
    assert shape_of(r0) == (3,) and all(len(p) == 0 for p in r0.to_list())
    r1 = q.sum(1)
    assert r1.to_list() == [] and isinstance(r1, PolyArray)


def test_axis_sum_accepts_generators_per_output_element(gen):
    other = VariableGenerator()
    a, b = gen.array("Binary", (3,)), other.array("Binary", (3,))
    mixed = orvane.where(np.array([[True], [False]]), a, b)  # row 0 from gen, row 1 from other
    r = mixed.sum(1)
    assert [stored_terms(p) for p in r.to_list()] == [stored_terms(a.sum()), stored_terms(b.sum())]
    with pytest.raises(ValueError, match="different variable allocator"):
        mixed.sum(0)
    with pytest.raises(ValueError, match="different variable allocator"):
        mixed.sum()


def test_axis_sum_adds_polynomials_with_coefficients(gen):
    x, y = gen.scalar("Integer", (0, 5)), gen.scalar("Integer", (0, 5))
    a = orvane.where(np.array([[True, False], [False, True]]), x * y + 1, 2 * x)
    assert [stored_terms(p) for p in a.sum(0).to_list()] == [
        stored_terms(x * y + 1 + 2 * x), stored_terms(2 * x + x * y + 1)]


def test_sum_of_views_equals_sum_of_copies(gen):
    q = gen.array("Binary", (3, 4, 2))
    if not hasattr(q, "T") or not hasattr(PolyArray, "__getitem__"):
        pytest.skip("views not built yet")
    for view in (q.T, q[:, 1:3], q[::-1, ::2], q[1]):
        copy = view.copy()
        assert stored_terms(view.sum()) == stored_terms(copy.sum())
        for axes in axis_tuples(len(shape_of(view))):
            r, c = view.sum(axes), copy.sum(axes)
            if isinstance(r, Poly):
                assert stored_terms(r) == stored_terms(c)
            else:
                assert [stored_terms(p) for p in elements(r).ravel()] == [stored_terms(p) for p in elements(c).ravel()]


def test_sum_does_not_change_input(gen):
    q = gen.array("Binary", (2, 3))
    before = [stored_terms(p) for p in elements(q).ravel()]
    q.sum(), q.sum(0), q.sum((0, 1))
    assert [stored_terms(p) for p in elements(q).ravel()] == before


@pytest.mark.parametrize("axis", [None, 0, 1, (0, 1), ()])
def test_sums_are_identical_for_every_thread_count(gen, restore_threads, axis):
    q = gen.array("Binary", (200, 200))
    d = np.random.default_rng(7).integers(1, 9, size=(200, 200)).astype(float)
    # Elements of two terms each, so that term order matters.
    a = orvane.where(d > 4, q, d)
    base = orvane.where(np.ones((200, 1), dtype=bool), a, 0)

    def run():
        r = base.sum() if axis is None else base.sum(axis)
        if isinstance(r, Poly):
            return [ordered_terms(r)]
        return [ordered_terms(p) for p in elements(r).ravel()]

    orvane.set_num_threads(1)
    one = run()
    orvane.set_num_threads(0)
    many = run()
    assert one == many


def test_whole_sum_of_large_array_matches_loop(gen, restore_threads):
    q = gen.array("Binary", (150, 150))
    ids = ids_of(q)
    for threads in (1, 0):
        orvane.set_num_threads(threads)
        assert stored_terms(q.sum()) == {(int(i),): 1.0 for i in ids.ravel()}
        r = q.sum(1)
        assert [stored_terms(p) for p in r.to_list()] == [{(int(i),): 1.0 for i in row} for row in ids]


# --- substitute ----------------------------------------------------------------------------------

def test_substitute_empty_mapping_copies(gen):
    q = gen.array("Binary", (2, 2))
    r = q.substitute({})
    assert isinstance(r, PolyArray)
    assert [stored_terms(p) for p in elements(r).ravel()] == [stored_terms(p) for p in elements(q).ravel()]


def test_substitute_values_in_every_element(gen):
    x, y = gen.scalar("Binary"), gen.scalar("Binary")
    a = orvane.where(np.array([True, False]), x * y + y, x + 1)
    r = a.substitute({x: 1})
    assert [stored_terms(p) for p in r.to_list()] == [{(y.id,): 2.0}, {(): 2.0}]


def test_substitute_by_variable_key_and_poly_key(gen):
    q = gen.array("Binary", (3,))
    x0 = q.to_list()[0]
    var = x0.as_variable()
    for key in (x0, var):
        r = q.substitute({key: 0})
        assert [stored_terms(p) for p in r.to_list()][0] == {}


def test_substitute_warns_once_per_use(gen):
    x, y = gen.scalar("Binary", name="x"), gen.scalar("Binary")
    a = orvane.where(np.array([True, True, True]), x + x * y, 0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        a.substitute({x: 2})
    texts = [str(w.message) for w in caught]
    assert texts == ["Substituting variable x with 2 is out of bounds."] * 6


def test_substitute_polynomials(gen):
    x = gen.scalar("Integer", (0, 5))
    yi, yb, ys = gen.scalar("Integer", (0, 5)), gen.scalar("Binary"), gen.scalar("Ising")
    a = orvane.where(True, x * x, 0)
    assert stored_terms(a.substitute({x: yi + 1}).to_list()) == stored_terms(yi * yi + 2 * yi + 1)
    assert stored_terms(a.substitute({x: yb + 1}).to_list()) == stored_terms(3 * yb + 1)
    assert stored_terms(a.substitute({x: ys + 1}).to_list()) == stored_terms(2 * ys + 2)


def test_substitute_poly_path_skips_domain_check(gen):
    x, y, z = gen.scalar("Binary"), gen.scalar("Binary"), gen.scalar("Binary")
    a = orvane.where(True, 3 * x + y, 0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = a.substitute({x: 5, y: z})
    assert stored_terms(r.to_list()) == {(): 15.0, (z.id,): 1.0}


def test_substitute_zero_polynomial_removes_term(gen):
    w, x, y, z = (gen.scalar("Binary") for _ in range(4))
    a = orvane.where(True, w * x, 0)
    assert stored_terms(a.substitute({x: y * z, w: 0}).to_list()) == {}


def test_substitute_keeps_shape(gen):
    x = gen.scalar("Binary")
    a = orvane.where(True, x, 0)
    r = a.substitute({x: 1})
    assert isinstance(r.to_list(), Poly) and stored_terms(r.to_list()) == {(): 1.0}
    empty = gen.array("Binary", (0,))
    assert empty.substitute({x: 1}).to_list() == []
    with pytest.raises(TypeError, match="key must be a single variable"):
        empty.substitute({2 * x: 1})


def test_substitute_other_generator_is_refused(gen):
    other = VariableGenerator()
    q = gen.array("Binary", (2,))
    u = other.scalar("Binary")
    message = "^arithmetic operation between polynomials with different variable allocator is invalid$"
    with pytest.raises(ValueError, match=message):
        q.substitute({u: 1})
    x = q.to_list()[0]
    with pytest.raises(ValueError, match=message):
        q.substitute({x: u})


@pytest.mark.parametrize("mapping", [{1: 2}, 3, None])
def test_substitute_refuses_non_mappings(gen, mapping):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        gen.array("Binary", (2,)).substitute(mapping)


@pytest.mark.parametrize("mapping", [[1, 2], "x"])
def test_substitute_subscriptable_non_mappings_fail_on_items(gen, mapping):
    with pytest.raises(AttributeError, match="items"):
        gen.array("Binary", (2,)).substitute(mapping)


def test_substitute_string_value_is_refused(gen):
    q = gen.array("Binary", (2,))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        q.substitute({q.to_list()[0]: "a"})


def test_substituted_constants_keep_allocator(gen):
    q = gen.array("Binary", (2,))
    x, y = q.to_list()
    r = q.substitute({x: 1, y: 0})
    # Still combines with the same generator's variables, not with another's.
    assert stored_terms(r.sum() + x) == {(): 1.0, (x.id,): 1.0}
    with pytest.raises(ValueError):
        r.sum() + VariableGenerator().scalar("Binary")


# --- to_list and to_numpy ------------------------------------------------------------------------

def test_to_list_nesting_and_copies(gen):
    q = gen.array("Binary", (2, 3))
    listed = q.to_list()
    assert len(listed) == 2 and all(len(row) == 3 for row in listed)
    ids = [[p.id for p in row] for row in listed]
    assert ids == [[ids[0][0] + 3 * i + j for j in range(3)] for i in range(2)]
    listed[0][0] += 5
    assert stored_terms(q.to_list()[0][0]) == {(ids[0][0],): 1.0}
    assert [[stored_terms(p) for p in row] for row in q.tolist()] == [[stored_terms(p) for p in row] for row in q.to_list()]


@pytest.mark.parametrize("shape", [(0,), (2, 0), (0, 3), (2, 0, 1)])
def test_to_list_of_empty_array_is_empty_list(gen, shape):
    assert gen.array("Binary", shape).to_list() == []


def test_to_list_of_zero_dimensional_array(gen):
    x = gen.scalar("Binary")
    p = orvane.where(True, x, 0).to_list()
    assert isinstance(p, Poly) and stored_terms(p) == stored_terms(x)


@pytest.mark.parametrize("values", [
    np.array(3.5), np.array([1.0, 0.0, -2.0]), np.arange(6).reshape(2, 3), np.array([[1e-12, 7.0]]),
    np.zeros((2, 0)), np.arange(8.0).reshape(2, 1, 4),
])
def test_to_numpy_of_constants(values):
    a = constant_array(values)
    for method in (a.to_numpy, a.tonumpy):
        out = method()
        assert out.dtype == np.float64 and out.shape == values.shape
        expected = np.where(np.abs(values) <= 1e-10, 0.0, values)
        assert np.array_equal(out, expected)
        assert out.flags.writeable
        out[...] = 1  # the memory is the array's own
        assert np.array_equal(method(), expected)


@pytest.mark.parametrize("make", [lambda x: x, lambda x: x + 1, lambda x: 2 * x])
def test_to_numpy_refuses_non_constants(gen, make):
    x = gen.scalar("Binary")
    a = orvane.where(np.array([False, True]), make(x), 1.0)
    with pytest.raises(RuntimeError, match="^std::bad_cast$"):
        a.to_numpy()


def test_to_numpy_survives_the_array(gen):
    out = constant_array(np.arange(4.0)).to_numpy()
    view = out[1:]
    del out
    assert list(view) == [1.0, 2.0, 3.0]


def test_exports_of_views_follow_logical_order(gen):
    q = gen.array("Binary", (2, 3))
    if not hasattr(q, "T"):
        pytest.skip("views not built yet")
    ids = ids_of(q)
    assert np.array_equal(ids_of(q.T), ids.T)
    c = constant_array(np.arange(6.0).reshape(2, 3))
    assert np.array_equal(c.T.to_numpy(), np.arange(6.0).reshape(2, 3).T)


# --- where ----------------------------------------------------------------------------------------

def random_broadcast_shapes(rng):
    """Three shapes that broadcast together, with their common shape."""
    ndim = rng.integers(0, 4)
    common = tuple(int(e) for e in rng.integers(0, 4, size=ndim))
    shapes = []
    for _ in range(3):
        k = int(rng.integers(0, ndim + 1))
        shape = list(common[ndim - k:])
        for j in range(k):
            if rng.random() < 0.3:
                shape[j] = 1
        shapes.append(tuple(shape))
    return shapes


def test_where_broadcasting_matches_numpy_on_ids(gen):
    rng = np.random.default_rng(1)
    for _ in range(150):
        cs, xs, ys = random_broadcast_shapes(rng)
        expected_shape = np.broadcast_shapes(cs, xs, ys)
        c = rng.random(cs) < 0.5
        x = gen.array("Binary", xs) if xs else orvane.where(True, gen.scalar("Binary"), 0)
        y = gen.array("Binary", ys) if ys else orvane.where(True, gen.scalar("Binary"), 0)
        x_ids, y_ids = ids_of(x, xs), ids_of(y, ys)
        expected = np.where(c, x_ids, y_ids)
        r = orvane.where(c, x, y)
        assert isinstance(r, PolyArray)
        assert_shape(r, expected_shape)
        if 0 in expected_shape:
            continue
        got = elements(r)
        if expected_shape == ():
            assert isinstance(r.to_list(), Poly)
        assert np.array_equal(ids_of(r), expected), (cs, xs, ys)


def test_where_numeric_operands_match_numpy(gen):
    rng = np.random.default_rng(2)
    dtypes = [np.int64, np.int32, np.int16, np.int8, np.uint64, np.uint32, np.uint16, np.uint8, np.bool_,
              np.float64, np.float32]
    for dtype in dtypes:
        cs, xs, ys = random_broadcast_shapes(rng)
        c = rng.random(cs) < 0.5
        x = (rng.integers(0, 100, size=xs)).astype(dtype)
        y = (rng.integers(0, 100, size=ys)).astype(dtype)
        expected = np.where(c, x, y).astype(float)
        got = orvane.where(c, x, y).to_numpy()
        assert got.shape == expected.shape and np.array_equal(got, expected), dtype


def test_where_mixes_arrays_and_numbers(gen):
    q = gen.array("Binary", (3,))
    r = orvane.where(np.array([[True], [False]]), q, 7)
    got = elements(r)
    assert got.shape == (2, 3)
    assert [stored_terms(p) for p in got[0]] == [stored_terms(p) for p in q.to_list()]
    assert [stored_terms(p) for p in got[1]] == [{(): 7.0}] * 3
    r = orvane.where(np.array([True, False, True]), np.array([1.5, 2.5, 3.5]), q)
    assert [stored_terms(p) for p in r.to_list()] == [{(): 1.5}, stored_terms(q.to_list()[1]), {(): 3.5}]


@pytest.mark.parametrize("condition, expected", [(True, 1.0), (False, 2.0)])
def test_where_of_scalars_is_zero_dimensional(condition, expected):
    r = orvane.where(condition, 1, 2)
    assert isinstance(r, PolyArray)
    assert stored_terms(r.to_list()) == {(): expected}


@pytest.mark.parametrize("value, expected", [
    (0, {}), (0.0, {}), (1e-12, {}), (1e-10, {}), (2e-10, {(): 2e-10}), (2**40, {(): float(2**40)}),
    (True, {(): 1.0}), (False, {}), (np.float32(0.5), {(): 0.5}), (np.int64(3), {(): 3.0}),
])
def test_where_scalar_operand_values(value, expected):
    assert stored_terms(orvane.where(True, value, 5).to_list()) == expected
    assert stored_terms(orvane.where(np.array(True), value, 5).to_list()) == expected


def test_where_numpy_elements_below_tolerance_are_zero():
    r = orvane.where(np.array([True, True]), np.array([1e-12, 0.0]), 1)
    assert [stored_terms(p) for p in r.to_list()] == [{}, {}]


def test_where_poly_operand_is_copied(gen):
    x = gen.scalar("Binary")
    original = stored_terms(x)
    r = orvane.where(True, x, 0.0)
    x += 1
    assert stored_terms(r.to_list()) == original


def test_where_numeric_conditions_mean_nonzero(gen):
    q = gen.array("Binary", (2,))
    expected = [stored_terms(p) for p in orvane.where(np.array([True, False]), q, 0).to_list()]
    for c in (np.array([2, 0]), np.array([1.5, 0.0]), np.array([-1, 0], dtype=np.int8)):
        assert [stored_terms(p) for p in orvane.where(c, q, 0).to_list()] == expected


def test_where_strided_condition_and_operands(gen):
    c = (np.arange(12).reshape(3, 4) % 3 == 0)[:, ::2]
    x = np.arange(24.0).reshape(4, 6)[::2, 1::3].T[::-1]  # shape (2, 2), negative strides
    c2 = c[:2]
    got = orvane.where(c2, x, -1).to_numpy()
    assert np.array_equal(got, np.where(c2, x, -1.0))


@pytest.mark.parametrize("cs, xs, ys, text", [
    ((2,), (3,), (), "(2,) (3,) ()"),
    ((), (3,), (4,), "() (3,) (4,)"),
    ((2, 3), (4, 3), (), "(2,3) (4,3) ()"),
    ((0,), (2,), (), "(0,) (2,) ()"),
    ((2, 1), (3,), (4, 1, 2), "(2,1) (3,) (4,1,2)"),
])
def test_where_broadcast_errors(gen, cs, xs, ys, text):
    c = np.ones(cs, dtype=bool)
    x = gen.array("Binary", xs) if xs else 1
    y = np.zeros(ys)
    with pytest.raises(ValueError) as info:
        orvane.where(c, x, y)
    assert str(info.value) == f"operands could not be broadcast together with shapes {text} "


def test_where_empty_condition_broadcasts(gen):
    r = orvane.where(np.zeros((0,), dtype=bool), gen.array("Binary", (1,)), 3)
    assert r.to_list() == [] and isinstance(r, PolyArray)


@pytest.mark.parametrize("condition", [None, (True, False), 1, 1.0, "a", Poly(1.0)])
def test_where_refuses_condition_kinds(condition):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        orvane.where(condition, 1, 2)


@pytest.mark.parametrize("operand", [None, (1, 2), {1: 2}, "a"])
def test_where_refuses_operand_kinds(operand):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        orvane.where(True, 1, operand)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        orvane.where(True, operand, 1)


def test_where_reports_x_array_error_first():
    bad = np.zeros(2, dtype=np.float16)
    with pytest.raises(ValueError, match="^incompatible with float16 tensor$"):
        orvane.where(True, bad, np.zeros(2, dtype=np.complex64))
    with pytest.raises(ValueError, match="^incompatible with dtype code 5 tensor$"):
        orvane.where(True, 1, np.zeros(2, dtype=np.complex64))


def test_where_accepts_keywords(gen):
    q = gen.array("Binary", (2,))
    r = orvane.where(condition=np.array([False, True]), x=q, y=4)
    assert [stored_terms(p) for p in r.to_list()] == [{(): 4.0}, stored_terms(q.to_list()[1])]


def test_where_keeps_allocators_side_by_side(gen):
    other = VariableGenerator()
    a, b = gen.scalar("Binary"), other.scalar("Binary")
    r = orvane.where(np.array([True, False]), a, b)
    p, s = r.to_list()
    assert stored_terms(p) == stored_terms(a) and stored_terms(s) == stored_terms(b)
    p + a
    s + b
    with pytest.raises(ValueError):
        p + b


def test_where_reads_views_in_place(gen):
    q = gen.array("Binary", (3, 4))
    if not hasattr(q, "T"):
        pytest.skip("views not built yet")
    ids = ids_of(q)
    c = np.array([True, False, True])
    r = orvane.where(c[:, None], q.T[1:], -1)
    expected = np.where(c[:, None], ids.T[1:], -1)
    got = elements(r)
    assert np.array_equal(np.vectorize(lambda p: p.id if p.is_variable() else -1)(got), expected)


def test_where_list_condition_equals_array_condition(gen):
    q = gen.array("Binary", (2,))
    a = orvane.where([True, False], q, 3)
    b = orvane.where(np.array([True, False]), q, 3)
    assert [stored_terms(p) for p in a.to_list()] == [stored_terms(p) for p in b.to_list()]
    assert [stored_terms(p) for p in orvane.where([True, False], True, False).to_list()] == [{(): 1.0}, {}]


def test_where_list_operands_equal_arrays(gen):
    x, y = gen.scalar("Binary"), gen.scalar("Binary")
    c = np.array([[True, False], [False, True]])
    as_list = orvane.where(c, [[x, 1], [2, y]], [0, 5])
    assert [stored_terms(p) for p in elements(as_list).ravel()] == [stored_terms(x), {(): 5.0}, {}, stored_terms(y)]
    assert np.array_equal(orvane.where(np.array([True, False]), [1.0, 2.0], [3, 4]).to_numpy(), [1.0, 4.0])
    q = gen.array("Binary", (2, 2))
    as_array = orvane.where(c, q, 0)
    via_list = orvane.where(c, q.to_list(), 0)
    assert [stored_terms(p) for p in elements(as_array).ravel()] == [stored_terms(p) for p in elements(via_list).ravel()]


@pytest.mark.parametrize("condition, error, message", [
    ([1, 0], TypeError, "cannot cast an element of sequence from 1 to bool "),
    ([[True], [True, False]], ValueError, "The requested array has an inhomogeneous shape"),
])
def test_where_list_condition_errors(condition, error, message):
    with pytest.raises(error) as info:
        orvane.where(condition, 1, 2)
    assert str(info.value) == message


def test_where_list_operand_errors():
    with pytest.raises(TypeError) as info:
        orvane.where(True, ["a"], 1)
    assert str(info.value) == "cannot cast an element of sequence from a to Poly "
    with pytest.raises(ValueError, match="^The requested array has an inhomogeneous shape$"):
        orvane.where(True, 1, [[1], [1, 2]])


def test_where_result_is_independent_of_operands(gen):
    x = gen.scalar("Binary")
    q = orvane.where(np.array([True, True]), x, 0)
    r = orvane.where(True, q, 0)
    q.substitute({x: 1})  # a new array; q itself is unchanged
    assert [stored_terms(p) for p in r.to_list()] == [stored_terms(x)] * 2


def test_docstrings_name_the_methods():
    assert PolyArray.sum.__doc__.count("Sum array elements over the specified axis or axes.") == 1
    assert "Substitute variables in all elements of the array." in PolyArray.substitute.__doc__
    assert "Alias of :meth:`~orvane.PolyArray.to_list`." in PolyArray.tolist.__doc__
    assert "Convert the polynomial array to a NumPy ``float64`` ndarray." in PolyArray.to_numpy.__doc__
    assert orvane.where.__doc__.splitlines()[0].startswith("where(condition")
    assert "Select elements from x or y depending on condition." in orvane.where.__doc__


@pytest.mark.parametrize("size", [10, 70000])
def test_substitute_numbers_and_polys_in_large_arrays(gen, size):
    # 70000 elements: substituted in chunks on the pool, each element in its place.
    rng = np.random.default_rng(size)
    x = gen.array("Binary", 50)
    z = gen.scalar("Integer", bounds=(-3, 3))
    rows, cols = rng.integers(0, 50, size).tolist(), rng.integers(0, 50, size).tolist()
    a = x.take(rows) * x.take(cols) * rng.integers(-2, 3, size) + z * x.take(cols)
    mapping = {x[0]: 1, x[1]: 0, x[2]: 1 - x[3], x[4]: z * 2 + 1, z: -2}
    r = a.substitute(mapping)
    assert r.shape == a.shape
    assert_same_poly(r.sum(), a.sum().substitute(mapping))
    substituted, given = r.to_list(), a.to_list()
    for k in rng.integers(0, size, 20).tolist():
        assert stored_terms(substituted[k]) == stored_terms(given[k].substitute(mapping))


@pytest.mark.parametrize("view", ["row-major", "transposed", "strided"])
def test_substitute_views_in_chunks_as_each_element(gen, view):
    # 24000 elements, substituted in chunks on the pool through views that are not row-major: every
    # result element, its terms in their stored order and every coefficient bit, is the element's
    # own substitution, in the view's order; one-term and emptied elements included.
    rng = np.random.default_rng(11)
    x = gen.array("Binary", 40)
    z = gen.scalar("Integer", bounds=(-3, 3))
    n = 160 * 150
    rows, cols = rng.integers(0, 40, n).tolist(), rng.integers(0, 40, n).tolist()
    coefficients = rng.integers(-2, 3, n) * 0.1
    a = (x.take(rows) * x.take(cols) * coefficients + z * x.take(cols) * (rng.integers(0, 2, n) * 0.3)).reshape(160, 150)
    v = {"row-major": a, "transposed": a.T, "strided": a[::3, ::-2]}[view]
    numbers = {x[0]: 1, x[1]: 0, x[5]: 1, x[7]: 1.0, z: 2}
    mixed = {x[0]: 1, x[2]: 1 - x[3], x[5]: 0, z: x[4] + 1}
    for mapping in (numbers, mixed):
        r = v.substitute(mapping)
        assert r.shape == v.shape
        got = [list(p.as_dict().items()) for p in elements(r).ravel()]
        expected = [list(p.substitute(mapping).as_dict().items()) for p in elements(v).ravel()]
        assert got == expected
