"""PolyArray: construction from lists, numpy arrays and polynomials, the sum with one polynomial
or number, the typing names and the text forms."""

import re
import typing

import numpy as np
import pytest

import orvane
from orvane import Poly, PolyArray, VariableGenerator

ELEVEN_DTYPES = [np.int64, np.int32, np.int16, np.int8, np.uint64, np.uint32, np.uint16, np.uint8, np.bool_,
                 np.float64, np.float32]


def values(array):
    """The elements as nested lists of floats (every element must be a constant)."""
    def convert(item):
        if isinstance(item, list):
            return [convert(x) for x in item]
        return float(item)
    return convert(array.to_list())


def term_counts(array):
    def count(item):
        if isinstance(item, list):
            return [count(x) for x in item]
        return len(item)
    return count(array.to_list())


def shape_of(array):
    """The shape seen through to_list (0-dimensional arrays give a Poly)."""
    items = array.to_list()
    if isinstance(items, Poly):
        return ()
    shape = []
    while isinstance(items, list):
        shape.append(len(items))
        if not items:
            break
        items = items[0]
    return tuple(shape)


def nested(depth, leaf):
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


# --- construction from numpy arrays ---------------------------------------------------------------

@pytest.mark.parametrize("dtype", ELEVEN_DTYPES)
def test_from_numpy_every_dtype(dtype):
    source = (np.arange(6) % 2 == 1) if dtype is np.bool_ else np.arange(6).astype(dtype)
    source = source.reshape(2, 3)
    assert values(PolyArray(source)) == source.astype(np.float64).tolist()


@pytest.mark.parametrize("make", [
    lambda: np.arange(6, dtype=np.int32).reshape(2, 3).T,                  # swapped strides
    lambda: np.arange(12.0).reshape(3, 4)[::2, ::-1],                      # gaps, negative stride
    lambda: np.broadcast_to(np.arange(3.0), (4, 3)),                        # read-only, stride 0
    lambda: np.broadcast_to(np.array([[1], [2]], dtype=np.int8), (2, 5)),
    lambda: np.arange(24, dtype=np.uint16).reshape(2, 3, 4).transpose(2, 0, 1),
])
def test_from_numpy_views(make):
    source = make()
    assert values(PolyArray(source)) == source.astype(np.float64).tolist()


def test_from_read_only_array():
    source = np.arange(4.0)
    source.flags.writeable = False
    assert values(PolyArray(source)) == [0.0, 1.0, 2.0, 3.0]


@pytest.mark.parametrize("source, expected", [
    (np.array(2.5), 2.5),
    (np.array([np.iinfo(np.uint64).max], dtype=np.uint64), [2.0 ** 64]),
    (np.array([2 ** 53 + 1], dtype=np.int64), [2.0 ** 53]),
    (np.array([-128], dtype=np.int8), [-128.0]),
    (np.array([True, False]), [1.0, 0.0]),
])
def test_from_numpy_values(source, expected):
    assert values(PolyArray(source)) == expected


def test_from_numpy_small_values_vanish():
    array = PolyArray(np.array([1e-11, -1e-10, 0.0, 2e-10, np.nan, np.inf]))
    assert term_counts(array) == [0, 0, 0, 1, 1, 1]
    assert np.isnan(values(array)[4])


def test_from_numpy_empty_shape():
    array = PolyArray(np.zeros((0, 3)))
    assert str(array) == "[]"


def test_result_does_not_share_numpy_memory():
    source = np.arange(3.0)
    array = PolyArray(source)
    source[0] = 7.0
    assert values(array) == [0.0, 1.0, 2.0]


@pytest.mark.parametrize("dtype, message", [
    (np.float16, "incompatible with float16 tensor"),
    (np.complex128, "incompatible with dtype code 5 tensor"),
    (np.complex64, "incompatible with dtype code 5 tensor"),
])
def test_unsupported_dtypes(dtype, message):
    with pytest.raises(ValueError) as error:
        PolyArray(np.zeros(3, dtype=dtype))
    assert str(error.value) == message


@pytest.mark.parametrize("dtype", [object, "U3", "S2"])
def test_arrays_the_runtime_cannot_import(dtype):
    # numpy exports neither a buffer nor DLPack for these, so no constructor alternative applies.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        PolyArray(np.zeros(3, dtype=dtype))


