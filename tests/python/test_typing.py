"""The type stub that the build writes from the module and installs as the stub package
`orvane-stubs`: type checkers find it, read a typed program that uses the main API as correct,
and report wrong calls. mypy is the checker; one run checks both programs below."""

import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import orvane

pytestmark = pytest.mark.sanitizer_limit("the checked build installs no stub: its module loads only into an "
                                         "interpreter with the sanitizer runtime preloaded")

# A typed user program: a generator and an array, a constraint, a model, a solve with a custom
# client (and a dry run, and a parallel solve), and the result.
TYPED_PROGRAM = textwrap.dedent("""
    import datetime
    from typing import assert_type

    import numpy as np

    import orvane


    class Response:
        def __init__(self, values: list[float]) -> None:
            self._solutions = [(values, datetime.timedelta(milliseconds=1))]
            self._response_time = datetime.timedelta(milliseconds=2)
            self._execution_time = datetime.timedelta(milliseconds=1)


    class AllZeros:
        acceptable_degrees = orvane.AcceptableDegrees({"Binary": "Quadratic"})

        def solve(self, objective: orvane.Poly, constraints: orvane.ConstraintList, dry_run: bool) -> Response:
            return Response([0.0] * (1 + max(variable.id for variable in objective.variables)))


    gen = orvane.VariableGenerator()
    q = gen.array("Binary", (3, 3))
    x = gen.scalar("Binary")
    objective = orvane.einsum("ij,ij->", np.arange(9.0).reshape(3, 3), q)
    assert isinstance(objective, orvane.Poly)
    constraint = orvane.less_equal(q.sum() + x, 3)
    model = orvane.Model(objective + x, constraint * 2.0)
    result = orvane.solve(model, AllZeros(), num_solves=2, embedding_timeout=datetime.timedelta(seconds=1))
    assert_type(result, orvane.Result[AllZeros])
    best = result.best
    objective_value: float = best.objective
    feasible: bool = best.feasible
    value: float = best.values[x]
    times = [solution.time for solution in result]
    dry = orvane.solve(model, AllZeros(), dry_run=True)
    results = orvane.parallel_solve([model, model], AllZeros())
    print(objective_value, feasible, value, len(times), len(results))
""")

# Wrong calls, each on a line of its own, and the error mypy gives for it.
WRONG_CALLS = [
    ("orvane.solve(model, 42)", r'No overload variant of "solve" matches argument types "Model", "int"'),
    ("orvane.solve(model, orvane.GurobiClient(), num_solve=2)", r'Unexpected keyword argument "num_solve"'),
    ("gen.array('Binary', (2, 2), bound=(0, 1))", r'Unexpected keyword argument "bound"'),
    ("orvane.less_equal(x, 'three')", r'No overload variant of "less_equal" matches'),
]
WRONG_PROGRAM = "import orvane\n\ngen = orvane.VariableGenerator()\nx = gen.scalar('Binary')\nmodel = orvane.Model(x)\n"
FIRST_WRONG_LINE = WRONG_PROGRAM.count("\n") + 1
WRONG_PROGRAM += "".join(call + "\n" for call, _ in WRONG_CALLS)

# What mypy may still say of the stub itself: the numpy-like operators (element-wise comparisons,
# in-place operators that return another type) and the parameters of set_printoptions that take
# None for "leave as it is" without saying so. Anything else (an unknown name, a module to
# import that does not exist, a generic class without its type variable) makes the stub invalid.
ACCEPTED_IN_STUB = {"misc": r"^Signatures of ", "override": r"", "assignment": r"^Incompatible default for parameter"}


def stub_package():
    return Path(orvane.__file__).parent / "orvane-stubs"


def mypy(tmp_path, *files, strict=True):
    """mypy's error lines for the files: [(file name, line, message, code)]."""
    run = subprocess.run([sys.executable, "-m", "mypy", *(["--strict"] if strict else []), "--no-error-summary",
                          "--show-error-codes", "--cache-dir", str(tmp_path / "cache"), *map(str, files)],
                         cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert run.returncode in (0, 1), run.stderr + run.stdout
    errors = []
    for line in run.stdout.splitlines():
        found = re.match(r"^(.*?):(\d+): error: (.*)  \[([a-z-]+)\]$", line)
        if found:
            errors.append((Path(found[1]).name, int(found[2]), found[3], found[4]))
    return errors


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """mypy's errors for the typed program, the wrong calls and a copy of the stub itself."""
    tmp_path = tmp_path_factory.mktemp("typing")
    (tmp_path / "typed_program.py").write_text(TYPED_PROGRAM)
    (tmp_path / "wrong_calls.py").write_text(WRONG_PROGRAM)
    (tmp_path / "stub").mkdir()
    shutil.copy(stub_package() / "__init__.pyi", tmp_path / "stub" / "orvane.pyi")
    errors = mypy(tmp_path, "typed_program.py", "wrong_calls.py")
    stub_errors = mypy(tmp_path / "stub", "orvane.pyi", strict=False)
    return tmp_path, errors, stub_errors


def test_the_stub_is_installed_as_a_typed_stub_package():
    package = stub_package()
    assert (package / "py.typed").is_file()
    stub = (package / "__init__.pyi").read_text()
    # Generated from the module: every public name of the module is in it.
    public = [name for name in dir(orvane) if not name.startswith("_") and name != "newaxis"]
    missing = [name for name in public if not re.search(rf"^(class |def |){re.escape(name)}\b", stub, re.M)]
    assert missing == []


def test_a_typed_program_passes_and_runs(checked):
    tmp_path, errors, _ = checked
    assert [error for error in errors if error[0] == "typed_program.py"] == []
    run = subprocess.run([sys.executable, str(tmp_path / "typed_program.py")], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["0.0", "True", "0.0", "2", "2"]


@pytest.mark.parametrize("index", range(len(WRONG_CALLS)), ids=[call for call, _ in WRONG_CALLS])
def test_a_wrong_call_is_reported(checked, index):
    _, errors, _ = checked
    messages = [message for name, line, message, _ in errors
                if name == "wrong_calls.py" and line == FIRST_WRONG_LINE + index]
    assert any(re.search(WRONG_CALLS[index][1], message) for message in messages), messages


def test_only_the_wrong_calls_are_reported(checked):
    _, errors, _ = checked
    lines = {line for name, line, _, _ in errors if name == "wrong_calls.py"}
    assert lines == set(range(FIRST_WRONG_LINE, FIRST_WRONG_LINE + len(WRONG_CALLS)))


def test_the_stub_names_only_what_it_defines_or_imports(checked):
    _, _, stub_errors = checked
    unexpected = [error for error in stub_errors
                  if error[3] not in ACCEPTED_IN_STUB or not re.search(ACCEPTED_IN_STUB[error[3]], error[2])]
    assert unexpected == []
