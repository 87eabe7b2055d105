"""The type stub that the build writes from the module and installs, with its `py.typed`, as the
folder `orvane` beside the module: type checkers find it, read typed programs that use the API as
correct (the README's example among them), report wrong calls, and find the public names typed.
mypy (--strict) and basedpyright (strict) are the checkers; one run of each checks all programs."""

import fcntl
import json
import os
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


def constant_client(name, value):
    """A custom client, as a typed program defines it, that answers `value` for every variable."""
    return "\n" + textwrap.dedent(f"""
        class Response:
            def __init__(self, values: list[float]) -> None:
                self._solutions = [(values, datetime.timedelta(milliseconds=1))]
                self._response_time = datetime.timedelta(milliseconds=2)
                self._execution_time = datetime.timedelta(milliseconds=1)


        class {name}:
            acceptable_degrees = orvane.AcceptableDegrees({{"Binary": "Quadratic"}})

            def solve(self, objective: orvane.Poly, constraints: orvane.ConstraintList, dry_run: bool) -> Response:
                return Response([{value}] * (1 + max(variable.id for variable in objective.variables)))
    """)


# A typed user program: a generator and an array, a constraint, a model, a solve with a custom
# client (and a dry run, and a parallel solve), and the result.
TYPED_PROGRAM = textwrap.dedent("""
    import datetime
    from typing import assert_type

    import numpy as np

    import orvane
""") + constant_client("AllZeros", 0.0) + textwrap.dedent("""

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

# Arrays as users index and multiply them, with the names the stub gives their types, and results
# whose properties depend on the client: elements picked by integers, einsum, x @ Q @ x and
# reductions used as polynomials, an array annotated `PolyArray[Dim2]`, read-only dict parameters,
# None where an option takes it, enumeration names in lower case, files named by paths.
EXPRESSION_PROGRAM = textwrap.dedent("""
    import datetime
    import sys
    from pathlib import Path
    from typing import Any, assert_type

    import dimod.sampleset
    import numpy as np

    import orvane
""") + constant_client("Ones", 1.0) + textwrap.dedent("""

    def corner(a: orvane.PolyArray[orvane.Dim2]) -> orvane.Poly:
        return a[0, 0] + a[-1, -1]


    def row_sums(a: orvane.PolyArray[orvane.Dim2]) -> orvane.PolyArray[orvane.Dim1]:
        return a.sum(axis=1)


    def record(result: orvane.Result[orvane.GurobiClient]) -> str:
        assert_type(result.client_result, orvane.GurobiClient.Result | None)
        assert_type(result.embedding, None)
        return str(result.client_result)


    def chains(result: orvane.Result[orvane.DWaveSamplerClient]) -> int:
        assert_type(result.client_result, dimod.sampleset.SampleSet | None)
        embedding = result.embedding
        return 0 if embedding is None else embedding.num_variables


    def each(model: orvane.Model) -> list[orvane.Result[Any] | None]:
        return orvane.parallel_solve(model, [Ones(), orvane.GurobiClient()], dry_run=True)


    def embedded(poly: orvane.Poly, graph: orvane.Graph) -> int:
        _, found, edges = orvane.embed(poly, graph, "minor")
        return len(found) + len(edges)


    gen = orvane.VariableGenerator()
    x = gen.array("binary", 4)
    q = gen.array(orvane.VariableType.Binary, (3, 3))
    Q = np.arange(16.0).reshape(4, 4)
    weights = orvane.PolyArray(np.ones(4)) + x
    p: orvane.Poly = x[0] + 2 * x[1]
    quadratic = x @ Q @ x
    diagonal: orvane.Poly = q.sum(axis=1)[0] + row_sums(q)[1] + corner(q) + q[2].sum() + q[2] @ np.ones(3)
    objective = orvane.einsum("ij,ij->", np.ones((3, 3)), q) + quadratic + p + weights.sum()
    degrees = {"Binary": "Quadratic", "Ising": "Linear"}
    acceptable = orvane.AcceptableDegrees(degrees, equality_constraints={orvane.VariableType.Binary: 2})
    orvane.set_printoptions(precision=None, full_print=None)
    constraints = orvane.one_hot(q, axis=1) + orvane.equal_to(diagonal, 1)
    model = orvane.Model(objective, constraints)
    result = orvane.solve(model, Ones(), quadratization_method="substitute", filter_solution=False)
    assert_type(result.client_result, Any)
    assert_type(orvane.parallel_solve([model, model], Ones(), dry_run=True), list[orvane.Result[Ones] | None])
    best = result.best
    embedding = result.embedding
    converted = 0 if embedding is None else embedding.num_variables
    path = Path(sys.argv[1]) / "model.lp"
    orvane.save_lp(model, path)
    loaded, _ = orvane.load_lp(path)
    print(best.values[q[0, 0]], best.values[x[3]], best.objective, converted, type(result.client_result).__name__,
          len(loaded.constraints), acceptable.objective[orvane.VariableType.Ising].name)
""")

# Wrong calls, each on a line of its own, and the error mypy gives for it; basedpyright reports an
# error on the same line.
WRONG_CALLS = [
    ("orvane.solve(model, 42)", r'No overload variant of "solve" matches argument types "Model", "int"'),
    ("orvane.solve(model, orvane.GurobiClient(), num_solve=2)", r'Unexpected keyword argument "num_solve"'),
    ("gen.array('Binary', (2, 2), bound=(0, 1))", r'Unexpected keyword argument "bound"'),
    ("orvane.less_equal(x, 'three')", r'No overload variant of "less_equal" matches'),
    # An element picked by integers is a Poly, which has no shape; a custom client's result has no
    # embedding; a result of Gurobi has no SampleSet.
    ("gen.array('Binary', (2, 2))[0, 1].shape", r'Item "Poly" of "Poly \| Any" has no attribute "shape"'),
    ("orvane.solve(model, Custom()).embedding.num_variables", r'Item "None" of .* has no attribute "num_variables"'),
    ("gurobi_result.client_result.first", r'has no attribute "first"'),
    ("gen.array('Binery', 3)", r'No overload variant of "array" of "VariableGenerator" matches'),
    ("orvane.set_printoptions(precision='3')", r'incompatible type "str"'),
    ("orvane.AcceptableDegrees({'Binary': 2.5})", r'incompatible type'),
]
WRONG_PROGRAM = textwrap.dedent("""
    import orvane


    class Custom:
        acceptable_degrees = orvane.AcceptableDegrees({"Binary": "Quadratic"})

        def solve(self, objective: orvane.Poly, constraints: orvane.ConstraintList, dry_run: bool) -> None:
            return None


    gen = orvane.VariableGenerator()
    x = gen.scalar('Binary')
    model = orvane.Model(x)
    gurobi_result = orvane.solve(model, orvane.GurobiClient(), dry_run=True)
""").lstrip()
FIRST_WRONG_LINE = WRONG_PROGRAM.count("\n") + 1
WRONG_PROGRAM += "".join(call + "\n" for call, _ in WRONG_CALLS)

# The programs, as files of one folder, with the example client beside the README's example.
README = Path(__file__).resolve().parents[2] / "README.md"
EXAMPLE_CLIENT = Path(__file__).resolve().parents[2] / "examples" / "annealing_client.py"
CORRECT_PROGRAMS = ["typed_program.py", "expression_program.py", "readme_example.py", "annealing_client.py"]

# What mypy may still say of the stub itself: the numpy-like operators (element-wise comparisons,
# in-place operators that return another type) and the element picked by integers, an overload
# before the index of any kind. Anything else (an unknown name, a module to import that does not
# exist, a generic class without its type variable) makes the stub invalid.
ACCEPTED_IN_STUB = {"misc": r"^Signatures of ", "override": r"",
                    "overload-overlap": r"^Overloaded function signatures 1 and 2 "}

# basedpyright as pyright's strict mode has it: errors only, every unknown type among them.
PYRIGHT_CONFIG = {"typeCheckingMode": "strict", "pythonVersion": "3.13"}


def stub_package():
    return Path(orvane.__file__).parent / "orvane"


def readme_example():
    return re.search(r"^## Example\n\n```python\n(.*?)^```", README.read_text(), re.M | re.S)[1]


def start_mypy(tmp_path, *files, strict=True):
    return subprocess.Popen([sys.executable, "-m", "mypy", *(["--strict"] if strict else []), "--no-error-summary",
                             "--show-error-codes", "--cache-dir", str(tmp_path / "cache"), *map(str, files)],
                            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def mypy_errors(run):
    """mypy's error lines: [(file name, line, message, code)]."""
    stdout, stderr = run.communicate(timeout=300)
    assert run.returncode in (0, 1), stderr + stdout
    errors = []
    for line in stdout.splitlines():
        found = re.match(r"^(.*?):(\d+): error: (.*)  \[([a-z-]+)\]$", line)
        if found:
            errors.append((Path(found[1]).name, int(found[2]), found[3], found[4]))
    return errors


def start_basedpyright(tmp_path, *arguments):
    """basedpyright with a JSON report, on this interpreter's packages (its folder first on PATH,
    where --verifytypes looks for the interpreter)."""
    environment = dict(os.environ, PATH=str(Path(sys.executable).parent) + os.pathsep + os.environ.get("PATH", ""))
    return subprocess.Popen([sys.executable, "-m", "basedpyright", "--outputjson", "--pythonpath", sys.executable,
                             *arguments], cwd=tmp_path, env=environment, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def pyright_errors(run):
    """basedpyright's errors: [(file name, line, message, rule)]."""
    stdout, stderr = run.communicate(timeout=300)
    assert run.returncode in (0, 1), stderr + stdout
    return [(Path(diagnostic["file"]).name, diagnostic["range"]["start"]["line"] + 1, diagnostic["message"],
             diagnostic.get("rule", "")) for diagnostic in json.loads(stdout)["generalDiagnostics"]
            if diagnostic["severity"] == "error"]


def run_checkers(tmp_path):
    """The errors of mypy and basedpyright for the programs and the wrong calls, and mypy's for a
    copy of the stub itself, with the folder of the programs."""
    (tmp_path / "typed_program.py").write_text(TYPED_PROGRAM)
    (tmp_path / "expression_program.py").write_text(EXPRESSION_PROGRAM)
    (tmp_path / "readme_example.py").write_text(readme_example())
    shutil.copy(EXAMPLE_CLIENT, tmp_path / "annealing_client.py")
    (tmp_path / "wrong_calls.py").write_text(WRONG_PROGRAM)
    (tmp_path / "pyrightconfig.json").write_text(json.dumps(PYRIGHT_CONFIG))
    (tmp_path / "stub").mkdir()
    shutil.copy(stub_package() / "__init__.pyi", tmp_path / "stub" / "orvane.pyi")
    # The three runs at once: each takes one core.
    programs = start_mypy(tmp_path, *CORRECT_PROGRAMS, "wrong_calls.py")
    stub = start_mypy(tmp_path / "stub", "orvane.pyi", strict=False)
    pyright = start_basedpyright(tmp_path, *CORRECT_PROGRAMS, "wrong_calls.py")
    errors = {"mypy": mypy_errors(programs), "basedpyright": pyright_errors(pyright)}
    return str(tmp_path), errors, mypy_errors(stub)


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """run_checkers once per test run: the first of the test processes runs them, the others read
    its report."""
    if "PYTEST_XDIST_WORKER" not in os.environ:
        tmp_path, errors, stub_errors = run_checkers(tmp_path_factory.mktemp("typing"))
    else:
        shared = tmp_path_factory.getbasetemp().parent  # the run's folder above the processes' own
        report = shared / "typing.json"
        with open(shared / "typing.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not report.exists():
                (shared / "typing").mkdir()
                report.write_text(json.dumps(run_checkers(shared / "typing")))
        tmp_path, errors, stub_errors = json.loads(report.read_text())
    errors = {checker: [tuple(error) for error in found] for checker, found in errors.items()}
    return Path(tmp_path), errors, [tuple(error) for error in stub_errors]


def test_the_stub_is_installed_as_a_typed_package_beside_the_module():
    package = stub_package()
    assert (package / "py.typed").is_file()
    assert not (package / "__init__.py").exists()  # the import system keeps loading the module
    stub = (package / "__init__.pyi").read_text()
    # Generated from the module: every public name of the module is in it.
    public = [name for name in dir(orvane) if not name.startswith("_") and name != "newaxis"]
    missing = [name for name in public if not re.search(rf"^(class |def |){re.escape(name)}\b", stub, re.M)]
    assert missing == []


@pytest.mark.parametrize("checker", ["mypy", "basedpyright"])
def test_the_typed_programs_pass(checked, checker):
    _, errors, _ = checked
    assert [error for error in errors[checker] if error[0] != "wrong_calls.py"] == []


@pytest.mark.parametrize(("program", "printed"), [
    ("typed_program.py", ["0.0", "True", "0.0", "2", "2"]),
    # All ones: 9 from the einsum, 120 from x @ Q @ x, 3 from p, 8 from the weights.
    ("expression_program.py", ["1.0", "1.0", "140.0", "0", "Response", "4", "Linear"]),
])
def test_the_typed_programs_run(checked, program, printed):
    tmp_path, _, _ = checked
    run = subprocess.run([sys.executable, str(tmp_path / program), str(tmp_path)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == printed


@pytest.mark.parametrize("index", range(len(WRONG_CALLS)), ids=[call for call, _ in WRONG_CALLS])
def test_a_wrong_call_is_reported(checked, index):
    _, errors, _ = checked
    line = FIRST_WRONG_LINE + index
    messages = [message for name, at, message, _ in errors["mypy"] if name == "wrong_calls.py" and at == line]
    assert any(re.search(WRONG_CALLS[index][1], message) for message in messages), messages
    assert [at for name, at, _, _ in errors["basedpyright"] if name == "wrong_calls.py" and at == line]


@pytest.mark.parametrize("checker", ["mypy", "basedpyright"])
def test_only_the_wrong_calls_are_reported(checked, checker):
    _, errors, _ = checked
    lines = {line for name, line, _, _ in errors[checker] if name == "wrong_calls.py"}
    assert lines == set(range(FIRST_WRONG_LINE, FIRST_WRONG_LINE + len(WRONG_CALLS)))


def test_the_stub_names_only_what_it_defines_or_imports(checked):
    _, _, stub_errors = checked
    unexpected = [error for error in stub_errors
                  if error[3] not in ACCEPTED_IN_STUB or not re.search(ACCEPTED_IN_STUB[error[3]], error[2])]
    assert unexpected == []


def test_the_result_descriptors_name_what_each_client_gives():
    """The stub's descriptors of `client_result` and `embedding` give, per client, what the
    module's own descriptor classes name, or None besides."""
    stub = (stub_package() / "__init__.pyi").read_text()
    for descriptor in ("_ClientResultDescriptor", "_EmbeddingDescriptor"):
        named = {}
        for signature, *_ in getattr(orvane.Result, descriptor).__get__.__nb_signature__:
            instances, given = re.match(r"def __get__\(self, instance: (.*), owner: typing.Any\) -> (.*)",
                                        signature).groups()
            for instance in instances.split(" | "):
                named[instance.replace("orvane.", "")] = given.replace("orvane.", "")
        named.pop("typing.Any")
        body = re.search(rf"^    class {descriptor}:\n((?:        .*\n)+)", stub, re.M)[1]
        in_stub = dict(re.findall(r"instance: (Result\[\w+\]), owner: .*\) -> (.*): \.\.\.", body))
        in_stub.pop("Result[Any]")
        if descriptor == "_ClientResultDescriptor":
            assert in_stub == {instance: given + " | None" for instance, given in named.items()}
        else:
            assert {instance: given for instance, given in in_stub.items() if given != "None"} == \
                {instance: given + " | None" for instance, given in named.items()}


def test_the_public_names_are_typed(tmp_path):
    """basedpyright's --verifytypes finds the py.typed and nearly every public symbol with a known
    type. Unknown types that come from other packages do not count: numpy's arrays are partly
    unknown to it whatever the stub says of them."""
    run = start_basedpyright(tmp_path, "--verifytypes", "orvane", "--ignoreexternal")
    report = json.loads(run.communicate(timeout=300)[0])
    assert report["typeCompleteness"]["pyTypedPath"].endswith(os.path.join("orvane", "py.typed"))
    assert report["typeCompleteness"]["completenessScore"] >= 0.95
