// The physical side of an embedding: a binary or Ising polynomial of degree at most two
// rewritten over the nodes of a hardware graph, each logical coefficient spread over the nodes or
// couplers that stand for it, and every coupler inside a chain given a chain coupling.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "libvek/embedding/edge_list.hpp"
#include "libvek/embedding/physical_graph.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/symbols.hpp"

namespace libvek {

namespace detail {

inline constexpr const char* InvalidEmbeddingMapMessage = "map does not have a valid mapping for the input polynomial";

struct ChainPairHash {
    using is_avalanching = void;
    std::uint64_t operator()(const Edge& key) const noexcept { return HashPair(key.first, key.second); }
};

// For chains i and j, the physical couplers (a, b) with a in chain i and b in chain j, in the
// order found; the entry (i, i) lists the couplers inside chain i, each once from either end.
using ChainEdgeMap = boost::unordered_flat_map<Edge, std::vector<Edge>, ChainPairHash>;

// Walks every chain's nodes in order and their adjacency lists in order. A chain node with no
// adjacency entry throws std::invalid_argument with InvalidEmbeddingMapMessage. A node listed in
// several chains counts for the last of them.
ChainEdgeMap BuildChainEdgeMap(const Chains& chains, PhysicalGraphView graph);

}  // namespace detail

// The polynomial over physical node ids (variable p is node p, over an allocator of its own, in
// the input's variable type) with the chain strength max(min_chain_strength,
// chain_strength * sqrt(Q / n)), Q the sum of the squared quadratic coefficients and n the chain
// count. Throws std::invalid_argument "poly must be a quadratic polynomial only in binary or Ising
// variables", or InvalidEmbeddingMapMessage when a chain node is outside the graph, a linear
// term's variable has no chain or a quadratic term's chains share no coupler.
Poly EmbedPoly(const Poly& poly, const Chains& chains, double chain_strength, double min_chain_strength,
               PhysicalGraphView graph);

}  // namespace libvek
