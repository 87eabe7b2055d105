"""Generates the static arrays of the three built-in D-Wave solver graphs.

Each graph starts from the ideal topology of its family (dwave.graphs: Zephyr(12, 4), Pegasus(16)
fabric only) and loses a fixed, seeded choice of qubits and couplers until it has the counts of
the real solver: working qubits, couplers and the range of qubit degrees. The choice keeps
the qubits and couplers that the library's tests name (the first ids, the couplers of the first
working qubit), keeps every qubit's degree inside the range, reaches both ends of the range, and
keeps the graph connected. The output is one C++ source per graph under
libvek/src/embedding/builtin_graphs/, plain uint32 arrays in read-only static data.

Usage: python scripts/generate_solver_graphs.py [--check]
  --check  regenerate in memory and fail when a committed source differs.
"""

import argparse
import pathlib
import random
import sys
from dataclasses import dataclass, field

import dwave.graphs as dg
import networkx as nx

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT_DIR = ROOT / "libvek" / "src" / "embedding" / "builtin_graphs"


@dataclass
class Target:
    function: str         # C++ function that returns the view
    key: str              # solver identity, for the file comment
    family: str           # "zephyr" or "pegasus"
    shape: tuple
    num_ids: int          # node ids of the whole topology
    nodes: int            # working qubits
    edges: int            # working couplers
    min_degree: int
    max_degree: int
    seed: int
    absent: tuple = ()     # ids that must not work
    present: tuple = ()    # ids that must work
    fixed_hubs: tuple = ()  # qubits whose every ideal coupler must stay
    # Qubits removed per pick are drawn among this many random candidates, the lowest degree
    # winning: more candidates remove more boundary qubits, so fewer couplers go with them.
    candidates_per_pick: int = 1
    file: str = field(default="")


TARGETS = [
    Target("Advantage2System1Graph", "Advantage2_system1;graph_id=010c30e58c", "zephyr", (12, 4), 4800,
           4577, 41514, 8, 20, seed=1, absent=(21,), present=tuple(range(21)), fixed_hubs=(0,),
           file="advantage2_system1.cpp"),
    Target("AdvantageSystem6Graph", "Advantage_system6;graph_id=01dae5a273", "pegasus", (16,), 5760,
           5612, 40088, 3, 15, seed=6, fixed_hubs=(30,), candidates_per_pick=3,
           file="advantage_system6.cpp"),
    Target("AdvantageSystem4Graph", "Advantage_system4;graph_id=01d07086e1", "pegasus", (16,), 5760,
           5627, 40279, 6, 15, seed=4, fixed_hubs=(30,), file="advantage_system4.cpp"),
]


def ideal_graph(target):
    if target.family == "zephyr":
        return dg.zephyr_graph(*target.shape)
    return dg.pegasus_graph(*target.shape, fabric_only=True)


def derive(target, seed):
    """The working graph for one seed, or None when this seed cannot meet the counts."""
    rng = random.Random(seed)
    g = ideal_graph(target)
    assert max(g.nodes) < target.num_ids
    protected_nodes = set(target.present)
    protected_edges = set()
    for hub in target.fixed_hubs:
        protected_nodes.add(hub)
        protected_nodes.update(g[hub])
        protected_edges.update((min(hub, v), max(hub, v)) for v in g[hub])
    for v in target.absent:
        g.remove_node(v)

    def removable_node(v):
        return v not in protected_nodes and all(g.degree(w) > target.min_degree for w in g[v])

    order = sorted(g.nodes)
    while g.number_of_nodes() > target.nodes:
        picks = [order[rng.randrange(len(order))] for _ in range(target.candidates_per_pick)]
        picks = [v for v in picks if v in g and removable_node(v)]
        if not picks:
            continue
        g.remove_node(min(picks, key=lambda v: (g.degree(v), v)))
    if g.number_of_edges() < target.edges:
        return None

    def removable_edge(a, b):
        return ((min(a, b), max(a, b)) not in protected_edges and g.degree(a) > target.min_degree
                and g.degree(b) > target.min_degree)

    # One qubit comes down to the lowest degree of the range, unless one already sits there.
    if min(d for _, d in g.degree()) > target.min_degree:
        low = sorted((v for v in g.nodes if v not in protected_nodes), key=lambda v: (g.degree(v), v))
        for v in low:
            cut = [w for w in sorted(g[v]) if removable_edge(v, w)]
            if len(cut) >= g.degree(v) - target.min_degree:
                excess = g.degree(v) - target.min_degree
                if g.number_of_edges() - excess < target.edges:
                    return None
                for w in cut[:excess]:
                    g.remove_edge(v, w)
                break
    edges = sorted((min(a, b), max(a, b)) for a, b in g.edges)
    while g.number_of_edges() > target.edges:
        a, b = edges[rng.randrange(len(edges))]
        if g.has_edge(a, b) and removable_edge(a, b):
            g.remove_edge(a, b)

    degrees = [d for _, d in g.degree()]
    if min(degrees) != target.min_degree or max(degrees) != target.max_degree:
        return None
    if not nx.is_connected(g):
        return None
    return g


