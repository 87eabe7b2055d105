"""The type stub that the build writes from the module and installs, with its `py.typed`, as the
folder `orvane` beside the module: type checkers find it, read typed programs that use the API as
correct (the README's example among them), report wrong calls, and find the public names typed.
mypy (--strict) and basedpyright (strict) are the checkers; one run of each checks all programs.
Snippets of user code also run, each `assert_type` checked against the value at run time, so that
what the stub says a call returns is what it returns."""

import collections.abc
import datetime
import fcntl
import importlib.util
import json
import os
import pathlib
import re
import runpy
import shutil
import subprocess
import sys
import textwrap
import types
import typing
from pathlib import Path
from typing import Any

import numpy
import numpy.typing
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

# Snippets of user code, each a function of one program (the prelude's names in scope), that both
# checkers pass and that run with every `assert_type` holding at run time.
SNIPPET_PRELUDE = textwrap.dedent("""
    import copy
    import datetime
    import os
    from pathlib import Path
    from typing import Any, Literal, assert_type

    import numpy as np
    import numpy.typing as npt

    import orvane
    from orvane import Constraint, ConstraintList, Poly, PolyArray, Values
""") + constant_client("Ones", 1.0) + textwrap.dedent("""

    gen = orvane.VariableGenerator()
    x = gen.array("Binary", 4)
    q = gen.array("Binary", (3, 3))
    n = gen.scalar("Integer", bounds=(0, 3))
    model = orvane.Model(x.sum() + n, orvane.less_equal(x.sum(), 4))
    rng = np.random.default_rng(0)
""")
SNIPPETS = [
    # The module's attributes.
    ("version", """
        assert_type(orvane.__version__, str)
        assert_type([int(part) for part in orvane.__version__.split(".")], list[int])
    """),
    # Numbers of every kind where a number is taken: numpy's scalars (an int64 drawn by a
    # generator, a float32), in both operand orders, in constraints and substitutions.
    ("numpy scalars with a polynomial", """
        weight = rng.integers(1, 10)
        single = gen.scalar("Integer", bounds=(np.int64(0), np.float32(3)))
        assert_type(weight * single + single * weight - single / np.float32(2) + np.int32(1), Poly)
        assert_type(single.substitute({single: np.float32(1)}), Poly)
        assert_type(orvane.Poly(np.int64(3)), Poly)
        single.upper_bound = np.float32(2.5)
    """),
    ("numpy scalars with an array", """
        factor = rng.integers(1, 10)
        assert_type(x * factor, PolyArray[Any])
        assert_type(factor * x - np.float32(1), PolyArray[Any])
        assert_type(x / np.float32(2), PolyArray[Any])
        constraint = orvane.less_equal(x.sum(), np.int64(3)) * np.float32(2.0)
        assert_type(constraint, Constraint)
        assert_type(orvane.clamp(x[0] + x[1], (np.int64(0), np.float32(1.5))), Constraint)
    """),
    ("numpy integers as indices", """
        best_index = np.argmax(np.array([0.5, 2.0, 1.0, 0.0]))
        assert_type(x[best_index], Any)
        assert_type(q[np.int64(1), 2], Poly | Any)
        fixed = gen.array("Binary", 4)
        fixed[rng.integers(0, 4)] = 1
        fixed[np.int64(0)] = x[0]
    """),
    # Polynomials as keys: the run time hashes them (by identity), as a substitution's dict does.
    ("polynomials as dict keys", """
        p: Poly = x[0] + 2 * x[1]
        assert_type(hash(p), int)
        names = {x[0]: "first", q[0, 0]: "corner"}
        seen = {p, x.sum()}
        assert_type(len(names) + len(seen), int)
    """),
    ("substitution with mixed values", """
        a, b = gen.scalar("Binary"), gen.scalar("Binary")
        p = a * b + n
        assert_type(p.substitute({a: 1, b: n, n: 0.5}), Poly)
        assert_type(p.substitute({a: 1, n.as_variable(): 2}), Poly)
        assert_type(x.substitute({x[0]: x[1], x[2]: 1}), PolyArray[Any])
        by_variable: dict[orvane.Variable, float] = {v: 1.0 for v in p.variables}
        assert_type(p.substitute(by_variable), Poly)
        fixed: dict[Poly, int] = {x[3]: 1}
        assert_type(x.substitute(fixed), PolyArray[Any])
    """),
    ("satisfied at mixed values", """
        constraint = orvane.equal_to(x[0] + x[1], 1)
        assert_type(constraint.is_satisfied({x[0]: 1, x[1]: 0.0}), bool)
        assert_type(constraint.is_satisfied({x[0].as_variable(): 1, x[1]: np.int64(0)}), bool)
    """),
    ("acceptable degrees of mixed tables", """
        degrees = orvane.AcceptableDegrees({"Binary": orvane.Degree.Quadratic, "Ising": "Linear"},
                                           {orvane.VariableType.Binary: 1, "integer": "quadratic"})
        names: dict[str, str] = {"Binary": "Quadratic"}
        members = {orvane.VariableType.Binary: orvane.Degree.Linear}
        given = orvane.AcceptableDegrees(names, members, inequality_constraints={"Binary": 2})
        assert_type(given.inequality_constraints, dict[orvane.VariableType, orvane.Degree])
        assert_type(degrees.objective[orvane.VariableType.Binary], orvane.Degree)
    """),
    # Array results that depend on a value: rows of a matrix, einsum and reductions into arrays.
    ("rows of a matrix", """
        rows = ConstraintList()
        for row in q:
            assert_type(row.sum(), Any)
            rows.append(orvane.one_hot(row))
        first_row: PolyArray[Any] = next(iter(q))
        assert_type(first_row.shape, tuple[int, ...])
        assert_type(list(x), list[Any])
        assert_type(q[0].sum(), Any)
    """),
    ("einsum into an array", """
        product: PolyArray[orvane.Dim2] = orvane.einsum("ij,jk->ik", q, np.ones((3, 3)))
        assert_type(product.shape, tuple[int, ...])
        trace: Poly = orvane.einsum("ii->", q)
        assert_type(trace.degree(), int)
        tour = orvane.einsum("ij,ki,kj->", np.ones((3, 3)), q[:-1], q[1:])
        assert_type(tour, Any)
    """),
    ("elements taken", """
        assert_type(q.take(4), Poly)
        assert_type(x.take(0, axis=0), PolyArray[Any] | Any)
        assert_type(q.take([0, 2], axis=1), PolyArray[Any])
        assert_type(q.take([1]), PolyArray[Any])
    """),
    ("lists of an array", """
        listed = x.to_list()
        first: Poly = listed[0]
        assert_type(first.is_variable(), bool)
        nested = q.tolist()
        assert_type(nested[1][2], Any)
        assert_type(len(listed), int)
    """),
    ("coefficient matrices of integers", """
        matrix = gen.matrix("Binary", 3)
        matrix.quadratic = np.array([[0, 1, 0], [1, 0, 2], [0, 2, 0]])
        matrix.linear = np.arange(3, dtype=np.int8)
        matrix.quadratic = np.eye(3, dtype=bool)
        assert_type(matrix.quadratic, npt.NDArray[np.float64])
        assert_type(matrix.to_poly(), Poly)
    """),
    ("constraint lists extended", """
        constraints = orvane.one_hot(q, axis=1)
        assert isinstance(constraints, ConstraintList)
        more = ConstraintList([orvane.equal_to(x[0], 1)])
        more.extend(constraints)
        more.extend([orvane.less_equal(x.sum(), 2)])
        assert_type(len(more), int)
    """),
    ("the relation of a condition", """
        left, relation, right = orvane.clamp(x.sum(), (1, 3)).conditional
        assert_type(left, Poly)
        assert_type(relation, Literal["EQ", "GE", "GT", "LE", "LT", "BW"])
        if relation == "BW":
            assert not isinstance(right, float)
    """),
    # Client attributes: what each reads back, and what each takes.
    ("service connection", """
        client = orvane.VelkorClient(token="secret")
        assert_type(client.token, str)
        assert_type(client.url, str)
        assert_type(client.proxy, str | None)
        assert_type(len(client.token) + client.url.count("/"), int)
        client.proxy = "http://proxy:3128"
        client.proxy = None
        client.url = "https://velkor.example.com"
    """),
    ("request files", """
        client = orvane.KestraneClient()
        assert_type(client.write_request_data, Path | None)
        client.write_request_data = Path("request.json")
        client.write_response_data = os.path.join("out", "response.json")
        client.write_request_data = None
    """),
    ("service options", """
        client = orvane.VelkorClient()
        assert_type(client.compression, bool)
        assert_type(client.objective_format, orvane.ObjectiveFormat)
        assert_type(client.solver, orvane.VelkorClient.Solver)
        assert_type(client.async_threshold_ms, datetime.timedelta | None)
        client.compression = False
        client.objective_format = "dense"
        client.objective_format = orvane.ObjectiveFormat.Sparse
        client.solver = "Qubo"
        client.solver = orvane.VelkorClient.Solver.Pubo
        client.async_threshold_ms = 1000
        client.async_threshold_ms = datetime.timedelta(seconds=2)
    """),
    ("solver parameters", """
        velkor = orvane.VelkorClient()
        assert_type(velkor.parameters.time_limit_ms, datetime.timedelta | None)
        assert_type(velkor.parameters.num_gpus, int | None)
        velkor.parameters.time_limit_ms = 1000
        velkor.parameters.penalty_weight_calibration = True
        kestrane = orvane.KestraneClient()
        kestrane.parameters.timeout = datetime.timedelta(seconds=1)
        kestrane.parameters.outputs.spins = False
        kestrane.parameters.outputs.num_outputs = 3
        gurobi = orvane.GurobiClient()
        assert_type(gurobi.parameters.mip_gap, float | None)
        assert_type(gurobi.parameters.log_file, Path | None)
        gurobi.parameters.mip_gap = np.float32(0.01)
        gurobi.parameters.time_limit = 10
        gurobi.parameters.threads = 2
        gurobi.parameters.log_file = "gurobi.log"
        toshiba = orvane.ToshibaSQBM2Client()
        toshiba.solver = "qplib"
        toshiba.parameters.maxwait = 5
        hitachi = orvane.HitachiClient()
        hitachi.parameters.type = 4
        hitachi.parameters.outputs.energies = True
    """),
    ("a dry run of a service client", """
        client = orvane.VelkorClient(token="secret")
        result = orvane.solve(model, client, dry_run=True)
        assert_type(result.client_result, orvane.VelkorClient.Result | None)
        assert_type(result.embedding, None)
    """),
    ("the trace of Gurobi", """
        def improvements(record: orvane.GurobiClient.Result) -> list[float]:
            return [value for value, _ in record.time_stamps]

        assert_type(improvements.__name__, str)
    """),
    ("arrays with numpy arrays of every type", """
        for dtype in (np.int64, np.int32, np.int16, np.int8, np.uint64, np.uint32, np.uint16, np.uint8, np.bool_,
                      np.float64, np.float32):
            numbers = np.ones(4, dtype=dtype)
            assert_type(x + numbers, PolyArray[Any])
            assert_type(numbers * x, PolyArray[Any])
            assert_type(n - numbers, PolyArray[Any])
            assert_type(numbers @ x, Any)
    """),
    ("results and their views", """
        result = orvane.solve(model, Ones(), num_solves=2)
        values = result.best.values
        assert_type(values[x[0]], float)
        assert_type(dict(values), dict[Poly, float])
        assert_type([key.name for key in values.keys()], list[str])
        assert_type(x.evaluate(values), npt.NDArray[np.float64])
        assert_type(model.objective.evaluate(values), float)
        assert_type([one.best.objective for one in result.split], list[float])
        mapping = result.intermediate.mapping
        assert_type({key: image for key, image in mapping.items()}, dict[Poly, Poly])
        assert_type(result.intermediate.values_list[0], Values)
    """),
    # Typical use of every area, as the checkers must keep reading it.
    ("settings", """
        orvane.set_num_threads(2)
        orvane.set_seed(7)
        orvane.set_printoptions(precision=6, full_print=False, poly_threshold=100, array_threshold=None)
    """),
    ("variables and their generator", """
        own = orvane.VariableGenerator()
        z = own.scalar("Integer", bounds=(0, 10), name="z")
        r = own.scalar(orvane.VariableType.Real, (None, 2.5), "r")
        grid = own.array("ising", 2, 3)
        named = own.array("Binary", (2, 2), bounds=(None, None), name="named")
        matrix = own.matrix("Binary", 2)
        assert_type(own.variables, list[orvane.Variable])
        variable = own.variables[0]
        assert_type((variable.id, variable.name, variable.type), tuple[int, str, orvane.VariableType])
        assert_type(variable.lower_bound, float | None)
        assert_type(z.as_variable(), orvane.Variable)
        variable.name = "first"
        z.upper_bound = 12
        r.lower_bound = None
        assert_type(orvane.VariableType["Binary"], orvane.VariableType)
        assert_type(grid.shape + named.shape + matrix.variable_array.shape, tuple[int, ...])
    """),
    ("polynomial arithmetic", """
        a, b = gen.scalar("Binary"), gen.scalar("Binary")
        p = 2 * a + 3 * b - n / 2 + 1
        p = a * b + a**2 - 0.5 + (1 - a) * (1 + b)
        p += a
        p -= 1
        p *= 2
        p /= 4
        p = -p + (+p)
        assert_type(a & b | ~a ^ (a & True), Poly)
        assert_type((p.degree(), len(p), p.is_linear(), p.is_quadratic()), tuple[int, int, bool, bool])
        assert_type(p == a, bool)
        assert_type(p.variables, list[orvane.Variable])
        assert_type(p.as_dict(), dict[tuple[int, ...], float])
        for term, coefficient in p:
            assert_type(term, tuple[Poly, ...])
            assert_type(coefficient, float)
        assert_type((float(Poly(2.5)), int(Poly(3)), bool(Poly(1))), tuple[float, int, bool])
        assert_type(str(p) + repr(p), str)
    """),
    ("array shapes and views", """
        cube = gen.array("Integer", 2, 3, 4)
        assert_type((cube.ndim, cube.size, len(cube)), tuple[int, int, int])
        assert_type(cube.reshape(6, 4).T, PolyArray[Any])
        assert_type(cube.reshape((4, -1)).transpose(1, 0).swapaxes(0, 1), PolyArray[Any])
        assert_type(cube.transpose((2, 0, 1)).flatten().ravel(), PolyArray[Any])
        assert_type(q.diagonal(1).roll(1, axis=0).repeat(2), PolyArray[orvane.Dim1])
        assert_type(q.repeat([1, 2, 3], axis=0).copy().view(), PolyArray[Any])
        assert_type(copy.deepcopy(q).flat, PolyArray[Any])
        assert_type(q.nonzero(), tuple[npt.NDArray[np.uint64], ...])
        own = gen.array("Binary", (3, 3))
        own.shape = (9,)
        own.fill(x[0])
    """),
    ("array indexing and assignment", """
        own = gen.array("Binary", (3, 3))
        assert_type(own[1:, ::2], PolyArray[Any])
        assert_type(own[..., 0], PolyArray[Any])
        assert_type(own[orvane.newaxis], PolyArray[Any])
        corner: Poly = own[0, 0]
        own[0, 0] = 1
        own[0, :] = x[:3]
        own[1] = [1, 2, 3]
        own[2] = np.zeros(3)
        own[:, 0] = own[:, 1] + corner
        for element in x:
            assert_type(element, Any)
    """),
    ("array arithmetic", """
        y = x + 1
        y = 2.5 - x
        y = 3 * x / 2
        y = x + x[0]
        y = x * x - x**2
        y = x + [1, 2, 3, 4]
        y = [1, 2, 3, 4] - x
        y = x & x | x ^ [True, False, True, False]
        y = ~x & True
        y = -x + (+x)
        y = q + x[:3]
        y += 1
        y -= x[:3]
        y *= np.arange(3)
        y /= 2
        y **= 2
        assert_type(y, PolyArray[Any])
        assert_type(x == x, npt.NDArray[np.bool])
        assert_type(x != 1, npt.NDArray[np.bool])
    """),
    ("matrix products and sums", """
        Q = np.arange(16.0).reshape(4, 4)
        energy: Poly = x @ Q @ x
        rows: PolyArray[orvane.Dim1] = q @ np.ones(3)
        assert_type(orvane.matmul(q, q), Any)
        assert_type(orvane.dot(np.ones((2, 3)), q), Any)
        assert_type(q.sum() + energy + rows.sum(), Poly)
        by_column: PolyArray[orvane.Dim1] = q.sum(axis=0)
        assert_type(orvane.sum(q, axis=(0, 1)), PolyArray[Any] | Any)
        assert_type(orvane.sum(n * i for i in range(4)), Poly)
        weighted: Poly = orvane.sum(range(4), lambda i: n * i)
        assert_type(weighted, Poly)
        assert_type(orvane.sum([n, 1, 2.5]), Poly)
        assert_type(orvane.sum([orvane.equal_to(n, 1), orvane.one_hot(x)]), ConstraintList)
        assert_type(orvane.where(np.array([True, False, True, False]), x, 0) + n, PolyArray[Any])
        assert_type(by_column[0], Any)
    """),
    ("constraints of every kind", """
        integers = gen.array("Integer", 3, bounds=(0, 5))
        c1 = orvane.equal_to(x.sum(), 1, "one")
        c2 = orvane.less_equal(x[0] + x[1], 1)
        c3 = orvane.greater_equal(integers.sum(), 2, label="two", penalty_formulation="IntegerVariable")
        c4 = orvane.clamp(integers[0] + integers[1], (1, None))
        c5 = orvane.less_equal(integers, 10, penalty_formulation=orvane.PenaltyFormulation.Relaxation)
        assert_type(orvane.one_hot(q, axis=1), Constraint | ConstraintList)
        assert_type(orvane.domain_wall(x, "wall", ascending=False), Constraint | ConstraintList)
        own = Constraint(n, eq=1, penalty=(n - 1) ** 2, label="own")
        own *= 2
        assert_type((own.weight, own.label, own.penalty), tuple[float, str, Poly])
        own.weight = 10
        own.label = "renamed"
        listed = c1 + c2
        listed += c3
        listed = 2 * (listed + c4) / 2 + c5 + own
        listed.append(c1)
        listed.insert(0, c2)
        assert_type(listed.pop(0), Constraint)
        assert_type(listed[0], Constraint)
        for constraint in listed:
            assert_type(constraint.label, str)
        assert_type(copy.copy(listed), ConstraintList)
    """),
    ("models and their conversion", """
        objective = x.sum() + n
        built = objective + orvane.one_hot(x)
        built += orvane.less_equal(x[0] + x[1], 1)
        built = orvane.Model(constraint=orvane.one_hot(x)) + objective
        built.objective = objective * 2
        built.constraints = orvane.one_hot(x)
        assert_type(built.get_variables(with_penalty=True), list[orvane.Variable])
        assert_type(built.to_unconstrained_poly(), Poly)
        degrees = orvane.AcceptableDegrees({"Binary": "Quadratic"})
        converted, mapping = built.to_intermediate_model(
            degrees, integer_encoding_method="unary", real_encoding_method=orvane.RealEncodingMethod.Random8,
            quadratization_method="IshikawaKZFD", substitution_multiplier=2.0)
        assert_type(converted.copy(), orvane.Model)
        assert_type([image for image in mapping.values()], list[Poly])
        assert_type(n in mapping and len(mapping) > 0, bool)
        matrix = gen.matrix("Binary", 2)
        matrix.constant = 5
        assert_type(orvane.Model(matrix, orvane.one_hot(matrix.variable_array)).objective, Poly)
    """),
    ("solves with a custom client", """
        result = orvane.solve(model, Ones(), num_solves=2, filter_solution=False, sort_solution=False,
                              integer_encoding_method="Linear", quadratization_method="substitute",
                              embedding_method="minor", embedding_timeout=datetime.timedelta(seconds=1),
                              chain_strength=np.float32(2.0))
        assert_type(result, orvane.Result[Ones])
        assert_type((result.num_solves, result.filter_solution, len(result)), tuple[int, bool, int])
        result.sort()
        result.filter_solution = True
        assert_type(result.total_time + result.execution_time + result.response_time, datetime.timedelta)
        assert_type(orvane.solve(x.sum(), Ones(), dry_run=True).client_result, Any)
        each = orvane.parallel_solve([model, model], Ones(), num_solves=[1, 2])
        assert_type(each, list[orvane.Result[Ones] | None])
        both = orvane.parallel_solve(model, [Ones(), orvane.VelkorClient()], dry_run=[False, True], concurrency=2)
        assert_type(both, list[orvane.Result[Any] | None])
    """),
    ("the solve methods of clients", """
        assert_type(orvane.VelkorClient(token="t").solve(x.sum(), dry_run=True), None)
        assert_type(orvane.KestraneClient(token="t").solve(x.sum(), orvane.one_hot(x), dry_run=True), None)
        assert_type(orvane.FujitsuDA4Client(token="t").solve(x.sum(), dry_run=True), None)
        assert_type(orvane.ToshibaSQBM2Client(token="t").solve(x.sum(), dry_run=True), None)
    """),
    ("models from files", """
        path = Path("snippets") / "model.lp"
        path.parent.mkdir(exist_ok=True)
        orvane.save_lp(model, path)
        loaded, variables = orvane.load_lp(str(path), penalty_formulation="relaxation")
        assert_type(loaded.constraints, ConstraintList)
        assert_type(variables.variables, list[orvane.Variable])
        orvane.save_qplib(model, path.with_suffix(".qplib"))
        assert_type(orvane.load_qplib(path.with_suffix(".qplib"))[0], orvane.Model)
    """),
]


