"""The constraint functions equal_to, one_hot, less_equal, greater_equal, clamp and domain_wall:
overload choice, the condition, formulation and threshold they give, labels of the array forms,
penalty formulation names, their failures (which build nothing) and docstrings. The penalties
themselves are checked in test_penalty.py."""

import math
import warnings

import pytest

import orvane
from orvane import Constraint, ConstraintList, PenaltyFormulation, VariableGenerator
from support.brute_force import brute_force
from support.polys import assert_same_poly, terms

BW_TEXT = "invalid bounds for operator BW; leftmost must be smaller than or equal to right"
SHORT_RUN = "length of polynomial array must be >= 2"
NOT_BINARY_OR_ISING = "domain wall constraint supports only binary or Ising variables"


@pytest.fixture
def x(gen):
    return gen.array("Binary", 3)


@pytest.fixture
def m(gen):
    return gen.array("Binary", (2, 3))


def no_warnings(func):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return func()


# --- over one polynomial ----------------------------------------------------------------------------------

def test_poly_forms(x):
    p = x[0] + x[1]
    c = orvane.equal_to(p, 2)
    assert c.conditional[1:] == ("EQ", 2.0) and c.label == "" and c.weight == 1.0
    assert terms(c.conditional[0]) == terms(p)
    assert orvane.one_hot(p, "oh").conditional[1:] == ("EQ", 1.0)
    assert orvane.less_equal(p, 1.5).conditional[1:] == ("LE", 1.5)
    assert orvane.greater_equal(p, right=1, label="g").conditional[1:] == ("GE", 1.0)


def test_one_hot_equals_equal_to_with_one(x):
    p = x[0] + x[1]
    a, b = orvane.one_hot(p, "l"), orvane.equal_to(p, 1, "l")
    assert repr(a) == repr(b)
    assert terms(a.penalty) == terms(b.penalty)


@pytest.mark.parametrize("bounds, relation, right", [
    ((2, 2), "EQ", 2.0), ((2, 2 + 5e-11), "EQ", 2.0), ([1, 4], "BW", (1.0, 4.0)), ((0, None), "GE", 0.0),
    ((None, 1), "LE", 1.0), ((0.5, 2.5), "BW", (0.5, 2.5)),
])
def test_clamp_bounds(gen, bounds, relation, right):
    n = gen.scalar("Integer", bounds=(0, 4))
    c = orvane.clamp(n, bounds, penalty_formulation="Relaxation")
    assert c.conditional[1:] == (relation, right)


@pytest.mark.parametrize("bounds, error, text", [
    ((None, None), ValueError, "the given bounds are not valid"),
    ((3, 1), ValueError, BW_TEXT),
    ((1, 2, 3), TypeError, None),
    ((None,), TypeError, None),
    (5, TypeError, None),
])
def test_clamp_refuses(x, bounds, error, text):
    with pytest.raises(error) as info:
        orvane.clamp(x[0], bounds)
    if text:
        assert str(info.value) == text


@pytest.mark.parametrize("formulation", [
    PenaltyFormulation.LinearRelaxation, "LinearRelaxation", "linearrelaxation", "LINEARRELAXATION", 4,
])
def test_formulation_by_member_name_or_value(gen, formulation):
    n = gen.scalar("Integer", bounds=(0, 4))
    reference = orvane.less_equal(n, 2, penalty_formulation=PenaltyFormulation.LinearRelaxation)
    c = orvane.less_equal(n, 2, penalty_formulation=formulation)
    assert_same_poly(c.penalty, reference.penalty)
    assert_same_poly(c.penalty, n / 2)


@pytest.mark.parametrize("name", ["Linear Relaxation", "Linear_Relaxation", "relax", "Relaxations", " relaxation",
                                  "", "relaxation_"])
