"""Conversions, evaluation and substitution on shapes users make that the other benchmarks do not
hold, each against its peer in the same run.

Every shape is one function that returns the orvane polynomial and the same terms as numpy arrays
(`Terms`: linear, pairs and triples by id, duplicates allowed, over the variable type of the case,
with x * x already reduced), from which each operation builds its peer:
  - change: `Model(p).to_intermediate_model` for a solver of the other variable type, against
    dimod's `BinaryQuadraticModel.change_vartype(..., inplace=False)` (degree 2) or
    `BinaryPolynomial.to_spin` / `to_binary` (degree 3; skipped above --cubic-limit terms);
    spin_substituted: an Ising model with half its variables fixed by `substitute`, to Binary;
  - constrained: a sparse Binary objective plus one-hot groups of 10 and a `less_equal` over each
    50 variables (penalties_to_ising), or many one-hot pairs alone (pair_penalties_to_ising), to the QUBO of an Ising solver (`to_intermediate_model`, then
    `to_unconstrained_poly`), constraints built in the timed part, against dimod's
    `add_linear_equality_constraint` / `add_linear_inequality_constraint` and `change_vartype`;
  - evaluate: `p.evaluate`, the model's objective and the `PolyArray`'s `evaluate` (where the
    shape has one) on 1000 result `Values` (fewer where the variables are many, the times scaled
    to 1000: "S="), against `bqm.energies` of the same samples (triples summed with numpy beside
    it); blocks: x_b @ Q @ x_b over blocks of 40 variables added with +=, a term map;
  - substitute: `p.substitute` with half the variables fixed to numbers, then with half of those
    taking instead 1 - x_a, or 0.5 - x_a + 2 x_b, of free variables, and the `PolyArray` with the
    numbers, against numpy reducing the arrays plus `from_numpy_vectors` (triples that stay are
    summed by key with numpy);
  - encode: an Integer objective converted for a Binary quadratic (or high-order) solver with a
    few bounds and methods, against the same QUBO expanded with numpy from the encoding weights
    and given to `from_numpy_vectors` (a cubic's triples summed by key with numpy).
Times are the best of alternating turns (at least --repeat, more until --min-time seconds); ratio
is peer / orvane (above 1: orvane faster); ns/term is orvane's time per term of the input (for
evaluate, per term and sample; for encode and constrained, per term of the resulting QUBO).

Run: .venv/bin/python bench/shapes_bench.py [--sizes 5,6] [--shapes S ...] [--operations O ...]
       [--threads N] [--repeat R] [--min-time S] [--cubic-limit L] [--samples S]
"""

import argparse
import math
import os
import time
from dataclasses import dataclass, field

import dimod
import numpy as np

import orvane
from integer_encoding_bench import encoding_weights
from model_conversion_bench import best_of_turns
from result_assembly_bench import AnswerClient

TARGET = {"Binary": "Ising", "Ising": "Binary"}
DIMOD = {"Binary": "BINARY", "Ising": "SPIN"}
SAMPLES = 1000
SAMPLE_ENTRIES = 2 * 10**8  # at most this many sample values are drawn
PIECES = 100
EMPTY = np.zeros(0, dtype=np.int64)


@dataclass
class Terms:
    """The terms of a polynomial over n ids as arrays: linear (ids, c), pairs (i, j, c), triples
    (i, j, k, c), and the constant."""

    n: int
    linear: tuple = (EMPTY, np.zeros(0))
    pairs: tuple = (EMPTY, EMPTY, np.zeros(0))
    triples: tuple = (EMPTY, EMPTY, EMPTY, np.zeros(0))
    offset: float = 0.0

    def bqm(self, kind):
        ids, c = self.linear
        return dimod.BinaryQuadraticModel.from_numpy_vectors(
            np.bincount(ids, c, minlength=self.n), self.pairs, self.offset, DIMOD[kind])

    def polynomial(self, kind):
        terms = {}
        for key, value in zip(map(frozenset, np.stack(self.triples[:3], axis=1).tolist()), self.triples[3].tolist()):
            terms[key] = terms.get(key, 0.0) + value
        for key, value in zip(map(frozenset, np.stack(self.pairs[:2], axis=1).tolist()), self.pairs[2].tolist()):
            terms[key] = terms.get(key, 0.0) + value
        for key, value in zip(self.linear[0].tolist(), self.linear[1].tolist()):
            terms[frozenset((key,))] = terms.get(frozenset((key,)), 0.0) + value
        terms[frozenset()] = self.offset
        return dimod.BinaryPolynomial(terms, DIMOD[kind])


@dataclass
class Shape:
    poly: object
    terms: Terms
    x: object = None          # the variables, for the values of a result
    array: object = None      # a PolyArray of the same terms, where the shape has one
    extra: dict = field(default_factory=dict)


def gen_array(kind, n):
    return orvane.VariableGenerator().array(kind, n)