# --- construction from nested lists ---------------------------------------------------------------

@pytest.mark.parametrize("source, shape", [
    ([], (0,)),
    ([[]], (1, 0)),
    ([[], []], (2, 0)),
    ([1, 2.5, True], (3,)),
    ([[1, 2], [3, 4]], (2, 2)),
    ([(1, 2), range(3, 5)], (2, 2)),
    ([b"ab"], (1, 2)),
    ([[[1], [2]], [[3], [4]]], (2, 2, 1)),
])
def test_list_shapes(source, shape):
    assert PolyArray(source).shape == shape


@pytest.mark.parametrize("source", [
    [[1, 2], [3, 4]], [[0.5, -1], [True, False]], [[[1, 2, 3]], [[4, 5, 6]]],
])
def test_list_values_against_numpy(source):
    assert values(PolyArray(source)) == np.array(source, dtype=np.float64).tolist()


def test_list_of_bytes_and_iterators():
    iterator = iter([1, 2])
    assert values(PolyArray([iterator])) == [[1.0, 2.0]]
    assert next(iterator, None) is None
    assert values(PolyArray([b"ab"])) == [[97.0, 98.0]]
    assert values(PolyArray([(x for x in (1.5,))])) == [[1.5]]


def test_list_small_values_vanish():
    assert term_counts(PolyArray([0, 1e-11, 1])) == [0, 0, 1]


def test_list_of_polynomials_copies():
    gen = VariableGenerator()
    x = gen.scalar("Binary") if hasattr(gen, "scalar") else Poly(gen.array("Binary", 1).to_list()[0])
    array = PolyArray([x, 1])
    first, second = array.to_list()
    assert first == x and second == 1
    x += 5
    assert array.to_list()[0] != x


@pytest.mark.parametrize("source", [
    [[1, 2], [3]], [1, [2, 3]], [[1], [2, 3, 4], [5, 6]], [[1], 2], [[], [1]],
])
def test_ragged_lists(source):
    with pytest.raises(ValueError) as error:
        PolyArray(source)
    assert str(error.value) == "The requested array has an inhomogeneous shape"


@pytest.mark.parametrize("source, shown", [
    (["a"], "a"), ([None], "None"), ([{1: 2}], "{1: 2}"), ([{1, 2}], "{1, 2}"), ([10 ** 400], str(10 ** 400)),
])
def test_uncastable_elements(source, shown):
    with pytest.raises(TypeError) as error:
        PolyArray(source)
    assert str(error.value) == f"cannot cast an element of sequence from {shown} to Poly "


def test_element_whose_float_raises():
    class Bad:
        def __float__(self):
            raise RuntimeError("boom")

        def __str__(self):
            return "bad"
    with pytest.raises(TypeError, match="cannot cast an element of sequence from bad to Poly "):
        PolyArray([Bad()])


def test_iterator_error_propagates():
    def failing():
        yield 1
        raise KeyError("stop here")
    with pytest.raises(KeyError):
        PolyArray([failing()])


def test_depth_limit():
    assert len(shape_of(PolyArray(nested(64, 1.0)))) == 64
    message = "maximum supported dimension for an array is 64, but the given sequence nests deeper"
    for leaf in (1.0, []):
        with pytest.raises(ValueError) as error:
            PolyArray(nested(65, leaf) if leaf == 1.0 else nested(64, leaf))
        assert str(error.value) == message


def test_constructor_alternatives():
    p = Poly(2.0)
    zero_dim = PolyArray(p)
    assert shape_of(zero_dim) == () and zero_dim.to_list() == p
    for bad in (1.5, "x", None, {1: 2}):
        with pytest.raises(TypeError):
            PolyArray(bad)


# --- typing names ---------------------------------------------------------------------------------

