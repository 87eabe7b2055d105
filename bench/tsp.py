"""Travelling-salesman formulation benchmark.

Builds the tour-length objective sum_{k,i,j} d[i, j] q[k, i] q[k + 1, j] (row n of q is row 0
again) with orvane.einsum for n = 50, 100, 150 and prints the time and the term count. When
dimod and pyqubo are importable, builds the same objective with dimod's array path (a
BinaryQuadraticModel from precomputed numpy index arrays) and with pyqubo (Array.create,
compile().to_qubo()), checks that the coefficients agree, and prints the time ratios.

Usage: python bench/tsp.py [n ...] [--repeat R] [--no-pyqubo]
"""

import argparse
import re
import time

import numpy as np

import orvane

try:
    import dimod
except ImportError:
    dimod = None
try:
    import pyqubo
except ImportError:
    pyqubo = None


def distances(n, seed=0):
    rng = np.random.default_rng(seed)
    d = rng.random((n, n))
    d = (d + d.T) / 2
    np.fill_diagonal(d, 0.0)
    return d


def best_of(repeat, build):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = build()
        best = min(best, time.perf_counter() - start)
    return best, result


def build_orvane(d):
    n = d.shape[0]
    gen = orvane.VariableGenerator()
    q = gen.array("Binary", (n + 1, n))
    q[-1, :] = q[0, :]
    return orvane.einsum("ij,ki,kj->", d, q[:-1], q[1:])


def orvane_table(objective, n):
    """{(city-slot index pair sorted): coefficient} with city-slot index k * n + i."""
    return {tuple(sorted(ids)): c for ids, c in objective.as_dict().items()}


def index_arrays(d):
    """Row, column and bias arrays of the quadratic terms, variable k * n + i."""
    n = d.shape[0]
    k, i, j = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    k, i, j = k.ravel(), i.ravel(), j.ravel()
    keep = i != j
    rows = k[keep] * n + i[keep]
    cols = ((k[keep] + 1) % n) * n + j[keep]
    return rows, cols, d[i[keep], j[keep]]


def build_dimod(n, rows, cols, biases):
    return dimod.BinaryQuadraticModel.from_numpy_vectors(np.zeros(n * n), (rows, cols, biases), 0.0, dimod.BINARY)


def build_pyqubo(d):
    n = d.shape[0]
    x = pyqubo.Array.create("x", shape=(n, n), vartype="BINARY")
    h = sum(float(d[i, j]) * x[k, i] * x[(k + 1) % n, j] for k in range(n) for i in range(n) for j in range(n) if i != j)
    qubo, _ = h.compile().to_qubo()
    return qubo


def same_coefficients(expected, table):
    if len(expected) != len(table):
        return False
    return all(abs(table.get(key, 0.0) - c) <= 1e-9 * max(1.0, abs(c)) for key, c in expected.items())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sizes", nargs="*", type=int, default=[50, 100, 150])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-pyqubo", action="store_true")
    args = parser.parse_args()

    print(f"threads: default; dimod {'yes' if dimod else 'no'}, pyqubo {'yes' if pyqubo and not args.no_pyqubo else 'no'}")
    header = f"{'n':>5} {'terms':>10} {'orvane s':>10} {'dimod s':>10} {'pyqubo s':>10} {'dimod/orv':>10} {'pyqubo/orv':>11} check"
    print(header)
    label = re.compile(r"x\[(\d+)\]\[(\d+)\]")
    for n in args.sizes:
        d = distances(n)
        t_orvane, objective = best_of(args.repeat, lambda: build_orvane(d))
        terms = len(objective)
        row = f"{n:>5} {terms:>10} {t_orvane:>10.4f}"
        checks = []
        table = None
        if dimod is not None:
            rows, cols, biases = index_arrays(d)
            t_dimod, bqm = best_of(args.repeat, lambda: build_dimod(n, rows, cols, biases))
            table = orvane_table(objective, n)
            expected = {tuple(sorted(key)): c for key, c in bqm.quadratic.items()}
            checks.append("dimod " + ("ok" if same_coefficients(expected, table) else "DIFFERENT"))
            row += f" {t_dimod:>10.4f}"
        else:
            t_dimod = None
            row += f" {'-':>10}"
        if pyqubo is not None and not args.no_pyqubo:
            t_pyqubo, qubo = best_of(1, lambda: build_pyqubo(d))
            if table is None:
                table = orvane_table(objective, n)
            expected = {}
            for (a, b), c in qubo.items():
                ka, ia = map(int, label.fullmatch(a).groups())
                kb, ib = map(int, label.fullmatch(b).groups())
                ids = tuple(sorted({ka * n + ia, kb * n + ib}))
                expected[ids] = expected.get(ids, 0.0) + c
            expected = {key: c for key, c in expected.items() if abs(c) > 1e-10}
            checks.append("pyqubo " + ("ok" if same_coefficients(expected, table) else "DIFFERENT"))
            row += f" {t_pyqubo:>10.4f}"
        else:
            t_pyqubo = None
            row += f" {'-':>10}"
        row += f" {t_dimod / t_orvane:>10.2f}" if t_dimod else f" {'-':>10}"
        row += f" {t_pyqubo / t_orvane:>11.1f}" if t_pyqubo else f" {'-':>11}"
        print(row, ", ".join(checks), flush=True)


if __name__ == "__main__":
    main()
