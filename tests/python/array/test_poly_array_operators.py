"""PolyArray operators: arithmetic, division, comparison, unary, logical, power and the
conversions to Python numbers, against every operand kind, with numpy as the oracle of shapes and
the scalar Poly operators as the oracle of elements."""

import operator

import numpy as np
import pytest

import orvane
from orvane import Poly, PolyArray, VariableGenerator
from support.arrays import DTYPES, numbers, objects

ALLOCATOR_MESSAGE = "arithmetic operation between polynomials with different variable allocator is invalid"
BROADCAST_MESSAGE = "operands could not be broadcast together"
RESIZE_MESSAGE = "xbuffer_storage not resizeable"

ARITHMETIC = {"+": operator.add, "-": operator.sub, "*": operator.mul}
LOGICAL = {"&": operator.and_, "|": operator.or_, "^": operator.xor}
IN_PLACE = {"+": operator.iadd, "-": operator.isub, "*": operator.imul, "/": operator.itruediv,
            "&": operator.iand, "|": operator.ior, "^": operator.ixor}

# (array shape, operand shape, broadcast shape or None when numpy refuses the pair)
SHAPES = [
    ((2, 3), (3,), (2, 3)), ((2, 3), (2, 3), (2, 3)), ((2, 1), (3,), (2, 3)), ((3,), (2, 1), (2, 3)),
    ((), (2, 3), (2, 3)), ((2, 3), (), (2, 3)), ((), (), ()), ((0, 3), (3,), (0, 3)), ((0,), (1,), (0,)),
    ((1,), (0,), (0,)), ((3, 1), (1, 4), (3, 4)),
    ((3,), (4,), None), ((2, 3), (2,), None), ((0,), (2,), None), ((2, 3), (3, 2), None),
]


# --- helpers ----------------------------------------------------------------------------------------

def polys(shape, gen=None):
    """A PolyArray of distinct polynomials (a variable times a coefficient plus a constant)."""
    gen = gen or VariableGenerator()
    size = int(np.prod(shape, dtype=np.int64))
    q = gen.array("Binary", max(size, 1))
    items = [q[i % max(size, 1)] * (i % 3 + 1) + (i % 4) for i in range(size)]
    return PolyArray(items).reshape(shape) if shape != () else PolyArray(items[0])


def scalar(x):
    return x.item() if isinstance(x, np.generic) else x


def oracle(op, left, right):
    """The element-wise result of the scalar operators under numpy broadcasting."""
    b = np.broadcast(np.asarray(left, dtype=object) if not isinstance(left, np.ndarray) else left,
                     np.asarray(right, dtype=object) if not isinstance(right, np.ndarray) else right)
    out = np.empty(b.shape, dtype=object)
    for index, (l, r) in zip(np.ndindex(*b.shape), b):
        out[index] = op(scalar(l), scalar(r))
    return out


def assert_elements(result, expected):
    assert isinstance(result, PolyArray)
    assert result.shape == expected.shape
    got = objects(result)
    for index in np.ndindex(*expected.shape):
        assert got[index] == expected[index], (index, str(got[index]), str(expected[index]))


def wrap(shape_value):
    """A 0-d object array holding one value (np.broadcast would iterate a Poly)."""
    holder = np.empty((), dtype=object)
    holder[()] = shape_value
    return holder


# --- arithmetic with every operand kind ------------------------------------------------------------

@pytest.mark.parametrize("symbol", ["+", "-", "*"])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape, other, expected", SHAPES)
def test_arithmetic_with_numeric_arrays(symbol, dtype, shape, other, expected):
    op = ARITHMETIC[symbol]
    a, x = polys(shape), numbers(other, dtype)
    if expected is None:
        for call in (lambda: op(a, x), lambda: op(x, a)):
            with pytest.raises(ValueError, match=f"^{BROADCAST_MESSAGE}$"):
                call()
        return
    assert_elements(op(a, x), oracle(op, objects(a), x))
    assert_elements(op(x, a), oracle(op, x, objects(a)))


@pytest.mark.parametrize("symbol", ["+", "-", "*", "/"])
@pytest.mark.parametrize("operand", [3, -2.5, True, False, 0, 1e-11, 2 ** 40, 2 ** 53 + 1, -(2 ** 31),
                                     np.float64(0.5), np.int64(4), np.float32(0.1), np.uint64(2 ** 64 - 1)])
