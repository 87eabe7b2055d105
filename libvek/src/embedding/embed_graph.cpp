// Graph embedding: the dispatch by method, the chain check, and the embedding of a whole problem;
// the clique step (the King's layout, and the dispatch by graph family); the edge list of a
// polynomial of degree at most two; the majority vote over each chain of a physical sample; and
// the built-in table of solver graphs over the generated static arrays.
#include "libvek/embedding/embed_graph.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "builtin_graphs/builtin_graphs.hpp"
#include "libvek/embedding/builtin_solver_graphs.hpp"
#include "libvek/embedding/clique_embedding.hpp"
#include "libvek/embedding/edge_list.hpp"
#include "libvek/embedding/embed_poly.hpp"
#include "libvek/embedding/minor_embedding.hpp"
#include "libvek/embedding/unembed.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/thread_pool.hpp"

namespace libvek {
namespace detail {
namespace {

// Places a logical problem on a physical solver graph and reads physical samples back. Embed and
// EmbedModelGraph take the edges of a polynomial, let EmbedGraph pick chains by the clique step,
// the minor search or both, and hand those chains to EmbedPoly. UnembedSample goes the other way
// and needs the same chains to turn a row of node values into one value per variable. Two pieces
// of state are shared by the whole process: the installed clique search, which can change at run
// time, and the built-in graph table, which is filled once.
std::uint64_t TotalChainLength(const Chains& chains) noexcept {
    std::uint64_t total = 0;
    for (const Chain& chain : chains) total += chain.size();
    return total;
}

// The time-out limits the minor search alone. Only the two embedding errors are absorbed: an
// unsupported graph type, a missing clique search or clique chains refused by CheckChains leaves
// at once, and the minor search is not tried.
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

// Keeps the result that uses fewer physical nodes. Either search may fail with its own embedding
// error as long as the other succeeds; other exceptions reach the caller.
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
        // Submitted before the clique step starts, so that the two can overlap in time.
        auto future = GlobalThreadPool().submit(minor_step);
        // The minor search may outlast the clique step by its whole time-out: the wait lets go of
        // the interpreter lock, so other Python threads run meanwhile.
        const auto wait_for_minor = [&future] { BlockWithoutInterpreterLock([&future] { future.wait(); }); };
        try {
            clique = RunCliqueEmbedding(graph, n);
        } catch (const CliqueEmbeddingError&) {
        } catch (...) {
            // The task reads the caller's edges and graph: it must end before they can go.
            wait_for_minor();
            throw;
        }
        wait_for_minor();
        // get() rethrows what the task threw, so it has to run inside take_minor, which drops a
        // MinorEmbeddingError and lets the rest through.
        take_minor([&] { return future.get(); });
    }
    if (!minor && !clique) throw std::runtime_error(BothEmbeddingsFailedMessage);
    if (!minor) return std::move(*clique);
    if (!clique || minor->empty()) return std::move(*minor);
    // The comparison is strict, so a tie goes to the minor search: totals of 11 and 12 return the
    // clique, 12 and 12 the minor result.
    return TotalChainLength(*clique) < TotalChainLength(*minor) ? std::move(*clique) : std::move(*minor);
}

EmbeddedProblem EmbedOverEdges(const Poly& poly, EdgeList edges, std::uint32_t n,
                               const GraphEmbeddingParameters& parameters, PhysicalGraphView graph) {
    EmbeddedProblem problem;
    problem.edges = std::move(edges);
    // Without variables there is nothing to search, and both searches report an empty result as a
    // failure. EmbedPoly then receives no chains, which is enough for a constant polynomial.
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

}  // namespace detail

// A method other than the three named ones runs the clique step first and the minor search as a
// fallback. The clique method ignores both the edges and the time-out.
Chains EmbedGraph(const EdgeList& edges, std::uint32_t n, PhysicalGraphView graph, EmbeddingMethod method,
                  Seconds timeout) {
    switch (method) {
        case EmbeddingMethod::Minor: return detail::RunMinorEmbedding(edges, graph, n, timeout);
        case EmbeddingMethod::Clique: return detail::RunCliqueEmbedding(graph, n);
        case EmbeddingMethod::Parallel: return detail::CliqueAndMinor(edges, n, graph, timeout);
        default: return detail::CliqueThenMinor(edges, n, graph, timeout);
    }
}

// Requires that chains hold only working nodes, share none and are connected, and throws at the
// first violation. Empty chains pass. The first loop must finish before the second, which relies
// on owner being complete and on ids being in range.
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
                detail::ThrowInvalidChains(
                    fmt::format("chain {} holds node {}, which is not a working node of the graph", i, p));
            }
            // This also catches a node listed twice in one chain; the message then names the same
            // chain twice.
            if (owner[p] != NoOwner) {
                detail::ThrowInvalidChains(fmt::format("node {} belongs to chain {} and chain {}", p, owner[p], i));
            }
            owner[p] = i;
        }
    }
    // Each chain is searched from its first node over the couplers between its own nodes.
    std::vector<std::uint32_t> stack;
    // Not cleared between chains: they are known to be disjoint by now, so the marks of one cannot
    // hide nodes of another.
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
                // The owner test keeps the walk inside the chain, so two halves joined only
                // through a foreign node count as disconnected.
                if (q < node_count && owner[q] == i && !reached[q]) {
                    reached[q] = true;
                    ++count;
                    stack.push_back(q);
                }
            }
        }
        // For a chain {4, 5, 9} whose only inner coupler is 4-5, the walk counts 2 of 3 nodes and
        // the chain is refused.
        if (count != chain.size()) detail::ThrowInvalidChains(fmt::format("chain {} is not connected in the graph", i));
    }
}

