"""load_qplib: small QPLIB instances written inline (comment and blank lines, D exponents, every
problem type), the model they make (half-valued quadratic entries, negated maximisation,
variable types and bounds, constraints and their formulations, names), the refusals with their
messages, and texts whose counts promise more than they hold."""

import time

import pytest

from support.child_interpreter import child_outcome, memory_limited
from support.model_files import (constraint_rows, error_of, load_text, names_of, qplib_text,
                                 variable_table)

# A small instance in the library's own style: comment lines, fields followed by comments, D
# exponents and blank lines.
BOXED_QP = """\
! ---------------------------------------------
! A box-constrained QP with one linear constraint
! ---------------------------------------------
BOXQP3                          # problem name
QCL                             # problem type
minimize                        # problem sense

3                               # number of variables
1                               # number of constraints
4                               # number of quadratic terms in objective
1 1  2.0D+00
2 1 -1.0D+00
2 2  4.0
3 3  1.0
0.0                             # default value for linear coefficients in objective
2                               # number of non-default linear coefficients in objective
1  1.0
3 -2.5d-1
7.5                             # objective constant
3                               # number of non-zero linear terms in all constraints
1 1 1.0
1 2 1.0
1 3 1.0
1.0D+20                         # value for infinity
-1.0D+20                        # default left-hand-side value
0                               # number of non-default left-hand-sides
1.0                             # default right-hand-side value
0                               # number of non-default right-hand-sides
0.0                             # default variable lower bound value
0                               # number of non-default variable lower bounds
1.0                             # default variable upper bound value
1                               # number of non-default variable upper bounds
3 2.0
0.0                             # default variable primal value in starting point
0                               # number of non-default variable primal values in starting point
0.0                             # default constraint dual value in starting point
0                               # number of non-default constraint dual values in starting point
0.0                             # default variable bound dual value in starting point
0                               # number of non-default variable bound dual values in starting point
3                               # number of non-default variable names
1 a
2 b
3 c
1                               # number of non-default constraint names
1 budget
"""


def test_boxed_qp(tmp_path, testing):
    model, gen = load_text(tmp_path, BOXED_QP, "qplib", penalty_formulation="Relaxation")
    # Every listed entry stands for half its value, on the diagonal and off it.
    assert names_of(model.objective) == {("a", "a"): 1.0, ("a", "b"): -0.5, ("b", "b"): 2.0, ("c", "c"): 0.5,
                                         ("a",): 1.0, ("c",): -0.25, (): 7.5}
    assert variable_table(gen) == {"a": ("Real", 0.0, 1.0), "b": ("Real", 0.0, 1.0), "c": ("Real", 0.0, 2.0)}
    assert constraint_rows(model, testing) == [
        ("budget", "LE", {("a",): 1.0, ("b",): 1.0, ("c",): 1.0}, 1.0, "Relaxation")]


def test_binary_maximisation_is_negated(tmp_path):
    text = qplib_text("QBN", "Maximize", n=2, quadratic=[(1, 2, 2)], linear=[(1, 3)], constant=4)
    model, gen = load_text(tmp_path, text, "qplib")
    assert names_of(model.objective) == {("q_0", "q_1"): -1.0, ("q_0",): -3.0, (): -4.0}
    assert variable_table(gen) == {"q_0": ("Binary", None, None), "q_1": ("Binary", None, None)}
    assert len(model.constraints) == 0


def test_binary_diagonal_entries_are_linear(tmp_path):
    text = qplib_text("QBN", n=2, quadratic=[(1, 1, 3), (2, 1, 1), (1, 2, 1)])
    model, _ = load_text(tmp_path, text, "qplib")
    # (2, 1) and (1, 2) both add their half.
    assert names_of(model.objective) == {("q_0",): 1.5, ("q_0", "q_1"): 1.0}


