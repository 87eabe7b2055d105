"""The stream of a model's penalties is summed in waves whose arrays are held beside the sums: for
a stream of a few million terms that sums to 10^5, the waves are kept to a sixty-fourth of the
stream, so that on eight threads they do not outweigh the form of the sum."""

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
orvane.set_num_threads(8)
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")
before = peak()
qubo = model.to_unconstrained_poly()
print(peak() - before, len(qubo))
"""

# 2500 squares of 861 terms: a stream just above the 2^21 terms from which it is summed in waves.
ROWS = 2500


@memory_limited
def test_waves_of_a_short_stream_stay_below_the_form_of_its_sum():
    result = run_child_python(PEAK_OF_ONE_SUM.format(rows=ROWS), timeout=120)
    assert result.returncode == 0, result.stderr
    growth, terms = map(int, result.stdout.split())
    assert terms > 40 * ROWS
    # About 6.5 MB: the form (12 bytes a term), the rows' windows, waves of 2^15 terms and their
    # staged copy, and what eight workers bring in; waves of 2^16 took 0.75 MB more.
    assert growth < 68 * terms, growth / terms
