"""Timings of PolyArray construction and of adding a number, each beside the plain numpy
operation of the same size in the same run.

Run: PYTHONPATH=<build>/module python bench/poly_array_bench.py [--repeat N]
"""

import argparse
import time

import numpy as np

from orvane import PolyArray


def best_of(repeat, func):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        func()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    big = rng.random(10 ** 7)
    numbers = rng.random(10 ** 6)
    nested = numbers.reshape(1000, 1000).tolist()
    q = PolyArray(numbers)
    objects = numbers.astype(object)

    rows = [
        ("PolyArray(ndarray 1e7)", lambda: PolyArray(big), "ndarray.astype(object) 1e7", lambda: big.astype(object)),
        ("PolyArray(list 1e6)", lambda: PolyArray(nested), "np.array(list 1e6)", lambda: np.array(nested)),
        ("q + 1.0 (1e6)", lambda: q + 1.0, "object array + 1.0 (1e6)", lambda: objects + 1.0),
    ]
    print(f"{'operation':28s} {'seconds':>9s}   {'numpy baseline':28s} {'seconds':>9s} {'ratio':>7s}")
    for name, func, base_name, base in rows:
        t = best_of(args.repeat, func)
        b = best_of(args.repeat, base)
        print(f"{name:28s} {t:9.4f}   {base_name:28s} {b:9.4f} {t / b:7.2f}")


if __name__ == "__main__":
    main()
