"""save_qplib: the exact QPLIB text of models (problem type letters, doubled quadratic entries,
constraint bounds shifted by the left side's constant, variable bounds and types, names), the
same text written to memory, the checks that refuse a model before the file is touched, and the
warnings about bounds that QPLIB reads as infinity."""

import pytest

import orvane
from orvane import Model, Poly
from support.model_files import saved_text, warning_texts

FULL_TEXT = """\
! -------------------
! problem information
! -------------------

# problem name
Orvane

# problem type
QGQ

# problem sense
minimize

# number of variables
3

# number of constraints
4

! ------------------
! objective function
! ------------------

# quadratic terms
2
2 1 6
3 3 3

# linear terms
0
2
1 -1
3 2

# constant
4

! -----------
! constraints
! -----------

# quadratic terms
1
2 3 2 4

# linear terms
6
1 1 1
1 2 1
2 1 1
3 3 1
4 1 1
4 2 2

# infinity value
1.0e+20

# lower bounds
-2.0e+20
3
2 -1
3 2
4 1

# upper bounds
2.0e+20
3
1 3
3 2
4 5

! ------
! bounds
! ------

# lower bounds
-2.0e+20
1
2 -2

# upper bounds
2.0e+20
2
2 5
3 7.5

! --------------
! variable types
! --------------

# variable types
0
2
1 2
2 1

! ---------------
! starting points
! ---------------

# starting point for variables
0
0

# starting point for Lagrange multipliers
0
0

# starting point for dual variables
0
0

! -----------------------------
! variable and constraint names
! -----------------------------

# variable names
3
1 x
2 n
3 r

# constraint names
2
1 c1
3 eq
"""


@pytest.fixture
def full_model(gen):
    x = gen.scalar("Binary", name="x")
    n = gen.scalar("Integer", bounds=(-2, 5), name="n")
    r = gen.scalar("Real", bounds=(None, 7.5), name="r")
    constraints = (orvane.less_equal(x + n, 3, "c1") + orvane.greater_equal(2 * n * r + x, -1)
                   + orvane.equal_to(r + 1, 3, "eq") + orvane.clamp(x + 2 * n, (1, 5)))
    return Model(3 * x * n + 1.5 * r * r - x + 2 * r + 4, constraints)


def test_full_text(tmp_path, full_model):
    assert saved_text(tmp_path, full_model, "qplib") == FULL_TEXT


def test_text_in_memory_is_the_file_text(testing, full_model):
    assert testing.qplib_text(full_model) == FULL_TEXT


def test_model_without_constraints(tmp_path, gen):
    x = gen.scalar("Real", name="x")
    text = saved_text(tmp_path, Model(x), "qplib")
    assert "# problem type\nLCN\n" in text
    assert "# number of constraints" not in text
    assert "! -----------\n! constraints\n! -----------\n\n# infinity value\n1.0e+20\n\n! ------\n! bounds\n" in text
    assert "Lagrange" not in text
    assert text.endswith("# constraint names\n0\n")


def test_constant_objective(tmp_path):
    text = saved_text(tmp_path, Model(Poly(2.5)), "qplib")
    assert "# problem type\nLGN\n" in text
    assert "# number of variables\n0\n\n" in text
    assert "# linear terms\n0\n0\n\n# constant\n2.5\n" in text
    assert "# lower bounds\n-2.0e+20\n0\n\n# upper bounds\n2.0e+20\n0\n" in text
    assert "# variable types\n0\n0\n" in text


@pytest.mark.parametrize("types, letter, block", [
    (["Binary"], "B", None),
    (["Real"], "C", "bounds"),
    (["Integer"], "I", "bounds"),
    (["Integer", "Binary"], "I", "bounds for integer and binary problem"),
    (["Real", "Binary"], "M", "bounds"),
    (["Real", "Integer"], "G", "bounds"),
])
def test_variable_letter_and_bounds_block(tmp_path, gen, types, letter, block):
    variables = [gen.scalar(t) for t in types]
    text = saved_text(tmp_path, Model(orvane.sum(variables)), "qplib")
    assert f"# problem type\nL{letter}N\n" in text
    if block is None:
        assert "bounds" not in text
    else:
        assert f"! {block}\n" in text
    assert ("variable types" in text) == (letter in "MG")


def test_binary_bounds_in_an_integer_problem(tmp_path, gen):
    b = gen.scalar("Binary", name="b")
    n = gen.scalar("Integer", bounds=(None, 4), name="n")
    text = saved_text(tmp_path, Model(b + n), "qplib")
    assert ("! -------------------------------------\n! bounds for integer and binary problem\n"
            "! -------------------------------------\n\n# lower bounds\n-2.0e+20\n1\n1 0\n\n"
            "# upper bounds\n2.0e+20\n2\n1 1\n2 4\n\n") in text


