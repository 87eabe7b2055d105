// The graph conversion record.
#include "libvek/result/graph_conversion.hpp"

namespace libvek {
namespace {

// Counts an element once for each chain it appears in, so chains of 2, 3 and 1 elements give 6; no
// chains give 0.
std::uint64_t TotalChainLength(const Chains& chains) {
    std::uint64_t total = 0;
    for (const Chain& chain : chains) total += chain.size();
    return total;
}

}  // namespace

// The variable count reads the chains member because chains_ has been moved from by then. Members
// initialise in declaration order, so chains must stay declared before num_variables.
GraphConversion::GraphConversion(EdgeList&& edges, PhysicalGraphView graph, Chains&& chains_, Poly&& embedded,
                                 PerSolveLists<Values>&& physical_values, PerSolveLists<double>&& fractions)
    : src_graph(std::make_shared<const EdgeList>(std::move(edges))),
      dst_graph(graph),
      chains(std::make_shared<const Chains>(std::move(chains_))),
      poly(std::make_shared<const Poly>(std::move(embedded))),
      values_list(std::move(physical_values)),
      chain_break_fractions(std::move(fractions)),
      num_variables(TotalChainLength(*chains)) {}

// Only the two per-solve lists are narrowed to the given solve; the graph, chains and polynomial
// are shared by pointer with this record.
GraphConversion GraphConversion::SplitSolve(std::size_t solve) const {
    GraphConversion one;
    one.values_list = values_list.SplitSolve(solve);
    one.chain_break_fractions = chain_break_fractions.SplitSolve(solve);
    one.src_graph = src_graph;
    one.dst_graph = dst_graph;
    one.chains = chains;
    one.poly = poly;
    one.num_variables = TotalChainLength(*chains);
    return one;
}

}  // namespace libvek
