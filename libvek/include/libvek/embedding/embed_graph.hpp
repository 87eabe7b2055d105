// The one entry of every embedding search: chains for a logical graph on a hardware graph by the
// chosen method, the errors through which the searches report that they found nothing, the
// check that every chain set passes before use, and the embedding of a whole problem (edge list,
// chains and physical polynomial) that the embedding clients run before they send it.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "libvek/embedding/edge_list.hpp"
#include "libvek/embedding/embedding_method.hpp"
#include "libvek/embedding/physical_graph.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek {

using Seconds = std::chrono::duration<double>;

inline constexpr const char* MinorEmbeddingFailedMessage =
    "minor embedding failed: the problem size may be too large to embed in the target graph";
inline constexpr const char* CliqueEmbeddingFailedMessage =
    "clique embedding failed: the problem size may be too large to embed in the target graph";
inline constexpr const char* BothEmbeddingsFailedMessage =
    "both clique and minor embeddings failed: the problem size may be too large to embed in the target graph";

// The minor search found nothing. Any other error of a search is of another class and never
// taken for this one.
class MinorEmbeddingError : public std::runtime_error {
public:
    MinorEmbeddingError() : std::runtime_error(MinorEmbeddingFailedMessage) {}
};

// The clique construction placed nothing.
class CliqueEmbeddingError : public std::runtime_error {
public:
    CliqueEmbeddingError() : std::runtime_error(CliqueEmbeddingFailedMessage) {}
};

// Chains with exactly n entries for the logical graph `edges` (self-loops included) by `method`:
// Minor and Clique run one search and let its errors through; Default runs the clique search
// and the minor search when it found nothing; Parallel runs the minor search as a pool task
// (inline when the caller is a pool worker) while the clique search runs here, and keeps the
// result with the smaller total chain length, the minor one on a tie. Default and Parallel throw
// std::runtime_error BothEmbeddingsFailedMessage when neither search found anything. The time-out
// bounds the minor search only. The clique searches of the D-Wave families call into Python and
// need the interpreter lock on the calling thread.
Chains EmbedGraph(const EdgeList& edges, std::uint32_t n, PhysicalGraphView graph, EmbeddingMethod method,
                  Seconds timeout);

// Refuses chains that cannot be used on the graph, with std::runtime_error "invalid embedding: "
// and the reason: a node that is not a working node of the graph, a node in two chains, or a
// chain whose nodes are not connected by the graph's couplers. Empty chains pass.
void CheckChains(const Chains& chains, PhysicalGraphView graph);

// A problem carried onto a hardware graph: the logical edge list, the chains (one per logical
// variable) and the polynomial over the physical nodes.
struct EmbeddedProblem {
    EdgeList edges;
    Chains chains;
    Poly poly;
};

// The embedding of a polynomial by hand: chains for one more variable than the largest id of its
// edge list (none, and no search, when it has neither linear nor quadratic terms), then the
// physical polynomial with `chain_strength` and a minimum strength of 1.
EmbeddedProblem Embed(const Poly& poly, PhysicalGraphView graph, EmbeddingMethod method, Seconds timeout,
                      double chain_strength);

// The embedding step of the D-Wave sampler and Hitachi clients: the objective's edge list, chains
// for `variable_count` variables (none, and no search, when it is 0) and the physical polynomial.
EmbeddedProblem EmbedModelGraph(const Poly& objective, std::uint32_t variable_count,
                                const GraphEmbeddingParameters& parameters, PhysicalGraphView graph);

}  // namespace libvek