def test_lower_case_type_and_default_linear_coefficient(tmp_path):
    model, gen = load_text(tmp_path, qplib_text("lcn", n=3, default_linear="2", linear=[(2, -1)]), "qplib")
    assert names_of(model.objective) == {("x_0",): 2.0, ("x_1",): -1.0, ("x_2",): 2.0}
    assert [v.name for v in gen.variables] == ["x_0", "x_1", "x_2"]


@pytest.mark.parametrize("kind", ["QC", "QCQQ", "XCL", "QXL", "QCX", "Q"])
def test_invalid_problem_type(tmp_path, kind):
    assert error_of(tmp_path, qplib_text("LCL").replace("LCL", kind, 1), "qplib") == "Invalid problem type"


@pytest.mark.parametrize("sense", ["minimise", "min", "maximizes"])
def test_invalid_problem_sense(tmp_path, sense):
    assert error_of(tmp_path, qplib_text(sense=sense), "qplib") == "Invalid problem sense"


def test_type_b_constraints_are_ignored(tmp_path):
    model, _ = load_text(tmp_path, qplib_text("QCB", n=1, quadratic=[(1, 1, 2)]), "qplib")
    assert len(model.constraints) == 0
    assert names_of(model.objective) == {("x_0", "x_0"): 1.0}


@pytest.mark.parametrize("value, expected", [
    ("2.5D-1", 0.25), ("2.5d-1", 0.25), ("1e400", 1.7976931348623157e308), ("-1e400", -1.7976931348623157e308),
    ("+3", 3.0), (".5", 0.5), ("5.", 5.0), ("1e-400", 0.0), ("7 trailing text", 7.0), ("8,9", 8.0),
])
def test_real_values(tmp_path, value, expected):
    model, _ = load_text(tmp_path, qplib_text("LCN", n=1, linear=[(1, value)]), "qplib")
    assert names_of(model.objective) == ({("x_0",): expected} if expected else {})


@pytest.mark.parametrize("value, line", [
    ("Inf", "1 Inf"), ("+inf", "1 +inf"), ("nan", "1 nan"), ("1e", "1 1e"), ("1d", "1 1e"), ("1e+", "1 1e+"),
    (".", "1 ."), ("infinity", "1 infinity"),
])
def test_unreadable_values(tmp_path, value, line):
    text = qplib_text("LCN", n=1, linear=[(1, value)])
    assert error_of(tmp_path, text, "qplib") == f'Cannot read a finite number from the line "{line}"'


def test_infinite_coefficients_are_reported(tmp_path):
    text = qplib_text("LCL", n=1, linear=[(1, "inf")], constraint_linear=[(1, 1, "-inf")], upper=("1", ()))
    assert error_of(tmp_path, text, "qplib") == (
        "The QPLIB file holds a value that is NaN or infinity, which Orvane cannot turn into a model. Repair the "
        "following in the file:\n"
        "  - The objective function has a coefficient that is NaN or infinity\n"
        "  - 0: the left-hand side has a coefficient that is NaN or infinity")


def test_blank_comment_and_crlf_lines(tmp_path):
    text = qplib_text("LCN", n=1, linear=[(1, 2)])
    lines = text.split("\n")
    spaced = "\n".join(f"{line}\n\n   \t \n% comment\n  ! another\n\t# third" for line in lines)
    model, _ = load_text(tmp_path, spaced, "qplib")
    assert names_of(model.objective) == {("x_0",): 2.0}
    model, _ = load_text(tmp_path, text.replace("\n", "\r\n"), "qplib")
    assert names_of(model.objective) == {("x_0",): 2.0}
    crlf_blank = text.replace("\n", "\r\n", 3).replace("\r\n", "\r\n\r\n", 1)
    assert error_of(tmp_path, crlf_blank, "qplib") == 'Cannot read a finite number from the line "\r"'


