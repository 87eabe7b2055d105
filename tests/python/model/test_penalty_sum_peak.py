"""What the sum of a model's penalties and the records of its constraints hold, seen without a
clock through the resident memory of a fresh interpreter. The squares of banded rows overlap (each
QUBO term is made by many rows), so the terms streamed into the sum are twenty times the sum's
own, and what holds the stream, not the sums, is what could grow with the worker threads: on
eight threads one `to_unconstrained_poly` holds little more at its peak than on one. A model
holds a record per constraint and a conversion another, which stay small."""

from support.child_interpreter import memory_limited, run_child_python

PEAK_OF_ONE_SUM = """
import re
import numpy as np
import orvane


def peak():
    return int(re.search(r"VmHWM:\\s+(\\d+) kB", open("/proc/self/status").read()).group(1)) * 1024


x = orvane.VariableGenerator().array("Binary", {rows} + 40)
objective = (x * np.random.default_rng(0).uniform(-1, 1, {rows} + 40)).sum()
constraints = orvane.ConstraintList()
for i in range({rows}):
    constraints += orvane.equal_to(x[i:i + 40].sum(), 2.0)
model = orvane.Model(objective, constraints * 3.0)
orvane.set_num_threads({threads})
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")
before = peak()
qubo = model.to_unconstrained_poly()
print(peak() - before, len(qubo))
"""

ROWS = 2600


# The child kept to one processor: the pool then runs no helpers, whatever threads it is given.
ONE_PROCESSOR = """
import os
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
"""


def peak_of_one_sum(threads, one_processor=False):
    code = PEAK_OF_ONE_SUM.format(rows=ROWS, threads=threads)
    result = run_child_python(ONE_PROCESSOR + code if one_processor else code, timeout=120)
    assert result.returncode == 0, result.stderr
    growth, terms = map(int, result.stdout.split())
    return growth, terms


@memory_limited
def test_the_sum_of_overlapping_squares_holds_about_as_much_on_eight_threads_as_on_one():
    one, terms = peak_of_one_sum(1)
    eight, same_terms = peak_of_one_sum(8)
    assert terms == same_terms > 40 * ROWS
    # About 4 MB on one thread (the form of the sum, 12 bytes a term, and what any first sum brings
    # in) and 3 MB more on eight; waves of the stream that grew with the threads, and the workers'
    # memory on 2 MiB pages, took 7 MB more, 120 bytes a term in all.
    assert eight - one < 9 * 2**19, (one, eight)
    assert eight < 90 * terms, (eight, terms)


RECORDS_OF_CONSTRAINTS = """
import re
import orvane


def resident():
    return int(re.search(r"VmRSS:\\s+(\\d+) kB", open("/proc/self/status").read()).group(1)) * 1024


def rows(x, count):
    constraints = orvane.ConstraintList()
    for i in range(count):
        constraints += orvane.equal_to(x[i] + x[i + 1], 1.0)
    return constraints


x = orvane.VariableGenerator().array("Binary", {count} + 1)
constraints = rows(x, {count})
degrees = orvane.AcceptableDegrees(objective={{"Binary": "Quadratic"}})
# A first conversion brings in what any conversion uses once.
orvane.Model(x.sum(), rows(x, 100) * 3.0).to_intermediate_model(degrees)
before = resident()
weighted = constraints * 3.0
copied = resident()
intermediate, _ = orvane.Model(x.sum(), weighted).to_intermediate_model(degrees)
print(copied - before, resident() - copied, len(intermediate.constraints))
"""


@memory_limited
def test_copied_and_converted_constraints_hold_small_records():
    count = 20000
    result = run_child_python(RECORDS_OF_CONSTRAINTS.format(count=count), timeout=120)
    assert result.returncode == 0, result.stderr
    copies, converted, constraints = map(int, result.stdout.split())
    assert constraints == count
    # A weighted copy shares its source's condition and holds a record of about 130 bytes (a
    # std::mutex and six shared pointers took 220); a converted constraint, which reads its
    # source's left side and planned square in place, about 540 with its source's plan (780).
    assert copies < 175 * count, copies / count
    assert converted < 660 * count, converted / count
