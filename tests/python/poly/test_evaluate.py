"""evaluate and decode of Poly and PolyArray at a Values record: fallback values of each variable
type, defaults, symbolic results, domain warnings, allocator checks and deprecation warnings."""

import math
import random
import warnings

import numpy as np
import pytest

import orvane
from orvane import Poly, PolyArray, VariableGenerator
from orvane._testing import make_values, poly_as_term_map, poly_has_sparse_form

NAN = math.nan
MIGRATION = "https://orvane.readthedocs.io/docs/orvane/v1/migration.html"
POLY_DECODE_TEXT = ("Poly.decode is deprecated since orvane v1.0.0 and will no longer support in the near future.\n"
                    "Use Poly.evaluate instead. Please see the migration guide for details: " + MIGRATION)
ARRAY_DECODE_TEXT = ("PolyArray.decode is deprecated since orvane v1.0.0 and will no longer support in the near "
                     "future.\nUse PolyArray.evaluate instead. Please see the migration guide for details: " + MIGRATION)
DIFFERENT = "arithmetic operation between polynomials with different variable allocator is invalid"


def recorded(f, *args, **kwargs):
    """The result of the call and the (category, text) of every warning it issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = f(*args, **kwargs)
    return result, [(w.category, str(w.message)) for w in caught]


def out_of_bounds(name, value):
    return (Warning, f"Substituting variable {name} with {value} is out of bounds.")


def value_at(p, point):
    """Evaluates through as_dict: the oracle does not use the library's own evaluation."""
    return sum(c * math.prod(point[i] for i in ids) for ids, c in p.as_dict().items())


# --- fallback values of the variable types ----------------------------------------------------------

@pytest.mark.parametrize("vtype, bounds, expected", [
    ("Binary", None, 0.0),
    ("Ising", None, -1.0),
    ("Integer", (2, 5), 5.0),
    ("Integer", (2, None), 2.0),
    ("Integer", (-5, -2), -2.0),
    ("Integer", (None, -3), -3.0),
    ("Integer", (-1, 3), 0.0),
    ("Integer", (None, None), 0.0),
    ("Real", (1e-11, None), 0.0),
    ("Real", (0.5, None), 0.5),
    ("Real", (0.5, 2.5), 2.5),
    ("Real", (-2.5, -0.5), -0.5),
    ("Real", (None, None), 0.0),
])
def test_missing_variable_takes_type_default(gen, vtype, bounds, expected):
    kwargs = {} if bounds is None else {"bounds": bounds}
    v = gen.scalar(vtype, **kwargs)
    values = make_values(gen, [])
    result, warned = recorded(v.evaluate, values)
    assert type(result) is float and result == expected
    assert warned == []
    array_result, _ = recorded(PolyArray([v, 2 * v]).evaluate, values)
    assert array_result.tolist() == [expected, 2 * expected]


def test_given_values_and_defaults(gen):
    x, y, z = gen.array("Binary", 3)
    p = 3 * x * y - 2 * z + 5
    values = make_values(gen, [1.0, 1.0])  # z has no value
    assert p.evaluate(values) == 8.0
    assert p.evaluate(values, 1.0) == 6.0
    assert p.evaluate(values, default=0.0) == 8.0
    assert p.evaluate(values=values, default=1) == 6.0  # an int converts
    result, warned = recorded(p.evaluate, values, np.float32(0.5))
    assert result == 7.0 and warned == [out_of_bounds("q_2", 0.5)]


def test_default_warns_once_per_variable(gen):
    x, y = gen.array("Binary", 2)
    p = x + 2 * x * y + 3 * x * y * 1.0 + x * 4
    result, warned = recorded(p.evaluate, make_values(gen, [NAN, 1.0]), 0.5)
    assert result == pytest.approx(0.5 + 2.5 + 2.0)
    assert warned == [out_of_bounds("q_0", 0.5)]


def test_out_of_domain_values_are_used_and_warned(gen):
    x, y = gen.array("Binary", 2)
    s = gen.scalar("Ising")
    p = x + x * y + s
    values = make_values(gen, [2.0, 1.0, 0.0])
    result, warned = recorded(p.evaluate, values)
    assert result == 4.0
    assert sorted(warned) == sorted([out_of_bounds("q_0", 2), out_of_bounds("s_0", 0)])


def test_infinite_slot_is_no_value_for_the_record_but_used_by_evaluation(gen):
    # A record treats infinite slots as absent; evaluation reads the slot vector as it is and
    # takes only NaN (or a missing slot) as "no value".
    x = gen.scalar("Real")
    values = make_values(gen, [math.inf])
    assert x not in values
    assert x.evaluate(values) == math.inf


# --- symbolic results ---------------------------------------------------------------------------

def test_default_none_keeps_missing_variables(gen):
    x, y = gen.array("Binary", 2)
    p = x + y + 2 * x * y
    values = make_values(gen, [1.0])
    result = p.evaluate(values, default=None)
    assert type(result) is Poly and result == 3 * y + 1
    assert p.evaluate(values, None) == 3 * y + 1
    assert p.evaluate(make_values(gen, []), default=None) == p
    assert p.evaluate(make_values(gen, [NAN, NAN]), default=None) == p
    assert p.evaluate(make_values(gen, [1.0, 0.0]), default=None) == Poly(1.0)


def test_default_none_warns_at_every_occurrence(gen):
    x, y = gen.array("Binary", 2)
    p = x + x * y + 3 * x
    result, warned = recorded(p.evaluate, make_values(gen, [0.5]), default=None)
    assert result == 2 + 0.5 * y
    assert warned == [out_of_bounds("q_0", 0.5)] * len(p)


