"""The objects that item access and iteration hand out for the elements of an array, and the items
of a polynomial's iteration.

An element handed out is a reference into its array's storage: while one object of an element
lives, every way of reaching that element (an int, a tuple key, the method, iteration, a view)
gives the same object; the object keeps the storage alive after the array, its views and its
iterators are gone, and a change through it is the array's change. Once the object is gone, the
element is handed out afresh."""

import gc

import numpy as np
import pytest

import orvane
from orvane import Poly, PolyArray, VariableGenerator

N = 300  # more elements than one page of the places that find an element's object again


def generator_array(gen):
    return gen.array("Binary", N)


def list_array(gen):
    x = gen.array("Integer", N, bounds=(0, 3))
    return PolyArray([x[i] * 2 + 1 for i in range(N)])


def number_array(gen):
    return PolyArray(np.arange(N, dtype=np.float64) - 0.5)


def operator_array(gen):
    x = gen.array("Ising", N)
    return x * np.linspace(-1.0, 1.0, N) + x[::-1] * x


def copy_array(gen):
    return (gen.array("Binary", (N // 3, 3)) * 3.0).flatten().copy()


def view_array(gen):
    return gen.array("Real", 2 * N, bounds=(-1, 1))[::2]


ARRAYS = {
    "generator": generator_array,
    "list": list_array,
    "numbers": number_array,
    "operators": operator_array,
    "copy": copy_array,
    "strided view": view_array,
}


@pytest.fixture(params=list(ARRAYS))
def array(request):
    return ARRAYS[request.param](VariableGenerator())


def texts(elements):
    return [repr(e) for e in elements]


# Every way to one element, by position i of a one-dimensional array.
ACCESS = {
    "int": lambda a, i: a[i],
    "negative int": lambda a, i: a[i - len(a)],
    "tuple": lambda a, i: a[(i,)],
    "method": lambda a, i: a.__getitem__(i),
    "list": lambda a, i: list(a)[i],
    "for": lambda a, i: next(e for k, e in enumerate(a) if k == i),
    "zip": lambda a, i: list(zip(range(len(a)), a))[i][1],
    "next": lambda a, i: next(iter(a[i:])),
    "explicit next": lambda a, i: iter(a[i:]).__next__(),
    "slice": lambda a, i: a[i:][0],
    "reversed view": lambda a, i: a[::-1][len(a) - 1 - i],
    "2-d view": lambda a, i: a.reshape(len(a) // 3, 3)[i // 3, i % 3],
    "row iteration": lambda a, i: list(list(a.reshape(len(a) // 3, 3))[i // 3])[i % 3],
    "transposed": lambda a, i: a.reshape(len(a) // 3, 3).T[i % 3][i // 3],
}


@pytest.mark.parametrize("i", [0, 1, 170, N - 1])
def test_every_way_to_an_element_gives_one_object(array, i):
    first = array[i]
    expected = repr(array.tolist()[i])
    for name, access in ACCESS.items():
        element = access(array, i)
        assert element is first, name
        assert repr(element) == expected, name


def test_listed_elements_are_the_elements(array):
    expected = texts(array.tolist())
    elements = list(array)
    assert texts(elements) == expected
    assert texts(elements) == texts(array[i] for i in range(len(array)))
    assert all(a is b for a, b in zip(elements, array))
    assert all(e is array[i] for i, e in enumerate(elements))
    # Equal and hashed as the elements' copies are.
    assert all(e == c for e, c in zip(elements, array.tolist()))


def test_elements_outlive_the_array_views_and_iterators(array):
    expected = texts(array.tolist())
    view = array[::-1]
    iterator = iter(array)
    elements = [next(iterator), array[1], view[0], *list(view)[1:3]]
    picked = [expected[0], expected[1], expected[-1], expected[-2], expected[-3]]
    del array, view, iterator
    gc.collect()
    assert texts(elements) == picked
    assert texts(e + 0 for e in elements) == picked


@pytest.mark.parametrize("order", ["elements first", "array first", "mixed"])
def test_dropping_in_any_order(order):
    x = VariableGenerator().array("Binary", N)
    expected = texts(x.tolist())
    elements = list(x)
    singles = [x[i] for i in range(0, N, 7)]
    if order == "elements first":
        del elements, singles
        gc.collect()
        assert texts(x) == expected
    elif order == "array first":
        del x
        gc.collect()
        assert texts(elements) == expected
        assert texts(singles) == expected[::7]
    else:
        del elements[::2]
        del x
        gc.collect()
        assert texts(singles) == expected[::7]
        assert texts(elements) == expected[1::2]


def test_an_element_gone_is_handed_out_afresh():
    x = VariableGenerator().array("Binary", N)
    expected = texts(x.tolist())
    for _ in range(3):
        elements = list(x)
        assert texts(elements) == expected
        del elements
        gc.collect()
    first = x[5]
    del first
    gc.collect()
    assert repr(x[5]) == expected[5] and x[5] is x[(5,)]


def test_a_change_through_an_element_is_the_arrays(array):
    elements = list(array)
    kept = elements[4]
    kept += 7.5
    elements[9] *= 2
    assert array[4] is kept and array[9] is elements[9]
    assert texts(array) == texts(elements) == texts(array.tolist())
    assert repr(kept) == repr(array.tolist()[4])


def test_a_change_through_an_iterated_element_reaches_the_evaluation():
    gen = VariableGenerator()
    x = gen.array("Binary", N)
    other = gen.array("Binary", N)
    values = orvane._testing.make_values(gen, [1.0] * N + [0.0] * N)
    np.testing.assert_array_equal(x.evaluate(values), np.ones(N))
    np.testing.assert_array_equal(x.evaluate(values), np.ones(N))
    for i, element in zip(range(N), x):
        if i % 2:
            element -= element
            element += other[i]
    np.testing.assert_array_equal(x.evaluate(values), np.arange(N) % 2 == 0)


def test_rows_of_a_two_dimensional_array_outlive_it():
    y = VariableGenerator().array("Binary", (N // 3, 3))
    expected = [texts(row) for row in y.tolist()]
    rows = list(y)
    assert all(isinstance(row, PolyArray) for row in rows)
    del y
    gc.collect()
    assert [texts(row) for row in rows] == expected
    assert [texts(list(row)) for row in rows] == expected


def test_zero_dimensional_iteration_yields_its_element():
    z = PolyArray(VariableGenerator().array("Binary", 3).sum())
    if z.ndim != 0:
        pytest.skip("no zero-dimensional array")
    (element,) = list(z)
    assert repr(element) == repr(z.tolist())


def test_exhausted_iterator_stays_exhausted():
    it = iter(VariableGenerator().array("Binary", 2))
    assert len(list(it)) == 2
    assert list(it) == []
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        it.__next__()


# --- iteration of a polynomial's terms -------------------------------------------------------------


def dense_poly(gen):
    x = gen.array("Binary", 12)
    q = np.random.default_rng(5).uniform(-1, 1, (12, 12))
    return x @ q @ x + 0.1


def cubic_poly(gen):
    x = gen.array("Integer", 4, bounds=(-2, 2))
    return x[0] * x[1] * x[2] - 3 * x[3] ** 3 + x[1] / 3 - 1e-300


POLYS = {
    "zero": lambda gen: Poly(),
    "constant": lambda gen: Poly(-2.5),
    "variable": lambda gen: gen.array("Binary", 1)[0] * 1.0,
    "linear": lambda gen: (gen.array("Ising", 50) * np.linspace(-3, 3, 50)).sum(),
    "dense": dense_poly,
    "cubic": cubic_poly,
}


@pytest.mark.parametrize("name", list(POLYS))
def test_poly_iteration_gives_every_term_bit_for_bit(name):
    p = POLYS[name](VariableGenerator())
    expected = [(ids, c.hex()) for ids, c in p.as_dict().items()]
    items = list(p)
    assert [(tuple(v.id for v in variables), c.hex()) for variables, c in items] == expected
    assert all(type(c) is float and all(type(v) is Poly for v in variables) for variables, c in items)
    assert [tuple(v.id for v in variables) for variables, _ in iter(p)] == [ids for ids, _ in expected]
    it = iter(p)
    explicit = [it.__next__() for _ in range(len(expected))]
    assert [(tuple(repr(v) for v in vs), c) for vs, c in explicit] == [(tuple(repr(v) for v in vs), c) for vs, c in items]
    with pytest.raises(StopIteration):
        next(it)


def test_poly_iteration_variables_outlive_the_polynomial():
    gen = VariableGenerator()
    x = gen.array("Binary", 5)
    p = x[0] * x[3] + 2 * x[4]
    items = list(p)
    del p, x
    gc.collect()
    assert [tuple(repr(v) for v in vs) for vs, _ in items] == [("Poly(q_0)", "Poly(q_3)"), ("Poly(q_4)",)]
    assert [vs[0].type for vs, _ in items] == [orvane.VariableType.Binary] * 2
    assert repr(items[0][0][0] + items[1][0][0]) == "Poly(q_0 + q_4)"
