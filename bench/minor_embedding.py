"""Minor-embedding benchmark.

Embeds the complete graphs K_20 and K_40 and a random 3-regular graph of 200 nodes into the
ideal Pegasus(16) graph with orvane.embed(..., "Minor") and with minorminer.find_embedding called
from Python, in the same run (the runs interleaved), and prints per problem the success rate, the median time, the
chain-length statistics (mean and longest chain, qubits used) and the time ratio.

minorminer runs twice: with its own defaults (one thread, chainlength_patience=10), and with the
options orvane sets (threads as orvane uses them, chainlength_patience=2).

Usage: python bench/minor_embedding.py [--runs R] [--timeout SECONDS] [--seed S]
"""

import argparse
import statistics
import time

import dwave.graphs as dg
import minorminer
import networkx as nx

import orvane


def problems(seed):
    yield "K_20", nx.complete_graph(20)
    yield "K_40", nx.complete_graph(40)
    yield "3-regular(200)", nx.random_regular_graph(3, 200, seed=seed)


def as_poly(graph):
    gen = orvane.VariableGenerator()
    q = gen.array("Binary", graph.number_of_nodes())
    return orvane.sum([q[u] * q[v] for u, v in graph.edges])


def orvane_graph(target):
    nodes = sorted(target.nodes)
    edges = sorted((min(u, v), max(u, v)) for u, v in target.edges)
    # Pegasus = 3 in the graph type enumeration.
    return orvane._testing.make_graph(3, [16], max(nodes) + 1, nodes, edges)


def chain_stats(chains):
    lengths = [len(c) for c in chains]
    return statistics.mean(lengths), max(lengths), sum(lengths)


def is_valid(source, target, chains):
    """Chains disjoint and connected; every source edge has a coupler between its chains."""
    owner = {}
    for v, chain in chains.items():
        for q in chain:
            if q in owner:
                return False
            owner[q] = v
        if not chain or not nx.is_connected(target.subgraph(chain)):
            return False
    return all(any(owner.get(w) == v for q in chains[u] for w in target[q]) for u, v in source.edges)


def run_orvane(source, poly, graph, target, timeout):
    start = time.perf_counter()
    try:
        _, chains, _ = orvane.embed(poly, graph, "Minor", timeout)
    except RuntimeError:
        return time.perf_counter() - start, None
    elapsed = time.perf_counter() - start
    chains = {v: [int(q) for q in c] for v, c in enumerate(chains)}
    assert is_valid(source, target, chains), "orvane returned an invalid embedding"
    return elapsed, chains


def run_minorminer(source, target, timeout, **options):
    start = time.perf_counter()
    chains = minorminer.find_embedding(list(source.edges), list(target.edges), timeout=timeout, **options)
    elapsed = time.perf_counter() - start
    if not chains or len(chains) < source.number_of_nodes():
        return elapsed, None
    assert is_valid(source, target, chains), "minorminer returned an invalid embedding"
    return elapsed, chains


def summary(results):
    times = [t for t, _ in results]
    found = [c for _, c in results if c is not None]
    line = {"success": f"{len(found)}/{len(results)}", "time": statistics.median(times)}
    if found:
        stats = [chain_stats(list(c.values())) for c in found]
        line["mean"] = statistics.mean(s[0] for s in stats)
        line["max"] = max(s[1] for s in stats)
        line["qubits"] = statistics.mean(s[2] for s in stats)
    return line


def show(label, line, baseline=None):
    text = f"  {label:<28} success {line['success']:>5}  median {line['time']:8.3f} s"
    if "mean" in line:
        text += f"  chain mean {line['mean']:5.2f} max {line['max']:3d} qubits {line['qubits']:7.1f}"
    if baseline is not None:
        text += f"  time ratio {line['time'] / baseline['time']:5.2f}"
    print(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    target = dg.pegasus_graph(16)
    graph = orvane_graph(target)
    threads = orvane._testing.minor_search_threads()
    print(f"target Pegasus(16): {target.number_of_nodes()} qubits, {target.number_of_edges()} couplers; "
          f"orvane search threads: {threads}; {args.runs} runs each")
    for name, source in problems(args.seed):
        poly = as_poly(source)
        print(f"{name}: {source.number_of_nodes()} nodes, {source.number_of_edges()} edges")
        # Interleaved, so that a change of machine load hits all three alike.
        runs = {"mine": [], "default": [], "same": []}
        for _ in range(args.runs):
            runs["default"].append(run_minorminer(source, target, args.timeout))
            runs["same"].append(run_minorminer(source, target, args.timeout, threads=threads,
                                               chainlength_patience=2))
            runs["mine"].append(run_orvane(source, poly, graph, target, args.timeout))
        mine, default, same = (summary(runs[k]) for k in ("mine", "default", "same"))
        show("minorminer (defaults)", default)
        show(f"minorminer (threads={threads}, patience=2)", same)
        show("orvane.embed", mine, default)
        ratio = mine["time"] / same["time"]
        print(f"  {'orvane / minorminer same options':<28} time ratio {ratio:5.2f}")


if __name__ == "__main__":
    main()
