// The Python face of graph embedding: the class `Graph` over a hardware graph view, the
// enumeration `EmbeddingMethod`, and the functions `embed` and `to_edges`; and the clique
// embeddings of the D-Wave topologies (the graph goes to dwave.graphs as node and edge lists, and
// minorminer.busclique.find_clique_embedding answers with a dict of chains).
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "array/numpy_vector.hpp"
#include "bindings.hpp"
#include "docstring.hpp"
#include "enum_names.hpp"
#include "integer_args.hpp"
#include "libvek/embedding/clique_embedding.hpp"
#include "libvek/embedding/edge_list.hpp"
#include "libvek/embedding/embed_graph.hpp"
#include "libvek/embedding/embedding_method.hpp"
#include "libvek/embedding/physical_graph.hpp"
#include "libvek/poly/poly.hpp"
#include "seconds_arg.hpp"
#include "topology_clique.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::EmbeddingMethod;
using libvek::PhysicalGraphView;
using libvek::Poly;

// Help texts for the read-only properties of `Graph`. BindGraph wraps each one in Doc, and the
// list-valued properties also carry a hand-written signature there, so element types are stated in
// that signature and only the prose lives here.
const nb::docstring TypeDoc{
    .summary = "Graph type name, e.g. ``\"Chimera\"``, ``\"Pegasus\"`` for :class:`~orvane.DWaveSamplerClient` and "
               "``\"Kings\"`` for :class:`~orvane.HitachiClient`.",
};
const nb::docstring ShapeDoc{.summary = "Graph size parameters."};
const nb::docstring NodesDoc{.summary = "List of node IDs in the graph."};
const nb::docstring EdgesDoc{.summary = "List of graph edges as node ID pairs."};
const nb::docstring AdjacencyDoc{.summary = "List of neighbor nodes for each node."};

// The entries of `args` are matched to the parameters of `embed` by position alone: five texts for
// poly, client_graph, embedding_method, embedding_timeout and chain_strength. Reordering the
// parameters in BindGraph means reordering these too.
const nb::docstring EmbedDoc{
    .summary = "Perform graph embedding and return embedding information.",
    .description = "Take a :class:`~orvane.Poly` and a :class:`~orvane.Graph`, and return a tuple containing the "
                   "embedded polynomial, the embedding mapping, and the graph converted from the input polynomial.",
    .args = {"Polynomial to embed.", "Physical graph of the target client.", "Graph embedding algorithm.",
             "Timeout for graph embedding search.", "Weight of the chain penalty added to the objective function."},
    .returns = "Embedded polynomial, embedding chains, and graph representation of the input polynomial.",
};
const nb::docstring ToEdgesDoc{
    .summary = "Convert a polynomial to its graph edge list.",
    .description = "Second-order terms are converted to edges, and first-order terms are represented as self-loops.",
    .args = {"Polynomial to convert."},
    .returns = "Edges represented by node ID pairs.",
};

// --- text forms ------------------------------------------------------------------------------

void AppendNumbers(fmt::memory_buffer& out, std::span<const std::uint32_t> values) {
    // Appends at the end of the shared buffer, so the pieces written by GraphText come out in call
    // order. An empty span gives "[]".
    fmt::format_to(fmt::appender(out), "[{}]", fmt::join(values, ", "));
}

// {"type": T, "shape": S, "nodes": N, "edges": E, "adjacency": A}, every list in full.
std::string GraphText(const PhysicalGraphView& graph) {
    // The result resembles JSON but is not: the type name has no quotes and edges are written as
    // tuples. For example, a two-node graph gives {"type": Chimera, "shape": [1, 1, 1], "nodes":
    // [0, 1], "edges": [(0, 1)], "adjacency": [[1], [0]]}.
    fmt::memory_buffer out;
    fmt::format_to(fmt::appender(out), "{{\"type\": {}, \"shape\": ", libvek::GraphTypeName(graph.type));
    AppendNumbers(out, graph.shape);
    fmt::format_to(fmt::appender(out), ", \"nodes\": ");
    AppendNumbers(out, graph.nodes);
    fmt::format_to(fmt::appender(out), ", \"edges\": [");
    for (std::size_t i = 0; i < graph.edges.size(); ++i) {
        fmt::format_to(fmt::appender(out), "{}({}, {})", i == 0 ? "" : ", ", graph.edges[i].first,
                       graph.edges[i].second);
    }
    fmt::format_to(fmt::appender(out), "], \"adjacency\": [");
    for (std::size_t i = 0; i < graph.adjacency.size(); ++i) {
        if (i != 0) fmt::format_to(fmt::appender(out), ", ");
        AppendNumbers(out, graph.adjacency[i]);
    }
    // In an fmt format string a doubled brace stands for one literal brace, so this writes "]}".
    fmt::format_to(fmt::appender(out), "]}}");
    return fmt::to_string(out);
}

