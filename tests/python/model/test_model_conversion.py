"""The model conversion: the conversion enumerations, AcceptableDegrees, the encodings of Integer
and Real variables, the Binary/Ising change, IshikawaKZFD quadratization, reduction by
substitution, the planning, renumbering, assembly and checks, and the mapping back. Exhaustive
checks compare every intermediate model with its source through the mapping."""

import itertools
import math
import random
import warnings

import numpy as np
import pytest

import orvane
from orvane import (AcceptableDegrees, Degree, IntegerEncodingMethod, Model, QuadratizationMethod,
                    RealEncodingMethod, VariableGenerator, VariableType)
from support.models import assert_conversion_exact, assert_within_tables, terms_text
from support.polys import assert_same_poly, stored_terms, terms, value_at, values_at

GUIDE = "https://orvane.readthedocs.io/docs/orvane/v1/model_conversion.html"
ALLOCATOR_TEXT = "arithmetic operation between polynomials with different variable allocator is invalid"


def wrapped(message):
    return f"Model conversion failed: {message}. For details of model conversion, please see {GUIDE}"


def degrees(objective=None, equality=None, inequality=None):
    return AcceptableDegrees(objective=objective or {}, equality_constraints=equality or {},
                             inequality_constraints=inequality or {})


QUBO = degrees({"Binary": "Quadratic"})
ISING_QUADRATIC = degrees({"Ising": "Quadratic"})


@pytest.fixture
def convert(testing):
    """(model, degrees, **options) -> (intermediate model, {user id: (key, image)}, entries)."""
    def run(model, acceptable, **options):
        intermediate, entries = testing.convert_model(model, acceptable, **options)
        return intermediate, entries
    return run


def images(entries):
    return {key.id: image for key, image in entries}


def coefficients(poly):
    """(constant, sorted coefficients of the variable terms)."""
    table = terms(poly)
    return table.get((), 0.0), sorted(c for key, c in table.items() if key)


# --- enumerations ----------------------------------------------------------------------------------

@pytest.mark.parametrize("enum, name, value, doc", [
    (IntegerEncodingMethod, "Unary", 0, "Unary encoding."),
    (IntegerEncodingMethod, "Linear", 1, "Linear encoding."),
    (IntegerEncodingMethod, "Binary", 2, "Binary encoding."),
    (IntegerEncodingMethod, "Default", 3, "Automatically choose an encoding method."),
    (RealEncodingMethod, "Random4", 260, "Randomized 4-bit encoding."),
    (RealEncodingMethod, "Random8", 264, "Randomized 8-bit encoding."),
    (RealEncodingMethod, "Random16", 272, "Randomized 16-bit encoding."),
    (RealEncodingMethod, "Random32", 288, "Randomized 32-bit encoding."),
    (QuadratizationMethod, "IshikawaKZFD", 0, "IshikawaKZFD quadratization method."),
    (QuadratizationMethod, "Substitute", 1, "Substitution-based quadratization method."),
    (Degree, "Zero", 0, "Degree 0 (constant)."),
    (Degree, "Linear", 1, "Degree 1."),
    (Degree, "Quadratic", 2, "Degree 2."),
    (Degree, "Cubic", 3, "Degree 3."),
    (Degree, "Quartic", 4, "Degree 4."),
    (Degree, "HighOrder", 5, "Degree 5 or higher."),
])
def test_enum_members(enum, name, value, doc):
    member = getattr(enum, name)
    assert member.value == value
    assert member != value
    assert str(member) == name
    assert repr(member) == f"{enum.__name__}.{name}"
    assert member.__doc__ == doc


@pytest.mark.parametrize("enum, doc", [
    (IntegerEncodingMethod, "Encoding method for integer variables during model conversion."),
    (RealEncodingMethod, "Encoding method for real variables during model conversion."),
    (QuadratizationMethod, "Method used to reduce higher-order terms during conversion."),
    (Degree, "Polynomial degree enumeration."),
])
def test_enum_docstrings(enum, doc):
    assert enum.__doc__ == doc


def test_quadratization_aliases():
    assert list(QuadratizationMethod) == [QuadratizationMethod.IshikawaKZFD, QuadratizationMethod.Substitute]
    assert QuadratizationMethod.ISHIKAWA_KZFD is QuadratizationMethod.IshikawaKZFD
    assert QuadratizationMethod.SUBSTITUTION is QuadratizationMethod.Substitute
    assert QuadratizationMethod["SUBSTITUTION"] is QuadratizationMethod.Substitute
    assert repr(QuadratizationMethod.ISHIKAWA_KZFD) == "QuadratizationMethod.IshikawaKZFD"
    assert str(QuadratizationMethod.SUBSTITUTION) == "Substitute"
    assert list(Degree) == [Degree.Zero, Degree.Linear, Degree.Quadratic, Degree.Cubic, Degree.Quartic,
                            Degree.HighOrder]


@pytest.mark.parametrize("option, text, member", [
    ("quadratization_method", "substitute", "Substitute"),
    ("quadratization_method", "SUBSTITUTE", "Substitute"),
    ("quadratization_method", "ishikawakzfd", "IshikawaKZFD"),
    ("quadratization_method", QuadratizationMethod.ISHIKAWA_KZFD, "IshikawaKZFD"),
    ("integer_encoding_method", "uNaRy", "Unary"),
    ("integer_encoding_method", 3, "Default"),
    ("real_encoding_method", "random16", "Random16"),
    ("real_encoding_method", 272, "Random16"),
])
def test_options_by_name_act_as_members(convert, option, text, member):
    def run(value):
        g = VariableGenerator()
        x = g.array("Binary", 3)
        k = g.scalar("Integer", bounds=(0, 5))
        orvane.set_seed(3)
        intermediate, entries = convert(Model(x[0] * x[1] * x[2] + k), QUBO, **{option: value})
        return str(intermediate), [(str(a), str(b)) for a, b in entries]

    enum = {"quadratization_method": QuadratizationMethod, "integer_encoding_method": IntegerEncodingMethod,
            "real_encoding_method": RealEncodingMethod}[option]
    assert run(text) == run(getattr(enum, member))


@pytest.mark.parametrize("option, text, enum", [
    ("quadratization_method", "SUBSTITUTION", "QuadratizationMethod"),
    ("quadratization_method", "", "QuadratizationMethod"),
    ("real_encoding_method", "Random 16", "RealEncodingMethod"),
    ("real_encoding_method", "random", "RealEncodingMethod"),
    ("integer_encoding_method", "Unary ", "IntegerEncodingMethod"),
])
def test_unknown_option_names(option, text, enum):
    g = VariableGenerator()
    model = Model(g.scalar("Binary"))
    with pytest.raises(ValueError) as error:
        model.to_intermediate_model(QUBO, **{option: text})
    assert str(error.value) == f"conversion from string {text} to enum type {enum} failed"
    assert g.variables == model.variables  # nothing was converted


@pytest.mark.parametrize("value", [4, 2.5, None])
def test_option_of_wrong_type(value):
    model = Model(VariableGenerator().scalar("Binary"))
    with pytest.raises(TypeError):
        model.to_intermediate_model(QUBO, integer_encoding_method=value)


# --- AcceptableDegrees -----------------------------------------------------------------------------

ZERO_TABLE = "{Binary: Zero, Ising: Zero, Integer: Zero, Real: Zero}"


def test_acceptable_degrees_default_text():
    ad = AcceptableDegrees()
    assert str(ad) == (f'{{"objective": {ZERO_TABLE}, "equality_constraints": {ZERO_TABLE}, '
                       f'"inequality_constraints": {ZERO_TABLE}}}')
    assert ad.objective == {t: Degree.Zero for t in VariableType}
    assert list(ad.objective) == [VariableType.Binary, VariableType.Ising, VariableType.Integer, VariableType.Real]


@pytest.mark.parametrize("given, expected", [
    ({"Binary": "Quadratic"}, {VariableType.Binary: Degree.Quadratic}),
    ({"Binary": "quadratic"}, {VariableType.Binary: Degree.Quadratic}),
    ({"Binary": "QUADRATIC"}, {VariableType.Binary: Degree.Quadratic}),
    ({"Binary": Degree.Quadratic}, {VariableType.Binary: Degree.Quadratic}),
    ({"Binary": 2}, {VariableType.Binary: Degree.Quadratic}),
    ({"Real": 5}, {VariableType.Real: Degree.HighOrder}),
    ({"binary": "Cubic", 7: "Cubic"}, {}),
    ({VariableType.Binary: "Cubic", "Binary": "Linear"}, {VariableType.Binary: Degree.Cubic}),
    ({VariableType.Ising: 1, "Integer": Degree.Quartic}, {VariableType.Ising: Degree.Linear,
                                                           VariableType.Integer: Degree.Quartic}),
])
def test_acceptable_degrees_from_dicts(given, expected):
    ad = AcceptableDegrees(objective=given)
    assert ad.objective == {t: expected.get(t, Degree.Zero) for t in VariableType}
    assert ad.equality_constraints == {t: Degree.Zero for t in VariableType}


def test_acceptable_degrees_positional_and_texts():
    ad = AcceptableDegrees({"Binary": "Quadratic"}, {"Ising": 1}, {"Integer": "HighOrder"})
    assert repr(ad).startswith('AcceptableDegrees({"objective": {VariableType.Binary: Degree.Quadratic, '
                               'VariableType.Ising: Degree.Zero, ')
    assert str(ad) == ('{"objective": {Binary: Quadratic, Ising: Zero, Integer: Zero, Real: Zero}, '
                       '"equality_constraints": {Binary: Zero, Ising: Linear, Integer: Zero, Real: Zero}, '
                       '"inequality_constraints": {Binary: Zero, Ising: Zero, Integer: HighOrder, Real: Zero}}')
    returned = ad.objective
    returned[VariableType.Ising] = Degree.Cubic
    assert ad.objective[VariableType.Ising] == Degree.Zero
    with pytest.raises(AttributeError):
        ad.objective = {}


