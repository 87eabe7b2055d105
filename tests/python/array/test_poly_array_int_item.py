"""`array[i]` of a one-dimensional array with an int `i` is answered directly; any other key goes
through the bound `__getitem__`. Both hand out the same element object, which refers into the
array's storage and keeps it alive, and fail with the same errors."""

import gc

import numpy as np
import pytest

import orvane


@pytest.fixture
def x(gen):
    return gen.array("Binary", 6)


@pytest.mark.parametrize("i", [0, 1, 5, -1, -6])
def test_int_item_is_the_element_of_the_tuple_key(x, i):
    element = x[i]
    assert element is x[(i,)]
    assert element is x.__getitem__(i)
    assert repr(element) == repr(x.tolist()[i])


@pytest.mark.parametrize("make", [lambda x: x[::2], lambda x: x[::-1], lambda x: x[1:5], lambda x: x.reshape(2, 3)[1]])
def test_views(x, make):
    view = make(x)
    expected = [repr(e) for e in view.tolist()]
    assert [repr(view[i]) for i in range(len(view))] == expected
    assert [repr(view[i - len(view)]) for i in range(len(view))] == expected
    for i in range(len(view)):
        assert view[i] is view[(i,)]


@pytest.mark.parametrize("key", [6, -7, 2**63, -(2**63) - 1, 2**80, True, np.int64(2), 2.0, "1", None, [1], slice(1, 3)])
def test_other_keys_as_the_method(x, key):
    try:
        expected = ("ok", repr(x.__getitem__(key)))
    except Exception as e:  # noqa: BLE001 - the type and text are compared
        expected = (type(e), str(e))
    try:
        got = ("ok", repr(x[key]))
    except Exception as e:  # noqa: BLE001
        got = (type(e), str(e))
    assert got == expected


def test_two_dimensional_int_item_is_a_row(gen):
    y = gen.array("Binary", (2, 3))
    assert isinstance(y[1], orvane.PolyArray)
    assert repr(y[1]) == repr(y[(1,)]) and repr(y[-2]) == repr(y[0])


def test_element_keeps_the_storage_and_writes_through(gen):
    x = gen.array("Binary", 4)
    a = x * 1.0
    element = a[2]
    element += 5
    assert repr(a[2]) == repr(element)
    del a
    gc.collect()
    assert repr(element) == repr(x[2] + 5)


def test_zero_dimensional_array(x):
    s = x.sum()
    z = orvane.PolyArray(s) if hasattr(orvane, "PolyArray") else None
    if z is None or z.ndim != 0:
        pytest.skip("no zero-dimensional array")
    with pytest.raises(IndexError) as direct:
        z[0]
    with pytest.raises(IndexError) as method:
        z.__getitem__(0)
    assert str(direct.value) == str(method.value)
