"""`substitute` with half the variables fixed, against numpy plus dimod's from_numpy_vectors in the
same run.

Shapes, each at about --terms terms (10^5, 10^6 and 10^7 by default), over Binary variables x:
  - dense: x @ Q @ x + a @ x with Q strictly upper triangular;
  - sparse: m random pairs over m / 5 variables, ids in random order, added in eight pieces of
    `take` products, plus a @ x;
  - chain: sum a_i x_i + sum b_i x_i x_{i+1};
  - cubic (not run unless named): m random triples of distinct variables over m / 5 variables, ids
    in random order, added in eight pieces of `take` products, plus a @ x;
  - cubic_chain (not run unless named): sum a_i x_i + sum b_i x_i x_{i+1} x_{i+2}.
Every other variable (in a random choice of half of them) is fixed. Operations:
  - Poly numbers: `p.substitute({x_i: v_i})` with numbers;
  - Poly mixed: half of the fixed variables take numbers, the other half the polynomial 1 - x_j
    of a free variable x_j;
  - PolyArray: an array of the same terms (one element per row of the dense form, per pair of the
    sparse one, per link of the chain) substituted with the numbers.
The peer takes the coefficients as COO arrays, keeps the pairs of free variables, moves the pairs
with one fixed variable into the linear part and sums the rest into the offset with numpy, and
builds a BinaryQuadraticModel with from_numpy_vectors (for the mixed mapping, 1 - x_j expands
with numpy as well). For the cubics the peer is numpy alone: every term expanded over the images
of its three variables, the keys sorted and equal keys summed. Ratios above 1 mean orvane is
faster; ns/term is per input term. numpy's BLAS is held to one thread: the peer's dot products
are of vectors, and idle BLAS threads would otherwise spin on the cores of the next orvane turn
(a chain's mixed substitution at 10^5 ran 7.4 ms after a peer call on two threads against 5.2 on
one).

Run: .venv/bin/python bench/substitute_bench.py [--terms T ...] [--shapes ...] [--repeat R]
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import math  # noqa: E402
import time  # noqa: E402

import dimod  # noqa: E402
import numpy as np  # noqa: E402

import orvane  # noqa: E402

SHAPES = ("dense", "sparse", "chain")
CUBIC_SHAPES = ("cubic", "cubic_chain")


def shape_data(shape, terms, seed=0):
    rng = np.random.default_rng(seed)
    if shape == "dense":
        n = max(2, round(math.sqrt(2.0 * terms)))
        rows, cols = np.triu_indices(n, 1)
    elif shape == "cubic":
        m = max(5, round(terms / 1.2))
        n = max(3, m // 5)
        rows = rng.integers(0, n, m)
        first = rng.integers(1, n, m)
        second = rng.integers(1, n - 1, m)
        second += second >= first
        cols = np.stack([(rows + first) % n, (rows + second) % n])
    elif shape == "cubic_chain":
        n = max(3, terms // 2)
        rows = np.arange(n - 2)
        cols = np.stack([rows + 1, rows + 2])
    elif shape == "sparse":
        m = max(5, round(terms / 1.2))
        n = max(2, m // 5)
        rows = rng.integers(0, n, m)
        cols = (rows + rng.integers(1, n, m)) % n
    else:
        n = max(2, terms // 2)
        rows = np.arange(n - 1)
        cols = rows + 1
    a = np.round(rng.uniform(-1.0, 1.0, n), 3)
    q = np.round(rng.uniform(-1.0, 1.0, len(rows)), 3)
    fixed = rng.permutation(n)[: n // 2]
    values = rng.integers(0, 2, len(fixed)).astype(float)
    # The fixed variables that take 1 - x_j in the mixed mapping, and their free partners j.
    free = np.setdiff1d(np.arange(n), fixed)
    polys = fixed[::2]
    partners = free[rng.integers(0, len(free), len(polys))]
    return n, a, rows, cols, q, fixed, values, polys, partners


def orvane_poly(shape, data):
    n, a, rows, cols, q = data[:5]
    x = orvane.VariableGenerator().array("Binary", n)
    if shape == "dense":
        m = np.zeros((n, n))
        m[rows, cols] = q
        return x, x @ m @ x + (x * a).sum(), x * (m @ x) + x * a
    if shape in CUBIC_SHAPES:
        p = (x * a).sum()
        step = max(1, len(rows) // 8)
        for start in range(0, len(rows), step):
            r, c1, c2 = rows[start:start + step], cols[0, start:start + step], cols[1, start:start + step]
            p += (x.take(r.tolist()) * x.take(c1.tolist()) * x.take(c2.tolist()) * q[start:start + step]).sum()
        return x, p, x.take(rows.tolist()) * x.take(cols[0].tolist()) * x.take(cols[1].tolist()) * q
    if shape == "sparse":
        p = (x * a).sum()
        step = max(1, len(rows) // 8)
        for start in range(0, len(rows), step):
            r, c = rows[start:start + step], cols[start:start + step]
            p += (x.take(r.tolist()) * x.take(c.tolist()) * q[start:start + step]).sum()
        return x, p, x.take(rows.tolist()) * x.take(cols.tolist()) * q
    return x, (x * a).sum() + (x[:-1] * x[1:] * q).sum(), x[:-1] * x[1:] * q + x[:-1] * a[:-1]


def linear_images(data, mixed):
    """Every variable's image as offset + scale * x_target: its number, 1 - x_j for a fixed variable
    with a polynomial in the mixed mapping, or itself."""
    n, fixed, values, polys, partners = data[0], *data[5:]
    value = np.full(n, np.nan)
    value[fixed] = values
    is_fixed = ~np.isnan(value)
    offset = np.where(is_fixed, value, 0.0)
    scale = np.where(is_fixed, 0.0, 1.0)
    target = np.arange(n)
    if mixed:
        offset[polys] = 1.0
        scale[polys] = -1.0
        target[polys] = partners
    return offset, scale, target


def numpy_substituted(data, mixed):
    """The BQM of the substituted polynomial, from COO arrays."""
    n, a, rows, cols, q = data[:5]
    offset, scale, target = linear_images(data, mixed)
    # a_i x_i -> a_i offset_i + a_i scale_i x_t(i)
    linear = np.bincount(target, a * scale, minlength=n)
    constant = float(a @ offset)
    # q (o_r + s_r x_tr)(o_c + s_c x_tc)
    o_r, s_r, t_r = offset[rows], scale[rows], target[rows]
    o_c, s_c, t_c = offset[cols], scale[cols], target[cols]
    constant += float(q @ (o_r * o_c))
    linear += np.bincount(t_c, q * o_r * s_c, minlength=n) + np.bincount(t_r, q * o_c * s_r, minlength=n)
    both = (s_r != 0) & (s_c != 0)
    qq = q[both] * s_r[both] * s_c[both]
    qi, qj = t_r[both], t_c[both]
    same = qi == qj
    linear += np.bincount(qi[same], qq[same], minlength=n)
    keep = ~same
    return dimod.BinaryQuadraticModel.from_numpy_vectors(linear, (qi[keep], qj[keep], qq[keep]), constant,
                                                         dimod.BINARY)


def numpy_cubic_substituted(data, mixed):
    """The coefficients of the substituted cubic by key (three ids, -1 for none), from COO arrays."""
    n, a, rows, cols, q = data[:5]
    offset, scale, target = linear_images(data, mixed)
    # Every term a_i x_i and q x_r x_c1 x_c2 as the sum over the subsets of its variables kept as
    # their images' variables, the others taking their images' constants.
    ids = [np.arange(n), rows, cols[0], cols[1]]
    keys, coefficients = [], []
    for factors, coefficient in ((ids[:1], a), (ids[1:], q)):
        for mask in range(1 << len(factors)):
            c = coefficient.copy()
            key = np.full((len(factors), len(c)), -1)
            for f, v in enumerate(factors):
                if mask >> f & 1:
                    c = c * scale[v]
                    key[f] = target[v]
                else:
                    c = c * offset[v]
            keep = c != 0
            key = np.sort(key[:, keep], axis=0)
            # x * x = x for Binary variables.
            for f in range(1, len(factors)):
                key[f - 1][key[f - 1] == key[f]] = -1
            key = np.sort(key, axis=0)
            keys.append(np.vstack([np.full((3 - len(factors), key.shape[1]), -1), key]))
            coefficients.append(c[keep])
    key = np.hstack(keys)
    c = np.concatenate(coefficients)
    order = np.lexsort(key[::-1])
    key, c = key[:, order], c[order]
    starts = np.flatnonzero(np.concatenate([[True], (np.diff(key, axis=1) != 0).any(axis=0)]))
    return key[:, starts], np.add.reduceat(c, starts)


def mappings(x, data):
    fixed, values, polys, partners = data[5:]
    numbers = {x[int(i)]: float(v) for i, v in zip(fixed, values)}
    mixed = dict(numbers)
    for i, j in zip(polys, partners):
        mixed[x[int(i)]] = 1 - x[int(j)]
    return numbers, mixed


def timed(repeat, f):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = f()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--terms", nargs="+", type=int, default=[100_000, 1_000_000, 10_000_000])
    parser.add_argument("--shapes", nargs="+", choices=SHAPES + CUBIC_SHAPES, default=list(SHAPES))
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"{'shape':>7} {'operation':>14} {'terms':>9} {'orvane s':>9} {'peer s':>8} {'peer/orv':>9} {'ns/term':>8}")
    for shape in args.shapes:
        for terms in args.terms:
            data = shape_data(shape, terms)
            x, p, array = orvane_poly(shape, data)
            numbers, mixed = mappings(x, data)
            count = len(p)
            peer_of = numpy_cubic_substituted if shape in CUBIC_SHAPES else numpy_substituted
            t_peer, _ = timed(args.repeat, lambda: peer_of(data, False))
            t_peer_mixed, _ = timed(args.repeat, lambda: peer_of(data, True))
            rows = (
                ("Poly numbers", lambda: p.substitute(numbers), t_peer),
                ("Poly mixed", lambda: p.substitute(mixed), t_peer_mixed),
                ("PolyArray", lambda: array.substitute(numbers), t_peer),
            )
            for name, f, peer in rows:
                t, _ = timed(args.repeat, f)
                print(f"{shape:>7} {name:>14} {count:>9} {t:>9.4f} {peer:>8.4f} {peer / t:>9.2f} "
                      f"{t / count * 1e9:>8.0f}", flush=True)
            del x, p, array, numbers, mixed


if __name__ == "__main__":
    main()
