"""Matrix products of Binary variable arrays with a dense float64 matrix Q, against dimod building
a model from a dense matrix (`BinaryQuadraticModel(Q, "BINARY")`), in the same run.

Rows:
  - the QUBO objective `x @ Q @ x` for n = 2000 and n = 4000, against the equivalent
    `einsum("i,ij,j->", x, Q, x)` and against dimod building the same model from the same Q; a
    sample of the coefficients of both forms is checked equal to dimod's biases;
  - `matmul(q, Q[:, :columns])` for q of shape (200, 2000): a (200, columns) array of linear
    polynomials of 2000 terms each. With the default 10 columns it holds 4e6 terms, as many as
    the n = 2000 model, and it is set against dimod building that model (the full product with
    all 2000 columns would hold 8e8 terms, beyond this machine's memory); a sample of its
    coefficients is checked against Q.
Ratios are the peer's time over orvane's: above 1 means orvane is faster.

numpy's BLAS is held to one thread: neither side calls it, and its idle threads would otherwise
spin on the cores that the worker pool uses.

Run: .venv/bin/python bench/matmul_bench.py [--repeat N] [--threads N] [--columns N]
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402

import dimod  # noqa: E402
import numpy as np  # noqa: E402

import orvane  # noqa: E402
from orvane import VariableGenerator  # noqa: E402
from poly_array_bench import best_of  # noqa: E402


def variable_ids(array):
    return [next(iter(p.as_dict()))[0] for p in array.to_list()]


def check_objective(objective, bqm, x, rng, samples=200):
    ids = variable_ids(x)
    coefficients = objective.as_dict()
    n = len(ids)
    for i, j in zip(rng.integers(0, n, samples), rng.integers(0, n, samples)):
        i, j = int(i), int(j)
        if i == j:
            ours, theirs = coefficients[(ids[i],)], bqm.get_linear(i)
        else:
            ours, theirs = coefficients[tuple(sorted((ids[i], ids[j])))], bqm.get_quadratic(i, j)
        assert abs(ours - theirs) <= 1e-9 * max(1.0, abs(theirs)), (i, j, ours, theirs)


def check_product(product, q, matrix, rng, samples=200):
    rows, k = q.shape
    ids = np.array(variable_ids(q.reshape(rows * k))).reshape(rows, k)
    for r, c, i in zip(rng.integers(0, rows, samples), rng.integers(0, matrix.shape[1], samples),
                       rng.integers(0, k, samples)):
        ours = product[int(r), int(c)].as_dict()[(int(ids[r, i]),)]
        assert abs(ours - matrix[i, c]) <= 1e-12, (r, c, i)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--threads", type=int, default=0, help="worker threads (0: all)")
    parser.add_argument("--columns", type=int, default=10)
    args = parser.parse_args()
    orvane.set_num_threads(args.threads)
    rng = np.random.default_rng(0)

    print(f"{'case':34s} {'orvane s':>10s} {'einsum s':>10s} {'dimod s':>10s} {'ein/orv':>8s} {'dimod/orv':>10s}")
    matrices = {}
    for n in (2000, 4000):
        Q = matrices.setdefault(n, rng.random((n, n)))
        x = VariableGenerator().array("Binary", n)
        bqm = dimod.BinaryQuadraticModel(Q, "BINARY")
        check_objective(x @ Q @ x, bqm, x, rng)
        check_objective(orvane.einsum("i,ij,j->", x, Q, x), bqm, x, rng)
        del bqm
        t = best_of(args.repeat, lambda: x @ Q @ x)
        e = best_of(args.repeat, lambda: orvane.einsum("i,ij,j->", x, Q, x))
        b = best_of(args.repeat, lambda: dimod.BinaryQuadraticModel(Q, "BINARY"))
        print(f"{f'x @ Q @ x, n={n}':34s} {t:10.4f} {e:10.4f} {b:10.4f} {e / t:8.3f} {b / t:10.3f}")

    Q = matrices[2000]
    q = VariableGenerator().array("Binary", (200, 2000))
    block = np.ascontiguousarray(Q[:, :args.columns])
    check_product(orvane.matmul(q, block), q, block, rng)
    t = best_of(args.repeat, lambda: orvane.matmul(q, block))
    b = best_of(args.repeat, lambda: dimod.BinaryQuadraticModel(Q, "BINARY"))
    print(f"{f'matmul(q (200, 2000), Q[:, :{args.columns}])':34s} {t:10.4f} {'-':>10s} {b:10.4f} {'-':>8s} "
          f"{b / t:10.3f}")


if __name__ == "__main__":
    main()