def test_symbolic_result_is_independent(gen):
    x, y = gen.array("Binary", 2)
    p = x + y
    r = p.evaluate(make_values(gen, [1.0]), default=None)
    r += 5
    assert p == x + y


# --- allocator checks and argument types ------------------------------------------------------------

def test_evaluate_refuses_values_of_another_generator(gen):
    x = gen.scalar("Binary")
    other = VariableGenerator()
    other.scalar("Binary")
    values = make_values(other, [1.0])
    for args in ((values,), (values, 1.0), (values, None)):
        with pytest.raises(ValueError, match=f"^{DIFFERENT}$"):
            x.evaluate(*args)
    # decode evaluates regardless, by id
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert x.decode(values) == 1.0
        assert x.decode(values, 0.0) == 1.0
        assert x.decode(values, None) == Poly(1.0)


def test_no_check_without_an_allocator(gen):
    x = gen.scalar("Binary")
    assert x.evaluate(make_values(None, [1.0])) == 1.0
    assert Poly(2.5).evaluate(make_values(VariableGenerator(), [1.0])) == 2.5
    assert Poly().evaluate(make_values(gen, [])) == 0.0
    assert Poly(2.5).evaluate(make_values(gen, [1.0]), default=None) == Poly(2.5)


@pytest.mark.parametrize("args", [({},), (None,), (1.0,), ("values",)])
def test_values_must_be_a_record(gen, args):
    x = gen.scalar("Binary")
    with pytest.raises(TypeError):
        x.evaluate(*args)
    with pytest.raises(TypeError):
        PolyArray([x]).evaluate(*args)


@pytest.mark.parametrize("default", ["a", [1.0], object()])
def test_default_must_be_number_or_none(gen, default):
    x = gen.scalar("Binary")
    values = make_values(gen, [1.0])
    with pytest.raises(TypeError):
        x.evaluate(values, default)
    with pytest.raises(TypeError):
        PolyArray([x]).evaluate(values, default=default)
    # decode warns only once its arguments match
    for call in (x.decode, PolyArray([x]).decode):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with pytest.raises(TypeError):
                call(values, default)
        assert caught == []


def test_decode_warns_every_call_and_matches_evaluate(gen):
    x, y = gen.array("Integer", 2, bounds=(0, 4))
    p = x * y + 3 * x + 1
    values = make_values(gen, [2.0])
    for args in ((values,), (values, 1.0), (values, None)):
        for _ in range(2):
            result, warned = recorded(p.decode, *args)
            assert warned == [(DeprecationWarning, POLY_DECODE_TEXT)]
            assert result == p.evaluate(*args)
    result, _ = recorded(p.decode, values=values, default=None)
    assert result == 2 * y + 7


def test_decode_warning_as_error(gen):
    x = gen.scalar("Binary")
    values = make_values(gen, [1.0])
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(RuntimeError, match="^Unknown internal error occurred$"):
            x.decode(values)
        with pytest.raises(RuntimeError, match="^Unknown internal error occurred$"):
            PolyArray([x]).decode(values)


def test_docstrings():
    doc = Poly.evaluate.__doc__
    assert "Evaluate the polynomial by substituting variables using the given values." in doc
    assert "values (orvane.Values)" in doc and "default (float)" in doc and "default (None)" in doc
    assert "ValueError" in doc
    assert "Equivalent to :meth:`~orvane.Poly.evaluate`." in Poly.decode.__doc__
    assert "Evaluate each element by substituting variable values." in PolyArray.evaluate.__doc__
    assert "deprecated" in PolyArray.decode.__doc__
    assert "http" not in Poly.decode.__doc__


# --- random polynomials against an oracle -------------------------------------------------------

@pytest.mark.parametrize("seed", range(8))
def test_random_against_oracle(seed):
    rng = random.Random(seed)
    gen = VariableGenerator()
    x = gen.array("Integer", 6, bounds=(-3, 3))
    p = Poly()
    for _ in range(rng.randint(0, 12)):
        term = Poly(float(rng.randint(-5, 5)))
        for _ in range(rng.randint(0, 3)):
            term *= x[rng.randrange(6)]
        p += term
    slots = [float(rng.randint(-3, 3)) if rng.random() < 0.7 else NAN for _ in range(rng.randint(0, 6))]
    values = make_values(gen, slots)
    point = [slots[i] if i < len(slots) and not math.isnan(slots[i]) else 0.0 for i in range(6)]
    assert p.evaluate(values) == pytest.approx(value_at(p, point))
    point_default = [slots[i] if i < len(slots) and not math.isnan(slots[i]) else 2.0 for i in range(6)]
    assert p.evaluate(values, 2.0) == pytest.approx(value_at(p, point_default))
    partial = p.evaluate(values, default=None)
    assert partial.evaluate(values, 2.0) == pytest.approx(value_at(p, point_default))
    assert all(i >= len(slots) or math.isnan(slots[i]) for ids in partial.as_dict() for i in ids)


# --- PolyArray ----------------------------------------------------------------------------------

def test_array_evaluate_matches_numpy(gen):
    q = gen.array("Integer", (2, 3), bounds=(-30, 30))
    slots = [float(i * i - 3) for i in range(6)]
    values = make_values(gen, slots)
    expected = np.array(slots).reshape(2, 3)
    expr = q + 1
    result = expr.evaluate(values)
    assert isinstance(result, np.ndarray) and result.dtype == np.float64 and result.shape == (2, 3)
    np.testing.assert_array_equal(result, expected + 1)
    assert result.flags.writeable
    result[0, 0] = 99.0  # the result owns its memory
    np.testing.assert_array_equal(q.evaluate(values, 0.0), expected)
    np.testing.assert_array_equal(q.T.evaluate(values), expected.T)
    np.testing.assert_array_equal(q[:, ::-2].evaluate(values), expected[:, ::-2])
    assert q.T.evaluate(values).flags.c_contiguous