@pytest.mark.parametrize("fields, message", [
    ({"linear": [(0, 1)]}, "Invalid index 0"),
    ({"linear": [(3, 1)]}, "Invalid index 3"),
    ({"linear": [(4294967296, 1)]}, 'Cannot read a finite number from the line "4294967296 1"'),
    ({"linear": [(-1, 1)]}, "Invalid index 4294967295"),
    ({"constraint_linear": [(2, 1, 1)]}, "Invalid index 2"),
    ({"constraint_linear": [(1, 0, 1)]}, "Invalid index 0"),
    ({"upper": ("1", [(0, 1)])}, "Invalid index 0"),
    ({"variable_lower": ("0", [(3, 1)])}, "Invalid index 3"),
    ({"variable_lower": ("0", [(-1, 1)])}, "Invalid index 18446744073709551615"),
    ({"variable_names": [(3, "z")]}, "Invalid index 3"),
    ({"constraint_names": [(2, "c")]}, "Invalid index 2"),
])
def test_invalid_indices(tmp_path, fields, message):
    assert error_of(tmp_path, qplib_text("LCL", n=2, m=1, **fields), "qplib") == message


def test_starting_point_indices_are_not_checked(tmp_path):
    text = qplib_text("LCN", n=1)
    tail = "0\n0\n0\n0\n0\n0\n"  # starting point, bound dual values, names
    assert text.endswith(tail)
    load_text(tmp_path, text[: -len(tail)] + "0\n1\n99 5\n0\n1\n77 1\n0\n0\n", "qplib")


def test_repeated_entries(tmp_path):
    text = qplib_text("LIL", n=2, m=1, linear=[(1, 5), (1, 6)], constraint_linear=[(1, 1, 1)],
                      lower=("-1.0e+20", [(1, 2), (1, 3)]), upper=("1.0e+20", ()),
                      variable_lower=("0", [(2, 4), (2, -4)]), variable_upper=("1.0e+20", [(2, 9)]),
                      variable_names=[(1, "a"), (2, "a"), (1, "b")], constraint_names=[(1, "c"), (1, "d")])
    model, gen = load_text(tmp_path, text, "qplib")
    # A name stays with the first variable that takes it; a variable named twice keeps the later name.
    assert variable_table(gen) == {"b": ("Integer", 0.0, None), "n_1": ("Integer", -4.0, 9.0)}
    assert names_of(model.objective) == {("b",): 6.0}
    # The first entry of a constraint bound counts.
    assert constraint_rows(model) == [("d", "GE", {("b",): 1.0}, 2.0)]


@pytest.mark.parametrize("kind, bounds, types, expected", [
    ("LIN", ("0", "1"), None, ("Binary", None, None)),
    ("LIN", ("0", "2"), None, ("Integer", 0.0, 2.0)),
    ("LCN", ("0", "1"), None, ("Real", 0.0, 1.0)),
    ("LGN", ("0", "1"), ("1", ()), ("Binary", None, None)),
    ("LGN", ("0", "1"), ("0", [(1, 1)]), ("Binary", None, None)),
    ("LGN", ("-5", "1.0e+20"), ("0", [(1, 1), (1, 0)]), ("Real", -5.0, None)),
    ("LMN", ("-2.0e+20", "2.0e+20"), ("2", ()), ("Binary", None, None)),
])
def test_variable_types(tmp_path, kind, bounds, types, expected):
    fields = {"variable_lower": (bounds[0], ()), "variable_upper": (bounds[1], ())}
    if types:
        fields["types"] = types
    _, gen = load_text(tmp_path, qplib_text(kind, n=1, **fields), "qplib")
    assert list(variable_table(gen).values()) == [expected]


@pytest.mark.parametrize("code", ["3", "-1"])
def test_invalid_type_codes(tmp_path, code):
    assert error_of(tmp_path, qplib_text("LGN", n=1, types=(code, ())), "qplib") == (
        f"invalid number `{code}` for variable type")
    assert error_of(tmp_path, qplib_text("LGN", n=1, types=("0", [(1, code)])), "qplib") == (
        f"invalid number `{code}` for variable type")