def test_quadratic_entries_are_doubled(tmp_path, gen):
    x, y = gen.array("Real", 2)
    z = gen.scalar("Integer", name="z")
    text = saved_text(tmp_path, Model(3 * x * y + 1.5 * z * z), "qplib")
    assert "# quadratic terms\n2\n2 1 6\n3 3 3\n\n" in text


@pytest.mark.parametrize("constraint, lower, upper", [
    (lambda x: orvane.less_equal(x + 1, 3), None, "1 2"),
    (lambda x: orvane.greater_equal(x + 1, 3), "1 2", None),
    (lambda x: orvane.equal_to(x + 1, 3), "1 2", "1 2"),
    (lambda x: orvane.clamp(x + 2, (1, 5)), "1 -1", "1 3"),
    (lambda x: orvane.less_equal(x, 1e20), None, "1 1e+20"),
])
@pytest.mark.filterwarnings("ignore:1 constraint")
def test_constraint_bounds(tmp_path, gen, constraint, lower, upper):
    x = gen.scalar("Real", name="x")
    text = saved_text(tmp_path, Model(x, constraint(x)), "qplib")
    lower_block = f"# lower bounds\n-2.0e+20\n{int(lower is not None)}\n" + (f"{lower}\n" if lower else "")
    upper_block = f"# upper bounds\n2.0e+20\n{int(upper is not None)}\n" + (f"{upper}\n" if upper else "")
    assert f"# infinity value\n1.0e+20\n\n{lower_block}\n{upper_block}\n" in text


def test_constraint_names_by_position(tmp_path, gen):
    x = gen.array("Real", 5, name="x")
    labels = ["", "second", "", "", "fifth"]
    constraints = orvane.less_equal(x[0], 1, labels[0])
    for k in range(1, 5):
        constraints = constraints + orvane.less_equal(x[k], 1, labels[k])
    text = saved_text(tmp_path, Model(orvane.sum(x), constraints), "qplib")
    assert text.endswith("# constraint names\n2\n2 second\n5 fifth\n")


def test_unused_ids_count_as_variables(tmp_path, gen):
    x = gen.array("Real", 10, name="x")
    text = saved_text(tmp_path, Model(x[9]), "qplib")
    assert "# number of variables\n10\n" in text
    assert "# linear terms\n0\n1\n10 1\n" in text
    assert "# variable names\n1\n10 x_9\n" in text


def test_name_errors(tmp_path, gen):
    a = gen.scalar("Real", name="#a")
    b = gen.scalar("Real", name="b c")
    c = gen.scalar("Real", name="ok!")
    path = tmp_path / "m.qplib"
    path.write_text("old content")
    with pytest.raises(RuntimeError) as error:
        orvane.save_qplib(Model(a + b + c, orvane.less_equal(a, 1, "%label")), path)
    assert str(error.value) == (
        "QPLIB format validation failed. Please rename the following:\n"
        '  - Variable name starts with a character that QPLIB format forbids there: "#a"\n'
        '  - Variable name contains whitespace/control character(s) at position [1]: "b c"\n'
        '  - Constraint label starts with a character that QPLIB format forbids there: "%label"')
    assert path.read_text() == "old content"
    many = gen.array("Real", 60, name="!v")
    with pytest.raises(RuntimeError) as error:
        orvane.save_qplib(Model(orvane.sum(many)), path)
    assert str(error.value).endswith("\n... and 10 more errors omitted.")


def test_warnings(tmp_path, gen):
    x = gen.scalar("Real", bounds=(None, 1e25), name="x")
    y = gen.scalar("Real", bounds=(-1e20, None), name="x")
    c = orvane.less_equal(x + y, 1e20)
    c.weight = 3.0
    texts = warning_texts(lambda: orvane.save_qplib(Model(x + y, c + orvane.clamp(x, (-1e21, 0))), tmp_path / "m.qplib"))
    assert texts == [
        "Some variables have duplicate names, which may result in saving an incorrect model:\n"
        '  - variables 0, 1 share the name "x".',
        f"Some constraints have a non-default weight, which will be ignored:\n  - 0: {c}",
        "2 constraint(s) have a bound whose absolute value reaches 1e+20, which QPLIB reads as infinity. Reading "
        "this file back drops the bound, or fails when the sign of the bound makes the constraint impossible to "
        "satisfy. Narrow the bound, or drop the constraint",
        "2 variable(s) have a bound whose absolute value reaches 1e+20, which QPLIB reads as infinity. Reading this "
        "file back drops the bound, or fails when the bound is a lower bound. Narrow the bound, or drop it and "
        "write no bound at all",
    ]
    text = (tmp_path / "m.qplib").read_text()
    assert "1 1e+20\n" in text and "1 1e+25\n" in text
