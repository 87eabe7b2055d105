"""Conversions of small constrained models in an allocator that holds 2^24 other variables: the
penalties' auxiliaries (an Integer variable's bits, slacks of an inequality) are made after every
other variable, so the ids of the model reach over the whole allocator. Each conversion gives what
it gives in a fresh allocator, and what it holds at its peak is in proportion to the model's ids,
not to their range: a table by id over the range holds at least a byte per variable of the
allocator (16 MiB), which the peak resident memory of one conversion shows without a clock."""

from pathlib import Path

import numpy as np
import pytest

from orvane import AcceptableDegrees, Model, VariableGenerator, less_equal, one_hot, set_seed
from support.child_interpreter import run_child_python
from test_crowded_allocator import CROWD, conversion_table, renamed_digest

TO_BINARY = AcceptableDegrees(objective={"Binary": "Quadratic"})
TO_ISING = AcceptableDegrees(objective={"Ising": "Quadratic"})

N = 600


def pairs(y, seed):
    rng = np.random.default_rng(seed)
    rows = rng.integers(0, N, 4 * N)
    cols = (rows + rng.integers(1, N, 4 * N)) % N
    return (y.take(rows.tolist()) * y.take(cols.tolist()) * rng.uniform(-1.0, 1.0, 4 * N)).sum()


def integer_rows(gen):
    """Integer variables (1 to 4), each encoded, and a `less_equal` row on every 100 of them."""
    set_seed(3)
    y = gen.array("Integer", N, bounds=(1, 4))
    return Model(pairs(y, 4), less_equal(y.reshape((N // 100, 100)), 300, axis=1))


def one_hot_rows(gen):
    """Binary variables in one-hot groups of 10: penalties without auxiliaries."""
    x = gen.array("Binary", N)
    return Model(pairs(x, 5), one_hot(x.reshape((N // 10, 10)), axis=1))


def slack_rows(gen):
    """Binary variables and a `less_equal` row on every 100 of them: slacks made past the crowd."""
    set_seed(6)
    x = gen.array("Binary", N)
    return Model(pairs(x, 7), less_equal(x.reshape((N // 100, 100)), 30, axis=1))


# Each case's digest in a crowded allocator: that of a fresh allocator, or where the encodings'
# builders over so many variables keep their terms in a term map (not the sparse form), which
# changes the order in which the switch to Ising meets the bits, the digest of that order.
CASES = {
    "integer rows to binary": (integer_rows, TO_BINARY, None),
    "integer rows to ising": (integer_rows, TO_ISING, "2b078f1240709691"),
    "one-hot rows to binary": (one_hot_rows, TO_BINARY, None),
    "one-hot rows to ising": (one_hot_rows, TO_ISING, None),
    "slack rows to binary": (slack_rows, TO_BINARY, None),
    "slack rows to ising": (slack_rows, TO_ISING, None),
}


def converted(make, degrees, crowd, testing):
    gen = VariableGenerator()
    model = make(gen)
    if crowd:
        testing.append_variables(gen, "Real", crowd)
    return model.to_intermediate_model(degrees)


@pytest.mark.parametrize("name", list(CASES))
def test_constrained_conversion_in_a_crowded_allocator(name, testing):
    make, degrees, pinned = CASES[name]
    fresh = converted(make, degrees, 0, testing)
    crowded = converted(make, degrees, CROWD, testing)
    assert len(crowded[0].constraints) == len(fresh[0].constraints) > 0
    if pinned:
        assert (renamed_digest(*crowded), len(crowded[0].objective)) == (pinned, len(fresh[0].objective))
    else:
        # Terms, mapping and the variables' names, each in stored order.
        assert conversion_table(*crowded) == conversion_table(*fresh)


PEAK_OF_ONE_CONVERSION = """
import re, sys
sys.path[:0] = {paths!r}
import orvane
from test_crowded_allocator_penalties import CASES


def peak():
    return int(re.search(r"VmHWM:\\s+(\\d+) kB", open("/proc/self/status").read()).group(1)) * 1024


make, degrees, _ = CASES[{name!r}]
# A first conversion, of another allocator, brings in what any conversion uses once.
make(orvane.VariableGenerator()).to_intermediate_model(degrees)
gen = orvane.VariableGenerator()
model = make(gen)
orvane._testing.append_variables(gen, "Real", {crowd})
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")
before = peak()
intermediate, _ = model.to_intermediate_model(degrees)
print(peak() - before, len(intermediate.constraints))
"""


# To Binary: the encodings, the penalties and the renumbering, without the Binary/Ising change.
@pytest.mark.parametrize("name", [name for name in CASES if name.endswith("to binary")])
def test_constrained_conversion_in_a_crowded_allocator_holds_its_model_not_the_allocator(name):
    paths = [str(Path(__file__).parent), str(Path(__file__).parents[2])]
    result = run_child_python(PEAK_OF_ONE_CONVERSION.format(paths=paths, name=name, crowd=CROWD), timeout=120)
    assert result.returncode == 0, result.stderr
    growth, constraints = map(int, result.stdout.split())
    assert constraints > 0
    assert growth < CROWD // 2