// The caller supplies the count, so variables that occur in no term are still included, which the
// edges alone could not show.
EmbeddedProblem EmbedModelGraph(const Poly& objective, std::uint32_t variable_count,
                                const GraphEmbeddingParameters& parameters, PhysicalGraphView graph) {
    return detail::EmbedOverEdges(objective, ToEdges(objective), variable_count, parameters, graph);
}

EmbeddedProblem Embed(const Poly& poly, PhysicalGraphView graph, EmbeddingMethod method, Seconds timeout,
                      double chain_strength) {
    EdgeList edges = ToEdges(poly);
    std::uint32_t logical_count = 0;
    // Ids count from 0, so the highest one plus 1 is the number of chains to ask for. Edges (0, 2)
    // and (5, 5) give 6, which includes the unused ids 1, 3 and 4.
    for (const auto& [u, v] : edges) logical_count = std::max({logical_count, u + 1, v + 1});
    return detail::EmbedOverEdges(poly, std::move(edges), logical_count, {method, timeout.count(), chain_strength},
                                  graph);
}

}  // namespace libvek

namespace libvek::detail {
namespace {

// Null means that no search is installed; the King's layout works without one.
std::atomic<TopologyCliqueSearch> installed_search{nullptr};

std::size_t ShapeValuesNeeded(GraphType type) noexcept {
    switch (type) {
        case GraphType::Chimera: return 3;
        case GraphType::Kings:
        case GraphType::Zephyr: return 2;
        default: return 1;
    }
}

}  // namespace
}  // namespace libvek::detail

namespace libvek {

void SetTopologyCliqueSearch(TopologyCliqueSearch search) noexcept { detail::installed_search.store(search); }

// The shape must already be known to hold two values. An empty result means that n is 0 or the
// grid is too small, and RunCliqueEmbedding turns it into an exception.
Chains KingsCliqueEmbedding(std::uint32_t n, PhysicalGraphView graph) {
    const std::uint64_t rows = graph.shape[0];
    const std::uint64_t width = graph.shape[1];
    // n = 1 and n = 2 take nodes 0 and 1; from 3 on the layout spans n - 1 rows and columns.
    const bool fits = n < 3 ? std::uint64_t{n} <= rows * width : n - 1 <= rows && n - 1 <= width;
    if (n == 0 || !fits) return {};
    if (n == 1) return {{0}};
    if (n == 2) return {{0}, {1}};

    // Nodes are numbered row by row: with width 10, row 2 and column 3 give node 23.
    const auto id = [width](std::uint64_t row, std::uint64_t column) {
        return static_cast<std::uint32_t>(row * width + column);
    };
    const std::int64_t last_column = n - 2;
    Chains chains(n);
    // Chain 0 fills row 0 across the n - 1 columns in use, directly above the first node of every
    // other chain in row 1.
    for (std::int64_t c = 0; c <= last_column; ++c) chains[0].push_back(id(0, static_cast<std::uint64_t>(c)));
    for (std::uint32_t k = 1; k < n; ++k) {
        Chain& chain = chains[k];
        chain.reserve(n - 2);
        std::int64_t column = k - 1;
        // Odd chains set out to the right and even ones to the left, so that their paths cross.
        // For n = 5, chains 1 to 4 take columns 0, 1, 2, 3 in row 1, then 1, 0, 3, 2, then 2, 0,
        // 3, 1.
        std::int64_t direction = (k % 2 == 1) ? 1 : -1;
        for (std::uint64_t row = 1; row <= n - 2; ++row) {
            chain.push_back(id(row, static_cast<std::uint64_t>(column)));
            const std::int64_t next = column + direction;
            // Waiting one row at the border keeps the chains apart. For n = 5, if chain 2 turned
            // at once it would enter column 1 in row 3, which chain 4 holds.
            if (next < 0 || next > last_column) {
                direction = -direction;
            } else {
                column = next;
            }
        }
    }
    return chains;
}

}  // namespace libvek