class DictSubclass(dict):
    pass


def test_acceptable_degrees_accepts_dict_subclasses():
    assert AcceptableDegrees(objective=DictSubclass(Binary=2)).objective[VariableType.Binary] == Degree.Quadratic


@pytest.mark.parametrize("value, message", [
    (6, "conversion from 6 to enum type Degree failed"),
    (-1, "conversion from -1 to enum type Degree failed"),
    (2.0, "conversion from 2.0 to enum type Degree failed"),
    ("Quad", "conversion from string Quad to enum type Degree failed"),
    (None, "conversion from None to enum type Degree failed"),
])
def test_acceptable_degrees_bad_values(value, message):
    with pytest.raises(ValueError) as error:
        AcceptableDegrees(objective={"Binary": value})
    assert str(error.value) == message


def test_acceptable_degrees_huge_int_is_a_cast_error():
    with pytest.raises(RuntimeError):
        AcceptableDegrees(objective={"Binary": 2**40})


@pytest.mark.parametrize("argument", [[("Binary", 2)], None, (("Binary", 2),)])
def test_acceptable_degrees_need_dicts(argument):
    with pytest.raises(TypeError):
        AcceptableDegrees(objective=argument, equality_constraints={"Binary": 9})


# --- Integer and Real encodings --------------------------------------------------------------------

@pytest.mark.parametrize("bounds, method, constant, coefficients", [
    ((0, 10), "Unary", 0.0, [1.0] * 10),
    ((0, 10), "Linear", 0.0, [1.0, 2.0, 3.0, 4.0]),
    ((0, 10), "Binary", 0.0, [1.0, 2.0, 3.0, 4.0]),
    ((0, 10), "Default", 0.0, [1.0, 2.0, 3.0, 4.0]),
    ((0, 20), "Default", 0.0, [1.0, 2.0, 4.0, 5.0, 8.0]),
    ((2.5, 7.2), "Default", 3.0, [1.0, 1.0, 2.0]),
    ((0, 2), "Default", 0.0, [1.0, 1.0]),
    ((-3, 4), "Default", -3.0, [1.0, 2.0, 4.0]),
    ((5, 5), "Default", 5.0, []),
    ((0, 8589934592), "Default", 0.0, sorted([2.0 ** i for i in range(33)] + [1.0])),
])
def test_integer_images(convert, bounds, method, constant, coefficients):
    g = VariableGenerator()
    x = g.scalar("Integer", bounds=bounds)
    intermediate, entries = convert(Model(x), QUBO, integer_encoding_method=method)
    image = images(entries)[0]
    assert coefficients_of(image) == (constant, coefficients)
    assert all(v.type == VariableType.Binary for v in image.variables)
    assert_same_poly(intermediate.objective, image)


def coefficients_of(poly):
    return coefficients(poly)


def test_binary_encoding_coefficients_are_powers_of_two_and_the_rest(convert):
    g = VariableGenerator()
    x = g.scalar("Integer", bounds=(0, 10))
    _, entries = convert(Model(x), QUBO, integer_encoding_method="Binary")
    # 1, 2, 4 and the rest 11 - 8 = 3, in the order of the new variables.
    image = images(entries)[0]
    assert [image.as_dict()[(v.id,)] for v in sorted(image.variables, key=lambda v: v.id)] == [1.0, 2.0, 4.0, 3.0]


def test_integer_with_zero_range_at_zero_vanishes(convert):
    g = VariableGenerator()
    x = g.scalar("Integer", bounds=(0, 0))
    y = g.scalar("Binary")
    before = len(g.variables)
    intermediate, entries = convert(Model(x * y + y), QUBO)
    assert terms(intermediate.objective) == {(0,): 1.0}
    assert terms(images(entries)[0]) == {}
    assert len(g.variables) == before


def test_square_of_an_encoded_integer_collapses_binary_squares(convert):
    g = VariableGenerator()
    x = g.scalar("Integer", bounds=(0, 2))
    intermediate, _ = convert(Model(x * x), QUBO, integer_encoding_method="Unary")
    assert terms(intermediate.objective) == {(0,): 1.0, (1,): 1.0, (0, 1): 2.0}


def test_one_encoding_per_variable_across_polynomials(convert):
    g = VariableGenerator()
    x = g.scalar("Integer", bounds=(0, 3))
    y = g.scalar("Binary")
    model = Model(x * y, orvane.equal_to(x + y, 2))
    intermediate, entries = convert(model, QUBO)
    image = images(entries)[0]
    left = intermediate.constraints[0].conditional[0]
    assert set(v.id for v in left.variables) == set(v.id for v in image.variables) | {images(entries)[1].variables[0].id}
    assert len(g.variables) == 2 + 2  # one encoding of two bits, made once


@pytest.mark.parametrize("kind, bounds, message", [
    ("Integer", (0, None), "The conversion from Integer variables to Binary variables does not support infinite bounds"),
    ("Integer", (None, 3), "The conversion from Integer variables to Binary variables does not support infinite bounds"),
    ("Real", (None, 1.0), "The conversion from Real variables to Binary variables does not support infinite bounds"),
    ("Integer", (0.2, 0.8), "The integer variable k cannot be encoded: its bounds [0.2, 0.8] contain no integer"),
])
def test_encodings_refuse_bounds(kind, bounds, message):
    g = VariableGenerator()
    v = g.scalar(kind, bounds=bounds, name="k")
    with pytest.raises(ValueError) as error:
        Model(v).to_intermediate_model(QUBO)
    assert str(error.value) == message


@pytest.mark.parametrize("bounds, method, message", [
    ((-1e19, 1e19), "Default", "The range 2e+19 of the integer variable is too wide to encode. Narrow its bounds so "
                               "that the difference is less than 18446744073709551616"),
    ((0, 8589934592), "Unary", "Integer encoding by Unary requires 8589934592 binary variables, which exceeds the "
                               "maximum number 4294967295. Give IntegerEncodingMethod.Binary, or narrow the bounds of "
                               "the variable"),
])
def test_integer_encoding_overflow(bounds, method, message):
    g = VariableGenerator()
    x = g.scalar("Integer", bounds=bounds)
    with pytest.raises(OverflowError) as error:
        Model(x).to_intermediate_model(QUBO, integer_encoding_method=method)
    assert str(error.value) == message


@pytest.mark.parametrize("bounds, method, count", [
    ((0, 1), "Random4", 4), ((-3, 5), "Random16", 16), ((0, 1), "Random8", 8), ((1, 2), "Random32", 32)])
def test_real_images(convert, bounds, method, count):
    g = VariableGenerator()
    x = g.scalar("Real", bounds=bounds)
    _, entries = convert(Model(x), QUBO, real_encoding_method=method)
    constant, coefficient_list = coefficients(images(entries)[0])
    assert constant == bounds[0]
    assert len(coefficient_list) == count
    assert all(c > 0 for c in coefficient_list)
    assert math.fsum(coefficient_list) == pytest.approx(bounds[1] - bounds[0], abs=1e-12)


def test_real_encoding_follows_the_seed(convert, testing):
    g = VariableGenerator()
    x = g.scalar("Real", bounds=(0, 1))
    orvane.set_seed(7)
    first = coefficients(images(convert(Model(x), QUBO)[1])[0])
    orvane.set_seed(7)
    second = coefficients(images(convert(Model(x), QUBO)[1])[0])
    assert first == second
    state = testing.random_state()
    y = g.scalar("Real", bounds=(2, 2 + 1e-11))
    _, entries = convert(Model(y), QUBO)
    assert terms(images(entries)[y.id]) == {(): 2.0}
    assert testing.random_state() == state


def test_real_times_binary(convert):
    g = VariableGenerator()
    x = g.scalar("Real", bounds=(0, 1))
    p = g.scalar("Binary")
    intermediate, _ = convert(Model(x * p), QUBO, real_encoding_method="Random4")
    table = terms(intermediate.objective)
    assert len(table) == 4 and all(len(key) == 2 for key in table)


# --- Binary and Ising change -----------------------------------------------------------------------

def test_ising_to_binary_images(convert):
    g = VariableGenerator()
    s = g.array("Ising", 2)
    p = g.scalar("Binary")
    intermediate, entries = convert(Model(s[0] * s[1] + 3 * p * s[0]), QUBO)
    q0, q1 = images(entries)[0], images(entries)[1]
    assert coefficients(q0) == (-1.0, [2.0]) and coefficients(q1) == (-1.0, [2.0])
    a, b = q0.variables[0].id, q1.variables[0].id
    expected = {(a, b): 4.0, (a,): -2.0, (b,): -2.0, (): 1.0, (0, a): 6.0, (0,): -3.0}
    assert terms(intermediate.objective) == {tuple(sorted(k)): v for k, v in expected.items()}


def test_binary_to_ising(convert):
    g = VariableGenerator()
    x = g.array("Binary", 2)
    intermediate, entries = convert(Model(4 * x[0] * x[1]), ISING_QUADRATIC)
    assert [v.type for v in intermediate.variables] == [VariableType.Ising, VariableType.Ising]
    assert terms(intermediate.objective) == {(0, 1): 1.0, (0,): 1.0, (1,): 1.0, (): 1.0}
    assert [terms(image) for _, image in entries] == [{(0,): 0.5, (): 0.5}, {(1,): 0.5, (): 0.5}]


