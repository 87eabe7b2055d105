"""Binding overhead of the bulk Poly operations: each operation timed from Python and, in the
same run, in the C++ core (bench/poly_bench, section 4) on polynomials of the same sizes.

Usage: .venv/bin/python bench/poly_binding_bench.py [repetitions]
"""

import pathlib
import random
import subprocess
import sys
import time

import orvane

ROOT = pathlib.Path(__file__).resolve().parent.parent


def best(f, repetitions):
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def linear(x, terms, seed):
    """Built term by term, as the core benchmark builds it, so both hold the same term map."""
    rng = random.Random(seed)
    ids = list(range(len(x)))
    rng.shuffle(ids)
    p = orvane.Poly()
    for i in ids[:terms]:
        p += (rng.randrange(100) / 10 + 0.1) * x[i]
    return p


def core_times(repetitions):
    subprocess.run([str(ROOT / "bench" / "run_poly_bench.sh"), str(repetitions), "0"], check=True,
                   stdout=subprocess.DEVNULL)
    out = subprocess.run([str(ROOT / "build" / "bench" / "bench" / "poly_bench"), str(repetitions), "4"],
                         check=True, capture_output=True, text=True).stdout
    return {line.split()[1]: float(line.split()[2]) for line in out.splitlines() if line.startswith("core ")}


def main():
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    gen = orvane.VariableGenerator()
    x = gen.array("Binary", 100_000).to_list()
    p, a, b, big = linear(x, 3000, 2), linear(x, 2000, 3), linear(x, 2000, 4), linear(x, 100_000, 5)
    mapping = {x[i]: i % 2 for i in range(100_000)}
    python = {
        "square": best(lambda: p**2, repetitions),
        "product": best(lambda: a * b, repetitions),
        "substitute": best(lambda: big.substitute(mapping), repetitions),
    }
    core = core_times(repetitions)
    print(f"{'operation':<46} {'Python':>9} {'C++ core':>9} {'overhead':>9}")
    labels = {
        "square": "(sum of 3000 linear terms) ** 2",
        "product": "p * q, 2000 x 2000 terms",
        "substitute": "p.substitute of 10^5 variables",
    }
    for name, label in labels.items():
        overhead = python[name] / core[name] - 1
        print(f"{label:<46} {python[name]:8.4f}s {core[name]:8.4f}s {overhead:+8.1%}")


if __name__ == "__main__":
    main()
