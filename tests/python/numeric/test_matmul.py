"""Matrix and dot products: `@`, `matmul` and `dot` of polynomial arrays with each other and with
numpy arrays of every element type. numpy is the oracle of shapes and error texts; elements are
checked against the explicit sum of products of the scalar Poly operators."""

import operator

import numpy as np
import pytest

import orvane
from orvane import Poly, PolyArray, VariableGenerator
from support.arrays import DTYPES, numbers, objects
from support.polys import assert_same_poly, terms

ALLOCATOR_MESSAGE = "arithmetic operation between polynomials with different variable allocator is invalid"
OPERAND_0_MESSAGE = ("matmul: Input operand 0 does not have enough dimensions (has 0, gufunc core with signature "
                     "(n?,k),(k,m?)->(n?,m?) requires 1)")
OPERAND_1_MESSAGE = OPERAND_0_MESSAGE.replace("operand 0", "operand 1")
CORE_MESSAGE = ("matmul: Input operand 1 has a mismatch in its core dimension 0, with gufunc signature "
                "(n?,k),(k,m?)->(n?,m?) (size {} is different from {})")
BATCH_MESSAGE = "Invalid operand shapes"
ALIGN_MESSAGE = "shapes ({}) and ({}) not aligned: {} (dim {}) != {} (dim {})"

# (left shape, right shape) pairs that numpy's matmul accepts.
MATMUL_SHAPES = [
    ((3,), (3,)), ((0,), (0,)), ((3,), (3, 4)), ((2, 3, 4), (4,)), ((1, 3), (3,)), ((3,), (3, 1)),
    ((3,), (2, 3, 4)), ((2, 3), (3, 4)), ((2, 3), (5, 3, 4)), ((2, 1, 3, 4), (5, 4, 2)), ((5, 2, 3), (1, 3, 2)),
    ((0, 2, 3), (3, 4)), ((2, 0), (0, 3)), ((0, 3), (3, 2)), ((2, 3), (3, 0)), ((4, 1, 2), (3, 1, 2, 2)),
]
# (left shape, right shape) pairs that numpy's dot accepts, 0-dimensional operands included.
DOT_SHAPES = [
    ((), ()), ((), (2, 3)), ((2, 3), ()), ((3,), (3,)), ((0,), (0,)), ((2, 3), (3,)), ((3,), (3, 2)),
    ((2, 3), (4, 3, 5)), ((2, 3), (3, 4)), ((2, 2, 3), (3,)), ((2, 2, 3), (2, 3, 2)), ((0, 3), (3, 2)),
    ((2, 0), (0, 3)), ((3, 2, 4), (1, 4, 2)),
]


# --- operands and the oracle -------------------------------------------------------------------------

def polys(shape, gen=None, linear=False):
    """A PolyArray of distinct polynomials: single scaled variables when `linear` (the kernel over
    linear terms), otherwise a mix of constants, zeros, linear and quadratic polynomials."""
    gen = gen or VariableGenerator()
    size = int(np.prod(shape, dtype=np.int64))
    q = gen.array("Binary", max(size, 1) + 1)
    if linear:
        items = [q[i] * (i % 3 + 1) for i in range(size)]
    else:
        kinds = [lambda i: q[i] * (i % 3 + 1) + (i % 4), lambda i: Poly(i % 5 - 2), lambda i: q[i] * q[i + 1] - q[i],
                 lambda i: q[i] * 2]
        items = [kinds[i % len(kinds)](i) for i in range(size)]
    if shape == ():
        return PolyArray(items[0])
    return PolyArray(items).reshape(shape) if size else PolyArray([]).reshape(shape)


def explicit(function, a, b):
    """numpy's product of the operands' elements as object arrays: every element the explicit sum
    of the Poly products, pairs in ascending order."""
    return function(objects(a), objects(b))


def assert_product(result, expected):
    if np.ndim(expected) == 0:
        assert isinstance(result, Poly)
        assert_same_poly(result, expected if not isinstance(expected, np.ndarray) else expected[()])
        return
    assert isinstance(result, PolyArray)
    assert result.shape == expected.shape
    for index in np.ndindex(*expected.shape):
        assert_same_poly(result[index], expected[index])


def numpy_error(function, a_shape, b_shape):
    with pytest.raises(ValueError) as error:
        function(np.zeros(a_shape), np.zeros(b_shape))
    return str(error.value)


# --- matmul: shapes and elements ------------------------------------------------------------------------