def test_arithmetic_with_numbers(symbol, operand):
    op = {**ARITHMETIC, "/": operator.truediv}[symbol]
    a = polys((2, 3))
    assert_elements(op(a, operand), oracle(op, objects(a), wrap(operand)))
    if symbol != "/":
        assert_elements(op(operand, a), oracle(op, wrap(operand), objects(a)))


@pytest.mark.parametrize("symbol", ["+", "-", "*"])
@pytest.mark.parametrize("shape, other, expected", SHAPES)
def test_arithmetic_with_lists_and_arrays_of_polynomials(symbol, shape, other, expected):
    op = ARITHMETIC[symbol]
    gen = VariableGenerator()
    a, b = polys(shape, gen), polys(other, gen)
    as_list = b.to_list() if other != () else None
    if expected is None:
        with pytest.raises(ValueError, match=f"^{BROADCAST_MESSAGE}$"):
            op(a, b)
        return
    assert_elements(op(a, b), oracle(op, objects(a), objects(b)))
    if as_list is not None:
        assert_elements(op(a, as_list), oracle(op, objects(a), objects(b)))
        assert_elements(op(as_list, a), oracle(op, objects(b), objects(a)))


@pytest.mark.parametrize("symbol", ["+", "-", "*"])
def test_arithmetic_with_one_polynomial(symbol):
    op = ARITHMETIC[symbol]
    gen = VariableGenerator()
    a, p = polys((2, 3), gen), gen.array("Binary", 1)[0] * 2 + 1
    assert_elements(op(a, p), oracle(op, objects(a), wrap(p)))
    assert_elements(op(p, a), oracle(op, wrap(p), objects(a)))


@pytest.mark.parametrize("make", [
    lambda: np.arange(12).reshape(3, 4).T[:, ::2],
    lambda: np.arange(6.0)[::-1].reshape(2, 3),
    lambda: np.broadcast_to(np.arange(3, dtype=np.int16), (2, 3)),
    lambda: np.array([[1.5, -2, 0]], dtype=np.float32)[:, ::-1],
], ids=["transposed-strided", "reversed", "read-only-broadcast", "reversed-float32"])
@pytest.mark.parametrize("symbol", ["+", "-", "*", "/", "=="])
def test_non_contiguous_and_read_only_operands(make, symbol):
    x = make()
    a = polys(x.shape)
    op = {**ARITHMETIC, "/": operator.truediv, "==": operator.eq}[symbol]
    result = op(a, x)
    contiguous = op(a, np.ascontiguousarray(x))
    if symbol == "==":
        assert result.tolist() == contiguous.tolist()
    else:
        assert_elements(result, objects(contiguous))


def test_views_as_both_operands():
    base = polys((3, 4))
    t, s = base.T, base[::-1, ::2]
    assert_elements(t + 1, oracle(operator.add, objects(t), wrap(1)))
    assert_elements(s * t[::2].T, oracle(operator.mul, objects(s), objects(t[::2].T)))
    assert_elements(t - t, oracle(operator.sub, objects(t), objects(t)))


# --- element values of the eleven element types ------------------------------------------------

@pytest.mark.parametrize("values, dtype, added", [
    ([2 ** 64 - 1], np.uint64, 2.0 ** 64), ([2 ** 63], np.uint64, 2.0 ** 63), ([2 ** 53 + 1], np.int64, 2.0 ** 53),
    ([-128], np.int8, -128.0), ([4294967295], np.uint32, 4294967295.0), ([65535], np.uint16, 65535.0),
    ([255], np.uint8, 255.0), ([0.1], np.float32, float(np.float32(0.1))), ([True], np.bool_, 1.0),
])
def test_element_type_values(values, dtype, added):
    a = PolyArray([0.0])
    x = np.array(values, dtype=dtype)
    for result in (a + x, x + a, -(a - x), x - a, x * (a + 1), (a + 1) * x, (a + 1) / (1 / x.astype(float))):
        assert float(result) == added


