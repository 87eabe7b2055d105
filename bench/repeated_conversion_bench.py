"""Repeated conversions of one model: the time of each, which should stay that of the first.

Every conversion leaves the variables it makes in the model's allocator, so the allocator grows
with each one; the later conversions must still cost what the model costs. Two models:
  - chain: (x[:-1] * x[1:] * b).sum() over n + 1 Binary variables, to an Ising quadratic objective
    (a partner per variable);
  - sparse: random pairs of Integer variables (bounds 0..3) with n pair terms, plus a `less_equal`
    row on every 64 variables, to a Binary quadratic objective (encoding bits and penalty slacks).
Prints the seconds and ns per term of conversions 1, 2, ..., --count, and the allocator's size.

Run: .venv/bin/python bench/repeated_conversion_bench.py [--n N] [--count C] [--models chain sparse]
"""

import argparse
import time

import numpy as np

import orvane

TO_ISING = orvane.AcceptableDegrees(objective={"Ising": "Quadratic"})
TO_QUBO = orvane.AcceptableDegrees(objective={"Binary": "Quadratic"})


def chain_model(n):
    gen = orvane.VariableGenerator()
    x = gen.array("Binary", n + 1)
    b = np.random.default_rng(0).uniform(-1.0, 1.0, n)
    return orvane.Model((x[:-1] * x[1:] * b).sum()), TO_ISING, gen


def sparse_model(n):
    rng = np.random.default_rng(0)
    count = max(64, n // 5)
    gen = orvane.VariableGenerator()
    y = gen.array("Integer", count, bounds=(0, 3))
    rows = rng.integers(0, count, n)
    cols = (rows + rng.integers(1, count, n)) % count
    b = rng.uniform(-1.0, 1.0, n)
    p = (y.take(rows.tolist()) * y.take(cols.tolist()) * b).sum()
    rows_of_y = y[: count // 64 * 64].reshape((count // 64, 64))
    return orvane.Model(p, orvane.less_equal(rows_of_y, 100, axis=1)), TO_QUBO, gen


def run(name, model, degrees, gen, n, count):
    print(f"\n{name}: n = {n}")
    print(f"{'conv':>5} {'s':>8} {'ns/term':>8} {'variables':>10}")
    for k in range(1, count + 1):
        start = time.perf_counter()
        intermediate, _ = model.to_intermediate_model(degrees)
        seconds = time.perf_counter() - start
        del intermediate
        # The id of a variable made now: the allocator's size (one more per conversion).
        variables = gen.scalar("Binary").id
        print(f"{k:>5} {seconds:>8.3f} {seconds / n * 1e9:>8.0f} {variables:>10}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--count", type=int, default=20)
    parser.add_argument("--models", nargs="*", default=["chain", "sparse"])
    args = parser.parse_args()
    makers = {"chain": chain_model, "sparse": sparse_model}
    for name in args.models:
        model, degrees, gen = makers[name](args.n)
        run(name, model, degrees, gen, args.n, args.count)


if __name__ == "__main__":
    main()
