"""Constrained Integer models converted to a Binary quadratic model, against dimod in the same run,
and the growth of the Integer and Real encodings.

Rows: m `less_equal` rows (m = 1,000 and 10,000), each over 10 Integer variables in [0, 3] of its
own with integer weights in [1, 9] and the right side 75 (half the largest value of an average row), a linear
cost, one penalty weight:
  - orvane, once per PenaltyFormulation: the (m, 10) Integer array, `less_equal` along the rows,
    the intermediate model for a solver of Binary quadratic objectives and its unconstrained
    polynomial;
  - dimod: a BinaryQuadraticModel with each variable log-encoded in two bits (weights 1 and 2)
    and add_linear_inequality_constraint per row (slack bits).
The time of orvane includes building the constraints; ratios above 1 mean orvane is faster.

Growth: the time per variable of to_intermediate_model (the best of --repeat conversions of one
model) at --growth sizes (10^4 and 10^5) for
the sum of Integer variables in [0, 2] and for the sum of Real variables in [0, 1] encoded with
Random16 (1 is linear time).

Run: .venv/bin/python bench/integer_encoding_bench.py [m ...] [--repeat R] [--growth a b]
"""

import argparse
import time

import dimod
import numpy as np

import orvane
from model_conversion_bench import ACCEPTS_QUBO, best_of_turns

WIDTH = 10
UPPER = 3
WEIGHT = 5.0
RIGHT = 75


def rows_data(m, seed=0):
    rng = np.random.default_rng(seed)
    weights = rng.integers(1, 10, size=(m, WIDTH))
    costs = -np.round(rng.uniform(0.0, 1.0, size=(m, WIDTH)), 3)
    return weights, RIGHT, costs


def orvane_rows(weights, right, costs, formulation):
    m = weights.shape[0]
    y = orvane.VariableGenerator().array("Integer", (m, WIDTH), bounds=(0, UPPER))
    weighted = y * weights
    constraints = orvane.less_equal(weighted, right, axis=1, penalty_formulation=formulation)
    model = (y * costs).sum() + constraints * WEIGHT
    intermediate, _ = model.to_intermediate_model(ACCEPTS_QUBO)
    return intermediate.to_unconstrained_poly()


def dimod_rows(weights, right, costs):
    m = weights.shape[0]
    # Variable v is bits 2v (weight 1) and 2v + 1 (weight 2).
    linear = np.stack([costs.reshape(-1), 2.0 * costs.reshape(-1)], axis=1).reshape(-1)
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(linear, ([], [], []), 0.0, dimod.BINARY)
    for r in range(m):
        terms = []
        for j in range(WIDTH):
            v = r * WIDTH + j
            w = int(weights[r, j])
            terms += [(2 * v, w), (2 * v + 1, 2 * w)]
        bqm.add_linear_inequality_constraint(terms, WEIGHT, f"slack_{r}", ub=right)
    return bqm


def rows_table(sizes, repeat, min_time):
    formulations = list(orvane.PenaltyFormulation.__members__)
    print(f"{'rows':>6} {'formulation':>20} {'orvane s':>9} {'dimod s':>8} {'dimod/orv':>10}  "
          f"QUBO variables/terms (orvane; dimod)")
    for m in sizes:
        weights, right, costs = rows_data(m)
        for formulation in formulations:
            (t_orvane, qubo), (t_dimod, bqm) = best_of_turns(
                repeat, min_time,
                [lambda: orvane_rows(weights, right, costs, formulation), lambda: dimod_rows(weights, right, costs)])
            print(f"{m:>6} {formulation:>20} {t_orvane:>9.3f} {t_dimod:>8.3f} {t_dimod / t_orvane:>10.2f}  "
                  f"{len(qubo.variables)}/{len(qubo)}; {bqm.num_variables}/{bqm.num_variables + bqm.num_interactions}",
                  flush=True)


def integer_sum(n):
    x = orvane.VariableGenerator().array("Integer", n, bounds=(0, 2))
    return orvane.Model(x.sum()), {}


def real_sum(n):
    r = orvane.VariableGenerator().array("Real", n, bounds=(0, 1))
    return orvane.Model(r.sum()), {"real_encoding_method": "Random16"}


def growth_table(sizes, repeat):
    print(f"\n{'model':>12} {'variables':>10} {'s':>8} {'us/var':>8} {'growth':>7}")
    for name, make in (("Integer sum", integer_sum), ("Real sum", real_sum)):
        first = None
        for n in sizes:
            model, options = make(n)
            seconds = float("inf")
            for _ in range(repeat):
                start = time.perf_counter()
                model.to_intermediate_model(ACCEPTS_QUBO, **options)
                seconds = min(seconds, time.perf_counter() - start)
            per_variable = seconds / n
            first = first or per_variable
            print(f"{name:>12} {n:>10} {seconds:>8.3f} {per_variable * 1e6:>8.2f} {per_variable / first:>7.2f}",
                  flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sizes", nargs="*", type=int, default=[1000, 10000])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--min-time", type=float, default=1.0)
    parser.add_argument("--growth", nargs=2, type=int, default=[10_000, 100_000], metavar=("SMALL", "LARGE"))
    args = parser.parse_args()
    rows_table(args.sizes, args.repeat, args.min_time)
    growth_table(args.growth, args.repeat)


if __name__ == "__main__":
    main()
