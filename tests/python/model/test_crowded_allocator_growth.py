"""Growing the record list of an allocator that holds many variables: a conversion appends its
partners and encodings to the model's allocator, and the list must grow by moving its pages, not
by a copy of every record (which costs the whole allocator and holds the old and the new list at
once). The peak resident memory during one conversion shows it without a clock: a copy of 2^24
records adds at least their 384 MiB."""

import pytest

from orvane import VariableGenerator
from support.child_interpreter import run_child_python

# Records of 24 bytes.
CROWD = 2**24
CROWD_BYTES = 24 * CROWD

PEAK_OF_ONE_CONVERSION = """
import re
import numpy as np
import orvane
from orvane import AcceptableDegrees, Model, VariableGenerator


def peak():
    return int(re.search(r"VmHWM:\\s+(\\d+) kB", open("/proc/self/status").read()).group(1)) * 1024


gen = VariableGenerator()
kind = {kind!r}
if kind == "Integer":
    y = gen.array("Integer", 3001, bounds=(0, 3))
    p = (y[:-1] * y[1:] * np.random.default_rng(1).uniform(-1.0, 1.0, 3000)).sum()
else:
    x = gen.array(kind, 3001)
    p = (x[:-1] * x[1:] * np.random.default_rng(1).uniform(-1.0, 1.0, 3000)).sum()
model = Model(p)
orvane._testing.append_variables(gen, "Real", {crowd})
# Reset the peak to what the process holds now.
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")
before = peak()
intermediate, _ = model.to_intermediate_model(AcceptableDegrees(objective={{{target!r}: "Quadratic"}}))
print(peak() - before, len(intermediate.objective))
"""


@pytest.mark.parametrize("kind, target", [("Binary", "Ising"), ("Ising", "Binary"), ("Integer", "Binary")])
def test_a_conversion_grows_a_crowded_allocator_without_copying_its_records(kind, target):
    result = run_child_python(PEAK_OF_ONE_CONVERSION.format(kind=kind, target=target, crowd=CROWD), timeout=120)
    assert result.returncode == 0, result.stderr
    growth, terms = map(int, result.stdout.split())
    assert terms >= 3000
    assert growth < CROWD_BYTES // 4


# 2^19 records pass the size from which the list is a mapping of its own (8 MiB): variables made
# one by one, or in arrays, cross it, and every record keeps its id, type and bounds.
@pytest.mark.parametrize("step", [1, 1000, 2**18])
def test_records_keep_their_values_as_the_list_grows_past_a_mapping(step):
    gen = VariableGenerator()
    made, expected = [], []
    while len(made) < 2**19 + 5:
        k = len(made)
        if step == 1:
            kind, bounds = ("Integer", (k % 11, k % 11 + 3)) if k % 7 == 0 else ("Binary", (None, None))
            made.append(gen.scalar(kind, bounds=bounds) if kind == "Integer" else gen.scalar(kind))
            expected.append((k, kind) + bounds)
        else:
            kind = "Real" if (k // step) % 2 else "Integer"
            made.extend(gen.array(kind, step, bounds=(-k, k + 1)).tolist())
            expected.extend((k + i, kind, -k, k + 1) for i in range(step))
    picked = list(range(0, len(made), 997)) + [len(made) - 1]
    assert [(made[k].id, str(made[k].type), made[k].lower_bound, made[k].upper_bound) for k in picked] == [
        expected[k] for k in picked]
