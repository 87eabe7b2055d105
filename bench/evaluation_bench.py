"""Evaluation of polynomials on the values of results against dimod's energies, in the same run.

A custom client answers S random 0/1 samples of the model's N Binary variables; the solve is done
before the clock starts. Timed, for each shape at about 10^5, 10^6 and 10^7 terms:
  - poly: `p.evaluate(values)` for every solution's values;
  - array: `a.evaluate(values)` for every solution, where `a` is a PolyArray whose elements hold
    the terms of p between them (rows of the upper triangle, pieces, the chain's links);
  - model: the model's objective evaluated and every constraint's `is_satisfied` for every
    solution (ten capacity rows over the variables beside the objective);
  - dimod: `bqm.energies` of the same samples on the BinaryQuadraticModel of p (for the model,
    plus numpy's check of the ten rows).
Shapes: dense `x @ Q @ x`; sparse (m random pairs over m/5 variables, ids met in random order,
built in ten pieces added with `+=` from `take` products); chain (Σ a_i x_i + Σ b_i x_i x_{i+1}).
At 10^7 terms fewer samples are evaluated and the times scaled to 1000 (printed as "S=").
Printed: time per term and sample, and the ratio dimod / orvane (above 1: orvane faster).
Reading a solution back, for each shape and size on the same values (on fewer of them where
the variables are many, so that about 2*10^6 entries are read; printed as "R="):
  - x.evaluate: the variable array's `evaluate` against indexing the numpy row of the sample;
  - items: `list(values.items())` against `list(sample.items())` of dimod's sample view;
  - values[x[i]]: the loop `[values[x[i]] for i in range(n)]` against `[sample[i] for i ...]`;
  - values[key]: the same loop over the keys listed beforehand (`list(x)`), lookups alone.
Each reading is timed in three turns that alternate with its peer's, the best of each printed:
what runs first in the process pays for fresh pages that the later ones find in the allocator.
Iterating, once before the readings: `list(x)` of an array of 10^4 variables while 0, 100, 200
and 400 earlier lists of its elements are kept, against `list()` of a numpy array of as many
numbers; each handed-out element keeps the array's storage alive, and the time per element must
not grow with the lists kept (printed: "growth", the time with the most kept over that with none).

Run: .venv/bin/python bench/evaluation_bench.py [--sizes 5,6,7] [--shapes dense,sparse,chain]
     [--no-reading] [--only-reading]
"""

import argparse
import functools
import operator
import os
import time

import dimod
import numpy as np

import orvane
from result_assembly_bench import AnswerClient  # answers every solve with the rows it was given

SAMPLES = 1000
SAMPLE_LIMIT = SAMPLES  # --samples: fewer, for a slow build; times are scaled to SAMPLES
PIECES = 10


def dense_case(terms, rng):
    n = int((2 * terms) ** 0.5)
    q = rng.uniform(-1, 1, (n, n))
    upper = np.triu(q + q.T) - np.diag(np.diag(q))
    x = orvane.VariableGenerator().array("Binary", n)
    poly = x @ q @ x
    rows = x * (np.triu(q + q.T) - np.diag(np.diag(q))) @ x
    i, j = np.nonzero(upper)
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(
        np.diag(upper).copy(), (i[i != j], j[i != j], upper[i, j][i != j]), 0.0, "BINARY")
    return x, poly, rows, bqm