def test_mixed_term_to_ising(convert):
    g = VariableGenerator()
    t = g.scalar("Ising")
    x = g.scalar("Binary")
    intermediate, _ = convert(Model(2 * t * x), ISING_QUADRATIC)
    assert terms(intermediate.objective) == {(0,): 1.0, (0, 1): 1.0}


def test_partners_are_kept_through_a_round_trip(convert):
    # Ising variables become Binary for the quadratization and change back at the end: each
    # returns to its own variable, and no partner of a partner is made.
    g = VariableGenerator()
    s = g.array("Ising", 3)
    b = g.scalar("Binary")
    intermediate, entries = convert(Model(s[0] * s[1] * s[2] * b), ISING_QUADRATIC, quadratization_method="IshikawaKZFD")
    table = images(entries)
    for k in range(3):
        assert terms(table[k]) == {(k,): 1.0}
    assert coefficients(table[3]) == (0.5, [0.5])
    assert all(v.type == VariableType.Ising for v in intermediate.get_variables(True))


@pytest.mark.parametrize("kind, accepting", [("Ising", QUBO), ("Binary", ISING_QUADRATIC)])
def test_terms_too_large_to_change_type(kind, accepting):
    g = VariableGenerator()
    v = g.array(kind, 64)
    term = v[0]
    for k in range(1, 64):
        term = term * v[k]
    acceptable = degrees({"Binary": "HighOrder"}) if kind == "Ising" else degrees({"Ising": "HighOrder"})
    target = "Binary" if kind == "Ising" else "Ising"
    with pytest.raises(ValueError) as error:
        Model(term).to_intermediate_model(acceptable)
    assert str(error.value) == (f"A term with 64 {kind} variables is too large to rewrite over {target} variables; at "
                                "most 63 are supported")


# --- IshikawaKZFD ----------------------------------------------------------------------------------

def kzfd(convert, poly, acceptable=QUBO):
    intermediate, _ = convert(Model(poly), acceptable, quadratization_method="IshikawaKZFD")
    return intermediate


@pytest.mark.parametrize("coefficient, degree, expected", [
    (3.0, 3, {(0, 1): 3, (0, 2): 3, (1, 2): 3, (0, 3): -3, (1, 3): -3, (2, 3): -3, (3,): 3}),
    (-2.0, 4, {(0, 4): -2, (1, 4): -2, (2, 4): -2, (3, 4): -2, (4,): 6}),
    (1.0, 4, {**{(i, j): 1 for i, j in itertools.combinations(range(4), 2)}, **{(i, 4): -2 for i in range(4)},
              (4,): 3}),
    (1.0, 5, {**{(i, j): 1 for i, j in itertools.combinations(range(5), 2)}, **{(i, 5): -2 for i in range(5)},
              (5,): 3, **{(i, 6): -1 for i in range(5)}, (6,): 3}),
])
def test_kzfd_binary_rules(convert, coefficient, degree, expected):
    x = VariableGenerator().array("Binary", degree)
    term = coefficient * math.prod(x[k] for k in range(degree))
    intermediate = kzfd(convert, term)
    assert terms(intermediate.objective) == {k: float(v) for k, v in expected.items()}


@pytest.mark.parametrize("coefficient, auxiliaries, constant", [(-1.0, 2, 9.0), (1.0, 1, 3.0), (2.0, 1, 6.0)])
def test_kzfd_ising_rule(convert, coefficient, auxiliaries, constant):
    s = VariableGenerator().array("Ising", 4)
    intermediate = kzfd(convert, coefficient * s[0] * s[1] * s[2] * s[3], ISING_QUADRATIC)
    table = terms(intermediate.objective)
    assert table[()] == constant
    assert len(intermediate.variables) == 4 + auxiliaries


@pytest.mark.parametrize("degree, coefficient", [(3, 1.5), (3, -2.0), (4, 1.0), (4, -1.0), (5, 0.5), (5, -3.0)])
def test_kzfd_ising_minimum_is_the_term(convert, degree, coefficient):
    s = VariableGenerator().array("Ising", degree)
    term = coefficient * math.prod(s[k] for k in range(degree))
    model = Model(term)
    intermediate, entries = convert(model, ISING_QUADRATIC, quadratization_method="IshikawaKZFD")
    assert assert_conversion_exact(model, intermediate, entries) == 2 ** degree


def test_kzfd_shared_pairs_sum(convert):
    x = VariableGenerator().array("Binary", 4)
    intermediate = kzfd(convert, x[0] * x[1] * x[2] + x[0] * x[1] * x[3])
    assert terms(intermediate.objective)[(0, 1)] == 2.0
    assert len(intermediate.variables) == 6


def test_kzfd_keeps_low_degrees(convert):
    g = VariableGenerator()
    x = g.array("Binary", 3)
    intermediate = kzfd(convert, x[0] * x[1] + x[2] + 1)
    assert terms(intermediate.objective) == {(0, 1): 1.0, (2,): 1.0, (): 1.0}
    assert len(g.variables) == 3


def test_kzfd_refuses_terms_with_other_types():
    g = VariableGenerator()
    x = g.array("Binary", 2)
    k = g.scalar("Integer", bounds=(0, 3))
    acceptable = degrees({"Binary": "Quadratic", "Integer": "HighOrder"})
    with pytest.raises(ValueError) as error:
        Model(x[0] * x[1] * k).to_intermediate_model(acceptable, quadratization_method="IshikawaKZFD")
    assert str(error.value) == "Quadratization of a term other than binary-only or Ising-only is not supported"


# --- substitution ----------------------------------------------------------------------------------

def test_substitution_worked_example(convert):
    x = VariableGenerator().array("Binary", 4)
    intermediate, entries = convert(Model(5 * x[0] * x[1] * x[2] * x[3]), QUBO, substitution_multiplier=2.0)
    assert terms(intermediate.objective) == {(4, 5): 5.0}
    first, second = intermediate.constraints
    assert terms(first.conditional[0]) == {(0, 1): 1.0, (4,): -1.0}
    assert terms(second.conditional[0]) == {(2, 3): 1.0, (5,): -1.0}
    assert first.conditional[1:] == ("EQ", 0.0)
    assert [c.weight for c in intermediate.constraints] == [10.0, 10.0]
    # The weighted penalty: 10 (x_0 x_1 - 2 x_0 z - 2 x_1 z + 3 z).
    assert terms(first.penalty) == {(0, 1): 10.0, (0, 4): -20.0, (1, 4): -20.0, (4,): 30.0}
    assert [c.label for c in intermediate.constraints] == ["", ""]
    assert len(entries) == 4


def test_substitution_reuses_pairs(convert):
    x = VariableGenerator().array("Binary", 4)
    intermediate, _ = convert(Model(3 * x[0] * x[1] * x[2] - 2 * x[0] * x[1] * x[3]), QUBO)
    assert terms(intermediate.objective) == {(2, 4): 3.0, (3, 4): -2.0}
    (constraint,) = intermediate.constraints
    assert constraint.weight == 5.0


def test_substitution_constraints_without_penalty_when_equalities_are_quadratic(convert):
    x = VariableGenerator().array("Binary", 3)
    acceptable = degrees({"Binary": "Quadratic"}, {"Binary": "Quadratic"})
    intermediate, _ = convert(Model(x[0] * x[1] * x[2]), acceptable)
    (constraint,) = intermediate.constraints
    assert terms(constraint.penalty) == {}
    assert terms(constraint.conditional[0]) == {(0, 1): 1.0, (3,): -1.0}


def test_substitution_of_a_planned_left_side(convert):
    # A cubic equality that the solver takes up to degree 2: its left side is reduced; its own
    # substitutions take the term's coefficient as weight.
    x = VariableGenerator().array("Binary", 3)
    acceptable = degrees({"Binary": "Quadratic"}, {"Binary": "Quadratic"})
    intermediate, _ = convert(Model(x[0], orvane.equal_to(4 * x[0] * x[1] * x[2], 0)), acceptable)
    left, substitution = intermediate.constraints
    assert terms(left.conditional[0]) == {(2, 3): 4.0}
    assert terms(left.penalty) == {}
    assert substitution.weight == 4.0


def test_substitution_with_a_negative_multiplier():
    x = VariableGenerator().array("Binary", 3)
    with pytest.raises(ValueError) as error:
        Model(x[0] * x[1] * x[2]).to_intermediate_model(QUBO, substitution_multiplier=-1.0)
    assert str(error.value) == "penalty weight cannot be set to a negative value"


def test_substitution_cannot_reach_the_degree():
    g = VariableGenerator()
    n = g.array("Integer", 2, bounds=(0, 3))
    b = g.scalar("Binary")
    acceptable = degrees({"Binary": "Quadratic", "Integer": "HighOrder"})
    with pytest.raises(ValueError) as error:
        Model(n[0] * n[1] * b).to_intermediate_model(acceptable)
    assert str(error.value) == "Cannot reduce degree to the required degree by Substitute method"


# --- planning --------------------------------------------------------------------------------------

@pytest.mark.parametrize("objective, acceptable, message", [
    ("quadratic", degrees({"Binary": "Linear"}), "degree reduction to less than quadratic is not supported"),
    ("mixed", degrees({"Binary": "Quadratic"}, {"Ising": "Quadratic"}),
     "the required degrees allow neither a binary-only nor an Ising-only model"),
])
def test_planning_failures(objective, acceptable, message):
    g = VariableGenerator()
    x = g.array("Binary", 2)
    s = g.array("Ising", 2)
    if objective == "quadratic":
        model = Model(x[0] * x[1])
    else:
        model = Model(x[0] * x[1] + s[0] * s[1], orvane.equal_to(s[0] * s[1], 1))
    with pytest.raises(ValueError) as error:
        model.to_intermediate_model(acceptable)
    assert str(error.value) == wrapped(message)


