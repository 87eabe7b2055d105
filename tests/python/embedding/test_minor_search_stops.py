"""The minor-embedding search on large graphs: its time-out bounds it (checked inside a round as
well as between rounds), other Python threads run while it searches, and Ctrl-C ends it within
about a second, whether `embed` runs it or `solve` and `parallel_solve` of the Hitachi and D-Wave
sampler clients do; the interrupted call leaves no thread behind and the next call works."""

import signal
import textwrap
import time

import pytest

import orvane
from support.child_interpreter import child_environment, interruptible_child
from support.interrupts import CHECKED_BUILD_SLOWDOWN, wait_for_threads
from support.ticker import ticking

MINOR_FAILED = "minor embedding failed: the problem size may be too large to embed in the target graph"

# Before its time-out starts, the search builds its graphs from the 10^6 couplers of the 512x512
# King's graph: about 0.6 s on an idle machine. The bounds leave room for a loaded one. Ctrl-C that
# comes while the graphs are still being built ends the search at its first check after them, so
# its bound holds the setup's allowance too (on a machine at load 30 it took 3.2-3.8 s, well below
# the search's 60 s time-out).
SETUP_ALLOWANCE = 2.5 * CHECKED_BUILD_SLOWDOWN
INTERRUPT_BOUND = SETUP_ALLOWANCE + 3.0 * CHECKED_BUILD_SLOWDOWN


def dense_quadratic(n):
    """A quadratic on n binary variables with every pair coupled (K_n)."""
    return orvane.VariableGenerator().array("Binary", n).sum() ** 2


@pytest.fixture(scope="module")
def kings_graph():
    return orvane.HitachiClient().graph


@pytest.mark.parametrize("method", ["Minor", "Parallel"])
def test_time_out_bounds_the_search_on_the_large_kings_graph(kings_graph, method):
    # K40 has no minor embedding that the search finds in seconds there (the clique layout has).
    timeout = 1.0
    start = time.monotonic()
    with ticking() as ticks:
        if method == "Minor":
            with pytest.raises(RuntimeError, match=f"^{MINOR_FAILED}$"):
                orvane.embed(dense_quadratic(40), kings_graph, method, timeout)
        else:
            _, chains, _ = orvane.embed(dense_quadratic(40), kings_graph, method, timeout)
            assert len(chains) == 40
    elapsed = time.monotonic() - start
    assert timeout <= elapsed < 2 * timeout + SETUP_ALLOWANCE
    # The calling thread let go of the interpreter lock while the search ran.
    assert len(ticks) >= 30


CHILD = textwrap.dedent("""
    import sys
    import orvane
    from support.interrupts import thread_count, threads_left

    how, url = sys.argv[1], sys.argv[2]
    if how.startswith("dwave"):
        from support import dwave_cloud
        # The built-in graph of a real solver (5627 qubits); K200 is more than it holds.
        cloud = dwave_cloud.install()
        cloud.qpu_id = "Advantage_system4;graph_id=01d07086e1"
        cloud.solvers = [cloud.qpu_id]
        client = orvane.DWaveSamplerClient(token="t")
        n = 200
    else:
        client = orvane.HitachiClient(token="t", url=url)
        n = 40
    graph = client.graph
    x = orvane.VariableGenerator().array("Binary", n)
    p = x.sum() ** 2
    options = dict(embedding_method="Minor", embedding_timeout=60.0)

    def call():
        if how == "embed":
            orvane.embed(p, graph, "Minor", 60.0)
        elif how == "embed-parallel":
            orvane.embed(p, graph, "Parallel", 60.0)
        elif how.endswith("parallel_solve"):
            orvane.parallel_solve([orvane.Model(p)] * 2, client, **options)
        else:
            orvane.solve(orvane.Model(p), client, **options)

    before = thread_count()
    print("ready", before, flush=True)
    try:
        call()
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    print("left", threads_left(before), flush=True)
    _, chains, _ = orvane.embed(x[0] * x[1] + x[1] * x[2], graph, "Minor", 10.0)
    print("next", len(chains), flush=True)
""")


@pytest.mark.parametrize("how", ["embed", "embed-parallel", "hitachi solve", "hitachi parallel_solve", "dwave solve",
                                 "dwave parallel_solve"])
def test_ctrl_c_ends_the_search(mock_https, how):
    env = child_environment(mock_https.environment())
    with interruptible_child(CHILD, how, mock_https.url, env=env, timeout=60) as child:
        ready, before = child.stdout.readline().split()
        assert ready == "ready"
        # The polling call's worker and the search's own threads have started.
        wait_for_threads(child, more_than=int(before) + 1)
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "KeyboardInterrupt"
        assert time.monotonic() - sent < INTERRUPT_BOUND
        assert child.stdout.readline().strip() == "left 0"
        assert child.stdout.readline().strip() == "next 3"
        assert child.wait(timeout=20) == 0
    # Nothing reached the service.
    assert mock_https.requests("POST") == []
