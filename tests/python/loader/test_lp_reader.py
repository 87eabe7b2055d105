"""load_lp: the model that an LP text describes (variable types and ids, objective, bounds, rows,
bound constraints of binary variables, penalty formulations) and the positioned messages of
texts that describe no model."""

import math
import random

import gurobipy
import highspy
import numpy as np
import pytest

import orvane
from support.lp_solvers import highs_model, write_with_gurobi
from support.model_files import constraint_rows, error_of, load_text, names_of, variable_table


def positioned(path, line, column, message, source, marker):
    return f"{path}:{line}:{column}:\n{message}\n{source}\n{marker}"


@pytest.fixture
def lp_path(tmp_path):
    return tmp_path / "model.lp"


# --- variables, objective and ids ----------------------------------------------------------------

def test_a_text_without_objective_has_an_empty_objective(tmp_path):
    model, gen = load_text(tmp_path, "subject to\n c: x + y <= 1\nend\n")
    assert names_of(model.objective) == {}
    assert constraint_rows(model) == [("c", "LE", {("x",): 1.0, ("y",): 1.0}, 1.0)]


def test_maximize_is_stored_negated(tmp_path):
    model, _ = load_text(tmp_path, "maximize\n obj: 2 x + 3 y\nend\n")
    assert names_of(model.objective) == {("x",): -2.0, ("y",): -3.0}


def test_ids_follow_objective_then_bounds_then_rows(tmp_path):
    _, gen = load_text(tmp_path, "min\n x + y\nst\n w >= 1\nbounds\n z <= 4\nend\n")
    assert [(v.id, v.name) for v in gen.variables] == [(0, "x"), (1, "y"), (2, "z"), (3, "w")]


def test_type_sections(tmp_path):
    _, gen = load_text(tmp_path, "min\n x + y\nbinaries\n x unused\ngenerals\n y\nend\n")
    assert variable_table(gen) == {"x": ("Binary", None, None), "y": ("Integer", 0.0, None)}
    _, gen = load_text(tmp_path, "min\n x\nbinaries\n x\ngenerals\n x\nend\n")
    assert variable_table(gen)["x"][0] == "Integer"
    _, gen = load_text(tmp_path, "min\n x\ngenerals\n x\nbinaries\n x\nend\n")
    assert variable_table(gen)["x"][0] == "Binary"


def test_semi_continuous_section_must_be_empty(tmp_path, lp_path):
    load_text(tmp_path, "min\n x\nsemis\nend\n")
    assert error_of(tmp_path, "min\n x\nsemis\n y\nend\n") == positioned(
        lp_path, 3, 1, "semi-conti section must be empty", "semis", "^^^^^")


def test_a_name_only_in_bounds_makes_a_variable(tmp_path):
    model, gen = load_text(tmp_path, "min\n x\nbounds\n z <= 4\nend\n")
    assert variable_table(gen) == {"x": ("Real", 0.0, None), "z": ("Real", 0.0, 4.0)}
    assert names_of(model.objective) == {("x",): 1.0}


@pytest.mark.parametrize("expression, expected", [
    ("3 x1 + 2 x2 - x3", {("x1",): 3.0, ("x2",): 2.0, ("x3",): -1.0}),
    ("[ x ^ 2 + 2 x * y ] / 2", {("x", "x"): 0.5, ("x", "y"): 1.0}),
    ("x ^ 0 + y ^ 2 ^ 3", {(): 1.0, ("y",) * 8: 1.0}),
    ("2 ^ 3 * x", {("x",): 8.0}),
    ("- x - - 3", {("x",): -1.0, (): 3.0}),
    ("x * x * y / 4", {("x", "x", "y"): 0.25}),
    ("x - x + 1e-11", {}),
    ("3 [ x + 1 ] ^ 2", {("x", "x"): 3.0, ("x",): 6.0, (): 3.0}),
    ("[ -2 ] ^ 2 + x", {("x",): 1.0, (): 4.0}),
    ("x - -2 ^ 2", {("x",): 1.0, (): 4.0}),
    ("3 * -2 ^ 2 * x", {("x",): -12.0}),
])
def test_objective_expressions(tmp_path, expression, expected):
    model, _ = load_text(tmp_path, f"min\n {expression}\nend\n")
    assert names_of(model.objective) == pytest.approx(expected)