def test_array_defaults(gen):
    q = gen.array("Binary", 3)
    values = make_values(gen, [1.0])
    np.testing.assert_array_equal(q.evaluate(values), [1.0, 0.0, 0.0])
    result, warned = recorded(q.evaluate, values, 1)
    np.testing.assert_array_equal(result, [1.0, 1.0, 1.0])
    assert warned == []
    result, warned = recorded(q.evaluate, values, default=0.5)
    np.testing.assert_array_equal(result, [1.0, 0.5, 0.5])
    assert warned == [out_of_bounds("q_1", 0.5), out_of_bounds("q_2", 0.5)]


def test_array_warns_once_per_element(gen):
    x = gen.scalar("Binary")
    a = PolyArray([x + 2 * x, x, 3 * x])
    result, warned = recorded(a.evaluate, make_values(gen, [0.5]))
    np.testing.assert_array_equal(result, [1.5, 0.5, 1.5])
    assert warned == [out_of_bounds("q_0", 0.5)] * 3


@pytest.mark.parametrize("shape", [(0,), (2, 0), (0, 3, 1)])
def test_array_with_empty_axis(gen, shape):
    a = gen.array("Binary", shape)
    result = a.evaluate(make_values(gen, []))
    assert result.shape == shape and result.dtype == np.float64
    symbolic = a.evaluate(make_values(gen, []), default=None)
    assert isinstance(symbolic, PolyArray) and symbolic.shape == shape


def test_zero_dimensional_array(gen):
    x = gen.scalar("Integer", bounds=(0, 9))
    a = PolyArray(2 * x)
    values = make_values(gen, [4.0])
    result = a.evaluate(values)
    assert isinstance(result, np.ndarray) and result.shape == () and result[()] == 8.0
    symbolic = a.evaluate(make_values(gen, []), default=None)
    assert isinstance(symbolic, PolyArray) and symbolic.shape == ()


def test_array_default_none(gen):
    q = gen.array("Binary", (2, 2))
    a = q + 1
    values = make_values(gen, [1.0, NAN, 0.0])
    result = a.evaluate(values, default=None)
    assert isinstance(result, PolyArray) and result.shape == (2, 2)
    assert result.to_list() == [[Poly(2.0), q[0, 1] + 1], [Poly(1.0), q[1, 1] + 1]]
    # independent of the input
    result[0, 1] = Poly(7.0)
    assert a[0, 1] == q[0, 1] + 1
    assert a.T.evaluate(values, None).to_list() == [[Poly(2.0), Poly(1.0)], [q[0, 1] + 1, q[1, 1] + 1]]


def test_array_constants_evaluate_with_any_record(gen):
    a = PolyArray([1, 2.5])
    np.testing.assert_array_equal(a.evaluate(make_values(VariableGenerator(), [])), [1.0, 2.5])


def test_array_allocator_check_stops_at_first_mismatch(gen):
    x = gen.scalar("Binary")
    other = VariableGenerator()
    y = other.scalar("Binary")
    a = PolyArray([x, Poly(2.0), y, x])
    values = make_values(gen, [0.5])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match=f"^{DIFFERENT}$"):
            a.evaluate(values)
    # the element before the mismatch was evaluated and warned, the one after was not
    assert [str(w.message) for w in caught] == [out_of_bounds("q_0", 0.5)[1]]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", Warning)
        with pytest.raises(ValueError, match=f"^{DIFFERENT}$"):
            a.evaluate(values, 1.0)
        with pytest.raises(ValueError, match=f"^{DIFFERENT}$"):
            a.evaluate(values, None)
    np.testing.assert_array_equal(a.evaluate(make_values(None, [1.0])), [1.0, 2.0, 1.0, 1.0])


def test_array_decode(gen):
    q = gen.array("Binary", 3)
    values = make_values(gen, [1.0, 0.0])
    for args, expected in (((values,), [1.0, 0.0, 0.0]), ((values, 1.0), [1.0, 0.0, 1.0])):
        for _ in range(2):
            result, warned = recorded(q.decode, *args)
            assert warned == [(DeprecationWarning, ARRAY_DECODE_TEXT)]
            np.testing.assert_array_equal(result, expected)
    result, warned = recorded(q.decode, values=values, default=None)
    assert warned == [(DeprecationWarning, ARRAY_DECODE_TEXT)]
    assert result.to_list() == [Poly(1.0), Poly(0.0), q[2]]
    # decode does what evaluate does, allocator check included; the warning comes first
    foreign = make_values(VariableGenerator(), [1.0])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match=f"^{DIFFERENT}$"):
            q.decode(foreign)
    assert [w.category for w in caught] == [DeprecationWarning]


# --- large polynomials: every value read once, one running sum over the terms -------------------

def running_sum(p, point):
    """The terms in storage order added one after another to a sum from 0.0."""
    total = 0.0
    for ids, c in p.as_dict().items():
        product = c
        for i in ids:
            product *= point[i]
        total += product
    return total


def dense_form(gen, n, seed=0):
    """x @ Q @ x over n Binary variables: a sparse quadratic form with more entries than variables."""
    x = gen.array("Binary", n)
    return x, x @ np.random.default_rng(seed).uniform(-1, 1, (n, n)) @ x


def random_pairs(gen, n, m, seed=0):
    """m random products of two of n Binary variables, met in random order and added in pieces."""
    rng = np.random.default_rng(seed)
    x = gen.array("Binary", n)
    i, j = rng.integers(0, n, m), rng.integers(0, n, m)
    p = Poly()
    for k in np.array_split(np.arange(m), 5):
        p += (x.take(i[k].tolist()) * x.take(j[k].tolist()) * rng.uniform(-1, 1, len(k))).sum()
    return x, p


