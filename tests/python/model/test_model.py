"""The Python class Model: constructors, what a model shares with the objects it was made from,
equality, addition and subtraction, properties, variables, the unconstrained objective, copies,
text forms, and the sums of polynomials and constraints that make a model."""

import gc
import sys
import threading

import numpy as np
import pytest

import orvane
from orvane import Constraint, ConstraintList, Model, Poly, VariableGenerator
from support.models import terms_text
from support.polys import assert_same_poly, terms

QUBO_DEGREES = orvane.AcceptableDegrees(objective={"Binary": "Quadratic"})
ALLOCATOR_TEXT = "arithmetic operation between polynomials with different variable allocator is invalid"


@pytest.fixture
def x(gen):
    return gen.array("Binary", 3)


@pytest.fixture
def c(x):
    return orvane.equal_to(x[0] + x[1], 1, "c")


@pytest.fixture
def cl(x):
    return orvane.one_hot(x[0] + x[2]) + orvane.less_equal(x[1] + x[2], 1)


# --- construction and sharing ----------------------------------------------------------------------

def test_empty_model():
    m = Model()
    assert terms(m.objective) == {}
    assert len(m.constraints) == 0
    assert m.variables == []


def test_objective_is_shared(x):
    p = x[0] * x[1]
    m = Model(objective=p)
    assert m.objective is p
    p += x[2]
    assert terms(m.objective) == {(0, 1): 1.0, (2,): 1.0}


def test_objective_from_a_matrix_is_converted(gen):
    mx = gen.matrix("Binary", 2)
    mx.linear = np.array([1.0, 2.0])
    m = Model(mx)
    mx.linear = np.array([5.0, 5.0])
    assert terms(m.objective) == {(0,): 1.0, (1,): 2.0}


def test_constraint_constructors(x, c, cl):
    assert list(Model(c).constraints) == [c]
    m = Model(constraint=cl)
    cl.append(c)
    assert len(m.constraints) == 2
    cl[0].weight = 3.0
    assert m.constraints[0].weight == 3.0
    both = Model(x[0], cl)
    assert both.objective is not None and len(both.constraints) == 3


@pytest.mark.parametrize("call", [
    lambda x, c: Model(constraints=c),
    lambda x, c: Model(3),
    lambda x, c: Model(x[0], [c]),
    lambda x, c: Model(orvane.VariableGenerator().array("Binary", 2)),
])
def test_constructor_refusals(x, c, call):
    with pytest.raises(TypeError):
        call(x, c)


def test_objective_wrapper_outlives_the_model(x):
    m = Model(x[0] + x[1])
    m2 = m + x[2]
    objective = m2.objective
    assert m2.objective is objective
    del m2
    gc.collect()
    assert terms(objective) == {(0,): 1.0, (1,): 1.0, (2,): 1.0}


def test_constraints_view_changes_the_model(x, c):
    m = Model(x[0])
    view = m.constraints
    view.append(c)
    assert len(m.constraints) == 1
    del m
    gc.collect()
    assert len(view) == 1  # the view keeps the model alive


# --- equality --------------------------------------------------------------------------------------

def test_equality_needs_the_same_objective_object(x, cl):
    p = x[0] * x[1]
    assert Model(p, cl) == Model(p, cl)
    assert Model(x[0] * x[1], cl) != Model(x[0] * x[1], cl)
    m = Model(p, cl)
    assert m.copy() != m
    assert not (m == 3)
    assert m != 3


def test_equality_compares_constraints_pairwise(x, c):
    p = x[0]
    assert Model(p, c) != Model(p, c + c)
    assert Model(p) == Model(p)
    changed = Constraint(x[0] + x[1], eq=1, penalty=x[0])
    assert Model(p, c) != Model(p, changed)


# --- addition and subtraction ----------------------------------------------------------------------

def test_in_place_addition(x, c, cl):
    p = x[0] * 1
    m = Model(p)
    same = m
    m += x[1]
    assert m is same and m.objective is p and terms(p) == {(0,): 1.0, (1,): 1.0}
    m += c
    m += cl
    assert [k.label for k in m.constraints][:1] == ["c"] and len(m.constraints) == 3
    m += m.constraints
    assert len(m.constraints) == 6
    assert m.constraints[3] == m.constraints[0]


def test_addition_of_a_polynomial_makes_a_new_objective(x):
    m = Model(x[0])
    m2 = m + x[1]
    assert terms(m.objective) == {(0,): 1.0}
    assert terms(m2.objective) == {(0,): 1.0, (1,): 1.0}
    assert m2.objective is not m.objective
    m3 = x[2] + m
    assert terms(m3.objective) == {(0,): 1.0, (2,): 1.0}