@pytest.mark.parametrize("linear", [False, True])
@pytest.mark.parametrize("a_shape, b_shape", MATMUL_SHAPES)
def test_matmul_of_polynomial_arrays(a_shape, b_shape, linear):
    gen = VariableGenerator()
    a, b = polys(a_shape, gen, linear), polys(b_shape, gen, linear)
    expected = explicit(np.matmul, a, b)
    assert_product(a @ b, expected)
    assert_product(orvane.matmul(a, b), expected)
    assert_product(b.__rmatmul__(a), expected)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("linear", [False, True])
@pytest.mark.parametrize("a_shape, b_shape", MATMUL_SHAPES)
def test_matmul_with_numeric_arrays(a_shape, b_shape, linear, dtype):
    a, x = polys(a_shape, linear=linear), numbers(b_shape, dtype)
    expected = explicit(np.matmul, a, x)
    assert_product(a @ x, expected)
    assert_product(orvane.matmul(a, x), expected)
    p, y = polys(b_shape, linear=linear), numbers(a_shape, dtype, seed=1)
    expected = explicit(np.matmul, y, p)
    assert_product(y @ p, expected)
    assert_product(orvane.matmul(y, p), expected)


def random_matmul_shapes(rng):
    """A random pair of shapes numpy's matmul accepts: vectors, matrices and broadcast batches."""
    n, k, m = (int(v) for v in rng.integers(0, 4, 3))
    batch = [int(v) for v in rng.integers(1, 4, rng.integers(0, 3))]
    a_batch = [e if rng.random() < 0.6 else 1 for e in batch][int(rng.integers(0, len(batch) + 1)):]
    b_batch = [e if rng.random() < 0.6 else 1 for e in batch][int(rng.integers(0, len(batch) + 1)):]
    a_shape = (k,) if rng.random() < 0.2 else (*a_batch, n, k)
    b_shape = (k,) if rng.random() < 0.2 else (*b_batch, k, m)
    return a_shape, b_shape


@pytest.mark.parametrize("seed", range(40))
def test_matmul_random_shapes(seed):
    rng = np.random.default_rng(seed)
    a_shape, b_shape = random_matmul_shapes(rng)
    dtype = DTYPES[seed % len(DTYPES)]
    gen = VariableGenerator()
    a, b, x = polys(a_shape, gen, seed % 2 == 0), polys(b_shape, gen), numbers(b_shape, dtype, seed)
    assert_product(a @ b, explicit(np.matmul, a, b))
    assert_product(a @ x, explicit(np.matmul, a, x))
    y = numbers(a_shape, dtype, seed + 1)
    assert_product(y @ b, explicit(np.matmul, y, b))


def test_matmul_result_kinds():
    gen = VariableGenerator()
    v, m = polys((3,), gen), polys((3, 3), gen)
    assert type(v @ v) is Poly
    assert type(v @ np.ones(3)) is Poly
    assert type(np.ones(3) @ v) is Poly
    assert type(v @ m) is PolyArray and (v @ m).shape == (3,)
    assert type(polys((1, 3), gen) @ v) is PolyArray


# --- matmul: errors ----------------------------------------------------------------------------------

@pytest.mark.parametrize("a_shape, b_shape", [
    ((3,), (4,)), ((3,), (2, 4)), ((2, 3), (4,)), ((2, 3), (4, 5)), ((2, 2, 3), (5, 4, 4)), ((), (3,)), ((3,), ()),
    ((), ()), ((2, 3), ()),
])
def test_matmul_errors_are_numpy_texts(a_shape, b_shape):
    message = numpy_error(np.matmul, a_shape, b_shape)
    gen = VariableGenerator()
    a, b = polys(a_shape, gen), polys(b_shape, gen)
    for call in (lambda: a @ b, lambda: a @ np.zeros(b_shape), lambda: np.zeros(a_shape) @ b,
                 lambda: orvane.matmul(a, b), lambda: orvane.matmul(np.zeros(a_shape), b)):
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == message


@pytest.mark.parametrize("a_shape, b_shape", [((2, 2, 3), (5, 3, 4)), ((2, 3, 2, 3), (4, 3, 2))])
def test_matmul_batch_mismatch(a_shape, b_shape):
    gen = VariableGenerator()
    a, b = polys(a_shape, gen), polys(b_shape, gen)
    for call in (lambda: a @ b, lambda: a @ np.zeros(b_shape), lambda: np.zeros(a_shape) @ b):
        with pytest.raises(ValueError, match=f"^{BATCH_MESSAGE}$"):
            call()