# A number with its own minus sign before "^" reads as "- 2 ^ 2" wherever it stands in a sum.
@pytest.mark.parametrize("objective, expected", [
    ("-2 ^ 2 + x", {("x",): 1.0, (): -4.0}),
    ("x -2 ^ 2", {("x",): 1.0, (): -4.0}),
    ("x + -2 ^ 2", {("x",): 1.0, (): -4.0}),
    ("x - 2 ^ 2", {("x",): 1.0, (): -4.0}),
    ("x + [ -2 ^ 2 * x * y + x ^ 2 ] / 2", {("x",): 1.0, ("x", "y"): -2.0, ("x", "x"): 0.5}),
    ("x + [ x ^ 2 -2 ^ 2 * x * y ] / 2", {("x",): 1.0, ("x", "y"): -2.0, ("x", "x"): 0.5}),
])
def test_a_signed_number_before_a_power_reads_the_same_wherever_it_stands(tmp_path, objective, expected):
    model, _ = load_text(tmp_path, f"min\n obj: {objective}\nend\n")
    assert names_of(model.objective) == pytest.approx(expected)


def test_powers_of_binary_variables_reduce(tmp_path):
    model, _ = load_text(tmp_path, "min\n x ^ 9223372036854775808 + [ x + y ] ^ 3\nbinaries\n x y\nend\n")
    assert names_of(model.objective) == {("x",): 2.0, ("y",): 1.0, ("x", "y"): 6.0}


@pytest.mark.parametrize("objective", ["", " obj:", " \\ no term\n"])
@pytest.mark.parametrize("follows", ["Subject To\n c: x >= 1\n", "Bounds\n x <= 2\n", "End\n", ""])
def test_an_objective_without_terms(tmp_path, objective, follows):
    model, _ = load_text(tmp_path, f"Minimize\n{objective}\n{follows}")
    assert names_of(model.objective) == {}


# --- the objective constant ------------------------------------------------------------------------

@pytest.mark.parametrize("sense, objective, bounds, expected", [
    ("Minimize", "x + 3 Constant", "Constant = 1", {("x",): 1.0, (): 3.0}),
    ("Minimize", "- 2.5 Constant + x", " Constant = 1", {("x",): 1.0, (): -2.5}),
    ("Minimize", "x + [ 2 x * Constant ] / 2 + 3 Constant", "Constant = 1", {("x",): 2.0, (): 3.0}),
    ("Minimize", "x + 3 Constant", "1 <= Constant <= 1", {("x",): 1.0, (): 3.0}),
    ("Minimize", "x + 3 Constant", "Constant >= 1\nConstant <= 1", {("x",): 1.0, (): 3.0}),
    ("Maximize", "x + 3 Constant", "Constant = 1", {("x",): -1.0, (): -3.0}),
    ("Minimize", "x + 3", "", {("x",): 1.0, (): 3.0}),
    ("Minimize", "x", "Constant = 1", {("x",): 1.0}),
])
def test_the_constant_that_the_bounds_fix_is_the_objective_constant(tmp_path, sense, objective, bounds, expected):
    # The constant as Gurobi writes it reads as the constant, with no variable made for it; the
    # bare number still reads as before.
    model, gen = load_text(tmp_path, f"{sense}\n {objective}\nSubject To\n c: x >= 1\nBounds\n{bounds}\nEnd\n")
    assert names_of(model.objective) == expected
    assert [v.name for v in gen.variables] == ["x"]