def test_bool_bytes_other_than_one_count_as_true():
    raw = np.array([0, 1, 2, 255], dtype=np.uint8).view(np.bool_)
    p = polys(())
    a = PolyArray([p.to_list()] * 4)
    expected = [p.to_list() + 0, p.to_list() + 1, p.to_list() + 1, p.to_list() + 1]
    assert (a + raw).to_list() == expected
    assert (a * raw).to_list() == [Poly(), p.to_list(), p.to_list(), p.to_list()]
    assert (a & raw).to_list() == [Poly(), p.to_list(), p.to_list(), p.to_list()]
    assert (a | raw).to_list()[1:] == [Poly(1)] * 3
    assert (a == raw).tolist() == [p.to_list() == 0] + [p.to_list() == 1] * 3
    assert PolyArray(raw).to_list() == [Poly(), Poly(1), Poly(1), Poly(1)]
    b = a.copy()
    b += raw
    assert b.to_list() == expected
    cond = orvane.where(raw, PolyArray([1.0] * 4), 0)
    assert cond.to_list() == [Poly(), Poly(1), Poly(1), Poly(1)]


@pytest.mark.parametrize("value, expected_terms", [(0.0, 1), (1e-11, 1), (-1e-10, 1), (2e-10, 2), (float("nan"), 2)])
def test_zero_rule_of_constants(value, expected_terms):
    x = VariableGenerator().array("Binary", 1)
    assert len((x + np.array([value])).to_list()[0]) == expected_terms
    assert len((x - np.array([value])).to_list()[0]) == expected_terms


def test_product_zero_rule_keeps_allocator():
    gen = VariableGenerator()
    x = gen.array("Binary", 2)
    z = x * np.array([0.0, 1e-11])
    assert z.to_list() == [Poly(), Poly()]
    other = VariableGenerator().array("Binary", 1)[0]
    with pytest.raises(ValueError, match=ALLOCATOR_MESSAGE):
        z + other  # the empty elements still belong to x's generator


def test_float32_constant_does_not_cancel():
    x = VariableGenerator().array("Binary", 1)
    r = (x + 0.1) - np.array([0.1], dtype=np.float32)
    assert len(r.to_list()[0]) == 2
    assert len(((x + 0.1) - np.array([0.1])).to_list()[0]) == 1


# --- division --------------------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape, other, expected", SHAPES)
def test_division_by_arrays(dtype, shape, other, expected):
    a, x = polys(shape), numbers(other, dtype, seed=1)
    if expected is None:
        with pytest.raises(ValueError, match=f"^{BROADCAST_MESSAGE}$"):
            a / x
        return
    assert_elements(a / x, oracle(operator.truediv, objects(a), x))
    if other:
        assert_elements(a / x.tolist(), oracle(operator.truediv, objects(a), x))


def test_division_by_zero_gives_infinite_coefficients():
    x = VariableGenerator().array("Binary", 2)
    r = (x * 2 - x[1] * 3) / 0
    assert all(abs(c) == float("inf") for _, c in r[0])
    assert (PolyArray([0.0]) / 0).to_list() == [Poly()]


@pytest.mark.parametrize("operand", [PolyArray([1.0, 2.0]), "2", None, (1, 2), [VariableGenerator().array("Binary", 1)[0]]])
def test_division_refusals(operand):
    a = polys((1,))
    with pytest.raises(TypeError):
        a / operand
    with pytest.raises(TypeError):
        1.0 / a


def test_constant_poly_divisor():
    a = polys((2,))
    assert (a / Poly(2.0)).to_list() == (a / 2.0).to_list()


# --- comparison ------------------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape, other, expected", SHAPES)
def test_comparison_with_arrays(dtype, shape, other, expected):
    a = PolyArray(numbers(shape, "int8", seed=2).astype(float))
    x = numbers(other, dtype, seed=3)
    if expected is None:
        with pytest.raises(ValueError, match=f"^{BROADCAST_MESSAGE}$"):
            a == x
        return
    reference = numbers(shape, "int8", seed=2).astype(float)
    eq, ne = a == x, a != x
    assert isinstance(eq, np.ndarray) and eq.dtype == np.bool_ and eq.shape == expected
    assert eq.tolist() == (reference == x.astype(float)).tolist()
    assert ne.tolist() == (~eq).tolist()


