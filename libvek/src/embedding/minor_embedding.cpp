// Drives minorminer's find_embedding: the library's graph form, its options, the hooks through
// which it logs and asks for its time-out and for a Ctrl-C, and the chains it returns. The search
// runs as a polling call, so the calling thread lets go of the interpreter lock while it waits and
// Ctrl-C stops the search.
#include "libvek/embedding/minor_embedding.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <find_embedding/find_embedding.hpp>
#include <fmt/format.h>

#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/polling.hpp"
#include "libvek/runtime/settings.hpp"
#include "libvek/runtime/thread_pool.hpp"

namespace libvek {
namespace {

constexpr std::uint32_t MaxSearchThreads = 8;

// The library turns the time-out into clock ticks: a larger one would overflow them, and a
// search of more than thirty years is no limit in practice.
constexpr double LongestTimeout = 1e9;

// Output and errors go to the module's log. The library asks for its time-out and for a
// cancellation between rounds, after each chain and while it searches, on its own threads as well.
class CppInteractions final : public find_embedding::LocalInteraction {
public:
    // From the polling call's thread on Ctrl-C: the search ends at its next check.
    void Cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }

private:
    void displayOutputImpl(int, const std::string& text) const override { Log(LogLevel::Info, text); }
    void displayErrorImpl(int, const std::string& text) const override { Log(LogLevel::Error, text); }
    bool timedOutImpl(const find_embedding::clock::time_point stoptime) const override {
        return find_embedding::clock::now() >= stoptime;
    }
    bool cancelledImpl() const override { return cancelled_.load(std::memory_order_relaxed); }

    std::atomic<bool> cancelled_{false};
};

// The library numbers nodes with int.
graph::input_graph ToInputGraph(std::span<const Edge> edges) {
    graph::input_graph g;
    for (const auto& [u, v] : edges) {
        if (std::max(u, v) > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
            throw std::out_of_range(fmt::format("node id {} is too large for the minor-embedding search", std::max(u, v)));
        }
        g.push_back(static_cast<int>(u), static_cast<int>(v));
    }
    return g;
}

// The library's findEmbedding for the options MinorEmbedding sets (no fixed or restricted chains,
// quiet), which leave only the choice between the serial and the parallel search: the library's
// own entry point compiles all sixteen combinations of the four, each a full copy of the search.
template <bool Parallel>
std::unique_ptr<find_embedding::pathfinder_public_interface> NewSearch(find_embedding::parameter_processor& pp) {
    using Search = find_embedding::pathfinder_type<Parallel, false, false, false>::pathfinder_t;
    return std::make_unique<Search>(pp.params, static_cast<int>(pp.num_vars - pp.num_fixed), static_cast<int>(pp.num_fixed),
                                    static_cast<int>(pp.problem_qubits - pp.problem_reserved),
                                    static_cast<int>(pp.problem_reserved), pp.var_nbrs, pp.qubit_nbrs);
}

int FindEmbedding(graph::input_graph& logical, graph::input_graph& physical, find_embedding::optional_parameters& options,
                  std::vector<std::vector<int>>& chains) {
    find_embedding::parameter_processor pp(logical, physical, options);
    const auto search = pp.params.threads > 1 ? NewSearch<true>(pp) : NewSearch<false>(pp);
    const int found = search->heuristicEmbedding();
    chains.clear();
    if (found) {
        chains.resize(logical.num_nodes());
        for (std::size_t u = 0; u < logical.num_nodes(); ++u) {
            pp.qub_components.from_component(0, search->get_chain(pp.screw_vars[u]), chains[u]);
        }
    }
    return found;
}

}  // namespace

std::vector<std::vector<int>> MinorEmbedding(const EdgeList& logical, std::span<const Edge> couplers,
                                             Seconds timeout) {
    if (!(timeout.count() > 0.0)) throw std::invalid_argument("timeout must be positive");
    if (logical.empty()) return {};

    graph::input_graph logical_graph = ToInputGraph(logical);
    graph::input_graph physical_graph = ToInputGraph(couplers);

    const auto interactions = std::make_shared<CppInteractions>();
    find_embedding::optional_parameters options;
    options.localInteractionPtr = interactions;
    options.timeout = std::min(timeout.count(), LongestTimeout);
    options.threads = static_cast<int>(MinorSearchThreads());
    options.max_no_improvement = 10;
    options.tries = 10;
    options.chainlength_patience = 2;
    options.max_beta = std::numeric_limits<double>::max();
    options.inner_rounds = std::numeric_limits<int>::max();
    options.max_fill = std::numeric_limits<int>::max();
    options.verbose = 0;
    options.interactive = false;
    options.return_overlap = false;
    options.skip_initialization = false;
    // The library leaves its generator unseeded; the module's seed plays no part in the search.
    std::random_device device;
    options.seed((std::uint64_t{device()} << 32) | device());

    // Ctrl-C cancels the search and waits for it to end (it works in this frame's graphs), then
    // throws KeyboardInterrupt; the library's ProblemCancelledException is dropped with the worker's
    // outcome.
    std::vector<std::vector<int>> chains;
    const int found = PollingWithStop(
        [&] { return FindEmbedding(logical_graph, physical_graph, options, chains); },
        [&interactions] { interactions->Cancel(); });
    if (found == 0) chains.clear();
    return chains;
}

std::uint32_t MinorSearchThreads() noexcept {
    const std::uint64_t threads =
        std::min(GlobalThreadPool().thread_count(), ThreadLimit().load(std::memory_order_relaxed));
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(threads, 1, MaxSearchThreads));
}

namespace detail {

Chains RunMinorEmbedding(const EdgeList& logical, PhysicalGraphView graph, std::uint32_t n, Seconds timeout) {
    const auto found = MinorEmbedding(logical, graph.edges, timeout);
    if (found.empty()) throw MinorEmbeddingError();
    Chains chains;
    chains.reserve(n);
    for (std::size_t i = 0; i < found.size() && i < n; ++i) chains.emplace_back(found[i].begin(), found[i].end());
    chains.resize(n);
    CheckChains(chains, graph);
    return chains;
}

}  // namespace detail
}  // namespace libvek
