// `orvane._testing`: hooks that let the Python tests drive runtime internals (log and warn
// calls from worker threads, docstring fixtures), the hooks of each area (testing_hooks.hpp), and
// here also those of the file formats (the penalty formulation of a constraint, the QPLIB text of
// a model written to memory, the sparse quadratic form), of the model conversion (the mapping as
// a Python list, the release of a model's Python references on a thread of its own) and of graph
// embedding (graphs kept in the graph cache, the embedding internals). Built only into test
// builds.
#include "bindings.hpp"

#ifdef ORVANE_TEST_HOOKS

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "docstring.hpp"
#include "enum_names.hpp"
#include "libvek/array/variable_generator.hpp"
#include "libvek/constraint/constraint.hpp"
#include "libvek/embedding/builtin_solver_graphs.hpp"
#include "libvek/embedding/clique_embedding.hpp"
#include "libvek/embedding/embed_graph.hpp"
#include "libvek/embedding/embed_poly.hpp"
#include "libvek/embedding/minor_embedding.hpp"
#include "libvek/embedding/physical_graph.hpp"
#include "libvek/embedding/unembed.hpp"
#include "libvek/loader/qplib_writer.hpp"
#include "libvek/model/model.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/values.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/settings.hpp"
#include "libvek/runtime/thread_pool.hpp"
#include "poly/variable_wrapper.hpp"
#include "testing_hooks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Writes n in decimal at `at`, returns the end.
char* PutDecimal(char* at, std::uint64_t n) { return std::to_chars(at, at + 20, n).ptr; }

// Writes a coefficient as Python's float.hex does (at most 24 characters), returns the end: the
// full 52-bit fraction in 13 hex digits after a leading 1 (0 for subnormals, whose exponent is
// -1022), the power of two in decimal.
char* PutFloatHex(char* at, double c) {
    const auto put = [&](std::string_view text) { return std::copy(text.begin(), text.end(), at); };
    const auto bits = std::bit_cast<std::uint64_t>(c);
    if (std::isnan(c)) return put("nan");
    if ((bits >> 63) != 0) *at++ = '-';
    if (std::isinf(c)) return put("inf");
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const int field = static_cast<int>((bits >> 52) & 0x7ff);
    if (field == 0 && fraction == 0) return put("0x0.0p+0");
    at = put(field == 0 ? "0x0." : "0x1.");
    for (int shift = 48; shift >= 0; shift -= 4) *at++ = "0123456789abcdef"[(fraction >> shift) & 0xf];
    const int exponent = field == 0 ? -1022 : field - 1023;
    at = put(exponent < 0 ? "p-" : "p+");
    return PutDecimal(at, static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent));
}

// Python's own text of an optional float, as str() writes it.
void PutBound(std::string& out, std::optional<double> bound) {
    if (!bound) {
        out += "None";
        return;
    }
    char* text = PyOS_double_to_string(*bound, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) throw nb::python_error();
    out += text;
    PyMem_Free(text);
}

// A variable's name, or with `details` its name, id, type and bounds joined by '|'.
void PutVariableText(std::string& out, const libvek::VariableAllocator& allocator, std::uint32_t id, bool details) {
    out += allocator.GetName(id);
    if (!details) return;
    const libvek::VariableRecord record = allocator.records[id];
    fmt::format_to(std::back_inserter(out), "|{}|{}|", id, record.type);
    PutBound(out, record.lower_bound);
    out += '|';
    PutBound(out, record.upper_bound);
}

// The texts of `count` variables, the k-th named by variable(k) as its allocator and id, joined by
// ',' (names alone) or ';' (with details).
template <class VariableAt>
nb::bytes VariablesText(std::size_t count, bool details, VariableAt&& variable) {
    std::string out;
    for (std::size_t k = 0; k < count; ++k) {
        if (k != 0) out += details ? ';' : ',';
        const auto [allocator, id] = variable(k);
        PutVariableText(out, *allocator, id, details);
    }
    return nb::bytes(out.data(), out.size());
}