// The IPython printer protocol: a group of indent 4 around the items, an empty breakable after
// the opening and before the closing text, and "," plus a default breakable between two items.
template <class Items, class WriteItem>
void PrettyBlock(nb::handle p, const char* open, const char* close, const Items& items, WriteItem&& write) {
    // The printer's group is a Python context manager. Entering it by hand emits the opening text
    // and indents, and the matching exit below emits the closing text and restores the
    // indentation, so the two calls must stay paired around everything that is written.
    nb::object group = p.attr("group")(4, open, close);
    group.attr("__enter__")();
    p.attr("breakable")("");
    bool first = true;
    for (const auto& item : items) {
        if (!first) {
            // The separator goes before each item except the first, which leaves no trailing
            // comma. The breakable after it prints as one space when the group fits on the line
            // and as a line break otherwise.
            p.attr("text")(",");
            p.attr("breakable")();
        }
        first = false;
        write(item);
    }
    p.attr("breakable")("");
    group.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

void PrettyNumbers(nb::handle p, std::span<const std::uint32_t> values) {
    // The printer's `text` measures and stores a Python string, hence the conversion from integer
    // to str.
    PrettyBlock(p, "[", "]", values, [&](std::uint32_t v) { p.attr("text")(nb::str(nb::int_(v))); });
}

void ReprPretty(const PhysicalGraphView& graph, nb::handle p, bool cycle) {
    // IPython sets `cycle` when this object is already being printed further up the stack; a short
    // placeholder ends the recursion.
    if (cycle) {
        p.attr("text")("Graph(...)");
        return;
    }
    // The keys are fixed and their values differ in form, so this outer group is written out step
    // by step and PrettyBlock serves only the inner lists. When everything fits on one line the
    // text equals that of `__repr__`, so a change to the keys or their order belongs in GraphText
    // as well.
    nb::object group = p.attr("group")(4, "Graph({", "})");
    group.attr("__enter__")();
    p.attr("breakable")("");
    p.attr("text")(fmt::format("\"type\": {},", libvek::GraphTypeName(graph.type)));
    p.attr("breakable")();
    p.attr("text")("\"shape\": ");
    PrettyNumbers(p, graph.shape);
    p.attr("text")(",");
    p.attr("breakable")();
    p.attr("text")("\"nodes\": ");
    PrettyNumbers(p, graph.nodes);
    p.attr("text")(",");
    p.attr("breakable")();
    p.attr("text")("\"edges\": ");
    PrettyBlock(p, "[", "]", graph.edges,
                [&](const libvek::Edge& e) { p.attr("text")(fmt::format("({}, {})", e.first, e.second)); });
    p.attr("text")(",");
    p.attr("breakable")();
    p.attr("text")("\"adjacency\": ");
    // Each neighbor list opens its own nested group, so a long list can wrap while short ones stay
    // on one line.
    PrettyBlock(p, "[", "]", graph.adjacency, [&](std::span<const std::uint32_t> list) { PrettyNumbers(p, list); });
    p.attr("breakable")("");
    group.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

// --- properties ------------------------------------------------------------------------------

nb::list NumberList(std::span<const std::uint32_t> values) {
    // Builds a new Python list on each call, so a caller that changes the list obtained from a
    // property does not change the graph.
    nb::list list;
    for (std::uint32_t v : values) list.append(nb::int_(v));
    return list;
}

nb::list EdgeTupleList(std::span<const libvek::Edge> edges) {
    nb::list list;
    for (const auto& [u, v] : edges) list.append(nb::make_tuple(u, v));
    return list;
}

// --- functions -------------------------------------------------------------------------------

using MethodArg = std::variant<std::string, EmbeddingMethod>;

// Accepts the enumeration value itself or its name as a string, so "Clique" and
// EmbeddingMethod.Clique select the same algorithm. The name is resolved by EnumFromString.
EmbeddingMethod ToMethod(const MethodArg& method) {
    if (const auto* name = std::get_if<std::string>(&method)) return EnumFromString<EmbeddingMethod>(*name);
    return std::get<EmbeddingMethod>(method);
}

// Runs the core embedding and turns its result into the Python tuple (polynomial, chains, edges).
// The order of the tuple is part of the Python interface and is repeated in the signature text in
// BindGraph.
nb::tuple Embed(const Poly& poly, const PhysicalGraphView& graph, const MethodArg& method,
                SecondsArg timeout, double chain_strength) {
    libvek::EmbeddedProblem problem =
        libvek::Embed(poly, graph, ToMethod(method), libvek::Seconds(timeout.value), chain_strength);
    nb::list chains;
    // Each chain's storage moves into the numpy array that now owns it, so no node ids are copied
    // and `problem.chains` must not be read after this loop.
    for (auto& chain : problem.chains) chains.append(ToNumpyVector(std::move(chain)));
    nb::object embedded = nb::cast(std::move(problem.poly));
    return nb::make_tuple(embedded, chains, EdgeTupleList(problem.edges));
}

}  // namespace

// Registers the Python names and then installs the clique search, so importing the module is
// enough to make the D-Wave topologies searchable.
void BindGraph(nb::module_& m) {
    nb::class_<PhysicalGraphView>(m, "Graph", "Physical graph information used by graph-embedding solvers.")
        .def_prop_ro("type", [](const PhysicalGraphView& g) { return std::string(libvek::GraphTypeName(g.type)); },
                     Doc(TypeDoc))
        .def_prop_ro("shape", [](const PhysicalGraphView& g) { return NumberList(g.shape); },
                     nb::sig("def shape(self) -> list[int]"), Doc(ShapeDoc))
        .def_prop_ro("nodes", [](const PhysicalGraphView& g) { return NumberList(g.nodes); },
                     nb::sig("def nodes(self) -> list[int]"), Doc(NodesDoc))
        .def_prop_ro("edges", [](const PhysicalGraphView& g) { return EdgeTupleList(g.edges); },
                     nb::sig("def edges(self) -> list[tuple[int, int]]"), Doc(EdgesDoc))
        .def_prop_ro("adjacency", [](const PhysicalGraphView& g) {
            // The outer list and its inner lists are all new objects, built at every access; code
            // that loops over nodes should keep the result in a variable instead of reading the
            // property each time.
            nb::list lists;
            for (auto list : g.adjacency) lists.append(NumberList(list));
            return lists;
        }, nb::sig("def adjacency(self) -> list[list[int]]"), Doc(AdjacencyDoc))
        .def("__repr__", [](const PhysicalGraphView& g) { return "Graph(" + GraphText(g) + ")"; })
        .def("__str__", &GraphText)
        .def("_repr_pretty_", &ReprPretty, "p"_a, "cycle"_a);

    // Must be registered before `embed`: nanobind converts the default argument
    // EmbeddingMethod::Default to a Python object while `embed` is being defined, and that needs
    // the enumeration type to exist.
    nb::enum_<EmbeddingMethod>(m, "EmbeddingMethod", "Graph embedding algorithm to apply.")
        .value("Default", EmbeddingMethod::Default,
               "First attempts clique embedding and automatically switches to minor embedding if it fails.")
        .value("Minor", EmbeddingMethod::Minor, "Minor embedding method.")
        .value("Clique", EmbeddingMethod::Clique, "Clique embedding method.")
        .value("Parallel", EmbeddingMethod::Parallel,
               "Perform minor and clique embedding in parallel, and select the result with shorter chains.")
        .def("__str__", [](EmbeddingMethod method) { return fmt::format("{}", method); })
        .def("__repr__", [](EmbeddingMethod method) { return fmt::format("{:r}", method); });

    // The explicit signature only replaces the displayed text and does not affect which arguments
    // are accepted. Names and defaults therefore appear twice, for instance 10 seconds as
    // SecondsArg{10.0} and as a timedelta, and both places must agree.
    m.def("embed", &Embed, "poly"_a, "client_graph"_a, "embedding_method"_a = EmbeddingMethod::Default,
          "embedding_timeout"_a = SecondsArg{10.0}, "chain_strength"_a = 1.0,
          nb::sig("def embed(poly: Poly, client_graph: Graph, embedding_method: EmbeddingMethod | "
                  "typing.Literal['Default', 'Minor', 'Clique', 'Parallel'] = EmbeddingMethod.Default, "
                  "embedding_timeout: datetime.timedelta | float = datetime.timedelta(seconds=10), "
                  "chain_strength: float = 1.0) -> tuple[Poly, list[numpy.ndarray[dtype=uint32]], "
                  "list[tuple[int, int]]]"),
          Doc(EmbedDoc));
    // Bound without a wrapper, so the returned edges pass through nanobind's own converters and
    // not through EdgeTupleList.
    m.def("to_edges", &libvek::ToEdges, "poly"_a, Doc(ToEdgesDoc));

    InstallTopologyCliqueSearch();
}

namespace {

// Name of the dwave.graphs generator for a family. Every type other than Chimera and Pegasus is
// treated as Zephyr, here and in TopologyShapeValues, so a new family needs a case in both
// switches.
const char* TopologyFunction(libvek::GraphType type) {
    switch (type) {
        case libvek::GraphType::Chimera: return "chimera_graph";
        case libvek::GraphType::Pegasus: return "pegasus_graph";
        default: return "zephyr_graph";
    }
}

// How many leading shape values the generator takes as positional arguments. A Chimera shape {16,
// 16, 4} becomes chimera_graph(16, 16, 4), while a Pegasus shape {16} becomes pegasus_graph(16).
// The graph's shape must hold at least this many values; further ones are not passed on.
std::size_t TopologyShapeValues(libvek::GraphType type) {
    switch (type) {
        case libvek::GraphType::Chimera: return 3;
        case libvek::GraphType::Pegasus: return 1;
        default: return 2;
    }
}

// Looks for chains that embed a complete graph of `n` variables in the given hardware graph. An
// empty result stands for no embedding; otherwise entry i holds the node ids of variable i. Python
// exceptions raised by the imports or calls propagate as C++ exceptions.
libvek::Chains BuscliqueEmbedding(std::uint32_t n, libvek::PhysicalGraphView graph) {
    // Normally the caller holds the interpreter lock already; then this costs nothing.
    nb::gil_scoped_acquire gil;
    // Imported at call time, so the two packages are needed only when a search really runs. After
    // the first call Python answers from its module cache.
    nb::module_ busclique = nb::module_::import_("minorminer.busclique");
    nb::module_ topologies = nb::module_::import_("dwave.graphs");

    // The explicit node and edge lists restrict the generated topology to what this graph
    // contains, so nodes or couplers absent from the device cannot end up in a chain.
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
    // This check has to come before the borrow below, which takes the object as a dict without
    // testing its type. It also precedes the early return, so a wrong result type is refused even
    // for n equal to 0.
    if (!PyDict_Check(found.ptr())) throw invalid();
    nb::dict chain_map = nb::borrow<nb::dict>(found);
    if (n == 0 || chain_map.size() == 0) return {};
    // Sized up front because dict keys may come in any order. With n = 3, {0: (4, 12), 2: (5,), 1:
    // (6,)} becomes [[4, 12], [6], [5]].
    libvek::Chains chains(n);
    for (auto [key, value] : chain_map) {
        const auto index = CastToUInt32(key);
        // The range test guards the indexing below: with n = 3, a key of 3 is refused. An index
        // that has no key keeps its empty chain.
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

// Passes a plain function pointer, so the signature of BuscliqueEmbedding, including the graph
// view taken by value, must match what the core expects.
void InstallTopologyCliqueSearch() { libvek::SetTopologyCliqueSearch(&BuscliqueEmbedding); }

}  // namespace orvane