@pytest.mark.parametrize("text, variable", [
    ("min\n x + 3 Constant\nst\n c: x + Constant >= 1\nbounds\n Constant = 1\nend\n", ("Real", 1.0, 1.0)),
    ("min\n x + 3 Constant\nbounds\n Constant <= 1\nend\n", ("Real", 0.0, 1.0)),
    ("min\n x + 3 Constant\nbounds\n Constant = 2\nend\n", ("Real", 2.0, 2.0)),
    ("min\n x + 3 Constant\nbounds\n Constant = 1\n Constant <= 4\nend\n", ("Real", 1.0, 4.0)),
    ("min\n x + 3 Constant\nend\n", ("Real", 0.0, None)),
    ("min\n x + 3 Constant\nbounds\n Constant = 1\ngenerals\n Constant\nend\n", ("Integer", 1.0, 1.0)),
])
def test_a_constant_variable_that_is_not_the_constant(tmp_path, text, variable):
    # Named in a row or a type section, or not fixed to 1: a variable like any other.
    _, gen = load_text(tmp_path, text)
    assert variable_table(gen)["Constant"] == variable


@pytest.mark.parametrize("first_line, constant, variables", [
    ("\\ Objective constant: none\n", {("Constant",): 3.0, ("Constant_1",): 2.0}, ["x", "Constant", "Constant_1"]),
    ("\\ Objective constant: Constant_1\n", {("Constant",): 3.0, (): 2.0}, ["x", "Constant"]),
    ("\\ Objective constant: Constant_1 \r\n", {("Constant",): 3.0, (): 2.0}, ["x", "Constant"]),
    ("\\ another comment\n", {(): 3.0, ("Constant_1",): 2.0}, ["x", "Constant_1"]),
    ("", {(): 3.0, ("Constant_1",): 2.0}, ["x", "Constant_1"]),
])
def test_the_first_line_names_the_constant(tmp_path, first_line, constant, variables):
    # The writer's first line names the variable that holds the constant, or none; without it the
    # constant is the variable Constant, as Gurobi writes it.
    text = f"{first_line}min\n x + 3 Constant + 2 Constant_1\nbounds\n Constant = 1\n Constant_1 = 1\nend\n"
    model, gen = load_text(tmp_path, text)
    assert names_of(model.objective) == {("x",): 1.0, **constant}
    assert [v.name for v in gen.variables] == variables


def test_the_constant_of_a_file_that_gurobi_writes(tmp_path):
    def build(model):
        x = model.addVar(name="x")
        y = model.addVar(name="y", vtype=gurobipy.GRB.INTEGER, ub=4)
        model.setObjective(x - 2 * y + y * y + 3.5)
        model.addConstr(x + y >= 1, name="c")
    path = tmp_path / "gurobi.lp"
    write_with_gurobi(path, build)
    assert "Constant" in path.read_text()
    model, gen = orvane.load_lp(path)
    assert names_of(model.objective) == {("x",): 1.0, ("y",): -2.0, ("y", "y"): 1.0, (): 3.5}
    assert variable_table(gen) == {"x": ("Real", 0.0, None), "y": ("Integer", 0.0, 4.0)}
    assert constraint_rows(model) == [("c", "GE", {("x",): 1.0, ("y",): 1.0}, 1.0)]


# --- bounds ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("lines, expected", [
    ("", (0.0, None)),
    (" x free\n", (None, None)),
    (" -inf <= x <= 3\n", (None, 3.0)),
    (" x >= -inf\n", (None, None)),
    (" x = 3\n", (3.0, 3.0)),
    (" -2 <= x <= inf\n", (-2.0, None)),
    # A bound on two lines sets both sides; each line changes only the side it states.
    (" x >= 2\n x <= 5\n", (2.0, 5.0)),
    (" x <= 5\n x >= 2\n", (2.0, 5.0)),
    (" x free\n x <= 5\n", (None, 5.0)),
    (" x <= 5\n x free\n", (None, None)),
    (" x >= -3\n\n x <= -1\n", (-3.0, -1.0)),
    (" x <= 5\n -1 <= x <= 2\n", (-1.0, 2.0)),
])
def test_bounds_of_a_real_variable(tmp_path, lines, expected):
    _, gen = load_text(tmp_path, f"min\n x\nbounds\n{lines}end\n")
    assert variable_table(gen)["x"][1:] == expected