def test_comparison_operand_kinds():
    gen = VariableGenerator()
    x = gen.array("Binary", 2)
    a = PolyArray([x[0], 1.0])
    assert (a == x[0]).tolist() == [True, False]
    assert (a == 1).tolist() == [False, True]
    assert (a == 1.0).tolist() == (a == True).tolist() == [False, True]
    assert (a == [x[0], 1]).tolist() == [True, True]
    assert (a == a).tolist() == [True, True] and (a != a).tolist() == [False, False]
    assert (a == np.array([1.0 + 1e-11, 1.0])).tolist() == [False, True]
    assert (PolyArray([0.0]) == 1e-11).tolist() == [True]
    assert (a == float("nan")).tolist() == [False, False]
    zero_dim = PolyArray(Poly(3.0)) == 3
    assert isinstance(zero_dim, np.ndarray) and zero_dim.shape == () and zero_dim.item() is True
    assert (a == None) is False and (a != "x") is True and (a == (1, 2)) is False
    with pytest.raises(ValueError, match=ALLOCATOR_MESSAGE):
        a == VariableGenerator().array("Binary", 1)[0]
    assert (PolyArray([1.0, 2.0]) == VariableGenerator().array("Binary", 1)[0]).tolist() == [False, False]
    with pytest.raises(ValueError, match="inhomogeneous"):
        a == [[1], [1, 2]]


def test_comparison_result_strides():
    r = PolyArray(np.zeros((3, 1))) == 0
    assert r.strides == (1, 0) and r.flags.writeable


def test_big_int_comparisons():
    a = PolyArray([2.0 ** 53])
    assert (a == np.array([2 ** 53 + 1], dtype=np.int64)).tolist() == [True]
    assert (PolyArray([2.0 ** 64]) == np.array([2 ** 64 - 1], dtype=np.uint64)).tolist() == [True]
    assert (PolyArray([0.1]) == np.array([0.1], dtype=np.float32)).tolist() == [False]


# --- logical operators -----------------------------------------------------------------------------

@pytest.mark.parametrize("symbol", ["&", "|", "^"])
@pytest.mark.parametrize("shape, other, expected", SHAPES)
def test_logical_with_boolean_operands(symbol, shape, other, expected):
    op = LOGICAL[symbol]
    a, mask = polys(shape), numbers(other, "bool", seed=4)
    if expected is None:
        with pytest.raises(ValueError, match=f"^{BROADCAST_MESSAGE}$"):
            op(a, mask)
        return
    for operand in ([mask, mask.tolist()] if other else [mask]):
        assert_elements(op(a, operand), oracle(op, objects(a), mask))
        assert_elements(op(operand, a), oracle(op, mask, objects(a)))


@pytest.mark.parametrize("symbol", ["&", "|", "^"])
@pytest.mark.parametrize("shape, other, expected", SHAPES[:8])
def test_logical_with_polynomials(symbol, shape, other, expected):
    op = LOGICAL[symbol]
    gen = VariableGenerator()
    a, b = polys(shape, gen), polys(other, gen)
    assert_elements(op(a, b), oracle(op, objects(a), objects(b)))
    p = gen.array("Binary", 1)[0]
    assert_elements(op(a, p), oracle(op, objects(a), wrap(p)))
    assert_elements(op(p, a), oracle(op, wrap(p), objects(a)))
    for flag in (True, False):
        assert_elements(op(a, flag), oracle(op, objects(a), wrap(flag)))
        assert_elements(op(flag, a), oracle(op, wrap(flag), objects(a)))


@pytest.mark.parametrize("symbol", ["&", "|", "^"])
@pytest.mark.parametrize("operand", [1, 0, 1.0, None, (True, False), "x"])
def test_logical_refusals(symbol, operand):
    with pytest.raises(TypeError):
        LOGICAL[symbol](polys((2,)), operand)


def test_logical_numeric_arrays_convert_to_bool():
    a = polys((3,))
    assert_elements(a ^ np.array([1, 0, 2]), oracle(operator.xor, objects(a), np.array([True, False, True])))
    with pytest.raises(TypeError, match=r"^cannot cast an element of sequence from 1 to bool $"):
        a ^ [1, 0, 2]


@pytest.mark.parametrize("ragged", [[[True], [False, True]], [[True], [False, True, False], [True, False]],
                                    [True, [False]]])
