"""Solvers for the tests of `solve` and its results, written without the library's evaluation:
an exhaustive custom client that answers every assignment of the model it is sent, a scripted
custom client, and the brute-force optimum of a model by numpy.

The custom-client protocol: the client has `acceptable_degrees` and
`solve(objective, constraints, dry_run)`; what `solve` returns has `_solutions` (a list of
(values by variable id, time)), `_response_time` and `_execution_time`."""

import datetime
import itertools

import numpy as np

import orvane

from .models import evaluate_rows

QUBO = orvane.AcceptableDegrees({"Binary": "Quadratic"})
DOMAINS = {orvane.VariableType.Binary: (0.0, 1.0), orvane.VariableType.Ising: (-1.0, 1.0)}
TOLERANCE = 1e-10


class Response:
    """What a custom client's solve returns."""

    def __init__(self, solutions, response_time=datetime.timedelta(milliseconds=2), execution_time=0.001):
        self._solutions = solutions
        self._response_time = response_time
        self._execution_time = execution_time


def domain(variable):
    """The values a Binary, Ising or bounded Integer variable can take."""
    if variable.type == orvane.VariableType.Integer:
        return tuple(float(k) for k in range(int(variable.lower_bound), int(variable.upper_bound) + 1))
    return DOMAINS[variable.type]


def assignments(poly):
    """Every assignment of the Binary, Ising and bounded Integer variables of `poly`, as rows
    indexed by variable id (unused ids 0)."""
    variables = sorted(poly.variables, key=lambda v: v.id)
    n = variables[-1].id + 1 if variables else 0
    rows = []
    for point in itertools.product(*(domain(v) for v in variables)):
        row = np.zeros(n)
        for v, x in zip(variables, point):
            row[v.id] = x
        rows.append(row)
    return np.array(rows).reshape(len(rows), n)


class ExhaustiveClient:
    """Answers every assignment of the unconstrained model it is sent, in enumeration order, each
    found at `k` milliseconds. Keeps the arguments of every call."""

    def __init__(self, acceptable_degrees=QUBO, limit=16):
        self.acceptable_degrees = acceptable_degrees
        self.limit = limit
        self.calls = []

    def solve(self, objective, constraints, dry_run):
        self.calls.append((objective, constraints, dry_run))
        if dry_run:
            return None
        poly = orvane.Model(objective, constraints).to_unconstrained_poly()
        assert len(poly.variables) <= self.limit, "too many variables to enumerate"
        rows = assignments(poly)
        return Response([(list(row), datetime.timedelta(milliseconds=k)) for k, row in enumerate(rows)])


class ScriptedClient:
    """Returns the scripted responses one per call (the last repeats); an exception in the script
    is raised instead."""

    def __init__(self, *script, acceptable_degrees=QUBO):
        self.acceptable_degrees = acceptable_degrees
        self.script = list(script)
        self.calls = []

    def solve(self, objective, constraints, dry_run):
        self.calls.append((objective, constraints, dry_run))
        item = self.script[min(len(self.calls) - 1, len(self.script) - 1)]
        if isinstance(item, BaseException):
            raise item
        return item


RELATIONS = {
    "EQ": lambda y, b: abs(y - b) <= TOLERANCE,
    "LE": lambda y, b: y <= b + TOLERANCE,
    "GE": lambda y, b: y >= b - TOLERANCE,
    "LT": lambda y, b: y < b - TOLERANCE,
    "GT": lambda y, b: y > b + TOLERANCE,
    "BW": lambda y, b: b[0] - TOLERANCE <= y <= b[1] + TOLERANCE,
}


def feasible_rows(model, rows):
    """Whether each row satisfies every constraint of the model."""
    ok = np.ones(rows.shape[0], dtype=bool)
    for constraint in model.constraints:
        left, relation, bound = constraint.conditional
        values = evaluate_rows(left, rows)
        ok &= np.array([RELATIONS[relation](y, bound) for y in values], dtype=bool)
    return ok


def brute_force(model):
    """(rows, objective, feasible) of every assignment of the model's variables, rows indexed by
    variable id."""
    variables = {v.id: v for v in model.get_variables()}
    poly = sum((orvane.Poly(v) for v in variables.values()), orvane.Poly(0.0)) if variables else orvane.Poly(0.0)
    rows = assignments(poly)
    return rows, evaluate_rows(model.objective, rows), feasible_rows(model, rows)


def brute_force_minimum(model):
    """The least objective over the feasible assignments of the model (None when none is)."""
    _, objective, feasible = brute_force(model)
    return objective[feasible].min() if feasible.any() else None