def test_integer_upper_below_default_lower(tmp_path, lp_path):
    text = "min\n x\nbounds\n x <= -1\ngenerals\n x\nend\n"
    assert error_of(tmp_path, text) == positioned(
        lp_path, 4, 7,
        "the upper bound (-1) should not be less than the lower bound (0)\n"
        "note: the lower bound is set to zero by default",
        " x <= -1", "      ^^")


def test_upper_below_a_lower_bound_of_an_earlier_line(tmp_path, lp_path):
    assert error_of(tmp_path, "min\n x\nbounds\n x >= 2.5\n x <= 1\nend\n") == positioned(
        lp_path, 5, 7, "the upper bound (1) should not be less than the lower bound (2.5)", " x <= 1", "      ^")
    assert error_of(tmp_path, "min\n x\nbounds\n 2 <= x <= 1\nend\n") == positioned(
        lp_path, 4, 12, "the upper bound (1) should not be less than the lower bound (2)", " 2 <= x <= 1",
        "           ^")


def test_lower_above_an_upper_bound_of_an_earlier_line_is_a_value_error(tmp_path):
    with pytest.raises(ValueError, match="^the lower bound must be less than or equal to the upper bound$"):
        load_text(tmp_path, "min\n x\nbounds\n x <= 5\n x >= 7\nend\n")


@pytest.mark.parametrize("line, message, column, marker", [
    (" x >= nan", 'lower bound of the variable "x" must not be NaN', 7, "^^^"),
    (" x <= NaN", 'upper bound of the variable "x" must not be NaN', 7, "^^^"),
    (" x >= inf", 'lower bound of the variable "x" must not be inf', 7, "^^^"),
    (" x <= -inf", 'upper bound of the variable "x" must not be negative inf', 7, "^^^^"),
    (" x = -infinity", 'upper bound of the variable "x" must not be negative inf', 6, "^^^^^^^^^"),
])
def test_refused_bound_values(tmp_path, lp_path, line, message, column, marker):
    assert error_of(tmp_path, f"min\n x\nbounds\n{line}\nend\n") == positioned(
        lp_path, 4, column, message, line, " " * (column - 1) + marker)


def test_binary_bounds_become_constraints_after_the_rows(tmp_path, testing):
    text = ("min\n a + b + c + d + e\nst\n r: a + b <= 1\nbounds\n 0 <= a <= 1\n b >= 1\n c = 0\n d = 0.5\n"
            " e >= 0.5\n e <= 0.75\nbinaries\n a b c d e\nend\n")
    model, gen = load_text(tmp_path, text, penalty_formulation="Relaxation")
    assert all(bounds == ("Binary", None, None) for bounds in variable_table(gen).values())
    assert constraint_rows(model, testing) == [
        ("r", "LE", {("a",): 1.0, ("b",): 1.0}, 1.0, "Relaxation"),
        ("", "GE", {("b",): 1.0}, 1.0, "Default"),
        ("", "LE", {("c",): 1.0}, 0.0, "Default"),
        ("", "EQ", {("d",): 1.0}, 0.5, "Default"),
        ("", "GE", {("e",): 1.0}, 0.5, "Default"),
        ("", "LE", {("e",): 1.0}, 0.75, "Default"),
    ]


def test_binary_upper_below_lower(tmp_path, lp_path):
    assert error_of(tmp_path, "min\n x\nbounds\n x <= -1\nbinaries\n x\nend\n") == positioned(
        lp_path, 4, 7, "the upper bound (-1) should not be less than the lower bound (0)", " x <= -1", "      ^^")


