"""save_lp: the exact LP text of models (objective and row forms, constants, quadratic blocks,
between constraints, bound lines, type lists, long lines), the checks that refuse a model before
the file is touched, and the warnings about names and weights."""

import math
import random

import pytest

import orvane
from orvane import Model, Poly
from support.brute_force import minimize
from support.lp_solvers import gurobi_reading, highs_reading
from support.model_files import names_of, saved_text, warning_texts

EMPTY_SECTIONS = "Subject To\nBounds\nBinaries\nGenerals\nEnd\n"


@pytest.fixture
def xyz(gen):
    return gen.scalar("Real", name="x"), gen.scalar("Real", name="y"), gen.scalar("Integer", name="z")


def test_empty_model(tmp_path):
    # An empty objective line: a number alone would be a variable of that name to Gurobi.
    assert saved_text(tmp_path, Model()) == "Minimize\n\n" + EMPTY_SECTIONS


def test_binary_variable(tmp_path, gen):
    x = gen.scalar("Binary", name="x")
    assert saved_text(tmp_path, Model(x)) == "Minimize\n1 x\nSubject To\nBounds\n0 <= x <= 1\nBinaries\nx\nGenerals\nEnd\n"


@pytest.mark.parametrize("objective, line", [
    (lambda x, y, z: Poly(3), "3 Constant"),
    (lambda x, y, z: Poly(-3), "- 3 Constant"),
    (lambda x, y, z: x + 3, "1 x + 3 Constant"),
    (lambda x, y, z: x - 3, "1 x - 3 Constant"),
    (lambda x, y, z: -2 * x, "- 2 x"),
    (lambda x, y, z: -x * y, " [ - 2 x * y ] / 2"),
    (lambda x, y, z: 2 * x * y, " [ 4 x * y ] / 2"),
    (lambda x, y, z: 2 * x - 3 * y + 4 * x * y - z * z + 5, "2 x - 3 y + [ 8 x * y - 2 z * z ] / 2 + 5 Constant"),
    (lambda x, y, z: 0.5 * x + 1e-4 * y + 100000 * z, "0.5 x + 1e-04 y + 1e+05 z"),
])
def test_objective_line(tmp_path, xyz, objective, line):
    # The objective constant is the coefficient of a variable that the bounds fix to 1, last.
    text = saved_text(tmp_path, Model(objective(*xyz)))
    lines = text.split("\n")
    assert lines[1] == line
    bounds = lines[lines.index("Bounds") + 1:lines.index("Binaries")]
    has_constant = line.endswith("Constant")
    assert bounds.count("Constant = 1") == has_constant
    assert bounds[-1] == "Constant = 1" or not has_constant


@pytest.mark.parametrize("taken, name", [
    (["Constant"], "Constant_1"),
    (["Constant", "Constant_1", "Constant_3"], "Constant_2"),
    (["constant", "Constants"], "Constant"),
])
def test_objective_constant_takes_a_name_no_variable_has(tmp_path, gen, taken, name):
    variables = [gen.scalar("Real", name=n) for n in taken]
    text = saved_text(tmp_path, Model(sum(variables[1:], start=variables[0]) + 2))
    lines = text.split("\n")
    if "Constant" in taken:
        assert lines.pop(0) == f"\\ Objective constant: {name}"
    assert lines[1].endswith(f" + 2 {name}")
    assert lines[lines.index("Binaries") - 1] == f"{name} = 1"


def test_objective_constant_needs_allow_constant(tmp_path, xyz):
    x = xyz[0]
    with pytest.raises(RuntimeError, match="^Objective function should not contain a constant$"):
        orvane.save_lp(Model(x + 3), tmp_path / "m.lp", allow_constant=False)
    assert saved_text(tmp_path, Model(x), allow_constant=False).split("\n")[1] == "1 x"


@pytest.mark.parametrize("constraint, rows", [
    (lambda x, y, z: orvane.less_equal(x + y, 3, "c1"), ["c1: 1 x + 1 y <= 3"]),
    (lambda x, y, z: orvane.less_equal(x + 3, 5), ["1 x <= 2"]),
    (lambda x, y, z: orvane.less_equal(Poly(3), 5), ["0 <= 2"]),
    (lambda x, y, z: orvane.greater_equal(x - y, -1), ["1 x - 1 y >= -1"]),
    (lambda x, y, z: orvane.equal_to(x + 2 * y + 1, 3, "e"), ["e: 1 x + 2 y = 2"]),
    (lambda x, y, z: orvane.less_equal(-x * y, 0), [" [ - 1 x * y ] <= 0"]),
    (lambda x, y, z: orvane.less_equal(x * y, 1, "c"), ["c:  [ 1 x * y ] <= 1"]),
    (lambda x, y, z: orvane.less_equal(x + 2 * x * y, 1), ["1 x + [ 2 x * y ] <= 1"]),
    (lambda x, y, z: orvane.clamp(x + y, (1, 2), "r"), ["r_l: 1 x + 1 y >= 1", "r_r: 1 x + 1 y <= 2"]),
    (lambda x, y, z: orvane.clamp(x + y, (1, 2)), ["1 x + 1 y >= 1", "1 x + 1 y <= 2"]),
])
def test_rows(tmp_path, xyz, constraint, rows):
    text = saved_text(tmp_path, Model(xyz[0], constraint(*xyz)))
    lines = text.split("\n")
    assert lines[2] == "Subject To"
    assert lines[3:3 + len(rows)] == rows
    assert lines[3 + len(rows)] == "Bounds"