def test_addition_of_constraints_shares_the_objective(x, c, cl):
    m = Model(x[0], cl)
    m2 = m + c
    assert m2.objective is m.objective
    assert m2 != m
    assert list(m2.constraints)[-1] is c or list(m2.constraints)[-1] == c
    m2 += x[1]
    assert terms(m.objective) == {(0,): 1.0, (1,): 1.0}
    reflected = c + m
    assert [k == c for k in reflected.constraints] == [False, False, True]
    assert len((cl + m).constraints) == 4
    assert len(m.constraints) == 2


def test_subtraction(x):
    p = x[0] + x[1]
    m = Model(p)
    m2 = m - x[1]
    assert terms(m2.objective) == {(0,): 1.0} and terms(m.objective) == {(0,): 1.0, (1,): 1.0}
    m -= x[0]
    assert m.objective is p and terms(p) == {(1,): 1.0}


@pytest.mark.parametrize("operation", [
    lambda m, c: m + 3,
    lambda m, c: m - c,
    lambda m, c: m.__iadd__([c]),
    lambda m, c: m.__isub__(c),
    lambda m, c: m + [c],
])
def test_arithmetic_refusals(x, c, operation):
    with pytest.raises(TypeError):
        operation(Model(x[0]), c)


def test_arithmetic_with_another_allocator(x):
    other = VariableGenerator().scalar("Binary")
    m = Model(x[0] * 1)
    for operation in (lambda: m + other, lambda: m - other, lambda: m.__iadd__(other), lambda: m.__isub__(other)):
        with pytest.raises(ValueError) as error:
            operation()
        assert str(error.value) == ALLOCATOR_TEXT
    assert terms(m.objective) == {(0,): 1.0}


def test_model_from_an_objective_without_allocator_takes_one(x):
    m = Model()
    m += x[0]
    assert m.variables[0].id == 0


# --- properties -------------------------------------------------------------------------------------

def test_property_writes(gen, x, c, cl):
    m = Model(x[0], cl)
    p = x[1] * 2
    m.objective = p
    assert m.objective is p
    mx = gen.matrix("Binary", 1)
    mx.constant = 4.0
    m.objective = mx
    assert terms(m.objective) == {(): 4.0}
    m.constraints = c
    assert len(m.constraints) == 1
    m.constraints = cl
    cl.append(c)
    assert len(m.constraints) == 2
    with pytest.raises(TypeError):
        m.objective = 1
    with pytest.raises(TypeError):
        m.constraints = [c]


# --- variables ---------------------------------------------------------------------------------------

def test_variables_ascend(gen):
    a, b, z = gen.array("Binary", 3)
    m = Model(z * b, orvane.equal_to(a, 1))
    assert [v.id for v in m.variables] == [0, 1, 2]
    assert [v.id for v in m.get_variables(with_penalty=True)] == [0, 1, 2]


def test_variables_with_penalty_add_the_auxiliary_variable(gen):
    x = gen.array("Binary", 3)
    m = Model(x[0], orvane.less_equal(x[0] + x[1] + x[2], 2))
    assert [v.id for v in m.get_variables(False)] == [0, 1, 2]
    with_penalty = m.get_variables(True)
    assert [v.id for v in with_penalty] == [0, 1, 2, 3]
    assert with_penalty[3].type == orvane.VariableType.Integer
    assert [v.id for v in m.get_variables(True)] == [0, 1, 2, 3]
    assert len(gen.variables) == 4


def test_variables_of_a_constant_model():
    m = Model(Poly(2.0), orvane.equal_to(Poly(1.0), 1))
    assert m.get_variables(True) == []


def test_allocator_of_a_later_constraint(gen):
    x = gen.scalar("Binary")
    m = Model(Poly(1.0), orvane.equal_to(Poly(1.0), 1) + orvane.equal_to(x, 1))
    assert [v.id for v in m.variables] == [0]


def test_same_constraint_twice(gen):
    x = gen.array("Binary", 2)
    c = orvane.less_equal(x[0] + x[1], 1)
    m = Model(x[0], c + c)
    assert [v.id for v in m.get_variables(True)] == [0, 1]
    assert_same_poly(m.to_unconstrained_poly(), x[0] + 2 * c.penalty)