def test_penalty_below_quadratic_fails_the_planning():
    x = VariableGenerator().array("Binary", 2)
    model = Model(x[0], orvane.equal_to(x[0] + x[1], 1))
    with pytest.raises(ValueError) as error:
        model.to_intermediate_model(degrees({"Binary": "Linear"}))
    assert str(error.value) == wrapped("degree reduction to less than quadratic is not supported")


def test_models_of_two_generators_are_refused():
    a = VariableGenerator().scalar("Binary")
    b = VariableGenerator().scalar("Binary")
    with pytest.raises(ValueError) as error:
        Model(a, orvane.equal_to(b, 1)).to_intermediate_model(QUBO)
    assert str(error.value) == ALLOCATOR_TEXT


def test_cubic_equality_under_kzfd_is_penalized(convert):
    x = VariableGenerator().array("Binary", 3)
    acceptable = degrees({"Binary": "Quadratic"}, {"Binary": "Quadratic"})
    intermediate, _ = convert(Model(x[0], orvane.equal_to(x[0] * x[1] * x[2], 1)), acceptable,
                              quadratization_method="IshikawaKZFD")
    (constraint,) = intermediate.constraints
    assert constraint.conditional[0].degree() == 3
    assert constraint.penalty.degree() == 2


@pytest.mark.filterwarnings("ignore:infeasible constraint")
@pytest.mark.parametrize("make", [
    lambda x: orvane.less_equal(x[0] + x[1], 5),
    lambda x: orvane.greater_equal(x[0] + x[1], 3),
    lambda x: orvane.equal_to(x[0] + x[1], 2.001),
    lambda x: orvane.clamp(x[0] + x[1], (-1, 3)),
])
def test_trivial_constraints_are_left_out(convert, make):
    x = VariableGenerator().array("Binary", 2)
    intermediate, _ = convert(Model(x[0] * x[1], make(x)), QUBO)
    assert len(intermediate.constraints) == 0


@pytest.mark.filterwarnings("ignore:infeasible constraint")
def test_equality_within_tolerance_is_always_satisfied(convert):
    x = VariableGenerator().array("Binary", 2)
    constraint = orvane.equal_to(x[0] - x[0] + 2, 2 + 5e-11)
    intermediate, _ = convert(Model(x[0] * x[1], constraint), QUBO)
    assert len(intermediate.constraints) == 0


@pytest.mark.parametrize("acceptable, types", [
    (degrees({"Binary": "Quadratic", "Ising": "Quadratic"}), {VariableType.Binary}),
    (degrees({"Ising": "Quadratic"}), {VariableType.Ising}),
])
def test_final_type_switch(convert, acceptable, types):
    g = VariableGenerator()
    x = g.array("Binary", 2)
    s = g.array("Ising", 2)
    intermediate, _ = convert(Model(x[0] * x[1] + s[0] * s[1] + x[0] * s[1]), acceptable)
    assert {v.type for v in intermediate.variables} == types


def test_integers_stay_when_accepted(convert):
    g = VariableGenerator()
    k = g.scalar("Integer", bounds=(0, 4))
    x = g.scalar("Binary")
    acceptable = degrees({"Binary": "Quadratic", "Integer": "Quadratic"})
    intermediate, entries = convert(Model(k * x), acceptable)
    assert {v.type for v in intermediate.variables} == {VariableType.Integer, VariableType.Binary}
    assert [terms(image) for _, image in entries] == [{(0,): 1.0}, {(1,): 1.0}]


def test_integers_encoded_everywhere_when_one_polynomial_needs_it(convert):
    g = VariableGenerator()
    k = g.scalar("Integer", bounds=(0, 3))
    x = g.scalar("Binary")
    acceptable = degrees({"Binary": "Quadratic", "Integer": "Linear"}, {"Binary": "Linear", "Integer": "HighOrder"})
    intermediate, _ = convert(Model(k * x, orvane.equal_to(k + x, 2)), acceptable)
    left = intermediate.constraints[0].conditional[0]
    assert {v.type for v in left.variables} == {VariableType.Binary}
    assert terms(intermediate.constraints[0].penalty) == {}


@pytest.mark.filterwarnings("ignore:estimating min and max value")
@pytest.mark.parametrize("kind", ["Integer", "Real"])
def test_a_native_constraint_that_the_encoding_lifts_beyond_its_table_is_penalized(convert, kind):
    # The equality table takes the square of n, the objective's does not: n is encoded everywhere,
    # and the constraint's left side becomes a Binary square that the equality table refuses.
    n = VariableGenerator().scalar(kind, bounds=(0, 2))
    acceptable = degrees({"Binary": "Quadratic", kind: "Linear"}, {"Binary": "Linear", kind: "Quadratic"})
    model = Model(n * n, orvane.equal_to(n * n, 1))
    intermediate, entries = convert(model, acceptable, real_encoding_method="Random4")
    # The first constraint is the user's; substitution constraints of the penalty may follow.
    assert terms(intermediate.constraints[0].penalty)
    assert_within_tables(intermediate, acceptable)
    assert assert_conversion_exact(model, intermediate, entries) > 0


@pytest.mark.parametrize("acceptable, penalized", [
    (degrees({"Binary": "Quadratic"}, {"Binary": "Quadratic"}), False),
    (degrees({"Binary": "Quadratic"}, {"Ising": "Quadratic"}), True),
    (degrees({"Ising": "Quadratic"}, {"Ising": "Quadratic"}), False),
    (degrees({"Ising": "Quadratic"}, {"Binary": "Quadratic"}), True),
], ids=["binary", "binary-model-ising-equalities", "ising", "ising-model-binary-equalities"])
def test_substitution_constraints_are_native_only_in_the_final_type(convert, acceptable, penalized):
    x = VariableGenerator().array("Binary", 3)
    model = Model(x[0] * x[1] * x[2])
    intermediate, entries = convert(model, acceptable)
    (constraint,) = intermediate.constraints
    assert bool(terms(constraint.penalty)) == penalized
    assert_within_tables(intermediate, acceptable)
    if penalized:
        assert assert_conversion_exact(model, intermediate, entries) > 0


def random_table(rng):
    return {t: rng.choice(["Zero", "Zero", "Linear", "Linear", "Quadratic", "Quadratic", "Cubic", "HighOrder"])
            for t in ("Binary", "Ising", "Integer", "Real")}


def random_poly(rng, pool):
    poly = orvane.Poly(rng.choice([0.0, rng.uniform(-1, 1)]))
    for _ in range(rng.randint(1, 3)):
        term = orvane.Poly(float(rng.choice([-2, -1, 1, 2, 3])))
        for v in rng.sample(pool, rng.randint(1, 3)):
            term = term * v
        poly += term
    return poly


@pytest.mark.filterwarnings("ignore:estimating min and max value", "ignore:infeasible constraint")
@pytest.mark.parametrize("block", range(4))
def test_random_models_stay_within_random_tables(block):
    # Models of every variable type against random tables and both reduction methods: whatever
    # converts holds nothing beyond the tables, checked term by term from the intermediate
    # polynomials themselves.
    make = [orvane.equal_to, orvane.less_equal, orvane.greater_equal]
    converted = 0
    for seed in range(block * 250, (block + 1) * 250):
        rng = random.Random(seed)
        g = VariableGenerator()
        pool = [*g.array("Binary", 2), *g.array("Ising", 2), g.scalar("Integer", bounds=(0, 2))]
        if rng.random() < 0.5:
            pool.append(g.scalar("Real", bounds=(-0.5, 1.5)))
        constraints = [rng.choice(make)(random_poly(rng, pool), rng.randint(-1, 2)) for _ in range(rng.randint(1, 3))]
        model = Model(random_poly(rng, pool), sum(constraints[1:], start=constraints[0]))
        acceptable = AcceptableDegrees(random_table(rng), random_table(rng), random_table(rng))
        try:
            intermediate, _ = model.to_intermediate_model(
                acceptable, quadratization_method=rng.choice(["Substitute", "IshikawaKZFD"]))
        except (ValueError, RuntimeError):
            continue  # no conversion reaches these tables
        converted += 1
        assert_within_tables(intermediate, acceptable)
    assert converted > 50


# --- renumbering, assembly and lasting effects -----------------------------------------------------

def test_every_variable_used_keeps_the_ids(convert):
    g = VariableGenerator()
    x = g.array("Binary", 3, name="x")
    intermediate, entries = convert(Model(x[0] * x[1] + x[2]), QUBO)
    assert [(terms(key), terms(image)) for key, image in entries] == [({(k,): 1.0}, {(k,): 1.0}) for k in range(3)]
    assert [str(v.name) for v in intermediate.variables] == ["x_0", "x_1", "x_2"]


def test_unused_variables_are_dropped_and_names_kept(convert):
    g = VariableGenerator()
    x = g.array("Binary", 5, name="x")
    intermediate, entries = convert(Model(x[1] * x[3]), QUBO)
    assert terms(intermediate.objective) == {(0, 1): 1.0}
    assert [v.name for v in intermediate.variables] == ["x_1", "x_3"]
    assert [(key.id, terms(image)) for key, image in entries] == [(1, {(0,): 1.0}), (3, {(1,): 1.0})]


def test_prefix_keeps_ids(convert):
    g = VariableGenerator()
    x = g.array("Binary", 5)
    intermediate, entries = convert(Model(x[0] + x[1] * x[2]), QUBO)
    assert len(intermediate.variables) == 3
    assert [key.id for key, _ in entries] == [0, 1, 2]