@pytest.mark.parametrize("operand", [[[1, 2], [3, 4]], 2, 2.5, "x"])
def test_matmul_refuses_other_operands(operand):
    a = polys((2, 2))
    with pytest.raises(TypeError, match="unsupported operand type"):
        a @ operand
    with pytest.raises(TypeError, match="unsupported operand type"):
        operand @ a
    assert a.__matmul__(operand) is NotImplemented
    assert a.__rmatmul__(operand) is NotImplemented
    assert_product(a @ np.array([[1, 2], [3, 4]]), explicit(np.matmul, a, np.array([[1, 2], [3, 4]])))


def test_matmul_refuses_a_poly_operand():
    a = polys((2,))
    with pytest.raises(TypeError, match="unsupported operand type"):
        a @ a[0]


@pytest.mark.parametrize("array, message", [
    (np.ones((2, 2), dtype="float16"), "incompatible with float16 tensor"),
    (np.ones((2, 2), dtype="complex128"), "incompatible with dtype code 5 tensor"),
])
def test_matmul_unsupported_element_types(array, message):
    a = polys((2, 2))
    for call in (lambda: a @ array, lambda: array @ a, lambda: orvane.matmul(a, array), lambda: orvane.dot(a, array)):
        with pytest.raises(ValueError, match=f"^{message}$"):
            call()


# --- dot ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("a_shape, b_shape", DOT_SHAPES)
def test_dot_of_polynomial_arrays(a_shape, b_shape):
    gen = VariableGenerator()
    for linear in (False, True):
        a, b = polys(a_shape, gen, linear), polys(b_shape, gen, linear)
        assert_product(orvane.dot(a, b), explicit(np.dot, a, b))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("a_shape, b_shape", DOT_SHAPES)
def test_dot_with_numeric_arrays(a_shape, b_shape, dtype):
    for linear in (False, True):
        a, x = polys(a_shape, linear=linear), numbers(b_shape, dtype)
        assert_product(orvane.dot(a, x), explicit(np.dot, a, x))
        y, p = numbers(a_shape, dtype, seed=1), polys(b_shape, linear=linear)
        assert_product(orvane.dot(y, p), explicit(np.dot, y, p))


@pytest.mark.parametrize("a_shape, b_shape, message", [
    ((3,), (4,), CORE_MESSAGE.format(4, 3)),
    ((2, 3), (4,), ALIGN_MESSAGE.format("2, 3", "4, 1", 4, 0, 3, 1)),
    ((2, 3), (4, 5), ALIGN_MESSAGE.format("2, 3", "4, 5", 4, 0, 3, 1)),
    ((3,), (2, 4, 5), ALIGN_MESSAGE.format("3", "2, 4, 5", 4, 1, 3, 0)),
    ((2, 2, 3), (4, 1), ALIGN_MESSAGE.format("2, 2, 3", "4, 1", 4, 0, 3, 2)),
])
def test_dot_errors(a_shape, b_shape, message):
    gen = VariableGenerator()
    a, b = polys(a_shape, gen), polys(b_shape, gen)
    for call in (lambda: orvane.dot(a, b), lambda: orvane.dot(a, np.zeros(b_shape)),
                 lambda: orvane.dot(np.zeros(a_shape), b)):
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == message


def test_dot_result_kinds():
    gen = VariableGenerator()
    s, v = polys((), gen), polys((3,), gen)
    assert type(orvane.dot(s, s)) is Poly
    assert type(orvane.dot(s, np.array(2.0))) is Poly
    assert type(orvane.dot(np.array(2), s)) is Poly
    assert type(orvane.dot(v, v)) is Poly
    assert type(orvane.dot(s, v)) is PolyArray


def test_dot_with_a_zero_keeps_the_allocator():
    x = VariableGenerator().array("Binary", 1)[0]
    product = orvane.dot(PolyArray(2 * x), np.array(0))
    assert terms(product) == {}
    assert terms(product + x) == terms(x)  # the zero result combines with the generator's variables


# --- element rules of numeric operands --------------------------------------------------------------

@pytest.mark.parametrize("dtype", DTYPES)
def test_zero_and_one_elements(dtype):
    a = polys((2, 3), linear=True)
    x = np.array([[1, 0], [0, 1], [1, 1]])
    expected = a @ x.astype("int64")
    for result in (a @ x.astype(dtype), (x.T.astype(dtype) @ a.T).T):
        for index in np.ndindex(2, 2):
            assert terms(result[index]) == terms(expected[index])