# --- rows -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("formulation", ["Default", "relaxation", "QUADRATICRELAXATION", orvane.PenaltyFormulation.RealVariable])
def test_rows_and_formulations(tmp_path, testing, formulation):
    text = "min\n x\nst\n a: x + y < 2\n b: x + y <= 2\n c: x - y > -1\n d: x >= 0\n e: x + 3 y = 4\nend\n"
    model, _ = load_text(tmp_path, text, penalty_formulation=formulation)
    name = formulation.name if isinstance(formulation, orvane.PenaltyFormulation) else {
        "Default": "Default", "relaxation": "Relaxation", "QUADRATICRELAXATION": "QuadraticRelaxation"}[formulation]
    xy = {("x",): 1.0, ("y",): 1.0}
    assert constraint_rows(model, testing) == [
        ("a", "LE", xy, 2.0, name), ("b", "LE", xy, 2.0, name),
        ("c", "GE", {("x",): 1.0, ("y",): -1.0}, -1.0, name), ("d", "GE", {("x",): 1.0}, 0.0, name),
        ("e", "EQ", {("x",): 1.0, ("y",): 3.0}, 4.0, "Default"),
    ]


def test_default_formulation(tmp_path, testing):
    model, _ = load_text(tmp_path, "min\n x\nst\n x <= 1\nend\n")
    assert testing.constraint_formulation(model.constraints[0]) == "Default"


# --- expression failures ----------------------------------------------------------------------------

@pytest.mark.parametrize("expression, message, column, marker", [
    (" 3 x / 0", "division by zero", 8, "^"),
    (" 3 x / 1e-11", "division by zero", 8, "^^^^^"),
    (" x / y", "rhs of division must be a number", 6, "^"),
    (" x ^ 2.5", "rhs of exponentiation must be an integer", 6, "^^^"),
    (" x ^ -1", "rhs of exponentiation must be positive", 6, "^^"),
    (" x ^ y", "rhs of exponentiation must be a number", 6, "^"),
    (" x ^ nan", "rhs of exponentiation must be an integer", 6, "^^^"),
    (" x ^ 2 ^ 64", "rhs of exponent is too large", 2, "^"),
    (" x ^ inf", "rhs of exponent is too large", 2, "^"),
    (" 2 + y ^ 2 ^ 0.5", "rhs of exponentiation must be an integer", 14, "^^^"),
    # Expansions are bounded by the length of the text.
    (" [ a + b + c + d + e + f + g + h ] ^ 40", "the expression is too large to expand", 4, "^"),
    (" x ^ 100000000", "the expression is too large to expand", 2, "^"),
    (" [ a + b + c + d + e + f + g + h ] ^ 8 * [ a + b + c + d + e + f + g + h ] ^ 8",
     "the expression is too large to expand", 4, "^"),
])
def test_expression_failures(tmp_path, lp_path, expression, message, column, marker):
    assert error_of(tmp_path, f"min\n{expression}\nend\n") == positioned(
        lp_path, 2, column, message, expression, " " * (column - 1) + marker)


def test_large_expansions_within_the_budget(tmp_path):
    model, _ = load_text(tmp_path, "min\n x ^ 1000 + [ a + b + c + d ] ^ 6\nend\n")
    assert len(model.objective.as_dict()) == 1 + 84


@pytest.mark.filterwarnings("ignore:infeasible constraint")
@pytest.mark.parametrize("text, line, column, source, marker, findings", [
    ("min\n 1e300 * 1e300 x\nend\n", 2, 2, " 1e300 * 1e300 x", " ^^^^^",
     ["  - The objective function has a coefficient that is NaN or infinity"]),
    ("min\n x\n + 2 y -inf z\nend\n", 3, 9, " + 2 y -inf z", "        ^^^",
     ["  - The objective function has a coefficient that is NaN or infinity"]),
    ("min\n x\nst\n c: nan x <= 1\n y <= inf\n z >= 1\nend\n", 4, 5, " c: nan x <= 1", "    ^^^",
     ["  - c: the left-hand side has a coefficient that is NaN or infinity", "  - 1: the bound is NaN or infinity"]),
    ("min\n x\nst\n c: x <= 1\n\n d: y <= -inf\nend\n", 6, 10, " d: y <= -inf", "         ^^^^",
     ["  - d: the bound is NaN or infinity"]),
])
def test_non_finite_coefficients_are_reported_at_the_first_of_them(tmp_path, lp_path, text, line, column, source,
                                                                    marker, findings):
    # The report lists every finding and points at the first: a NaN or infinite number, else the
    # start of the expression whose value overflowed, or the right-hand side.
    header = ("The LP file holds a value that is NaN or infinity, which Orvane cannot turn into a model. Repair the "
              "following in the file:")
    assert error_of(tmp_path, text) == positioned(lp_path, line, column, "\n".join([header] + findings), source,
                                                  marker)


