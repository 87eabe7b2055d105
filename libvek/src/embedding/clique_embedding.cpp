// The clique step: the King's layout, and the dispatch by graph family.
#include "libvek/embedding/clique_embedding.hpp"

#include <atomic>
#include <stdexcept>

#include <fmt/format.h>

#include "libvek/embedding/embed_graph.hpp"

namespace libvek::detail {
namespace {

// Finds a chain of physical nodes for each of n logical variables so that the variables can all be
// coupled to one another. RunCliqueEmbedding refuses unsupported graph types and short shapes,
// then either computes the King's layout from the shape or calls the search held in
// installed_search. That process-wide pointer has to be set through SetTopologyCliqueSearch before
// a Chimera, Pegasus or Zephyr graph can be embedded. On both routes an empty result throws
// CliqueEmbeddingError, and other results must pass CheckChains.
std::atomic<TopologyCliqueSearch> installed_search{nullptr};

std::size_t ShapeValuesNeeded(GraphType type) noexcept {
    switch (type) {
        case GraphType::Chimera: return 3;
        case GraphType::Kings:
        case GraphType::Zephyr: return 2;
        // Pegasus ends here; RunCliqueEmbedding has refused the remaining types before it asks.
        default: return 1;
    }
}

}  // namespace

void SetTopologyCliqueSearch(TopologyCliqueSearch search) noexcept { installed_search.store(search); }

Chains KingsCliqueEmbedding(std::uint32_t n, PhysicalGraphView graph) {
    const std::uint64_t rows = graph.shape[0];
    const std::uint64_t width = graph.shape[1];
    // n = 1 and n = 2 take nodes 0 and 1; from 3 on the layout spans n - 1 rows and columns.
    const bool fits = n < 3 ? std::uint64_t{n} <= rows * width : n - 1 <= rows && n - 1 <= width;
    if (n == 0 || !fits) return {};
    if (n == 1) return {{0}};
    if (n == 2) return {{0}, {1}};

    const auto id = [width](std::uint64_t row, std::uint64_t column) {
        return static_cast<std::uint32_t>(row * width + column);
    };
    // From here n is at least 3, so the unsigned n - 2 cannot wrap.
    const std::int64_t last_column = n - 2;
    Chains chains(n);
    for (std::int64_t c = 0; c <= last_column; ++c) chains[0].push_back(id(0, static_cast<std::uint64_t>(c)));
    for (std::uint32_t k = 1; k < n; ++k) {
        Chain& chain = chains[k];
        chain.reserve(n - 2);
        std::int64_t column = k - 1;
        std::int64_t direction = (k % 2 == 1) ? 1 : -1;
        for (std::uint64_t row = 1; row <= n - 2; ++row) {
            chain.push_back(id(row, static_cast<std::uint64_t>(column)));
            const std::int64_t next = column + direction;
            // At the border a chain keeps its column for one row and turns. For n = 4, chain 3
            // holds (1, 2) and (2, 2), while chain 1 goes from (1, 0) to (2, 1) and so ends up
            // beside it.
            if (next < 0 || next > last_column) {
                direction = -direction;
            } else {
                column = next;
            }
        }
    }
    return chains;
}

Chains RunCliqueEmbedding(PhysicalGraphView graph, std::uint32_t n) {
    if (graph.type != GraphType::Kings && graph.type != GraphType::Chimera && graph.type != GraphType::Pegasus &&
        graph.type != GraphType::Zephyr) {
        throw std::runtime_error("not supported graph type for embedding");
    }
    const std::size_t needed = ShapeValuesNeeded(graph.type);
    // Has to come before the layout, which reads shape[0] and shape[1] unchecked.
    if (graph.shape.size() < needed) {
        throw std::invalid_argument(fmt::format("a {} graph needs {} shape values, but its shape has {}",
                                                GraphTypeName(graph.type), needed, graph.shape.size()));
    }
    Chains chains;
    if (graph.type == GraphType::Kings) {
        chains = KingsCliqueEmbedding(n, graph);
    } else {
        // Loaded once, so the null test and the call see the same pointer even if another thread
        // installs a search in between.
        const TopologyCliqueSearch search = installed_search.load();
        if (search == nullptr) {
            throw std::runtime_error(fmt::format("clique embedding into a {} graph needs the Python packages "
                                                 "minorminer and dwave-graphs",
                                                 GraphTypeName(graph.type)));
        }
        chains = search(n, graph);
    }
    if (chains.empty()) throw CliqueEmbeddingError();
    CheckChains(chains, graph);
    return chains;
}

}  // namespace libvek::detail