def test_encoded_entries_come_first(convert):
    g = VariableGenerator()
    y = g.scalar("Binary")
    x = g.scalar("Integer", bounds=(0, 3))
    intermediate, entries = convert(Model(x + y), QUBO, integer_encoding_method="Binary")
    assert [key.id for key, _ in entries] == [1, 0]
    assert terms(entries[0][1]) == {(1,): 1.0, (2,): 2.0}
    assert terms(entries[1][1]) == {(0,): 1.0}


def test_constant_model(convert):
    intermediate, entries = convert(Model(orvane.Poly(3.0)), QUBO)
    assert terms(intermediate.objective) == {(): 3.0}
    assert entries == []


def test_variable_only_in_an_omitted_constraint_has_no_entry(convert):
    g = VariableGenerator()
    x = g.array("Binary", 3)
    _, entries = convert(Model(x[0] * x[1], orvane.less_equal(x[2], 4)), QUBO)
    assert [key.id for key, _ in entries] == [0, 1]


def test_assembled_constraints_keep_label_threshold_and_weight(convert):
    x = VariableGenerator().array("Binary", 3)
    kept = orvane.Constraint(x[0] + x[1] + x[2], le=2, penalty=x[0] * x[1], label="c1", threshold=0.5)
    kept.weight = 2.5
    relaxed = orvane.less_equal(x[0] + x[1], 1, "c2", penalty_formulation="QuadraticRelaxation")
    intermediate, _ = convert(Model(x[0], kept + relaxed), QUBO)
    first, second = intermediate.constraints
    assert (first.label, first.weight, first.conditional[1:]) == ("c1", 2.5, ("LE", 2.0))
    assert terms(first.penalty) == {(0, 1): 2.5}
    assert second.label == "c2"
    assert "formulation" not in repr(first) or "Default" in repr(first)


def test_native_constraints_carry_zero_penalties(convert):
    x = VariableGenerator().array("Binary", 3)
    acceptable = degrees({"Binary": "Quadratic"}, {"Binary": "Linear"}, {"Binary": "Linear"})
    intermediate, _ = convert(Model(x[0], orvane.one_hot(x) + orvane.less_equal(x[0] + x[1], 1)), acceptable)
    assert [terms(c.penalty) for c in intermediate.constraints] == [{}, {}]
    assert terms(intermediate.constraints[0].conditional[0]) == {(0,): 1.0, (1,): 1.0, (2,): 1.0}


def penalized_rows(rows, columns):
    """A model whose row equalities outnumber its side effects: every fifth row also has an
    inequality that issues an auxiliary Integer variable, every seventh an equality that cannot
    hold for its integer-valued left side (a warning naming its row); the penalties together are
    enough work for the worker pool."""
    x = VariableGenerator().array("Binary", (rows, columns))
    constraints = []
    for r in range(rows):
        row = x[r].sum()
        constraints.append(orvane.equal_to(row, 1, f"row {r}"))
        if r % 5 == 0:
            constraints.append(orvane.less_equal(row + x[r, 0], 3))
        if r % 7 == 0:
            constraints.append(orvane.equal_to(row + x[r, 1], r % 10 + 0.5))
    return Model(x[0, 0] * x[1, 1], sum(constraints[1:], constraints[0]))


@pytest.mark.filterwarnings("ignore:estimating min and max value")
def test_penalties_of_a_conversion_match_penalties_made_one_by_one(convert):
    with warnings.catch_warnings(record=True) as converting:
        warnings.simplefilter("always")
        intermediate, entries = convert(penalized_rows(30, 25), QUBO)
    expected = penalized_rows(30, 25)
    with warnings.catch_warnings(record=True) as one_by_one:
        warnings.simplefilter("always")
        for c in expected.constraints:
            c.penalty
    assert [str(w.message) for w in converting] == [str(w.message) for w in one_by_one]
    assert sum("infeasible constraint" in str(w.message) for w in converting) == 5
    # The auxiliary variables come in constraint order: the same ids, encodings and terms.
    expected_intermediate, expected_entries = convert(expected, QUBO)
    assert [(key.id, list(image.as_dict().items())) for key, image in entries] == \
        [(key.id, list(image.as_dict().items())) for key, image in expected_entries]
    assert [list(c.penalty.as_dict().items()) for c in intermediate.constraints] == \
        [list(c.penalty.as_dict().items()) for c in expected_intermediate.constraints]
    assert list(intermediate.to_unconstrained_poly().as_dict().items()) == \
        list(expected_intermediate.to_unconstrained_poly().as_dict().items())


def test_objective_not_finite():
    x = VariableGenerator().scalar("Binary")
    with pytest.raises(ValueError) as error:
        Model(x * math.inf).to_intermediate_model(QUBO)
    assert str(error.value) == "The objective function contains NaN or Inf, which Orvane Model class cannot handle."


def test_constraint_not_finite_counts_kept_constraints():
    x = VariableGenerator().array("Binary", 2)
    omitted = orvane.less_equal(x[0] + x[1], 5)
    bad = orvane.equal_to(x[0] + x[1], 1)
    bad.weight = math.nan
    with pytest.raises(ValueError) as error:
        Model(x[0], omitted + bad).to_intermediate_model(QUBO)
    assert str(error.value) == "The 0th constraint contains NaN or Inf, which Orvane Model class cannot handle."


@pytest.mark.parametrize("make", [
    lambda n, x: orvane.less_equal(n + math.nan * x, 2),
    lambda n, x: orvane.greater_equal(x + math.nan * n, 2),
    lambda n, x: orvane.less_equal(x - math.inf * x, 2),
    lambda n, x: orvane.clamp(n * x + math.nan * n * n, (0, 2)),
    lambda n, x: orvane.less_equal(n + math.nan * x, 2, penalty_formulation="Relaxation"),
    lambda n, x: orvane.equal_to(n + math.nan * x, 2),
])
def test_a_left_side_with_a_non_finite_coefficient_is_refused_as_not_finite(make):
    # Also where no range of the left side can be estimated: the refusal of every other NaN or
    # infinity, not a failure of the penalty.
    g = VariableGenerator()
    n, x = g.scalar("Integer", bounds=(0, 3), name="n"), g.scalar("Binary", name="x")
    kept = orvane.less_equal(n + x, 2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError) as error:
            Model(x, kept + make(n, x)).to_intermediate_model(QUBO)
    assert str(error.value) == "The 1th constraint contains NaN or Inf, which Orvane Model class cannot handle."


@pytest.mark.parametrize("make, value", [
    (lambda q, s: orvane.equal_to(2 * q[0], 1), "1"),
    (lambda q, s: orvane.equal_to(4 * q[1], 2), "4"),
    (lambda q, s: orvane.equal_to(s, 0), "1"),
])
def test_an_equality_whose_penalty_is_a_positive_constant_warns(make, value):
    # No assignment meets it; the conversion leaves it out with the "infeasible constraint" warning
    # that other constraints no assignment meets get.
    g = VariableGenerator()
    q, s = g.array("Binary", 2), g.scalar("Ising", name="s")
    c = make(q, s)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        intermediate, _ = Model(q[0] + q[1] + s, c).to_intermediate_model(QUBO)
    assert [str(w.message) for w in caught] == [
        f"infeasible constraint {c.conditional[0]} == {c.conditional[2]:g}: The penalty function is {value} whatever "
        "values the variables take, so no assignment satisfies the constraint"]
    assert len(intermediate.constraints) == 0


