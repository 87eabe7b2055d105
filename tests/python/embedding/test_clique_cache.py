"""The clique step's cache: minorminer's busclique builds a cache of cliques for each graph on its
first clique embedding there (about a minute on a built-in Advantage-class graph) and holds the
interpreter lock while it builds, so a Ctrl-C during the build ends the call with KeyboardInterrupt
once the build returns; no method goes on to the minor search after it, and the interpreter goes
on. The children keep busclique's cache in a temporary directory of their own."""

import signal
import time

import pytest

from support.child_interpreter import interruptible_child

CHILD = """
import sys
import dwave.graphs
import minorminer.busclique
import orvane

# busclique keeps its cache under the directory this gives (the virtual environment's data folder,
# or the user's): the test's own directory instead.
root = sys.argv[1]
cache = minorminer.busclique.busgraph_cache
cache.cache_rootdir = staticmethod(lambda version=None: root)

# The build runs inside the cache's fetch, which says when it begins.
fetch = cache._fetch_cache
def announced_fetch(self, *args, **kwargs):
    print("building", flush=True)
    return fetch(self, *args, **kwargs)
cache._fetch_cache = announced_fetch

full = dwave.graphs.pegasus_graph(16)
graph = orvane._testing.make_graph(3, [16], 5760, sorted(full.nodes), sorted(tuple(sorted(e)) for e in full.edges))
poly = orvane.VariableGenerator().array("Binary", 40).sum() ** 2
print("ready", flush=True)
try:
    orvane.embed(poly, graph, getattr(orvane.EmbeddingMethod, sys.argv[2]), 1.0)
    print("returned", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
small = orvane.VariableGenerator().array("Binary", 3)
print("next", len(orvane.embed(small.sum() ** 2, orvane.HitachiClient().graph, orvane.EmbeddingMethod.Clique)[1]),
      flush=True)
"""


@pytest.mark.parametrize("method", ["Default", "Clique", "Parallel"])
def test_ctrl_c_during_the_clique_cache_build_raises_keyboard_interrupt(tmp_path, method):
    with interruptible_child(CHILD, tmp_path, method, timeout=240) as child:
        assert child.stdout.readline().strip() == "ready"
        assert child.stdout.readline().strip() == "building"
        # The cold build of Pegasus(16) takes over a second on an idle machine.
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "KeyboardInterrupt"
        assert child.stdout.readline().strip() == "next 3"
        assert child.wait(timeout=20) == 0
