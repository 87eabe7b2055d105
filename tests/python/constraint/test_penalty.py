"""Penalty polynomials of the constraint functions.

Where the formulation rules fix the polynomial it is compared exactly. Everywhere else the
exact formulations are checked exhaustively over small Binary, Ising and Integer domains: the
penalty, minimised over its auxiliary variable if it has one, is zero on every assignment that
satisfies the condition and positive on every other one. Relaxations are checked to stay within
[0, 1] where the condition holds and to exceed 1 where it does not."""

import math
import warnings

import pytest

import orvane
from orvane import Constraint, PenaltyFormulation, VariableGenerator
from support.brute_force import brute_force
from support.models import terms_text
from support.polys import assert_same_poly, terms, value_at

NO_RANGE = "failed to generate penalty: cannot estimate the range of possible values for the LHS of the condition"
REAL_COEFFICIENTS = ("Inequality constraints for real coefficients polynomials or for real value may not be accurately "
                     "represented by integer. Relaxation methods or real value encoding may be useful.")
LINEAR_REFUSED = ("the linear relaxation method cannot be used in the penalty creation. The quadratic relaxation "
                  "method will be used instead")
INACCURATE = ("penalty function will be generated using relaxation method, but the penalty function will probably be "
              "inaccurate")
NARROW = ("the range of the value which LHS of the constraint can take is not large enough and cannot handled by "
          "`PenaltyFormulation.IntegerVariable. The penalty will be 0")
HIGH_ORDER = ("estimating min and max value for high-order polynomials of integer or real variables is currently NOT "
              "supported")


@pytest.fixture
def x(gen):
    return gen.array("Binary", 4)


def recorded(func):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = func()
    return result, [str(w.message) for w in caught]


def penalty_of(c):
    """The penalty and the warnings its generation emitted."""
    return recorded(lambda: c.penalty)


# --- the polynomials the rules fix -----------------------------------------------------------------------

@pytest.mark.parametrize("make, expected", [
    (lambda x: orvane.less_equal(x[0] + x[1], 2), lambda x: 0),
    (lambda x: orvane.equal_to(x[0] + x[1], 1), lambda x: (x[0] + x[1] - 1) ** 2),
    (lambda x: orvane.one_hot(x[0] + x[1]), lambda x: (x[0] + x[1] - 1) ** 2),
    (lambda x: orvane.equal_to(x[0] + x[1], 0), lambda x: x[0] + x[1]),
    (lambda x: orvane.equal_to(x[0] + x[1], 2), lambda x: 2 - x[0] - x[1]),
    (lambda x: orvane.equal_to(x[0], 1), lambda x: 1 - x[0]),
    (lambda x: orvane.less_equal(x[0] + x[1] + x[2], 1),
     lambda x: (x[0] + x[1] + x[2]) * (x[0] + x[1] + x[2] - 1) * 0.5),
    (lambda x: orvane.greater_equal(x[0] + x[1] + x[2], 2),
     lambda x: (x[0] + x[1] + x[2] - 2) * (x[0] + x[1] + x[2] - 3) * 0.5),
    (lambda x: orvane.less_equal(x[0] + x[1], 0), lambda x: x[0] + x[1]),
    (lambda x: orvane.greater_equal(x[0] + x[1], 2), lambda x: 2 - x[0] - x[1]),
    (lambda x: orvane.less_equal(x[0] + x[1] + x[2], 2, penalty_formulation="LinearRelaxation"),
     lambda x: (x[0] + x[1] + x[2]) / 2),
    (lambda x: orvane.greater_equal(x[0] + x[1] + x[2], 1, penalty_formulation="LinearRelaxation"),
     lambda x: (3 - x[0] - x[1] - x[2]) / 2),
    (lambda x: orvane.less_equal(x[0] + x[1] + x[2], 2, penalty_formulation="Relaxation"),
     lambda x: (x[0] + x[1] + x[2] - 1) ** 2),
    (lambda x: orvane.less_equal(x[0] * x[1] + x[2], 1, penalty_formulation="Relaxation"),
     lambda x: x[0] * x[1] + x[2]),
    (lambda x: orvane.less_equal(x[0] + x[1] + x[2], 2, penalty_formulation="QuadraticRelaxation"),
     lambda x: (x[0] + x[1] + x[2] - 1) ** 2),
    (lambda x: orvane.clamp(x[0] + x[1] + x[2] + x[3], (1, 2), penalty_formulation="QuadraticRelaxation"),
     lambda x: (x[0] + x[1] + x[2] + x[3] - 1.5) ** 2 / 0.25),
    (lambda x: orvane.less_equal(x[0] + x[1], 1.5, penalty_formulation="IntegerVariable"),
     lambda x: (x[0] + x[1]) * (x[0] + x[1] - 1) * 0.5),
    # The rounded target [0, 0] meets the minimum before any formulation is looked at.
    (lambda x: orvane.less_equal(0.5 * x[0] + 0.5 * x[1], 0.5, penalty_formulation="IntegerVariable"),
     lambda x: 0.5 * x[0] + 0.5 * x[1]),
])
def test_fixed_penalty_polynomials(x, make, expected):
    c = make(x)
    p, caught = penalty_of(c)
    assert caught == []
    assert_same_poly(p, expected(x))


