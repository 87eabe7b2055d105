"""The Binary <-> Ising change of a model, against dimod in the same run.

Shapes (each built once per size and direction over Binary, resp. Ising, variables):
  - dense: x @ Q @ x, Q uniform in [-1, 1), n variables for about n^2 / 2 products;
  - sparse: m random pairs over m / 5 variables with ids in random order, built in ten pieces,
    each added with += as a sum of `take` products;
  - chain: (x[:-1] * x[1:] * b).sum() over m + 1 variables;
  - perm_chain: the chain over its variables taken in random order (x.take(perm)), so that ids are
    met in no order;
  - band8: the sum over k = 1..8 of (x[:-k] * x[k:] * b_k).sum(), m / 8 variables;
  - blocks: the sum of x_b @ Q @ x_b over blocks of 40 variables, Q strictly upper triangular and
    uniform in [-1, 1), each block added with += (each piece is small, so the sum is a term map,
    as a model built from many small pieces is);
  - dense_pieces: m random pairs of different ids below sqrt(m), built in ten pieces like the
    sparse shape (repeats merge, so about 0.43 m products, close to dense, met in random order);
  - linear: (x * a).sum() + 3 over m variables, one term per variable, so that what a conversion
    costs per variable is all there is;
  - grid: the products of horizontal and vertical neighbours of a square array of about m / 2
    variables, two products per variable;
  - two_arrays: x @ Q @ y over two arrays of sqrt(m) variables each (every y is met before x[1]);
  - dense_linear: x @ Q @ x + a @ x, Q strictly upper triangular, as a QUBO's objective usually
    is written (the sum keeps the products' sparse form, standing for the term map of the sum);
  - cubic: m random triples over m / 5 variables, built in ten pieces like the sparse shape;
  - cubic_chain: (x[:-2] * x[1:-1] * x[2:] * b).sum() over m + 2 variables;
  - cubic_dense: every triple of n variables, n^3 / 6 about m, with uniform coefficients, built in
    ten pieces like the cubic shape (its pairs and singles each sum many terms).
orvane runs to_intermediate_model for a solver of Ising (Binary) objectives of the shape's degree,
which changes every variable to its partner, renumbers and assembles the intermediate model;
dimod runs BinaryQuadraticModel.change_vartype(..., inplace=False) on the same model, and for the
cubic shapes BinaryPolynomial.to_spin / to_binary (a Python dict of the terms: with --cubic-limit L,
dimod is skipped above L terms, and L = 0 skips it at every size). Up to 10^6 terms the two results are checked to hold the same coefficients.
The runs alternate, each taken as the best of its runs: at least R turns, and more until --min-time
seconds have passed, so that a loaded machine slows both alike. Ratios above 1 mean orvane is
faster; ns/term is orvane's time per term of the model. With --memory, each conversion also runs
once alone with the process's peak resident size reset, and the growth of the peak during it is
printed in bytes per term of the model (orvane's, then dimod's), each measured in a fresh interpreter
that holds only the model it converts.

Run: .venv/bin/python bench/variable_type_change_bench.py [terms ...] [--shapes S ...]
        [--repeat R] [--min-time S] [--memory]
"""

import argparse
import ctypes
import gc
import math
import subprocess
import sys
import time
from pathlib import Path

import dimod
import numpy as np

import orvane
from model_conversion_bench import best_of_turns

TARGET = {"Binary": "Ising", "Ising": "Binary"}
DIMOD = {"Binary": "BINARY", "Ising": "SPIN"}
SHAPES = ("dense", "sparse", "chain", "perm_chain", "band8", "blocks", "dense_pieces", "linear", "grid", "two_arrays",
          "dense_linear", "cubic", "cubic_chain", "cubic_dense")
CUBIC = ("cubic", "cubic_chain", "cubic_dense")
PIECES = 10


def dense(kind, terms, rng):
    n = int(math.sqrt(2 * terms))
    q = rng.uniform(-1, 1, (n, n))
    x = orvane.VariableGenerator().array(kind, n)
    p = x @ q @ x
    upper = np.triu(q) + np.triu(q.T, 1)
    if kind == "Ising":
        # s_i^2 = 1: the diagonal is a constant.
        bqm = dimod.BinaryQuadraticModel(np.triu(upper, 1), DIMOD[kind], offset=float(np.trace(q)))
    else:
        bqm = dimod.BinaryQuadraticModel(upper, DIMOD[kind])
    return p, bqm