def test_variables_of_two_generators():
    a = VariableGenerator().scalar("Binary")
    b = VariableGenerator().scalar("Binary")
    m = Model(a, orvane.less_equal(b + 0, 1))
    for call in (lambda: m.variables, lambda: m.get_variables(True), lambda: m.to_unconstrained_poly()):
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == ALLOCATOR_TEXT


def test_get_variables_takes_only_booleans(x):
    with pytest.raises(TypeError):
        Model(x[0]).get_variables(1)


# --- unconstrained objective, copy ---------------------------------------------------------------------

def test_unconstrained_objective(x):
    c = orvane.equal_to(x[0] + x[1], 1)
    c.weight = 2.0
    m = Model(x[2] * 3, c + orvane.one_hot(x[1] + x[2]))
    expected = x[2] * 3 + 2 * (x[0] + x[1] - 1) ** 2 + (x[1] + x[2] - 1) ** 2
    assert_same_poly(m.to_unconstrained_poly(), expected)
    assert_same_poly(Model(x[0]).to_unconstrained_poly(), x[0])
    assert_same_poly(Model(Poly(2.0), orvane.equal_to(Poly(1.0), 1)).to_unconstrained_poly(), Poly(2.0))


def test_unconstrained_objective_with_a_cubic_penalty(x):
    c = Constraint(x[0] + x[1], eq=1, penalty=x[0] * x[1] * x[2])
    m = Model(x[0] * x[1], c)
    assert_same_poly(m.to_unconstrained_poly(), x[0] * x[1] + x[0] * x[1] * x[2])


def test_unconstrained_objective_of_a_large_model():
    n = 60
    q = VariableGenerator().array("Binary", (n, n))
    constraints = orvane.one_hot(q, axis=1) + orvane.one_hot(q, axis=0)
    m = Model(orvane.sum(q), constraints)
    total = m.to_unconstrained_poly()
    expected = Poly(0.0)
    for k in range(n):
        expected += constraints[k].penalty + constraints[n + k].penalty
    expected += orvane.sum(q)
    assert_same_poly(total, expected)


def weighted_penalty_model(n=40):
    """Penalties of both kinds (the rows' as term maps, the whole array's as a sparse form) with
    weights other than 1, one within 1e-10 of 1 and one within the zero band."""
    q = VariableGenerator().array("Binary", (n, n))
    rows = orvane.one_hot(q, axis=1)
    for k, c in enumerate(rows):
        c.weight = 1.0 + k / 7
    rows[0].weight = 1.0 + 1e-11
    rows[1].weight = 1e-11
    whole = orvane.equal_to(orvane.sum(q), n)
    whole.weight = 2.5
    return Model(orvane.sum(q[:, :-1] * q[:, 1:]) - q[0, 0], rows + whole)


def test_unconstrained_objective_of_weighted_penalties():
    m = weighted_penalty_model()
    expected = m.objective
    for c in m.constraints:
        expected = expected + c.penalty
    assert_same_poly(m.to_unconstrained_poly(), expected)
    assert terms(m.constraints[1].penalty) == {}


def test_unconstrained_objective_is_the_same_on_one_thread(restore_threads):
    orvane.set_num_threads(1)
    single = weighted_penalty_model().to_unconstrained_poly()
    orvane.set_num_threads(0)
    parallel = weighted_penalty_model().to_unconstrained_poly()
    assert terms_text(single) == terms_text(parallel)


def test_copy_has_its_own_objects(x, c):
    m = Model(x[0], c + c)
    copy = m.copy()
    assert copy.objective is not m.objective
    assert terms(copy.objective) == terms(m.objective)
    assert copy.constraints[0] is not copy.constraints[1]
    copy.constraints[0].weight = 5.0
    assert m.constraints[0].weight == 1.0
    copy += x[1]
    assert terms(m.objective) == {(0,): 1.0}


# --- text forms -------------------------------------------------------------------------------------------

def test_text_forms(x):
    m = Model(x[0] + 2 * x[1], orvane.equal_to(x[0] + x[1], 1, "a") + orvane.less_equal(x[1] + x[2], 1))
    objective = str(m.objective)
    first, second = (str(k) for k in m.constraints)
    assert str(m) == f"minimize:\n  {objective}\nsubject to:\n  {first},\n  {second}"
    listed = str(m.constraints).replace("\n", "\n" + " " * 15)
    assert repr(m) == f"Model({{\n  objective: {objective},\n  constraints: {listed}\n}})"
    assert m._repr_latex_() == ("$\\displaystyle \\begin{array}{l}\\text{minimize:}\\\\\\quad " + inner_latex(m.objective)
                                + "\\\\\\text{subject to:}\\\\\\quad " + inner_latex(m.constraints) + "\\end{array}$")