@pytest.mark.parametrize("value, kept", [
    (1e-10, None), (np.nextafter(1e-10, 1.0), np.nextafter(1e-10, 1.0)), (-1e-10, None),
    (np.float32(1e-10), float(np.float32(1e-10))), (np.nextafter(np.float32(1e-10), np.float32(0)), None),
    (np.uint64(2 ** 64 - 1), 1.8446744073709552e19), (np.int64(2 ** 53 + 1), 9007199254740992.0),
])
def test_factor_values(value, kept):
    x = VariableGenerator().array("Binary", 1)
    expected = {} if kept is None else {tuple(sorted(next(iter(x[0].as_dict())))): kept}
    number = np.asarray([value])
    general = PolyArray([x[0] + 1])  # the general kernel; its constant is dropped below
    for product in (x @ number, number @ x, orvane.dot(x, number), orvane.dot(number, x),
                    (x.reshape((1, 1)) @ number.reshape((1, 1)))[0, 0], general @ number, number @ general):
        got = terms(product)
        got.pop((), None)
        assert got == expected


def test_nan_factor_is_not_skipped():
    x = VariableGenerator().array("Binary", 2)
    product = x @ np.array([np.nan, 0.0])
    assert len(terms(product)) == 1 and np.isnan(list(terms(product).values())[0])


def test_bool_bytes_other_than_one_count_as_true():
    x = VariableGenerator().array("Binary", 3)
    flags = np.array([0, 2, 255], dtype="uint8").view(bool)
    expected = terms(x[1] + x[2])
    assert terms(x @ flags) == expected
    assert terms(flags @ x) == expected
    assert terms((x.reshape((1, 3)) @ flags.reshape((3, 1)))[0, 0]) == expected
    assert terms((PolyArray([x[0] + 1, x[1] + 1, x[2] + 1]) @ flags)) == terms(x[1] + x[2] + 2)
    assert terms(orvane.dot(x.reshape((1, 3)), flags)[0]) == expected


def test_strided_operands_are_read_in_place():
    gen = VariableGenerator()
    a = polys((3, 4), gen)
    x = np.arange(24, dtype="int32").reshape(4, 6)[:, ::2]
    assert not x.flags.c_contiguous
    assert_product(a @ x, explicit(np.matmul, a, np.ascontiguousarray(x)))
    assert_product(x.T @ a.T, explicit(np.matmul, np.ascontiguousarray(x.T), objects(a).T))
    assert_product(orvane.dot(a.T, a), explicit(np.dot, objects(a).T, a))
    broadcast = np.broadcast_to(np.arange(4.0), (2, 4, 4))
    assert_product(a @ broadcast, explicit(np.matmul, a, broadcast))


def test_variable_types_of_squares():
    for kind, expected in [("Binary", lambda x: x), ("Ising", lambda x: Poly(1)), ("Integer", lambda x: x * x),
                           ("Real", lambda x: x * x)]:
        gen = VariableGenerator()
        x = gen.array(kind, 1, (0, 3)) if kind in ("Integer", "Real") else gen.array(kind, 1)
        m = x.reshape((1, 1))
        assert terms((m @ m)[0, 0]) == terms(expected(x[0]))
        assert terms(x @ x) == terms(expected(x[0]))
        assert terms((PolyArray([x[0] + 1]).reshape((1, 1)) @ m)[0, 0]) == terms(expected(x[0]) + x[0])


def test_coefficients_multiply():
    gen = VariableGenerator()
    x, y = gen.array("Binary", 2)
    assert terms((PolyArray([[2 * x]]) @ PolyArray([[3 * y]]))[0, 0]) == terms(6 * x * y)
    assert terms((PolyArray([[2 * x]]) @ np.array([[3]]))[0, 0]) == terms(6 * x)
    assert terms((PolyArray([[x, x]]) @ np.array([[1], [-1]]))[0, 0]) == {}  # terms that cancel


def test_sparse_form_factors():
    # Squares of sums over few variables are held in the sparse quadratic form.
    gen = VariableGenerator()
    q = gen.array("Binary", 12)
    s = q.sum()
    a = PolyArray([s ** 2, (s + 1) ** 2, s * 3 + 2])
    b = PolyArray([q[0], s ** 2, q[1] + 1])
    x = np.array([1.5, -2.0, 4.0])
    assert_product(a @ b, explicit(np.matmul, a, b))
    assert_product(a @ x, explicit(np.matmul, a, x))
    assert_product(x @ a, explicit(np.matmul, x, a))
    assert_product(a.reshape((3, 1)) @ b.reshape((1, 3)), explicit(np.matmul, objects(a).reshape(3, 1),
                                                                   objects(b).reshape(1, 3)))