def random_tuples(terms, degree, rng):
    """`terms` tuples of `degree` different ids below terms / 5 (at least degree + 1), in random order."""
    n = max(degree + 1, terms // 5)
    ids = rng.integers(0, n, (terms, degree))
    ids.sort(axis=1)
    keep = np.all(ids[:, 1:] != ids[:, :-1], axis=1)
    return n, ids[keep], rng.uniform(-1, 1, int(keep.sum()))


def pairs_in_pieces(kind, n, ids, c):
    """The sum of c[t] x[ids[t, 0]] x[ids[t, 1]] over n variables, built in ten pieces, and dimod's
    model of the same terms."""
    x = orvane.VariableGenerator().array(kind, n)
    p = orvane.Poly()
    for part in np.array_split(np.arange(len(c)), PIECES):
        p += (x.take(ids[part, 0].tolist()) * x.take(ids[part, 1].tolist()) * c[part]).sum()
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(np.zeros(n), (ids[:, 0], ids[:, 1], c), 0.0, DIMOD[kind])
    return p, bqm


def sparse(kind, terms, rng):
    n, ids, c = random_tuples(terms, 2, rng)
    return pairs_in_pieces(kind, n, ids, c)


def chain(kind, terms, rng):
    b = rng.uniform(-1, 1, terms)
    x = orvane.VariableGenerator().array(kind, terms + 1)
    p = (x[:-1] * x[1:] * b).sum()
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(
        np.zeros(terms + 1), (np.arange(terms), np.arange(1, terms + 1), b), 0.0, DIMOD[kind])
    return p, bqm


def perm_chain(kind, terms, rng):
    perm = rng.permutation(terms + 1)
    b = rng.uniform(-1, 1, terms)
    x = orvane.VariableGenerator().array(kind, terms + 1).take(perm.tolist())
    p = (x[:-1] * x[1:] * b).sum()
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(np.zeros(terms + 1), (perm[:-1], perm[1:], b), 0.0, DIMOD[kind])
    return p, bqm


def band8(kind, terms, rng):
    width = 8
    n = terms // width + width
    x = orvane.VariableGenerator().array(kind, n)
    p = orvane.Poly()
    rows, columns, values = [], [], []
    for k in range(1, width + 1):
        b = rng.uniform(-1, 1, n - k)
        p += (x[:-k] * x[k:] * b).sum()
        rows.append(np.arange(n - k))
        columns.append(np.arange(k, n))
        values.append(b)
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(
        np.zeros(n), (np.concatenate(rows), np.concatenate(columns), np.concatenate(values)), 0.0, DIMOD[kind])
    return p, bqm


def blocks(kind, terms, rng):
    size = 40
    count = max(1, terms // (size * (size - 1) // 2))
    q = np.triu(rng.uniform(-1, 1, (size, size)), 1)
    x = orvane.VariableGenerator().array(kind, (count, size))
    p = orvane.Poly()
    for b in range(count):
        p += x[b] @ q @ x[b]
    i, j = np.nonzero(q)
    offsets = np.repeat(np.arange(count) * size, len(i))
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(
        np.zeros(count * size), (np.tile(i, count) + offsets, np.tile(j, count) + offsets, np.tile(q[i, j], count)),
        0.0, DIMOD[kind])
    return p, bqm


def dense_pieces(kind, terms, rng):
    n = max(2, math.isqrt(terms))
    ids = rng.integers(0, n, (terms, 2))
    ids = ids[ids[:, 0] != ids[:, 1]]
    return pairs_in_pieces(kind, n, ids, rng.uniform(-1, 1, len(ids)))


def linear(kind, terms, rng):
    a = rng.uniform(-1, 1, terms)
    x = orvane.VariableGenerator().array(kind, terms)
    p = (x * a).sum() + 3.0
    return p, dimod.BinaryQuadraticModel.from_numpy_vectors(a, ([], [], []), 3.0, DIMOD[kind])


def grid(kind, terms, rng):
    side = max(2, round(math.sqrt(terms / 2)))
    x = orvane.VariableGenerator().array(kind, (side, side))
    across = rng.uniform(-1, 1, (side, side - 1))
    down = rng.uniform(-1, 1, (side - 1, side))
    p = (x[:, :-1] * x[:, 1:] * across).sum() + (x[:-1, :] * x[1:, :] * down).sum()
    ids = np.arange(side * side).reshape(side, side)
    rows = np.concatenate([ids[:, :-1].ravel(), ids[:-1, :].ravel()])
    columns = np.concatenate([ids[:, 1:].ravel(), ids[1:, :].ravel()])
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(
        np.zeros(side * side), (rows, columns, np.concatenate([across.ravel(), down.ravel()])), 0.0, DIMOD[kind])
    return p, bqm


def triples_in_pieces(kind, n, ids, c, peer):
    """The sum of c[t] x[ids[t, 0]] x[ids[t, 1]] x[ids[t, 2]] over n variables, built in ten pieces,
    and dimod's polynomial of the same terms (None without `peer`)."""
    x = orvane.VariableGenerator().array(kind, n)
    p = orvane.Poly()
    for part in np.array_split(np.arange(len(c)), PIECES):
        p += (x.take(ids[part, 0].tolist()) * x.take(ids[part, 1].tolist()) * x.take(ids[part, 2].tolist())
              * c[part]).sum()
    if not peer:
        return p, None
    polynomial = {}
    for key, value in zip(map(frozenset, ids.tolist()), c.tolist()):
        polynomial[key] = polynomial.get(key, 0.0) + value
    return p, dimod.BinaryPolynomial(polynomial, DIMOD[kind])


def cubic(kind, terms, rng, peer=True):
    n, ids, c = random_tuples(terms, 3, rng)
    return triples_in_pieces(kind, n, ids, c, peer)


def cubic_chain(kind, terms, rng, peer=True):
    b = rng.uniform(-1, 1, terms)
    x = orvane.VariableGenerator().array(kind, terms + 2)
    p = (x[:-2] * x[1:-1] * x[2:] * b).sum()
    if not peer:
        return p, None
    polynomial = {frozenset((i, i + 1, i + 2)): value for i, value in enumerate(b.tolist())}
    return p, dimod.BinaryPolynomial(polynomial, DIMOD[kind])


def cubic_dense(kind, terms, rng, peer=True):
    n = 3
    while (n + 1) * n * (n - 1) // 6 <= terms:
        n += 1
    i, j, k = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    keep = (i < j) & (j < k)
    ids = np.stack([i[keep], j[keep], k[keep]], axis=1)
    return triples_in_pieces(kind, n, ids, rng.uniform(-1, 1, len(ids)), peer)


def two_arrays(kind, terms, rng):
    n = max(2, math.isqrt(terms))
    q = rng.uniform(-1, 1, (n, n))
    g = orvane.VariableGenerator()
    x = g.array(kind, n)
    y = g.array(kind, n)
    i, j = np.nonzero(q)
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(np.zeros(2 * n), (i, j + n, q[i, j]), 0.0, DIMOD[kind])
    return x @ q @ y, bqm


def dense_linear(kind, terms, rng):
    n = int(math.sqrt(2 * terms))
    q = np.triu(rng.uniform(-1, 1, (n, n)), 1)
    a = rng.uniform(-1, 1, n)
    x = orvane.VariableGenerator().array(kind, n)
    i, j = np.nonzero(q)
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(a, (i, j, q[i, j]), 0.0, DIMOD[kind])
    return x @ q @ x + a @ x, bqm


def dimod_change(shape, peer, kind):
    if shape in CUBIC:
        return (lambda: peer.to_spin()) if kind == "Binary" else (lambda: peer.to_binary())
    return lambda: peer.change_vartype(DIMOD[TARGET[kind]], inplace=False)


def same_coefficients(intermediate, mapping, changed):
    """Whether the intermediate objective equals dimod's changed model, variable i of the model
    standing for dimod's variable i."""
    partner = {user.id: next(k for k in image.as_dict() if k)[0] for user, image in mapping.items()}
    renamed = {new: user for user, new in partner.items()}
    ours = {frozenset(renamed[v] for v in key): c for key, c in intermediate.objective.as_dict().items()}
    if isinstance(changed, dimod.BinaryPolynomial):
        theirs = {key: c for key, c in changed.items() if c != 0}
    else:
        theirs = {frozenset(): changed.offset} if changed.offset else {}
        theirs.update({frozenset([v]): c for v, c in changed.linear.items() if c != 0})
        theirs.update({frozenset(k): c for k, c in changed.quadratic.items()})
    close = lambda a, b: abs(a - b) <= 1e-9 * max(1.0, abs(b))
    return set(ours) <= set(theirs) and all(close(ours.get(k, 0.0), c) for k, c in theirs.items())


def peak_growth(run):
    """The growth of the process's peak resident size while run() runs, in bytes."""
    def read(field):
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field))
    # Memory freed before the run goes back to the system first, so that the run cannot hide its
    # peak in it.
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    before = read("VmRSS:")
    run()
    return read("VmHWM:") - before