@pytest.mark.parametrize("row, column, relation", [
    (" c: x + y => 2", 11, "=>"), (" x + y =< 2", 8, "=<"), (" c: x == 2", 7, "=="), (" c: x <>= 2", 7, "<>="),
])
@pytest.mark.parametrize("rows_after", [0, 20000])
def test_a_relation_that_rows_do_not_have_is_named_where_it_stands(tmp_path, lp_path, row, column, relation,
                                                                   rows_after):
    # Also in a text long enough to be lexed in pieces, and before a section that would end the rows.
    text = "min\n x\nst\n ok: x + y >= 1\n" + row + "\n" + " r: x - y <= 2\n" * rows_after + "bounds\n x <= 4\nend\n"
    message = f'unexpected relational operator "{relation}", expecting "=", "<", "<=", ">" or ">="'
    assert error_of(tmp_path, text) == positioned(lp_path, 5, column, message, row,
                                                  " " * (column - 1) + "^" * len(relation))


# --- names that are not UTF-8 ----------------------------------------------------------------------

@pytest.mark.parametrize("text, line, column, message, source, marker", [
    (b"Minimize\n x\xe9 + y\nEnd\n", 2, 2, 'the variable name "x\\xe9"', " x\\xe9 + y", " ^^"),
    (b"Minimize\n y\nSubject To\n c\xff: x + y >= 1\nEnd\n", 4, 2, 'the constraint label "c\\xff"',
     " c\\xff: x + y >= 1", " ^^"),
    (b"Minimize\n y\nSubject To\n c: y + 2 x\xc3z >= 1\nEnd\n", 4, 11, 'the variable name "x\\xc3z"',
     " c: y + 2 x\\xc3z >= 1", "          ^^^"),
    (b"Minimize\n y\nBounds\n x\xe9 <= 4\nEnd\n", 4, 2, 'the variable name "x\\xe9"', " x\\xe9 <= 4", " ^^"),
    (b"Minimize\n y\nBounds\n -1 <= x\xe9 <= 4\nEnd\n", 4, 8, 'the variable name "x\\xe9"', " -1 <= x\\xe9 <= 4",
     "       ^^"),
    (b"Minimize\n 3 x\xed\xa0\x80 ^ 2\nEnd\n", 2, 4, 'the variable name "x\\xed\\xa0\\x80"',
     " 3 x\\xed\\xa0\\x80 ^ 2", "   ^^^^"),
], ids=["objective", "label", "row", "bound", "two-sided-bound", "surrogate"])
def test_names_that_are_not_utf8_are_refused(tmp_path, lp_path, text, line, column, message, source, marker):
    # A Latin-1 file: the name is shown with its bytes escaped, where the file holds it.
    assert error_of(tmp_path, text) == positioned(lp_path, line, column, f"{message} is not valid UTF-8", source,
                                                  marker)


