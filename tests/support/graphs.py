"""Hardware graphs for the embedding tests, and the check that an embedding is usable.

The D-Wave families come from dwave.graphs (linear node numbering, the numbering of the solvers),
King's grids are laid out here; each becomes an orvane.Graph through the test hooks, which keep
the graph until the process exits.
"""

import itertools

import dwave.graphs as dg
import networkx as nx

import orvane

# orvane's graph type values.
UNKNOWN, COMPLETE, KINGS, CHIMERA, PEGASUS, ZEPHYR = -1, 0, 1, 2, 3, 4


def graph_of(type_, shape, nx_graph, node_count=None):
    """An orvane.Graph over the nodes and couplers of a networkx graph with integer nodes."""
    nodes = sorted(nx_graph.nodes)
    edges = sorted((min(u, v), max(u, v)) for u, v in nx_graph.edges)
    count = node_count if node_count is not None else (max(nodes) + 1 if nodes else 0)
    return orvane._testing.make_graph(type_, list(shape), count, nodes, edges)


def chimera(m, n=None, t=4):
    n = m if n is None else n
    return graph_of(CHIMERA, (m, n, t), dg.chimera_graph(m, n, t), m * n * 2 * t)


def pegasus(m):
    return graph_of(PEGASUS, (m,), dg.pegasus_graph(m), 24 * m * (m - 1))


def zephyr(m, t=4):
    return graph_of(ZEPHYR, (m, t), dg.zephyr_graph(m, t), 4 * t * m * (2 * m + 1))


def kings_nx(rows, columns):
    """The King's grid: node r * columns + c, coupled to its horizontal, vertical and diagonal
    neighbours."""
    g = nx.Graph()
    g.add_nodes_from(range(rows * columns))
    for r, c in itertools.product(range(rows), range(columns)):
        for dr, dc in ((0, 1), (1, -1), (1, 0), (1, 1)):
            rr, cc = r + dr, c + dc
            if 0 <= rr < rows and 0 <= cc < columns:
                g.add_edge(r * columns + c, rr * columns + cc)
    return g


def kings(rows, columns):
    return graph_of(KINGS, (rows, columns), kings_nx(rows, columns), rows * columns)


def complete(n):
    return graph_of(COMPLETE, (n,), nx.complete_graph(n), n)


def logical_edges(nx_graph):
    return [(min(u, v), max(u, v)) for u, v in nx_graph.edges]


def assert_valid_embedding(edges, chains, graph):
    """Chains disjoint, each on working nodes and connected by the graph's couplers; every
    logical edge has a coupler between its two chains and every self-loop a non-empty chain."""
    chains = [[int(q) for q in chain] for chain in chains]
    adjacency = graph.adjacency
    working = set(graph.nodes)
    owner = {}
    for v, chain in enumerate(chains):
        for q in chain:
            assert q in working, f"chain {v} uses node {q}, which is not a working node"
            assert q not in owner, f"node {q} is in chains {owner[q]} and {v}"
            owner[q] = v
        if chain:
            sub = nx.Graph()
            sub.add_nodes_from(chain)
            sub.add_edges_from((q, w) for q in chain for w in adjacency[q] if owner.get(w) == v)
            assert nx.is_connected(sub), f"chain {v} is not connected"
    for u, v in edges:
        if u == v:
            assert chains[u], f"variable {u} has no chain"
        else:
            assert any(owner.get(w) == v for q in chains[u] for w in adjacency[q]), \
                f"no coupler between the chains of {u} and {v}"
