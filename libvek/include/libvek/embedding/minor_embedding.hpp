// Minor embedding through minorminer's find_embedding heuristic: any logical graph, one
// connected chain per variable, every logical edge matched by a coupler between its two chains.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "libvek/embedding/edge_list.hpp"
#include "libvek/embedding/embed_graph.hpp"
#include "libvek/embedding/physical_graph.hpp"

namespace libvek {

// The library's answer: one chain per logical id from 0 to the largest id of the edges, or none
// when it found no embedding (or the edge list is empty). A time-out that is not above zero
// throws std::invalid_argument "timeout must be positive". The search runs as a polling call: on a
// worker thread of its own (and up to MinorSearchThreads() threads of the library's) while the
// calling thread waits without the interpreter lock; Ctrl-C stops it and throws KeyboardInterrupt.
// The library checks the time-out (and Ctrl-C) after every chain and while it searches, so the
// search ends soon after the time-out; building its graphs before that is not counted.
std::vector<std::vector<int>> MinorEmbedding(const EdgeList& logical, std::span<const Edge> couplers,
                                             Seconds timeout);

// The smaller of the thread limit and the pool's thread count, from 1 to 8.
std::uint32_t MinorSearchThreads() noexcept;

namespace detail {

// The minor step of EmbedGraph: exactly n chains (surplus dropped, missing ones empty), checked
// with CheckChains; MinorEmbeddingError when the library found nothing.
Chains RunMinorEmbedding(const EdgeList& logical, PhysicalGraphView graph, std::uint32_t n, Seconds timeout);

}  // namespace detail
}  // namespace libvek
