// Clique embeddings of the D-Wave topologies: the graph goes to dwave.graphs as node and edge
// lists, and minorminer.busclique.find_clique_embedding answers with a dict of chains.
#include "topology_clique.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <nanobind/nanobind.h>

#include "integer_args.hpp"
#include "libvek/embedding/clique_embedding.hpp"

namespace nb = nanobind;

namespace orvane {
namespace {

const char* TopologyFunction(libvek::GraphType type) {
    switch (type) {
        case libvek::GraphType::Chimera: return "chimera_graph";
        case libvek::GraphType::Pegasus: return "pegasus_graph";
        default: return "zephyr_graph";
    }
}

std::size_t TopologyShapeValues(libvek::GraphType type) {
    switch (type) {
        case libvek::GraphType::Chimera: return 3;
        case libvek::GraphType::Pegasus: return 1;
        default: return 2;
    }
}

libvek::Chains BuscliqueEmbedding(std::uint32_t n, libvek::PhysicalGraphView graph) {
    // Normally the caller holds the interpreter lock already; then this costs nothing.
    nb::gil_scoped_acquire gil;
    nb::module_ busclique = nb::module_::import_("minorminer.busclique");
    nb::module_ topologies = nb::module_::import_("dwave.graphs");

    nb::list nodes;
    for (std::uint32_t v : graph.nodes) nodes.append(nb::int_(v));
    nb::list edges;
    for (const auto& [u, v] : graph.edges) edges.append(nb::make_tuple(u, v));
    nb::list shape;
    for (std::size_t i = 0; i < TopologyShapeValues(graph.type); ++i) shape.append(nb::int_(graph.shape[i]));
    nb::dict keywords;
    keywords["node_list"] = nodes;
    keywords["edge_list"] = edges;
    nb::object topology = topologies.attr(TopologyFunction(graph.type))(*shape, **keywords);

    nb::object found = busclique.attr("find_clique_embedding")(nb::int_(n), topology);
    // Anything but a dict of chain index to node ids is refused with one message.
    const auto invalid = [] { return std::runtime_error("minorminer.busclique.find_clique_embedding returns invalid chain map"); };
    if (!PyDict_Check(found.ptr())) throw invalid();
    nb::dict chain_map = nb::borrow<nb::dict>(found);
    if (n == 0 || chain_map.size() == 0) return {};
    libvek::Chains chains(n);
    for (auto [key, value] : chain_map) {
        const auto index = CastToUInt32(key);
        if (!index || *index >= n || !PySequence_Check(value.ptr())) throw invalid();
        libvek::Chain& chain = chains[*index];
        for (nb::handle node : value) {
            const auto id = CastToUInt32(node);
            if (!id) throw invalid();
            chain.push_back(*id);
        }
    }
    return chains;
}

}  // namespace

void InstallTopologyCliqueSearch() { libvek::detail::SetTopologyCliqueSearch(&BuscliqueEmbedding); }

}  // namespace orvane
