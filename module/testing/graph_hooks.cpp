// Test hooks of graph embedding: graphs kept in the graph cache and the embedding internals,
// called directly. Built only into test builds.
#ifdef ORVANE_TEST_HOOKS

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "libvek/embedding/builtin_solver_graphs.hpp"
#include "libvek/embedding/clique_embedding.hpp"
#include "libvek/embedding/embed_graph.hpp"
#include "libvek/embedding/embed_poly.hpp"
#include "libvek/embedding/minor_embedding.hpp"
#include "libvek/embedding/physical_graph.hpp"
#include "libvek/embedding/unembed.hpp"
#include "libvek/runtime/thread_pool.hpp"

#include "testing_hooks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {

// Graphs for the embedding tests, kept in the graph cache (which holds them until exit) under
// keys of their own; the embedding internals, called directly.
void BindGraphTesting(nb::module_& t) {
    // Takes no adjacency lists: FromEdges gets only the nodes, the edges and the node count.
    // make_graph_from_adjacency is the hook for tests that supply the lists themselves.
    t.def("make_graph", [](int type, std::vector<std::uint32_t> shape, std::uint32_t node_count,
                           std::vector<std::uint32_t> nodes, std::vector<libvek::Edge> edges) {
        // Lives as long as the process, so the first call caches "test graph 0" and the next "test
        // graph 1", even when both pass the same arguments. The increment relies on the GIL, which
        // this body never releases.
        static std::uint64_t made = 0;
        auto graph = libvek::PhysicalGraph::FromEdges(static_cast<libvek::GraphType>(type), std::move(shape),
                                                      node_count, std::move(nodes), std::move(edges));
        // The number is taken only once the graph is built, so a construction that throws uses up
        // no key.
        return libvek::detail::CacheGraph(fmt::format("test graph {}", made++), std::move(graph));
    }, "type"_a, "shape"_a, "node_count"_a, "nodes"_a, "edges"_a);
    // The adjacency goes to the constructor as given, beside the edges, so a test chooses both
    // independently. The arguments have no names here and must be passed by position.
    t.def("make_graph_from_adjacency", [](int type, std::vector<std::uint32_t> shape, std::vector<std::uint32_t> nodes,
                                          std::vector<libvek::Edge> edges,
                                          std::vector<std::vector<std::uint32_t>> adjacency) {
        // Counts apart from the counter in make_graph; the different key prefix keeps graph 0 of
        // one hook from meeting graph 0 of the other.
        static std::uint64_t made = 0;
        libvek::PhysicalGraph graph(static_cast<libvek::GraphType>(type), std::move(shape), std::move(nodes),
                                    std::move(edges), std::move(adjacency));
        return libvek::detail::CacheGraph(fmt::format("test adjacency graph {}", made++), std::move(graph));
    });
    t.def("builtin_graph", [](const std::string& key) { return libvek::detail::FindBuiltinSolverGraph(key); });
    t.def("graph_type_name", [](int type) { return std::string(libvek::GraphTypeName(static_cast<libvek::GraphType>(type))); });
    // Runs on the calling thread with the GIL held, unlike embed_graph_on_worker; the timeout is
    // in seconds.
    t.def("embed_graph", [](const std::vector<libvek::Edge>& edges, std::uint32_t n, const libvek::PhysicalGraphView& graph,
                            libvek::EmbeddingMethod method, double timeout) {
        return libvek::detail::EmbedGraph(edges, n, graph, method, libvek::Seconds(timeout));
    });
    // The dispatch run as a task of the worker pool, as parallel solves run their cases.
    t.def("embed_graph_on_worker", [](const std::vector<libvek::Edge>& edges, std::uint32_t n,
                                      const libvek::PhysicalGraphView& graph, libvek::EmbeddingMethod method,
                                      double timeout) {
        // The arguments are already C++ values, so nothing below needs the GIL. Holding it while
        // blocked in get() would deadlock with a task that waits for it. It is taken again before
        // the result is converted for Python.
        nb::gil_scoped_release release;
        // Capturing by reference is valid because get() keeps this frame alive until the task has
        // finished.
        return libvek::detail::GlobalThreadPool()
            .submit([&] { return libvek::detail::EmbedGraph(edges, n, graph, method, libvek::Seconds(timeout)); })
            .get();
    });
    t.def("embed_poly", &libvek::EmbedPoly);
    t.def("kings_clique", [](std::uint32_t n, const libvek::PhysicalGraphView& graph) {
        return libvek::detail::KingsCliqueEmbedding(n, graph);
    });
    t.def("check_chains", &libvek::detail::CheckChains);
    t.def("minor_search_threads", &libvek::detail::MinorSearchThreads);
    // The row is a converted copy, so the caller's list stays as it was whatever happens to it
    // here.
    t.def("unembed_sample", [](std::vector<double> row, const libvek::Chains& chains) {
        auto sample = libvek::detail::UnembedSample(row, chains);
        // Returned as a plain (values, chain break fraction) tuple, so the sample type needs no
        // Python class.
        return nb::make_tuple(sample.values, sample.chain_break_fraction);
    });
}

}  // namespace orvane

#endif
