"""Repeated conversions of one model: the time of each, which should stay that of the first.

Every conversion leaves the variables it makes in the model's allocator, so the allocator grows
with each one; the later conversions must still cost what the model costs. Two models:
  - chain: (x[:-1] * x[1:] * b).sum() over n + 1 Binary variables, to an Ising quadratic objective
    (a partner per variable);
  - sparse: random pairs of Integer variables (bounds 0..3) with n pair terms, plus a `less_equal`
    row on every 64 variables, to a Binary quadratic objective (encoding bits and penalty slacks).
Prints the seconds and ns per term of conversions 1, 2, ..., --count, and the allocator's size.
--crowd V first adds V Real variables to the model's allocator, as if earlier conversions had left
them there (past 2^24 the builders decline the sparse form; the sparse model needs some 40
conversions to get there by itself): in one call through the test hooks where the module has
them, else through arrays.

Run: .venv/bin/python bench/repeated_conversion_bench.py [--n N] [--count C] [--models chain sparse]
     [--crowd V]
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


def crowd(gen, count):
    hooks = getattr(orvane, "_testing", None)
    if hooks is not None and hasattr(hooks, "append_variables"):
        hooks.append_variables(gen, "Real", count)
        return
    block = 1 << 20
    for start in range(0, count, block):
        gen.array("Real", min(block, count - start))


def run(name, model, degrees, gen, n, count):
    print(f"\n{name}: n = {n}, {gen.scalar('Real').id} variables before")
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
    parser.add_argument("--crowd", type=int, default=0)
    args = parser.parse_args()
    makers = {"chain": chain_model, "sparse": sparse_model}
    for name in args.models:
        model, degrees, gen = makers[name](args.n)
        crowd(gen, args.crowd)
        run(name, model, degrees, gen, args.n, args.count)


if __name__ == "__main__":
    main()