def test_bound_lines_and_type_lists(tmp_path, gen):
    r = gen.scalar("Real", name="r")
    lo = gen.scalar("Real", bounds=(-5, None), name="lo")
    up = gen.scalar("Real", bounds=(None, 7), name="up")
    n = gen.scalar("Integer", bounds=(0, 10), name="n")
    m = gen.scalar("Integer", name="m")
    b = gen.array("Binary", 2, name="b")
    unused = gen.scalar("Real", name="unused")  # noqa: F841  (not in the model, not written)
    text = saved_text(tmp_path, Model(r + lo + up + n + m + b[0] + b[1]))
    assert text == ("Minimize\n1 r + 1 lo + 1 up + 1 n + 1 m + 1 b_0 + 1 b_1\nSubject To\nBounds\n"
                    "r free\nlo >= -5\n-inf <= up <= 7\n0 <= n <= 10\nm free\n0 <= b_0 <= 1\n0 <= b_1 <= 1\n"
                    "Binaries\nb_0 b_1\nGenerals\nn m\nEnd\n")


def test_long_lines_break_between_tokens(tmp_path, gen):
    x = gen.array("Real", 3000, name="variable_with_a_long_name")
    objective = orvane.sum(x) + orvane.sum(x[:500] * x[1:501])
    path = tmp_path / "long.lp"
    orvane.save_lp(Model(objective), path)
    text = path.read_text()
    lines = text.split("\n")
    assert max(len(line) for line in lines) <= 999
    assert len(lines) > 100
    # A break stands where a space separates two tokens: the line ends with that space.
    assert all(line.endswith(" ") for line in lines[1:5])
    model, _ = orvane.load_lp(path)
    assert names_of(model.objective) == names_of(objective)


def test_names_and_labels_are_written_unchanged(tmp_path, gen):
    x = gen.scalar("Real", name="q_{0,1}")
    y = gen.scalar("Real", name="\u00e9t\u00e9")
    text = saved_text(tmp_path, Model(x + y, orvane.less_equal(x, 1, "row[\u00e9]".replace("[", "(").replace("]", ")"))))
    assert "q_{0,1}" in text and "\u00e9t\u00e9" in text and "row(\u00e9): 1 q_{0,1} <= 1" in text


# --- what other solvers read -----------------------------------------------------------------------

def assert_read_alike(path, model, optimum):
    """Gurobi, HiGHS and load_lp read the file as `model`: Gurobi with the objective constant as its
    constant, HiGHS with it as the coefficient of a column fixed to 1, both to `optimum`; neither
    makes a column of a number. An `optimum` of None stands for a model without a feasible point."""
    names = {v.name for v in model.variables}
    constant = model.objective.as_dict().get((), 0.0)
    gurobi = gurobi_reading(path)
    assert set(gurobi.columns) == names
    assert gurobi.constant == constant
    highs = highs_reading(path)
    extra = {name: bounds for name, bounds in highs.columns.items() if name not in names}
    assert extra == ({"Constant": (1.0, 1.0)} if constant else {})
    expected = math.nan if optimum is None else optimum
    assert gurobi.optimum == pytest.approx(expected, nan_ok=True)
    assert highs.optimum == pytest.approx(expected, nan_ok=True)
    loaded, _ = orvane.load_lp(path)
    assert names_of(loaded.objective) == names_of(model.objective)


def nonnegative_pair(gen):
    return gen.array("Real", 2, bounds=(0, None), name="x")


@pytest.mark.parametrize("make, optimum", [
    (lambda x: Model(x[0] + 2 * x[1] + 3, orvane.greater_equal(x[0] + x[1], 1)), 4.0),
    (lambda x: Model(x[0] + 2 * x[1] - 3, orvane.greater_equal(x[0] + x[1], 1)), -2.0),
    (lambda x: Model(Poly(0.0), orvane.greater_equal(x[0] + x[1], 1)), 0.0),
    (lambda x: Model(Poly(-7.5), orvane.less_equal(x[0], 1)), -7.5),
    (lambda x: Model((x[0] - 1) ** 2 + 2, orvane.less_equal(x[0], 5)), 2.0),
    (lambda x: Model(), 0.0),
    (lambda x: Model(Poly(3.0)), 3.0),
], ids=["constant", "negative-constant", "empty", "constant-alone", "quadratic-and-constant", "nothing",
        "nothing-but-a-constant"])