def test_binary_bounds_become_constraints(tmp_path, testing):
    text = qplib_text("LGL", n=2, m=1, constraint_linear=[(1, 1, 1)], upper=("3", ()), types=("2", ()),
                      variable_lower=("0", [(2, 0.5)]), variable_upper=("1.0e+20", [(1, 0)]))
    model, gen = load_text(tmp_path, text, "qplib", penalty_formulation="LinearRelaxation")
    assert constraint_rows(model, testing) == [
        ("", "LE", {("q_0",): 1.0}, 3.0, "LinearRelaxation"),
        ("", "LE", {("q_0",): 1.0}, 0.0, "Default"),
        ("", "GE", {("q_1",): 1.0}, 0.5, "Default"),
    ]


def test_infinity_and_default_bounds(tmp_path):
    text = qplib_text("LCL", n=2, m=2, constraint_linear=[(1, 1, 1), (2, 2, 1)], lower=("-2.0e+20", [(2, 1)]),
                      upper=("2.0e+20", ()), variable_lower=("-2.0e+20", ()), variable_upper=("1.0e+20", ()))
    model, gen = load_text(tmp_path, text, "qplib")
    assert variable_table(gen) == {"x_0": ("Real", None, None), "x_1": ("Real", None, None)}
    assert constraint_rows(model) == [("", "GE", {("x_1",): 1.0}, 1.0)]


@pytest.mark.parametrize("fields, message", [
    ({"variable_lower": ("1.0e+20", ())}, "Cannot set lower bound to infinity on variable 1"),
    ({"variable_lower": ("0", [(2, "1e21")])}, "Cannot set lower bound to infinity on variable 2"),
    ({"variable_upper": ("-1.0e+20", ())}, "Cannot set upper bound to infinity on variable 1"),
    ({"lower": ("1.0e+20", ())}, "Lower bound (1e+20) should be less than infinity (1e+20)"),
    ({"upper": ("-2.0e+20", ())}, "Upper bound (-2e+20) should be greater than -infinity (-1e+20)"),
    ({"lower": ("-1.0e+20", [(1, 5)]), "upper": ("4.5", ())}, "Upper bound (4.5) should be greater than lower bound (5)"),
])
def test_impossible_bounds(tmp_path, fields, message):
    assert error_of(tmp_path, qplib_text("LCL", n=2, m=1, **fields), "qplib") == message


def test_variable_bounds_in_the_wrong_order_are_a_value_error(tmp_path):
    with pytest.raises(ValueError, match="^the upper bound must be greater than or equal to the lower bound$"):
        load_text(tmp_path, qplib_text("LCN", n=1, variable_lower=("5", ()), variable_upper=("3", ())), "qplib")


def test_first_failing_constraint_in_index_order(tmp_path):
    # Constraint 1 takes both defaults and fails before the listed constraint 2.
    text = qplib_text("LCL", n=1, m=3, lower=("1.0e+20", [(2, "3e20"), (3, 0)]), upper=("1.0e+20", [(2, "-5e20")]))
    assert error_of(tmp_path, text, "qplib") == "Lower bound (1e+20) should be less than infinity (1e+20)"
    text = qplib_text("LCL", n=1, m=3, lower=("1.0e+20", [(1, 0), (2, 1), (3, 0)]), upper=("1.0e+20", [(2, "-5e20")]))
    assert error_of(tmp_path, text, "qplib") == "Upper bound (-5e+20) should be greater than -infinity (-1e+20)"


def test_constraint_shapes(tmp_path, testing):
    text = qplib_text("LCQ", n=2, m=4, constraint_quadratic=[(2, 1, 2, 4), (2, 2, 2, 2)],
                      constraint_linear=[(1, 1, 1), (3, 2, 1)],
                      lower=("-1.0e+20", [(1, 1), (2, 2), (4, 0)]), upper=("1.0e+20", [(1, "1.00000000001"), (2, 3)]),
                      constraint_names=[(2, "range")])
    model, _ = load_text(tmp_path, text, "qplib", penalty_formulation="RealVariable")
    # Constraint 3 has no bound and is left out; constraint 4 has no coefficient and keeps the zero
    # left side.
    assert constraint_rows(model, testing) == [
        ("", "EQ", {("x_0",): 1.0}, 1.0, "Default"),
        ("range", "BW", {("x_0", "x_1"): 2.0, ("x_1", "x_1"): 1.0}, (2.0, 3.0), "RealVariable"),
        ("", "GE", {}, 0.0, "RealVariable"),
    ]


