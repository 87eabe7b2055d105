// Hardware graphs: the topology families, the non-owning view through which every part of the
// embedding code and the clients pass a graph around, the owning record behind graphs read at
// run time, and the process-wide cache that keeps those records until exit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

namespace libvek {

enum class GraphType : std::int32_t { Unknown = -1, Complete = 0, Kings = 1, Chimera = 2, Pegasus = 3, Zephyr = 4 };

// "Unknown", "Complete", ...; the empty string for a value outside -1 to 4.
std::string_view GraphTypeName(GraphType type) noexcept;

// A coupler between two physical nodes, or a logical edge between two variables.
using Edge = std::pair<std::uint32_t, std::uint32_t>;

// A hardware graph, viewed. It owns nothing: every view the system makes points at storage that
// lives until the process exits (static arrays, or a record of the graph cache), so copies are
// cheap and never dangle. `adjacency` has one entry per node id of the whole topology, working or
// not; an absent node has an empty list.
struct PhysicalGraphView {
    GraphType type = GraphType::Unknown;
    std::span<const std::uint32_t> shape;
    std::span<const std::uint32_t> nodes;
    std::span<const Edge> edges;
    std::span<const std::span<const std::uint32_t>> adjacency;
};

// The owning storage of a graph read at run time. The views point into the vectors' heap
// buffers, which keep their place when the record itself is moved (as the cache does when it
// grows), so `View()` stays valid as long as some record owns the buffers.
class PhysicalGraph {
public:
    // Takes the vectors over and builds one span per adjacency list. Every id must lie inside the
    // adjacency (one list per node id): a node, an edge end, or a neighbour at or beyond its
    // length throws std::out_of_range "{what} {id} is out of range for a graph of {n} node ids".
    PhysicalGraph(GraphType type, std::vector<std::uint32_t> shape, std::vector<std::uint32_t> nodes,
                  std::vector<Edge> edges, std::vector<std::vector<std::uint32_t>> adjacency);

    PhysicalGraph(PhysicalGraph&&) noexcept = default;
    PhysicalGraph& operator=(PhysicalGraph&&) noexcept = default;
    PhysicalGraph(const PhysicalGraph&) = delete;
    PhysicalGraph& operator=(const PhysicalGraph&) = delete;

    PhysicalGraphView View() const noexcept { return {type_, shape_, nodes_, edges_, adjacency_views_}; }

    // A graph over node ids 0 to `node_count` - 1 from its working nodes and couplers: the
    // adjacency lists are derived from the couplers (each coupler at both ends, lists ascending,
    // repeated couplers and self-loops dropped). Ids are checked as in the constructor.
    static PhysicalGraph FromEdges(GraphType type, std::vector<std::uint32_t> shape, std::uint32_t node_count,
                                   std::vector<std::uint32_t> nodes, std::vector<Edge> edges);

private:
    GraphType type_;
    std::vector<std::uint32_t> shape_;
    std::vector<std::uint32_t> nodes_;
    std::vector<Edge> edges_;
    std::vector<std::vector<std::uint32_t>> adjacency_;
    std::vector<std::span<const std::uint32_t>> adjacency_views_;
};

// Puts a graph into the process-wide cache of graphs by key (below): stores it under the key
// unless the key is present already, in which case the stored record stays (views handed out
// before must stay valid) and the new one is dropped; returns the view of the stored record.
PhysicalGraphView CacheGraph(std::string key, PhysicalGraph graph);

// The view of the graph cached under the key, or nothing.
std::optional<PhysicalGraphView> FindCachedGraph(std::string_view key);

namespace detail {

// The graphs the clients read from their services or build for their solvers, by key. Every
// lookup and insertion below takes one process-wide lock, since solve chains run on pool threads
// too; entries are never removed, so a view into one lives until exit and is read without it.
using PhysicalGraphCacheMap = boost::unordered_flat_map<std::string, PhysicalGraph>;

// The view of the graph stored under the key; when there is none, `build` makes it under the
// cache's lock, so threads asking for the same key at once build it once. `build` must not take
// the interpreter lock.
PhysicalGraphView FindOrCacheGraph(std::string key, const std::function<PhysicalGraph()>& build);

}  // namespace detail
}  // namespace libvek