def test_ragged_boolean_lists_are_refused(ragged):
    a = polys((3, 2))
    for call in (lambda: a & ragged, lambda: ragged | a, lambda: operator.ixor(a.copy(), ragged)):
        with pytest.raises(ValueError, match="^The requested array has an inhomogeneous shape$"):
            call()


def test_logical_values_of_binary_variables():
    x = VariableGenerator().array("Binary", 2)
    assert (x ^ True).to_list() == [1 - x[0], 1 - x[1]]
    assert (x | True).to_list() == [Poly(1), Poly(1)]
    assert (x & False).to_list() == [Poly(), Poly()]
    assert (x ^ x).to_list() == [Poly(), Poly()]
    assert (x | x[::-1]).to_list()[0] == x[0] + x[1] - x[0] * x[1]


def test_logical_allocator_rules():
    x = VariableGenerator().array("Binary", 1)
    y = VariableGenerator().array("Binary", 1)
    with pytest.raises(ValueError, match=ALLOCATOR_MESSAGE):
        x & y
    with pytest.raises(ValueError, match=ALLOCATOR_MESSAGE):
        x | (y - y)  # a constant that still carries an allocator
    assert (PolyArray([2.0]) & y).to_list() == [2 * y[0]]


# --- in place ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("symbol", ["+", "-", "*", "/", "&", "|", "^"])
@pytest.mark.parametrize("shape, other, expected", SHAPES)
def test_in_place_shapes(symbol, shape, other, expected):
    logical = symbol in "&|^"
    operand = numbers(other, "bool" if logical else "float64", seed=5)
    if symbol == "/":
        operand = operand + 10
    base = polys(shape)
    target = base.copy()
    alias = target
    before = target.to_list()
    out_of_place = {**ARITHMETIC, **LOGICAL, "/": operator.truediv}[symbol]
    fits = expected is not None and int(np.prod(expected, dtype=np.int64)) == int(np.prod(shape, dtype=np.int64)) and (
        len(expected) >= len(shape))
    if expected is None:
        with pytest.raises(ValueError, match=f"^{BROADCAST_MESSAGE}$"):
            IN_PLACE[symbol](target, operand)
    elif not fits:
        with pytest.raises(RuntimeError, match=f"^{RESIZE_MESSAGE}$"):
            IN_PLACE[symbol](target, operand)
    else:
        reference = out_of_place(base, operand)
        result = IN_PLACE[symbol](target, operand)
        if symbol == "/":
            assert result is not alias and alias.shape == result.shape
            assert result.to_list() == alias.to_list()
        else:
            assert result is alias
        assert result.shape == expected
        assert_elements(result, objects(reference))
        return
    assert target.shape == shape and target.to_list() == before


@pytest.mark.parametrize("symbol", ["+", "-", "*", "&", "|", "^"])
def test_in_place_with_own_view_equals_out_of_place(symbol):
    gen = VariableGenerator()
    a = polys((2, 3), gen) if symbol in "+-*" else gen.array("Binary", (2, 3))
    reference = {**ARITHMETIC, **LOGICAL}[symbol](a, a[::-1, ::-1])
    IN_PLACE[symbol](a, a[::-1, ::-1])
    assert_elements(a, objects(reference))
    b = gen.array("Binary", (2, 3))
    reference = {**ARITHMETIC, **LOGICAL}[symbol](b, b[0, 0])
    IN_PLACE[symbol](b, b[0, 0])  # an element of the array itself
    assert_elements(b, objects(reference))
    c = gen.array("Binary", (2, 3))
    reference = {**ARITHMETIC, **LOGICAL}[symbol](c, c[0])
    IN_PLACE[symbol](c, c[0])  # a broadcast view of its own first row
    assert_elements(c, objects(reference))


def test_in_place_xor_with_reversed_view():
    a = VariableGenerator().array("Binary", 3)
    x0, x1, x2 = a.to_list()
    a ^= a[::-1]
    assert a.to_list() == [x0 + x2 - 2 * x0 * x2, Poly(), x0 + x2 - 2 * x0 * x2]


