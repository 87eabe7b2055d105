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

Encodings: quadratic objectives over Integer variables in [0, U] (U = 3, 100 and 1000) converted
for a solver of Binary quadratic objectives, once per IntegerEncodingMethod, against the same QUBO
computed with numpy from the encoding weights and given to dimod's from_numpy_vectors. Shapes,
each at about --terms QUBO terms (10^5 and 10^6; sizes that one pair alone exceeds are skipped):
  - chain: sum a_i y_i + sum b_i y_i y_{i+1};
  - dense: sum a_i y_i + y @ Q @ y with Q strictly upper triangular;
  - sparse: m random pairs over m / 5 variables, ids in random order, added in eight pieces of
    `take` products.
The time of orvane is to_intermediate_model of a fresh model; ns/term is per QUBO term.

Run: .venv/bin/python bench/integer_encoding_bench.py [m ...] [--repeat R] [--growth a b]
       [--tables rows growth encodings] [--terms T ...] [--shapes ...] [--methods ...] [--bounds U ...]
"""

import argparse
import math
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


# ---- Encodings of quadratic Integer objectives against the QUBO built from numpy ----------------

METHODS = ("Unary", "Linear", "Binary", "Default")
BOUNDS = (3, 100, 1000)
SHAPES = ("chain", "dense", "sparse")


def encoding_weights(upper, method):
    """The coefficients of the Binary variables of an Integer variable in [0, upper]."""
    linear = math.ceil(math.sqrt(2.0 * upper + 0.25) - 0.5)
    binary = upper.bit_length()
    if method == "Default":
        method = "Binary" if binary < linear and binary < upper else "Linear" if linear < upper else "Unary"
    if method == "Unary":
        return np.ones(upper)
    if method == "Linear":
        n = linear
        return np.array([float(k + 1) for k in range(n - 1)] + [float(upper - n * (n - 1) // 2)])
    n = binary
    return np.array([2.0 ** k for k in range(n - 1)] + [float(upper + 1 - 2 ** (n - 1))])


def shape_data(shape, terms, bits, seed=0):
    """(variable count, linear a, pair rows, pair columns, pair coefficients) of a shape whose
    QUBO has about `terms` terms, or None when it cannot be made that small."""
    rng = np.random.default_rng(seed)
    if shape == "chain":
        n = max(2, round(terms / (bits + bits * bits)))
        rows = np.arange(n - 1)
        cols = rows + 1
    elif shape == "dense":
        n = max(2, round(math.sqrt(2.0 * terms) / bits))
        rows, cols = np.triu_indices(n, 1)
    else:
        # m random pairs over m / 5 variables, in random order.
        m = max(5, round(terms / (bits * bits + bits / 5.0)))
        n = max(2, m // 5)
        rows = rng.integers(0, n, m)
        cols = (rows + rng.integers(1, n, m)) % n
    pairs = len(rows)
    if n * bits + pairs * bits * bits > 3 * terms:
        return None
    a = np.round(rng.uniform(-1.0, 1.0, n), 3)
    b = np.round(rng.uniform(-1.0, 1.0, pairs), 3)
    return n, a, rows, cols, b


def orvane_objective(shape, data, upper):
    n, a, rows, cols, b = data
    y = orvane.VariableGenerator().array("Integer", n, bounds=(0, upper))
    if shape == "chain":
        return (y * a).sum() + (y[:-1] * y[1:] * b).sum()
    if shape == "dense":
        q = np.zeros((n, n))
        q[rows, cols] = b
        return (y * a).sum() + y @ q @ y
    # Built in pieces, with `take` products.
    p = (y * a).sum()
    step = max(1, len(rows) // 8)
    for start in range(0, len(rows), step):
        r, c = rows[start:start + step], cols[start:start + step]
        p += (y.take(r.tolist()) * y.take(c.tolist()) * b[start:start + step]).sum()
    return p


def dimod_encoded(data, weights):
    n, a, rows, cols, b = data
    k = len(weights)
    linear = (a[:, None] * weights[None, :]).reshape(-1)
    bits = np.arange(k)
    qi = (rows[:, None, None] * k + bits[None, :, None]).repeat(k, axis=2).reshape(-1)
    qj = (cols[:, None, None] * k + bits[None, None, :]).repeat(k, axis=1).reshape(-1)
    qv = (b[:, None, None] * weights[None, :, None] * weights[None, None, :]).reshape(-1)
    return dimod.BinaryQuadraticModel.from_numpy_vectors(linear, (qi, qj, qv), 0.0, dimod.BINARY)


def encoding_table(sizes, shapes, methods, bounds, repeat):
    print(f"\n{'shape':>6} {'bounds':>8} {'method':>8} {'terms':>9} {'orvane s':>9} {'dimod s':>8} "
          f"{'dimod/orv':>9} {'ns/term':>8}")
    for shape in shapes:
        for upper in bounds:
            for method in methods:
                weights = encoding_weights(upper, method)
                for size in sizes:
                    data = shape_data(shape, size, len(weights))
                    if data is None:
                        continue
                    t_orvane = t_dimod = float("inf")
                    for _ in range(repeat):
                        model = orvane.Model(orvane_objective(shape, data, upper))
                        start = time.perf_counter()
                        intermediate, _ = model.to_intermediate_model(ACCEPTS_QUBO, integer_encoding_method=method)
                        t_orvane = min(t_orvane, time.perf_counter() - start)
                        terms = len(intermediate.objective)
                        del intermediate, model
                        start = time.perf_counter()
                        bqm = dimod_encoded(data, weights)
                        t_dimod = min(t_dimod, time.perf_counter() - start)
                        del bqm
                    print(f"{shape:>6} {'[0,' + str(upper) + ']':>8} {method:>8} {terms:>9} {t_orvane:>9.4f} "
                          f"{t_dimod:>8.4f} {t_dimod / t_orvane:>9.2f} {t_orvane / terms * 1e9:>8.0f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sizes", nargs="*", type=int, default=[1000, 10000])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--min-time", type=float, default=1.0)
    parser.add_argument("--growth", nargs=2, type=int, default=[10_000, 100_000], metavar=("SMALL", "LARGE"))
    parser.add_argument("--tables", nargs="+", choices=("rows", "growth", "encodings"),
                        default=["rows", "growth", "encodings"])
    parser.add_argument("--terms", nargs="+", type=int, default=[100_000, 1_000_000])
    parser.add_argument("--shapes", nargs="+", choices=SHAPES, default=list(SHAPES))
    parser.add_argument("--methods", nargs="+", choices=METHODS, default=list(METHODS))
    parser.add_argument("--bounds", nargs="+", type=int, default=list(BOUNDS), metavar="UPPER")
    args = parser.parse_args()
    if "rows" in args.tables:
        rows_table(args.sizes, args.repeat, args.min_time)
    if "growth" in args.tables:
        growth_table(args.growth, args.repeat)
    if "encodings" in args.tables:
        encoding_table(args.terms, args.shapes, args.methods, args.bounds, args.repeat)

if __name__ == "__main__":
    main()
