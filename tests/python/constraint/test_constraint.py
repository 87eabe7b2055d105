"""The Python class Constraint and the enum PenaltyFormulation: construction from bounds and
relations, weight and label, operators, shared objects, the condition tuple, satisfaction tests,
text forms and docstrings."""

import math
import warnings

import pytest

import orvane
from orvane import Constraint, ConstraintList, PenaltyFormulation, VariableGenerator
from support.polys import assert_same_poly, terms

ALLOCATOR_TEXT = "arithmetic operation between polynomials with different variable allocator is invalid"
NEGATIVE_WEIGHT = "penalty weight cannot be set to a negative value"
SUM_HINT = ("If you see this message when calling the built-in sum() function, it is recommended to use orvane.sum() "
            "instead of the built-in function for efficiency")


@pytest.fixture
def xy(gen):
    return gen.scalar("Binary"), gen.scalar("Binary")


@pytest.fixture
def c(xy):
    x, y = xy
    return Constraint(x + y, le=1, penalty=x * y)


def recorded(func):
    """Runs func, returning (result, [(category, text)]) of the warnings it emitted."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = func()
    return result, [(w.category, str(w.message)) for w in caught]


# --- PenaltyFormulation ----------------------------------------------------------------------------

@pytest.mark.parametrize("name, value", [
    ("Default", 0), ("IntegerVariable", 1), ("RealVariable", 2), ("Relaxation", 3), ("LinearRelaxation", 4),
    ("QuadraticRelaxation", 5),
])
def test_penalty_formulation_members(name, value):
    member = getattr(PenaltyFormulation, name)
    assert member.value == value
    assert str(member) == name
    assert repr(member) == f"PenaltyFormulation.{name}"


def test_penalty_formulation_texts():
    assert PenaltyFormulation.__doc__.startswith("Penalty function formulation strategy used for constraint conversion.")
    assert PenaltyFormulation.QuadraticRelaxation.__doc__ == (
        "Use Lagrangian relaxation and give a normalized ``(f - (a + b) / 2) ** 2``. A relaxation is not an exact "
        "penalty function.")


# --- construction ----------------------------------------------------------------------------------

@pytest.mark.parametrize("make, relation, right", [
    (lambda f, p: Constraint(f, 3, p), "EQ", 3.0),
    (lambda f, p: Constraint(f, eq=3, penalty=p), "EQ", 3.0),
    (lambda f, p: Constraint(left=f, le=3, penalty=p), "LE", 3.0),
    (lambda f, p: Constraint(f, ge=1.5, penalty=p), "GE", 1.5),
    (lambda f, p: Constraint(f, (None, 3), p), "LE", 3.0),
    (lambda f, p: Constraint(f, (1, None), p), "GE", 1.0),
    (lambda f, p: Constraint(f, (2, 2), p), "EQ", 2.0),
    (lambda f, p: Constraint(f, (2, 2 + 1e-11), p), "EQ", 2.0),
    (lambda f, p: Constraint(f, [0, 1], p), "BW", (0.0, 1.0)),
    (lambda f, p: Constraint(f, (1.0, 4.0), p), "BW", (1.0, 4.0)),
])
def test_constructor_forms(gen, make, relation, right):
    f = gen.scalar("Integer", bounds=(-10, 10))
    p = f * f
    c = make(f, p)
    left, op, value = c.conditional
    assert (op, value) == (relation, right)
    assert terms(left) == terms(f) and left is not f
    assert c.weight == 1.0 and c.label == ""
    # The given penalty is used unchanged, whatever the relation.
    assert terms(c.penalty) == terms(p)


@pytest.mark.parametrize("bounds, error, text", [
    ((None, None), ValueError, "at least one of lower or upper must not be None"),
    ((4, 1), ValueError, "invalid bounds for operator BW; leftmost must be smaller than or equal to right"),
    ((1, 2, 3), TypeError, None),
    (("a", 1), TypeError, None),
])
def test_constructor_refuses_bounds(xy, bounds, error, text):
    x, _ = xy
    with pytest.raises(error) as info:
        Constraint(x, bounds, x)
    if text:
        assert str(info.value) == text


def test_constructor_keeps_label_and_threshold_keywords(xy):
    x, y = xy
    c = Constraint(x + y, (0, 1), x, label="limit", threshold=0.5)
    assert c.label == "limit"


@pytest.mark.parametrize("make, condition", [
    (lambda x, y: Constraint(x + y, le=-1, penalty=x), "q_0 + q_1 <= -1"),
    (lambda x, y: Constraint(x + y, le=0, penalty=x), None),
    (lambda x, y: Constraint(x + y, ge=3, penalty=x), "q_0 + q_1 >= 3"),
    (lambda x, y: Constraint(x + y, 2, x), None),
    (lambda x, y: Constraint(x + y, 2.5, x), "q_0 + q_1 == 2.5"),
    (lambda x, y: Constraint(x + y, (2.5, 3), x), "2.5 <= q_0 + q_1 <= 3"),
    (lambda x, y: Constraint(x + y, (-1, 0), x), None),
])
def test_constructor_warns_when_the_range_excludes_the_relation(xy, make, condition):
    c, caught = recorded(lambda: make(*xy))
    assert isinstance(c, Constraint)
    if condition is None:
        assert caught == []
    else:
        assert caught == [(Warning, f"infeasible constraint {condition}: The possible left-hand-side value is "
                                    "0 <= LHS <= 2, and the penalty function will be 0 if generated")]


# --- weight and label ------------------------------------------------------------------------------

def test_weight_setter(c):
    with pytest.raises(ValueError, match=NEGATIVE_WEIGHT):
        c.weight = -1
    assert c.weight == 1.0
    c.weight = 2
    assert c.weight == 2.0
    c.weight = -0.0
    assert math.copysign(1, c.weight) == -1
    c.label = "new"
    assert c.label == "new"


def test_weighted_penalty(c, xy):
    x, y = xy
    assert_same_poly(c.penalty, x * y)
    c.weight = 2
    assert_same_poly(c.penalty, 2 * x * y)
    first, second = c.penalty, c.penalty
    assert first is not second and terms(first) == terms(second)
    c.weight = 0
    assert terms(c.penalty) == {}


# --- operators ---------------------------------------------------------------------------------------

def test_scaling_operators(c):
    tripled = c * 3
    assert (tripled.weight, c.weight) == (3.0, 1.0)
    assert (2 * c).weight == 2.0
    assert (c / 4).weight == 0.25
    assert (c / 0).weight == math.inf
    assert (c * 0).weight == 0.0
    same = c
    c *= 3
    assert c is same and c.weight == 3.0
    c /= 2
    assert c is same and c.weight == 1.5


@pytest.mark.parametrize("expr", [lambda c: c * -1, lambda c: -1 * c, lambda c: c / -2])
def test_negative_scaling_raises(c, expr):
    with pytest.raises(ValueError, match=NEGATIVE_WEIGHT):
        expr(c)
    assert c.weight == 1.0


@pytest.mark.parametrize("expr", [lambda c: c * "a", lambda c: c / "a", lambda c: c + 5, lambda c: c + 1.5])
def test_operands_of_other_types_raise_type_error(c, expr):
    with pytest.raises(TypeError):
        expr(c)


def test_equality_is_by_identity_of_the_shared_parts(xy):
    x, y = xy
    a = Constraint(x + y, le=1, penalty=x)
    b = Constraint(x + y, le=1, penalty=x)
    assert a != b and not a == b
    assert a == a
    assert a * 1 == a
    assert a * 2 != a
    assert (a == 5) is False and (a != 5) is True


def test_addition_makes_a_list_of_the_same_objects(xy):
    x, y = xy
    c1 = Constraint(x, le=1, penalty=x)
    c2 = Constraint(y, le=1, penalty=y)
    pair = c1 + c2
    assert isinstance(pair, ConstraintList) and len(pair) == 2
    assert pair[0] is c1 and pair[1] is c2
    c1.weight = 5
    assert pair[0].weight == 5.0
    pair[1].label = "seen"
    assert c2.label == "seen"


def test_reflected_addition_with_int(c):
    result, caught = recorded(lambda: 0 + c)
    assert result is c
    assert caught == [(FutureWarning, SUM_HINT)]
    with pytest.raises(ValueError, match=r"unsupported operand type\(s\) for \+: 'int'"):
        5 + c


def test_builtin_sum_of_constraints(xy):
    x, y = xy
    cs = [Constraint(x, le=1, penalty=x), Constraint(y, le=1, penalty=y), Constraint(x + y, le=1, penalty=x)]
    total, caught = recorded(lambda: sum(cs))
    assert isinstance(total, ConstraintList) and [a is b for a, b in zip(total, cs)] == [True] * 3
    assert caught == [(FutureWarning, SUM_HINT)]


def test_array_priority():
    assert Constraint.__array_priority__ == 10


# --- the condition and satisfaction --------------------------------------------------------------------

def test_conditional_tuple(gen):
    n = gen.scalar("Integer", bounds=(0, 5))
    left, op, right = orvane.clamp(n, (1, 3)).conditional
    assert (op, right) == ("BW", (1.0, 3.0)) and terms(left) == terms(n)
    assert orvane.less_equal(n, 2).conditional[1:] == ("LE", 2.0)


@pytest.mark.parametrize("make, y, expected", [
    (lambda r: orvane.equal_to(r, 1), 1.00000000005, True),
    (lambda r: orvane.equal_to(r, 1), 1.0000000002, False),
    (lambda r: orvane.equal_to(r, 1), 0.99999999995, True),
    (lambda r: orvane.less_equal(r, 1), 1.00000000005, True),
    (lambda r: orvane.less_equal(r, 1), 1.0000000002, False),
    (lambda r: orvane.greater_equal(r, 1), 0.99999999995, True),
    (lambda r: orvane.greater_equal(r, 1), 0.9999999998, False),
    (lambda r: orvane.clamp(r, (1, 2)), 0.99999999995, True),
    (lambda r: orvane.clamp(r, (1, 2)), 2.00000000005, True),
    (lambda r: orvane.clamp(r, (1, 2)), 2.001, False),
])
def test_is_satisfied_tolerance(gen, make, y, expected):
    r = gen.scalar("Real")
    c = make(r)
    assert c.is_satisfied({r: y}) is expected
    assert c.is_satisfied(mapping={r.as_variable(): y}) is expected
    values = orvane._testing.make_values(gen, [y])
    assert c.is_satisfied(values) is expected
    assert c.is_satisfied(values=values) is expected


@pytest.mark.parametrize("make", [
    lambda f: orvane.equal_to(f, 0), lambda f: orvane.less_equal(f, 1e300), lambda f: orvane.greater_equal(f, -1e300),
    lambda f: orvane.clamp(f, (-1e300, 1e300)),
])
def test_a_nan_left_side_satisfies_nothing(gen, make):
    r, s = gen.scalar("Real"), gen.scalar("Real")
    assert make(r + s).is_satisfied({r: math.inf, s: -math.inf}) is False


def test_is_satisfied_ignores_penalty_weight_and_threshold(xy):
    x, y = xy
    c = Constraint(x + y, le=1, penalty=x * 0 + 5, threshold=10) * 7
    assert c.is_satisfied({x: 1, y: 0})
    assert not c.is_satisfied({x: 1, y: 1})


def test_missing_variable_in_mapping_and_values(gen, xy):
    x, y = xy
    c = orvane.less_equal(x + y, 0)
    with pytest.raises(ValueError, match=r"^Variable q_1 is not found in the map$"):
        c.is_satisfied({x: 0})
    with pytest.raises(ValueError, match=r"^Variable q_1 is not found in the map$"):
        c.is_satisfied({x: 0, y: math.nan})
    # A Values record without a value uses the type's fallback (0 for Binary).
    assert c.is_satisfied(orvane._testing.make_values(gen, [0.0, math.nan]))


def test_out_of_domain_value_warns_once_per_call(xy):
    x, y = xy
    c = orvane.equal_to(x * y + x + 2 * x * x, 4)
    result, caught = recorded(lambda: c.is_satisfied({x: 0.5, y: 1}))
    assert result is False
    assert caught == [(Warning, "Substituting variable q_0 with 0.5 is out of bounds.")]


def test_mapping_errors(gen, xy):
    x, y = xy
    c = orvane.less_equal(x + y, 1)
    other = VariableGenerator().scalar("Binary")
    with pytest.raises(ValueError, match=ALLOCATOR_TEXT):
        c.is_satisfied({other: 1})
    with pytest.raises(ValueError, match=ALLOCATOR_TEXT):
        c.is_satisfied(orvane._testing.make_values(VariableGenerator(), [1.0]))
    with pytest.raises(TypeError, match="key must be a single variable"):
        c.is_satisfied({x + y: 1})
    with pytest.raises(TypeError):
        c.is_satisfied({"x": 1})
    with pytest.raises(TypeError):
        c.is_satisfied({x: "one"})
    with pytest.raises(TypeError):
        c.is_satisfied([(x, 1)])


# --- text forms ----------------------------------------------------------------------------------------

def test_text_forms(xy):
    x, y = xy
    c = orvane.less_equal(x + y, 1)
    assert str(c) == "q_0 + q_1 <= 1 (weight: 1)"
    assert repr(c) == 'Constraint({conditional: q_0 + q_1 <= 1, weight: 1, label: ""})'
    assert c._repr_latex_() == r"$\displaystyle q_0 + q_1 \le 1\ (\text{weight}\colon\ 1)$"
    c = orvane.clamp(x + y, (0, 2.5), "c1") * 2.5
    assert str(c) == "c1: 0 <= q_0 + q_1 <= 2.5 (weight: 2.5)"
    assert repr(c) == 'Constraint({conditional: 0 <= q_0 + q_1 <= 2.5, weight: 2.5, label: "c1"})'
    assert c._repr_latex_() == (r"$\displaystyle \text{c1}\colon\ 0 \le q_0 + q_1 \le 2.5\ "
                                r"(\text{weight}\colon\ 2.5)$")
    assert orvane.greater_equal(x, 0.5)._repr_latex_().startswith(r"$\displaystyle q_0 \ge 0.5\ ")


@pytest.mark.parametrize("label, escaped", [
    ("a_b^c", r"a\_b\textasciicircum{}c"),
    ("x\\y", r"x\textbackslash{}y"),
    ("{n}", r"\{n\}"),
    ("~#$%&", r"\textasciitilde{}\#\$\%\&"),
    ("plain", "plain"),
])
def test_latex_escapes_the_label(xy, label, escaped):
    x, _ = xy
    c = orvane.equal_to(x, 1, label)
    assert c._repr_latex_() == rf"$\displaystyle \text{{{escaped}}}\colon\ q_0 = 1\ (\text{{weight}}\colon\ 1)$"
    assert str(c).startswith(f"{label}: ")
    assert f'label: "{label}"' in repr(c)


def test_precision_of_the_weight(gen, restore_print_options):
    r = gen.scalar("Real")
    c = orvane.equal_to(r, 1.23456) * 1.23456
    orvane.set_printoptions(precision=3)
    assert str(c) == "x_0 == 1.23 (weight: 1.23)"


# --- docstrings ------------------------------------------------------------------------------------------

def test_docstrings():
    init = Constraint.__init__.__doc__
    assert init.count("Construct a constraint from bounds and a penalty polynomial.") == 1
    assert "* eq (float): Right-hand side value for equality." in init
    assert "* le (float): Upper bound value." in init
    assert "* ge (float): Lower bound value." in init
    assert "self" not in init.split("\n\n", 1)[1]
    assert "ValueError: The setter received a negative weight." in Constraint.weight.__doc__
    penalty = Constraint.penalty.__doc__
    assert penalty.startswith("Penalty polynomial associated with this constraint.")
    assert "The polynomial that the conversion adds to the objective function." in penalty
    assert "* mapping (collections.abc.Mapping[orvane.Poly, float | int] | " in Constraint.is_satisfied.__doc__
    assert ("Give a new constraint whose weight is the weight of this one times the coefficient."
            in Constraint.__rmul__.__doc__)
    assert Constraint.__doc__ == ("Constraint class representing equality or inequality conditions on polynomial "
                                  "expressions.")
