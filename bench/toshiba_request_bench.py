"""The request bodies of ToshibaSQBM2Client against numpy/scipy and h5py, in the same run.

A random binary quadratic model of m quadratic terms over m / 5 variables (plus a linear term per
variable and a constant) is written as each of the three bodies the client sends:

- the single-polynomial HDF5 file (solver Qubo, sparse form, compression on and off), against
  scipy building the same CSR matrix from the term arrays (lower triangle, float32 values, uint32
  indices) plus h5py writing it with the same storage filters into an in-memory file (core driver
  without a backing store) and taking the file's image;
- the constrained HDF5 file (solver Qplib with 100 linear rows), against the same baseline with
  doubled values, the zero "/linear" vector and the CSR matrix and bound vectors of the rows;
- the QPLIB text (QPLIB mode), against numpy's savetxt writing the same lines ("%d %d %.16g"
  for the quadratic terms, "%d %.16g" for the linear ones) into a string buffer.

The client's times are the request hooks' (the body and its constant, as a dry run builds them,
and the copy of the body into a Python bytes object); the baseline starts from the term arrays,
which the model holds anyway, so it leaves out the work of reading them back out of the
polynomial. Each figure is the best of three runs; a ratio above 1 means the client is faster.

Usage: .venv/bin/python bench/toshiba_request_bench.py [m ...]   (default: 1000000 10000000)
"""

import io
import sys
import time
import warnings

import h5py
import numpy as np

import orvane
from orvane import _testing

try:
    import scipy.sparse as sparse
except ImportError:  # the numpy form of the same CSR construction
    sparse = None

ROWS = 100  # linear constraint rows of the constrained body
ROW_LENGTH = 1000


def best_of(runs, f):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        out = f()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, out


