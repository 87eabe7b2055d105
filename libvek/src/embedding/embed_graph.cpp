// The embedding dispatch by method, the chain check, and the embedding of a whole problem.
#include "libvek/embedding/embed_graph.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "libvek/embedding/clique_embedding.hpp"
#include "libvek/embedding/embed_poly.hpp"
#include "libvek/embedding/minor_embedding.hpp"
#include "libvek/runtime/thread_pool.hpp"

namespace libvek {
namespace detail {
namespace {

std::uint64_t TotalChainLength(const Chains& chains) noexcept {
    std::uint64_t total = 0;
    for (const Chain& chain : chains) total += chain.size();
    return total;
}

Chains CliqueThenMinor(const EdgeList& edges, std::uint32_t n, PhysicalGraphView graph, Seconds timeout) {
    try {
        return RunCliqueEmbedding(graph, n);
    } catch (const CliqueEmbeddingError&) {
    }
    try {
        return RunMinorEmbedding(edges, graph, n, timeout);
    } catch (const MinorEmbeddingError&) {
        throw std::runtime_error(BothEmbeddingsFailedMessage);
    }
}

Chains CliqueAndMinor(const EdgeList& edges, std::uint32_t n, PhysicalGraphView graph, Seconds timeout) {
    const auto minor_step = [&] { return RunMinorEmbedding(edges, graph, n, timeout); };
    std::optional<Chains> clique;
    std::optional<Chains> minor;
    const auto take_minor = [&](auto&& run) {
        try {
            minor = run();
        } catch (const MinorEmbeddingError&) {
        }
    };
    if (IsPoolWorker()) {
        // A pool task that queued the minor search and waited for it could wait for ever when every
        // worker does the same, so a worker runs both searches itself.
        try {
            clique = RunCliqueEmbedding(graph, n);
        } catch (const CliqueEmbeddingError&) {
        }
        take_minor(minor_step);
    } else {
        auto future = GlobalThreadPool().submit(minor_step);
        try {
            clique = RunCliqueEmbedding(graph, n);
        } catch (const CliqueEmbeddingError&) {
        } catch (...) {
            // The task reads the caller's edges and graph: it must end before they can go.
            future.wait();
            throw;
        }
        take_minor([&] { return future.get(); });
    }
    if (!minor && !clique) throw std::runtime_error(BothEmbeddingsFailedMessage);
    if (!minor) return std::move(*clique);
    if (!clique || minor->empty()) return std::move(*minor);
    return TotalChainLength(*clique) < TotalChainLength(*minor) ? std::move(*clique) : std::move(*minor);
}

EmbeddedProblem EmbedOverEdges(const Poly& poly, EdgeList edges, std::uint32_t n,
                               const GraphEmbeddingParameters& parameters, PhysicalGraphView graph) {
    EmbeddedProblem problem;
    problem.edges = std::move(edges);
    if (n > 0) {
        problem.chains = EmbedGraph(problem.edges, n, graph, parameters.embedding_method,
                                    Seconds(parameters.embedding_timeout));
    }
    problem.poly = EmbedPoly(poly, problem.chains, parameters.chain_strength, 1.0, graph);
    return problem;
}

[[noreturn]] void ThrowInvalidChains(const std::string& reason) {
    throw std::runtime_error("invalid embedding: " + reason);
}

}  // namespace

Chains EmbedGraph(const EdgeList& edges, std::uint32_t n, PhysicalGraphView graph, EmbeddingMethod method,
                  Seconds timeout) {
    switch (method) {
        case EmbeddingMethod::Minor: return RunMinorEmbedding(edges, graph, n, timeout);
        case EmbeddingMethod::Clique: return RunCliqueEmbedding(graph, n);
        case EmbeddingMethod::Parallel: return CliqueAndMinor(edges, n, graph, timeout);
        default: return CliqueThenMinor(edges, n, graph, timeout);
    }
}

void CheckChains(const Chains& chains, PhysicalGraphView graph) {
    constexpr std::uint32_t NoOwner = std::numeric_limits<std::uint32_t>::max();
    const std::size_t node_count = graph.adjacency.size();
    std::vector<bool> working(node_count, false);
    for (std::uint32_t v : graph.nodes) {
        if (v < node_count) working[v] = true;
    }
    std::vector<std::uint32_t> owner(node_count, NoOwner);
    for (std::uint32_t i = 0; i < chains.size(); ++i) {
        for (std::uint32_t p : chains[i]) {
            if (p >= node_count || !working[p]) {
                ThrowInvalidChains(fmt::format("chain {} holds node {}, which is not a working node of the graph", i, p));
            }
            if (owner[p] != NoOwner) {
                ThrowInvalidChains(fmt::format("node {} belongs to chain {} and chain {}", p, owner[p], i));
            }
            owner[p] = i;
        }
    }
    // Each chain is searched from its first node over the couplers between its own nodes.
    std::vector<std::uint32_t> stack;
    std::vector<bool> reached(node_count, false);
    for (std::uint32_t i = 0; i < chains.size(); ++i) {
        const Chain& chain = chains[i];
        if (chain.size() < 2) continue;
        std::size_t count = 1;
        stack.assign(1, chain.front());
        reached[chain.front()] = true;
        while (!stack.empty()) {
            const std::uint32_t p = stack.back();
            stack.pop_back();
            for (std::uint32_t q : graph.adjacency[p]) {
                if (q < node_count && owner[q] == i && !reached[q]) {
                    reached[q] = true;
                    ++count;
                    stack.push_back(q);
                }
            }
        }
        if (count != chain.size()) ThrowInvalidChains(fmt::format("chain {} is not connected in the graph", i));
    }
}

EmbeddedProblem EmbedModelGraph(const Poly& objective, std::uint32_t variable_count,
                                const GraphEmbeddingParameters& parameters, PhysicalGraphView graph) {
    return EmbedOverEdges(objective, ToEdges(objective), variable_count, parameters, graph);
}

}  // namespace detail

EmbeddedProblem Embed(const Poly& poly, PhysicalGraphView graph, EmbeddingMethod method, Seconds timeout,
                      double chain_strength) {
    EdgeList edges = ToEdges(poly);
    std::uint32_t logical_count = 0;
    for (const auto& [u, v] : edges) logical_count = std::max({logical_count, u + 1, v + 1});
    return detail::EmbedOverEdges(poly, std::move(edges), logical_count, {method, timeout.count(), chain_strength},
                                  graph);
}

}  // namespace libvek
