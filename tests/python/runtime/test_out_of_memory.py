"""Running out of memory is a MemoryError and the interpreter goes on: large outputs (lists of
variables, nested lists, term and value views), the worker pool's parallel products and many small
objects, each made until an address-space limit stops it, in a child interpreter."""

import json

import pytest

from support.child_interpreter import memory_limited, run_child_python

pytestmark = memory_limited

# The child makes its models first, then limits its address space to what it uses plus `room`
# MiB and keeps every result of `expression` until the limit is reached.
CHILD = """
import json, os, resource
import orvane
from orvane._testing import make_values

orvane.set_num_threads(2)
n = {n}
g = orvane.VariableGenerator()
x = g.array("Binary", n)
p = x.sum()
m = orvane.Model(p)
values = make_values(g, [0.5] * n)

with open("/proc/self/statm") as statm:
    used = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
limit = used + {room} * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

kept = []
outcome = "no error"
for i in range(10**8):
    try:
        kept.append({expression})
    except MemoryError:
        outcome = "MemoryError"
        break
kept.clear()
small = orvane.VariableGenerator().array("Binary", 3)
print(json.dumps([outcome, str((small.sum() + 1) ** 2), len(g.variables)]))
"""

N = 400_000


@pytest.mark.parametrize("expression", [
    "g.variables",
    "p.variables",
    "m.variables",
    "m.get_variables(True)",
    "x.to_list()",
    "x[:, None].tolist()",
    "list(p)",
    "list(values.keys())",
    "list(values.items())",
    "dict(values)",
    "x + 1",
    "x[i % n] * x[(i + 1) % n] + i",
    "orvane.Poly(float(i))",
    "(x[: n // 8].sum() + 1) ** 2",
])
def test_running_out_of_memory_raises_memory_error_and_the_interpreter_goes_on(expression):
    child = run_child_python(CHILD.format(n=N, room=256, expression=expression), timeout=240)
    assert child.returncode == 0, child.stderr[-2000:]
    outcome, small, count = json.loads(child.stdout.splitlines()[-1])
    assert outcome == "MemoryError"
    assert small == "2 q_0 q_1 + 2 q_0 q_2 + 2 q_1 q_2 + 3 q_0 + 3 q_1 + 3 q_2 + 1"
    assert count == N


def test_a_pool_that_cannot_start_its_threads_keeps_working():
    # Each worker's stack is mapped when it starts: under the limit only a few can start.
    code = """
import json, os, resource
import orvane

orvane.set_num_threads(1)
with open("/proc/self/statm") as statm:
    used = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (used + 6 * 2**20, resource.RLIM_INFINITY))
try:
    orvane.set_num_threads(8)
    outcome = "no error"
except RuntimeError:
    outcome = "RuntimeError"
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
x = orvane.VariableGenerator().array("Binary", 2_000)
square = (x.sum() + 1) ** 2
orvane.set_num_threads(3)
print(json.dumps([outcome, len(square.variables), len((x.sum() ** 2).variables)]))
"""
    child = run_child_python(code, timeout=60)
    assert child.returncode == 0, child.stderr[-2000:]
    assert json.loads(child.stdout) == ["RuntimeError", 2_000, 2_000]