class Model:
    """Random term arrays and the same model as a Poly, with linear rows over its variables."""

    def __init__(self, m, seed=1):
        rng = np.random.default_rng(seed)
        self.n = n = max(2, m // 5)
        i = rng.integers(0, n, m, dtype=np.int64)
        j = rng.integers(0, n, m, dtype=np.int64)
        c = rng.uniform(-1, 1, m)
        # The polynomial merges repeated pairs and turns x*x into x; the arrays do the same.
        lo, hi = np.minimum(i, j), np.maximum(i, j)
        key = hi * n + lo
        key, first = np.unique(key, return_index=True)
        sums = np.bincount(np.searchsorted(key, hi * n + lo), weights=c, minlength=len(key))
        self.rows, self.cols, self.vals = key // n, key % n, sums
        linear = rng.uniform(-1, 1, n)
        diag = self.rows == self.cols
        linear_sum = linear + np.bincount(self.rows[diag], weights=self.vals[diag], minlength=n)
        self.rows, self.cols, self.vals = self.rows[~diag], self.cols[~diag], self.vals[~diag]
        self.linear = linear_sum
        x = orvane.VariableGenerator().array("Binary", n)
        self.x = x
        # The polynomial is built in pieces of 10^6 terms to bound the memory of the lists.
        poly = orvane.Poly(3.0)
        step = 1_000_000
        for s in range(0, m, step):
            poly += (x.take(i[s:s + step].tolist()) * x.take(j[s:s + step].tolist()) * c[s:s + step]).sum()
        poly += (x * linear).sum()
        self.poly = poly
        # Rows of ROW_LENGTH variables each, with whole coefficients, x . a <= len / 2.
        self.row_vars = [rng.choice(n, ROW_LENGTH, replace=False) for _ in range(ROWS)]
        self.row_coef = [rng.integers(1, 4, ROW_LENGTH).astype(float) for _ in range(ROWS)]
        self.constraints = orvane.ConstraintList([
            orvane.less_equal((x.take(v.tolist()) * a).sum(), ROW_LENGTH / 2)
            for v, a in zip(self.row_vars, self.row_coef)])

    def terms(self):
        """(row, column, value) of every entry of the lower-triangle matrix: quadratic and diagonal."""
        nz = np.flatnonzero(self.linear)
        return (np.concatenate([self.rows, nz]), np.concatenate([self.cols, nz]),
                np.concatenate([self.vals, self.linear[nz]]))


def csr(n, rows, cols, vals, factor=1.0):
    if sparse is not None:
        matrix = sparse.csr_matrix(((vals * factor).astype(np.float32), (rows, cols)), shape=(n, n))
        matrix.sort_indices()
        return matrix.data, matrix.indptr.astype(np.uint32), matrix.indices.astype(np.uint32)
    order = np.lexsort((cols, rows))
    indptr = np.zeros(n + 1, np.uint32)
    np.cumsum(np.bincount(rows, minlength=n), out=indptr[1:])
    return (vals[order] * factor).astype(np.float32), indptr, cols[order].astype(np.uint32)


def h5_storage(size, compression):
    if compression and size > 0:
        return {"chunks": (size,), "shuffle": True, "compression": "gzip", "compression_opts": 1}
    return {}


def h5_csr(f, name, data, indptr, indices, compression):
    group = f.create_group(name)
    d = group.create_dataset("data", data=data, **h5_storage(len(data), compression))
    d.attrs["format"] = "csr"
    group.create_dataset("indptr", data=indptr, **h5_storage(len(indptr), compression))
    group.create_dataset("indices", data=indices, **h5_storage(len(indices), compression))


def h5_vector(f, name, data, compression):
    group = f.create_group(name)
    d = group.create_dataset("data", data=data, **h5_storage(len(data), compression))
    d.attrs["format"] = "dense"


def in_memory_file(write):
    f = h5py.File("request.h5", "w", driver="core", backing_store=False)
    write(f)
    f.flush()
    image = f.id.get_file_image()
    f.close()
    return image


def baseline_qubo(model, compression):
    data, indptr, indices = csr(model.n, *model.terms())
    return in_memory_file(lambda f: h5_csr(f, "qubo", data, indptr, indices, compression))


def baseline_constrained(model):
    data, indptr, indices = csr(model.n, *model.terms(), factor=2.0)
    row_ptr = np.zeros(ROWS + 1, np.uint32)
    np.cumsum([len(v) for v in model.row_vars], out=row_ptr[1:])
    order = [np.argsort(v) for v in model.row_vars]
    row_idx = np.concatenate([v[o] for v, o in zip(model.row_vars, order)]).astype(np.uint32)
    row_val = np.concatenate([a[o] for a, o in zip(model.row_coef, order)]).astype(np.float32)
    lower = np.full(ROWS, -np.inf, np.float32)
    upper = np.full(ROWS, ROW_LENGTH / 2, np.float32)

    def write(f):
        h5_csr(f, "qubo", data, indptr, indices, False)
        h5_vector(f, "linear", np.zeros(model.n, np.float32), False)
        h5_csr(f, "constraints/coeff", row_val, row_ptr, row_idx, False)
        h5_vector(f, "constraints/lower", lower, False)
        h5_vector(f, "constraints/upper", upper, False)
    return in_memory_file(write)


def baseline_qplib(model):
    out = io.StringIO()
    n = model.n
    rows, cols, vals = model.rows, model.cols, model.vals
    out.write(f"QPLIB_\nQBB\nminimize\n{n} # number of variables\n0 # number of constraints\n"
              "0 # default value for linear coefficients in objective\n")
    out.write(f"{len(vals)} # number of quadratic terms in objective\n")
    np.savetxt(out, np.column_stack([rows + 1, cols + 1, 2 * vals]), fmt="%d %d %.16g")
    nz = np.flatnonzero(model.linear)
    out.write(f"{len(nz)} # number of non-default linear coefficients in objective\n")
    np.savetxt(out, np.column_stack([nz + 1, model.linear[nz]]), fmt="%d %.16g")
    return out.getvalue()


def report(name, ours, theirs, size_ours, size_theirs):
    print(f"  {name:<34} orvane {ours:7.3f} s   baseline {theirs:7.3f} s   ratio {theirs / ours:5.1f}x   "
          f"({size_ours / 1e6:.0f} MB / {size_theirs / 1e6:.0f} MB)")


def run(m):
    start = time.perf_counter()
    model = Model(m)
    print(f"m = {m} quadratic terms, n = {model.n} variables, {len(model.poly)} terms in the polynomial "
          f"(built in {time.perf_counter() - start:.1f} s; CSR baseline: {'scipy' if sparse else 'numpy'})")
    empty = orvane.ConstraintList([])
    for compression in (False, True):
        client = orvane.ToshibaSQBM2Client()
        client.objective_format = "Sparse"
        client.compression = compression
        ours, (body, _, _) = best_of(3, lambda: _testing.toshiba_request(client, model.poly, empty, True))
        theirs, image = best_of(3, lambda: baseline_qubo(model, compression))
        report(f"HDF5 Qubo, compression {'on' if compression else 'off'}", ours, theirs, len(body), len(image))
    client = orvane.ToshibaSQBM2Client()
    client.objective_format = "Sparse"
    client.solver = "Qplib"
    ours, (body, _, _) = best_of(3, lambda: _testing.toshiba_request(client, model.poly, model.constraints, True))
    theirs, image = best_of(3, lambda: baseline_constrained(model))
    report(f"HDF5 Qplib, {ROWS} rows", ours, theirs, len(body), len(image))
    ours, (text, _) = best_of(3, lambda: _testing.toshiba_qplib_text(model.poly, empty, False))
    theirs, baseline_text = best_of(3, lambda: baseline_qplib(model))
    report("QPLIB text", ours, theirs, len(text), len(baseline_text))


def main():
    warnings.simplefilter("ignore")
    sizes = [int(a) for a in sys.argv[1:]] or [1_000_000, 10_000_000]
    for m in sizes:
        run(m)


if __name__ == "__main__":
    main()
