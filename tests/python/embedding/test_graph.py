"""Graph embedding: the built-in solver graphs, the Graph class, EmbeddingMethod, to_edges, embed,
and the embedding internals reached through the test hooks (the dispatch, the King's layout, the
clique answers of minorminer.busclique, the chain check, embedded polynomials, unembedding)."""

import itertools
import math
import pathlib
import random
import subprocess
import sys
import threading
from datetime import timedelta

import minorminer.busclique
import networkx as nx
import numpy as np
import pytest

import orvane
from orvane import EmbeddingMethod, VariableGenerator
from support.graphs import (CHIMERA, COMPLETE, KINGS, PEGASUS, UNKNOWN, ZEPHYR, assert_valid_embedding, chimera,
                            complete, graph_of, kings, logical_edges, pegasus, zephyr)
from support.polys import terms
from support.printer import RecordingPrinter

T = orvane._testing

MINOR_FAILED = "minor embedding failed: the problem size may be too large to embed in the target graph"
CLIQUE_FAILED = "clique embedding failed: the problem size may be too large to embed in the target graph"
BOTH_FAILED = "both clique and minor embeddings failed: the problem size may be too large to embed in the target graph"
INVALID_MAP = "map does not have a valid mapping for the input polynomial"
NOT_QUADRATIC = "poly must be a quadratic polynomial only in binary or Ising variables"

METHODS = [EmbeddingMethod.Default, EmbeddingMethod.Minor, EmbeddingMethod.Clique, EmbeddingMethod.Parallel]


def poly_of(nx_graph, kind="Binary", seed=0):
    """A polynomial whose quadratic terms are the graph's edges, with random coefficients and a
    linear term on every node."""
    rng = random.Random(seed)
    gen = VariableGenerator()
    x = gen.array(kind, nx_graph.number_of_nodes())
    p = orvane.Poly(0.5)
    for u, v in nx_graph.edges:
        p += rng.choice([-2, -1, 1, 3]) * x[u] * x[v]
    for v in nx_graph.nodes:
        p += rng.choice([-1, 1]) * x[v]
    return p, x


@pytest.fixture(scope="module")
def small_graphs():
    return {"chimera": chimera(4), "pegasus": pegasus(4), "zephyr": zephyr(3, 2), "kings": kings(9, 9)}


@pytest.fixture
def fake_clique(monkeypatch):
    """Replaces minorminer.busclique.find_clique_embedding by a function that returns `answer`
    and records its arguments."""
    calls = []

    def install(answer):
        def find_clique_embedding(n, topology):
            calls.append((n, topology))
            return answer
        monkeypatch.setattr(minorminer.busclique, "find_clique_embedding", find_clique_embedding)
        return calls

    return install


# --- built-in solver graphs --------------------------------------------------------------------

BUILTIN = [
    # key, type, shape, working nodes, node ids, edges, degrees, empty adjacency entries
    ("Advantage2_system1;graph_id=010c30e58c", "Zephyr", [12, 4], 4577, 4800, 41514, (8, 20), 223),
    ("Advantage_system6;graph_id=01dae5a273", "Pegasus", [16], 5612, 5760, 40088, (3, 15), 148),
    ("Advantage_system4;graph_id=01d07086e1", "Pegasus", [16], 5627, 5760, 40279, (6, 15), 133),
]


@pytest.mark.parametrize("key, type_, shape, nodes, ids, edges, degrees, empty", BUILTIN)
def test_builtin_graph_facts(key, type_, shape, nodes, ids, edges, degrees, empty):
    g = T.builtin_graph(key)
    assert (g.type, g.shape, len(g.nodes), len(g.adjacency), len(g.edges)) == (type_, shape, nodes, ids, edges)
    adjacency = g.adjacency
    assert sum(1 for a in adjacency if not a) == empty
    assert [v for v, a in enumerate(adjacency) if a] == g.nodes == sorted(set(g.nodes))
    assert (min(len(a) for a in adjacency if a), max(len(a) for a in adjacency)) == degrees
    assert all(u < v for u, v in g.edges) and g.edges == sorted(set(g.edges))
    assert all(a == sorted(a) for a in adjacency)
    assert {(u, v) for u, a in enumerate(adjacency) for v in a if u < v} == set(g.edges)
    assert nx.is_connected(nx.Graph(g.edges))