def snippet_program():
    """The program of the snippets, and the lines of each."""
    text, lines = SNIPPET_PRELUDE, []
    for index, (name, code) in enumerate(SNIPPETS):
        first = text.count("\n") + 3
        body = textwrap.indent(textwrap.dedent(code).strip(), "    ")
        text += f'\n\ndef snippet_{index}() -> None:\n    """{name}"""\n{body}\n'
        lines.append(range(first, text.count("\n") + 1))
    return text, lines


SNIPPET_PROGRAM, SNIPPET_LINES = snippet_program()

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
    # A client's attributes have their types: a proxy may be None, a count is an int, a solver one
    # of its names. What a substitution maps to is a number or a polynomial. An integer taken from
    # the flattened array gives its element. A relation is given by its canonical name.
    ("orvane.VelkorClient().proxy.startswith('http')", r'Item "None" of "str \| None" has no attribute "startswith"'),
    ("orvane.VelkorClient().parameters.num_gpus = 1.5",
     r'Incompatible types in assignment \(expression has type "float"'),
    ("orvane.VelkorClient().solver = 'Quantum'", r'Incompatible types in assignment'),
    ("x.substitute({x: 'one'})", r'Dict entry 0 has incompatible type "Poly": "str"'),
    ("gen.array('Binary', 3).take(0).shape", r'"Poly" has no attribute "shape"'),
    ("orvane.equal_to(x, 1).conditional[1] == 'eq'", r'Non-overlapping equality check'),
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
CORRECT_PROGRAMS = ["typed_program.py", "expression_program.py", "readme_example.py", "annealing_client.py",
                    "snippets.py"]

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


