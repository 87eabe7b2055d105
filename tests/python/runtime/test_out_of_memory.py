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
limit = used + 2**20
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

# Outputs of some megabytes each: the limit stops one of the first few midway.
N = 100_000

# Python's small-object allocator asks for a new arena (one failing mmap) for every object it
# makes once the limit is reached, and then takes the object from the C library's allocator,
# which goes on serving the memory the child freed before the limit: up to half a million
# failing system calls before anything fails. With the C library's allocator alone, objects come
# from the same free memory and the first allocation that finds none fails. The module's arena
# (1 GiB of address space, reserved when its allocator is first used, before the limit) would be
# filled to the end first as well: mimalloc's own reserve option, set to nothing, takes its place.
C_ALLOCATOR = {"PYTHONMALLOC": "malloc", "MIMALLOC_RESERVE_OS_MEMORY": "0"}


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
    child = run_child_python(CHILD.format(n=N, room=256, expression=expression), timeout=240, **C_ALLOCATOR)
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


# A getter that returns a reference into a result (a solution, its values, a row of the values
# list) enters the new object in the runtime's keep-alive table as well, which grows as such
# references are held, first at 32,768 of them. The child holds references to distinct solutions
# up to just below that, limits its address space so that only `room` MiB are left (less than the
# grown table takes) and goes on holding them until something cannot be allocated. It sets the
# limit itself, after its result is made: numpy, which the stand-in client imports, does not start
# under one.
KEPT_REFERENCES = """
import json, os, resource
import orvane
from support.solvers import ExhaustiveClient

g = orvane.VariableGenerator()
q = g.array("Binary", 16)
r = orvane.solve(orvane.Model(q.sum()), ExhaustiveClient(), filter_solution=False)
values_list = r.intermediate.values_list
solutions = r.solutions
cursor = iter(r)
kept = []

def hold(i):
    kept.append({expression})

for i in range(32_700):
    hold(i)
with open("/proc/self/statm") as statm:
    used = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
limit = used + 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
# Memory that the process freed and keeps is taken as well, but for `room` MiB.
filler = []
try:
    while True:
        filler.append(bytearray(2**16))
except MemoryError:
    del filler[-16 * {room}:]
outcome = "no error"
for i in range(32_700, len(r)):
    try:
        hold(i)
    except MemoryError:
        outcome = "MemoryError"
        break
kept.clear()
filler.clear()
print(json.dumps([outcome, len(r), r.best.objective, len(r[len(r) - 1].values)]))
"""

@pytest.mark.parametrize("expression", [
    "r[i]",
    "solutions[i]",
    "next(cursor)",
    "r[i].values",
    "values_list[i]",
])
def test_references_into_a_result_raise_memory_error_when_their_table_cannot_grow(expression):
    child = run_child_python(KEPT_REFERENCES.format(expression=expression, room=1), timeout=240)
    assert child.returncode == 0, child.stderr[-2000:]
    assert json.loads(child.stdout.splitlines()[-1]) == ["MemoryError", 2**16, 0.0, 16]