def in_pieces(x, columns, c, pieces=PIECES):
    """The sum of c[t] times the product of x[columns[d][t]] over d, added with += in pieces of take
    products, each piece's ids in the order given."""
    p = orvane.Poly()
    for part in np.array_split(np.arange(len(c)), max(1, min(pieces, len(c)))):
        term = c[part] * x.take(columns[0][part].tolist())
        for column in columns[1:]:
            term = term * x.take(column[part].tolist())
        p += term.sum()
    return p


def distinct_tuples(count, degree, n, rng):
    """`count` tuples of `degree` different ids below n, each in random (unsorted) order."""
    ids = rng.integers(0, n, (count, degree))
    keep = np.ones(count, dtype=bool)
    for a in range(degree):
        for b in range(a + 1, degree):
            keep &= ids[:, a] != ids[:, b]
    return ids[keep]


# ---- shapes -----------------------------------------------------------------------------------------

def cubic_shuffled(kind, terms, rng):
    """Random triples over terms / 5 variables, each triple's ids in random order, in 100 pieces."""
    n = max(4, terms // 5)
    ids = distinct_tuples(terms, 3, n, rng)
    c = rng.uniform(-1, 1, len(ids))
    x = gen_array(kind, n)
    return Shape(in_pieces(x, ids.T, c), Terms(n, triples=(ids[:, 0], ids[:, 1], ids[:, 2], c)), x)


def mixed_degrees(kind, terms, rng):
    """A third each of random singles, pairs and triples, pieces of all three degrees mixed."""
    n = max(4, terms // 5)
    third = terms // 3
    singles = rng.integers(0, n, third)
    pairs = distinct_tuples(third, 2, n, rng)
    triples = distinct_tuples(third, 3, n, rng)
    a, b, c = (rng.uniform(-1, 1, len(t)) for t in (singles, pairs, triples))
    x = gen_array(kind, n)
    p = orvane.Poly()
    for s, q, t in zip(*(np.array_split(np.arange(len(v)), PIECES) for v in (singles, pairs, triples))):
        p += (x.take(singles[s].tolist()) * a[s]).sum()
        p += (x.take(pairs[q, 0].tolist()) * x.take(pairs[q, 1].tolist()) * b[q]).sum()
        p += (x.take(triples[t, 0].tolist()) * x.take(triples[t, 1].tolist()) * x.take(triples[t, 2].tolist())
              * c[t]).sum()
    return Shape(p, Terms(n, (singles, a), (pairs[:, 0], pairs[:, 1], b),
                          (triples[:, 0], triples[:, 1], triples[:, 2], c)), x)


def square_of_sum(kind, terms, rng):
    """(a @ x) ** 2 + b @ x: every pair of n variables, n about sqrt(2 terms)."""
    n = max(2, int(math.sqrt(2 * terms)))
    a, b = rng.uniform(-1, 1, n), rng.uniform(-1, 1, n)
    x = gen_array(kind, n)
    p = (a @ x) ** 2 + b @ x
    i, j = np.triu_indices(n, 1)
    squares = a * a
    if kind == "Binary":
        linear, offset = b + squares, 0.0
    else:
        linear, offset = b, float(squares.sum())
    return Shape(p, Terms(n, (np.arange(n), linear), (i, j, 2 * a[i] * a[j]), offset=offset), x)


def product_of_sums(kind, terms, rng):
    """(a @ x + 1) * (b @ y - 2) over two arrays of sqrt(terms) variables."""
    n = max(2, math.isqrt(terms))
    a, b = rng.uniform(-1, 1, n), rng.uniform(-1, 1, n)
    g = orvane.VariableGenerator()
    x, y = g.array(kind, n), g.array(kind, n)
    p = (a @ x + 1) * (b @ y - 2)
    i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    ids = np.concatenate([np.arange(n), np.arange(n, 2 * n)])
    return Shape(p, Terms(2 * n, (ids, np.concatenate([-2 * a, b])), (i.ravel(), j.ravel() + n, np.outer(a, b).ravel()),
                          offset=-2.0), g)


def squared_variables(kind, terms, rng):
    """sum c_i x_i * x_i + sum b_i x_i x_{i+1}: squares of variables (x for Binary, 1 for Ising)."""
    n = max(2, terms // 2)
    c, b = rng.uniform(-1, 1, n), rng.uniform(-1, 1, n - 1)
    x = gen_array(kind, n)
    p = (x * x * c).sum() + (x[:-1] * x[1:] * b).sum()
    pairs = (np.arange(n - 1), np.arange(1, n), b)
    if kind == "Binary":
        return Shape(p, Terms(n, (np.arange(n), c), pairs), x)
    return Shape(p, Terms(n, pairs=pairs, offset=float(c.sum())), x)


GAP = 7


def strided(kind, terms, rng):
    """A chain with linear terms over every 7th variable of an array: the model leaves gaps."""
    m = max(2, terms // 2)
    a, b = rng.uniform(-1, 1, m), rng.uniform(-1, 1, m - 1)
    x = gen_array(kind, GAP * m)
    used = x[::GAP]
    p = (used * a).sum() + (used[:-1] * used[1:] * b).sum()
    ids = GAP * np.arange(m)
    return Shape(p, Terms(GAP * m, (ids, a), (ids[:-1], ids[1:], b)), x)


def interleaved(kind, terms, rng):
    """Four arrays of one generator made in turn, a chain that visits them in turn
    (x0 y0 z0 w0 x1 y1 ...): neighbouring terms' ids lie far apart."""
    n = max(2, terms // 4)
    g = orvane.VariableGenerator()
    arrays = [g.array(kind, n) for _ in range(4)]
    order = np.stack([np.arange(n) + k * n for k in range(4)], axis=1).ravel()
    b = rng.uniform(-1, 1, len(order) - 1)
    # The chain along the visiting order: element t of `walk` is variable order[t].
    walk = [arrays[k] for k in range(4)]
    p = orvane.Poly()
    for k in range(4):
        nxt = walk[(k + 1) % 4] if k < 3 else walk[0][1:]
        here = walk[k] if k < 3 else walk[3][:-1]
        p += (here * nxt * b[k::4][: len(here)]).sum()
    rows, cols, values = [], [], []
    for k in range(4):
        count = n if k < 3 else n - 1
        here = np.arange(count) + k * n
        nxt = (np.arange(count) + (k + 1) * n) if k < 3 else np.arange(1, n)
        rows.append(here); cols.append(nxt); values.append(b[k::4][:count])
    return Shape(p, Terms(4 * n, pairs=(np.concatenate(rows), np.concatenate(cols), np.concatenate(values))), g)


def shuffled_linear_pairs(kind, terms, rng):
    """Random pairs and a linear term per variable, the linear part added last in random order."""
    n = max(3, terms // 5)
    pairs = distinct_tuples(terms - n, 2, n, rng)
    b = rng.uniform(-1, 1, len(pairs))
    a = rng.uniform(-1, 1, n)
    perm = rng.permutation(n)
    x = gen_array(kind, n)
    p = in_pieces(x, pairs.T, b)
    p += (x.take(perm.tolist()) * a[perm]).sum()
    return Shape(p, Terms(n, (np.arange(n), a), (pairs[:, 0], pairs[:, 1], b)), x)


def descending_pairs(kind, terms, rng):
    """Random pairs, each written larger id first and listed from the largest ids down, and the linear
    terms from the last variable down, in pieces."""
    n = max(3, terms // 5)
    pairs = np.sort(distinct_tuples(terms - n, 2, n, rng), axis=1)[:, ::-1]
    pairs = pairs[np.lexsort((-pairs[:, 1], -pairs[:, 0]))]
    b = rng.uniform(-1, 1, len(pairs))
    a = rng.uniform(-1, 1, n)
    x = gen_array(kind, n)
    p = in_pieces(x, pairs.T.copy(), b)
    ids = np.arange(n)[::-1]
    p += (x.take(ids.tolist()) * a[ids]).sum()
    return Shape(p, Terms(n, (ids, a[ids]), (pairs[:, 0], pairs[:, 1], b)), x)


def star_at_last(kind, terms, rng):
    """(b @ x[:-1]) * x[-1] + a @ x: every pair holds the last variable."""
    n = max(3, terms // 2)
    a, b = rng.uniform(-1, 1, n), rng.uniform(-1, 1, n - 1)
    x = gen_array(kind, n)
    p = (b @ x[:-1]) * x[n - 1] + a @ x
    return Shape(p, Terms(n, (np.arange(n), a), (np.arange(n - 1), np.full(n - 1, n - 1), b)), x)


def summed_arrays(kind, terms, rng):
    """Ten arrays of one generator, each a chain plus linear terms as (a * x).sum() expressions,
    the ten summed from the last array to the first."""
    count = 10
    m = max(2, terms // (2 * count))
    g = orvane.VariableGenerator()
    arrays = [g.array(kind, m) for _ in range(count)]
    p = orvane.Poly()
    linear, rows, cols, values = [], [], [], []
    for k in reversed(range(count)):
        a, b = rng.uniform(-1, 1, m), rng.uniform(-1, 1, m - 1)
        p = p + ((arrays[k] * a).sum() + (arrays[k][:-1] * arrays[k][1:] * b).sum())
        ids = k * m + np.arange(m)
        linear.append((ids, a))
        rows.append(ids[:-1]), cols.append(ids[1:]), values.append(b)
    cat = np.concatenate
    return Shape(p, Terms(count * m, (cat([i for i, _ in linear]), cat([c for _, c in linear])),
                          (cat(rows), cat(cols), cat(values))), g)


def linear_first_pairs(kind, terms, rng):
    """Close to dense random pairs drawn with repeats, either id first, in pieces, after the linear terms:
    the sum starts with the linear terms."""
    n = max(3, 2 * math.isqrt(terms // 2))
    i = rng.integers(0, n, terms)
    j = rng.integers(0, n - 1, terms)
    j = np.where(j >= i, j + 1, j)
    b = rng.uniform(-1, 1, terms)
    a = rng.uniform(-1, 1, n)
    x = gen_array(kind, n)
    p = (a * x).sum()
    p += in_pieces(x, (i, j), b)
    return Shape(p, Terms(n, (np.arange(n), a), (i, j, b)), x)


def constant_inside(kind, terms, rng):
    """Random pairs in pieces, with a constant and the linear terms in random order added between the
    first and the second half of the pieces."""
    n = max(3, terms // 5)
    pairs = distinct_tuples(terms - n, 2, n, rng)
    b = rng.uniform(-1, 1, len(pairs))
    a = rng.uniform(-1, 1, n)
    x = gen_array(kind, n)
    half = len(pairs) // 2
    p = in_pieces(x, pairs[:half].T.copy(), b[:half])
    p += 2.5
    order = rng.permutation(n)
    p += (x.take(order.tolist()) * a[order]).sum()
    p += in_pieces(x, pairs[half:].T.copy(), b[half:])
    return Shape(p, Terms(n, (order, a[order]), (pairs[:, 0], pairs[:, 1], b), offset=2.5), x)


def cancelled_pieces(kind, terms, rng):
    """Random pairs in pieces, the first third of them taken away again by later pieces: the sum erases
    a third of its terms."""
    n = max(3, terms // 5)
    pairs = distinct_tuples(terms, 2, n, rng)
    b = rng.uniform(-1, 1, len(pairs))
    x = gen_array(kind, n)
    p = in_pieces(x, pairs.T.copy(), b)
    third = len(pairs) // 3
    p -= in_pieces(x, pairs[:third].T.copy(), b[:third])
    kept = pairs[third:]
    return Shape(p, Terms(n, pairs=(kept[:, 0], kept[:, 1], b[third:])), x)


def reversed_chain(kind, terms, rng):
    """A chain written from the last variable down: (b * y[:-1] * y[1:]).sum() + (a * y).sum(), y = x[::-1]."""
    n = max(3, terms // 2)
    a, b = rng.uniform(-1, 1, n), rng.uniform(-1, 1, n - 1)
    x = gen_array(kind, n)
    y = x[::-1]
    p = (b * y[:-1] * y[1:]).sum() + (a * y).sum()
    ids = np.arange(n)[::-1]
    return Shape(p, Terms(n, (ids, a), (ids[:-1], ids[1:], b)), x)


CHANGE = {f.__name__: f for f in (cubic_shuffled, mixed_degrees, square_of_sum, product_of_sums, squared_variables,
                                  strided, interleaved, shuffled_linear_pairs, descending_pairs, star_at_last,
                                  summed_arrays, linear_first_pairs, constant_inside, cancelled_pieces, reversed_chain)}
CUBIC = ("cubic_shuffled", "mixed_degrees")


def small_elements(kind, terms, rng):
    """A PolyArray of many elements of two terms each (a random pair and a random single)."""
    n = max(3, terms // 5)
    count = terms // 2
    pairs = distinct_tuples(count, 2, n, rng)
    singles = rng.integers(0, n, len(pairs))
    b, a = rng.uniform(-1, 1, len(pairs)), rng.uniform(-1, 1, len(pairs))
    x = gen_array(kind, n)
    array = x.take(pairs[:, 0].tolist()) * x.take(pairs[:, 1].tolist()) * b + x.take(singles.tolist()) * a
    return Shape(array.sum(), Terms(n, (singles, a), (pairs[:, 0], pairs[:, 1], b)), x, array)


def cubic_rows(kind, terms, rng):
    """A cubic in random order and its PolyArray of rows of 10 triples each."""
    shape = cubic_shuffled(kind, terms, rng)
    i, j, k, c = shape.terms.triples
    x = shape.x
    rows = (len(c) // 10) * 10
    elements = (x.take(i[:rows].tolist()) * x.take(j[:rows].tolist()) * x.take(k[:rows].tolist()) * c[:rows]).reshape(
        (rows // 10, 10)).sum(axis=1)
    shape.terms.triples = (i[:rows], j[:rows], k[:rows], c[:rows])
    shape.poly = elements.sum()
    shape.array = elements
    return shape


def blocks(kind, terms, rng):
    """x_b @ Q @ x_b over blocks of 40 variables, Q strictly upper triangular, each block added with
    +=: every piece is small, so the sum is a term map, as a model made of many small pieces is."""
    size = 40
    count = max(1, terms // (size * (size - 1) // 2))
    q = np.triu(rng.uniform(-1, 1, (size, size)), 1)
    x = gen_array(kind, count * size)
    p = orvane.Poly()
    for b in range(count):
        block = x[b * size:(b + 1) * size]
        p += block @ q @ block
    i, j = np.nonzero(q)
    offsets = np.repeat(np.arange(count) * size, len(i))
    pairs = (np.tile(i, count) + offsets, np.tile(j, count) + offsets, np.tile(q[i, j], count))
    return Shape(p, Terms(count * size, pairs=pairs), x)


EVALUATE = {"cubic_rows": cubic_rows, "small_elements": small_elements, "mixed_degrees": mixed_degrees,
            "square_of_sum": square_of_sum, "strided": strided, "linear_first_pairs": linear_first_pairs,
            "constant_inside": constant_inside, "blocks": blocks}

# ---- operations -------------------------------------------------------------------------------------


def change_case(name, kind, terms, rng, args):
    shape = CHANGE[name](kind, terms, rng)
    model = orvane.Model(shape.poly)
    cubic = name in CUBIC
    size = len(model.objective)
    acceptable = orvane.AcceptableDegrees(objective={TARGET[kind]: "HighOrder" if cubic else "Quadratic"})
    ours = lambda: model.to_intermediate_model(acceptable)
    if cubic:
        if size > args.cubic_limit:
            return size, ours, None
        peer = shape.terms.polynomial(kind)
        theirs = peer.to_spin if kind == "Binary" else peer.to_binary
    else:
        peer = shape.terms.bqm(kind)
        theirs = lambda: peer.change_vartype(DIMOD[TARGET[kind]], inplace=False)
    return size, ours, theirs


def result_values(x, n, samples):
    """The values of a solve of a model over every variable of x answered with the samples."""
    anchor = x if isinstance(x, orvane.PolyArray) else None
    if anchor is None:
        raise TypeError("a shape to evaluate keeps its variable array")
    result = orvane.solve(orvane.Model(anchor.sum()), AnswerClient(list(samples)), filter_solution=False)
    return [solution.values for solution in result]


def peer_energies(terms, samples):
    bqm = terms.bqm("Binary")
    small = samples.astype(np.int8)
    energies = bqm.energies((small, range(terms.n)))
    i, j, k, c = terms.triples
    for part in np.array_split(np.arange(len(c)), max(1, len(c) // 20000)):
        energies = energies + (small[:, i[part]] * small[:, j[part]] * small[:, k[part]]) @ c[part]
    return energies


def evaluate_cases(name, terms, rng, args):
    shape = EVALUATE[name]("Binary", terms, rng)
    n = shape.terms.n
    # Fewer samples where the variables are many, or as --samples asks (times are scaled to SAMPLES).
    count = min(SAMPLES, args.samples, max(10, SAMPLE_ENTRIES // n))
    samples = rng.integers(0, 2, (count, n)).astype(np.float64)
    values = result_values(shape.x, n, samples)
    size = len(shape.poly)
    peer = lambda: peer_energies(shape.terms, samples)
    ours = np.array([shape.poly.evaluate(v) for v in values])
    # Solutions come back in the result's order, not the samples'.
    assert np.allclose(np.sort(ours), np.sort(peer()), rtol=1e-9, atol=1e-6 * math.sqrt(size)), name
    objective = orvane.Model(shape.poly).objective
    cases = [("Poly", lambda: [shape.poly.evaluate(v) for v in values]),
             ("Model", lambda: [objective.evaluate(v) for v in values])]
    if shape.array is not None:
        cases.append(("PolyArray", lambda: [shape.array.evaluate(v) for v in values]))
    return size, cases, peer, count


def substituted_terms(terms, offset_of, scale_of, target_of, vartype=dimod.BINARY):
    """numpy's reduction of the terms under x_i -> offset_i + sum_w scale_i,w x_target(i,w) (scale and
    target of shape (n, W); a fixed variable has every scale 0). Triples take numbers only."""
    n = terms.n
    width = scale_of.shape[1]
    ids, a = terms.linear
    linear = np.zeros(n)
    for w in range(width):
        linear += np.bincount(target_of[ids, w], a * scale_of[ids, w], minlength=n)
    constant = terms.offset + float(a @ offset_of[ids])
    r, c, q = terms.pairs
    o_r, o_c = offset_of[r], offset_of[c]
    constant += float(q @ (o_r * o_c))
    pairs = []
    for w in range(width):
        linear += np.bincount(target_of[c, w], q * o_r * scale_of[c, w], minlength=n)
        linear += np.bincount(target_of[r, w], q * o_c * scale_of[r, w], minlength=n)
        for v in range(width):
            s_r, s_c = scale_of[r, w], scale_of[c, v]
            both = (s_r != 0) & (s_c != 0)
            qi, qj, qq = target_of[r, w][both], target_of[c, v][both], q[both] * s_r[both] * s_c[both]
            same = qi == qj
            linear += np.bincount(qi[same], qq[same], minlength=n)
            pairs.append((qi[~same], qj[~same], qq[~same]))
    i, j, k, cc = terms.triples
    if len(cc):
        fixed = scale_of[:, 0] == 0
        factor = cc * np.where(fixed[i], offset_of[i], 1) * np.where(fixed[j], offset_of[j], 1) * np.where(
            fixed[k], offset_of[k], 1)
        free = np.stack([np.where(fixed[v], -1, v) for v in (i, j, k)], axis=1)
        free.sort(axis=1)
        kept = (free >= 0).sum(axis=1)
        constant += float(factor[kept == 0].sum())
        one = kept == 1
        linear += np.bincount(free[one, 2], factor[one], minlength=n)
        two = kept == 2
        pairs.append((free[two, 1], free[two, 2], factor[two]))
        three = kept == 3
        # The triples that stay are summed by key beside the quadratic model.
        keys, inverse = np.unique(free[three], axis=0, return_inverse=True)
        np.bincount(inverse.ravel(), factor[three], minlength=len(keys))
    rows = tuple(np.concatenate([p[d] for p in pairs]) for d in range(3))
    return dimod.BinaryQuadraticModel.from_numpy_vectors(linear, rows, constant, vartype)


SUBSTITUTE = {"cubic_shuffled": cubic_shuffled, "mixed_degrees": mixed_degrees, "square_of_sum": square_of_sum,
              "strided": strided, "small_elements": small_elements, "reversed_chain": reversed_chain,
              "cancelled_pieces": cancelled_pieces}


def substitute_cases(name, terms, rng, args):
    shape = SUBSTITUTE[name]("Binary", terms, rng)
    n = shape.terms.n
    x = shape.x
    used = np.unique(np.concatenate([shape.terms.linear[0], *shape.terms.pairs[:2], *shape.terms.triples[:3]]))
    fixed = rng.permutation(used)[: len(used) // 2]
    numbers = rng.integers(0, 2, len(fixed)).astype(float)
    free = np.setdiff1d(used, fixed)

    def images(moved, width):
        """The reduction's tables for `fixed` set to numbers, then `moved` (a part of it) set to
        1 - x_a (width 1) or 0.5 - x_a + 2 x_b (width 2) of free variables, and the mapping."""
        offset_of, scale_of = np.zeros(n), np.zeros((n, width))
        target_of = np.tile(np.arange(n)[:, None], (1, width))
        scale_of[:, 0] = 1.0
        offset_of[fixed], scale_of[fixed] = numbers, 0.0
        mapping = {x[int(i)]: float(v) for i, v in zip(fixed.tolist(), numbers.tolist())}
        partners = free[rng.integers(0, len(free), (len(moved), width))]
        if width == 1:
            offset_of[moved], scale_of[moved, 0], target_of[moved, 0] = 1.0, -1.0, partners[:, 0]
            for i, (a,) in zip(moved.tolist(), partners.tolist()):
                mapping[x[i]] = 1 - x[a]
        elif len(moved):
            partners[:, 1] = np.where(partners[:, 1] == partners[:, 0], free[0] if free[0] != partners[0, 0] else free[1],
                                      partners[:, 1])
            partners = partners[partners[:, 0] != partners[:, 1]]
            moved = moved[: len(partners)]
            offset_of[moved] = 0.5
            scale_of[moved, 0], target_of[moved, 0] = -1.0, partners[:, 0]
            scale_of[moved, 1], target_of[moved, 1] = 2.0, partners[:, 1]
            for i, (a, b) in zip(moved.tolist(), partners.tolist()):
                mapping[x[i]] = 0.5 - x[a] + 2 * x[b]
        return mapping, (offset_of, scale_of, target_of)

    size = len(shape.poly)
    mapping, tables = images(fixed[:0], 1)
    cases = [("numbers", lambda: shape.poly.substitute(mapping), lambda: substituted_terms(shape.terms, *tables))]
    if shape.array is not None:
        cases.append(("PolyArray numbers", lambda: shape.array.substitute(mapping),
                      lambda: substituted_terms(shape.terms, *tables)))
    if not len(shape.terms.triples[3]):
        for width, label in ((1, "1 - x values"), (2, "three-term values")):
            moved_mapping, moved_tables = images(fixed[::2], width)
            cases.append((label, lambda m=moved_mapping: shape.poly.substitute(m),
                          lambda t=moved_tables: substituted_terms(shape.terms, *t)))
    return size, cases


def spin_substituted(terms, rng, args):
    """An Ising model with half its variables fixed by substitute, converted to Binary."""
    shape = shuffled_linear_pairs("Ising", terms, rng)
    x = shape.x
    n = shape.terms.n
    fixed = rng.permutation(n)[: n // 2]
    signs = rng.choice([-1.0, 1.0], len(fixed))
    p = shape.poly.substitute({x[int(i)]: float(v) for i, v in zip(fixed.tolist(), signs.tolist())})
    model = orvane.Model(p)
    acceptable = orvane.AcceptableDegrees(objective={"Binary": "Quadratic"})
    offset_of, scale_of, target_of = np.zeros(n), np.ones((n, 1)), np.arange(n)[:, None]
    offset_of[fixed], scale_of[fixed] = signs, 0.0
    # Numbers only: the reduction is that of Binary variables.
    bqm = substituted_terms(shape.terms, offset_of, scale_of, target_of, dimod.SPIN)
    return len(p), lambda: model.to_intermediate_model(acceptable), lambda: bqm.change_vartype("BINARY",
                                                                                                 inplace=False)


# Integer encodings of objectives over Integer variables in [0, upper].

def integer_sparse_shuffled(terms, bits, rng):
    """Random pairs over Integer variables met in random order (take of a permutation), linear terms last."""
    m = max(5, round(terms / (bits * bits + bits / 5.0)))
    n = max(3, m // 5)
    pairs = distinct_tuples(m, 2, n, rng)
    return n, rng.uniform(-1, 1, n), pairs.T, rng.uniform(-1, 1, len(pairs))


def integer_cubic(terms, bits, rng):
    m = max(5, round(terms / bits ** 3))
    n = max(4, m // 5)
    triples = distinct_tuples(m, 3, n, rng)
    return n, rng.uniform(-1, 1, n), triples.T, rng.uniform(-1, 1, len(triples))


def integer_strided(terms, bits, rng):
    m = max(3, round(terms / (bits * bits + bits)))
    ids = GAP * np.arange(m)
    return GAP * m, None, np.stack([ids[:-1], ids[1:]]), rng.uniform(-1, 1, m - 1), ids


ENCODE = {"int_sparse_shuffled": integer_sparse_shuffled, "int_cubic": integer_cubic, "int_strided": integer_strided}


def encode_case(name, terms, rng, args, upper, method):
    weights = encoding_weights(upper, method)
    bits = len(weights)
    data = ENCODE[name](terms, bits, rng)
    n, a, columns, c = data[:4]
    y = orvane.VariableGenerator().array("Integer", n, bounds=(0, upper))
    if name == "int_strided":
        ids = data[4]
        linear_ids, a = ids, rng.uniform(-1, 1, len(ids))
        p = (y[::GAP] * a).sum() + (y[::GAP][:-1] * y[::GAP][1:] * c).sum()
    else:
        linear_ids = rng.permutation(n)
        p = in_pieces(y, columns, c, pieces=8)
        p += (y.take(linear_ids.tolist()) * a[linear_ids]).sum()
        a = a[linear_ids]
    degree = len(columns)
    acceptable = orvane.AcceptableDegrees(objective={"Binary": "HighOrder" if degree == 3 else "Quadratic"})

    def theirs():
        k = bits
        linear = np.zeros(n * k)
        np.add.at(linear, (linear_ids[:, None] * k + np.arange(k)).ravel(), (a[:, None] * weights).ravel())
        if degree == 2:
            r, s = columns
            qi = (r[:, None, None] * k + np.arange(k)[None, :, None]).repeat(k, axis=2).reshape(-1)
            qj = (s[:, None, None] * k + np.arange(k)[None, None, :]).repeat(k, axis=1).reshape(-1)
            qv = (c[:, None, None] * weights[None, :, None] * weights[None, None, :]).reshape(-1)
            return dimod.BinaryQuadraticModel.from_numpy_vectors(linear, (qi, qj, qv), 0.0, dimod.BINARY)
        # A cubic: the expanded triples summed by key with numpy.
        r, s, t = columns
        e = np.arange(k)
        keys = np.stack(np.broadcast_arrays(r[:, None, None, None] * k + e[None, :, None, None],
                                            s[:, None, None, None] * k + e[None, None, :, None],
                                            t[:, None, None, None] * k + e[None, None, None, :]), axis=-1).reshape(-1, 3)
        values = (c[:, None, None, None] * weights[None, :, None, None] * weights[None, None, :, None]
                  * weights[None, None, None, :]).reshape(-1)
        keys.sort(axis=1)
        unique, inverse = np.unique(keys, axis=0, return_inverse=True)
        return np.bincount(inverse.ravel(), values, minlength=len(unique)), linear

    model = orvane.Model(p)
    intermediate, _ = model.to_intermediate_model(acceptable, integer_encoding_method=method)
    size = len(intermediate.objective)
    del intermediate
    return size, lambda: model.to_intermediate_model(acceptable, integer_encoding_method=method), theirs


def constrained_case(terms, rng, group, with_capacities):
    """A sparse objective over Binary variables plus one-hot groups of `group` variables (each group's
    ids listed from the largest down) and, with_capacities, a less_equal over each 50 variables,
    converted for an Ising solver; about `terms` QUBO terms."""
    per_variable = 38 if with_capacities else group + 8
    n = max(100, terms // per_variable // 50 * 50)
    pairs = distinct_tuples(2 * n, 2, n, rng)
    b = rng.uniform(-1, 1, len(pairs))
    x = gen_array("Binary", n)
    objective = in_pieces(x, pairs.T, b)
    perm = rng.permutation(n)
    groups = perm.reshape(-1, group)
    if not with_capacities:
        groups = -np.sort(-groups, axis=1)
    rows = rng.permutation(n).reshape(-1, 50) if with_capacities else np.zeros((0, 50), dtype=np.int64)
    weights = rng.integers(1, 6, rows.shape).astype(float)
    capacity = np.floor(weights.sum(axis=1) / 3)

    def ours():
        constraints = orvane.ConstraintList()
        for g in groups:
            constraints += orvane.equal_to(x.take(g.tolist()).sum(), 1)
        for r, w, cap in zip(rows, weights, capacity):
            constraints += orvane.less_equal((x.take(r.tolist()) * w).sum(), float(cap))
        model = objective + constraints * 2.0
        intermediate, _ = model.to_intermediate_model(orvane.AcceptableDegrees(objective={"Ising": "Quadratic"}))
        return intermediate.to_unconstrained_poly()

    def theirs():
        bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(np.zeros(n), (pairs[:, 0], pairs[:, 1], b), 0.0, "BINARY")
        for g in groups:
            bqm.add_linear_equality_constraint([(int(v), 1.0) for v in g], 2.0, -1.0)
        for k, (r, w, cap) in enumerate(zip(rows, weights, capacity)):
            bqm.add_linear_inequality_constraint(list(zip(r.tolist(), w.tolist())), 2.0, f"s{k}", ub=int(cap))
        return bqm.change_vartype("SPIN", inplace=False)

    size = len(ours())
    return size, ours, theirs


# The constrained shapes: (group size, with a less_equal per 50 variables).
CONSTRAINED = {"penalties_to_ising": (10, True), "pair_penalties_to_ising": (2, False)}


# ---- main -------------------------------------------------------------------------------------------

OPERATIONS = (
    [("change", s) for s in CHANGE] + [("change", "spin_substituted")]
    + [("constrained", s) for s in CONSTRAINED]
    + [("evaluate", s) for s in EVALUATE] + [("substitute", s) for s in SUBSTITUTE]
    + [("encode", s) for s in ENCODE])


def row(operation, shape, label, size, t_orvane, t_peer, per=1):
    """One line of the table; `per`: the evaluations a time holds (ns/term is per term of one)."""
    ratio = t_peer / t_orvane if t_peer == t_peer else math.nan
    print(f"{operation:>11} {shape:>22} {label:>22} {size:>9} {t_orvane:>9.4f} {t_peer:>9.4f} {ratio:>7.2f} "
          f"{1e9 * t_orvane / size / per:>8.2f}", flush=True)


def run(operation, shape, terms, args):
    rng = np.random.default_rng(terms)
    turns = lambda builds: best_of_turns(args.repeat, args.min_time, builds)
    if operation == "change" and shape != "spin_substituted":
        for kind in ("Binary", "Ising"):
            size, ours, theirs = change_case(shape, kind, terms, np.random.default_rng(terms), args)
            timed = turns([ours] + ([theirs] if theirs else []))
            row(operation, shape, f"{kind} to {TARGET[kind]}", size, timed[0][0], timed[1][0] if theirs else math.nan)
            del timed
    elif operation == "change":
        size, ours, theirs = spin_substituted(terms, rng, args)
        timed = turns([ours, theirs])
        row(operation, shape, "Ising to Binary", size, timed[0][0], timed[1][0])
    elif operation == "constrained":
        size, ours, theirs = constrained_case(terms, rng, *CONSTRAINED[shape])
        timed = turns([ours, theirs])
        row(operation, shape, "Binary to Ising", size, timed[0][0], timed[1][0])
    elif operation == "evaluate":
        size, cases, peer, count = evaluate_cases(shape, terms, rng, args)
        timed = turns([peer] + [f for _, f in cases])
        for (label, _), (t, _) in zip(cases, timed[1:]):
            row(operation, shape, f"{label} S={count}", size, t * SAMPLES / count, timed[0][0] * SAMPLES / count,
                SAMPLES)
    elif operation == "substitute":
        size, cases = substitute_cases(shape, terms, rng, args)
        for label, ours, theirs in cases:
            timed = turns([ours, theirs])
            row(operation, shape, label, size, timed[0][0], timed[1][0])
    else:
        for upper, method in ((3, "Default"), (100, "Binary"), (10, "Unary")):
            if shape == "int_cubic" and upper == 100:
                upper = 15
            size, ours, theirs = encode_case(shape, terms, np.random.default_rng(terms), args, upper, method)
            timed = turns([ours, theirs])
            row(operation, shape, f"[0,{upper}] {method}", size, timed[0][0], timed[1][0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="5,6", help="exponents of ten, comma separated")
    parser.add_argument("--shapes", nargs="+", choices=sorted({s for _, s in OPERATIONS}),
                        help="shapes to run (default: all)")
    parser.add_argument("--operations", nargs="+", choices=("change", "constrained", "evaluate", "substitute", "encode"))
    parser.add_argument("--threads", type=int, default=0, help="worker threads (0: all)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--min-time", type=float, default=1.0)
    parser.add_argument("--cubic-limit", type=int, default=10**6)
    parser.add_argument("--samples", type=int, default=SAMPLES, help="at most this many samples to evaluate")
    args = parser.parse_args()
    if args.threads:
        orvane.set_num_threads(args.threads)
    print(f"orvane {orvane.__file__}; load {os.getloadavg()}")
    print(f"{'operation':>11} {'shape':>22} {'case':>22} {'terms':>9} {'orvane s':>9} {'peer s':>9} {'peer/orv':>7} "
          f"{'ns/term':>8}")
    for exponent in [int(s) for s in args.sizes.split(",")]:
        for operation, shape in OPERATIONS:
            if (args.shapes and shape not in args.shapes) or (args.operations and operation not in args.operations):
                continue
            run(operation, shape, 10**exponent, args)


if __name__ == "__main__":
    main()
