"""The matrix form of a quadratic objective: VariableGenerator.matrix, the coefficient views,
conversion to Poly, evaluation, equality, the sum with constraints and the text forms."""

import math
import warnings

import numpy as np
import pytest

import orvane
from orvane import Matrix, Model, VariableGenerator
from support.polys import terms


def values_of(testing, gen, slots):
    return testing.make_values(gen, [math.nan if v is None else float(v) for v in slots])


# --- making a matrix -------------------------------------------------------------------------------

@pytest.mark.parametrize("shape, q_shape, p_shape", [
    (3, (3, 3), (3,)), ((3,), (3, 3), (3,)), ((2, 3), (2, 3, 2, 3), (2, 3)), ((), (), ()), ((0,), (0, 0), (0,)),
])
def test_shapes(gen, shape, q_shape, p_shape):
    m = gen.matrix("Binary", shape)
    assert m.quadratic.shape == q_shape and m.linear.shape == p_shape
    assert not m.quadratic.any() and not m.linear.any() and m.constant == 0.0


def test_positional_shape_and_names(gen):
    m = gen.matrix("Integer", 2, 3)
    assert m.quadratic.shape == (2, 3, 2, 3)
    assert [str(v.name) for v in gen.variables] == ["n_{0,0}", "n_{0,1}", "n_{0,2}", "n_{1,0}", "n_{1,1}", "n_{1,2}"]
    named = gen.matrix("Real", 2, bounds=(0, 1), name="y")
    assert [v.name for v in gen.variables[6:]] == ["y_0", "y_1"]
    assert gen.variables[6].lower_bound == 0.0


@pytest.mark.parametrize("call, message", [
    (lambda g: g.matrix("Binary", -1), "negative dimensions are not allowed"),
    (lambda g: g.matrix("Binary", (2, -1)), "invalid 'shape': (2, -1)"),
    (lambda g: g.matrix("Bool", 2), "conversion from string Bool to enum type VariableType failed"),
    (lambda g: g.matrix("Real", 2, bounds=(0,)), "invalid 'bounds': (0,)"),
])
def test_matrix_argument_errors(gen, call, message):
    with pytest.raises(ValueError) as error:
        call(gen)
    assert str(error.value) == message


def test_no_constructor():
    with pytest.raises(TypeError):
        Matrix()


# --- coefficient views ------------------------------------------------------------------------------

def test_views_write_through(gen):
    m = gen.matrix("Binary", 3)
    a, b = m.quadratic, m.quadratic
    assert a is not b and np.shares_memory(a, b)
    a[0, 1] = 2.5
    assert b[0, 1] == 2.5
    assert terms(m.to_poly()) == {(0, 1): 2.5}
    m.linear[2] = -1
    assert terms(m.to_poly()) == {(0, 1): 2.5, (2,): -1.0}
    del m
    assert a[0, 1] == 2.5  # the view keeps the matrix alive


def test_setters(gen):
    m = gen.matrix("Binary", 3)
    view = m.quadratic
    m.quadratic = np.ones((3, 3), dtype=np.int64)
    assert (view == 1.0).all()
    q = np.arange(9.0).reshape(3, 3)
    m.quadratic = q
    m.quadratic = m.quadratic.T
    assert (m.quadratic == q.T).all()
    m.linear = np.array([1, 2, 3], dtype=np.int8)
    assert list(m.linear) == [1.0, 2.0, 3.0]
    m.constant = 2
    assert m.constant == 2.0 and isinstance(m.constant, float)


@pytest.mark.parametrize("value, message", [
    (np.ones((9,)), "Cannot assign an array with different shape, expected shape is {3, 3}"),
    (np.ones((3, 3, 1)), "Cannot assign an array with different shape, expected shape is {3, 3}"),
])
def test_setter_shape_mismatch(gen, value, message):
    m = gen.matrix("Binary", 3)
    m.quadratic[0, 0] = 7.0
    with pytest.raises(ValueError) as error:
        m.quadratic = value
    assert str(error.value) == message
    assert m.quadratic[0, 0] == 7.0


def test_setter_type_errors(gen):
    m = gen.matrix("Binary", 2)
    with pytest.raises(TypeError):
        m.constant = "2"
    with pytest.raises(TypeError):
        m.linear = "ab"


# --- conversion to Poly -----------------------------------------------------------------------------

@pytest.mark.parametrize("kind, q, expected", [
    ("Binary", [[2, 0], [0, 0]], {(0,): 2.0}),
    ("Ising", [[2, 0], [0, 0]], {(): 2.0}),
    ("Integer", [[2, 0], [0, 0]], {(0, 0): 2.0}),
    ("Binary", [[0, 1], [3, 0]], {(0, 1): 4.0}),
    ("Binary", [[1e-11, -2e-10], [0, 0]], {(0, 1): -2e-10}),
    ("Binary", [[0, 1], [-1, 0]], {}),
])
def test_to_poly(gen, kind, q, expected):
    m = gen.matrix(kind, 2)
    m.quadratic = np.array(q, dtype=float)
    assert terms(m.to_poly()) == expected