// A bytes object that write(at) fills with at most `bound` bytes, returning the end: the text of
// millions of terms is written where Python holds it, not copied there from a string grown for it.
template <class Write>
nb::bytes WrittenBytes(std::size_t bound, Write&& write) {
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bound));
    if (bytes == nullptr) throw nb::python_error();
    char* const begin = PyBytes_AS_STRING(bytes);
    const char* const end = write(begin);
    if (_PyBytes_Resize(&bytes, end - begin) != 0) throw nb::python_error();
    return nb::steal<nb::bytes>(bytes);
}

// Writes a term's ids as Python writes the tuple (`()`, `(3,)`, `(3, 7)`), returns the end.
char* PutIdTuple(char* at, std::span<const libvek::IndexType> ids) {
    *at++ = '(';
    for (std::size_t k = 0; k < ids.size(); ++k) {
        if (k != 0) {
            *at++ = ',';
            *at++ = ' ';
        }
        at = PutDecimal(at, ids[k]);
    }
    if (ids.size() == 1) *at++ = ',';
    *at++ = ')';
    return at;
}

// The writers of the texts below run over every term of the largest conversions the tests
// digest: flattened, so that -Os leaves no call in their loops.
[[gnu::flatten]] nb::bytes PolyTermsText(const libvek::Poly& poly, std::string_view before, std::string_view after) {
    // Each term takes at most its texts, 22 characters an id and 28 for the rest.
    std::size_t bound = 0;
    poly.ForEachTermIn(0, poly.size(), [&](std::span<const libvek::IndexType> ids, double) {
        bound += before.size() + after.size() + 22 * ids.size() + 28;
    });
    return WrittenBytes(bound, [&](char* at) {
        poly.ForEachTermIn(0, poly.size(), [&](std::span<const libvek::IndexType> ids, double c) {
            at = std::copy(before.begin(), before.end(), at);
            at = PutIdTuple(at, ids);
            *at++ = ':';
            at = PutFloatHex(at, c);
            at = std::copy(after.begin(), after.end(), at);
        });
        return at;
    });
}

[[gnu::flatten]] nb::bytes MappingText(const libvek::IntermediateMapping& mapping) {
    // Each entry's id and brackets take at most 25 characters, each term 22 an id and 34 for
    // the rest.
    std::size_t bound = 0;
    for (auto it = mapping.begin(); it != mapping.end(); ++it) {
        bound += 25;
        it.ForEachTerm([&](std::span<const libvek::IndexType> ids, double) { bound += 22 * ids.size() + 34; });
    }
    return WrittenBytes(bound, [&](char* at) {
        for (auto it = mapping.begin(); it != mapping.end(); ++it) {
            at = PutDecimal(at, it.Key());
            *at++ = '-';
            *at++ = '>';
            *at++ = '[';
            bool first = true;
            it.ForEachTerm([&](std::span<const libvek::IndexType> ids, double c) {
                if (!first) {
                    *at++ = ',';
                    *at++ = ' ';
                }
                first = false;
                *at++ = '(';
                at = PutIdTuple(at, ids);
                *at++ = ',';
                *at++ = ' ';
                *at++ = '\'';
                at = PutFloatHex(at, c);
                *at++ = '\'';
                *at++ = ')';
            });
            *at++ = ']';
            *at++ = ';';
        }
        return at;
    });
}

}  // namespace

