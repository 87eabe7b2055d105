"""Test processes that embed at once share busclique's clique cache: children that start together
in an empty cache folder build and reread the cliques of the same graphs, each fetch under the
file lock that the test processes take (support/clique_cache.py). busclique alone renames its
files after its own lock is released, and children like these then fail now and then with
FileNotFoundError on `.lru~`."""

import concurrent.futures

from support.child_interpreter import run_child_python

CHILDREN = 4

CHILD = """
import os
import sys
import time

from support.clique_cache import LOCK_NAME, serialise_clique_cache

root, index, children = os.environ["CLIQUE_ROOT"], os.environ["CHILD_INDEX"], int(os.environ["CHILDREN"])
serialise_clique_cache()
# Installed for the import to come: a process that never embeds does not import the D-Wave packages.
assert "minorminer" not in sys.modules and "dwave" not in sys.modules

import dwave.graphs
import minorminer.busclique

cache = minorminer.busclique.busgraph_cache
cache.cache_rootdir = staticmethod(lambda version=None: os.path.join(root, "cache"))
assert cache._fetch_cache.__wrapped__ is not None
graphs = [dwave.graphs.chimera_graph(2), dwave.graphs.pegasus_graph(2), dwave.graphs.zephyr_graph(1)]

# Every child waits for the others, so that their fetches meet.
open(os.path.join(root, f"ready-{index}"), "w").close()
while sum(name.startswith("ready-") for name in os.listdir(root)) < children:
    time.sleep(0.005)
sizes = [len(minorminer.busclique.find_clique_embedding(k, graph)) for _ in range(10) for graph in graphs
         for k in (2, 3)]
assert sizes == [2, 3] * 30, sizes
assert os.path.exists(os.path.join(root, "cache", "clique", LOCK_NAME))
print("done")
"""


def test_processes_building_one_clique_cache_at_once(tmp_path):
    with concurrent.futures.ThreadPoolExecutor(CHILDREN) as pool:
        runs = list(pool.map(lambda index: run_child_python(CHILD, timeout=180, CLIQUE_ROOT=str(tmp_path),
                                                            CHILD_INDEX=str(index), CHILDREN=str(CHILDREN)),
                             range(CHILDREN)))
    for run in runs:
        assert run.returncode == 0, run.stderr
        assert run.stdout.split() == ["done"]
