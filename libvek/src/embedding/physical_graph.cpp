// Graph type names, the owning graph record and the process-wide graph cache.
#include "libvek/embedding/physical_graph.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace libvek {
namespace {

// Holds the graph description that the embedding code reads, and a process-wide cache of such
// graphs by key. A PhysicalGraph is validated once, in its constructor, whether it is built
// directly or through FromEdges. The cache functions share one mutex-guarded map and hand out
// views of the stored graphs, so stored entries must stay in place; nothing here erases or
// replaces them.
constexpr std::array<std::string_view, 6> GraphTypeNames{"Unknown", "Complete", "Kings", "Chimera", "Pegasus",
                                                         "Zephyr"};

void CheckId(const char* what, std::uint32_t id, std::size_t node_count) {
    if (id >= node_count) {
        throw std::out_of_range(
            fmt::format("{} {} is out of range for a graph of {} node ids", what, id, node_count));
    }
}

}  // namespace

std::string_view GraphTypeName(GraphType type) noexcept {
    // The enum values start at -1, so adding 1 gives the index: -1 maps to the first name. Values
    // outside the table give an empty view.
    const auto index = static_cast<std::int64_t>(type) + 1;
    if (index < 0 || index >= static_cast<std::int64_t>(GraphTypeNames.size())) return {};
    return GraphTypeNames[static_cast<std::size_t>(index)];
}

// The adjacency size defines the range of valid ids; an id at or beyond it throws out_of_range, so
// no object results.
PhysicalGraph::PhysicalGraph(GraphType type, std::vector<std::uint32_t> shape, std::vector<std::uint32_t> nodes,
                             std::vector<Edge> edges, std::vector<std::vector<std::uint32_t>> adjacency)
    : type_(type),
      shape_(std::move(shape)),
      nodes_(std::move(nodes)),
      edges_(std::move(edges)),
      adjacency_(std::move(adjacency)) {
    const std::size_t n = adjacency_.size();
    for (std::uint32_t v : nodes_) CheckId("node", v, n);
    for (const auto& [u, v] : edges_) {
        CheckId("edge end", u, n);
        CheckId("edge end", v, n);
    }
    for (const auto& list : adjacency_) {
        for (std::uint32_t v : list) CheckId("neighbour", v, n);
    }
    adjacency_views_.reserve(n);
    // Built from the member, since the parameter has been moved from and is empty.
    for (const auto& list : adjacency_) adjacency_views_.emplace_back(list);
}

PhysicalGraph PhysicalGraph::FromEdges(GraphType type, std::vector<std::uint32_t> shape, std::uint32_t node_count,
                                       std::vector<std::uint32_t> nodes, std::vector<Edge> edges) {
    std::vector<std::vector<std::uint32_t>> adjacency(node_count);
    for (const auto& [u, v] : edges) {
        CheckId("edge end", u, node_count);
        CheckId("edge end", v, node_count);
        // Self-loops and repeats stay in the stored edges but not in the adjacency: (0, 1), (1,
        // 0), (2, 2) over three nodes give the lists {1}, {0} and {}.
        if (u == v) continue;
        adjacency[u].push_back(v);
        adjacency[v].push_back(u);
    }
    for (auto& list : adjacency) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    return PhysicalGraph(type, std::move(shape), std::move(nodes), std::move(edges), std::move(adjacency));
}

namespace detail {

namespace {

struct GuardedGraphCache {
    std::mutex mutex;
    PhysicalGraphCacheMap graphs;
};

GuardedGraphCache& Cache() {
    static GuardedGraphCache cache;
    return cache;
}

}  // namespace

// build runs under the lock, and only for a missing key, so concurrent callers build a graph once.
// It must not call the cache functions itself, because the mutex is not recursive. If it throws,
// nothing is stored.
PhysicalGraphView FindOrCacheGraph(std::string key, const std::function<PhysicalGraph()>& build) {
    GuardedGraphCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    if (const auto it = cache.graphs.find(key); it != cache.graphs.end()) return it->second.View();
    return cache.graphs.try_emplace(std::move(key), build()).first->second.View();
}

}  // namespace detail

std::optional<PhysicalGraphView> FindCachedGraph(std::string_view key) {
    detail::GuardedGraphCache& cache = detail::Cache();
    std::lock_guard lock(cache.mutex);
    const auto it = cache.graphs.find(std::string(key));
    if (it == cache.graphs.end()) return std::nullopt;
    return it->second.View();
}

// The first graph under a key wins; a later one is dropped and the view returned is of the stored
// graph.
PhysicalGraphView CacheGraph(std::string key, PhysicalGraph graph) {
    detail::GuardedGraphCache& cache = detail::Cache();
    std::lock_guard lock(cache.mutex);
    return cache.graphs.try_emplace(std::move(key), std::move(graph)).first->second.View();
}
}  // namespace libvek
