"""The Velkor request body against Python's json and gzip, in the same run.

Two objectives: a quadratic one of about 10^7 terms sent as a term list (sparse form), and a dense
4000 x 4000 one sent as the rows of its packed upper triangle (dense form). For each, the JSON text
that the client writes (the dry run's) is timed against json.dumps of the same content, and the
gzip body that the client sends against json.dumps plus gzip.compress (both at zlib's default
level, which is what the client uses).

Usage: .venv/bin/python bench/client_json_bench.py [n_sparse] [n_dense]
"""

import gzip
import json
import sys
import time

import numpy as np

import orvane


def objective(n, seed):
    x = orvane.VariableGenerator().array("Binary", n)
    q = np.random.default_rng(seed).uniform(-1, 1, (n, n)).round(3)
    return orvane.einsum("i,ij,j->", x, q, x)


def python_content(poly, dense, n):
    """The same body as Python values."""
    if not dense:
        terms = [[c] + [v.id for v in t] for t, c in poly]
        return {"sparse_objective": terms, "constraints": []}
    rows = [[0.0] * (n - r) for r in range(n)]
    constant = 0.0
    for t, c in poly:
        ids = sorted(v.id for v in t)
        if not ids:
            constant += c
        elif len(ids) == 1:
            rows[ids[0]][0] += c
        else:
            rows[ids[0]][ids[1] - ids[0]] += c
    return {"dense_objective": {"matrix": rows, "constant": constant}, "constraints": []}


def velkor_client(dense):
    client = orvane.VelkorClient()
    client.objective_format = "Dense" if dense else "Sparse"
    # The version the dense form needs, as the service would have answered it.
    orvane._testing.velkor_seed_version(client, "1.1.0")
    return client


def run(name, poly, dense, n):
    client = velkor_client(dense)
    json_s, gzip_s, json_bytes, gzip_bytes = min((orvane._testing.velkor_request_bench(client, poly) for _ in range(3)),
                                                 key=lambda r: r[0] + r[1])
    content = python_content(poly, dense, n)
    start = time.perf_counter()
    text = json.dumps(content)
    dumps_s = time.perf_counter() - start
    encoded = text.encode()
    start = time.perf_counter()
    packed = gzip.compress(encoded, compresslevel=6)
    compress_s = time.perf_counter() - start
    start = time.perf_counter()
    gzip.compress(encoded)
    compress_default_s = time.perf_counter() - start
    body_s = json_s + gzip_s
    print(f"{name}: {json_bytes / 1e6:.0f} MB JSON, {gzip_bytes / 1e6:.0f} MB gzip (Python: {len(text) / 1e6:.0f} MB, {len(packed) / 1e6:.0f} MB)")
    print(f"  JSON        orvane {json_s:7.3f} s   json.dumps                 {dumps_s:7.3f} s   ratio {dumps_s / json_s:6.1f}x")
    print(f"  gzip body   orvane {body_s:7.3f} s   json.dumps+gzip (level 6)  {dumps_s + compress_s:7.3f} s   "
          f"ratio {(dumps_s + compress_s) / body_s:6.1f}x")
    print(f"                                  json.dumps+gzip (level 9)  {dumps_s + compress_default_s:7.3f} s   "
          f"ratio {(dumps_s + compress_default_s) / body_s:6.1f}x")


def main():
    n_sparse = int(sys.argv[1]) if len(sys.argv) > 1 else 4472  # n(n+1)/2 = 10^7 terms
    n_dense = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
    print(f"threads: {orvane._testing.pool_size()}")
    poly = objective(n_sparse, 1)
    run(f"sparse, {n_sparse * (n_sparse + 1) // 2} terms", poly, False, n_sparse)
    del poly
    poly = objective(n_dense, 2)
    run(f"dense {n_dense} x {n_dense}", poly, True, n_dense)


if __name__ == "__main__":
    main()
