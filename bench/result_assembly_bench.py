"""Results of many samples against dimod's sample sets, in the same run.

A custom client answers R samples of N Binary variables at once: one-hot groups of 10 variables
(the model's constraints), a quarter of the samples with one group left empty (infeasible). The
objective has a random linear term per variable and one between neighbours. Timed:
  - orvane: `solve(model, client, filter_solution=False)` and a loop over the solutions reading
    `objective`, `feasible` and `x.evaluate(values)`; the client hands its rows over as Python
    lists ("lists") or as numpy rows ("numpy");
  - dimod: `SampleSet.from_samples_bqm` on the same samples (as int8, dimod's compact form) and
    the same objective,
    `aggregate()`, the feasibility of every sample checked with numpy, and a loop over the record
    reading energy, feasibility and the sample.
The client's answer is built before the clock starts, for both. A ratio below 1 means orvane is
faster (the last column gives the peer's time over orvane's, as the other benchmarks do). With --memory each case runs in a child process of its own and prints the peak memory it
added (resident set, high-water mark reset after the answer is built) in bytes per value.

Run: .venv/bin/python bench/result_assembly_bench.py [--repeat N] [--memory]
"""

import argparse
import datetime
import json
import subprocess
import sys
import time

import dimod
import numpy as np

import orvane
from constraint_penalty_bench import best_of  # (repeat, setup, func): the best time of func(setup())

GROUP = 10


def samples_of(rows, count, seed=0):
    """rows x count 0/1 samples, one 1 per group of 10; every fourth sample leaves a group empty."""
    rng = np.random.default_rng(seed)
    groups = count // GROUP
    samples = np.zeros((rows, count))
    hot = rng.integers(0, GROUP, size=(rows, groups)) + GROUP * np.arange(groups)
    samples[np.arange(rows)[:, None], hot] = 1.0
    samples[::4, hot[::4, 0]] = 0.0
    return samples


def coefficients(count, seed=1):
    rng = np.random.default_rng(seed)
    return rng.uniform(-1, 1, count), rng.uniform(-1, 1, count - 1)


class Response:
    def __init__(self, solutions):
        self._solutions = solutions
        self._response_time = datetime.timedelta(milliseconds=1)
        self._execution_time = datetime.timedelta(milliseconds=1)


class AnswerClient:
    """Answers every solve with the rows given at its construction."""

    acceptable_degrees = orvane.AcceptableDegrees({"Binary": "Quadratic"}, {"Binary": "Linear"})

    def __init__(self, rows):
        found = datetime.timedelta(milliseconds=1)
        self.response = Response([(row, found) for row in rows])

    def solve(self, objective, constraints, dry_run):
        return None if dry_run else self.response


def answer_rows(samples, form):
    if form == "numpy":
        return list(samples)
    # Lists of Python floats sharing the two float objects, as a client writing 0.0 and 1.0 has;
    # built row by row, so that no large temporary is freed before the memory is measured.
    zero, one = 0.0, 1.0
    return [[one if v else zero for v in row.tolist()] for row in samples.astype(bool)]


def orvane_setup(rows, count, form):
    linear, quadratic = coefficients(count)
    x = orvane.VariableGenerator().array("Binary", count)
    objective = (x * linear).sum() + (x[:-1] * x[1:] * quadratic).sum()
    model = orvane.Model(objective, orvane.one_hot(x.reshape((count // GROUP, GROUP)), axis=1))
    client = AnswerClient(answer_rows(samples_of(rows, count), form))
    return x, model, client


def orvane_run(state):
    x, model, client = state
    result = orvane.solve(model, client, filter_solution=False)
    feasible = 0
    for solution in result:
        solution.objective
        feasible += solution.feasible
        x.evaluate(solution.values)
    return feasible


def dimod_setup(rows, count):
    linear, quadratic = coefficients(count)
    bqm = dimod.BinaryQuadraticModel(linear, {(i, i + 1): q for i, q in enumerate(quadratic)}, 0.0, "BINARY")
    # Samples in dimod's own compact form for Binary variables.
    return bqm, samples_of(rows, count).astype(np.int8), count


def dimod_run(state):
    bqm, samples, count = state
    sampleset = dimod.SampleSet.from_samples_bqm((samples, range(count)), bqm).aggregate()
    record = sampleset.record
    sums = record.sample.reshape(len(record), count // GROUP, GROUP).sum(axis=2)
    is_feasible = (sums == 1).all(axis=1)
    feasible = 0
    for sample, energy, ok in zip(record.sample, record.energy, is_feasible):
        energy
        feasible += ok * int(sample.shape[0] > 0)
    return feasible


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def peak_resident_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM")


def measure_memory(case, rows, count):
    """In this process: the peak resident memory the case adds to its prepared state."""
    if case == "dimod":
        state = dimod_setup(rows, count)
        run = dimod_run
    else:
        state = orvane_setup(rows, count, case)
        run = orvane_run
    before = resident_bytes()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the high-water mark to the current resident set
    run(state)
    return (peak_resident_bytes() - before) / (rows * count)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        case, rows, count = args.child[0], int(args.child[1]), int(args.child[2])
        print(json.dumps(measure_memory(case, rows, count)))
        return

    sizes = [(1000, 10000), (10000, 1000)]
    for rows, count in sizes:
        dimod_s = best_of(args.repeat, lambda: dimod_setup(rows, count), dimod_run)
        for form in ("lists", "numpy"):
            orvane_s = best_of(args.repeat, lambda: orvane_setup(rows, count, form), orvane_run)
            print(f"R={rows:>6} N={count:>6} {form:>5}: orvane {orvane_s:8.3f} s  dimod {dimod_s:8.3f} s  "
                  f"ratio {orvane_s / dimod_s:6.2f}  (dimod / orvane {dimod_s / orvane_s:6.2f})")
    # Both paths find the same number of feasible samples.
    assert orvane_run(orvane_setup(400, 100, "lists")) == dimod_run(dimod_setup(400, 100)) == 300

    if args.memory:
        for rows, count in [(1000, 10000), (10000, 10000)]:
            figures = {}
            for case in ("lists", "numpy", "dimod"):
                out = subprocess.run([sys.executable, __file__, "--child", case, str(rows), str(count)],
                                     check=True, capture_output=True, text=True).stdout
                figures[case] = json.loads(out)
            print(f"R={rows:>6} N={count:>6} peak bytes per value: orvane lists {figures['lists']:.1f}, "
                  f"numpy {figures['numpy']:.1f}; dimod {figures['dimod']:.1f}")


if __name__ == "__main__":
    main()
