"""Penalty generation of constraint-heavy models against dimod, in the same run.

Each case is timed from building the constraints to having their penalty polynomials:
  - one-hot on every row and every column of an n x n Binary array (the travelling-salesman
    constraints), n = 100 and 200: orvane's one_hot along both axes and each constraint's
    `penalty`, against dimod's add_linear_equality_constraint per row and column on one
    BinaryQuadraticModel;
  - a knapsack `less_equal` over 10^4 weighted Binary variables (integer weights): orvane's
    weighted sum, less_equal and `penalty`, against dimod's add_linear_inequality_constraint.
A ratio below 1 means orvane is faster.

With --qubo, constrained Binary models instead go all the way to the QUBO that a Binary-quadratic
client receives (a dry-run solve through a custom client that builds the unconstrained objective),
against the same QUBO built on one dimod BQM with add_linear_equality_constraint per row, at QUBO
term counts growing tenfold (--terms); ratios there are dimod time / orvane time (above 1 means
orvane is faster), with orvane's time per QUBO term:
  - one-hot: a dense objective x Q x over r x c Binary variables and a one-hot row per r;
  - sparse: equalities over 50 random variables each (ids in random order, integer coefficients),
    each left side built in pieces with +=, over a fifth as many variables as row entries;
  - banded: row i an equality over the 40 variables i .. i + 39, with a linear objective (rows
    overlap, so about 40 QUBO terms per row).
--threads N runs orvane on N worker threads (0: all); --shapes picks some of the shapes (banded at
10^7 QUBO terms caches about 2 * 10^8 penalty terms, more than most machines hold).

With --memory, the same QUBOs are built once each in a fresh interpreter per case, and the peak
resident memory (VmHWM) above what the interpreter held once the shape was drawn is printed in
bytes per QUBO term, orvane's and dimod's, and their ratio (orvane / dimod: below 1 means orvane
needs less).

Run: .venv/bin/python bench/constraint_penalty_bench.py [--repeat N] [--qubo] [--memory] [--terms T ...] [--threads N]
     [--shapes S ...]
"""

import argparse
import subprocess
import sys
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


ROW_LENGTH = 50
BAND = 40