@pytest.mark.parametrize("make, expected, warning", [
    (lambda x: orvane.clamp(x[0] + x[1] + x[2], (1, 2), penalty_formulation="LinearRelaxation"),
     lambda x: (x[0] + x[1] + x[2] - 1.5) ** 2 / 0.25, LINEAR_REFUSED),
    (lambda x: orvane.less_equal(0.5 * x[0] + x[1], 1, penalty_formulation="IntegerVariable"),
     lambda x: (0.5 * x[0] + x[1]) * (0.5 * x[0] + x[1] - 1) * 0.5, REAL_COEFFICIENTS),
])
def test_fixed_penalties_with_a_warning(x, make, expected, warning):
    p, caught = penalty_of(make(x))
    assert caught == [warning]
    assert_same_poly(p, expected(x))


# Short left sides too few for the square's kernel: the squared shifted left side, term for term
# and bit for bit the square of the left side minus the target, the target merged into a constant
# wherever it stands (taken, or cancelled and the last term moved into its place).
@pytest.mark.parametrize("make, target", [
    (lambda s, n: 2 * s[0] + 3 * s[1] + 1, 1),
    (lambda s, n: 2 * s[0] + 1 + 3 * s[1] - 0.1 * s[2], 1),
    (lambda s, n: 1 + 2 * s[0] + 3 * s[1], 1),
    (lambda s, n: 0.7 + 2 * s[0] + 3 * s[1], 0.3),
    (lambda s, n: s[0] - s[1] + s[2], 0),
    (lambda s, n: s[2] - 0.25 * s[0], -0.75),
    (lambda s, n: n[0] + 2 * n[1] - n[2], 3),
    (lambda s, n: n[1] + 4 + 2 * n[0], 6),
])
def test_short_shifted_squares_are_the_squares_of_the_shifted_left_sides(gen, make, target):
    s, n = gen.array("Ising", 3), gen.array("Integer", 3, bounds=(0, 3))
    left = make(s, n)
    p, caught = penalty_of(orvane.equal_to(left, target))
    assert caught == []
    assert terms_text(p) == terms_text((left - target) ** 2)


# Left sides on either side of the least term count for which the square's sparse kernel pays
# over 100 variables (m (m + 1) / 2 pairs against 400), with and without a constant term, Binary
# and Integer: the penalty holds the terms of the squared shifted left side, exact for integer
# coefficients whichever way it was made.
@pytest.mark.parametrize("count", [26, 27, 28, 29])
@pytest.mark.parametrize("constant", [0, 2])
@pytest.mark.parametrize("kind", ["Binary", "Integer"])
def test_squares_about_the_kernel_threshold_are_the_squared_left_sides(count, constant, kind):
    v = VariableGenerator().array(kind, 100, **({"bounds": (0, 2)} if kind == "Integer" else {}))
    left = sum(((k % 5) + 1) * v[3 * k] for k in range(count)) + constant
    target = count + constant
    p, caught = penalty_of(orvane.equal_to(left, target))
    assert caught == []
    assert terms(p) == terms((left - target) ** 2)


def test_zero_penalties_with_warnings(x, gen):
    c, caught = recorded(lambda: orvane.greater_equal(x[0] + x[1], 3))
    assert len(caught) == 1 and caught[0].startswith("infeasible constraint q_0 + q_1 >= 3")
    p, caught = penalty_of(c)
    assert terms(p) == {} and caught == []

    p, caught = penalty_of(orvane.equal_to(x[0] + x[1], 0.5))
    assert terms(p) == {}
    assert caught == ["infeasible constraint q_0 + q_1 == 0.5: The LHS always takes an integer value, but the "
                      "constraint requires to take a non-integer value. The penalty function will be 0"]

    # 0.25 <= 0.5 x0 + 0.5 x1 <= 0.4: no integer in the target [0.25, 0.4].
    p, caught = penalty_of(orvane.clamp(0.5 * x[0] + 0.5 * x[1], (0.25, 0.4), penalty_formulation="IntegerVariable"))
    assert terms(p) == {} and caught == [NARROW]