@pytest.mark.parametrize("symbol", ["+", "-", "*", "&", "|", "^"])
def test_failed_in_place_leaves_array_unchanged(symbol):
    gen = VariableGenerator()
    a = PolyArray([1.0, 2.0] + gen.array("Binary", 2).to_list())
    before = a.to_list()
    foreign = VariableGenerator().array("Binary", 1)[0]
    operands = [foreign, PolyArray([foreign] * 4)] + ([[foreign] * 4] if symbol in "+-*" else [])
    for operand in operands:
        with pytest.raises(ValueError, match=ALLOCATOR_MESSAGE):
            IN_PLACE[symbol](a, operand)
        assert a.to_list() == before


def test_in_place_reshape_rules():
    a = polys((3,))
    view = a[:]
    a += [[1, 2, 3]]
    assert a.shape == (1, 3) and view.shape == (3,)
    assert view.to_list() == a[0].to_list()
    z = PolyArray(Poly(1.0))
    z *= [2.0]
    assert z.shape == (1,) and z.to_list() == [Poly(2)]
    e = PolyArray(np.zeros((0,)))
    e |= [[True], [False], [True]]
    assert e.shape == (3, 0)


def test_in_place_on_views_changes_the_base():
    a = VariableGenerator().array("Binary", (2, 3))
    before = a.to_list()
    t = a.T
    t ^= [True, False]
    assert t.shape == (3, 2)
    assert a.to_list() == [[1 - p for p in before[0]], before[1]]
    column = a[:, 1]
    column += np.array([5])
    assert a[0, 1] == 1 - before[0][1] + 5 and a[1, 1] == before[1][1] + 5 and a[1, 0] == before[1][0]


def test_in_place_scalar_operands_return_the_same_object():
    gen = VariableGenerator()
    a = polys((2, 2), gen)
    alias = a
    for op, operand in [(operator.iadd, 2), (operator.isub, 0.5), (operator.imul, gen.array("Binary", 1)[0]),
                        (operator.iand, True), (operator.ior, False), (operator.ixor, True)]:
        a = op(a, operand)
        assert a is alias
    a **= 2
    assert a is alias


# --- unary, power and number conversions ---------------------------------------------------------

def test_unary_operators():
    a = polys((2, 3)).T
    for result, op in ((+a, lambda p: p), (-a, lambda p: -p), (~a, lambda p: 1 - p)):
        assert_elements(result, oracle(lambda p, _: op(p), objects(a), wrap(0)))
    b = +a
    b[0, 0] = 7
    assert a[0, 0] != 7


@pytest.mark.parametrize("exponent", [0, 1, 2, 3])
def test_power(exponent):
    a = polys((2, 2)).T
    assert_elements(a ** exponent, oracle(lambda p, n: p ** n, objects(a), wrap(exponent)))
    b = a.copy()
    b **= exponent
    assert_elements(b, oracle(lambda p, n: p ** n, objects(a), wrap(exponent)))


@pytest.mark.parametrize("exponent, error", [(-1, ValueError), (2.0, TypeError), (2 ** 31, TypeError)])
def test_power_refusals(exponent, error):
    a = polys((0, 3))
    with pytest.raises(error):
        a ** exponent
    with pytest.raises(error):
        a **= exponent


@pytest.mark.parametrize("value, as_int, as_float", [(2.9, 2, 2.9), (-2.9, -2, -2.9), (0.0, 0, 0.0),
                                                     (2.0 ** 70, 2 ** 70, 2.0 ** 70), (-(2.0 ** 40), -(2 ** 40), -(2.0 ** 40))])
def test_number_conversions(value, as_int, as_float):
    for shape in ((), (1,), (1, 1, 1)):
        a = PolyArray(np.full(shape, value))
        assert int(a) == as_int and operator.index(a) == as_int and float(a) == as_float
        assert type(int(a)) is int


@pytest.mark.parametrize("source", [[float("nan")], [float("inf")], [1.0, 2.0], [], "variable"])
def test_number_conversion_refusals(source):
    a = VariableGenerator().array("Binary", 1) if source == "variable" else PolyArray(source)
    message = "^only size-1 arrays with constants can be converted to Python scalars$"
    with pytest.raises(ValueError, match=message):
        int(a)
    with pytest.raises(TypeError, match=message):
        operator.index(a)
    if len(source) == 1 and source != "variable":
        assert float(a) != float(a) or float(a) == float("inf")  # NaN and infinity are constants
    else:
        with pytest.raises(ValueError, match=message):
            float(a)