def test_to_poly_of_a_fresh_and_a_zero_dimensional_matrix(gen):
    assert terms(gen.matrix("Binary", 4).to_poly()) == {}
    m = gen.matrix("Integer", ())
    m.quadratic = np.array(3.0)
    m.linear = np.array(2.0)
    m.constant = 1.0
    assert terms(m.to_poly()) == {(4, 4): 3.0, (4,): 2.0, (): 1.0}


def test_to_poly_matches_the_formula(gen):
    rng = np.random.default_rng(4)
    m = gen.matrix("Integer", (2, 2))
    m.quadratic = rng.normal(size=(2, 2, 2, 2))
    m.linear = rng.normal(size=(2, 2))
    m.constant = 0.5
    x = rng.integers(-3, 4, size=4).astype(float)
    q = m.quadratic.reshape(4, 4)
    expected = x @ q @ x + m.linear.reshape(4) @ x + 0.5
    got = sum(c * math.prod(x[i] for i in key) for key, c in m.to_poly().as_dict().items())
    assert got == pytest.approx(expected)


# --- evaluation --------------------------------------------------------------------------------------

def test_evaluate_fresh(testing, gen):
    m = gen.matrix("Binary", 2)
    assert m.evaluate(values_of(testing, gen, [1, 1])) == 0.0


@pytest.mark.parametrize("kind, bounds, expected", [
    ("Binary", (None, None), 0.0), ("Ising", (None, None), -1.0), ("Integer", (2, 5), 5.0),
    ("Integer", (2, None), 2.0), ("Integer", (-3, 4), 0.0), ("Real", (-1e-11, 3), 0.0),
])
def test_evaluate_missing_values(testing, gen, kind, bounds, expected):
    m = gen.matrix(kind, 1, bounds=bounds)
    m.linear = np.array([1.0])
    assert m.evaluate(values_of(testing, gen, [None])) == expected


@pytest.mark.parametrize("kind, default", [("Binary", 1.0), ("Ising", 1.0), ("Integer", 3.0), ("Real", 0.25)])
def test_evaluate_with_default(testing, gen, kind, default):
    m = gen.matrix(kind, 2)
    m.linear = np.array([1.0, 10.0])
    assert m.evaluate(values_of(testing, gen, [None, None]), default) == 11 * default
    assert m.evaluate(values_of(testing, gen, [1, None]), default) == 1.0 + 10 * default


def test_evaluate_counts_every_coefficient(testing, gen):
    m = gen.matrix("Binary", 2)
    m.quadratic = np.array([[1e-11, 1.0], [2.0, 0.0]])
    m.linear = np.array([0.5, 0.0])
    m.constant = 1.0
    assert m.evaluate(values_of(testing, gen, [1, 1])) == pytest.approx(1.0 + 1e-11 + 3.0 + 0.5)


def test_evaluate_warns_out_of_domain(testing, gen):
    m = gen.matrix("Binary", 2, name="w")
    m.linear = np.array([1.0, 1.0])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert m.evaluate(values_of(testing, gen, [0.5, 1])) == 1.5
    assert [str(w.message) for w in caught] == ["Substituting variable w_0 with 0.5 is out of bounds."]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m.evaluate(values_of(testing, gen, [None, None]), 2.0)
    assert len(caught) == 2


def test_evaluate_errors(testing, gen):
    m = gen.matrix("Binary", 2)
    other = VariableGenerator()
    other.array("Binary", 2)
    with pytest.raises(ValueError) as error:
        m.evaluate(values_of(testing, other, [0, 0]))
    assert str(error.value) == "arithmetic operation between polynomials with different variable allocator is invalid"
    with pytest.raises(ValueError) as error:
        m.evaluate(values_of(testing, gen, [0]))
    assert str(error.value) == "list size must not be less than number of variables"


# --- equality, variable array ----------------------------------------------------------------------

def test_equality(gen):
    m = gen.matrix("Binary", 2)
    assert m == m and not (m != m)
    assert m != gen.matrix("Binary", 2)
    assert not (m == 1) and m != 1
    m.quadratic[0, 0] = math.nan
    assert m != m


def test_variable_array_cannot_desynchronise_the_matrix(gen):
    m = gen.matrix("Binary", 3)
    before = str(m)
    array = m.variable_array
    assert [terms(v) for v in array] == [{(0,): 1.0}, {(1,): 1.0}, {(2,): 1.0}]
    array[0] = array[1]
    assert str(m) == before
    assert terms(m.variable_array[0]) == {(0,): 1.0}
    assert m == m