@pytest.mark.parametrize("build", [
    lambda gen: dense_form(gen, 200),
    lambda gen: random_pairs(gen, 3000, 30000),
    lambda gen: random_pairs(gen, 30, 200),
])
def test_large_polynomial_sums_its_terms_in_storage_order(gen, build):
    x, p = build(gen)
    assert len(p) > 0
    rng = np.random.default_rng(3)
    slots = rng.integers(0, 2, len(x)).astype(float)
    values = make_values(gen, slots.tolist())
    result, warned = recorded(p.evaluate, values)
    assert warned == [] and result == running_sum(p, slots)
    assert p.evaluate(values) == result  # the same bits every time
    array = PolyArray([p, 2 * p, Poly(), x[0]])
    np.testing.assert_array_equal(array.evaluate(values), [result, (2 * p).evaluate(values), 0.0, slots[0]])


@pytest.mark.parametrize("degree", [0, 1, 2, 3, 4])
def test_large_polynomial_of_each_degree_against_numpy(gen, degree):
    n, m = 500, 20000
    x = gen.array("Integer", n, bounds=(-2, 3))
    rng = np.random.default_rng(degree)
    ids = rng.integers(0, n, (m, degree))
    coefficients = rng.uniform(-1, 1, m)
    p = Poly()
    for k in np.array_split(np.arange(m), 4):
        factors = [x.take(ids[k, d].tolist()) for d in range(degree)]
        piece = PolyArray(coefficients[k].tolist())
        for f in factors:
            piece = piece * f
        p += piece.sum()
    slots = rng.integers(-2, 4, n).astype(float)
    slots[::7] = NAN  # no value: an Integer in [-2, 3] takes 0
    point = np.nan_to_num(slots, nan=0.0)
    expected = float(np.sum(coefficients * np.prod(point[ids], axis=1)))
    result, warned = recorded(p.evaluate, make_values(gen, slots.tolist()))
    assert warned == []
    assert result == running_sum(p, point)
    assert result == pytest.approx(expected, rel=1e-9, abs=1e-9)


def test_large_polynomial_with_ids_beyond_the_values(gen):
    x = gen.array("Binary", 4000)
    s = gen.array("Ising", 100)
    k = gen.array("Integer", 100, bounds=(2, 5))
    p = (x[:-1] * x[1:] * np.linspace(-1, 1, 3999)).sum() + 2 * s.sum() + (k * 0.5).sum() + 1.5
    short = [1.0] * 1000  # every id from 1000 on has no value
    point = [1.0] * 1000 + [0.0] * 3000 + [-1.0] * 100 + [5.0] * 100
    result, warned = recorded(p.evaluate, make_values(gen, short))
    assert warned == [] and result == running_sum(p, point)
    result, warned = recorded(p.evaluate, make_values(gen, short), 1.0)
    assert result == running_sum(p, [1.0] * 4200) and len(warned) == 100  # 1 lies outside [2, 5]
    assert Poly().evaluate(make_values(gen, short)) == 0.0


def test_large_polynomial_warns_once_per_out_of_domain_variable(gen):
    x, p = random_pairs(gen, 2000, 30000)
    slots = [1.0] * 2000
    slots[1500], slots[10] = 0.5, 2
    result, warned = recorded(p.evaluate, make_values(gen, slots))
    assert result == running_sum(p, slots)
    # in the order the variables first occur
    first = {}
    for ids in p.as_dict():
        for i in ids:
            first.setdefault(i, len(first))
    order = sorted([10, 1500], key=first.__getitem__)
    assert warned == [out_of_bounds(x[i].name, slots[i]) for i in order]
    # a dense form warns in ascending id
    y, q = dense_form(gen, 150)
    ys = [1.0] * 150
    ys[120], ys[3] = 0.5, -1.0
    values = make_values(gen, [1.0] * 2000 + ys)
    result, warned = recorded(q.evaluate, values)
    assert result == running_sum(q, [1.0] * 2000 + ys)
    assert warned == [out_of_bounds(y[3].name, -1), out_of_bounds(y[120].name, 0.5)]


@pytest.mark.parametrize("slot, vtype, expected_warning", [
    (math.inf, "Binary", True),
    (-math.inf, "Real", False),
    (math.inf, "Integer", False),
])
def test_large_polynomial_with_an_infinite_value(gen, slot, vtype, expected_warning):
    x = gen.array("Binary", 3000)
    v = gen.scalar(vtype)
    p = (x[:-1] * x[1:]).sum() + 2 * v
    slots = [1.0] * 3000 + [slot]
    result, warned = recorded(p.evaluate, make_values(gen, slots))
    assert result == 2999.0 + 2 * slot
    assert warned == ([out_of_bounds(v.name, slot)] if expected_warning else [])


def test_large_polynomial_with_a_nan_default(gen):
    x = gen.array("Binary", 3000)
    r = gen.scalar("Real")
    p = (x[:-1] * x[1:]).sum() + r
    result, warned = recorded(p.evaluate, make_values(gen, [1.0] * 2999), NAN)
    assert math.isnan(result)
    assert warned == [out_of_bounds(x[2999].name, "nan")]  # the unbounded Real takes NaN silently
    result, warned = recorded(p.evaluate, make_values(gen, [1.0] * 3000), NAN)
    assert math.isnan(result) and warned == []