def test_an_equality_whose_penalty_is_zero_is_left_out_quietly():
    q = VariableGenerator().array("Binary", 2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        intermediate, _ = Model(q[0], orvane.equal_to(2 * q[0] - 2 * q[0], 0)).to_intermediate_model(QUBO)
    assert len(intermediate.constraints) == 0


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("fault", ["weight", "penalty"])
def test_constraint_not_finite_names_the_first_of_many(threads, fault, restore_threads):
    orvane.set_num_threads(threads)
    q = VariableGenerator().array("Binary", (200, 60))
    constraints = orvane.one_hot(q, axis=1)
    constraints[150].weight = math.nan
    if fault == "weight":
        constraints[37].weight = math.inf
    else:
        constraints[37] = orvane.Constraint(q[37, 0] + q[37, 1], eq=1, penalty=q[37, 0] * math.nan)
    with pytest.raises(ValueError) as error:
        Model(q[0, 0], constraints).to_intermediate_model(QUBO)
    assert str(error.value) == "The 37th constraint contains NaN or Inf, which Orvane Model class cannot handle."


def test_lasting_effects_on_the_allocator(convert):
    g = VariableGenerator()
    x = g.scalar("Integer", bounds=(0, 10))
    model = Model(x, orvane.less_equal(x, 7))
    convert(model, QUBO)
    after_first = len(g.variables)
    assert after_first > 1
    assert all(v.type == VariableType.Binary for v in g.variables[2:])
    convert(model, QUBO)
    assert len(g.variables) > after_first
    assert str(model.objective) == str(x)


def test_failed_conversion_leaves_the_model(convert):
    g = VariableGenerator()
    x = g.scalar("Integer", bounds=(0, None))
    model = Model(x * 2)
    with pytest.raises(ValueError):
        model.to_intermediate_model(QUBO)
    assert terms(model.objective) == {(0,): 2.0}


def converted_terms(intermediate, entries, first_id=0):
    """Everything a conversion gives, by ids (user ids counted from `first_id`) and in stored
    order, names left out."""
    return ([stored_terms(intermediate.objective)]
            + [(stored_terms(c.conditional[0]), c.conditional[1:], stored_terms(c.penalty), c.weight)
               for c in intermediate.constraints]
            + [(key.id - first_id, stored_terms(image)) for key, image in entries])


@pytest.mark.filterwarnings("ignore:Inequality constraints for real coefficients")
@pytest.mark.parametrize("kind, options", [
    ("Integer", {}),
    ("Integer", {"integer_encoding_method": "Unary"}),
    ("Real", {"real_encoding_method": "Random4"}),
])
@pytest.mark.parametrize("threads", [1, 4])
def test_many_polynomials_encode_as_one_at_a_time(convert, kind, options, threads, restore_threads):
    """Seventy rows of six variables and their slack: the model alone has fewer than 512 variables
    (each polynomial is expanded right after its images are made), and behind 600 unused ones more
    (every image is made first, then the polynomials are expanded together). Both give the same
    terms in the same order, ids shifted by the unused variables that renumbering drops."""
    orvane.set_num_threads(threads)

    def build(unused):
        g = VariableGenerator()
        if unused:
            g.array("Binary", unused)
        v = g.array(kind, (70, 6), bounds=(0, 3))
        weights = [[1 + (r + 2 * j) % 4 for j in range(6)] for r in range(70)]
        rows = orvane.less_equal(v * weights, 9, axis=1, penalty_formulation="IntegerVariable")
        return Model(v.sum() + v[0, 0] * v[1, 1], rows)

    converted = []
    for unused in (0, 600):
        orvane.set_seed(3)
        converted.append(converted_terms(*convert(build(unused), QUBO, **options), first_id=unused))
    assert converted[0] == converted[1]


def test_a_second_conversion_gives_the_first_again(convert):
    """The variables a conversion makes stay in the user's allocator; converting again makes new
    ones and gives the same intermediate model, term for term."""
    g = VariableGenerator()
    n = g.array("Integer", (30, 4), bounds=(0, 5))
    b = g.array("Binary", 12)
    model = Model(n.sum() + b[0] * b[1] * b[2] + b[3] * b[4] * b[5] * b[6],
                  orvane.less_equal(n, 9, axis=1) + orvane.equal_to(b[7] * b[8] * b[9] + b[10], 1))
    assert all(c.penalty is not None for c in model.constraints)  # the slack variables exist
    counts = [len(g.variables)]
    converted = []
    for _ in range(2):
        converted.append(converted_terms(*convert(model, QUBO)))
        counts.append(len(g.variables))
    assert converted[1] == converted[0]
    assert counts[2] - counts[1] == counts[1] - counts[0] > 0


def chain_to_ising():
    """A Binary chain long enough for the sparse form, to an Ising objective (a partner each)."""
    x = VariableGenerator().array("Binary", 5001)
    b = np.random.default_rng(4).uniform(-1.0, 1.0, 5000)
    return Model((x[:-1] * x[1:] * b).sum()), ISING_QUADRATIC


def integer_rows_to_qubo():
    """Integer pairs and rows: encoding bits and slack variables behind the user's."""
    y = VariableGenerator().array("Integer", (200, 8), bounds=(0, 3))
    flat = y.reshape((1600,))
    pairs = flat[:-1] * flat[1:] * np.random.default_rng(5).uniform(-1.0, 1.0, 1599)
    return Model(pairs.sum(), orvane.less_equal(y, 12, axis=1)), QUBO


@pytest.mark.parametrize("make", [chain_to_ising, integer_rows_to_qubo])
def test_a_conversion_after_many_gives_the_first_again(convert, testing, make):
    """Each conversion leaves its variables in the allocator; the twelfth still gives the first's
    model term for term, through the sparse form where the first took it."""
    model, acceptable = make()
    first = convert(model, acceptable)
    for _ in range(10):
        convert(model, acceptable)
    last = convert(model, acceptable)
    assert converted_terms(*last) == converted_terms(*first)
    sparse = [testing.poly_has_sparse_form(c[0].objective) for c in (first, last)]
    assert sparse[1] == sparse[0]
    assert sparse[0] or make is integer_rows_to_qubo


@pytest.mark.parametrize("acceptable", [QUBO, ISING_QUADRATIC])
def test_variables_made_after_a_conversion_convert_as_in_a_fresh_model(convert, acceptable):
    """Variables made after a conversion come after its partners: a model over them and the older
    ones (kept as they are, or given partners) gives what the same model over one run of
    variables gives."""
    def build(converted_before):
        g = VariableGenerator()
        x = g.array("Binary", 40)
        if converted_before:
            convert(Model((x[:-1] * x[1:]).sum()), ISING_QUADRATIC)
        y = g.array("Binary", 30)
        objective = (x[:30] * y).sum() + 2 * x[35] * y[29] - y[0]
        return Model(objective, orvane.equal_to(x[:5].sum() + y[:5].sum(), 2))

    results = []
    for converted_before in (False, True):
        intermediate, entries = convert(build(converted_before), acceptable)
        results.append(converted_terms(intermediate, [])
                       + [(key.name, stored_terms(image)) for key, image in entries])
    assert results[1] == results[0]


# --- exhaustive comparison with the source ---------------------------------------------------------

def random_model(seed, with_reals):
    """A small model of every variable type, terms of degree 1 to 4, and constraints whose penalties
    need an auxiliary variable or reduction; small enough to enumerate once converted."""
    rng = random.Random(seed)
    g = VariableGenerator()
    binary = g.array("Binary", 2)
    ising = g.array("Ising", 2)
    integer = g.scalar("Integer", bounds=(0, 2))
    pool = [binary[0], binary[1], ising[0], ising[1], integer]
    if with_reals:
        pool.append(g.scalar("Real", bounds=(-0.5, 1.5)))
    objective = orvane.Poly(rng.uniform(-1, 1))
    for _ in range(5):
        term = orvane.Poly(float(rng.choice([-3, -2, -1, 1, 2, 3])))
        for v in rng.sample(pool, rng.randint(1, 3 if with_reals else 4)):
            term = term * v
        objective += term
    constraints = orvane.equal_to(binary[0] + integer, 1) + orvane.less_equal(binary[1] + integer, 2)
    if seed % 2 == 0:
        constraints += orvane.equal_to(binary[0] * binary[1] * ising[0], 1)
    return Model(objective, constraints)


@pytest.mark.filterwarnings("ignore:estimating min and max value")
@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("acceptable", [
    degrees({"Binary": "Quadratic"}),
    degrees({"Ising": "Quadratic"}),
    degrees({"Binary": "Quadratic", "Ising": "Quadratic"}),
    degrees({"Binary": "Cubic"}),
    degrees({"Binary": "HighOrder", "Ising": "HighOrder"}),
], ids=["qubo", "ising", "both", "cubic", "high"])
@pytest.mark.parametrize("method", ["Substitute", "IshikawaKZFD"])
def test_intermediate_models_match_their_source(convert, seed, acceptable, method):
    model = random_model(seed, with_reals=seed % 2 == 1)
    intermediate, entries = convert(model, acceptable, quadratization_method=method,
                                    integer_encoding_method=["Unary", "Linear", "Binary", "Default"][seed],
                                    real_encoding_method="Random4")
    assert len(intermediate.constraints) >= len(model.constraints)
    assert assert_conversion_exact(model, intermediate, entries) > 0


@pytest.mark.filterwarnings("ignore:estimating min and max value")
@pytest.mark.parametrize("acceptable", [
    degrees({"Binary": "Quadratic"}, {"Binary": "Quadratic"}, {"Binary": "Linear"}),
    degrees({"Ising": "Quadratic"}, {"Ising": "Quadratic"}, {"Ising": "Quadratic"}),
], ids=["binary", "ising"])
def test_native_left_sides_map_back(convert, testing, acceptable):
    import numpy as np
    from support.models import evaluate_rows, intermediate_points, user_values
    g = VariableGenerator()
    x = g.array("Binary", 4)
    k = g.scalar("Integer", bounds=(0, 2))
    model = Model(x[0] * x[1], orvane.equal_to(x[0] * x[1] * x[2] + k * x[3], 1) + orvane.less_equal(x[0] + k, 2))
    intermediate, entries = convert(model, acceptable)
    points = intermediate_points(intermediate)
    ids, values = user_values(entries, points)
    full = np.zeros((points.shape[0], max(ids) + 1))
    full[:, ids] = values
    for source, converted in zip(model.constraints, intermediate.constraints):
        reached = evaluate_rows(converted.conditional[0], points)
        expected = evaluate_rows(source.conditional[0], full)
        # Substituted products hold only where the substitution constraints are satisfied.
        satisfied = np.ones(points.shape[0], dtype=bool)
        for extra in list(intermediate.constraints)[len(model.constraints):]:
            satisfied &= np.isclose(evaluate_rows(extra.conditional[0], points), 0.0)
        np.testing.assert_allclose(reached[satisfied], expected[satisfied])


# --- encodings of whole polynomials, against the decoded values -----------------------------------

def decoded_value(image, bits):
    """The value of an image at an assignment {Binary id: 0/1} of its variables."""
    return value_at(image, bits)


def assert_encoding_exact(source, objective, entries, samples, rng):
    """The encoded objective, at `samples` random assignments of its Binary variables, equals the
    source at the Integer values those assignments decode to."""
    table = images(entries)
    bits = sorted({v.id for image in table.values() for v in image.variables} | {v.id for v in objective.variables}
                  | {v.id for v in source.variables if v.id not in table})
    points = np.zeros((samples, bits[-1] + 1 if bits else 0))
    points[:, bits] = rng.integers(0, 2, (samples, len(bits)))
    # The encoded objective has up to millions of terms: all samples are read in one pass.
    encoded = values_at(objective, points)
    for row, value in zip(points, encoded):
        point = {i: float(row[i]) for i in bits}
        values = {i: decoded_value(image, point) for i, image in table.items()}
        values.update({i: point[i] for i in bits if i not in values})
        expected = value_at(source, values)
        assert value == pytest.approx(expected, rel=1e-9, abs=1e-9)


def chain_of_integers(n, bounds, seed):
    rng = np.random.default_rng(seed)
    y = VariableGenerator().array("Integer", n, bounds=bounds)
    a, b = np.round(rng.uniform(-1, 1, n), 3), np.round(rng.uniform(-1, 1, n - 1), 3)
    return (y * a).sum() + (y[:-1] * y[1:] * b).sum()


def shuffled_pairs_of_integers(n, bounds, seed):
    """Random pairs over variables first met in random order, added in pieces."""
    rng = np.random.default_rng(seed)
    y = VariableGenerator().array("Integer", n, bounds=bounds)
    p = orvane.Poly()
    for _ in range(4):
        rows, cols = rng.integers(0, n, 3 * n).tolist(), rng.integers(0, n, 3 * n).tolist()
        p += (y.take(rows) * y.take(cols) * rng.integers(-3, 4, 3 * n)).sum()
    return p


@pytest.mark.parametrize("method", ["Unary", "Linear", "Binary", "Default"])
@pytest.mark.parametrize("make, n, bounds", [
    (chain_of_integers, 3000, (0, 3)),
    (chain_of_integers, 400, (-4, 9)),
    (shuffled_pairs_of_integers, 2000, (-2, 1)),
    (shuffled_pairs_of_integers, 300, (0, 20)),
])
def test_large_encodings_match_the_decoded_objective(convert, method, make, n, bounds):
    # Large enough for the expansion to run in chunks on the pool.
    source = make(n, bounds, seed=n)
    intermediate, entries = convert(Model(source), QUBO, integer_encoding_method=method)
    assert_encoding_exact(source, intermediate.objective, entries, 5, np.random.default_rng(0))


def test_large_encoding_takes_variables_in_the_order_met(convert):
    g = VariableGenerator()
    y = g.array("Integer", 3000, bounds=(0, 3))
    order = np.random.default_rng(1).permutation(3000).tolist()
    p = (y.take(order[:-1]) * y.take(order[1:])).sum()
    _, entries = convert(Model(p), QUBO, integer_encoding_method="Binary")
    met = list(dict.fromkeys(i for ids in p.as_dict() for i in ids))
    # Images in the order the terms meet their variables, their bits numbered in that order (in
    # the intermediate model's ids).
    assert [key.id for key, _ in entries] == met
    assert [sorted(v.id for v in image.variables) for _, image in entries] == [[2 * k, 2 * k + 1] for k in range(3000)]
    assert [v.name for v in g.variables[3000:3004]] == ["q_0", "q_1", "q_2", "q_3"]


@pytest.mark.parametrize("bounds", [(5, 5), (0, 0), (-3, -3), (-3, 2), (-7, -1), (-1.5, 2.5)])
@pytest.mark.parametrize("method", ["Unary", "Linear", "Binary", "Default"])
def test_small_encodings_by_brute_force(convert, bounds, method):
    g = VariableGenerator()
    y = g.array("Integer", 3, bounds=bounds)
    b = g.scalar("Binary")
    sources = [
        2 * y[0] * y[1] - y[1] * y[2] + 0.5 * y[0] + 1,
        3 * y[0] * y[1] - 3 * y[0] * y[1] + y[0] * y[0] - y[2],  # a cancellation and a square
        0 * y[0] + y[1] * b + 0.25 * y[2] * b - 0.25 * y[2] * b,  # zero coefficients
    ]
    for source in sources:
        intermediate, entries = convert(Model(source), QUBO, integer_encoding_method=method)
        assert_encoding_exact(source, intermediate.objective, entries, 40, np.random.default_rng(2))


@pytest.mark.parametrize("method", ["Unary", "Binary"])
def test_integers_in_cubic_terms(convert, method):
    g = VariableGenerator()
    y = g.array("Integer", 2, bounds=(-1, 2))
    b = g.array("Binary", 2)
    source = y[0] * y[1] * b[0] + 2 * y[0] * y[0] * y[1] - b[0] * b[1] * y[1] + 1.5
    intermediate, entries = convert(Model(source), degrees({"Binary": "HighOrder"}), integer_encoding_method=method)
    assert_encoding_exact(source, intermediate.objective, entries, 40, np.random.default_rng(3))


@pytest.mark.parametrize("method", ["Unary", "Linear", "Binary"])
def test_large_encoding_against_the_qubo_from_numpy(convert, method):
    dimod = pytest.importorskip("dimod")
    n, upper = 3000, 3
    weights = {"Unary": [1.0, 1.0, 1.0], "Linear": [1.0, 2.0], "Binary": [1.0, 2.0]}[method]
    source = chain_of_integers(n, (0, upper), seed=5)
    rng = np.random.default_rng(5)
    a, b = np.round(rng.uniform(-1, 1, n), 3), np.round(rng.uniform(-1, 1, n - 1), 3)
    intermediate, entries = convert(Model(source), QUBO, integer_encoding_method=method)
    # The bits of variable i, in the order of its image's weights.
    bits = {key.id: sorted(v.id for v in image.variables) for key, image in entries}
    bqm = dimod.BinaryQuadraticModel("BINARY")
    for i in range(n):
        for k, w in enumerate(weights):
            bqm.add_linear(bits[i][k], a[i] * w)
    for i in range(n - 1):
        for k, w in enumerate(weights):
            for m, v in enumerate(weights):
                bqm.add_quadratic(bits[i][k], bits[i + 1][m], b[i] * w * v)
    expected = {(v,): c for v, c in bqm.linear.items() if c != 0}
    expected.update({tuple(sorted(pair)): c for pair, c in bqm.quadratic.items() if c != 0})
    actual = terms(intermediate.objective)
    assert set(actual) == set(expected)
    assert all(actual[key] == pytest.approx(c, abs=1e-12) for key, c in expected.items())


# --- the encodings term by term --------------------------------------------------------------------

def conversion_digest(intermediate, entries):
    """A digest of everything a conversion gives, in stored order, coefficients to the bit."""
    import hashlib

    def text(p):
        return terms_text(p).decode()[:-1]

    parts = [text(intermediate.objective)]
    parts += [f"{text(c.conditional[0])}|{c.conditional[1:]}|{text(c.penalty)}|{c.weight.hex()}"
              for c in intermediate.constraints]
    parts += [f"{key.id}={text(image)}" for key, image in entries]
    return hashlib.sha256("\n".join(parts).encode()).hexdigest()[:16]


def mixed_pieces_of_integers(n, bounds, seed):
    """Integer pairs and squares, products with Binary variables, in random id order, added in
    pieces to a term map; a third of the pairs added again with the opposite sign (cancelling)."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    y = g.array("Integer", n, bounds=bounds)
    b = g.array("Binary", n // 4)
    p = orvane.Poly(0.5)
    for piece in range(3):
        rows, cols = rng.integers(0, n, n).tolist(), rng.integers(0, n, n).tolist()
        bits = rng.integers(0, n // 4, n).tolist()
        c = np.round(rng.uniform(-1, 1, n), 2)
        p += (y.take(rows) * y.take(cols) * c).sum() + (y.take(cols) * b.take(bits) * c[::-1]).sum()
        p -= (y.take(rows[: n // 3]) * y.take(cols[: n // 3]) * c[: n // 3]).sum()
        p += y[piece] * y[piece] - 0.25 * y[n - 1 - piece]
    return p


def squares_less_their_variables(n, bounds, seed):
    """y_i^2 - y_i + c_i y_i y_{i+1} over a chain: with bounds from 0 the linear terms of each
    square's image (the Binary squares) cancel those of -y_i, so whole rows of the expansion sum
    to zero and go."""
    rng = np.random.default_rng(seed)
    y = VariableGenerator().array("Integer", n, bounds=bounds)
    return (y * y).sum() - y.sum() + (y[:-1] * y[1:] * np.round(rng.uniform(-1, 1, n - 1), 2)).sum() + 2.0


def rows_of_integers(n, bounds, seed):
    """An objective and less_equal rows over the same variables: the expansions wait for every
    image, then run together."""
    rng = np.random.default_rng(seed)
    y = VariableGenerator().array("Integer", (n // 8, 8), bounds=bounds)
    weights = rng.integers(1, 5, (n // 8, 8))
    objective = (y[:, :-1] * y[:, 1:] * np.round(rng.uniform(-1, 1, (n // 8, 7)), 3)).sum()
    return Model(objective, orvane.less_equal(y * weights, 10, axis=1, penalty_formulation="IntegerVariable"))


def chain_ending_in_cubes(n, bounds, seed):
    """A chain whose last terms are products of three: only the walk's last chunk meets a term
    that is not a packed key, and the expansion goes through the builder."""
    rng = np.random.default_rng(seed)
    y = VariableGenerator().array("Integer", n, bounds=bounds)
    chain = (y * np.round(rng.uniform(-1, 1, n), 3)).sum() + (y[:-1] * y[1:] * np.round(rng.uniform(-1, 1, n - 1), 3)).sum()
    return chain + (y[-50:-2] * y[-49:-1] * y[-48:] * rng.integers(1, 4, 48)).sum()


def half_chain_and_a_long_row(n, bounds, seed):
    """An objective over the first half of the variables and a long linear row over all of them,
    converted after it: the row's walk meets half of its variables for the first time."""
    rng = np.random.default_rng(seed)
    y = VariableGenerator().array("Integer", n, bounds=bounds)
    half = n // 2
    objective = (y[:half - 1] * y[1:half] * np.round(rng.uniform(-1, 1, half - 1), 3)).sum()
    row = (y[::-1] * rng.integers(1, 5, n)).sum()
    return Model(objective, orvane.less_equal(row, n, penalty_formulation="LinearRelaxation"))


def chain_of_mixed_bounds(n, bounds, seed):
    """A chain through four arrays of other bounds and scalars of bounds of their own between them:
    the variables to encode come in runs of equal bounds of every length, one variable included."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    lower, upper = bounds
    pieces = []
    for k in range(4):
        pieces.append(list(g.array("Integer", n // 4, bounds=(lower - k % 2, upper + k))))
        pieces.append([g.scalar("Integer", bounds=(lower, upper + 1 + j % 3)) for j in range(1 + 5 * k)])
    y = [v for piece in pieces for v in piece]
    a, b = np.round(rng.uniform(-1, 1, len(y)), 3), np.round(rng.uniform(-1, 1, len(y) - 1), 3)
    p = orvane.Poly()
    for k in range(len(y)):
        p += a[k] * y[k]
    for k in range(len(y) - 1):
        p += b[k] * y[k] * y[k + 1]
    return p


def chain_with_a_star_and_cancellations(n, bounds, seed):
    """A chain whose products partly cancel, pairs in random order added and taken away again, and
    one variable times all the others: a row of the expansion far longer than the rest."""
    rng = np.random.default_rng(seed)
    y = VariableGenerator().array("Integer", n, bounds=bounds)
    b = np.round(rng.uniform(-1, 1, n - 1), 2)
    p = (y[:-1] * y[1:] * b).sum() + (y[1:] * y[:-1] * -b).sum() * 0.5
    p += (y * np.round(rng.uniform(-1, 1, n), 1)).sum()
    p += y[0] * y[1:].sum()
    order = rng.permutation(n)
    pairs = y.take(order[:-1].tolist()) * y.take(order[1:].tolist())
    p += (pairs * 0.25).sum()
    p -= (pairs * 0.25).sum()
    return p


def products_with_far_binaries(n, bounds, seed):
    """Integer variables times Binary ones 200 ids apart in a far larger allocator: the rows of the
    expansion lie sparse among the ids."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    b = g.array("Binary", 200 * n)
    y = g.array("Integer", n, bounds=bounds)
    spread = b.take(list(range(0, 200 * n, 200)))
    return (y * spread * np.round(rng.uniform(-1, 1, n), 3)).sum() + (y * np.round(rng.uniform(-1, 1, n), 3)).sum()


# Digests of the conversion as it was when every expansion went through a PolyBuilder's buffers; one
# thread and four (the expansion and the sum of its terms in parts on the pool) give the same.
@pytest.mark.parametrize("make, n, bounds, method, digest", [
    (chain_of_integers, 3000, (0, 3), "Unary", "69d20ffd8832d4ac"),
    (chain_of_integers, 3000, (0, 3), "Binary", "55b4ad541168edec"),
    (chain_of_integers, 500, (-4, 9), "Linear", "9c53373865c39a23"),
    (shuffled_pairs_of_integers, 2000, (-2, 1), "Default", "4f35475d79a3967b"),
    (shuffled_pairs_of_integers, 300, (0, 20), "Unary", "8a4024272d302321"),
    (mixed_pieces_of_integers, 2000, (0, 3), "Binary", "bc3ac28281ea797f"),
    (mixed_pieces_of_integers, 800, (-3, 4), "Linear", "14ffea56ee4e3127"),
    (squares_less_their_variables, 3000, (0, 3), "Unary", "c45b19b5669e27ef"),
    (squares_less_their_variables, 3000, (0, 6), "Binary", "3cc636dd01ff5715"),
    (rows_of_integers, 4000, (0, 3), "Default", "61e6ddf61eaf9569"),
    (rows_of_integers, 800, (0, 12), "Unary", "08da0e49eb1a98b2"),
    # Larger models: the walk for the variables to encode runs in chunks on the pool (from a few
    # tens of thousands of terms) and must list them as one walk does.
    (chain_of_integers, 12000, (0, 3), "Linear", "fc64d115e6e3ee8a"),
    (chain_of_integers, 40000, (0, 3), "Default", "03ed6efbb8e003bc"),
    (shuffled_pairs_of_integers, 6000, (0, 3), "Binary", "a025766e87d450a9"),
    (chain_of_integers, 8000, (-1, 1), "Unary", "d95d13dd7e1b62c7"),
    (shuffled_pairs_of_integers, 3000, (0, 3), "Binary", "931512711fb12a60"),
    (mixed_pieces_of_integers, 6000, (-3, 4), "Default", "2cd612c498ddef9e"),
    (rows_of_integers, 16000, (0, 3), "Binary", "9894f25068d7e9c0"),
    (chain_ending_in_cubes, 8000, (0, 2), "Unary", "5524260d13659535"),
    (half_chain_and_a_long_row, 20000, (0, 5), "Default", "0ff96d08dcf87174"),
    # Variables to encode in runs of equal bounds of every length, and sums in which a few rows far
    # outgrow the rest or whole products cancel.
    (chain_of_mixed_bounds, 400, (0, 3), "Binary", "a2935d1d6f04194d"),
    (chain_of_mixed_bounds, 12000, (0, 3), "Linear", "5cd9ddd9322af9c2"),
    (chain_of_mixed_bounds, 12000, (-2, 9), "Default", "70a98c26dcf54f05"),
    (chain_of_mixed_bounds, 6000, (1, 4), "Unary", "fda942cdf94ed07e"),
    (chain_with_a_star_and_cancellations, 30000, (0, 3), "Binary", "1e6684e78b6d4f28"),
    (chain_with_a_star_and_cancellations, 20000, (0, 7), "Linear", "31d54000d5d420b8"),
    (chain_with_a_star_and_cancellations, 6000, (-1, 2), "Unary", "5a4de439c8575e8c"),
    (products_with_far_binaries, 3000, (0, 3), "Binary", "ecdc128dbd482248"),
    (products_with_far_binaries, 2500, (-1, 5), "Unary", "ceca9b83b0a2638a"),
])
@pytest.mark.parametrize("threads", [1, 4])
def test_encodings_term_by_term(convert, make, n, bounds, method, digest, threads, restore_threads):
    orvane.set_num_threads(threads)
    made = make(n, bounds, seed=n)
    model = made if isinstance(made, Model) else Model(made)
    assert conversion_digest(*convert(model, QUBO, integer_encoding_method=method)) == digest


def constraints_alone(later):
    """A model whose objective is a constant: equalities and inequalities over 40 Binary variables
    and 12 variables of type `later` made after them, some rows mixing both."""
    rng = np.random.default_rng(3)
    g = orvane.VariableGenerator()
    x = g.array("Binary", 40)
    y = g.array(later, 12, **({"bounds": (0, 3)} if later == "Integer" else {}))
    constraints = orvane.ConstraintList()
    for group in rng.permutation(40).reshape(-1, 8).tolist():
        constraints += orvane.equal_to(x.take(group).sum(), 1)
    for k in range(0, 12, 4):
        mixed = (x.take(rng.choice(40, 6, replace=False).tolist()) * rng.integers(1, 4, 6)).sum() + y[k:k + 4].sum()
        constraints += orvane.less_equal(mixed, 5.0)
    return Model(orvane.Poly(), constraints * 2.0)


@pytest.mark.parametrize("later, target, expected", [
    ("Ising", "Binary", "1d251fc4efc2ec63"),
    ("Ising", "Ising", "a0fdd532d296d781"),
    ("Integer", "Binary", "3d169abf67aa07bd"),
    ("Integer", "Ising", "2ccbdfd78e2f69fa"),
])
def test_constraints_alone_read_the_types_of_their_own_variables(convert, later, target, expected):
    converted = convert(constraints_alone(later), AcceptableDegrees(objective={target: "Quadratic"}))
    assert conversion_digest(*converted) == expected


# --- squares of quadratic left sides ---------------------------------------------------------------

def quadratic_left_side(relation, n=20, seed=1):
    """A model with one constraint over n Binary variables whose left side is quadratic, so that
    its penalty is a square of degree four made on the pool: an inequality of real coefficients
    (a Real slack), an equality, and an inequality of integer coefficients (an Integer slack)."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array("Binary", n)
    if relation == "integer inequality":
        left = x @ np.triu(rng.integers(-3, 4, (n, n)).astype(float), 1) @ x + rng.integers(-3, 4, n).astype(float) @ x
        return Model(x.sum(), orvane.less_equal(left, 5.0))
    left = x @ np.triu(rng.uniform(-1, 1, (n, n)), 1) @ x + rng.uniform(-1, 1, n) @ x + 0.75
    relate = orvane.less_equal if relation == "inequality" else orvane.equal_to
    return Model(x.sum(), relate(left, 1.0))


@pytest.mark.parametrize("relation, expected", [
    ("inequality", "73492dfe556b13de"),
    ("equality", "dfefa44875e8741a"),
    ("integer inequality", "c0818b14b5220424"),
])
def test_squared_quadratic_left_sides_convert_alike_on_every_thread_count(convert, relation, expected,
                                                                          restore_threads):
    """The square's terms merge in the order and with the sums of one thread, whether its rows
    are cut into chunks or not."""
    digests = set()
    for threads in (1, 2, 3, 0):
        orvane.set_num_threads(threads)
        model = quadratic_left_side(relation)
        orvane.set_seed(5)
        digests.add(conversion_digest(*convert(model, ISING_QUADRATIC)))
    assert digests == {expected}