def test_auxiliary_variables(gen, x):
    f = x[0] + x[1] + x[2] + x[3]
    c = orvane.less_equal(f, 2)
    p = c.penalty
    assert len(gen.variables) == 5
    n = gen.variables[4]
    assert (n.type, n.lower_bound, n.upper_bound) == (orvane.VariableType.Integer, 0, 2)
    assert_same_poly(p, (f - orvane.Poly(n)) ** 2)
    c.penalty
    (c * 3).penalty
    assert len(gen.variables) == 5

    c = orvane.less_equal(0.5 * x[0] + x[1], 1)
    p = c.penalty
    r = gen.variables[5]
    assert (r.type, r.lower_bound, r.upper_bound) == (orvane.VariableType.Real, 0, 1)
    assert_same_poly(p, (0.5 * x[0] + x[1] - orvane.Poly(r)) ** 2)

    p = orvane.clamp(x[0] + x[1] + x[2], (1, 3)).penalty
    n = gen.variables[6]
    assert (n.type, n.lower_bound, n.upper_bound) == (orvane.VariableType.Integer, 1, 3)
    assert_same_poly(p, (x[0] + x[1] + x[2] - orvane.Poly(n)) ** 2)

    p = orvane.greater_equal(x[0] + x[1] + x[2], 1, penalty_formulation="RealVariable").penalty
    r = gen.variables[7]
    assert (r.type, r.lower_bound, r.upper_bound) == (orvane.VariableType.Real, 1, 3)


def test_copies_before_generation_issue_their_own_variable(gen, x):
    c = orvane.less_equal(x[0] + x[1] + x[2] + x[3], 2)
    copy = c * 2
    c.penalty
    copy.penalty
    assert len(gen.variables) == 6
    later = c * 3
    later.penalty
    assert len(gen.variables) == 6


def test_given_penalty_is_never_regenerated(x):
    c = Constraint(x[0] + x[1], le=1, penalty=x[2])
    assert_same_poly(c.penalty, x[2])
    c.weight = 3
    assert_same_poly(c.penalty, 3 * x[2])


def test_unbounded_real_with_relaxation(gen):
    r = gen.scalar("Real")
    p, caught = penalty_of(orvane.less_equal(r, 1, penalty_formulation="Relaxation"))
    assert caught == [INACCURATE]
    assert_same_poly(p, r)
    p, caught = penalty_of(orvane.greater_equal(r, 1, penalty_formulation="LinearRelaxation"))
    assert caught == [INACCURATE]
    assert_same_poly(p, -r)


def test_left_side_without_range(gen):
    n = gen.array("Integer", 3, bounds=(0, 2))
    cube = n[0] * n[1] * n[2]
    c, caught = recorded(lambda: orvane.less_equal(cube, 3))
    assert caught == [HIGH_ORDER]
    with pytest.raises(RuntimeError, match=f"^{NO_RANGE}$"):
        c.penalty
    with pytest.raises(RuntimeError, match=f"^{NO_RANGE}$"):
        c.penalty
    c, _ = recorded(lambda: orvane.equal_to(cube, 3))
    assert_same_poly(c.penalty, (cube - 3) ** 2)
    c, _ = recorded(lambda: orvane.clamp(cube, (2, 4), penalty_formulation="QuadraticRelaxation"))
    p, caught = penalty_of(c)
    assert caught == [INACCURATE]
    assert_same_poly(p, (cube - 3) ** 2)


def test_weights(x):
    c = orvane.equal_to(x[0] + x[1], 1)
    assert_same_poly((c * 2).penalty, 2 * (x[0] + x[1] - 1) ** 2)
    c.weight = 3
    assert_same_poly(c.penalty, 3 * (x[0] + x[1] - 1) ** 2)
    c.weight = 0
    assert terms(c.penalty) == {}


# --- exhaustive checks ------------------------------------------------------------------------------------