# The options that --strict turns on for each module, as a configuration section gives them: the
# stub is checked with their defaults.
STRICT_PER_MODULE = ("disallow_any_generics", "disallow_subclassing_any", "disallow_untyped_calls",
                     "disallow_untyped_defs", "disallow_incomplete_defs", "check_untyped_defs",
                     "disallow_untyped_decorators", "warn_unused_ignores", "warn_return_any", "strict_equality",
                     "extra_checks")


# Of dimod, the stub and the programs name the sample set alone (the stub imports no other of its
# modules: see test_the_stub_imports_the_modules_it_names_by_their_full_path). Its other modules,
# which `import dimod.sampleset` brings in through the package (the quadratic models took over half
# of mypy's run, the rest a quarter of what was left), are not followed, and what is checked reads
# the same without them.
UNFOLLOWED = "[mypy-dimod.*]\nfollow_imports = skip\n[mypy-dimod.sampleset]\nfollow_imports = normal\n"


def start_mypy(folder, *files, cache, config):
    """mypy --strict on the files of the folder, with its cache in `cache` and the configuration
    file `config` (a name in the folder)."""
    return subprocess.Popen([sys.executable, "-m", "mypy", "--strict", "--config-file", config,
                             "--no-error-summary", "--show-error-codes", "--cache-dir", str(cache), *map(str, files)],
                            cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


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


def holds(value, annotation):
    """Whether a value is of the type that an (evaluated) annotation names: a member of a union, a
    literal, anything for Any, the origin of a generic alias with its items (a numpy array by its
    element type), an int where a float is named."""
    origin, arguments = typing.get_origin(annotation), typing.get_args(annotation)
    if annotation is Any:
        return True
    if annotation is None:
        return value is None
    if origin in (typing.Union, types.UnionType):
        return any(holds(value, argument) for argument in arguments)
    if origin is typing.Literal:
        return value in arguments
    if origin is typing.Annotated:
        return holds(value, arguments[0])
    if origin is numpy.ndarray:
        # An element of the array's type by its canonical name (a uint64 array may be one of ulonglong).
        canonical = numpy.dtype(value.dtype.str).type() if isinstance(value, numpy.ndarray) else None
        return canonical is not None and holds(canonical, typing.get_args(arguments[1])[0])
    if origin is tuple:
        if arguments[1:] == (Ellipsis,):
            arguments = (arguments[0],) * len(value) if isinstance(value, tuple) else ()
        return (isinstance(value, tuple) and len(value) == len(arguments)
                and all(holds(item, argument) for item, argument in zip(value, arguments)))
    if origin in (list, dict):
        if not isinstance(value, origin):
            return False
        items = value.items() if isinstance(value, dict) else [(item,) for item in value]
        return all(holds(*pair) for item in items for pair in zip(item, arguments))
    if origin is not None:
        return isinstance(value, origin)
    return isinstance(value, (float, int) if annotation is float else annotation)


def checked_assert_type(value, annotation):
    """typing.assert_type that checks, at run time, the value against the annotation."""
    if not holds(value, annotation):
        raise AssertionError(f"{value!r} is not of the type {annotation}")
    return value


def run_snippets(program):
    """Runs every snippet of the program with its `assert_type` checked, and prints the failures as
    a JSON list of [snippet index, failure] on its last line."""
    typing.assert_type = checked_assert_type
    snippets = runpy.run_path(program)
    failures = []
    for index in range(len(SNIPPETS)):
        try:
            snippets[f"snippet_{index}"]()
        except Exception as error:  # every failure of a snippet is its test's to report
            failures.append([index, f"{type(error).__name__}: {error}"])
    print(json.dumps(failures))


def snippet_failures(run):
    stdout, stderr = run.communicate(timeout=300)
    assert run.returncode == 0, stderr + stdout
    return json.loads(stdout.splitlines()[-1])


def run_checkers(tmp_path):
    """The errors of mypy and basedpyright for the programs and the wrong calls, the failures of the
    snippets at run time, and mypy's errors for a copy of the stub itself, with the folder of the
    programs."""
    (tmp_path / "typed_program.py").write_text(TYPED_PROGRAM)
    (tmp_path / "expression_program.py").write_text(EXPRESSION_PROGRAM)
    (tmp_path / "readme_example.py").write_text(readme_example())
    shutil.copy(EXAMPLE_CLIENT, tmp_path / "annealing_client.py")
    (tmp_path / "snippets.py").write_text(SNIPPET_PROGRAM)
    (tmp_path / "wrong_calls.py").write_text(WRONG_PROGRAM)
    (tmp_path / "pyrightconfig.json").write_text(json.dumps(PYRIGHT_CONFIG))
    (tmp_path / "stub").mkdir()
    shutil.copy(stub_package() / "__init__.pyi", tmp_path / "stub" / "orvane.pyi")
    # The stub alone, with mypy's default options: strict for every other module, so that its run
    # takes what the programs' run analysed of numpy, dimod and the standard library from their
    # cache (kept per module, under the options that apply to it) instead of analysing it again.
    defaults = "".join(f"{option} = False\n" for option in STRICT_PER_MODULE)
    (tmp_path / "stub" / "mypy.ini").write_text(f"[mypy]\n[mypy-orvane]\n{defaults}implicit_reexport = True\n"
                                                + UNFOLLOWED)
    (tmp_path / "mypy.ini").write_text(f"[mypy]\n{UNFOLLOWED}")
    cache = tmp_path / "cache"
    # The programs' three runs at once, each on a core of its own; the stub's after mypy's.
    programs = start_mypy(tmp_path, *CORRECT_PROGRAMS, "wrong_calls.py", cache=cache, config="mypy.ini")
    pyright = start_basedpyright(tmp_path, *CORRECT_PROGRAMS, "wrong_calls.py")
    snippets = subprocess.Popen([sys.executable, __file__, "snippets.py"], cwd=tmp_path, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    errors = {"mypy": mypy_errors(programs)}
    stub = start_mypy(tmp_path / "stub", "orvane.pyi", cache=cache, config="mypy.ini")
    errors |= {"basedpyright": pyright_errors(pyright), "run time": snippet_failures(snippets)}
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


def test_the_stub_imports_the_modules_it_names_by_their_full_path():
    # The build may run before dimod is installed: the stub still imports the submodule whose class
    # it names, or the checkers take every sample set for an unknown type.
    stub = (stub_package() / "__init__.pyi").read_text()
    named = set(re.findall(r"\b(dimod(?:\.[a-z_]+)+)\.[A-Z]\w*", stub))
    assert named == {"dimod.sampleset"}
    assert all(re.search(rf"^import {re.escape(module)}$", stub, re.M) for module in named)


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


@pytest.mark.parametrize("index", range(len(SNIPPETS)), ids=[name for name, _ in SNIPPETS])
def test_a_snippet_of_user_code_passes_and_runs(checked, index):
    _, errors, _ = checked
    for checker in ("mypy", "basedpyright"):
        found = [error for error in errors[checker] if error[0] == "snippets.py" and error[1] in SNIPPET_LINES[index]]
        assert found == []
    assert [failure for at, failure in errors["run time"] if at == index] == []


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


def stub_attributes():
    """{qualified class name: {attribute: (getter's type, setter's type or None)}} of the properties
    of the stub, read with the build's own reader of the stub's entries."""
    source = Path(__file__).resolve().parents[2] / "module" / "finish_stub.py"
    spec = importlib.util.spec_from_file_location("finish_stub", source)
    finish_stub = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(finish_stub)
    lines = (stub_package() / "__init__.pyi").read_text().split("\n")
    attributes = collections.defaultdict(dict)
    decorator = ""
    for line, (kind, _, qualname) in zip(lines, finish_stub.scan(lines)):
        if kind == "decorator":
            decorator = line.strip()
        elif kind == "entry" and line.strip().startswith("def "):
            owner, _, name = qualname.rpartition(".")
            if decorator == "@property":
                attributes[owner][name] = (re.search(r"\) -> (.*?):(?: \.\.\.)?$", line)[1], None)
            elif decorator == f"@{name}.setter":
                takes = re.search(r"\(self, \w+: (.*?)(?:, /)?\) -> None:", line)[1]
                attributes[owner][name] = (attributes[owner][name][0], takes)
            decorator = ""
    return attributes


# The names that the stub's annotations use.
ANNOTATION_NAMES = {**vars(orvane), "datetime": datetime, "pathlib": pathlib, "os": os, "numpy": numpy,
                    "NDArray": numpy.typing.NDArray, "Any": Any, "Literal": typing.Literal,
                    "Annotated": typing.Annotated, "Sequence": collections.abc.Sequence,
                    "Mapping": collections.abc.Mapping, "_Real": float | numpy.floating | numpy.integer | numpy.bool}


@pytest.mark.dwave_packages  # a D-Wave client without a solver asks them for the default one
def test_the_attributes_of_every_client_hold_what_the_stub_says():
    """The attributes of every client, its parameters and their nested records, as a new client has
    them: each reads back a value of its getter's type, and each setter takes None and every name
    that its type lists. Read-only attributes other than records are left alone: they ask the
    service (a version, a graph)."""
    attributes = stub_attributes()
    records = [(name, client()) for name, client in vars(orvane).items() if isinstance(client, type)
               and issubclass(client, orvane.BaseClient) and client is not orvane.BaseClient]
    checked, unreadable = 0, []
    for qualname, record in records:
        for name, (getter, setter) in attributes[qualname].items():
            if setter is None and not getter.startswith(qualname.partition(".")[0] + "."):
                continue
            try:
                value = getattr(record, name)
            except ValueError:
                unreadable.append(f"{qualname}.{name}")
                continue
            assert holds(value, eval(getter, ANNOTATION_NAMES)), (qualname, name, value, getter)
            checked += 1
            if setter is None:
                records.append((getter, value))
                continue
            takes = typing.get_args(eval(setter, ANNOTATION_NAMES)) or (eval(setter, ANNOTATION_NAMES),)
            labels = [label for member in takes if typing.get_origin(member) is typing.Literal
                      for label in typing.get_args(member)]
            for given in labels + ([None] if type(None) in takes else []):
                setattr(record, name, given)
    # A D-Wave client without a solver asks the D-Wave packages for the default one, which needs a token.
    assert unreadable == [f"{client}.solver" for client in ("DWaveSamplerClient", "LeapHybridSamplerClient",
                                                             "LeapHybridCQMSamplerClient")]
    assert checked > 250


def test_the_public_names_are_typed(tmp_path):
    """basedpyright's --verifytypes finds the py.typed and nearly every public symbol with a known
    type. Unknown types that come from other packages do not count: numpy's arrays are partly
    unknown to it whatever the stub says of them."""
    run = start_basedpyright(tmp_path, "--verifytypes", "orvane", "--ignoreexternal")
    report = json.loads(run.communicate(timeout=300)[0])
    assert report["typeCompleteness"]["pyTypedPath"].endswith(os.path.join("orvane", "py.typed"))
    assert report["typeCompleteness"]["completenessScore"] >= 0.95


if __name__ == "__main__":
    run_snippets(sys.argv[1])