@pytest.mark.parametrize("value, truth", [(0.0, False), (1.0, True), (1 + 5e-11, True), (1 - 5e-11, True)])
def test_truth_value(value, truth):
    assert bool(PolyArray([value])) is truth


@pytest.mark.parametrize("source", [[2.0], [0.5], [1 + 2e-10], [1.0, 0.0], "variable"])
def test_truth_value_refusals(source):
    a = VariableGenerator().array("Binary", 1) if source == "variable" else PolyArray(source)
    with pytest.raises(ValueError, match="^only size-1 arrays with constants of 0 or 1 can be converted to bool$"):
        bool(a)


# --- operands that no overload takes ------------------------------------------------------------

@pytest.mark.parametrize("operand", ["x", None, (1, 2), {1: 2}, 10 ** 400, object()])
@pytest.mark.parametrize("op", [operator.add, operator.sub, operator.mul])
def test_unsupported_operands(op, operand):
    a = polys((2,))
    with pytest.raises(TypeError):
        op(a, operand)
    with pytest.raises(TypeError):
        op(operand, a)


@pytest.mark.parametrize("dtype, message", [(np.float16, "incompatible with float16 tensor"),
                                            (np.complex128, "incompatible with dtype code 5 tensor")])
@pytest.mark.parametrize("op", [operator.add, operator.sub, operator.mul, operator.truediv, operator.eq, operator.iadd])
def test_unsupported_element_types(dtype, message, op):
    with pytest.raises(ValueError, match=f"^{message}$"):
        op(polys((2,)), np.array([1, 2], dtype=dtype))


def test_list_leaf_error_names_the_leaf():
    with pytest.raises(TypeError, match=r"^cannot cast an element of sequence from abc to Poly $"):
        polys((1,)) - ["abc"]
    with pytest.raises(TypeError, match=r"^cannot cast an element of sequence from abc to double $"):
        polys((1,)) / ["abc"]


def test_allocator_errors():
    a = polys((2,))
    foreign = VariableGenerator().array("Binary", 1)[0]
    for call in (lambda: a + foreign, lambda: foreign - a, lambda: a * foreign, lambda: a + [foreign, 1],
                 lambda: a - PolyArray([foreign, foreign])):
        with pytest.raises(ValueError, match=f"^{ALLOCATOR_MESSAGE}$"):
            call()
    constants = PolyArray([1.0, 2.0])
    assert (constants * foreign).to_list() == [foreign, 2 * foreign]
    assert (PolyArray(np.zeros((0, 2))) + foreign).shape == (0, 2)


# --- Poly with numpy arrays uses the same engine ---------------------------------------------------

@pytest.mark.parametrize("dtype", DTYPES)
def test_poly_with_arrays_matches_the_array_operators(dtype):
    gen = VariableGenerator()
    p = gen.array("Binary", 1)[0] * 3 - 1
    x = numbers((2, 3), dtype, seed=6)
    as_array = PolyArray(p)
    for op in (operator.add, operator.sub, operator.mul):
        assert_elements(op(p, x), objects(op(as_array, x)))
        assert_elements(op(x, p), objects(op(x, as_array)))
    assert_elements(p / (x.astype(float) + 10), objects(as_array / (x.astype(float) + 10)))
    mask = x.astype(bool)
    for op in LOGICAL.values():
        assert_elements(op(p, mask), objects(op(as_array, mask)))
        assert_elements(op(mask, p), objects(op(mask, as_array)))


# --- threads ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("symbol", ["+", "*", "-", "/", "==", "&", "+="])
def test_same_results_for_any_thread_count(restore_threads, symbol):
    gen = VariableGenerator()
    a = gen.array("Binary", (150, 200)) * 2 + 1
    x = numbers((200,), "float64", seed=7) + 11
    op = {**ARITHMETIC, **LOGICAL, "/": operator.truediv, "==": operator.eq, "+=": operator.iadd}[symbol]
    operand = x.astype(bool) if symbol == "&" else (x == x.round()) if symbol == "==" else x
    results = []
    for threads in (1, 0):
        orvane.set_num_threads(threads)
        results.append(op(a.copy() if symbol == "+=" else a, operand))
    if symbol == "==":
        assert results[0].tolist() == results[1].tolist()
    else:
        assert results[0].shape == results[1].shape
        assert (results[0] == results[1]).all()