def test_large_array_of_variables_against_numpy(gen):
    x = gen.array("Binary", (100, 300))
    slots = np.random.default_rng(5).integers(0, 2, 30000).astype(float)
    slots[::11] = NAN
    values = make_values(gen, slots.tolist())
    expected = np.nan_to_num(slots, nan=0.0).reshape(100, 300)
    np.testing.assert_array_equal(x.evaluate(values), expected)
    np.testing.assert_array_equal(x.T.evaluate(values), expected.T)
    np.testing.assert_array_equal(x.evaluate(values, 1.0), np.nan_to_num(slots, nan=1.0).reshape(100, 300))


def test_large_array_warns_in_element_order_and_stops_at_another_allocator(gen):
    x = gen.array("Binary", 20000)
    other = VariableGenerator().scalar("Binary")
    slots = [1.0] * 20000
    slots[19000], slots[5] = 0.5, 3.0
    values = make_values(gen, slots)
    result, warned = recorded(x.evaluate, values)
    assert result.tolist() == slots
    assert warned == [out_of_bounds(x[5].name, 3), out_of_bounds(x[19000].name, 0.5)]
    elements = x.to_list()
    mixed = PolyArray(elements[:10] + [other] + elements[10:])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match=f"^{DIFFERENT}$"):
            mixed.evaluate(values)
    assert [str(w.message) for w in caught] == [out_of_bounds(x[5].name, 3)[1]]


def _flat(nested):
    """The elements of a to_list() result in row-major order."""
    if not isinstance(nested, list):
        return [nested]
    return [e for item in nested for e in _flat(item)]


def _zero_one_values(gen, n, seed):
    """A record with 0 or 1 for each of the n Binary variables of gen: slots read as they stand."""
    slots = np.random.default_rng(seed).integers(0, 2, n).astype(float).tolist()
    return slots, make_values(gen, slots)


@pytest.mark.parametrize("shape, view", [
    ((0,), lambda a: a),
    ((7,), lambda a: a),
    ((30000,), lambda a: a),
    ((30000,), lambda a: a[::-3]),
    ((150, 200), lambda a: a),
    ((150, 200), lambda a: a.T),
    ((150, 200), lambda a: a[5:, ::-2]),
    ((1, 9000), lambda a: a),
])
def test_array_at_zero_one_values_is_each_element_bit_for_bit(gen, shape, view):
    x = gen.array("Binary", 500)
    rng = np.random.default_rng(4)
    size = int(np.prod(shape))
    i, j, k = (rng.integers(0, 500, size).tolist() for _ in range(3))
    # Magnitudes far apart: any other order of the sums of an element changes its low bits.
    a = (x.take(i) * x.take(j) * rng.uniform(-1e16, 1e16, size) + x.take(k) * rng.uniform(-1, 1, size)
         - rng.uniform(-1e16, 1e16, size)).reshape(shape)
    slots, values = _zero_one_values(gen, 500, 9)
    a = view(a)
    result = a.evaluate(values)
    assert result.shape == a.shape and result.dtype == np.float64
    elements = _flat(a.to_list())
    each = np.array([e.evaluate(values) for e in elements]).reshape(a.shape)
    oracle = np.array([running_sum(e, slots) for e in elements]).reshape(a.shape)
    np.testing.assert_array_equal(result.view(np.int64), each.view(np.int64))
    np.testing.assert_array_equal(result.view(np.int64), oracle.view(np.int64))
    np.testing.assert_array_equal(x.evaluate(values), slots)
    np.testing.assert_array_equal(x[::-7].evaluate(values), slots[::-7])


def _small_elements(gen, x, size, seed):
    """`size` elements over the variables x in random order, each empty, a constant, one variable,
    one term, two terms (a product and a linear term) or one cubic term; half the coefficients
    negative, so that a product with a 0 value is -0.0 and its sum from 0.0 is +0.0."""
    rng = np.random.default_rng(seed)
    n = len(x)
    i, j, k = (rng.integers(0, n, size).tolist() for _ in range(3))
    c = rng.uniform(-4, 4, (3, size))
    one = x.take(i) * c[0]
    two = x.take(i) * x.take(j) * c[1] + x.take(k) * c[2]
    cubic = x.take(i) * x.take(j) * x.take(k) * c[0]
    kinds = rng.integers(0, 6, size)
    pieces = {0: lambda m: Poly(), 1: lambda m: Poly(float(c[1][m])), 2: lambda m: x[i[m]], 3: lambda m: one[m],
              4: lambda m: two[m], 5: lambda m: cubic[m]}
    return PolyArray([pieces[int(kind)](m) for m, kind in enumerate(kinds)])


@pytest.mark.parametrize("shape, view", [
    ((0,), lambda a: a),
    ((5,), lambda a: a),
    ((40000,), lambda a: a),
    ((40000,), lambda a: a[::-3]),
    ((200, 200), lambda a: a.T),
    ((200, 200), lambda a: a[7:, ::-2]),
    ((20, 40, 50), lambda a: a.transpose(2, 0, 1)[:, ::3]),
    ((1, 9000), lambda a: a),
])
@pytest.mark.parametrize("record", ["zero-one", "resolved", "default"])
def test_array_of_small_elements_is_each_element_bit_for_bit(shape, view, record):
    gen = VariableGenerator()
    # Binary variables at 0/1 are read from the record's own slots; an Integer variable among them
    # has every value resolved first, and a default fills the slots left empty.
    x = gen.array("Binary", 400) if record == "zero-one" else gen.array("Integer", 400, bounds=(-2, 3))
    rng = np.random.default_rng(12)
    slots = rng.integers(0, 2, 400).astype(float) if record == "zero-one" else rng.integers(-2, 4, 400).astype(float)
    default = None
    if record == "default":
        slots[::5] = NAN
        default = 3.0
    values = make_values(gen, slots.tolist())
    point = np.where(np.isnan(slots), default if default is not None else 0.0, slots).tolist()
    size = int(np.prod(shape))
    a = view(_small_elements(gen, x, size, 5).reshape(shape))
    result = a.evaluate(values) if default is None else a.evaluate(values, default)
    assert result.shape == a.shape and result.dtype == np.float64
    elements = _flat(a.to_list())
    each = [e.evaluate(values) if default is None else e.evaluate(values, default) for e in elements]
    oracle = [running_sum(e, point) for e in elements]
    np.testing.assert_array_equal(result.reshape(-1).view(np.int64), np.array(each, dtype=float).view(np.int64))
    np.testing.assert_array_equal(result.reshape(-1).view(np.int64), np.array(oracle, dtype=float).view(np.int64))