def test_other_solvers_read_the_same_model(tmp_path, gen, make, optimum):
    model = make(nonnegative_pair(gen))
    path = tmp_path / "m.lp"
    orvane.save_lp(model, path)
    assert_read_alike(path, model, optimum)


@pytest.mark.parametrize("seed", range(12))
def test_other_solvers_find_the_brute_force_optimum(tmp_path, seed):
    # Small integer programs with objective constants: Gurobi and HiGHS read the file and find the
    # optimum that enumeration finds.
    rng = random.Random(seed)
    gen = orvane.VariableGenerator()
    variables = [gen.scalar("Binary", name=f"b{k}") if rng.random() < 0.5
                 else gen.scalar("Integer", bounds=(rng.randint(-2, 0), rng.randint(1, 3)), name=f"n{k}")
                 for k in range(rng.randint(2, 5))]
    objective = orvane.sum([rng.choice([-3, -1, 2, 5]) * v for v in variables]) + rng.choice([-4.5, 1, 2.25])
    constraints = orvane.ConstraintList([
        orvane.less_equal(orvane.sum([rng.choice([1, 2, -1]) * v for v in rng.sample(variables, 2)]), rng.randint(0, 3)),
        orvane.greater_equal(orvane.sum(variables), rng.randint(-1, 2)),
    ])
    model = Model(objective, constraints)
    best, _ = minimize(objective, variables, list(constraints))
    path = tmp_path / "m.lp"
    orvane.save_lp(model, path)
    assert_read_alike(path, model, best)


def test_a_variable_named_like_the_constant(tmp_path, gen):
    # The constant takes another name; the variable stays a variable in every reading.
    c = gen.scalar("Real", bounds=(0, 5), name="Constant")
    model = Model(-c + 3, orvane.greater_equal(c, 1))
    path = tmp_path / "m.lp"
    orvane.save_lp(model, path)
    gurobi, highs = gurobi_reading(path), highs_reading(path)
    assert gurobi.columns["Constant"] == highs.columns["Constant"] == (0.0, 5.0)
    assert gurobi.optimum == pytest.approx(-2.0) and highs.optimum == pytest.approx(-2.0)
    loaded, _ = orvane.load_lp(path)
    assert names_of(loaded.objective) == {("Constant",): -1.0, (): 3.0}


@pytest.mark.parametrize("variables, constant, marker", [
    ({"Constant": (1, 1)}, 0, "none"),
    ({"Constant": (1, 1)}, 5, "Constant_1"),
    ({"Constant": (0, 3)}, -2.5, "Constant_1"),
    ({"Constant": (1, 1), "Constant_1": (1, 1)}, 5, "Constant_2"),
    ({"Constant": (1, 1), "Constant_1": (None, None), "Constant_3": (1, 1)}, 0, "none"),
    ({"Constant_1": (1, 1)}, 5, None),
    ({"Constant_1": (1, 1), "Constant_2": (1, 1)}, 0, None),
    ({"constant": (1, 1)}, 4, None),
])
def test_variables_named_like_the_constant_read_back(tmp_path, gen, variables, constant, marker):
    # Every variable comes back with its name, type and bounds and the constant as the constant.
    # When a variable has the constant's usual name, the first line says which name holds it.
    x = gen.scalar("Real", bounds=(0, 3), name="x")
    made = [gen.scalar("Real", bounds=bounds, name=name) for name, bounds in variables.items()]
    model = Model(x + orvane.sum([(k + 2) * v for k, v in enumerate(made)]) + constant,
                  orvane.less_equal(x + made[-1], 7, "c"))
    path = tmp_path / "m.lp"
    orvane.save_lp(model, path)
    first = path.read_text().split("\n")[0]
    assert first == (f"\\ Objective constant: {marker}" if marker else "Minimize")
    loaded, generator = orvane.load_lp(path)
    assert names_of(loaded.objective) == names_of(model.objective)
    assert [(c.label, names_of(c.conditional[0])) for c in loaded.constraints] == [
        ("c", {("x",): 1.0, (made[-1].name,): 1.0})]
    assert {v.name: (v.lower_bound, v.upper_bound) for v in generator.variables} == {
        v.name: (v.lower_bound, v.upper_bound) for v in model.variables}
    # HiGHS reads the comment as a comment and the constant as a column fixed to 1.
    assert highs_reading(path).constant == 0.0


# --- refusals -------------------------------------------------------------------------------------