namespace libvek::detail {

Chains RunCliqueEmbedding(PhysicalGraphView graph, std::uint32_t n) {
    if (graph.type != GraphType::Kings && graph.type != GraphType::Chimera && graph.type != GraphType::Pegasus &&
        graph.type != GraphType::Zephyr) {
        throw std::runtime_error("not supported graph type for embedding");
    }
    const std::size_t needed = ShapeValuesNeeded(graph.type);
    if (graph.shape.size() < needed) {
        throw std::invalid_argument(fmt::format("a {} graph needs {} shape values, but its shape has {}",
                                                GraphTypeName(graph.type), needed, graph.shape.size()));
    }
    Chains chains;
    if (graph.type == GraphType::Kings) {
        chains = KingsCliqueEmbedding(n, graph);
    } else {
        const TopologyCliqueSearch search = installed_search.load();
        if (search == nullptr) {
            throw std::runtime_error(fmt::format("clique embedding into a {} graph needs the Python packages "
                                                 "minorminer and dwave-graphs",
                                                 GraphTypeName(graph.type)));
        }
        chains = search(n, graph);
    }
    // Tested separately because CheckChains accepts an empty list.
    if (chains.empty()) throw CliqueEmbeddingError();
    CheckChains(chains, graph);
    return chains;
}

}  // namespace libvek::detail

namespace libvek {

EdgeList ToEdges(const Poly& poly) {
    EdgeList edges;
    edges.reserve(poly.size());
    poly.ForEachTerm([&](const Symbols& term, double) {
        switch (term.size()) {
            case 0: break;
            // A linear term becomes a self-loop, so a variable without any partner still shows up
            // in the edges and is counted by Embed.
            case 1: edges.emplace_back(term[0], term[0]); break;
            case 2: edges.emplace_back(term[0], term[1]); break;
            default: throw std::invalid_argument("high-order polynomial cannot be converted to graph edges");
        }
    });
    return edges;
}

namespace {

constexpr double Tolerance = 1e-10;

// The bounds are inclusive, and NaN is near nothing because both comparisons fail.
bool Near(double v, double t) noexcept { return v <= t + Tolerance && v + Tolerance >= t; }

}  // namespace

UnembeddedSample UnembedSample(std::span<const double> row, const Chains& chains) {
    UnembeddedSample sample;
    sample.values.assign(chains.size(), std::numeric_limits<double>::quiet_NaN());
    std::size_t broken = 0;
    for (std::size_t k = 0; k < chains.size(); ++k) {
        // An empty chain has no votes, so its value stays NaN and it is not counted as broken.
        if (chains[k].empty()) continue;
        std::size_t ones = 0;
        std::size_t lows = 0;
        // The start value 1.0 means that no low value has been seen. The second test below cannot
        // match until the third has set low, since values near 1.0 are taken by the first.
        double low = 1.0;
        for (std::uint32_t id : chains[k]) {
            if (id >= row.size()) throw std::invalid_argument("invalid embedding map");
            const double v = row[id];
            if (Near(v, 1.0)) {
                ++ones;
            } else if (Near(v, low)) {
                ++lows;
            } else if (Near(v, 0.0) || Near(v, -1.0)) {
                ++lows;
                low = v;
            }
        }
        // A tie goes to 1.0: values 1, 0, 0 give 0, while 1, -1 give 1.0, and both chains count as
        // broken. Values near none of 1, 0 and -1 have no vote, and a chain holding nothing else
        // yields 1.0.
        sample.values[k] = ones < lows ? low : 1.0;
        if (ones > 0 && lows > 0) ++broken;
    }
    // Empty chains count in the divisor. Without any chains the division would be 0 / 0, so the
    // field keeps its initial value.
    if (!chains.empty()) sample.chain_break_fraction = static_cast<double>(broken) / static_cast<double>(chains.size());
    return sample;
}

}  // namespace libvek

namespace libvek::detail {
namespace {

BuiltinSolverGraphTable MakeTable() {
    BuiltinSolverGraphTable table;
    // The first insert of a key wins; the three keys are distinct.
    table.emplace("Advantage2_system1;graph_id=010c30e58c", Advantage2System1Graph());
    table.emplace("Advantage_system6;graph_id=01dae5a273", AdvantageSystem6Graph());
    table.emplace("Advantage_system4;graph_id=01d07086e1", AdvantageSystem4Graph());
    return table;
}

// Builds the table while the library loads, before any caller can reach it.
[[maybe_unused]] const BuiltinSolverGraphTable& table_at_load = BuiltinSolverGraphs();

}  // namespace

// A function-local static is initialised exactly once, even with concurrent first calls, and is
// ready for callers that run during static initialisation, whatever their order.
const BuiltinSolverGraphTable& BuiltinSolverGraphs() {
    static const BuiltinSolverGraphTable table = MakeTable();
    return table;
}

}  // namespace libvek::detail

namespace libvek {

// The whole key has to match, including the graph_id part; a solver name alone finds nothing.
std::optional<PhysicalGraphView> FindBuiltinSolverGraph(std::string_view key) {
    const auto& table = detail::BuiltinSolverGraphs();
    const auto it = table.find(std::string(key));
    if (it == table.end()) return std::nullopt;
    return it->second;
}

}  // namespace libvek