def test_builtin_graph_telling_rows():
    z = T.builtin_graph("Advantage2_system1;graph_id=010c30e58c")
    assert all(z.adjacency[v] for v in range(21)) and not z.adjacency[21]
    assert z.edges[:4] == [(0, 1), (0, 12), (0, 2400), (0, 2424)]
    assert z.adjacency[0] == [1, 12, 2400, 2424, 2448, 2472, 2496, 2520, 2544, 2568]
    for key in ("Advantage_system6;graph_id=01dae5a273", "Advantage_system4;graph_id=01d07086e1"):
        p = T.builtin_graph(key)
        assert not any(p.adjacency[v] for v in range(30))
        assert p.edges[:6] == [(30, 31), (30, 45), (30, 2940), (30, 2955), (30, 2970), (30, 2985)]


def test_builtin_graph_sources_are_what_the_generator_writes():
    root = pathlib.Path(__file__).resolve().parents[3]
    done = subprocess.run([sys.executable, str(root / "scripts" / "generate_solver_graphs.py"), "--check"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("key", ["advantage_system4;graph_id=01d07086e1", "Advantage_system4;graph_id=01d07086e2",
                                 "Advantage_system4", "Advantage_system4;graph_id=01d07086e1 ", ""])
def test_builtin_graph_lookup_is_exact(key):
    assert T.builtin_graph(key) is None


# --- Graph -----------------------------------------------------------------------------------

@pytest.mark.parametrize("value, name", [(-1, "Unknown"), (0, "Complete"), (1, "Kings"), (2, "Chimera"),
                                         (3, "Pegasus"), (4, "Zephyr"), (5, ""), (-2, "")])
def test_graph_type_names(value, name):
    assert T.graph_type_name(value) == name


def test_graph_properties_and_text_forms():
    g = T.make_graph(KINGS, [2, 2], 4, [0, 1, 3], [(0, 1), (1, 3), (0, 3)])
    assert (g.type, g.shape, g.nodes, g.edges) == ("Kings", [2, 2], [0, 1, 3], [(0, 1), (1, 3), (0, 3)])
    assert g.adjacency == [[1, 3], [0, 3], [], [0, 1]]
    text = ('{"type": Kings, "shape": [2, 2], "nodes": [0, 1, 3], "edges": [(0, 1), (1, 3), (0, 3)], '
            '"adjacency": [[1, 3], [0, 3], [], [0, 1]]}')
    assert str(g) == text
    assert repr(g) == f"Graph({text})"


def test_empty_graph_text_forms():
    g = T.make_graph(UNKNOWN, [], 0, [], [])
    assert repr(g) == 'Graph({"type": Unknown, "shape": [], "nodes": [], "edges": [], "adjacency": []})'


def test_graph_docs_and_no_constructor():
    assert orvane.Graph.__doc__ == "Physical graph information used by graph-embedding solvers."
    assert orvane.Graph.nodes.__doc__.startswith("List of node IDs in the graph.")
    with pytest.raises(TypeError):
        orvane.Graph()


def test_graph_pretty_printing():
    g = T.make_graph(PEGASUS, [1], 3, [0, 2], [(0, 2)])
    printer = RecordingPrinter()
    g._repr_pretty_(printer, False)
    # The recording printer breaks every breakable and closes a group at the indent of its items.
    assert printer.out == (
        'Graph({\n    "type": Pegasus,\n    "shape": [\n        1\n        ],\n    "nodes": [\n        0,\n'
        '        2\n        ],\n    "edges": [\n        (0, 2)\n        ],\n    "adjacency": [\n        [\n'
        '            2\n            ],\n        [\n            \n            ],\n        [\n            0\n'
        '            ]\n        ]\n    })')
    assert printer.calls[:3] == [("group", 4, "Graph({", "})"), ("enter",), ("breakable", "")]
    cyclic = RecordingPrinter()
    g._repr_pretty_(cyclic, True)
    assert cyclic.calls == [("text", "Graph(...)")]
    with pytest.raises(TypeError):
        g._repr_pretty_(RecordingPrinter(), 1)


@pytest.mark.parametrize("args, message", [
    ((KINGS, [2, 2], 4, [0, 4], []), "node 4 is out of range for a graph of 4 node ids"),
    ((KINGS, [2, 2], 4, [0, 1], [(0, 7)]), "edge end 7 is out of range for a graph of 4 node ids"),
])
def test_graph_ids_from_python_are_bounds_checked(args, message):
    with pytest.raises(IndexError, match=f"^{message}$"):
        T.make_graph(*args)


def test_adjacency_from_python_is_bounds_checked():
    with pytest.raises(IndexError, match="^neighbour 9 is out of range for a graph of 2 node ids$"):
        T.make_graph_from_adjacency(UNKNOWN, [], [0, 1], [(0, 1)], [[1], [0, 9]])
    with pytest.raises(TypeError):
        T.make_graph_from_adjacency(UNKNOWN, [], [0, 1], [(0, 1)], [[1], [-1]])


# --- EmbeddingMethod -------------------------------------------------------------------------

def test_embedding_method_members():
    assert [(m.name, m.value) for m in EmbeddingMethod] == [("Default", 0), ("Minor", 1), ("Clique", 2),
                                                             ("Parallel", 3)]
    assert str(EmbeddingMethod.Parallel) == "Parallel"
    assert repr(EmbeddingMethod.Parallel) == "EmbeddingMethod.Parallel"
    assert EmbeddingMethod.__doc__ == "Graph embedding algorithm to apply."


@pytest.mark.parametrize("name", ["parallel", "PARALLEL", "Parallel", "pArAlLeL"])
def test_method_names_ignore_case(name, fake_clique):
    calls = fake_clique({0: [0]})
    g = chimera(1)
    x = VariableGenerator().array("Binary", 1)
    _, chains, _ = orvane.embed(x[0], g, name)
    assert len(calls) == 1 and len(chains) == 1  # Parallel ran the clique search


@pytest.mark.parametrize("name", ["Parallel ", "minors", ""])
def test_unknown_method_name(name):
    x = VariableGenerator().array("Binary", 1)
    with pytest.raises(ValueError, match=f"^conversion from string {name} to enum type EmbeddingMethod failed$"):
        orvane.embed(x[0], chimera(1), name)


# --- to_edges ------------------------------------------------------------------------------

def test_to_edges():
    x = VariableGenerator().array("Binary", 3)
    assert orvane.to_edges(2 * x[0] * x[1] + x[2]) == [(0, 1), (2, 2)]
    assert orvane.to_edges(orvane.Poly(3.0)) == []
    assert orvane.to_edges(x[1] * x[0]) == [(0, 1)]
    with pytest.raises(ValueError, match="^high-order polynomial cannot be converted to graph edges$"):
        orvane.to_edges(x[0] * x[1] + x[0] * x[1] * x[2])


def test_to_edges_of_a_sparse_form():
    x = VariableGenerator().array("Binary", 3)
    p = (x[0] + x[1] + x[2]) ** 2
    assert sorted(orvane.to_edges(p)) == [(0, 0), (0, 1), (0, 2), (1, 1), (1, 2), (2, 2)]


# --- embed: validity on every family and method --------------------------------------------

@pytest.mark.parametrize("family", ["chimera", "pegasus", "zephyr", "kings"])
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("logical", ["K6", "random"])
def test_embeddings_are_valid(small_graphs, family, method, logical):
    source = nx.complete_graph(6) if logical == "K6" else nx.gnp_random_graph(10, 0.3, seed=3)
    graph = small_graphs[family]
    poly, _ = poly_of(source)
    embedded, chains, edges = orvane.embed(poly, graph, method)
    assert edges == orvane.to_edges(poly)
    assert len(chains) == source.number_of_nodes()
    assert all(c.dtype == np.uint32 and c.ndim == 1 for c in chains)
    assert_valid_embedding(edges, chains, graph)


@pytest.mark.parametrize("kind", ["Binary", "Ising"])
def test_embedded_poly_agrees_on_unbroken_chains(small_graphs, kind):
    """With every chain's nodes at the variable's value, the physical polynomial gives the logical
    value: binary chain couplings vanish, Ising ones add -s per coupler inside a chain."""
    source = nx.gnp_random_graph(8, 0.5, seed=5)
    graph = small_graphs["pegasus"]
    poly, x = poly_of(source, kind)
    embedded, chains, _ = orvane.embed(poly, graph, "Minor", chain_strength=2.0)
    rng = random.Random(1)
    owners = {int(q): i for i, c in enumerate(chains) for q in c}
    inside = sum(1 for q, i in owners.items() for w in graph.adjacency[q] if owners.get(w) == i) // 2
    for _ in range(5):
        values = [rng.choice([0, 1] if kind == "Binary" else [-1, 1]) for _ in range(len(x))]
        logical = float(poly.substitute({x[i]: values[i] for i in range(len(x))}))
        physical = float(embedded.substitute({orvane.Poly(v): values[owners[v.id]] for v in embedded.variables}))
        if kind == "Binary":
            assert physical == pytest.approx(logical)
        else:
            sum_squares = sum(c * c for key, c in poly.as_dict().items() if len(key) == 2)
            strength = max(1.0, 2.0 * math.sqrt(sum_squares / len(chains)))
            assert physical == pytest.approx(logical - strength * inside)


def test_embed_without_terms_searches_nothing(fake_clique):
    calls = fake_clique({})
    embedded, chains, edges = orvane.embed(orvane.Poly(3.0), chimera(1), "Clique")
    assert (chains, edges, calls) == ([], [], [])
    assert embedded == orvane.Poly(3.0) and embedded.variables == []


def test_embed_asks_for_one_more_chain_than_the_largest_id():
    x = VariableGenerator().array("Binary", 5)
    _, chains, edges = orvane.embed(x[3] * x[1], chimera(2), "Minor")
    assert edges == [(1, 3)] and len(chains) == 4
    assert len(chains[1]) > 0 and len(chains[3]) > 0


@pytest.mark.parametrize("timeout", [2.5, timedelta(seconds=2, microseconds=500000)])
def test_embed_timeout_forms(timeout):
    x = VariableGenerator().array("Binary", 2)
    _, chains, _ = orvane.embed(x[0] * x[1], chimera(1), "Minor", timeout)
    assert len(chains) == 2


@pytest.mark.parametrize("timeout", [math.inf, 1e300, timedelta.max])
def test_embed_with_a_timeout_beyond_any_clock(timeout):
    x = VariableGenerator().array("Binary", 2)
    _, chains, _ = orvane.embed(x[0] * x[1], chimera(1), "Minor", timeout)
    assert len(chains) == 2


def test_embed_refuses_an_int_timeout():
    x = VariableGenerator().array("Binary", 2)
    with pytest.raises(TypeError):
        orvane.embed(x[0] * x[1], chimera(1), "Minor", 3)


def test_embed_docstring():
    doc = orvane.embed.__doc__
    assert "Perform graph embedding and return embedding information." in doc
    assert "Timeout for graph embedding search." in doc
    assert orvane.to_edges.__doc__.splitlines()[2] == "Convert a polynomial to its graph edge list."


# --- embed: failures -----------------------------------------------------------------------

@pytest.mark.parametrize("method", ["Minor", "Parallel"])
@pytest.mark.parametrize("timeout", [0.0, -1.0, math.nan, timedelta(0)])
def test_timeout_must_be_positive(method, timeout):
    x = VariableGenerator().array("Binary", 2)
    with pytest.raises(ValueError, match="^timeout must be positive$"):
        orvane.embed(x[0] * x[1], chimera(2), method, timeout)


def test_default_with_zero_timeout_keeps_the_clique():
    x = VariableGenerator().array("Binary", 2)
    _, chains, _ = orvane.embed(x[0] * x[1], chimera(2), "Default", 0.0)
    assert len(chains) == 2


@pytest.mark.parametrize("method", ["Default", "Parallel", "Clique"])
def test_complete_graphs_have_no_clique_embedding(method):
    x = VariableGenerator().array("Binary", 3)
    with pytest.raises(RuntimeError, match="^not supported graph type for embedding$"):
        orvane.embed(x[0] * x[1] + x[1] * x[2], complete(6), method)


def test_minor_embedding_into_a_complete_graph():
    source = nx.complete_graph(5)
    poly, _ = poly_of(source)
    graph = complete(6)
    _, chains, edges = orvane.embed(poly, graph, "Minor")
    assert_valid_embedding(edges, chains, graph)


@pytest.mark.parametrize("method, message", [
    ("Minor", MINOR_FAILED), ("Clique", CLIQUE_FAILED), ("Default", BOTH_FAILED), ("Parallel", BOTH_FAILED),
])
def test_too_large_problems(method, message):
    poly, _ = poly_of(nx.complete_graph(12))
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        orvane.embed(poly, chimera(1), method, 0.5)


def test_embed_refuses_polynomials_it_cannot_embed():
    gen = VariableGenerator()
    x = gen.array("Binary", 3)
    with pytest.raises(ValueError, match="^high-order polynomial cannot be converted to graph edges$"):
        orvane.embed(x[0] * x[1] * x[2], chimera(2))
    s = gen.array("Ising", 1)
    with pytest.raises(ValueError, match=f"^{NOT_QUADRATIC}$"):
        orvane.embed(x[0] * s[0], chimera(2))


# --- dispatch --------------------------------------------------------------------------------

def test_minor_step_fits_the_chains_to_the_variable_count():
    chains = T.embed_graph([(0, 1)], 4, chimera(1), EmbeddingMethod.Minor, 1.0)
    assert len(chains) == 4 and chains[2:] == [[], []] and all(chains[:2])


def test_minor_step_with_no_edges_finds_nothing():
    with pytest.raises(RuntimeError, match=f"^{MINOR_FAILED}$"):
        T.embed_graph([], 2, chimera(1), EmbeddingMethod.Minor, 1.0)


def test_parallel_keeps_strictly_shorter_clique_chains(fake_clique):
    # One logical edge needs two nodes; a clique answer of one node in total is shorter.
    fake_clique({0: [0]})
    assert T.embed_graph([(0, 1)], 2, chimera(1), EmbeddingMethod.Parallel, 1.0) == [[0], []]


def test_parallel_keeps_the_minor_chains_on_a_tie(fake_clique):
    # Nodes 0 and 1 of a Chimera cell share no coupler, so the minor search never answers them.
    fake_clique({0: [0], 1: [1]})
    chains = T.embed_graph([(0, 1)], 2, chimera(1), EmbeddingMethod.Parallel, 1.0)
    assert chains != [[0], [1]] and sum(map(len, chains)) == 2
    assert_valid_embedding([(0, 1)], chains, chimera(1))


@pytest.mark.parametrize("method", [EmbeddingMethod.Parallel, EmbeddingMethod.Default])
def test_clique_answer_when_the_minor_search_fails(fake_clique, method):
    fake_clique({0: [0], 1: [4]})
    edges = logical_edges(nx.complete_graph(12))
    # The clique answer is only checked for valid chains; the minor search cannot fit K_12.
    assert T.embed_graph(edges, 12, chimera(1), method, 0.5)[:2] == [[0], [4]]


def test_clique_failure_is_not_the_combined_one(fake_clique):
    fake_clique({})
    with pytest.raises(RuntimeError, match=f"^{CLIQUE_FAILED}$"):
        T.embed_graph([(0, 1)], 2, chimera(1), EmbeddingMethod.Clique, 1.0)


def test_parallel_minor_error_wins_over_a_clique_answer(fake_clique):
    fake_clique({0: [0], 1: [4]})
    with pytest.raises(ValueError, match="^timeout must be positive$"):
        T.embed_graph([(0, 1)], 2, chimera(1), EmbeddingMethod.Parallel, 0.0)


def test_python_errors_of_the_clique_search_propagate(monkeypatch):
    def broken(n, topology):
        raise KeyError("no clique today")
    monkeypatch.setattr(minorminer.busclique, "find_clique_embedding", broken)
    for method in (EmbeddingMethod.Default, EmbeddingMethod.Parallel):
        with pytest.raises(KeyError, match="no clique today"):
            T.embed_graph([(0, 1)], 2, chimera(1), method, 1.0)


def test_missing_clique_package_is_not_a_clique_failure(monkeypatch):
    monkeypatch.setitem(sys.modules, "minorminer.busclique", None)
    x = VariableGenerator().array("Binary", 2)
    with pytest.raises(ImportError):
        orvane.embed(x[0] * x[1], chimera(1), "Default")


@pytest.mark.parametrize("method", METHODS)
def test_embedding_on_a_pool_worker_does_not_deadlock(restore_threads, method):
    """With one worker, a Parallel search that queued its minor step behind its own task would
    wait for ever; on a worker it runs inline."""
    orvane.set_num_threads(1)
    graph = kings(8, 8)
    edges = logical_edges(nx.complete_graph(5))
    result = {}
    worker = threading.Thread(
        target=lambda: result.setdefault("chains", T.embed_graph_on_worker(edges, 5, graph, method, 5.0)),
        daemon=True)
    worker.start()
    worker.join(60)
    assert not worker.is_alive(), "the embedding on a pool worker did not finish"
    assert_valid_embedding(edges, result["chains"], graph)


def test_dwave_clique_on_a_pool_worker(restore_threads):
    graph = chimera(2)
    edges = logical_edges(nx.complete_graph(4))
    chains = T.embed_graph_on_worker(edges, 4, graph, EmbeddingMethod.Parallel, 5.0)
    assert_valid_embedding(edges, chains, graph)


def test_minor_search_threads(restore_threads):
    orvane.set_num_threads(1)
    assert T.minor_search_threads() == 1
    orvane.set_num_threads(0)
    assert T.minor_search_threads() == min(T.hardware_threads(), 8)


# --- clique embedding ------------------------------------------------------------------------

@pytest.mark.parametrize("shape, n, chains", [
    ((10, 10), 0, []),
    ((10, 10), 1, [[0]]),
    ((10, 10), 2, [[0], [1]]),
    ((10, 10), 3, [[0, 1], [10], [11]]),
    ((10, 10), 4, [[0, 1, 2], [10, 21], [11, 20], [12, 22]]),
    ((4, 4), 5, [[0, 1, 2, 3], [4, 9, 14], [5, 8, 12], [6, 11, 15], [7, 10, 13]]),
    ((4, 4), 6, []),     # needs five rows and columns
    ((4, 4), 16, []),
    ((4, 4), 17, []),
    ((1, 1), 2, []),
    ((2, 1), 2, [[0], [1]]),
])
def test_kings_layout(shape, n, chains):
    assert T.kings_clique(n, kings(*shape)) == chains


@pytest.mark.parametrize("n", range(1, 12))
def test_kings_layout_is_a_clique_embedding(n):
    graph = kings(10, 10)
    edges = logical_edges(nx.complete_graph(n)) or [(0, 0)]
    assert_valid_embedding(edges, T.kings_clique(n, graph), graph)


def test_kings_clique_that_does_not_fit_falls_back_to_the_minor_search():
    # The layout of K_8 needs seven rows; six rows of twenty leave the minor search room. The
    # search takes about 2 s here but up to 10 s (the default limit) on a loaded machine, and
    # several times that in the sanitizer's build: the limit is raised so that only a failed
    # fallback fails the test.
    graph = kings(6, 20)
    poly, _ = poly_of(nx.complete_graph(8))
    with pytest.raises(RuntimeError, match=f"^{CLIQUE_FAILED}$"):
        orvane.embed(poly, graph, "Clique")
    _, chains, edges = orvane.embed(poly, graph, "Default", embedding_timeout=300.0)
    assert_valid_embedding(edges, chains, graph)


def test_busclique_is_called_with_the_topology(fake_clique):
    calls = fake_clique({0: [0, 4], 2: [1]})
    graph = chimera(1)
    assert T.embed_graph([], 3, graph, EmbeddingMethod.Clique, 1.0) == [[0, 4], [], [1]]
    n, topology = calls[0]
    assert n == 3
    assert topology.graph["family"] == "chimera" and topology.graph["rows"] == 1
    assert sorted(topology.nodes) == graph.nodes
    assert sorted(tuple(sorted(e)) for e in topology.edges) == sorted(graph.edges)


@pytest.mark.parametrize("family, builder, args", [("pegasus", pegasus, (2,)), ("zephyr", zephyr, (1, 2))])
def test_busclique_topology_families(fake_clique, family, builder, args):
    calls = fake_clique({})
    with pytest.raises(RuntimeError, match=f"^{CLIQUE_FAILED}$"):
        T.embed_graph([], 1, builder(*args), EmbeddingMethod.Clique, 1.0)
    assert calls[0][1].graph["family"] == family


@pytest.mark.parametrize("answer, error, message", [
    ({0: [0, 4], 2: [1]}, RuntimeError, "^minorminer.busclique.find_clique_embedding returns invalid chain map$"),
    ([[0]], RuntimeError, "^minorminer.busclique.find_clique_embedding returns invalid chain map$"),
    ({0: [-1]}, RuntimeError, "^minorminer.busclique.find_clique_embedding returns invalid chain map$"),
    ({"0": [1]}, RuntimeError, "^minorminer.busclique.find_clique_embedding returns invalid chain map$"),
    ({0: [0], 1: [0]}, RuntimeError, "^invalid embedding: node 0 belongs to chain 0 and chain 1$"),
    ({0: [0, 1]}, RuntimeError, "^invalid embedding: chain 0 is not connected in the graph$"),
    ({0: [99]}, RuntimeError, "^invalid embedding: chain 0 holds node 99, which is not a working node of the graph$"),
])
def test_busclique_answers_are_checked(fake_clique, answer, error, message):
    fake_clique(answer)
    with pytest.raises(error, match=message):
        T.embed_graph([], 2, chimera(1), EmbeddingMethod.Clique, 1.0)


def test_clique_embedding_needs_the_shape_values():
    graph = T.make_graph(CHIMERA, [1, 1], 8, list(range(8)), [])
    with pytest.raises(ValueError, match="^a Chimera graph needs 3 shape values, but its shape has 2$"):
        T.embed_graph([], 1, graph, EmbeddingMethod.Clique, 1.0)


# --- the chain check -------------------------------------------------------------------------

@pytest.mark.parametrize("chains, message", [
    ([[0, 4], [1]], None),
    ([[], [0]], None),
    ([[0], [4, 0]], "node 0 belongs to chain 0 and chain 1"),
    ([[0, 1]], "chain 0 is not connected in the graph"),
    ([[8]], "chain 0 holds node 8, which is not a working node of the graph"),
    ([[3]], "chain 0 holds node 3, which is not a working node of the graph"),
])
def test_check_chains(chains, message):
    # Chimera(1) without node 3.
    g = dict(nx.to_dict_of_lists(nx.complete_bipartite_graph(4, 4)))
    graph = graph_of(CHIMERA, (1, 1, 4), nx.Graph([(u, v) for u in g for v in g[u] if 3 not in (u, v)]), 8)
    if message is None:
        T.check_chains(chains, graph)
    else:
        with pytest.raises(RuntimeError, match=f"^invalid embedding: {message}$"):
            T.check_chains(chains, graph)


# --- embedded polynomials --------------------------------------------------------------------

@pytest.fixture
def square():
    """Nodes 0 to 3 with couplers 0-1, 0-2, 1-3, 2-3; node 4 exists but has no coupler."""
    return T.make_graph(UNKNOWN, [], 5, [0, 1, 2, 3, 4], [(0, 1), (0, 2), (1, 3), (2, 3)])


def test_spreading_over_couplers_and_chain_nodes(square):
    x = VariableGenerator().array("Binary", 2)
    out = T.embed_poly(3 * x[0] * x[1] + x[0], [[0, 1], [2, 3]], 0.0, 0.0, square)
    assert terms(out) == pytest.approx({(0, 2): 1.5, (1, 3): 1.5, (0,): 0.5, (1,): 0.5})
    out = T.embed_poly(x[0] + 7.0, [[0, 1, 3]], 0.0, 0.0, square)
    assert terms(out) == pytest.approx({(0,): 1 / 3, (1,): 1 / 3, (3,): 1 / 3, (): 7.0})


@pytest.mark.parametrize("factor, strength", [(1.0, math.sqrt(2)), (0.5, 1.0)])
def test_binary_chain_strength(square, factor, strength):
    x = VariableGenerator().array("Binary", 2)
    out = T.embed_poly(2 * x[0] * x[1], [[0, 1], [2]], factor, 1.0, square)
    s = strength
    assert terms(out) == pytest.approx({(0, 2): 2.0, (0,): 2 * s, (1,): 2 * s, (0, 1): -4 * s})


def test_ising_chain_coupling(square):
    s = VariableGenerator().array("Ising", 2)
    out = T.embed_poly(2 * s[0] * s[1], [[0, 1], [2]], 1.0, 1.0, square)
    assert terms(out) == pytest.approx({(0, 2): 2.0, (0, 1): -math.sqrt(2)})
    assert all(v.type == orvane.VariableType.Ising for v in out.variables)


def test_single_node_chains_get_no_coupling_and_one_variable_per_id(square):
    x = VariableGenerator().array("Binary", 2)
    out = T.embed_poly(x[0] + x[1], [[2], [3]], 1.0, 1.0, square)
    assert terms(out) == pytest.approx({(2,): 1.0, (3,): 1.0})
    # Node 3 is element 3 of one array over all ids below the largest chain node plus one.
    assert [(v.id, v.name) for v in out.variables] == [(2, "q_2"), (3, "q_3")]


def test_no_chains_no_variables(square):
    out = T.embed_poly(orvane.Poly(2.0), [], 1.0, 1.0, square)
    assert terms(out) == pytest.approx({(): 2.0}) and out.variables == []


@pytest.mark.parametrize("build", [
    lambda g: g.array("Binary", 1)[0] * g.array("Ising", 1)[0],
    lambda g: g.array("Integer", 1, bounds=(0, 3))[0],
    lambda g: g.array("Real", 1, bounds=(0, 3))[0] + 1,
])
def test_embed_poly_refuses_other_variables(square, build):
    with pytest.raises(ValueError, match=f"^{NOT_QUADRATIC}$"):
        T.embed_poly(build(VariableGenerator()), [[0], [1]], 1.0, 1.0, square)


@pytest.mark.parametrize("chains, poly_terms", [
    ([[0], [5]], "x0"),             # node 5 has no adjacency entry, though no term uses chain 1
    ([[0], [3]], "x0*x1"),          # chains 0 and 3 share no coupler
    ([[0]], "x1"),                  # variable 1 has no chain
    ([[0], []], "x1"),              # variable 1 has an empty chain
])
def test_embed_poly_invalid_maps(square, chains, poly_terms):
    x = VariableGenerator().array("Binary", 2)
    poly = {"x0": x[0], "x0*x1": x[0] * x[1], "x1": x[1]}[poly_terms]
    with pytest.raises(ValueError, match=f"^{INVALID_MAP}$"):
        T.embed_poly(poly, chains, 1.0, 1.0, square)


# --- unembedding -----------------------------------------------------------------------------

@pytest.mark.parametrize("row, chains, values, fraction", [
    ([1, 1, 0], [[0, 1, 2]], [1.0], 1.0),
    ([0, 0, 1], [[0, 1, 2]], [0.0], 1.0),
    ([1, -1], [[0, 1]], [1.0], 1.0),
    ([-1, -1], [[0, 1]], [-1.0], 0.0),
    ([0.5, 0.7], [[0, 1]], [1.0], 0.0),
    ([1 + 5e-11, 0], [[0, 1]], [1.0], 1.0),
    ([1 + 2e-10, 0], [[0, 1]], [0.0], 0.0),
    ([1, 0, 1], [[0], [], [1, 2]], [1.0, math.nan, 1.0], 1 / 3),
    ([1], [], [], 0.0),
    ([0, -1, -1], [[0, 1, 2]], [-1.0], 0.0),
])
def test_unembed_sample(row, chains, values, fraction):
    got_values, got_fraction = T.unembed_sample(row, chains)
    assert np.allclose(got_values, values, equal_nan=True) and got_fraction == pytest.approx(fraction)


def test_unembed_sample_refuses_nodes_outside_the_row():
    with pytest.raises(ValueError, match="^invalid embedding map$"):
        T.unembed_sample([0, 1, 0, 1, 0], [[4, 5]])


# --- the built-in graphs embed ---------------------------------------------------------------

@pytest.mark.parametrize("key", [row[0] for row in BUILTIN])
def test_minor_embedding_into_the_builtin_graphs(key):
    graph = T.builtin_graph(key)
    poly, _ = poly_of(nx.random_regular_graph(3, 30, seed=2))
    _, chains, edges = orvane.embed(poly, graph, "Minor")
    assert_valid_embedding(edges, chains, graph)
