"""A cubic objective reduced to a QUBO, against dimod.make_quadratic in the same run.

For m = 10^5, 3 10^5 and 10^6: m distinct random triples over m / 10 Binary variables with
coefficients in [-1, 1]. The polynomial is built before the clock starts (orvane: a Poly; dimod:
the {triple: coefficient} dict); what is timed is the reduction to a QUBO:
  - orvane: the model's intermediate model for a solver of Binary quadratic objectives and its
    unconstrained polynomial, by the default substitution and by IshikawaKZFD;
  - dimod: make_quadratic(poly, strength=5, vartype=BINARY).
Ratios above 1 mean orvane is faster. A second table gives the growth: the time per term of
disjoint cubic terms (x_{3i} x_{3i+1} x_{3i+2}) at 10^4 and 10^5 terms, the best of --repeat
conversions, and their quotient (1 is linear time). dimod runs up to --dimod-max terms.

Run: .venv/bin/python bench/quadratization_bench.py [m ...] [--dimod-max M] [--growth a b] [--repeat R]
"""

import argparse
import time

import dimod
import numpy as np

import orvane
from model_conversion_bench import ACCEPTS_QUBO

METHODS = ("Substitute", "IshikawaKZFD")


def random_triples(m, seed=0):
    """m distinct sorted triples of distinct ids below m // 10, and their coefficients."""
    rng = np.random.default_rng(seed)
    n = max(3, m // 10)
    found = np.empty((0, 3), dtype=np.int64)
    while len(found) < m:
        draw = np.sort(rng.integers(0, n, size=(2 * m, 3)), axis=1)
        draw = draw[(draw[:, 0] != draw[:, 1]) & (draw[:, 1] != draw[:, 2])]
        found = np.unique(np.concatenate([found, draw]), axis=0)
    found = found[rng.permutation(len(found))[:m]]
    return n, found, np.round(rng.uniform(-1.0, 1.0, size=m), 6)


def orvane_poly(n, triples, coefficients):
    x = orvane.VariableGenerator().array("Binary", n)
    xs = [x[i] for i in range(n)]
    return orvane.sum([c * xs[i] * xs[j] * xs[k] for (i, j, k), c in zip(triples.tolist(), coefficients.tolist())])


def orvane_qubo(poly, method):
    intermediate, _ = orvane.Model(poly).to_intermediate_model(ACCEPTS_QUBO, quadratization_method=method)
    return intermediate.to_unconstrained_poly()


def timed(func):
    start = time.perf_counter()
    result = func()
    return time.perf_counter() - start, result


def random_table(sizes, dimod_max):
    print(f"{'terms':>8} {'method':>13} {'orvane s':>9} {'dimod s':>9} {'dimod/orv':>10}  "
          f"QUBO variables/terms (orvane; dimod)")
    for m in sizes:
        n, triples, coefficients = random_triples(m)
        poly = orvane_poly(n, triples, coefficients)
        t_dimod, bqm = None, None
        if m <= dimod_max:
            table = {tuple(t): c for t, c in zip(triples.tolist(), coefficients.tolist())}
            t_dimod, bqm = timed(lambda: dimod.make_quadratic(table, 5.0, dimod.BINARY))
        for method in METHODS:
            t_orvane, qubo = timed(lambda: orvane_qubo(poly, method))
            row = f"{m:>8} {method:>13} {t_orvane:>9.3f} "
            row += f"{t_dimod:>9.3f} {t_dimod / t_orvane:>10.2f}" if t_dimod is not None else f"{'-':>9} {'-':>10}"
            peer = f"{bqm.num_variables}/{bqm.num_variables + bqm.num_interactions}" if bqm is not None else "-"
            print(f"{row}  {len(qubo.variables)}/{len(qubo)}; {peer}", flush=True)


def growth_table(sizes, repeat):
    print(f"\n{'disjoint cubic terms':>20} {'method':>13} {'s':>8} {'us/term':>8} {'growth':>7}")
    for method in METHODS:
        first = None
        for m in sizes:
            x = orvane.VariableGenerator().array("Binary", 3 * m)
            poly = (x[0::3] * x[1::3] * x[2::3]).sum()
            seconds = min(timed(lambda: orvane_qubo(poly, method))[0] for _ in range(repeat))
            per_term = seconds / m
            first = first or per_term
            print(f"{m:>20} {method:>13} {seconds:>8.3f} {per_term * 1e6:>8.2f} {per_term / first:>7.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sizes", nargs="*", type=int, default=[100_000, 300_000, 1_000_000])
    parser.add_argument("--dimod-max", type=int, default=1_000_000, help="largest term count given to dimod")
    parser.add_argument("--growth", nargs=2, type=int, default=[10_000, 100_000], metavar=("SMALL", "LARGE"))
    parser.add_argument("--repeat", type=int, default=3, help="conversions per growth size, the best counted")
    args = parser.parse_args()
    random_table(args.sizes, args.dimod_max)
    growth_table(args.growth, args.repeat)


if __name__ == "__main__":
    main()