@pytest.mark.parametrize("terms", [[3000, 5], [20000, 20000, 1], [1, 1, 1, 60000], [9000] * 9, [400] * 30])
@pytest.mark.parametrize("record", ["zero-one", "default"])
def test_array_of_few_large_elements_is_each_element_bit_for_bit(gen, terms, record):
    # A few elements that hold most of the terms: the pass over them is cut by terms, not elements.
    x = gen.array("Binary", 3000)
    rng = np.random.default_rng(len(terms))
    slots = rng.integers(0, 2, 3000).astype(float)
    if record == "default":
        slots[::7] = NAN
    values = make_values(gen, slots.tolist())
    point = np.where(np.isnan(slots), 0.0, slots).tolist()
    elements = []
    for m in terms:
        i, j = rng.integers(0, 3000, m).tolist(), rng.integers(0, 3000, m).tolist()
        elements.append((x.take(i) * x.take(j) * rng.uniform(-1e16, 1e16, m)).sum() + rng.uniform(-1, 1))
    a = PolyArray(elements)
    result = a.evaluate(values)
    oracle = np.array([running_sum(e, point) for e in elements])
    np.testing.assert_array_equal(result.view(np.int64), oracle.view(np.int64))
    np.testing.assert_array_equal(a[::-1].evaluate(values).view(np.int64), oracle[::-1].view(np.int64))
    for position in (0, len(elements) // 2, len(elements)):
        foreign = elements[:position] + [VariableGenerator().scalar("Binary")] + elements[position:]
        with pytest.raises(ValueError, match=f"^{DIFFERENT}$"):
            PolyArray(foreign).evaluate(values)


def test_array_at_zero_one_values_with_a_nan_element(gen):
    x = gen.array("Binary", 20000)
    slots, values = _zero_one_values(gen, 20000, 2)
    zero = slots.index(0.0)
    elements = x.to_list()
    elements[12345] = x[zero] * math.inf + 1  # inf * 0: NaN, as Poly.evaluate gives it
    result, warned = recorded(PolyArray(elements).evaluate, values)
    assert math.isnan(result[12345]) and math.isnan(elements[12345].evaluate(values)) and warned == []
    assert np.delete(result, 12345).tolist() == np.delete(slots, 12345).tolist()


@pytest.mark.parametrize("position", [0, 7, 19999, 20000])
def test_array_at_zero_one_values_refuses_another_allocator_anywhere(gen, position):
    x = gen.array("Binary", 20000)
    _, values = _zero_one_values(gen, 20000, 3)
    elements = x.to_list()
    elements.insert(position, VariableGenerator().scalar("Binary"))
    with pytest.raises(ValueError, match=f"^{DIFFERENT}$"):
        PolyArray(elements).evaluate(values)
    with pytest.raises(ValueError, match=f"^{DIFFERENT}$"):
        PolyArray(elements)[::-1].evaluate(values)


@pytest.mark.parametrize("size", [1, 3000, 3300, 9000, 16384, 16385])
def test_array_at_zero_one_values_on_either_side_of_one_chunk(gen, size):
    # About 3300 single variables make one chunk's work: NaN elements and a foreign one land on
    # either side of it, in arrays counted before the pass and in arrays that are not.
    x = gen.array("Binary", size)
    slots, values = _zero_one_values(gen, size, 5)
    zero = slots.index(0.0) if 0.0 in slots else None
    elements = x.to_list()
    nan_at = sorted({p for p in (0, 3270, 3276, 3277, 3290, size - 1) if p < size}) if zero is not None else []
    for p in nan_at:
        elements[p] = x[zero] * math.inf + 1
    result = PolyArray(elements).evaluate(values)
    assert [i for i in range(size) if math.isnan(result[i])] == nan_at
    assert np.delete(result, nan_at).tolist() == np.delete(slots, nan_at).tolist()
    for position in sorted({0, 3276, 3277, size // 2, size}):
        foreign = elements[:position] + [VariableGenerator().scalar("Binary")] + elements[position:]
        with pytest.raises(ValueError, match=f"^{DIFFERENT}$"):
            PolyArray(foreign).evaluate(values)


@pytest.mark.parametrize("refused_at", [None, 0, 999, 1000, 1150, 1300])
def test_array_at_zero_one_values_of_small_then_large_elements(gen, refused_at):
    # A thousand variables, then elements of 500 terms each: the variables are one chunk's work,
    # the whole array several. NaN elements and a foreign one on both sides of that point.
    x = gen.array("Binary", 1000)
    slots, values = _zero_one_values(gen, 1000, 8)
    zero = slots.index(0.0)
    rng = np.random.default_rng(9)
    large = [(x.take(rng.integers(0, 1000, 500).tolist()) * x.take(rng.integers(0, 1000, 500).tolist())
              * rng.uniform(-1e16, 1e16, 500)).sum() + rng.uniform(-1, 1) for _ in range(300)]
    elements = x.to_list() + large
    nan_at = [3, 256, 1001, 1150, 1299]
    for p in nan_at:
        elements[p] = x[zero] * math.inf + elements[p]
    if refused_at is None:
        each = np.array([e.evaluate(values) for e in elements])
        oracle = np.array([running_sum(e, slots) for e in elements])
        result, warned = recorded(PolyArray(elements).evaluate, values)
        assert warned == [] and [i for i in range(len(elements)) if math.isnan(result[i])] == nan_at
        assert all(math.isnan(each[i]) for i in nan_at)
        for expected in (each, oracle):
            np.testing.assert_array_equal(np.delete(result, nan_at).view(np.int64),
                                          np.delete(expected, nan_at).view(np.int64))
        backwards = PolyArray(elements)[::-1].evaluate(values)[::-1]
        np.testing.assert_array_equal(np.delete(backwards, nan_at).view(np.int64), np.delete(each, nan_at).view(np.int64))
        return
    foreign = elements[:refused_at] + [VariableGenerator().scalar("Binary")] + elements[refused_at:]
    with pytest.raises(ValueError, match=f"^{DIFFERENT}$"):
        PolyArray(foreign).evaluate(values)


def test_large_polynomial_of_another_allocator_is_refused(gen):
    x, p = random_pairs(gen, 2000, 20000)
    foreign = make_values(VariableGenerator(), [1.0] * 2000)
    with pytest.raises(ValueError, match=f"^{DIFFERENT}$"):
        p.evaluate(foreign)
    with pytest.raises(ValueError, match=f"^{DIFFERENT}$"):
        PolyArray([p, p]).evaluate(foreign)
    # without an allocator on the record, the ids index its slots as they are
    assert p.evaluate(make_values(None, [1.0] * 2000)) == running_sum(p, [1.0] * 2000)


def test_slots_of_binary_variables_are_read_as_they_stand_until_the_allocator_grows(gen):
    x = gen.array("Binary", 3000)
    p = (x[:-1] * x[1:] * np.linspace(1, 2, 2999)).sum()
    slots = [1.0] * 3000 + [0.5, 7.0]  # two slots beyond the variables
    values = make_values(gen, slots)
    assert p.evaluate(values) == running_sum(p, slots)
    y = gen.scalar("Binary")  # its slot, 0.5, now counts, and lies outside its domain
    q = p + y
    result, warned = recorded(q.evaluate, values)
    assert result == running_sum(q, slots) and warned == [out_of_bounds(y.name, 0.5)]
    z = gen.array("Integer", 2, bounds=(0, 9))  # the second has no slot: its fallback is 0
    r = p + 3 * z.sum()
    result, warned = recorded(r.evaluate, values)
    assert result == running_sum(r, slots[:3001] + [7.0, 0.0]) and warned == []


class _Response:
    def __init__(self, rows):
        import datetime
        found = datetime.timedelta(milliseconds=1)
        self._solutions = [(row, found) for row in rows]
        self._response_time = found
        self._execution_time = found


class _AnswerClient:
    """A custom client that answers every solve with the given rows."""

    acceptable_degrees = orvane.AcceptableDegrees({"Binary": "Quadratic"}, {"Binary": "Linear"})

    def __init__(self, rows):
        self.response = _Response(rows)

    def solve(self, objective, constraints, dry_run):
        return None if dry_run else self.response


@pytest.mark.parametrize("build", [lambda gen: dense_form(gen, 200), lambda gen: random_pairs(gen, 3000, 30000)])
def test_solution_objective_is_the_evaluation_of_its_values(gen, build):
    x, p = build(gen)
    rng = np.random.default_rng(11)
    rows = rng.integers(0, 2, (6, len(x))).astype(float)
    constraint = orvane.less_equal((x[:100] * np.linspace(0, 1, 100)).sum(), 20.0, label="")
    result = orvane.solve(orvane.Model(p, constraint), _AnswerClient(list(rows)), filter_solution=False)
    assert len(result) == 6
    for solution in result:
        assert solution.objective == p.evaluate(solution.values)
        assert solution.objective == PolyArray([p]).evaluate(solution.values)[0]
        assert solution.feasible == constraint.is_satisfied(solution.values)


# --- large term maps: the products made on the pool, added in storage order on the caller --------

LARGE_MAP = 1 << 18  # terms from which the pool makes the products of a term map
PRODUCT_BLOCK = 1 << 13  # terms per block of products


def pairs_and_linear_real(gen, terms, rng):
    """Random pairs over few Real variables and linear terms, built in pieces: values that cancel."""
    n = max(16, int(math.sqrt(4 * terms)))  # about twice as many pairs as terms
    x = gen.array("Real", n, bounds=(-4, 4))
    p = (x * rng.uniform(-1, 1, n)).sum()
    while len(p) < terms:
        i, j = rng.integers(0, n, 4096), rng.integers(0, n, 4096)
        p += (x.take(i.tolist()) * x.take(j.tolist()) * rng.uniform(-1e3, 1e3, 4096)).sum()
    return p, n


def square_of_sum_real(gen, terms, rng):
    """The term map a square's sparse form and linear terms make: the sum keeps the form, which
    stands for this map and must evaluate as it does."""
    n = max(2, int(math.sqrt(2 * terms)))
    x = gen.array("Real", n, bounds=(-2, 2))
    kept = (rng.uniform(-1, 1, n) @ x) ** 2 + rng.uniform(-1, 1, n) @ x + 0.25
    return poly_as_term_map(kept), n


def cubic_rows_real(gen, terms, rng):
    """Degree 3 mixed with pairs: keys of three ids held in the term map."""
    n = max(16, int((12 * terms) ** (1 / 3)))  # about twice as many triples as terms
    x = gen.array("Real", n, bounds=(-3, 3))
    p = 0.5 * (x[0] * x[1] * x[2])
    while len(p) < terms:
        i, j, k = (rng.integers(0, n, 2048) for _ in range(3))
        p += (x.take(i.tolist()) * x.take(j.tolist()) * x.take(k.tolist()) * rng.uniform(-1, 1, 2048)).sum()
        p += (x.take(i.tolist()) * x.take(k.tolist()) * rng.uniform(-1, 1, 2048)).sum()
    return p, n


@pytest.mark.parametrize("shape, terms", [
    (pairs_and_linear_real, LARGE_MAP - 1000),
    (pairs_and_linear_real, LARGE_MAP + 3 * PRODUCT_BLOCK + 17),
    (square_of_sum_real, LARGE_MAP - 5000),
    (square_of_sum_real, LARGE_MAP + 40_000),
    (cubic_rows_real, LARGE_MAP + 2 * PRODUCT_BLOCK),
])
def test_large_term_map_sums_in_storage_order_at_every_thread_count(shape, terms):
    rng = np.random.default_rng(terms)
    gen = VariableGenerator()
    p, n = shape(gen, terms, rng)
    assert not poly_has_sparse_form(p)
    assert len(p) >= terms
    point = rng.uniform(-2, 2, n).tolist()
    values = make_values(gen, point)
    expected = running_sum(p, point)
    seen = []
    for threads in (1, 2, 3, 0):
        orvane.set_num_threads(threads)
        seen.append([p.evaluate(values) for _ in range(3)])
    orvane.set_num_threads(0)
    assert all(value == expected for row in seen for value in row), (expected, seen)


def test_large_term_maps_of_several_sizes_in_turn():
    """A smaller term map after a larger one, and again, reads no products of an earlier call."""
    rng = np.random.default_rng(7)
    gen = VariableGenerator()
    large, n = square_of_sum_real(gen, 2 * LARGE_MAP, rng)
    x = gen.array("Real", n, bounds=(-2, 2))
    m = 3 * n // 4
    small = (rng.uniform(-1, 1, m) @ x[:m]) ** 2
    point = rng.uniform(-2, 2, 2 * n).tolist()
    values = make_values(gen, point)
    assert len(small) >= LARGE_MAP
    for p in (large, small, large, small):
        assert p.evaluate(values) == running_sum(p, point)


# --- large sparse forms: summed on the pool as large term maps are ------------------------------


def dense_square_form(gen, kind, entries, rng):
    """x @ Q @ x with a linear part: rows of hundreds of entries, many passed over at value 0."""
    n = int(math.sqrt(2 * entries)) + 2
    x = gen.array(kind, n, **({"bounds": (-2, 2)} if kind == "Real" else {}))
    return x, x @ np.triu(rng.uniform(-1, 1, (n, n))) @ x + rng.uniform(-1, 1, n) @ x + 0.75


def chain_form(gen, kind, entries, rng):
    """A chain and its linear terms: rows of one entry, and one long row of the linear terms."""
    n = entries // 2 + 2
    x = gen.array(kind, n, **({"bounds": (-2, 2)} if kind == "Real" else {}))
    return x, (x[:-1] * x[1:] * rng.uniform(-1, 1, n - 1)).sum() + (x * rng.uniform(-1, 1, n)).sum()


def random_pairs_form(gen, kind, entries, rng):
    """Random pairs over more than 2^15 variables, met in no order: read from packed values."""
    n = 40_000
    x = gen.array(kind, n)
    i = rng.integers(0, n, entries)
    j = (i + rng.integers(1, n, entries)) % n
    return x, (x.take(i.tolist()) * x.take(j.tolist()) * rng.uniform(-1, 1, entries)).sum() + (x * rng.uniform(-1, 1, n)).sum()


def zero_front(point):
    """The first tenth of the variables at 0: whole blocks of zero products at the front."""
    point[: len(point) // 10] = 0.0
    return point


@pytest.mark.parametrize("shape, kind, entries, change", [
    (dense_square_form, "Binary", LARGE_MAP + 3 * PRODUCT_BLOCK, None),
    (dense_square_form, "Binary", LARGE_MAP + 40_000, zero_front),
    (dense_square_form, "Real", LARGE_MAP + 17, None),
    (chain_form, "Binary", LARGE_MAP + 5 * PRODUCT_BLOCK + 3, None),
    (chain_form, "Ising", LARGE_MAP + 2 * PRODUCT_BLOCK, None),
    (chain_form, "Real", LARGE_MAP - 1000, None),
    (random_pairs_form, "Binary", LARGE_MAP + PRODUCT_BLOCK, zero_front),
    (random_pairs_form, "Ising", LARGE_MAP + PRODUCT_BLOCK, None),
])
def test_large_sparse_form_sums_in_walk_order_at_every_thread_count(shape, kind, entries, change):
    rng = np.random.default_rng(entries)
    gen = VariableGenerator()
    x, p = shape(gen, kind, entries, rng)
    assert poly_has_sparse_form(p)
    assert (len(p) >= LARGE_MAP) == (entries >= LARGE_MAP)
    n = len(x)
    if kind == "Binary":
        point = rng.integers(0, 2, n).astype(float)
    elif kind == "Ising":
        point = rng.choice([-1.0, 1.0], n)
    else:
        point = rng.uniform(-2, 2, n)
    if change is not None:
        point = change(point)
    point = point.tolist()
    values = make_values(gen, point)
    expected = running_sum(p, point)
    seen = []
    try:
        for threads in (1, 2, 3, 0):
            orvane.set_num_threads(threads)
            seen.append([p.evaluate(values) for _ in range(2)] + [PolyArray([p]).evaluate(values)[0]])
    finally:
        orvane.set_num_threads(0)
    assert all(value == expected and math.copysign(1, value) == math.copysign(1, expected)
               for row in seen for value in row), (expected, seen)