def test_long_rows_of_ascending_variables_match_descending_ones():
    # Elements of many linear terms over ascending variables skip the builder; the same terms
    # over descending variables go through it.
    n = 300
    rng = np.random.default_rng(5)
    x = VariableGenerator().array("Binary", n)
    q = rng.integers(-2, 3, (n, 4)).astype("float64")
    q[5, :] = 1e-11
    q[7, 1] = np.nan
    q[:, 3] = 0.0
    cases = [(x @ q, x[::-1] @ q[::-1]), (q.T @ x, q.T[:, ::-1] @ x[::-1]),
             (orvane.dot(x, q), orvane.dot(x[::-1], q[::-1]))]
    for ascending, descending in cases:
        for c in range(4):
            a, d = terms(ascending[c]), terms(descending[c])
            assert set(a) == set(d)
            for key, value in a.items():
                assert value == d[key] or (np.isnan(value) and np.isnan(d[key])), key
        assert terms(ascending[3]) == {}
        assert terms(ascending[3] + x[0]) == terms(x[0])


# --- allocators --------------------------------------------------------------------------------------

def mixed(shape):
    """A PolyArray of single variables whose last element comes from another generator."""
    size = int(np.prod(shape))
    own, other = VariableGenerator().array("Binary", size), VariableGenerator().array("Binary", 1)
    items = [own[i] for i in range(size - 1)] + [other[0]]
    return PolyArray(items).reshape(shape)


@pytest.mark.parametrize("call", [
    lambda m: m @ np.zeros(4), lambda m: np.zeros(4) @ m, lambda m: m @ m,
    lambda m: m.reshape((2, 2)) @ np.ones((2, 2)), lambda m: np.ones((2, 2)) @ m.reshape((2, 2)),
    lambda m: (m + 1).reshape((2, 2)) @ np.ones((2, 2)), lambda m: m.reshape((1, 2, 2)) @ np.ones((3, 2, 2)),
    lambda m: m.reshape((2, 2)) @ VariableGenerator().array("Binary", (2, 2)),
    lambda m: orvane.dot(m.reshape((2, 2)), np.ones(2)), lambda m: orvane.dot(np.ones((3, 2)), m.reshape((2, 2))),
    lambda m: orvane.dot(m, np.zeros(4)), lambda m: orvane.dot(m.reshape((2, 2)), m.reshape((2, 2))),
])
def test_operands_of_two_generators_are_refused(call):
    with pytest.raises(ValueError, match=f"^{ALLOCATOR_MESSAGE}$"):
        call(mixed((4,)))


def test_zero_results_keep_the_allocator():
    gen = VariableGenerator()
    x, other = gen.array("Binary", 3), VariableGenerator().array("Binary", 1)[0]
    for zero in (x @ np.zeros(3), (x.reshape((1, 3)) @ np.zeros((3, 2)))[0, 1], orvane.dot(np.zeros(3), x),
                 (PolyArray([x[0] + 1, x[1], x[2]]) @ np.zeros(3))):
        assert terms(zero) == {}
        assert terms(zero + x[0]) == terms(x[0])
        with pytest.raises(ValueError, match=f"^{ALLOCATOR_MESSAGE}$"):
            zero + other


def test_empty_contractions_give_zero_polynomials_without_allocator():
    for zero in (PolyArray([]) @ PolyArray([]), (PolyArray([]).reshape((2, 0)) @ np.zeros((0, 3)))[1, 2]):
        assert terms(zero) == {}
        for gen in (VariableGenerator(), VariableGenerator()):  # combines with either generator
            y = gen.array("Binary", 1)[0]
            assert terms(zero + y) == terms(y)


def test_result_size_overflow():
    p = PolyArray(np.zeros((0, 2 ** 40)))
    message = ("array size overflow: the product of the shape 1099511627776, 1099511627776 exceeds the maximum size "
               "18446744073709551615")
    for call in (lambda: np.zeros((2 ** 40, 0)) @ p, lambda: orvane.dot(np.zeros((2 ** 40, 0)), p)):
        with pytest.raises(OverflowError, match=f"^{message}$"):
            call()


def test_constants_combine_with_any_generator():
    gen = VariableGenerator()
    a = PolyArray([Poly(2), gen.array("Binary", 1)[0]])
    assert_product(a @ np.array([1, 3]), explicit(np.matmul, a, np.array([1, 3])))


