"""A small simulated-annealing solver for QUBO models, usable as an orvane client.

orvane talks to a solver written in Python through the custom-client protocol: the client has an
`acceptable_degrees` attribute (what models it takes: here Binary variables, degree two, no
constraints of its own) and a `solve(objective, constraints, dry_run)` method; what `solve`
returns has `_solutions` (a list of (values by variable id, time found)), `_response_time` and
`_execution_time`. orvane converts the user's model to what the client accepts before the call
and maps the answers back afterwards.
"""

import datetime
import time

import numpy as np
import numpy.typing as npt

import orvane


class AnnealingResponse:
    """What `SimulatedAnnealingClient.solve` returns: every read's final state."""

    def __init__(self, solutions: list[tuple[list[float], datetime.timedelta]], response_time: datetime.timedelta,
                 execution_time: datetime.timedelta) -> None:
        self._solutions = solutions
        self._response_time = response_time
        self._execution_time = execution_time


def qubo_arrays(poly: orvane.Poly) -> tuple[int, float, npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """(n, constant, linear h, symmetric couplings J with a zero diagonal) of a Binary polynomial of
    degree at most two."""
    terms = poly.as_dict()
    n = 1 + max((i for key in terms for i in key), default=-1)
    constant = 0.0
    h = np.zeros(n)
    J = np.zeros((n, n))
    for key, c in terms.items():
        if len(key) == 0:
            constant += c
        elif len(key) == 1 or key[0] == key[1]:  # x * x == x for a Binary variable
            h[key[0]] += c
        else:
            J[key[0], key[1]] += c
            J[key[1], key[0]] += c
    return n, constant, h, J


class SimulatedAnnealingClient:
    """Single-flip Metropolis annealing with a geometric temperature schedule, `num_reads` runs at
    once (one numpy row each)."""

    acceptable_degrees = orvane.AcceptableDegrees({"Binary": "Quadratic"})

    def __init__(self, num_reads: int = 32, num_sweeps: int = 1000, seed: int | None = None) -> None:
        self.num_reads = num_reads
        self.num_sweeps = num_sweeps
        self.rng = np.random.default_rng(seed)

    def solve(self, objective: orvane.Poly, constraints: orvane.ConstraintList, dry_run: bool) -> AnnealingResponse | None:
        if dry_run:
            return None
        start = time.perf_counter()
        # Constraints come as penalty terms: the converted model's unconstrained objective.
        poly = orvane.Model(objective, constraints).to_unconstrained_poly()
        _, _, h, J = qubo_arrays(poly)
        x = self.anneal(h, J)
        elapsed = time.perf_counter() - start
        found = datetime.timedelta(seconds=elapsed)
        solutions = [(list(row), found) for row in x]
        return AnnealingResponse(solutions, datetime.timedelta(seconds=elapsed), datetime.timedelta(seconds=elapsed))

    def anneal(self, h: npt.NDArray[np.float64], J: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        n = len(h)
        reads = self.num_reads
        x = self.rng.integers(0, 2, size=(reads, n)).astype(float)
        if n == 0:
            return x
        field = h + x @ J  # the change of energy per unit change of each variable
        scale = max(float(np.abs(h).max()), float(np.abs(J).sum(axis=1).max()), 1e-9)
        temperatures = np.geomspace(2.0 * scale, 1e-3 * scale, self.num_sweeps)
        for t in temperatures:
            for i in range(n):
                step = 1.0 - 2.0 * x[:, i]
                delta = step * field[:, i]
                accept = (delta <= 0) | (self.rng.random(reads) < np.exp(-np.maximum(delta, 0) / t))
                change = np.where(accept, step, 0.0)
                x[:, i] += change
                field += np.outer(change, J[i])
        return x