NAME_PIECES = [b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"_", b"\xe9", b"\x80", b"\xff", b"\xc0\xaf",
               b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2\x82", b"\xf0\x9f"]


def random_name(rng, first):
    return first + b"".join(rng.choice(NAME_PIECES) for _ in range(rng.randint(1, 3)))


def utf8_or_none(name):
    try:
        return name.decode()
    except UnicodeDecodeError:
        return None


@pytest.mark.parametrize("seed", range(4))
def test_names_load_exactly_when_python_decodes_them(tmp_path, seed):
    # Random bytes in a variable name and a label: the file loads exactly when Python's own UTF-8
    # decoder takes both, and then every text form of the model works.
    rng = random.Random(seed)
    for _ in range(30):
        name, label = random_name(rng, b"x"), random_name(rng, b"c")
        text = b"Minimize\n " + name + b" + y\nSubject To\n " + label + b": y >= 1\nEnd\n"
        decoded_name, decoded_label = utf8_or_none(name), utf8_or_none(label)
        if decoded_name is None or decoded_label is None:
            subject = "variable name" if decoded_name is None else "constraint label"
            assert f"the {subject} " in error_of(tmp_path, text)
            continue
        model, gen = load_text(tmp_path, text)
        assert [v.name for v in gen.variables] == [decoded_name, "y"]
        assert model.constraints[0].label == decoded_label
        assert decoded_name in str(model) and decoded_label in repr(model.constraints)


# --- positions -------------------------------------------------------------------------------------

def test_failure_on_the_first_byte(tmp_path, lp_path):
    assert error_of(tmp_path, "x\n") == positioned(
        lp_path, 1, 1, 'unexpected token `Ident("x")`, expecting eof', "x", "^")


def test_failure_at_the_end_of_input(tmp_path, lp_path):
    assert error_of(tmp_path, "min\n x +") == (
        f'{lp_path}:?:?:\nunexpected token `Eof()`, expecting "[", identifier or number')
    assert error_of(tmp_path, "") == f"{lp_path}:?:?:\nthe file holds no section of the LP format"


def test_positions_count_bytes_and_keep_tabs(tmp_path, lp_path):
    text = "min\n\t\u00e9 + ( x\n"
    assert error_of(tmp_path, text) == positioned(
        lp_path, 2, 7, 'unexpected token `Punct("(")`, expecting "[", identifier or number', "\t\u00e9 + ( x",
        "      ^")


def test_crlf_text_and_missing_final_line_feed(tmp_path):
    model, gen = load_text(tmp_path, "Minimize\r\n obj: x + 2 y\r\nSubject To\r\n c: x + y >= 1\r\nEnd")
    assert names_of(model.objective) == {("x",): 1.0, ("y",): 2.0}
    assert len(model.constraints) == 1


def test_keywords_only_at_line_start(tmp_path, lp_path):
    assert error_of(tmp_path, "min\n x\n bounds\n x <= 1\n") == positioned(
        lp_path, 3, 2, 'unexpected token `Ident("bounds")`, expecting eof', " bounds", " ^^^^^^")


def test_a_row_after_the_bounds_is_not_read(tmp_path, lp_path):
    assert error_of(tmp_path, "min\n x\nbounds\n x <= 1\nst\n x >= 0\n") == positioned(
        lp_path, 5, 1, 'unexpected token `Keyword("subject to")`, expecting eof', "st", "^^")


# --- files that peers write ------------------------------------------------------------------------

@pytest.mark.parametrize("text, objective, row", [
    ("x -2 y +3 z", {("x",): 1.0, ("y",): -2.0, ("z",): 3.0}, "x -1 y >= -1"),
    ("-1 x -2 y -3", {("x",): -1.0, ("y",): -2.0, (): -3.0}, "-1 x -2 y >= -1"),
    ("x -2 ^ 2 + [ x * x -4 x * y ] / 2", {("x",): 1.0, (): -4.0, ("x", "x"): 0.5, ("x", "y"): -2.0},
     "x -0.5 y -1 >= -1"),
    ("x + [ +2 x * x -6 x * y ]/2", {("x",): 1.0, ("x", "x"): 1.0, ("x", "y"): -3.0}, "[ x * y -2 y * y ] >= -1"),
])
def test_a_number_with_its_own_minus_sign_continues_a_sum(tmp_path, text, objective, row):
    # As peers write sums (x -2 y): the number's sign is a subtraction, a power included (-2 ^ 2 is
    # -4 there, as in x - 2 ^ 2), while a number that starts the sum stays a signed coefficient.
    lp = f"Minimize\n obj: {text}\nSubject To\n c: {row}\nEnd\n"
    model, _ = load_text(tmp_path, lp)
    assert names_of(model.objective) == objective
    spaced = load_text(tmp_path, lp.replace(" -", " - ").replace("+ [ +", "+ ["), name="spaced.lp")[0]
    assert constraint_rows(model) == constraint_rows(spaced)


def highs_random_model(seed, quadratic):
    """A model written by HiGHS with negative coefficients everywhere: linear with integer and binary
    columns, or quadratic (HiGHS writes Hessians of continuous models) with ranged rows, which it
    writes as two rows."""
    rng = np.random.default_rng(seed)
    highs = highspy.Highs()
    highs.setOptionValue("output_flag", False)
    n = 6
    numbers = [-3.0, -2.5, -1.0, -0.077, 0.077, 1.0, 2.0, 7.25]
    for j in range(n):
        kind = rng.integers(4) if not quadratic else rng.integers(2) * 3
        lower, upper = [(0.0, 4.0), (-highspy.kHighsInf, 3.0), (-2.0, 5.0), (0.0, highspy.kHighsInf)][rng.integers(4)]
        if kind == 1:
            highs.addBinary(name=f"b{j}")
        elif kind == 2:
            highs.addIntegral(lb=lower, ub=upper, name=f"n{j}")
        else:
            highs.addVariable(lb=lower, ub=upper, name=f"x{j}")
    costs = rng.choice(numbers, n)
    costs[1::2] = -np.abs(costs[1::2])
    highs.changeColsCost(n, np.arange(n, dtype=np.int32), costs)
    highs.changeObjectiveOffset(float(rng.choice(numbers)))
    for r in range(4):
        columns = np.sort(rng.choice(n, 3, replace=False)).astype(np.int32)
        values = rng.choice(numbers, 3)
        lower, upper = [(-highspy.kHighsInf, -1.5), (-2.0, highspy.kHighsInf), (-1.0, -1.0), (-4.0, 3.0)][r]
        highs.addRow(lower, upper, 3, columns, values)
    if quadratic:
        # Lower triangle, column by column: a diagonal entry and one below it per column.
        start, index, value = [0], [], []
        for j in range(n):
            index += [j] + ([j + 1] if j + 1 < n else [])
            value += [abs(float(rng.choice(numbers))) + 4] + ([float(rng.choice(numbers))] if j + 1 < n else [])
            start.append(len(index))
        assert highs.passHessian(n, len(index), 1, np.array(start, dtype=np.int32), np.array(index, dtype=np.int32),
                                 np.array(value)) == highspy.HighsStatus.kOk
    return highs


@pytest.mark.filterwarnings("ignore:infeasible constraint")
@pytest.mark.parametrize("quadratic", [False, True])
@pytest.mark.parametrize("seed", range(6))
def test_files_that_highs_writes_read_as_highs_reads_them(tmp_path, seed, quadratic):
    path = tmp_path / "highs.lp"
    highs_random_model(seed, quadratic).writeModel(str(path))
    objective_line = path.read_text().split("\n")[2]
    assert " -" in objective_line and ("+ [" in objective_line) == quadratic
    objective, rows, columns = highs_model(path)
    model, gen = orvane.load_lp(path)
    assert names_of(model.objective) == pytest.approx(objective, rel=1e-15)
    as_rows = []
    for label, kind, left, bound in constraint_rows(model):
        lower, upper = {"GE": (bound, math.inf), "LE": (-math.inf, bound), "EQ": (bound, bound)}[kind]
        as_rows.append((label, left, lower, upper))
    assert as_rows == rows
    table = variable_table(gen)
    assert set(table) == set(columns)
    for name, (type_name, lower, upper) in table.items():
        integral, highs_lower, highs_upper = columns[name]
        assert integral == (type_name != "Real")
        if type_name == "Binary":
            assert (highs_lower, highs_upper) == (0.0, 1.0)
        else:
            assert (lower if lower is not None else -math.inf, upper if upper is not None else math.inf) == (
                highs_lower, highs_upper)