# --- the Python face -----------------------------------------------------------------------------------

def test_in_place_matmul_rebinds():
    a = polys((2, 2), linear=True)
    before = a
    a @= np.eye(2, dtype="int64")
    assert a is not before
    assert_product(a, objects(before))


def test_rmatmul_with_a_polynomial_array_argument():
    gen = VariableGenerator()
    a, b = polys((2, 3), gen), polys((3, 2), gen)
    assert_product(b.__rmatmul__(a), explicit(np.matmul, a, b))


def test_docstrings():
    assert "Matrix multiplication for polynomial arrays and NumPy arrays." in orvane.matmul.__doc__
    assert "Compute dot product for polynomial arrays and NumPy arrays." in orvane.dot.__doc__
    assert "Perform matrix multiplication on two polynomial arrays." in PolyArray.__matmul__.__doc__
    assert "Perform matrix multiplication on two polynomial arrays." in PolyArray.__rmatmul__.__doc__


# --- threads -------------------------------------------------------------------------------------------

def test_same_results_for_any_thread_count(restore_threads):
    gen = VariableGenerator()
    n = 400
    x = gen.array("Binary", n)
    rng = np.random.default_rng(3)
    q = rng.random((n, n))
    general = PolyArray([x[i] + (i % 3) for i in range(n)])
    cases = [
        lambda: x @ q,                                   # one row, columns over the pool
        lambda: (x @ q) @ x,                             # one element, pairs over the pool
        lambda: x.reshape((20, 20)) @ q[:20, :30],       # rows over the pool
        lambda: q[:30, :n] @ general,                    # numbers on the left, general kernel
        lambda: orvane.dot(general.reshape((8, 50)), q[:50, :40]),
        lambda: orvane.dot(x @ q, x),
        lambda: ((x[:40] @ q[:40, :40]) * x[1]) @ x[:40],  # cubic terms: the pairs stay on one thread
    ]
    orvane.set_num_threads(1)
    serial = [case() for case in cases]
    orvane.set_num_threads(0)
    for case, expected in zip(cases, serial):
        result = case()
        if isinstance(result, Poly):
            assert terms(result) == terms(expected)
        else:
            assert result.shape == expected.shape
            for index in np.ndindex(*result.shape):
                assert terms(result[index]) == terms(expected[index])


def test_wide_products_of_ascending_variables_match_einsum_term_for_term():
    # Many columns of long linear elements are filled a block of columns at a time; every element
    # keeps the terms, their order and the coefficient bits of the element einsum builds.
    n, columns = 300, 150
    rng = np.random.default_rng(13)
    q = rng.integers(-3, 4, (n, columns)) * 0.37
    q[6, :] = 1e-11
    q[:, 70] = 0.0
    x = VariableGenerator().array("Binary", n)
    product = x @ q
    expected = orvane.einsum("i,ij->j", x, q)
    for c in range(columns):
        assert list(product[c].as_dict().items()) == list(expected[c].as_dict().items()), c


def test_quadratic_form_coefficients():
    n = 300
    rng = np.random.default_rng(7)
    q = rng.random((n, n))
    x = VariableGenerator().array("Binary", n)
    objective = terms(x @ q @ x)
    ids = [next(iter(x[i].as_dict()))[0] for i in range(n)]
    for i, j in zip(rng.integers(0, n, 50), rng.integers(0, n, 50)):
        if i == j:
            assert objective[(ids[i],)] == pytest.approx(q[i, i])
        else:
            key = tuple(sorted((ids[i], ids[j])))
            assert objective[key] == pytest.approx(q[i, j] + q[j, i])


@pytest.mark.parametrize("kind", ["Binary", "Ising", "Integer"])
def test_quadratic_forms_match_the_equivalent_einsum_term_for_term(kind):
    # The second product of x @ Q @ x (linear elements times single variables) reads the linear
    # elements' arrays directly; terms, their order and every coefficient bit are those of the
    # einsum of the same form.
    n = 300
    rng = np.random.default_rng(11)
    q = rng.integers(-3, 4, (n, n)) * 0.37
    q[4, :] = 1e-11
    q[:, 9] = 0.0
    x = VariableGenerator().array(kind, n)
    xs = PolyArray([x[i] * (i % 3 + 1) for i in range(n)])
    expected = list(orvane.einsum("i,ij,j->", xs, q, xs).as_dict().items())
    for form in (xs @ q @ xs, (xs @ q) @ xs, xs @ (q @ xs), orvane.dot(xs @ q, xs), orvane.dot(xs, q @ xs)):
        assert list(form.as_dict().items()) == expected


