"""Element-wise operators of a PolyArray of 10^6 single variables against the same operation
on a numpy object array holding the same Poly objects (what a user would otherwise write),
measured in the same run. The target is a speed-up of at least 10 on each row.

Run: .venv/bin/python bench/elementwise_bench.py [--size N] [--repeat N] [--threads N]
"""

import argparse

import numpy as np

import orvane
from orvane import VariableGenerator
from poly_array_bench import best_of


def object_array(polys):
    # Filled one by one: numpy would otherwise iterate the polynomials' terms.
    result = np.empty(len(polys), dtype=object)
    for i, p in enumerate(polys):
        result[i] = p
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=10 ** 6)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--threads", type=int, default=0, help="worker threads (0: all)")
    args = parser.parse_args()
    orvane.set_num_threads(args.threads)

    q = VariableGenerator().array("Binary", args.size)
    objects = object_array(q.to_list())
    a = np.random.default_rng(0).random(args.size)

    rows = [
        ("q * 2.0", lambda: q * 2.0, lambda: objects * 2.0),
        ("q + a (float64)", lambda: q + a, lambda: objects + a),
        ("q == a", lambda: q == a, lambda: objects == a),
    ]
    print(f"{'operation':18s} {'PolyArray s':>12s} {'object array s':>15s} {'speed-up':>9s}")
    for name, ours, baseline in rows:
        t = best_of(args.repeat, ours)
        b = best_of(args.repeat, baseline)
        print(f"{name:18s} {t:12.4f} {b:15.4f} {b / t:9.1f}")


if __name__ == "__main__":
    main()