def measure_alone(shape, terms, kind, tool):
    """Bytes per term by which one conversion raises the peak, measured in a fresh interpreter so
    that no memory freed by earlier runs is reused."""
    script = (f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r}); import variable_type_change_bench as b; "
              f"print(b.child_growth({shape!r}, {terms}, {kind!r}, {tool!r}))")
    return float(subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout)


def child_growth(shape, terms, kind, tool):
    p, peer = globals()[shape](kind, terms, np.random.default_rng(terms))
    model = orvane.Model(p)
    size = len(model.objective)
    del p
    if tool == "orvane":
        acceptable = orvane.AcceptableDegrees(objective={TARGET[kind]: "HighOrder" if shape in CUBIC else "Quadratic"})
        del peer
        return peak_growth(lambda: model.to_intermediate_model(acceptable)) / size
    del model
    return peak_growth(dimod_change(shape, peer, kind)) / size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("terms", nargs="*", type=int, default=[10**5, 10**6, 10**7])
    parser.add_argument("--shapes", nargs="+", choices=SHAPES, default=list(SHAPES))
    parser.add_argument("--directions", nargs="+", choices=("Binary", "Ising"), default=["Binary", "Ising"])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--min-time", type=float, default=1.0)
    parser.add_argument("--cubic-limit", type=int, default=10**6)
    parser.add_argument("--memory", action="store_true")
    args = parser.parse_args()

    print(f"{'shape':>11} {'terms':>9} {'change':>15} {'build s':>8} {'orvane s':>9} {'dimod s':>9} "
          f"{'dimod/orv':>10} {'ns/term':>8}  {'coefficients':>12}" + ("  B/term orvane dimod" if args.memory else ""))
    for shape in args.shapes:
        for terms in args.terms:
            # Above the limit a cubic shape runs without its peer (dimod's dict would take minutes).
            with_peer = shape not in CUBIC or terms <= args.cubic_limit
            for kind in args.directions:
                rng = np.random.default_rng(terms)
                t0 = time.perf_counter()
                p, peer = globals()[shape](kind, terms, rng, **({} if with_peer else {"peer": False}))
                model = orvane.Model(p)
                t_build = time.perf_counter() - t0
                degree = "HighOrder" if shape in CUBIC else "Quadratic"
                acceptable = orvane.AcceptableDegrees(objective={TARGET[kind]: degree})
                ours = lambda: model.to_intermediate_model(acceptable)
                builds = [ours, dimod_change(shape, peer, kind)] if with_peer else [ours]
                timed = best_of_turns(args.repeat, args.min_time, builds)
                t_orvane, (intermediate, mapping) = timed[0]
                t_dimod, changed = timed[1] if with_peer else (math.nan, None)
                size = len(model.objective)
                same = same_coefficients(intermediate, mapping, changed) if with_peer and terms <= 10**6 else None
                verdict = "-" if same is None else ("same" if same else "DIFFERENT")
                del intermediate, mapping, changed
                line = (f"{shape:>11} {size:>9} {kind + ' to ' + TARGET[kind]:>15} {t_build:>8.3f} {t_orvane:>9.4f} "
                        f"{t_dimod:>9.4f} {t_dimod / t_orvane:>10.2f} {1e9 * t_orvane / size:>8.1f}  {verdict:>12}")
                if args.memory:
                    theirs = measure_alone(shape, terms, kind, "dimod") if with_peer else math.nan
                    line += f"  {measure_alone(shape, terms, kind, 'orvane'):>13.1f} {theirs:>5.1f}"
                print(line, flush=True)

if __name__ == "__main__":
    main()
