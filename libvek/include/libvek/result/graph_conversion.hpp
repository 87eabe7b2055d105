// The record of the one graph embedding of a solve case (the D-Wave sampler and Hitachi kinds):
// the logical edge list, the physical graph, the chains, the embedded polynomial, and per solve
// the physical assignment and the chain-break fraction of every sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "libvek/embedding/edge_list.hpp"
#include "libvek/embedding/embed_graph.hpp"
#include "libvek/embedding/physical_graph.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/values.hpp"
#include "libvek/result/flattenable_list.hpp"

namespace libvek {

// Nothing changes after construction but the selection of the two lists, which the owning result
// sets. Copies share the edge list, the chains, the polynomial and the per-solve lists; the graph
// view points at storage that lives until exit.
class GraphConversion {
public:
    std::shared_ptr<const EdgeList> src_graph;
    PhysicalGraphView dst_graph;
    std::shared_ptr<const Chains> chains;
    std::shared_ptr<const Poly> poly;
    FlattenableList<Values> values_list;
    FlattenableList<double> chain_break_fractions;
    std::uint64_t num_variables = 0;  // the total length of the chains

    GraphConversion(EdgeList&& edges, PhysicalGraphView graph, Chains&& chains_, Poly&& embedded,
                    PerSolveLists<Values>&& physical_values, PerSolveLists<double>&& fractions);
    // From the embedding step of a solve.
    GraphConversion(EmbeddedProblem&& problem, PhysicalGraphView graph, PerSolveLists<Values>&& physical_values,
                    PerSolveLists<double>&& fractions)
        : GraphConversion(std::move(problem.edges), graph, std::move(problem.chains), std::move(problem.poly),
                          std::move(physical_values), std::move(fractions)) {}

    GraphConversion SplitSolve(std::size_t solve) const;

private:
    GraphConversion() = default;
};

}  // namespace libvek
