"""orvane end to end: a travelling-salesman model solved by a simulated-annealing client.

q[t, c] = 1 when the tour visits city c at step t. The objective is the length of the tour; the
one-hot constraints ask for one city per step and one step per city. `solve` converts the model
into the QUBO that the client accepts, runs the client, maps every answer back onto q, and
judges each against the original model.
"""

import itertools
import pathlib
import sys
import time

import numpy as np

import orvane

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from annealing_client import SimulatedAnnealingClient  # noqa: E402

print(f"orvane {orvane.__version__}")

# Seven cities on the unit square.
n = 7
rng = np.random.default_rng(7)
points = rng.random((n, 2))
d = np.linalg.norm(points[:, None, :] - points[None, :, :], axis=-1)

gen = orvane.VariableGenerator()
q = gen.array("Binary", (n + 1, n), name="q")
q[-1, :] = q[0, :]  # the tour returns to its first city
length = orvane.einsum("ij,ki,kj->", d, q[:-1], q[1:])
weight = 2 * d.max()
constraints = (orvane.one_hot(q[:-1], axis=1) + orvane.one_hot(q[:-1], axis=0)) * weight
model = orvane.Model(length, constraints)
print(f"model: {len(length)} objective terms, {len(model.constraints)} one-hot constraints")

client = SimulatedAnnealingClient(num_reads=32, num_sweeps=600, seed=1)
start = time.perf_counter()
result = orvane.solve(model, client)
elapsed = time.perf_counter() - start

best = result.best
tour = [next(c for c in range(n) if best.values[q[t, c]] == 1) for t in range(n)]
print(f"best tour: {' -> '.join(map(str, tour + tour[:1]))}")
print(f"tour length: {best.objective:.4f}")
print(f"feasible: {best.feasible} ({len(result)} of {client.num_reads} reads feasible)")
print(f"solve took {elapsed:.2f} s (solver {result.execution_time.total_seconds():.2f} s)")

# The optimum by enumeration of every tour from city 0, for comparison.
optimum = min(sum(d[a, b] for a, b in zip(p, p[1:] + p[:1]))
              for p in ([0, *rest] for rest in itertools.permutations(range(1, n))))
print(f"shortest tour by enumeration: {optimum:.4f}")