def test_names_sections_are_required(tmp_path):
    text = qplib_text("LCN", n=1)
    load_text(tmp_path, text, "qplib")
    without_names = text[: text.rindex("0\n0\n")]
    assert error_of(tmp_path, without_names, "qplib") == "File unexpectedly ended"
    assert error_of(tmp_path, "", "qplib") == "File unexpectedly ended"
    assert error_of(tmp_path, "name\n", "qplib") == "File unexpectedly ended"


@pytest.mark.parametrize("prefix", [
    "n\nQCL\nminimize\n1\n1\n{}\n1 1 1\n",
    "n\nLCL\nminimize\n1\n1\n0\n{}\n",
    "n\nLCQ\nminimize\n1\n1\n0\n0\n0\n{}\n",
    "n\nLCL\nminimize\n1\n1\n0\n0\n0\n{}\n",
    "n\nLCL\nminimize\n1\n1\n0\n0\n0\n0\n1e20\n0\n{}\n",
    "n\nLGN\nminimize\n1\n0\n0\n0\n1e20\n0\n0\n1e20\n0\n0\n{}\n",
    "n\nLBN\nminimize\n1\n0\n0\n0\n1e20\n0\n0\n0\n0\n{}\n",
])
def test_declared_counts_reserve_nothing(tmp_path, prefix):
    # A count far beyond what the text holds: the reader reserves no more than the text can hold
    # and fails where the text ends.
    start = time.monotonic()
    assert error_of(tmp_path, prefix.format(18446744073709551615), "qplib") == "File unexpectedly ended"
    assert time.monotonic() - start < 5


def test_a_huge_constraint_count_with_unbounded_defaults(tmp_path):
    text = qplib_text("LCL", n=1, m=18446744073709551615, constraint_linear=[(7, 1, 1)],
                      upper=("1.0e+20", [(7, 2)]), constraint_names=[(7, "seventh")])
    start = time.monotonic()
    model, _ = load_text(tmp_path, text, "qplib")
    assert time.monotonic() - start < 5
    assert constraint_rows(model) == [("seventh", "LE", {("x_0",): 1.0}, 2.0)]


# A child interpreter whose address space may grow by 192 MiB beyond what the module's import left.
MEMORY_LIMITED = """
import resource
import orvane
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + 192 * 2**20, size + 192 * 2**20))
"""


@memory_limited
@pytest.mark.parametrize("fields, message", [
    ({"kind": "LCN", "n": 20_000_000}, "Line 4: 20000000 variables are more than a file of {} bytes can describe"),
    ({"kind": "LIN", "n": 50_000_000}, "Line 4: 50000000 variables are more than a file of {} bytes can describe"),
    ({"kind": "LBL", "n": 4_294_967_295, "m": 1},
     "Line 4: 4294967295 variables are more than a file of {} bytes can describe"),
    # Entries that name variables below the declared count do not back it.
    ({"kind": "QBN", "n": 100_000_000, "quadratic": [(1, 99_999_999, 2)], "linear": [(3, 1)],
      "variable_names": [(7, "seven")]},
     "Line 4: 100000000 variables are more than a file of {} bytes can describe"),
    ({"kind": "LGN", "n": 2**31, "linear": [(1, 1)], "variable_upper": ("1e20", [(2**31 - 1, 4)]),
      "types": ("0", [(5, 1)])},
     "Line 4: 2147483648 variables are more than a file of {} bytes can describe"),
    ({"kind": "LCL", "n": 1, "m": 400_000_000, "lower": ("0", ())},
     "Line 5: 400000000 constraints with a finite default bound are more than a file of {} bytes can describe"),
    ({"kind": "LCL", "n": 1, "m": 400_000_000, "upper": ("7", [(3, 1)])},
     "Line 5: 400000000 constraints with a finite default bound are more than a file of {} bytes can describe"),
])
def test_declared_counts_beyond_what_the_text_backs(tmp_path, fields, message):
    # A few lines that declare a model far larger than they describe fail at the count, under a
    # memory limit that the model would exceed, instead of exhausting memory.
    text = qplib_text(**fields)
    path = tmp_path / "declared.qplib"
    path.write_text(text)
    assert child_outcome(MEMORY_LIMITED, f"orvane.load_qplib({str(path)!r})", timeout=60) == (
        "RuntimeError", message.format(len(text)))