# --- quadratic forms: terms, order and coefficient bits ---------------------------------------------------

def is_zero(c):
    return (c <= 1e-10) & (c + 1e-10 >= 0)


def quadratic_form_terms(x, y, m, constants=None):
    """The terms of sum_i L[i] * x[i] in the stored order of the product: quadratic terms by their
    ids, then linear terms by id, then the constant. x and y are single scaled variables, each as
    (ids, types, coefficients), the ids of x distinct; L[i] is the linear polynomial with the term
    (y ids[k], m[i, k] * y coefficients[k]) for every k whose number and product are not zero, plus
    constants[i]. Each sum starts from 0.0 and adds the products in ascending order of i (bincount
    adds its weights in input order); sums that count as zero are dropped."""
    (x_ids, x_types, x_c), (y_ids, _, y_c) = ((np.asarray(v[0]), np.asarray(v[1]), np.asarray(v[2])) for v in (x, y))
    scaled = m * y_c[None, :]
    rows, columns = np.nonzero(~(is_zero(m) | is_zero(scaled)))  # row-major: ascending i
    values = scaled[rows, columns] * x_c[rows]
    a, b = x_ids[rows], y_ids[columns]
    span = int(max(x_ids.max(), y_ids.max())) + 2
    linear, constant = span * span, span * span + span
    # x * x is x for Binary, 1 for Ising, x x for Integer.
    square = np.select([x_types[rows] == "Binary", x_types[rows] == "Ising"], [linear + a, constant],
                       a * span + a)
    codes = np.where(a != b, np.minimum(a, b) * span + np.maximum(a, b), square)
    if constants is not None:
        present = ~is_zero(constants)
        codes = np.concatenate([codes, linear + x_ids[present]])
        values = np.concatenate([values, constants[present] * x_c[present]])
    keys, inverse = np.unique(codes, return_inverse=True)
    sums = np.bincount(inverse, weights=values, minlength=len(keys))
    terms = []
    for code, c in zip(keys.tolist(), sums.tolist()):
        if is_zero(c):
            continue
        if code < linear:
            terms.append(((code // span, code % span), c))
        else:
            terms.append(((code - linear,) if code < constant else (), c))
    return terms


def quadratic_form_operands(layout, kind, n, rng):
    """Single scaled variables x laid out as `layout` says, and x as (ids, types, coefficients)."""
    gen = VariableGenerator()
    bounds = (0, 3) if kind == "Integer" else (None, None)
    if layout == "subset":  # variables of the generator before and after x
        gen.array("Binary", 7)
        x = gen.array(kind, n, bounds)
        gen.array("Binary", 50)
    elif layout == "strided":
        x = gen.array(kind, 2 * n, bounds)[::2]
    elif layout == "mixed types":  # Binary, Ising and Integer variables in turn, ids ascending
        kinds = ("Binary", "Ising", "Integer")
        x = PolyArray([gen.array(kinds[i % 3], 1, (0, 3) if i % 3 == 2 else (None, None))[0] for i in range(n)])
    else:
        x = gen.array(kind, n, bounds)
    items = [x[i] for i in range(n)]
    if layout == "shuffled":
        items = [items[int(i)] for i in rng.permutation(n)]
    coefficients = [1.0] * n if layout != "scaled" else [float(c) for c in rng.uniform(-3, 3, n)]
    xs = PolyArray([c * v for c, v in zip(coefficients, items)])
    ids = [next(iter(v.as_dict()))[0] for v in items]
    types = [["Binary", "Ising", "Integer"][i % 3] for i in range(n)] if layout == "mixed types" else [kind] * n
    return xs, (ids, types, coefficients)


def quadratic_form_matrix(shape, n, rng):
    """Q for x @ Q @ x: "integers" has zeros, a row of numbers that count as zero and a zero column
    (elements of x @ Q miss variables, one element is zero); the others have no zero but the
    triangle of "upper"."""
    if shape == "integers":
        q = rng.integers(-3, 4, (n, n)) * 0.37
        q[4, :] = 1e-11
        q[:, 9] = 0.0
        return q
    q = rng.random((n, n))
    if shape == "upper":
        return np.triu(q)
    if shape == "cancelling":  # Q[a, b] == -Q[b, a] off the diagonal of a block: those sums are dropped
        block = rng.random((40, 40))
        q[:40, :40] = block - block.T + np.eye(40)
    return q


@pytest.mark.parametrize("kind, layout, shape", [
    ("Binary", "ascending", "integers"), ("Binary", "ascending", "uniform"), ("Binary", "scaled", "uniform"),
    ("Binary", "shuffled", "integers"), ("Binary", "shuffled", "uniform"), ("Binary", "subset", "upper"),
    ("Binary", "subset", "uniform"), ("Binary", "strided", "cancelling"), ("Binary", "ascending", "cancelling"),
    ("Ising", "ascending", "integers"), ("Ising", "scaled", "uniform"), ("Integer", "shuffled", "integers"),
    ("Integer", "ascending", "uniform"), ("Binary", "mixed types", "uniform"), ("Binary", "mixed types", "integers"),
])
def test_quadratic_forms_keep_their_terms_order_and_coefficients(kind, layout, shape):
    # Every way of writing the form: the linear elements (x @ Q or Q @ x) times the variables,
    # on either side, by matmul and by dot.
    n = 300
    rng = np.random.default_rng(17)
    xs, x = quadratic_form_operands(layout, kind, n, rng)
    q = quadratic_form_matrix(shape, n, rng)
    by_columns = quadratic_form_terms(x, x, q.T)  # L = x @ Q
    by_rows = quadratic_form_terms(x, x, q)  # L = Q @ x
    for form, expected in [(xs @ q @ xs, by_columns), (xs @ (q @ xs), by_rows), (orvane.dot(xs @ q, xs), by_columns),
                           (orvane.dot(xs, q @ xs), by_rows), (orvane.matmul(xs, xs @ q), by_columns),
                           (orvane.matmul(q @ xs, xs), by_rows)]:
        assert list(form.as_dict().items()) == expected


def linear_terms(linear):
    """1-dimensional linear elements as (ids, coefficients, constants): the ids of their variables,
    ascending, element i's coefficient of each in row i, and element i's constant."""
    terms = [p.as_dict() for p in linear.to_list()]
    ids = sorted({key[0] for t in terms for key in t if key})
    column = {v: k for k, v in enumerate(ids)}
    coefficients, constants = np.zeros((len(terms), len(ids))), np.zeros(len(terms))
    for i, t in enumerate(terms):
        for key, c in t.items():
            if key:
                coefficients[i, column[key[0]]] = c
            else:
                constants[i] = c
    return ids, coefficients, constants


@pytest.mark.parametrize("case, shape", [
    ("constants", "uniform"), ("constants", "integers"), ("other variables", "integers"),
    ("overlapping variables", "uniform"), ("sparse", "integers"), ("permuted", "integers"), ("permuted", "uniform"),
])
def test_linear_elements_times_variables_keep_their_terms_order_and_coefficients(case, shape):
    # Linear elements with constants, over variables other than (or partly other than) those they
    # meet, with few terms each, and the pairs of x @ Q @ x in another order; the elements' own
    # terms are the oracle's input.
    n = 300
    rng = np.random.default_rng(23)
    q = quadratic_form_matrix(shape, n, rng)
    gen = VariableGenerator()
    v = gen.array("Binary", n if case == "constants" else 2 * n)
    x = v[:n]
    if case == "constants":  # sums of three products of x + 1: sparse forms with constants
        ones = PolyArray([x[k] + 1 for k in range(n)] * 3)
        linear = ones @ np.vstack([q, quadratic_form_matrix(shape, n, rng), quadratic_form_matrix(shape, n, rng)])
    elif case == "other variables":
        linear = v[n:] @ q
    elif case == "overlapping variables":
        linear = v[n // 2:n // 2 + n] @ q
    elif case == "sparse":
        q[rng.random((n, n)) < 0.9] = 0.0
        linear = x @ q
    else:  # pair i is (element order[i] of x @ Q, x[order[i]])
        order = [int(i) for i in rng.permutation(n)]
        product = x @ q
        linear = PolyArray([product[i] for i in order])
        x = PolyArray([x[i] for i in order])
    ids, coefficients, constants = linear_terms(linear)
    x_ids = [next(iter(x[i].as_dict()))[0] for i in range(n)]
    expected = quadratic_form_terms((x_ids, ["Binary"] * n, [1.0] * n), (ids, None, [1.0] * len(ids)),
                                    coefficients, constants)
    for form in (linear @ x, x @ linear, orvane.dot(linear, x)):
        assert list(form.as_dict().items()) == expected