def test_typing_names():
    assert orvane.Dim0 == tuple[()]
    assert orvane.Dim1 == tuple[orvane.N]
    assert orvane.Dim2 == tuple[orvane.N, orvane.N]
    assert orvane.Dim3 == tuple[orvane.N, orvane.N, orvane.N]
    assert orvane.Dim4 == tuple[orvane.N, orvane.N, orvane.N, orvane.N]
    assert isinstance(orvane._Dim, typing.TypeVar) and orvane._Dim.__name__ == "_Dim"
    assert orvane._Ts.__name__ == "_Ts"
    assert orvane.PolyArray.__dict__["__Dim"].__name__ == "__Dim"
    assert typing.get_origin(PolyArray[orvane.Dim2]) is PolyArray
    assert PolyArray.__array_priority__ == 10
    assert orvane.newaxis is None
    for tag in (orvane.N, orvane.Dim):
        with pytest.raises(TypeError):
            tag()


def test_docstrings():
    assert PolyArray.__doc__.startswith("A NumPy-like multidimensional array of polynomials.")
    assert orvane.N.__doc__.startswith("One axis of a PolyArray. It holds no value.")
    assert orvane.Dim.__doc__ == "The dimension of a PolyArray that the type checker cannot know."
    assert ("\n\nPerform element-wise arithmetic between two polynomial arrays, or between a polynomial array "
            "and a scalar, using broadcasting rules.\n") in PolyArray.__add__.__doc__
    assert "Return a LaTeX string for rich display in IPython." in PolyArray._repr_latex_.__doc__


# --- plus one polynomial or number ----------------------------------------------------------------

@pytest.mark.parametrize("operand, added", [
    (3, 3.0), (2.5, 2.5), (True, 1.0), (2147483647, 2147483647.0), (2147483648, 2147483648.0),
    (2 ** 53 + 1, 9007199254740992.0), (np.float64(0.5), 0.5), (np.int64(4), 4.0),
])
def test_add_number(operand, added):
    source = np.arange(6.0).reshape(2, 3)
    assert values(PolyArray(source) + operand) == (source + added).tolist()


def test_add_zero_dim_and_empty():
    assert values(PolyArray(np.array(1.0)) + 3) == 4.0
    other = VariableGenerator().array("Binary", 1).to_list()[0]
    empty = PolyArray(np.zeros((0, 3))) + other  # no element operation, so no allocator clash
    assert str(empty) == "[]"


def test_add_tiny_constants():
    array = PolyArray([-2.0, 1.0])
    assert term_counts(array + 1e-11) == [1, 1]
    assert term_counts(array + 2) == [0, 1]


def test_add_result_has_its_own_buffer():
    array = PolyArray([1.0, 2.0])
    result = array + 0
    assert values(result) == [1.0, 2.0]
    assert result is not array


def test_add_view_reads_through_strides():
    source = np.arange(12.0).reshape(3, 4)
    array = PolyArray(source.T)
    assert values(array + 1) == (source.T + 1).tolist()


def test_add_polynomial():
    gen = VariableGenerator()
    q = gen.array("Binary", (2, 2))
    x = q.to_list()[0][0]
    result = q + x
    flat = [e for row in result.to_list() for e in row]
    expected = [e + x for row in q.to_list() for e in row]
    assert flat == expected
    constants = PolyArray([1.0, 2.0]) + x  # elements without allocator take x's
    assert constants.to_list() == [x + 1, x + 2]


def test_add_polynomial_of_another_allocator():
    q = VariableGenerator().array("Binary", 2)
    y = VariableGenerator().array("Binary", 1).to_list()[0]
    with pytest.raises(ValueError) as error:
        q + y
    assert str(error.value) == "arithmetic operation between polynomials with different variable allocator is invalid"


@pytest.mark.parametrize("operand", ["x", None, object()])
def test_add_unsupported_operand(operand):
    with pytest.raises(TypeError):
        PolyArray([1.0]) + operand


# --- text forms -----------------------------------------------------------------------------------

def row(numbers, width):
    return ", ".join(str(n).rjust(width) for n in numbers)


@pytest.mark.parametrize("source, text", [
    ([1.0, 2.0, 3.0], "[1, 2, 3]"),
    ([[1, 2], [3, 4]], "[[1, 2],\n [3, 4]]"),
    ([[[1, 2], [3, 4]], [[5, 6], [7, 8]]], "[[[1, 2],\n  [3, 4]],\n [[5, 6],\n  [7, 8]]]"),
    ([[1, 2.5], [30, 0]], "[[  1, 2.5],\n [ 30,   0]]"),
    ([], "[]"),
    ([[], []], "[]"),
    (list(range(20)), "[" + row(range(18), 2) + ",\n " + row(range(18, 20), 2) + "]"),
])
def test_plain_text(source, text):
    assert str(PolyArray(source)) == text


