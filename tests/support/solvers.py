"""Custom clients for the tests of `solve` and its results, written without the library's
evaluation: an exhaustive client that answers every assignment of the model it is sent, and a
scripted client.

The custom-client protocol: the client has `acceptable_degrees` and
`solve(objective, constraints, dry_run)`; what `solve` returns has `_solutions` (a list of
(values by variable id, time)), `_response_time` and `_execution_time`."""

import datetime

import orvane

from .brute_force import assignments

QUBO = orvane.AcceptableDegrees({"Binary": "Quadratic"})


class Response:
    """What a custom client's solve returns."""

    def __init__(self, solutions, response_time=datetime.timedelta(milliseconds=2), execution_time=0.001):
        self._solutions = solutions
        self._response_time = response_time
        self._execution_time = execution_time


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
        rows = assignments(poly.variables)
        return Response([(row, datetime.timedelta(milliseconds=k)) for k, row in enumerate(rows.tolist())])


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