def left_sides():
    """(name, make(gen) -> left polynomial, the range estimated for it). Every variable takes every
    value of its domain: 0 and 1, -1 and 1, or the integers within its bounds."""
    return [
        ("binary sum", lambda g: sum_of(g.array("Binary", 3)), (0, 3)),
        ("binary weighted", lambda g: _weighted(g.array("Binary", 3), [2, 3, -1]), (-1, 5)),
        ("binary quadratic", lambda g: _binary_quadratic(g.array("Binary", 3)), (-1, 1)),
        ("binary halves", lambda g: _weighted(g.array("Binary", 3), [0.5, 1, 1.5]), (0, 3)),
        ("ising sum", lambda g: sum_of(g.array("Ising", 3)), (-3, 3)),
        ("ising quadratic", lambda g: _ising_quadratic(g.array("Ising", 3)), (-4, 4)),
        ("integer weighted", lambda g: _weighted(g.array("Integer", 2, bounds=(0, 3)), [1, 2]), (0, 9)),
        # Interval arithmetic overestimates the maximum: the true range is [-2, 2].
        ("integer quadratic", lambda g: _integer_quadratic(g.array("Integer", 2, bounds=(0, 2))), (-2, 4)),
    ]


def sum_of(a):
    return a.sum()


def _weighted(a, weights):
    return orvane.sum([w * a[k] for k, w in enumerate(weights)])


def _binary_quadratic(a):
    return a[0] * a[1] + a[2] - 2 * a[0] * a[2]


def _ising_quadratic(a):
    return a[0] * a[1] + 2 * a[2] - a[1] * a[2]


def _integer_quadratic(a):
    return a[0] * a[1] - a[0]