def test_equality_does_not_depend_on_printing(gen):
    m = gen.matrix("Binary", 2)
    other_generator_matrix = m  # the same object
    str(m)
    assert m == other_generator_matrix
    m2 = gen.matrix("Binary", 2)
    m3 = gen.matrix("Binary", 2)
    assert (m2 == m3) is False


# --- sum with constraints ----------------------------------------------------------------------------

def test_matrix_plus_constraints(gen):
    m = gen.matrix("Binary", 2)
    m.quadratic[0, 1] = 1.0
    x = m.variable_array
    c = orvane.one_hot(x)
    model = m + c
    assert isinstance(model, Model)
    assert terms(model.objective) == terms(m.to_poly()) and list(model.constraints) == [c]
    assert terms(m.__radd__(c).objective) == terms(model.objective)
    assert terms((c + m).objective) == terms(model.objective)
    cl = c + orvane.equal_to(x[0], 1)
    from_list = m + cl
    cl.append(c)
    assert len(from_list.constraints) == 2
    m.quadratic[0, 1] = 5.0
    assert terms(model.objective) == {(0, 1): 1.0}
    with pytest.raises(TypeError):
        m + x[0]
    with pytest.raises(TypeError):
        m + 1


# --- text forms ----------------------------------------------------------------------------------------

def test_plain_form(gen):
    m = gen.matrix("Binary", 2)
    text = str(m)
    assert text.startswith("(x^T) Q x + (p^T) x + c\nwhere:\n  x = ")
    assert "\n  Q = [[ 0.,  0.],\n       [ 0.,  0.]],\n" in text
    assert text.endswith("  p = [ 0.,  0.],\n  c = 0")
    m.constant = 0.1
    assert str(m).endswith("  c = 0.1")
    m.constant = 1e16
    assert str(m).endswith("  c = 1e+16")


def test_developer_form(gen):
    m = gen.matrix("Binary", 2)
    text = repr(m)
    assert text.startswith("Matrix({\n  variable_array: [q_0, q_1],\n  quadratic: [[ 0.,  0.],\n" + " " * 14 + "[ 0.,  0.]],")
    assert text.endswith("  linear: [ 0.,  0.],\n  constant: 0\n})")


def test_latex_form(gen):
    m = gen.matrix("Binary", 2)
    m.linear = np.array([0.25, 0.5])
    assert m._repr_latex_() == (
        "$\\displaystyle \\begin{array}{l}x^\\top Qx + p^\\top x + c\\\\\\text{where:}\\\\\\quad\\begin{aligned}"
        "x=&\\left[\\begin{matrix}q_0& q_1\\end{matrix}\\right],\\\\"
        "Q=&\\left[\\begin{matrix} 0.&  0.\\\\ 0.&  0.\\end{matrix}\\right],\\\\"
        "p=&\\left[\\begin{matrix} 0.25&  0.5 \\end{matrix}\\right],\\\\"
        "c=&\\ 0\\end{aligned}\\end{array}$")
    scalar = gen.matrix("Binary", ())
    assert scalar._repr_latex_().endswith("c=0\\end{aligned}\\end{array}$")


@pytest.mark.parametrize("values, text", [
    ([0.25, 0.5], "[ 0.25,  0.5 ]"),
    ([1.0, -1.5], "[ 1. , -1.5]"),
    ([1e7, 1.0], "[ 1.000000000000000e+07,  1.000000000000000e+00]"),
    ([1e100, 1.0], "[ 1.000000000000000e+100,  1.000000000000000e+000]"),
    ([math.nan, 1.0], "[nan,  1.]"),
])
def test_number_texts(gen, values, text):
    m = gen.matrix("Binary", 2)
    m.linear = np.array(values)
    assert f"  p = {text},\n" in str(m)


def test_print_options_shorten_q(gen, restore_print_options):
    m = gen.matrix("Binary", 40)
    orvane.set_printoptions(array_threshold=10)
    assert "..." in str(m)
    orvane.set_printoptions(array_threshold=10, full_print=True)
    assert "..." not in str(m)
    orvane.set_printoptions(array_threshold=1000, full_print=False, precision=3)
    m.linear[0] = 1 / 3
    assert "0.333," in str(m)
    assert "0.333333," in m._repr_latex_().replace("&", ",")


def test_docstrings():
    assert Matrix.__doc__ == ("This class represents a quadratic objective in coefficient-matrix form, expressed as "
                              ":math:`x^\\top Q x + p^\\top x + c`.")
    assert Matrix.to_poly.__doc__.splitlines()[2] == "Convert this matrix form to :class:`~orvane.Poly`."
    assert Matrix.__array_priority__ == 10