namespace orvane {

namespace {

struct DocFixture {
    int value = 0;
};

const nb::docstring OverloadA{.summary = "A", .args = {"first"}};
const nb::docstring OverloadEmpty{};
const nb::docstring OverloadB{.summary = "B", .args = {"text"}, .returns = "the text", .note = "B note"};
const nb::docstring LeadingNewline{.summary = "\nStarts on the second line.", .args = {"value"}};
const nb::docstring DefaultedArg{.summary = "Has a default."};
const nb::docstring SelfOnly{.summary = "Only self.", .args = {"self"}, .returns = "a number"};
const nb::docstring FixtureInit{.summary = "Make a fixture.", .args = {"self", "the value"}};
const nb::docstring FullRecord{
    .summary = "Full record.",
    .description = "Longer text.",
    .args = {"the value"},
    .returns = "twice the value",
    .returns_details = "Details of the value.\nSecond line.",
    .raises = {{"ValueError", "when negative"}, {"TypeError", ""}},
    .note = "A note.",
    .example = ">>> full(1)\n2",
    .appendix = "Trailing text.",
};
const nb::docstring ValueProperty{.summary = "The stored value.", .args = {"self"}};

}  // namespace

void BindTesting(nb::module_& m) {
    nb::module_ t = m.def_submodule("_testing");
    t.def("log", [](int level, std::string text) { return libvek::Log(static_cast<libvek::LogLevel>(level), std::move(text)); });
    t.def("warn", [](int category, std::string text) {
        switch (category) {
            case 1: return libvek::WarnDeprecation(std::move(text));
            case 2: return libvek::WarnFuture(std::move(text));
            default: return libvek::Warn(std::move(text));
        }
    });
    // Logs and warns from a pool worker, where the interpreter is out of reach.
    t.def("log_from_worker", [](int level, std::string text) {
        nb::gil_scoped_release release;
        return libvek::GlobalThreadPool()
            .submit([&] {
                const bool logged = libvek::Log(static_cast<libvek::LogLevel>(level), text);
                const bool warned = libvek::Warn(text);
                return logged || warned;
            })
            .get();
    });
    t.def("flush_queued_output", &libvek::FlushQueuedOutput);
    t.def("trace_enabled", &libvek::PolyTraceEnabled);
    t.def("trace_leave_sparse_form", [](std::uint64_t terms) {
        libvek::TraceLeaveSparseForm(terms, std::source_location::current());
    });
    t.def("pool_size", [] { return libvek::GlobalThreadPool().thread_count(); });
    t.def("thread_limit", [] { return libvek::ThreadLimit().load(); });
    t.def("hardware_threads", &libvek::HardwareThreadCount);
    t.def("random_state", [] { return nb::make_tuple(libvek::RandomGenerator().state(), libvek::RandomGenerator().increment()); });
    // A values record over the generator's allocator (None: no allocator); NaN slots hold no value.
    t.def("make_values", [](const libvek::VariableGenerator* generator, std::vector<double> slots) {
        return libvek::Values(generator != nullptr ? generator->allocator : nullptr, std::move(slots));
    }, "generator"_a.none(), "slots"_a);
    t.def("print_options", [] {
        const auto& o = libvek::PrintOptions;
        return nb::make_tuple(o.full_print, o.precision, o.poly_threshold, o.poly_latex_threshold, o.array_threshold,
                              o.array_latex_threshold, o.constraintlist_threshold, o.constraintlist_latex_threshold);
    });

    BindGraphTesting(t);

    t.def("overloaded", [](int first) { return first; }, "first"_a, Doc(OverloadA));
    t.def("overloaded", [](double, double) { return 0; }, "x"_a, "y"_a, Doc(OverloadEmpty));
    t.def("overloaded", [](std::string text) { return text; }, "text"_a, Doc(OverloadB));
    t.def("leading_newline", [](int value) { return value; }, "value"_a, Doc(LeadingNewline));
    t.def("undocumented", [](int value) { return value; }, "value"_a, Doc(nb::docstring{}));
    t.def("defaulted", [](int value) { return value; }, "value"_a = 3, Doc(DefaultedArg));
    t.def("optional_none", [](std::optional<int>) {}, "value"_a = nb::none(),
          nb::sig("def optional_none(value: Optional[None] = None) -> None"), Doc(DefaultedArg));
    t.def("full", [](int value) { return 2 * value; }, "value"_a, Doc(FullRecord));
    t.def("alias", [](int value) { return 2 * value; }, "value"_a, Doc(nb::docstring::make_alias(FullRecord)));
    t.def("typed_return", [] { return 1; }, Doc(SelfOnly, "orvane.PolyArray[Dim]"));

    nb::class_<DocFixture>(t, "DocFixture", "A class for docstring tests.")
        .def(nb::init<>(), Doc(nb::docstring{.summary = "Empty."}))
        .def(nb::init<int>(), "value"_a, Doc(FixtureInit))
        .def("only_self", [](const DocFixture& f) { return f.value; }, Doc(SelfOnly))
        .def_prop_ro("value", [](const DocFixture& f) { return f.value; }, Doc(ValueProperty));

    BindClientTesting(t);
    BindModelTesting(t);
    BindHitachiTesting(t);
    BindFujitsuTesting(t);
    BindSolveTesting(t);
    BindGurobiTesting(t);
    BindVelkorTesting(t);
    BindDWaveTesting(t);
    BindKestraneTesting(t);
    BindLoaderTesting(t);
    BindToshibaTesting(t);
}

void BindLoaderTesting(nb::module_& t) {
    t.def("constraint_formulation", [](const std::shared_ptr<libvek::Constraint>& constraint) {
        return fmt::format("{}", constraint->Formulation());
    });
    t.def("qplib_text", &libvek::loader::qplib::QplibText);
    t.def("has_sparse_form", [](const libvek::Poly& poly) { return poly.sparse_form != nullptr; });
    // The bytes of "".join(f"{before}{ids}:{c.hex()}{after}" for ids, c in poly.as_dict().items()),
    // for digests of conversions with millions of terms that a Python loop takes minutes over.
    t.def("poly_terms_text", &PolyTermsText, "poly"_a, "before"_a = "", "after"_a = "");
    // The bytes of "".join(f"{user.id}->{[(k, c.hex()) for k, c in image.as_dict().items()]};"
    // for user, image in mapping.items()), for digests of conversions of hundreds of thousands of
    // variables, whose images a Python loop takes seconds over. The entries' terms are read where
    // the mapping holds them: a Poly made per entry would cost more than its text.
    t.def("mapping_text", &MappingText, "mapping"_a);
    // The bytes of ",".join(v.name for v in variables), or with `details` of
    // ";".join(f"{v.name}|{v.id}|{v.type.name}|{v.lower_bound}|{v.upper_bound}" for v in variables),
    // for digests of conversions of hundreds of thousands of variables, whose attributes a Python
    // loop takes seconds over. A model stands for its `variables`, read without making them.
    t.def("variables_text", [](const libvek::Model& model, bool details) {
        const auto allocator = model.FindAllocator();
        if (allocator == nullptr) return nb::bytes("", 0);
        const auto records = model.GetVariables(false);
        return VariablesText(records.size(), details,
                             [&](std::size_t k) { return std::pair(allocator.get(), records[k]->id); });
    }, "variables"_a, "details"_a = false);
    t.def("variables_text", [](const std::vector<const VariableWrapper*>& variables, bool details) {
        return VariablesText(variables.size(), details,
                             [&](std::size_t k) { return std::pair(variables[k]->allocator.get(), variables[k]->id); });
    }, "variables"_a, "details"_a = false);
}

void BindModelTesting(nb::module_& t) {
    // The conversion of Model.to_intermediate_model with the mapping read out as a list of
    // (user variable, intermediate expression) pairs in the mapping's order, for tests that need
    // the mapping before its Python class exists.
    t.def("convert_model", [](const libvek::Model& model, const libvek::AcceptableDegrees& degrees,
                              const EnumArg<libvek::IntegerEncodingMethod>& integer,
                              const EnumArg<libvek::RealEncodingMethod>& real,
                              const EnumArg<libvek::QuadratizationMethod>& quadratization, double multiplier,
                              bool with_mapping) {
        auto [intermediate, mapping] =
            model.ToIntermediateModel(degrees, {EnumOf(integer), EnumOf(real), EnumOf(quadratization), multiplier});
        nb::list entries;
        for (auto it = mapping.begin(); with_mapping && it != mapping.end(); ++it) {
            auto [id, expression] = *it;
            entries.append(nb::make_tuple(libvek::Poly(mapping.source_allocator, libvek::Symbols::One(id)),
                                          std::move(expression)));
        }
        return nb::make_tuple(std::move(intermediate), entries);
    }, "model"_a, "acceptable_degrees"_a, "integer_encoding_method"_a = libvek::IntegerEncodingMethod::Default,
       "real_encoding_method"_a = libvek::RealEncodingMethod::Random16,
       "quadratization_method"_a = libvek::QuadratizationMethod::Substitute, "substitution_multiplier"_a = 1.0,
       "with_mapping"_a = true);
    // Appends `count` unnamed scalars of the type to the generator's allocator in one call (no
    // Python object per variable): models whose allocator already holds more variables than the
    // sparse form takes, as many conversions of one model leave it. Returns the first new id.
    t.def("append_variables", [](const libvek::VariableGenerator& generator, const EnumArg<libvek::VariableType>& type,
                                 std::uint64_t count) { return generator.allocator->AppendVariables(EnumOf(type), count); },
          "generator"_a, "type"_a, "count"_a);
    // Destroys a copy of the model on a thread of its own while this one has released the GIL:
    // the Python objects the model holds must be released only with the GIL held.
    t.def("release_model_on_thread", [](const libvek::Model& model) {
        libvek::Model copy = model;
        nb::gil_scoped_release release;
        std::thread([held = std::move(copy)]() mutable { libvek::Model gone = std::move(held); }).join();
    });
}

// Graphs for the embedding tests, kept in the graph cache (which holds them until exit) under
// keys of their own; the embedding internals, called directly.
void BindGraphTesting(nb::module_& t) {
    t.def("make_graph", [](int type, std::vector<std::uint32_t> shape, std::uint32_t node_count,
                           std::vector<std::uint32_t> nodes, std::vector<libvek::Edge> edges) {
        static std::uint64_t made = 0;
        auto graph = libvek::PhysicalGraph::FromEdges(static_cast<libvek::GraphType>(type), std::move(shape),
                                                      node_count, std::move(nodes), std::move(edges));
        return libvek::CacheGraph(fmt::format("test graph {}", made++), std::move(graph));
    }, "type"_a, "shape"_a, "node_count"_a, "nodes"_a, "edges"_a);
    t.def("make_graph_from_adjacency", [](int type, std::vector<std::uint32_t> shape, std::vector<std::uint32_t> nodes,
                                          std::vector<libvek::Edge> edges,
                                          std::vector<std::vector<std::uint32_t>> adjacency) {
        static std::uint64_t made = 0;
        libvek::PhysicalGraph graph(static_cast<libvek::GraphType>(type), std::move(shape), std::move(nodes),
                                    std::move(edges), std::move(adjacency));
        return libvek::CacheGraph(fmt::format("test adjacency graph {}", made++), std::move(graph));
    });
    t.def("builtin_graph", [](const std::string& key) { return libvek::FindBuiltinSolverGraph(key); });
    t.def("graph_type_name", [](int type) { return std::string(libvek::GraphTypeName(static_cast<libvek::GraphType>(type))); });
    t.def("embed_graph", [](const std::vector<libvek::Edge>& edges, std::uint32_t n, const libvek::PhysicalGraphView& graph,
                            libvek::EmbeddingMethod method, double timeout) {
        return libvek::EmbedGraph(edges, n, graph, method, libvek::Seconds(timeout));
    });
    // The dispatch run as a task of the worker pool, as parallel solves run their cases.
    t.def("embed_graph_on_worker", [](const std::vector<libvek::Edge>& edges, std::uint32_t n,
                                      const libvek::PhysicalGraphView& graph, libvek::EmbeddingMethod method,
                                      double timeout) {
        nb::gil_scoped_release release;
        return libvek::GlobalThreadPool()
            .submit([&] { return libvek::EmbedGraph(edges, n, graph, method, libvek::Seconds(timeout)); })
            .get();
    });
    t.def("embed_poly", &libvek::EmbedPoly);
    t.def("kings_clique", [](std::uint32_t n, const libvek::PhysicalGraphView& graph) {
        return libvek::KingsCliqueEmbedding(n, graph);
    });
    t.def("check_chains", &libvek::CheckChains);
    t.def("minor_search_threads", &libvek::MinorSearchThreads);
    t.def("unembed_sample", [](std::vector<double> row, const libvek::Chains& chains) {
        auto sample = libvek::UnembedSample(row, chains);
        return nb::make_tuple(sample.values, sample.chain_break_fraction);
    });
}

}  // namespace orvane

#endif