def test_name_errors_are_listed_in_one_message(tmp_path, gen):
    a = gen.scalar("Real", name="1x")
    b = gen.scalar("Real", name="End")
    c = gen.scalar("Real", name="a+b")
    d = gen.scalar("Real", name=".5")
    model = Model(a + b + c + d, orvane.less_equal(a, 1, "st1"))
    path = tmp_path / "m.lp"
    path.write_text("old content")
    with pytest.raises(RuntimeError) as error:
        orvane.save_lp(model, path)
    assert str(error.value) == (
        "LP format validation failed. Please rename the following:\n"
        '  - Variable name starts with a number: "1x"\n'
        '  - Variable name is a reserved word in LP format: "End"\n'
        '  - Variable name contains forbidden character(s) in LP format at position [1]: "a+b"\n'
        '  - Variable name starts with a number: ".5"\n'
        '  - Constraint label starts with a reserved word in LP format: "st1" (matched: "st")')
    assert path.read_text() == "old content"


def test_at_most_fifty_errors_are_listed(tmp_path, gen):
    x = gen.array("Real", 53, name="1x")
    with pytest.raises(RuntimeError) as error:
        orvane.save_lp(Model(orvane.sum(x)), tmp_path / "m.lp")
    lines = str(error.value).split("\n")
    assert len(lines) == 52
    assert lines[50] == '  - Variable name starts with a number: "1x_{49}"'
    assert lines[51] == "... and 3 more errors omitted."


def test_warnings_do_not_stop_the_save(tmp_path, gen):
    x = gen.scalar("Real", name="subject")
    y = gen.scalar("Real", name="total")
    d = gen.array("Real", 7, name="d")
    for v in d:
        v.name = "dup"
    c = orvane.less_equal(x + y, 1)
    c.weight = 2.0
    model = Model(x + y + orvane.sum(d), c + orvane.less_equal(x, 3, "w"))
    path = tmp_path / "m.lp"
    texts = warning_texts(lambda: orvane.save_lp(model, path))
    assert texts == [
        "Some names contain reserved words in LP format that may cause parsing errors. Consider renaming the "
        "following:\n"
        '  - Variable name is a reserved word in LP format that may cause parsing errors: "subject"\n'
        '  - Variable name starts with a reserved word in LP format that may cause parsing errors: "total" '
        '(matched: "to")',
        "Some variables have duplicate names, which may result in saving an incorrect model:\n"
        '  - variables 2, 3, 4, 5, 6... (and 2 more) share the name "dup".',
        "Some constraints have a non-default weight, which will be ignored:\n"
        f"  - 0: {c}",
    ]
    assert path.exists()


def test_non_finite_values_are_a_value_error(tmp_path, gen):
    x = gen.scalar("Real", name="x")
    model = Model(float("inf") * x, orvane.less_equal(x, float("nan"), "c") + orvane.clamp(x, (float("-inf"), 2)))
    with pytest.raises(ValueError) as error:
        orvane.save_lp(model, tmp_path / "m.lp")
    assert str(error.value) == (
        "LP format validation failed. Give a finite value in each of the following, or drop the constraint that "
        "needs no bound:\n"
        "  - The objective function has a coefficient that is NaN or infinity\n"
        "  - c: the bound is NaN or infinity\n"
        "  - 1: the bound is NaN or infinity")


def test_reserved_words_at_line_start_are_refused(tmp_path, gen):
    # Every name that the reader would take for a keyword is refused, so what is written reads back.
    for name in ["min", "MAXIMUM", "bin", "Generals", "semi", "free", "inf", "nan", "st", "s.t.x", "End", "bounds"]:
        v = gen.scalar("Real", name=name)
        with pytest.raises(RuntimeError, match="LP format validation failed"):
            orvane.save_lp(Model(v), tmp_path / "m.lp")


def test_what_is_written_reads_back(tmp_path, gen):
    x = gen.scalar("Real", name="x")
    y = gen.scalar("Integer", bounds=(-3, 4), name="y")
    b = gen.scalar("Binary", name="b")
    model = Model(3 * x * y - b + 2.5, orvane.less_equal(x + y, 3, "c") + orvane.equal_to(x - b, 0))
    path = tmp_path / "m.lp"
    orvane.save_lp(model, path)
    loaded, gen = orvane.load_lp(path)
    assert names_of(loaded.objective) == names_of(model.objective)
    assert [(c.label, names_of(c.conditional[0]), c.conditional[1:]) for c in loaded.constraints] == [
        ("c", {("x",): 1.0, ("y",): 1.0}, ("LE", 3.0)), ("", {("x",): 1.0, ("b",): -1.0}, ("EQ", 0.0))]
    assert {v.name: (v.type.name, v.lower_bound, v.upper_bound) for v in gen.variables} == {
        "x": ("Real", None, None), "y": ("Integer", -3.0, 4.0), "b": ("Binary", None, None)}