def test_zero_dim_text():
    array = PolyArray(Poly(2.5))
    assert str(array) == "2.5"
    assert repr(array) == "PolyArray(2.5)"


def test_repr_aligns_rows():
    assert repr(PolyArray([[1, 2], [3, 4]])) == "PolyArray([[1, 2],\n           [3, 4]])"
    assert repr(PolyArray([])) == "PolyArray([])"


def test_variables_and_alignment():
    q = VariableGenerator().array("Binary", 2)
    q0, q1 = q.to_list()
    assert str(q) == f"[{q0}, {q1}]"
    wide = PolyArray([q0, 2 * q1])
    assert str(wide) == f"[  {q0}, {2 * q1}]"


def test_latex_forms():
    assert PolyArray([1, 2, 3])._repr_latex_() == "$\\displaystyle [1, 2, 3]$"
    assert PolyArray([[1, 2], [3, 4]])._repr_latex_() == (
        "$\\displaystyle \\begin{aligned}&\\left[\\begin{matrix}1& 2\\\\3& 4\\end{matrix}\\right]\\end{aligned}$")
    cube = PolyArray([[[1, 2], [3, 4]], [[5, 6], [7, 8]]])
    assert cube._repr_latex_() == (
        "$\\displaystyle \\begin{aligned}&\\left[\\left[\\begin{matrix}1& 2\\\\3& 4\\end{matrix}\\right]\\right.\\\\"
        "&\\phantom{[}\\left.\\left[\\begin{matrix}5& 6\\\\7& 8\\end{matrix}\\right]\\right]\\end{aligned}$")
    empty = PolyArray(np.zeros((0, 3)))
    assert empty._repr_latex_() == (
        "$\\displaystyle \\begin{aligned}&\\left[\\begin{matrix}\\end{matrix}\\right]\\end{aligned}$")


def test_truncation_two_axes(restore_print_options):
    orvane.set_printoptions(array_threshold=4)
    text = str(PolyArray(np.arange(25).reshape(5, 5)))
    assert text == ("[[ 0,  1, ...,  3,  4],\n"
                    " [ 5,  6, ...,  8,  9],\n"
                    " ...,\n"
                    " [15, 16, ..., 18, 19],\n"
                    " [20, 21, ..., 23, 24]]")


def test_truncation_ellipsis_at_full_line(restore_print_options):
    orvane.set_printoptions(array_threshold=36)  # 18 edge items, 18 elements of width 2 per line
    text = str(PolyArray(np.arange(40)))
    assert text == "[" + row(range(18), 2) + ", ...,\n " + row(range(22, 40), 2) + "]"


def test_threshold_zero_keeps_default_with_one_edge_item(restore_print_options):
    orvane.set_printoptions(array_threshold=0)
    assert str(PolyArray(np.arange(1001))) == "[   0, ..., 1000]"
    assert str(PolyArray(np.arange(3))) == "[0, 1, 2]"


def test_full_print_and_huge_threshold(restore_print_options):
    orvane.set_printoptions(array_threshold=4, full_print=True)
    assert "..." not in str(PolyArray(np.arange(30)))
    orvane.set_printoptions(full_print=False, array_threshold=2 ** 32 - 1)
    assert "..." not in str(PolyArray(np.arange(30)))


def test_latex_threshold():
    text = PolyArray(np.arange(400).reshape(20, 20))._repr_latex_()
    shown = [int(t) for t in re.findall(r"\d+", text)]
    expected_rows = list(range(5)) + list(range(15, 20))
    assert shown == [r * 20 + c for r in expected_rows for c in expected_rows]
    assert "..." not in PolyArray(np.arange(16).reshape(4, 4))._repr_latex_()


def test_wide_elements_are_not_padded():
    gen = VariableGenerator()
    q = gen.array("Binary", 12).to_list()
    long_poly = sum(q[1:], q[0])
    array = PolyArray([long_poly, Poly(1.0)])
    assert str(array) == f"[{long_poly}, 1]"
