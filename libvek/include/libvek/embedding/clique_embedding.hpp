// Clique embeddings: n variables placed so that every two chains share a coupler, whatever the
// logical edges. King's graphs use the system's own layout; Chimera, Pegasus and Zephyr graphs use
// the search of the Python packages, which the module installs.
#pragma once

#include <cstdint>

#include "libvek/embedding/edge_list.hpp"
#include "libvek/embedding/physical_graph.hpp"

namespace libvek {

// Chains for n variables on a Chimera, Pegasus or Zephyr graph, or none when no clique of that
// size fits.
using TopologyCliqueSearch = Chains (*)(std::uint32_t n, PhysicalGraphView graph);
void SetTopologyCliqueSearch(TopologyCliqueSearch search) noexcept;

// The King's layout: row 0 for chain 0 and one zig-zag column walk per other chain over rows 1 to
// n - 2, so it needs n - 1 rows and n - 1 columns (one node for n = 1, two for n = 2); no
// chains when the grid is smaller.
Chains KingsCliqueEmbedding(std::uint32_t n, PhysicalGraphView graph);

namespace detail {

// The clique step of EmbedGraph: n chains checked with CheckChains; CliqueEmbeddingError when the
// construction placed nothing; std::runtime_error "not supported graph type for embedding" for
// Complete and Unknown graphs; std::invalid_argument for a shape with too few values.
Chains RunCliqueEmbedding(PhysicalGraphView graph, std::uint32_t n);

}  // namespace detail
}  // namespace libvek