def conditions(values):
    """Conditions (builder name, argument) over the values a left side takes: inside, at the
    ends, between them and just outside."""
    low, high = min(values), max(values)
    middle = sorted(values)[len(values) // 2]
    rights = sorted({low, high, middle, middle + 0.5, low - 1, high + 1})
    out = []
    for v in rights:
        out += [("equal_to", v), ("less_equal", v), ("greater_equal", v)]
    for lo, hi in [(low, middle), (middle, high), (low + 0.5, high - 0.5), (low - 1, high + 1), (high + 0.5, high + 2)]:
        if lo <= hi:
            out.append(("clamp", (lo, hi)))
    return out


def holds(relation, right, y):
    tol = 1e-9
    if relation == "equal_to":
        return abs(y - right) <= tol
    if relation == "less_equal":
        return y <= right + tol
    if relation == "greater_equal":
        return y >= right - tol
    lo, hi = right
    return lo - tol <= y <= hi + tol


def target(relation, right, estimate):
    """The values of the estimated range that satisfy the condition, as an interval."""
    low, high = estimate
    if relation == "equal_to":
        return right, right
    if relation == "less_equal":
        return low, right
    if relation == "greater_equal":
        return right, high
    return max(low, right[0]), min(high, right[1])


def minimum_over_auxiliary(p, left_ids, point, y):
    """The penalty at the point, minimised over an auxiliary variable when there is one."""
    extra = [v for v in p.variables if v.id not in left_ids]
    if not extra:
        return value_at(p, point)
    assert len(extra) == 1
    aux = extra[0]
    lo, hi = aux.lower_bound, aux.upper_bound
    if aux.type == orvane.VariableType.Integer:
        candidates = range(int(lo), int(hi) + 1)
    else:
        candidates = [lo, hi, min(max(y, lo), hi)]
    return min(value_at(p, {**point, aux.id: a}) for a in candidates)


def points_of(left):
    """Every assignment of the left side's variables (a dict from id to value each), and the value
    of the left side at each."""
    rows, values, _ = brute_force(left, left.variables)
    ids = sorted(v.id for v in left.variables)
    return [{i: float(row[i]) for i in ids} for row in rows], [float(y) for y in values]


EXACT = ["Default", "IntegerVariable", "RealVariable"]
RELAXED = ["Relaxation", "LinearRelaxation", "QuadraticRelaxation"]


@pytest.mark.parametrize("name, make_left, estimate", left_sides(), ids=[s[0] for s in left_sides()])
@pytest.mark.parametrize("formulation", EXACT + RELAXED)
def test_penalty_is_zero_exactly_where_the_condition_holds(name, make_left, estimate, formulation):
    gen = VariableGenerator()
    left = make_left(gen)
    points, values = points_of(left)
    integral = all(float(c).is_integer() for c in terms(left).values())
    for relation, right in conditions(values):
        kwargs = {} if relation == "equal_to" else {"penalty_formulation": formulation}
        c, _ = recorded(lambda: getattr(orvane, relation)(left, right, **kwargs))
        p, _ = penalty_of(c)
        feasible = [holds(relation, right, y) for y in values]
        if all(feasible) and terms(p) == {}:
            continue
        a, b = target(relation, right, estimate)
        relaxed = formulation in RELAXED and b - a > 1e-9
        if formulation == "IntegerVariable" and not integral and not relaxed:
            continue  # exact only for integer-valued left sides
        for point, y, ok in zip(points, values, feasible):
            if relaxed:
                value = value_at(p, point)
                if ok:
                    assert -1e-9 <= value <= 1 + 1e-9, (relation, right, point, value)
                else:
                    assert value > 1 + 1e-9, (relation, right, point, value)
                continue
            value = minimum_over_auxiliary(p, set(point), point, y)
            if ok:
                assert value == pytest.approx(0, abs=1e-9), (relation, right, point, str(p))
            elif any(feasible):
                assert value > 1e-9, (relation, right, point, str(p))
            else:
                # Never satisfiable: the penalty is zero everywhere, or positive everywhere when the
                # estimated range is wider than the true one.
                assert terms(p) == {} or value > 1e-9


@pytest.mark.parametrize("formulation", EXACT)
def test_ising_and_integer_penalties_are_exact_for_each_relation(formulation):
    gen = VariableGenerator()
    s = gen.array("Ising", 2)
    n = gen.scalar("Integer", bounds=(-2, 2))
    left = s[0] + s[1] + 2 * n
    points, values = points_of(left)
    for relation, right in [("less_equal", 1), ("greater_equal", -3), ("clamp", (-2, 4)), ("equal_to", 0)]:
        kwargs = {} if relation == "equal_to" else {"penalty_formulation": formulation}
        c, _ = recorded(lambda: getattr(orvane, relation)(left, right, **kwargs))
        p, _ = penalty_of(c)
        for point, y in zip(points, values):
            value = minimum_over_auxiliary(p, set(point), point, y)
            if holds(relation, right, y):
                assert value == pytest.approx(0, abs=1e-9)
            else:
                assert value > 1e-9


@pytest.mark.parametrize("relation, right, target", [
    ("less_equal", 1, (0, 1)), ("greater_equal", 1.5, (1.5, 3)), ("clamp", (0.5, 2), (0.5, 2)),
])
@pytest.mark.parametrize("formulation", ["Default", "RealVariable"])
def test_real_left_sides_take_a_real_auxiliary_variable(gen, relation, right, target, formulation):
    r = gen.scalar("Real", bounds=(0, 3))
    p = getattr(orvane, relation)(r, right, penalty_formulation=formulation).penalty
    aux = gen.variables[-1]
    assert (aux.type, aux.lower_bound, aux.upper_bound) == (orvane.VariableType.Real, *target)
    assert_same_poly(p, (r - orvane.Poly(aux)) ** 2)
    for y in (0, 0.25, 0.5, 1, 1.5, 2, 2.5, 3):
        value = minimum_over_auxiliary(p, {r.id}, {r.id: y}, y)
        if holds(relation, right, y):
            assert value == pytest.approx(0, abs=1e-12)
        else:
            assert value > 1e-12


def test_real_left_side_with_integer_variable(gen):
    r = gen.scalar("Real", bounds=(0, 3))
    p, caught = penalty_of(orvane.less_equal(r, 1, penalty_formulation="IntegerVariable"))
    assert caught == [REAL_COEFFICIENTS]
    assert_same_poly(p, r * (r - 1) * 0.5)


@pytest.mark.parametrize("make, expected", [
    (lambda r: orvane.less_equal(r, 1, penalty_formulation="QuadraticRelaxation"), lambda r: (r - 0.5) ** 2 / 0.25),
    (lambda r: orvane.less_equal(r, 1, penalty_formulation="Relaxation"), lambda r: (r - 0.5) ** 2 / 0.25),
    (lambda r: orvane.less_equal(r, 1, penalty_formulation="LinearRelaxation"), lambda r: r),
    (lambda r: orvane.greater_equal(r, 1.5, penalty_formulation="LinearRelaxation"), lambda r: (3 - r) / 1.5),
    (lambda r: orvane.clamp(r, (1, 2), penalty_formulation="Relaxation"), lambda r: (r - 1.5) ** 2 / 0.25),
    (lambda r: orvane.equal_to(r, 0), lambda r: r),
    (lambda r: orvane.equal_to(r, 2), lambda r: (r - 2) ** 2),
])
def test_real_left_sides_with_relaxations(gen, make, expected):
    r = gen.scalar("Real", bounds=(0, 3))
    p, caught = penalty_of(make(r))
    assert caught == []
    assert_same_poly(p, expected(r))
    assert len(gen.variables) == 1