def test_unknown_formulation_names(x, name):
    for call in (lambda: orvane.less_equal(x[0], 1, penalty_formulation=name),
                 lambda: orvane.clamp(x, (0, 1), penalty_formulation=name, axis=0),
                 lambda: orvane.greater_equal(x, 1, penalty_formulation=name)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == f"conversion from string {name} to enum type PenaltyFormulation failed"


def test_formulation_is_keyword_only(x):
    with pytest.raises(TypeError):
        orvane.less_equal(x[0], 3.0, "label", PenaltyFormulation.Relaxation)
    with pytest.raises(TypeError):
        orvane.equal_to(x[0], 1, axis=0)
    with pytest.raises(TypeError):
        orvane.equal_to(x[0], 1, "l", None)


@pytest.mark.parametrize("make", [
    lambda p: orvane.equal_to(p, "1"), lambda p: orvane.equal_to(p, 1, 5), lambda p: orvane.one_hot(p, b"x"),
    lambda p: orvane.less_equal(p, None), lambda p: orvane.clamp(p, "ab"), lambda p: orvane.one_hot(1),
])
def test_wrong_argument_types(x, make):
    with pytest.raises(TypeError):
        make(x[0])


# --- formulation and threshold ------------------------------------------------------------------------

@pytest.mark.parametrize("formulation", list(PenaltyFormulation.__members__))
def test_clamp_with_one_bound_keeps_the_formulation(gen, formulation):
    """(None, upper) is less_equal and (lower, None) greater_equal, with the formulation asked for."""
    n = gen.scalar("Integer", bounds=(0, 7))
    for bounds, same in (((None, 3), lambda: orvane.less_equal(n, 3, penalty_formulation=formulation)),
                         ((2, None), lambda: orvane.greater_equal(n, 2, penalty_formulation=formulation))):
        a = orvane.clamp(n, bounds, penalty_formulation=formulation)
        b = same()
        assert a.conditional[1:] == b.conditional[1:]
        pa, pb = a.penalty, b.penalty
        # Both may issue their own auxiliary variable; compare the shapes of the penalties.
        assert (len(pa), pa.degree()) == (len(pb), pb.degree())


def test_relaxation_through_clamp_with_one_bound(gen):
    r = gen.scalar("Real", bounds=(0, 10))
    c = orvane.clamp(r, (None, 4), penalty_formulation="LinearRelaxation")
    assert_same_poly(c.penalty, r / 4)


# --- over arrays -------------------------------------------------------------------------------------------

def test_whole_array_forms(m):
    total = m.sum()
    for c in (orvane.equal_to(m, 1, "w"), orvane.equal_to(m, 1, "w", axis=None), orvane.equal_to(m, 1, "w", axis=(0, 1))):
        assert isinstance(c, Constraint) and c.label == "w"
        assert terms(c.conditional[0]) == terms(total)
    assert orvane.one_hot(m).conditional[1:] == ("EQ", 1.0)
    assert orvane.clamp(m, (1, 2), axis=None).conditional[1:] == ("BW", (1.0, 2.0))


@pytest.mark.parametrize("axis, count, expected_terms", [
    (1, 2, lambda m, k: m[k].sum()),
    (0, 3, lambda m, k: m[0, k] + m[1, k]),
    (-1, 2, lambda m, k: m[k].sum()),
    ((), 6, lambda m, k: m[k // 3, k % 3]),
    ((1,), 2, lambda m, k: m[k].sum()),
])
def test_axis_forms_give_one_constraint_per_element(m, axis, count, expected_terms):
    for make in (lambda: orvane.equal_to(m, 1, "w", axis=axis), lambda: orvane.one_hot(m, "w", axis=axis),
                 lambda: orvane.less_equal(m, 1, "w", axis=axis), lambda: orvane.greater_equal(m, 0.5, "w", axis=axis),
                 lambda: orvane.clamp(m, (0.5, 1), "w", axis=axis)):
        lst = make()
        assert isinstance(lst, ConstraintList) and len(lst) == count
        assert [c.label for c in lst] == [f"w{k}" for k in range(count)]
        for k, c in enumerate(lst):
            assert terms(c.conditional[0]) == terms(expected_terms(m, k))


def test_axis_forms_without_a_label(m):
    assert [c.label for c in orvane.one_hot(m, axis=0)] == ["", "", ""]


def test_axis_reducing_everything_gives_one_constraint(x, m):
    c = orvane.equal_to(x, 1, "w", axis=0)
    assert isinstance(c, Constraint) and c.label == "w"
    assert isinstance(orvane.less_equal(x, 1, axis=-1), Constraint)


def test_one_hot_rows_and_columns(gen):
    q = gen.array("Binary", (3, 4))
    rows = orvane.one_hot(q, "row", axis=1)
    assert [c.label for c in rows] == ["row0", "row1", "row2"]
    for c in rows:
        _, penalty, one_hot = brute_force(c.penalty, constraints=[c])
        assert one_hot.sum() == 4 and (penalty[one_hot] == 0).all()
        assert len(c.penalty) == 4 + 6 + 1
    assert len(orvane.one_hot(q, "row", axis=0)) == 4


def test_empty_summed_array_gives_an_empty_list(gen):
    q = gen.array("Binary", (0, 3))
    assert len(orvane.equal_to(q, 1, axis=1)) == 0
    # clamp without bounds fails only when there is a constraint to build
    assert len(orvane.clamp(q, (None, None), axis=1)) == 0
    with pytest.raises(ValueError, match="the given bounds are not valid"):
        orvane.clamp(gen.array("Binary", (2, 3)), (None, None), axis=1)


@pytest.mark.parametrize("axis, error, text", [
    (2, IndexError, "axis 2 is out of bounds for array of dimension 2"),
    (-3, IndexError, "axis -3 is out of bounds for array of dimension 2"),
    ((1, 1), ValueError, "duplicate value in 'axis'"),
    ((0, "a"), TypeError, "argument (0, 'a') cannot be interpreted as axes"),
    ((0, 1.5), TypeError, "argument (0, 1.5) cannot be interpreted as axes"),
])
def test_axis_errors(m, axis, error, text):
    with pytest.raises(error) as info:
        orvane.equal_to(m, 1, axis=axis)
    assert str(info.value) == text


def test_axis_of_another_type(m):
    with pytest.raises(TypeError):
        orvane.one_hot(m, axis=1.0)
    with pytest.raises(TypeError):
        orvane.one_hot(m, axis=[0])


def test_failures_leave_the_array_unchanged(m):
    before = [terms(p) for p in m.to_list()[0]]
    with pytest.raises(ValueError):
        orvane.less_equal(m, 1, penalty_formulation="nope", axis=1)
    assert [terms(p) for p in m.to_list()[0]] == before


def test_infeasibility_warning_once_per_constraint(m):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        lst = orvane.equal_to(m, 5, axis=1)
    assert len(lst) == 2
    assert [str(w.message) for w in caught] == [
        f"infeasible constraint {c.conditional[0]} == 5: The possible left-hand-side value is 0 <= LHS <= 3, and the "
        "penalty function will be 0 if generated" for c in lst]


@pytest.mark.parametrize("make, relation", [
    (lambda f: orvane.equal_to(f, math.nan), "== nan"),
    (lambda f: orvane.less_equal(f, math.nan), "<= nan"),
    (lambda f: orvane.greater_equal(f, math.nan, penalty_formulation="RealVariable"), ">= nan"),
    (lambda f: orvane.greater_equal(f, math.nan, penalty_formulation="Relaxation"), ">= nan"),
    (lambda f: orvane.clamp(f, (math.nan, 2)), None),
    (lambda f: orvane.equal_to(f ** 3, math.nan), "== nan"),
])
def test_nan_right_sides_fail_when_the_penalty_is_made(gen, x, make, relation):
    # The refusal names the right-hand side, whatever the relation, the formulation or the range.
    c = no_warnings(lambda: make(x.sum()))
    condition = str(c).split(" (weight")[0] if relation is None else f"{c.conditional[0]} {relation}"
    for _ in range(2):
        with pytest.raises(ValueError) as info:
            c.penalty
        assert str(info.value) == f"the right-hand side of the constraint {condition} must be a number, not NaN"
    assert len(gen.variables) == 3


@pytest.mark.parametrize("make, warns", [
    (lambda f: orvane.less_equal(f, math.inf), False),
    (lambda f: orvane.greater_equal(f, -math.inf), False),
    (lambda f: orvane.clamp(f, (-math.inf, math.inf)), False),
    (lambda f: orvane.greater_equal(f, math.inf), True),
    (lambda f: orvane.equal_to(f, -math.inf), True),
])
def test_infinite_right_sides_give_zero_penalties(gen, x, make, warns):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        c = make(x.sum())
    assert len(caught) == int(warns)
    assert terms(c.penalty) == {}
    assert len(gen.variables) == 3


def test_left_sides_of_two_generators(x):
    mixed = orvane.PolyArray([x[0], VariableGenerator().scalar("Binary")])
    for call in (lambda: orvane.one_hot(mixed), lambda: orvane.less_equal(mixed, 1, axis=0),
                 lambda: orvane.clamp(mixed, (0, 1), axis=(0,))):
        with pytest.raises(ValueError, match="arithmetic operation between polynomials with different variable "
                                             "allocator is invalid"):
            call()


# --- domain wall ------------------------------------------------------------------------------------------

def walls(n, ascending):
    """The bit patterns a wall constraint allows."""
    ones_last = [tuple([0] * (n - k) + [1] * k) for k in range(n + 1)]
    return set(ones_last) if ascending else {tuple(reversed(b)) for b in ones_last}


@pytest.mark.parametrize("vtype", ["Binary", "Ising"])
@pytest.mark.parametrize("n", [2, 3, 4])
@pytest.mark.parametrize("ascending", [True, False])
def test_domain_wall_polynomial(gen, vtype, n, ascending):
    v = gen.array(vtype, n)
    c = no_warnings(lambda: orvane.domain_wall(v, "w", ascending=ascending))
    assert isinstance(c, Constraint) and c.label == "w" and c.conditional[1:] == ("EQ", 0.0)
    left = c.conditional[0]
    assert terms(c.penalty) == terms(left)
    allowed = walls(n, ascending)
    rows, values, _ = brute_force(left, list(v))
    for row, value in zip(rows, values):
        bits = tuple(int(b > 0) for b in row)
        if bits in allowed:
            assert value == pytest.approx(0, abs=1e-12)
        else:
            assert value >= 1 - 1e-12 and value == round(value)


def test_domain_wall_exact_forms(gen):
    x = gen.array("Binary", 4)
    c = orvane.domain_wall(x)
    assert_same_poly(c.conditional[0], x[0] - x[0] * x[1] + x[1] - x[1] * x[2] + x[2] - x[2] * x[3])
    c = orvane.domain_wall(x, ascending=False)
    assert_same_poly(c.conditional[0], x[1] - x[0] * x[1] + x[2] - x[1] * x[2] + x[3] - x[2] * x[3])
    s = gen.array("Ising", 2)
    assert_same_poly(orvane.domain_wall(s).conditional[0], (1 + s[0] - s[1] - s[0] * s[1]) / 4)


def test_domain_wall_over_slices(gen):
    q = gen.array("Binary", (2, 3))
    lst = orvane.domain_wall(q, "w")
    assert isinstance(lst, ConstraintList) and [c.label for c in lst] == ["w0", "w1"]
    assert_same_poly(lst[1].conditional[0], orvane.domain_wall(q[1]).conditional[0])
    assert [c.label for c in orvane.domain_wall(q)] == ["", ""]
    assert len(orvane.domain_wall(gen.array("Binary", (3, 4)), "w")) == 3
    assert len(orvane.domain_wall(gen.array("Binary", (0, 4)))) == 0
    # Each slice is checked by itself: one of binary, one of Ising variables.
    mixed = orvane.PolyArray([[q[0, 0], q[0, 1]], list(gen.array("Ising", 2).to_list())])
    assert len(orvane.domain_wall(mixed)) == 2


@pytest.mark.parametrize("make, text", [
    (lambda g: g.array("Binary", 1), SHORT_RUN),
    (lambda g: g.array("Binary", (3, 1)), SHORT_RUN),
    (lambda g: g.array("Binary", 0), SHORT_RUN),
    (lambda g: orvane.PolyArray(g.scalar("Binary")), SHORT_RUN),
    (lambda g: orvane.PolyArray([2 * g.scalar("Binary"), g.scalar("Binary")]), NOT_BINARY_OR_ISING),
    (lambda g: orvane.PolyArray([g.scalar("Binary") + 1, g.scalar("Binary")]), NOT_BINARY_OR_ISING),
    (lambda g: orvane.PolyArray([g.scalar("Binary"), g.scalar("Ising")]), NOT_BINARY_OR_ISING),
    (lambda g: g.array("Integer", 3, bounds=(0, 1)), NOT_BINARY_OR_ISING),
    (lambda g: g.array("Real", 3), NOT_BINARY_OR_ISING),
])
def test_domain_wall_refuses(gen, make, text):
    with pytest.raises(ValueError) as info:
        orvane.domain_wall(make(gen))
    assert str(info.value) == text


def test_domain_wall_refuses_variables_of_two_allocators(gen):
    other = VariableGenerator().scalar("Binary")
    with pytest.raises(ValueError, match="different variable allocator"):
        orvane.domain_wall(orvane.PolyArray([gen.scalar("Binary"), other]))


def test_domain_wall_arguments(gen, x):
    with pytest.raises(TypeError):
        orvane.domain_wall(x, "w", True)
    with pytest.raises(TypeError):
        orvane.domain_wall(x, ascending=1)
    with pytest.raises(TypeError):
        orvane.domain_wall(x[0])


def test_domain_wall_weight_and_penalty(gen):
    c = orvane.domain_wall(gen.array("Binary", 5))
    assert c.weight == 1.0 and len(c.penalty) == 8


# --- docstrings --------------------------------------------------------------------------------------------

def test_docstrings():
    doc = orvane.equal_to.__doc__
    assert doc.count("Create an equality constraint.") == 1
    assert ("For a single polynomial ``poly``, constrain ``poly == right``.\nFor an array with ``axis=None`` "
            "(default), constrain the sum of all elements of ``array`` to be equal to right") in doc
    sections = doc.split(".. admonition:: Overload ")
    for section in sections[2:]:
        assert "* array (orvane.PolyArray" in section and "Array of polynomials to reduce." in section
        assert "Single constraint when all axes are reduced; otherwise one constraint per remaining slice." in section
    clamp = orvane.clamp.__doc__.split(".. admonition:: Overload ")
    assert "ValueError: Both bounds are ``None``." in clamp[1]
    assert all("Raises:" not in s for s in clamp[2:])
    assert "* penalty_formulation (typing.Literal['Default', 'IntegerVariable', 'RealVariable', 'Relaxation', " \
           "'LinearRelaxation', 'QuadraticRelaxation'] | orvane.PenaltyFormulation): Penalty formulation method. " \
           "Defaults to ``PenaltyFormulation.Default``." in orvane.less_equal.__doc__
    wall = orvane.domain_wall.__doc__
    assert wall.startswith("domain_wall(array: orvane.PolyArray[_Dim], label: str = '', *, ascending: bool = True) -> "
                           "orvane.ConstraintList")
    assert "ValueError: The last axis of the array is shorter than two elements" in wall