@memory_limited
@pytest.mark.parametrize("fields", [
    {"kind": "LBN", "n": 2**31, "linear": [(2**31, 1)]},
    {"kind": "LIN", "n": 4_294_967_295, "variable_names": [(4_294_967_295, "last")]},
])
def test_a_named_last_variable_beyond_memory_is_a_memory_error(tmp_path, fields):
    # A count that an entry backs is made as declared; what memory cannot hold is a MemoryError,
    # after which the interpreter goes on.
    path = tmp_path / "named.qplib"
    path.write_text(qplib_text(**fields))
    outcome = child_outcome(MEMORY_LIMITED, f"orvane.load_qplib({str(path)!r})", timeout=60)
    assert outcome[0] == "MemoryError"


@memory_limited
def test_counts_that_the_text_backs_load_under_the_memory_limit(tmp_path):
    # The same limit leaves room for a model whose entries the file lists.
    n = 20_000
    text = qplib_text("LCL", n=n, m=n, linear=[(i, 1) for i in range(1, n + 1)], lower=("0", ()),
                      constraint_linear=[(k, k, 1) for k in range(1, n + 1)])
    path = tmp_path / "listed.qplib"
    path.write_text(text)
    setup = MEMORY_LIMITED + f"model, generator = orvane.load_qplib({str(path)!r})\n"
    assert child_outcome(setup, "(len(generator.variables), len(model.constraints))", timeout=60) == (
        "value", repr((n, n)))


def test_empty_model(tmp_path):
    model, gen = load_text(tmp_path, qplib_text("LCN", n=0), "qplib")
    assert names_of(model.objective) == {}
    assert gen.variables == []


@pytest.mark.parametrize("fields, placeholder, line, subject", [
    ({"variable_names": [(1, "NAME")]}, "NAME", 26, "variable name"),
    ({"constraint_names": [(1, "NAME")]}, "NAME", 27, "constraint label"),
])
@pytest.mark.parametrize("name", [b"x\xe9", b"c\xff", b"\xc0\xaf", b"y\xed\xa0\x80", b"z\xf0\x9f"])
@pytest.mark.parametrize("comments", ["", "! a comment line\n\n \t\n"])
def test_names_that_are_not_utf8_are_refused(tmp_path, fields, placeholder, line, subject, name, comments):
    # The line number counts every line of the file, comments and blank lines too.
    text = (comments + qplib_text("LCL", n=2, m=1, upper=("1", ()), **fields)).encode()
    text = text.replace(placeholder.encode(), name)
    line += comments.count("\n")
    assert text.split(b"\n")[line - 1].endswith(name)
    escaped = name.decode(errors="backslashreplace")
    assert error_of(tmp_path, text, "qplib") == f'Line {line}: the {subject} "{escaped}" is not valid UTF-8'


@pytest.mark.parametrize("name", ["\u00e9t\u00e9", "\u20ac", "\U0001f600", "plain"])
def test_utf8_names_load(tmp_path, name):
    text = qplib_text("LCL", n=1, m=1, upper=("1", ()), variable_names=[(1, name)], constraint_names=[(1, name)])
    model, gen = load_text(tmp_path, text, "qplib")
    assert [v.name for v in gen.variables] == [name]
    assert model.constraints[0].label == name
    assert name in str(model)