def build(target):
    for seed in range(target.seed, target.seed + 1000):
        g = derive(target, seed)
        if g is not None:
            return g
    raise SystemExit(f"no seed gives the counts of {target.key}")


def check_facts(target, nodes, edges, adjacency):
    assert len(nodes) == target.nodes and len(edges) == target.edges, target.key
    assert len(adjacency) == target.num_ids
    assert sum(1 for a in adjacency if not a) == target.num_ids - target.nodes
    assert all(v not in nodes for v in target.absent)
    degrees = [len(a) for a in adjacency if a]
    assert min(degrees) == target.min_degree and max(degrees) == target.max_degree
    for hub in target.fixed_hubs:
        assert edges[: len(adjacency[hub])] == [(hub, v) for v in adjacency[hub]]


def numbers(values, per_line=16, indent="    "):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append(indent + ", ".join(values[i:i + per_line]) + ",")
    return "\n".join(lines)


def render(target, g):
    nodes = sorted(g.nodes)
    edges = sorted((min(a, b), max(a, b)) for a, b in g.edges)
    adjacency = [sorted(g[v]) if v in g else [] for v in range(target.num_ids)]
    check_facts(target, nodes, edges, adjacency)

    offsets, neighbours = [], []
    for lst in adjacency:
        offsets.append((len(neighbours), len(lst)))
        neighbours.extend(lst)
    spans = [f"{{kNeighbours + {o}, {n}}}" if n else "{}" for o, n in offsets]
    degrees = [len(a) for a in adjacency if a]
    return f"""\
// Generated by scripts/generate_solver_graphs.py; do not edit.
//
// {target.key}: {target.family.capitalize()}{target.shape}, {len(nodes)} working qubits of {target.num_ids} ids,
// {len(edges)} couplers, qubit degrees {min(degrees)} to {max(degrees)}.
#include <cstdint>
#include <span>
#include <utility>

#include "builtin_graphs.hpp"

namespace libvek::detail {{
namespace {{

constexpr std::uint32_t kShape[] = {{{", ".join(map(str, target.shape))}}};

constexpr std::uint32_t kNodes[] = {{
{numbers([str(v) for v in nodes])}
}};

constexpr std::pair<std::uint32_t, std::uint32_t> kEdges[] = {{
{numbers([f"{{{a}, {b}}}" for a, b in edges], per_line=8)}
}};

constexpr std::uint32_t kNeighbours[] = {{
{numbers([str(v) for v in neighbours])}
}};

// One (pointer, length) per node id; absent qubits have none.
constexpr std::span<const std::uint32_t> kAdjacency[] = {{
{numbers(spans, per_line=6)}
}};

}}  // namespace

PhysicalGraphView {target.function}() noexcept {{
    return {{GraphType::{target.family.capitalize()}, kShape, kNodes, kEdges, kAdjacency}};
}}

}}  // namespace libvek::detail
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    stale = []
    for target in TARGETS:
        text = render(target, build(target))
        path = OUT_DIR / target.file
        if args.check:
            if not path.exists() or path.read_text() != text:
                stale.append(path)
        else:
            path.write_text(text)
            print(f"wrote {path.relative_to(ROOT)}")
    if stale:
        sys.exit("out of date: " + ", ".join(str(p.relative_to(ROOT)) for p in stale))


if __name__ == "__main__":
    main()