def inner_latex(obj):
    """The LaTeX text of an object without the $\\displaystyle ...$ wrapper."""
    return obj._repr_latex_()[len("$\\displaystyle "):-1]


def test_text_forms_without_constraints(x):
    m = Model(x[0])
    assert str(m) == "minimize:\n  q_0"
    assert repr(m) == "Model({\n  objective: q_0,\n  constraints: []\n})"
    assert m._repr_latex_() == "$\\displaystyle \\begin{array}{l}\\text{minimize:}\\\\\\quad q_0\\\\\\end{array}$"


def test_multi_line_texts_are_indented(testing, restore_print_options):
    orvane.set_printoptions(constraintlist_threshold=2)
    x = VariableGenerator().array("Binary", 4)
    m = Model(x[0], orvane.one_hot(x, axis=None) + orvane.equal_to(x[0], 1) + orvane.equal_to(x[1], 1))
    listed = str(m.constraints)
    assert "\n" in listed
    assert repr(m).endswith("  constraints: " + listed.replace("\n", "\n" + " " * 15) + "\n})")


# --- docstrings and signatures -----------------------------------------------------------------------------

@pytest.mark.parametrize("member, summary", [
    ("__eq__", "Tell whether the two models have the same objective function and the same constraints."),
    ("__add__", "Give a new model that holds the right side in addition."),
    ("__iadd__", "Add the right side to the model."),
    ("__sub__", "Give a new model whose objective function is this one minus the polynomial."),
    ("to_unconstrained_poly", "Convert model constraints into penalty form and return an unconstrained objective "
                              "polynomial."),
    ("copy", "Return a copy of the model."),
    ("get_variables", "Return the variables appearing in the model."),
])
def test_docstrings(member, summary):
    assert summary in getattr(Model, member).__doc__


def test_class_docstring_and_signature():
    assert Model.__doc__ == "Combinatorial optimization model containing objective and constraints."
    doc = Model.to_intermediate_model.__doc__
    assert "integer_encoding_method: typing.Literal['Unary', 'Linear', 'Binary', 'Default'] | IntegerEncodingMethod = " \
           "IntegerEncodingMethod.Default" in doc
    assert "substitution_multiplier: float = 1.0" in doc


@pytest.mark.parametrize("method, accepted", [
    (orvane.IntegerEncodingMethod.Unary, True),
    ("Unary", True),
    ("uNARY", True),
    (None, False),
    (b"Unary", False),
    (1.5, False),
])
def test_an_encoding_method_is_a_member_or_its_name(gen, method, accepted):
    y = gen.array("Integer", 2, bounds=(0, 2))
    model = Model(y.sum())
    if not accepted:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            model.to_intermediate_model(QUBO_DEGREES, method)
        return
    unary, _ = model.to_intermediate_model(QUBO_DEGREES, orvane.IntegerEncodingMethod.Unary)
    given, _ = model.to_intermediate_model(QUBO_DEGREES, method)
    assert len(given.objective) == len(unary.objective) == 4  # two unary bits each


# --- sums of polynomials and constraints ----------------------------------------------------------------

def test_poly_plus_constraint_is_a_model(x, c, cl):
    p = x[0] * 1
    m = p + c
    assert isinstance(m, Model) and m.objective is p and list(m.constraints) == [c]
    p += 1
    assert terms(m.objective) == {(0,): 1.0, (): 1.0}
    assert (c + p).objective is p
    assert len((p + cl).constraints) == 2 and len((cl + p).constraints) == 2
    appended = p + cl
    cl.append(c)
    assert len(appended.constraints) == 2


def test_sum_of_polynomials_and_constraints_is_a_model(x, c, cl):
    m = orvane.sum([x[0], c, x[1], cl])
    assert isinstance(m, Model)
    assert terms(m.objective) == {(0,): 1.0, (1,): 1.0}
    assert len(m.constraints) == 3


# --- the Python references a model holds ----------------------------------------------------------------

def test_model_released_on_another_thread(testing, x):
    p = x[0] * 2
    c = orvane.equal_to(x[1], 1)
    m = Model(p, c)
    before = sys.getrefcount(p), sys.getrefcount(c)
    testing.release_model_on_thread(m)
    assert (sys.getrefcount(p), sys.getrefcount(c)) == before
    threads = [threading.Thread(target=testing.release_model_on_thread, args=(m,)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert (sys.getrefcount(p), sys.getrefcount(c)) == before
