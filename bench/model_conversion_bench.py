"""The travelling-salesman model converted to a QUBO, against pyqubo and dimod in the same run.

For n = 50, 100, 150 cities (random symmetric distances), each library builds the whole model from
the distance matrix and turns it into a QUBO:
  - orvane: the tour-length objective einsum("ij,ki,kj->", d, q[:-1], q[1:]) (row n of q is row 0
    again) plus one-hot constraints on the rows and the columns of the n x n assignment array,
    the intermediate model for a solver of binary quadratic objectives, and its unconstrained
    polynomial;
  - dimod: a BinaryQuadraticModel from numpy index arrays of the objective (computed in the timed
    part) plus add_linear_equality_constraint for every row and column;
  - pyqubo: the objective plus the squared one-hot penalties, compile().to_qubo().
The three QUBOs are checked to give the same energy on random assignments. Ratios above 1 mean
orvane is faster. orvane and dimod run in turns, each time taken as the best of its runs: at least
R turns, and more until --min-time seconds have passed, so that a loaded machine slows both alike.

Run: .venv/bin/python bench/model_conversion_bench.py [n ...] [--repeat R] [--min-time S] [--no-pyqubo]
"""

import argparse
import time

import dimod
import numpy as np
import pyqubo

import orvane
from tsp import best_of, distances, index_arrays

ACCEPTS_QUBO = orvane.AcceptableDegrees(objective={"Binary": "Quadratic"})


def penalty_weight(d):
    return 2.0 * float(d.max())


def to_intermediate(model):
    """The intermediate model; through the test hook while the mapping has no Python class."""
    try:
        intermediate, _ = model.to_intermediate_model(ACCEPTS_QUBO)
        return intermediate
    except TypeError:
        return orvane._testing.convert_model(model, ACCEPTS_QUBO, with_mapping=False)[0]


def orvane_qubo(d):
    n = d.shape[0]
    q = orvane.VariableGenerator().array("Binary", (n + 1, n))
    q[-1, :] = q[0, :]
    objective = orvane.einsum("ij,ki,kj->", d, q[:-1], q[1:])
    x = q[:-1]
    constraints = (orvane.one_hot(x, axis=1) + orvane.one_hot(x, axis=0)) * penalty_weight(d)
    model = objective + constraints
    return to_intermediate(model).to_unconstrained_poly()


def dimod_qubo(d):
    n = d.shape[0]
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(np.zeros(n * n), index_arrays(d), 0.0, dimod.BINARY)
    weight = penalty_weight(d)
    for r in range(n):
        bqm.add_linear_equality_constraint([(r * n + c, 1.0) for c in range(n)], weight, -1.0)
    for c in range(n):
        bqm.add_linear_equality_constraint([(r * n + c, 1.0) for r in range(n)], weight, -1.0)
    return bqm


def pyqubo_qubo(d):
    n = d.shape[0]
    x = pyqubo.Array.create("x", shape=(n, n), vartype="BINARY")
    h = sum(float(d[i, j]) * x[k, i] * x[(k + 1) % n, j] for k in range(n) for i in range(n) for j in range(n) if i != j)
    weight = penalty_weight(d)
    h += weight * sum((sum(x[r, c] for c in range(n)) - 1) ** 2 for r in range(n))
    h += weight * sum((sum(x[r, c] for r in range(n)) - 1) ** 2 for c in range(n))
    return h.compile().to_qubo()


def best_of_turns(repeat, min_time, builds):
    """The best time and the last result of each build, the builds run in turns: at least `repeat`
    turns, and more until `min_time` seconds have passed."""
    best = [float("inf")] * len(builds)
    results = [None] * len(builds)
    start = time.perf_counter()
    turns = 0
    while turns < repeat or time.perf_counter() - start < min_time:
        for k, build in enumerate(builds):
            t0 = time.perf_counter()
            results[k] = build()
            best[k] = min(best[k], time.perf_counter() - t0)
        turns += 1
    return list(zip(best, results))


def orvane_energy(qubo, variables, sample):
    """The QUBO polynomial at a 0/1 assignment of the variables (id k * n + i for city i in slot k)."""
    return float(qubo.substitute({v: float(sample[v.id]) for v in variables}))


def pyqubo_energy(qubo, n, sample):
    matrix, offset = qubo
    total = offset
    for (a, b), c in matrix.items():
        ka, ia = (int(t) for t in a[2:-1].split("]["))
        kb, ib = (int(t) for t in b[2:-1].split("]["))
        total += c * sample[ka * n + ia] * sample[kb * n + ib]
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sizes", nargs="*", type=int, default=[50, 100, 150])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--min-time", type=float, default=1.0)
    parser.add_argument("--samples", type=int, default=5)
    parser.add_argument("--no-pyqubo", action="store_true")
    args = parser.parse_args()

    print(f"{'n':>5} {'QUBO terms':>11} {'orvane s':>9} {'dimod s':>9} {'pyqubo s':>9} {'dimod/orv':>10} "
          f"{'pyqubo/orv':>11}  energies")
    rng = np.random.default_rng(1)
    for n in args.sizes:
        d = distances(n)
        (t_orvane, qubo), (t_dimod, bqm) = best_of_turns(args.repeat, args.min_time,
                                                         [lambda: orvane_qubo(d), lambda: dimod_qubo(d)])
        t_pyqubo, pq = (None, None) if args.no_pyqubo else best_of(1, lambda: pyqubo_qubo(d))

        variables = sorted(orvane.Model(qubo).variables, key=lambda v: v.id)
        agree = True
        for _ in range(args.samples):
            sample = rng.integers(0, 2, size=n * n)
            energies = [orvane_energy(qubo, variables, sample), bqm.energy(sample)]
            if pq is not None:
                energies.append(pyqubo_energy(pq, n, sample))
            agree = agree and all(abs(e - energies[0]) <= 1e-6 * max(1.0, abs(energies[0])) for e in energies)
        row = f"{n:>5} {len(qubo):>11} {t_orvane:>9.3f} {t_dimod:>9.3f} "
        row += f"{t_pyqubo:>9.2f} " if t_pyqubo is not None else f"{'-':>9} "
        row += f"{t_dimod / t_orvane:>10.2f} "
        row += f"{t_pyqubo / t_orvane:>11.1f}" if t_pyqubo is not None else f"{'-':>11}"
        print(row, " same" if agree else " DIFFERENT", flush=True)


if __name__ == "__main__":
    main()