def sparse_case(terms, rng):
    n = max(terms // 5, 10)
    x = orvane.VariableGenerator().array("Binary", n)
    # Variables are met in random order: the pairs' ids are drawn from a permutation.
    i = rng.integers(0, n, terms)
    j = (i + rng.integers(1, n, terms)) % n
    b = rng.uniform(-1, 1, terms)
    # A linear term per variable, so that every variable is the model's.
    linear = rng.uniform(-1, 1, n)
    poly = (x * linear).sum()
    # `+=` below adds to poly in place: the array's first element is a polynomial of its own.
    pieces = [(x * linear).sum()]
    for k in np.array_split(np.arange(terms), PIECES):
        piece = (x.take(i[k].tolist()) * x.take(j[k].tolist()) * b[k]).sum()
        pieces.append(piece)
        poly += piece
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(linear, (i, j, b), 0.0, "BINARY")
    return x, poly, orvane.PolyArray(pieces), bqm


def chain_case(terms, rng):
    n = terms // 2
    a = rng.uniform(-1, 1, n)
    b = rng.uniform(-1, 1, n - 1)
    x = orvane.VariableGenerator().array("Binary", n)
    links = x[:-1] * x[1:] * b + x[:-1] * a[:-1]
    poly = links.sum() + x[-1] * a[-1]
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(a, (np.arange(n - 1), np.arange(1, n), b), 0.0, "BINARY")
    return x, poly, links, bqm


CASES = {"dense": dense_case, "sparse": sparse_case, "chain": chain_case}


def solve_values(x, poly, samples):
    result = orvane.solve(orvane.Model(poly), AnswerClient(list(samples)), filter_solution=False)
    return [solution.values for solution in result]


def timed(func):
    start = time.perf_counter()
    func()
    return time.perf_counter() - start


def capacity_rows(x, n, rng):
    """Ten linear rows over disjoint slices of x, as constraints and as a numpy matrix."""
    weights = rng.uniform(0, 1, n)
    constraints = []
    slices = np.array_split(np.arange(n), 10)
    for k in slices:
        constraints.append(orvane.less_equal((x.take(k.tolist()) * weights[k]).sum(), len(k) / 4, label=""))
    return constraints, weights, slices


def run_case(shape, exponent, rng, evaluation=True, reading=True):
    terms = 10**exponent
    x, poly, array, bqm = CASES[shape](terms, rng)
    n = len(x)
    count = poly.size() if hasattr(poly, "size") else len(poly)
    samples_count = SAMPLES if exponent < 7 else 20
    samples_count = min(samples_count, SAMPLE_LIMIT)
    samples = rng.integers(0, 2, (samples_count, n)).astype(np.float64)
    values = solve_values(x, poly, samples)
    scale = SAMPLES / samples_count
    if evaluation:
        run_evaluation(shape, exponent, rng, x, poly, array, bqm, samples, values, scale)
    if reading:
        run_reading(shape, exponent, x, bqm, samples, values)


def run_evaluation(shape, exponent, rng, x, poly, array, bqm, samples, values, scale):
    n = len(x)
    count = poly.size() if hasattr(poly, "size") else len(poly)
    samples_count = len(values)
    orv = []
    t_poly = timed(lambda: orv.extend(poly.evaluate(v) for v in values))
    t_array = timed(lambda: [array.evaluate(v) for v in values])
    int_samples = samples.astype(np.int8)
    energies = []
    t_dimod = timed(lambda: energies.append(bqm.energies((int_samples, range(n)))))
    assert np.allclose(np.sort(orv), np.sort(energies[0]), rtol=1e-9, atol=1e-6 * max(1.0, count**0.5))

    constraints, weights, slices = capacity_rows(x, n, rng)
    model = orvane.Model(poly, functools.reduce(operator.add, constraints))
    # The properties hand out copies: read once.
    objective, rows = model.objective, model.constraints
    t_model = timed(lambda: [(objective.evaluate(v), [c.is_satisfied(v) for c in rows]) for v in values])

    def dimod_model():
        bqm.energies((int_samples, range(n)))
        sums = np.stack([int_samples[:, k] @ weights[k] for k in slices], axis=1)
        (sums <= np.array([len(k) / 4 for k in slices]) + 1e-10).all(axis=1)

    t_dimod_model = timed(dimod_model)
    per = 1e9 / (count * samples_count)
    print(f"{shape:>6} 10^{exponent} terms={count:>9} S={samples_count:>4}: "
          f"poly {t_poly * scale:8.3f} s {t_poly * per:6.2f} ns  ratio {t_dimod / t_poly:6.2f} | "
          f"array {t_array * scale:8.3f} s ratio {t_dimod / t_array:6.2f} | "
          f"model {t_model * scale:8.3f} s ratio {t_dimod_model / t_model:6.2f} | "
          f"dimod {t_dimod * scale:8.3f} s {t_dimod * per:6.2f} ns", flush=True)


READ_ENTRIES = 2 * 10**6
READ_TURNS = 3


def best_turns(*funcs):
    """The best time of each function over READ_TURNS turns, the functions taking turns."""
    best = [float("inf")] * len(funcs)
    for _ in range(READ_TURNS):
        for k, func in enumerate(funcs):
            best[k] = min(best[k], timed(func))
    return best


def run_reading(shape, exponent, x, bqm, samples, values):
    """Reading values back: the variable array against the numpy row, items(), values[x[i]]."""
    n = len(x)
    count = max(1, min(len(values), READ_ENTRIES // n))
    values = values[:count]
    sampleset = dimod.SampleSet.from_samples_bqm((samples[:count].astype(np.int8), range(n)), bqm)
    views = list(sampleset.samples())
    ids = np.arange(n)
    array, numpy_row = best_turns(lambda: [x.evaluate(v) for v in values],
                                  lambda: [samples[k][ids] for k in range(count)])
    items, dimod_items = best_turns(lambda: [list(v.items()) for v in values],
                                    lambda: [list(s.items()) for s in views])
    keys = list(x)
    index, dimod_index, lookup = best_turns(lambda: [[v[x[i]] for i in range(n)] for v in values],
                                            lambda: [[s[i] for i in range(n)] for s in views],
                                            lambda: [[v[key] for key in keys] for v in values])
    per = 1e9 / (n * count)
    print(f"{shape:>6} 10^{exponent} reading n={n:>8} R={count:>4}: "
          f"x.evaluate {array * per:6.2f} ns ratio {numpy_row / array:5.2f} | "
          f"items {items * per:6.1f} ns ratio {dimod_items / items:5.2f} | "
          f"values[x[i]] {index * per:6.1f} ns ratio {dimod_index / index:5.2f} | "
          f"values[key] {lookup * per:6.1f} ns ratio {dimod_index / lookup:5.2f} | "
          f"dimod items {dimod_items * per:6.1f} ns, sample[i] {dimod_index * per:6.1f} ns", flush=True)


ITERATED = 10**4
KEPT_LISTS = (0, 100, 200, 400)


def run_iteration():
    """list(x) with earlier lists of its elements kept, against list() of a numpy array."""
    x = orvane.VariableGenerator().array("Binary", ITERATED)
    row = np.arange(ITERATED, dtype=np.float64)
    kept = []
    times = []
    for count in KEPT_LISTS:
        while len(kept) < count:
            kept.append(list(x))
        mine, peer = best_turns(lambda: list(x), lambda: list(row))
        times.append(mine)
        print(f"iterate n={ITERATED} kept={count:>4}: list(x) {mine * 1e9 / ITERATED:7.1f} ns ratio "
              f"{peer / mine:5.2f} | list(numpy) {peer * 1e9 / ITERATED:6.1f} ns", flush=True)
    print(f"iterate growth {times[-1] / times[0]:5.2f} (kept {KEPT_LISTS[-1]} over none)", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="5,6,7")
    parser.add_argument("--shapes", default="dense,sparse,chain")
    parser.add_argument("--no-reading", action="store_true")
    parser.add_argument("--only-reading", action="store_true")
    parser.add_argument("--samples", type=int, default=SAMPLES)
    args = parser.parse_args()
    global SAMPLE_LIMIT
    SAMPLE_LIMIT = args.samples
    print(f"orvane {orvane.__file__}; load {os.getloadavg()}")
    rng = np.random.default_rng(7)
    if not args.no_reading:
        run_iteration()
    for exponent in [int(s) for s in args.sizes.split(",")]:
        for shape in args.shapes.split(","):
            run_case(shape, exponent, rng, evaluation=not args.only_reading, reading=not args.no_reading)


if __name__ == "__main__":
    main()