def one_hot_shape(terms, rng):
    """About `terms` QUBO terms: a dense objective over N variables (N^2 / 2 terms), one-hot rows
    of 20."""
    n = max(20, int(np.sqrt(2 * terms)) // 20 * 20)
    q = np.triu(rng.uniform(-1, 1, size=(n, n)))
    rows = [list(range(r, r + 20)) for r in range(0, n, 20)]
    return n, q, None, [(row, [1.0] * 20, 1.0) for row in rows]


def sparse_shape(terms, rng):
    rows = max(1, terms // (ROW_LENGTH * (ROW_LENGTH + 1) // 2))
    n = max(ROW_LENGTH, rows * ROW_LENGTH // 5)
    out = []
    for _ in range(rows):
        ids = rng.choice(n, size=ROW_LENGTH, replace=False)
        coefficients = rng.integers(1, 6, size=ROW_LENGTH).astype(float)
        out.append((ids.tolist(), coefficients.tolist(), float(coefficients.sum() // 2)))
    return n, None, rng.uniform(-1, 1, size=n), out


def banded_shape(terms, rng):
    # Neighbouring rows share most pairs: about BAND QUBO terms per row.
    rows = max(1, terms // BAND)
    n = rows + BAND
    return n, None, rng.uniform(-1, 1, size=n), [(list(range(i, i + BAND)), [1.0] * BAND, 2.0) for i in range(rows)]


class QuboClient:
    """A custom client for Binary quadratic objectives; a dry run builds the QUBO it would send."""

    acceptable_degrees = orvane.AcceptableDegrees(objective={"Binary": "Quadratic"})

    def __init__(self):
        self.qubo = None

    def solve(self, objective, constraints, dry_run):
        self.qubo = orvane.Model(objective, constraints).to_unconstrained_poly()


def orvane_qubo(shape, weight, pieces):
    n, dense, linear, rows = shape
    x = orvane.VariableGenerator().array("Binary", n)
    objective = x @ dense @ x if dense is not None else (x * linear).sum()
    constraints = orvane.ConstraintList()
    for ids, coefficients, right in rows:
        ids = np.asarray(ids)
        coefficients = np.asarray(coefficients)
        if pieces:
            # The left side in pieces of ten, ids in the row's own (random) order.
            left = (x.take(ids[:10].tolist()) * coefficients[:10]).sum()
            for k in range(10, len(ids), 10):
                left += (x.take(ids[k:k + 10].tolist()) * coefficients[k:k + 10]).sum()
        else:
            left = (x.take(ids.tolist()) * coefficients).sum()
        constraints += orvane.equal_to(left, right)
    client = QuboClient()
    orvane.solve(objective + constraints * weight, client, dry_run=True)
    return client.qubo


def dimod_qubo(shape, weight):
    n, dense, linear, rows = shape
    if dense is not None:
        bqm = dimod.BQM(dense, "BINARY")
    else:
        bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(linear, ([], [], []), 0.0, dimod.BINARY)
    for ids, coefficients, right in rows:
        bqm.add_linear_equality_constraint(list(zip(ids, coefficients)), weight, -right)
    return bqm


QUBO_SHAPES = [("one-hot", one_hot_shape, False), ("sparse", sparse_shape, True), ("banded", banded_shape, False)]


def resident_bytes():
    """The interpreter's resident memory and its peak so far (VmRSS, VmHWM), in bytes."""
    fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return [int(fields[key].split()[0]) * 1024 for key in ("VmRSS", "VmHWM")]


def chosen_shapes(args):
    return [shape for shape in QUBO_SHAPES if not args.shapes or shape[0] in args.shapes]


def memory_case(name, terms, library):
    """Builds one QUBO in this (fresh) interpreter; prints its term count and the peak resident
    memory above what the interpreter held before the model was built."""
    make, pieces = {shape: (make, pieces) for shape, make, pieces in QUBO_SHAPES}[name]
    shape = make(terms, np.random.default_rng(0))
    held, _ = resident_bytes()
    if library == "orvane":
        size = len(orvane_qubo(shape, 3.0, pieces))
    else:
        bqm = dimod_qubo(shape, 3.0)
        size = bqm.num_variables + bqm.num_interactions + 1
    _, peak = resident_bytes()
    print(size, peak - held)


def memory_main(args):
    print(f"{'shape':8s} {'terms':>9s} {'orvane B/term':>14s} {'dimod B/term':>13s} {'orv/dimod':>10s}")
    for name, _, _ in chosen_shapes(args):
        for terms in args.terms:
            measured = {}
            for library in ("orvane", "dimod"):
                command = [sys.executable, __file__, "--memory-case", name, str(terms), library]
                if args.threads:
                    command += ["--threads", str(args.threads)]
                out = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
                measured[library] = (int(out[0]), int(out[1]))
            size = measured["orvane"][0]
            orvane_bytes = measured["orvane"][1] / size
            dimod_bytes = measured["dimod"][1] / measured["dimod"][0]
            print(f"{name:8s} {size:>9d} {orvane_bytes:>14.0f} {dimod_bytes:>13.0f} {orvane_bytes / dimod_bytes:>10.2f}",
                  flush=True)


def qubo_main(args):
    from model_conversion_bench import best_of_turns

    if args.threads:
        orvane.set_num_threads(args.threads)
    shapes = chosen_shapes(args)
    print(f"{'shape':8s} {'terms':>9s} {'orvane s':>9s} {'dimod s':>8s} {'dimod/orv':>10s} {'ns/term':>8s}")
    for name, make, pieces in shapes:
        for terms in args.terms:
            shape = make(terms, np.random.default_rng(0))
            (t_orvane, qubo), (t_dimod, bqm) = best_of_turns(
                args.repeat, args.min_time, [lambda: orvane_qubo(shape, 3.0, pieces), lambda: dimod_qubo(shape, 3.0)])
            size = len(qubo)
            assert abs(size - (bqm.num_variables + bqm.num_interactions + 1)) <= bqm.num_variables + 1, (size, bqm)
            print(f"{name:8s} {size:>9d} {t_orvane:>9.3f} {t_dimod:>8.3f} {t_dimod / t_orvane:>10.2f} "
                  f"{t_orvane / size * 1e9:>8.0f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--qubo", action="store_true", help="constrained models to the QUBO, against dimod")
    parser.add_argument("--terms", nargs="*", type=int, default=[10 ** 5, 10 ** 6, 10 ** 7])
    parser.add_argument("--min-time", type=float, default=1.0)
    parser.add_argument("--threads", type=int, default=0, help="worker threads (0: all)")
    parser.add_argument("--memory", action="store_true", help="peak memory per QUBO term, against dimod")
    parser.add_argument("--shapes", nargs="*", choices=[shape[0] for shape in QUBO_SHAPES], help="QUBO shapes (all)")
    parser.add_argument("--memory-case", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_case:
        if args.threads:
            orvane.set_num_threads(args.threads)
        name, terms, library = args.memory_case
        memory_case(name, int(terms), library)
        return
    if args.memory:
        memory_main(args)
        return
    if args.qubo:
        qubo_main(args)
        return

    cases = [one_hot_case(100), one_hot_case(200), knapsack_case(10 ** 4)]
    print(f"{'case':34s} {'orvane s':>10s} {'dimod s':>10s} {'ratio':>7s}")
    for name, o_setup, o_run, d_setup, d_run in cases:
        t = best_of(args.repeat, o_setup, o_run)
        b = best_of(args.repeat, d_setup, d_run)
        print(f"{name:34s} {t:10.4f} {b:10.4f} {t / b:7.3f}")


if __name__ == "__main__":
    main()
