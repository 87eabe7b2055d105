"""Penalty generation of constraint-heavy models against dimod, in the same run.

Each case is timed from building the constraints to having their penalty polynomials:
  - one-hot on every row and every column of an n x n Binary array (the travelling-salesman
    constraints), n = 100 and 200: orvane's one_hot along both axes and each constraint's
    `penalty`, against dimod's add_linear_equality_constraint per row and column on one
    BinaryQuadraticModel;
  - a knapsack `less_equal` over 10^4 weighted Binary variables (integer weights): orvane's
    weighted sum, less_equal and `penalty`, against dimod's add_linear_inequality_constraint.
A ratio below 1 means orvane is faster.

Run: .venv/bin/python bench/constraint_penalty_bench.py [--repeat N]
"""

import argparse
import time

import dimod
import numpy as np

import orvane


def best_of(repeat, setup, func):
    best = float("inf")
    for _ in range(repeat):
        state = setup()
        start = time.perf_counter()
        func(state)
        best = min(best, time.perf_counter() - start)
    return best


def one_hot_case(n):
    def orvane_setup():
        return orvane.VariableGenerator().array("Binary", (n, n))

    def orvane_run(q):
        constraints = orvane.one_hot(q, axis=1) + orvane.one_hot(q, axis=0)
        penalties = [c.penalty for c in constraints]
        assert len(penalties) == 2 * n

    def dimod_setup():
        return dimod.BinaryQuadraticModel("BINARY")

    def dimod_run(bqm):
        for i in range(n):
            bqm.add_linear_equality_constraint([(i * n + j, 1.0) for j in range(n)], 1.0, -1.0)
        for j in range(n):
            bqm.add_linear_equality_constraint([(i * n + j, 1.0) for i in range(n)], 1.0, -1.0)

    return f"one-hot rows+columns n={n}", orvane_setup, orvane_run, dimod_setup, dimod_run


def knapsack_case(count):
    rng = np.random.default_rng(0)
    weights = rng.integers(1, 100, size=count)
    capacity = int(weights.sum() // 2)

    def orvane_setup():
        return orvane.VariableGenerator().array("Binary", count)

    def orvane_run(x):
        constraint = orvane.less_equal(orvane.einsum("i,i->", weights.astype(np.float64), x), capacity)
        assert constraint.penalty.degree() == 2

    def dimod_setup():
        return dimod.BinaryQuadraticModel("BINARY")

    def dimod_run(bqm):
        bqm.add_linear_inequality_constraint(list(zip(range(count), weights.tolist())), 1.0, "knapsack", ub=capacity)

    return f"knapsack less_equal {count} vars", orvane_setup, orvane_run, dimod_setup, dimod_run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    cases = [one_hot_case(100), one_hot_case(200), knapsack_case(10 ** 4)]
    print(f"{'case':34s} {'orvane s':>10s} {'dimod s':>10s} {'ratio':>7s}")
    for name, o_setup, o_run, d_setup, d_run in cases:
        t = best_of(args.repeat, o_setup, o_run)
        b = best_of(args.repeat, d_setup, d_run)
        print(f"{name:34s} {t:10.4f} {b:10.4f} {t / b:7.3f}")


if __name__ == "__main__":
    main()
