// The Python face of the conversion records of a result: `Result.ModelConversion` with its
// `IntermediateMapping` (dict-like, with key, value and item views) and `Result.GraphConversion`.
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "docstring.hpp"
#include "libvek/model/model.hpp"
#include "libvek/poly/evaluate.hpp"
#include "libvek/result/mapping_format.hpp"
#include "object_format.hpp"
#include "result/result_bindings.hpp"
#include "tuple_of.hpp"

namespace nb = nanobind;

namespace orvane {
namespace {

using libvek::GraphConversion;
using libvek::IntermediateMapping;
using libvek::ModelConversion;
using libvek::Poly;

// --- ModelConversion ---------------------------------------------------------------------------

std::string ModelConversionText(const ModelConversion& self, bool repr) {
    // The list is copied into a temporary that moves into a Python object of its own, so the text
    // needs no existing Python object for the member. The same pattern feeds the printer in the
    // pretty form.
    const nb::object values = nb::cast(ValuesList(self.values_list));
    // Doubled braces print as one, so a record with 3 variables ends in `"num_variables": 3})`.
    // The flag decides whether the nested parts are written with `{:r}` or `{}`; the frame around
    // them stays the same.
    if (repr)
        return fmt::format("ModelConversion({{\"model\": {:r}, \"mapping\": {:r}, \"values_list\": {:r}, "
                           "\"num_variables\": {}}})",
                           *self.model, *self.mapping, values, nb::object(nb::int_(self.num_variables)));
    // The str form keeps the class name around the braces, unlike the str form of
    // GraphConversionText, which starts with a bare brace.
    return fmt::format("ModelConversion({{\"model\": {}, \"mapping\": {}, \"values_list\": {}, \"num_variables\": {}}})",
                       *self.model, *self.mapping, values, nb::object(nb::int_(self.num_variables)));
}

// Called by IPython's pretty printer, which passes `cycle` as true when this object is already
// being printed further up. Stopping at the short text then ends the recursion.
void ModelConversionPretty(const ModelConversion& self, nb::handle printer, bool cycle) {
    const Pretty p(printer);
    if (cycle) {
        p.Text("ModelConversion(...)");
        return;
    }
    // Open enters the printer's group by hand through `__enter__`, so no scope ends it. The Close
    // at the bottom has to run for the closing text to be written and the indent to be restored.
    nb::object group = p.Open("ModelConversion({", "})");
    p.TightBreak();
    // The comma is part of the text and a plain Break follows, which gives the same output as Text
    // followed by Separator.
    p.Text(fmt::format("\"model\": {:r},", *self.model));
    p.Break();
    p.Text("\"mapping\": ");
    // Nested calls `_repr_pretty_` on a Python object, so the mapping is copied into one first. It
    // prints through the same printer, so its groups nest inside this one and share the line
    // width.
    p.Nested(nb::cast(IntermediateMapping(*self.mapping)));
    p.Separator();
    p.Text("\"values_list\": ");
    p.Nested(nb::cast(ValuesList(self.values_list)));
    p.Separator();
    p.Text(fmt::format("\"num_variables\": {}", nb::object(nb::int_(self.num_variables))));
    p.TightBreak();
    Pretty::Close(group);
}

const nb::docstring ModelDoc{.summary = "Intermediate model."};
const nb::docstring MappingDoc{.summary = "Mapping from input variables to intermediate expressions."};
const nb::docstring IntermediateValuesDoc{.summary = "Intermediate variable assignments for each solve."};
const nb::docstring IntermediateCountDoc{.summary = "Number of variables in the intermediate model."};

// --- GraphConversion ---------------------------------------------------------------------------

nb::list SourceGraph(const GraphConversion& self) {
    // Builds a new list of pairs in the stored order: edges 0-1 and 1-2 give `[(0, 1), (1, 2)]`.
    // It serves the text forms; the `src_graph` property converts the container itself.
    nb::list edges;
    for (const auto& [u, v] : *self.src_graph) edges.append(TupleOf(u, v));
    return edges;
}

// One read-only uint32 array per chain over the chain's own storage, owned by the existing
// Python object of the record.
nb::list ChainArrays(const GraphConversion& self) {
    // Static because an array keeps the bare pointer after this function has returned. The value
    // is not read through the array, whose length is 0 in that case.
    static const std::uint32_t kNoNode = 0;
    // Looks up the Python object by the address of `self`, so `self` has to be the record inside
    // that object and not a copy of it. The handle is borrowed, which is enough here since the
    // caller holds the object during the call; the arrays then take their own references to it.
    const nb::handle owner = nb::find(&self);
    nb::list arrays;
    for (const libvek::Chain& chain : *self.chains) {
        // One dimension with the length of the chain: nodes {4, 7, 9} give the shape (3,), an
        // empty chain gives (0,).
        const std::size_t shape[1] = {chain.size()};
        // An empty chain still gives the array a data address.
        const std::uint32_t* data = chain.empty() ? &kNoNode : chain.data();
        // The reference policy makes numpy look at the chain's memory instead of copying it, and
        // the const element type is what marks the array read-only. The owner keeps that memory
        // alive for as long as an array is held, even when the caller has dropped the record.
        arrays.append(nb::ndarray<nb::numpy, const std::uint32_t, nb::ndim<1>>(data, 1, shape, owner)
                          .cast(nb::rv_policy::reference));
    }
    return arrays;
}

// Every part becomes a Python object before formatting, so both formats take the same argument
// list and differ just in their format strings. The chains come from ChainArrays, so `self` must
// be the record held by its Python object here too.
std::string GraphConversionText(const GraphConversion& self, bool repr) {
    const nb::object src = SourceGraph(self);
    const nb::object dst = nb::cast(libvek::PhysicalGraphView(self.dst_graph));
    const nb::object chains = ChainArrays(self);
    // Poly, values and fractions are copied, then moved into fresh Python objects. The chains are
    // not copied: their arrays look at the record's own storage.
    const nb::object poly = nb::cast(Poly(*self.poly));
    const nb::object values = nb::cast(ValuesList(self.values_list));
    const nb::object fractions = nb::cast(ChainBreakFractions(self.chain_break_fractions));
    const nb::object count = nb::int_(self.num_variables);
    if (repr)
        return fmt::format("GraphConversion({{\"src_graph\": {:r}, \"dst_graph\": {:r}, \"chains\": {:r}, \"poly\": "
                           "{:r}, \"values_list\":\n                 {:r}, \"chain_break_fractions\": {:r}, "
                           "\"num_variables\": {:r}}})",
                           src, dst, chains, poly, values, fractions, count);
    // No class name here, just the braces. The line break after the `values_list` key is fixed
    // text in both forms and does not depend on any line width.
    return fmt::format("{{\"src_graph\": {}, \"dst_graph\": {}, \"chains\": {}, \"poly\": {}, \"values_list\":\n"
                       "                 {}, \"chain_break_fractions\": {}, \"num_variables\": {}}}",
                       src, dst, chains, poly, values, fractions, count);
}

// Walks the C++ containers directly for edges and chains, so the nodes print as plain numbers
// where the text forms show numpy arrays. The other class members go through their own pretty
// methods.
void GraphConversionPretty(const GraphConversion& self, nb::handle printer, bool cycle) {
    const Pretty p(printer);
    if (cycle) {
        p.Text("GraphConversion(...)");
        return;
    }
    nb::object group = p.Open("GraphConversion({", "})");
    p.TightBreak();

    p.Text("\"src_graph\": ");
    // A second group inside the outer one. The printer keeps its open groups on a stack, so this
    // one has to be closed before the outer group goes on. The edges stand in braces here, while
    // the text forms write a Python list.
    nb::object edges = p.Open("{", "}");
    p.TightBreak();
    // The loop over pairs has no index, so a flag tells the first edge apart. Separators thus
    // stand between edges and not before the first or after the last.
    bool first = true;
    for (const auto& [u, v] : *self.src_graph) {
        if (!first) p.Separator();
        first = false;
        // Python's own str of the tuple gives `(0, 1)` as one piece of text, so a line can break
        // between two edges but not within one.
        p.Text(nb::cast<std::string>(nb::str(nb::make_tuple(u, v))));
    }
    p.TightBreak();
    Pretty::Close(edges);

    p.Separator();
    p.Text("\"dst_graph\": ");
    p.Nested(nb::cast(libvek::PhysicalGraphView(self.dst_graph)));

    p.Separator();
    p.Text("\"chains\": ");
    // Up to three groups are open at once here: the record, the list of chains and the current
    // chain. They close in reverse order. Chains {4, 7} and {9} print as `[[4, 7], [9]]` when they
    // fit on the line.
    nb::object chains = p.Open("[", "]");
    p.TightBreak();
    for (std::size_t c = 0; c < self.chains->size(); ++c) {
        if (c != 0) p.Separator();
        nb::object chain = p.Open("[", "]");
        p.TightBreak();
        const libvek::Chain& nodes = (*self.chains)[c];
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            // An empty chain skips this loop and leaves two breaks of no width between its
            // brackets, so it prints as `[]` on one line.
            if (k != 0) p.Separator();
            p.Text(fmt::format("{}", nodes[k]));
        }
        p.TightBreak();
        Pretty::Close(chain);
    }
    p.TightBreak();
    Pretty::Close(chains);

    p.Separator();
    // The polynomial is written as one text in its repr form, so the printer cannot break a line
    // inside it.
    p.Text(fmt::format("\"poly\": {:r},", *self.poly));
    p.Break();
    p.Text("\"values_list\": ");
    p.Nested(nb::cast(ValuesList(self.values_list)));
    p.Separator();
    p.Text("\"chain_break_fractions\": ");
    p.Nested(nb::cast(ChainBreakFractions(self.chain_break_fractions)));
    p.Separator();
    p.Text(fmt::format("\"num_variables\": {}", self.num_variables));
    p.TightBreak();
    Pretty::Close(group);
}

const nb::docstring SourceGraphDoc{.summary = "Source (input polynomial) graph for embedding."};
const nb::docstring DestinationGraphDoc{.summary = "Destination (physical) graph used for embedding."};
const nb::docstring ChainsDoc{.summary = "Embedding chains for each logical variable."};
const nb::docstring PolyDoc{.summary = "Embedded polynomial."};
const nb::docstring PhysicalValuesDoc{.summary = "Physical variable assignments for each solve."};
const nb::docstring FractionsDoc{.summary = "Chain break fraction for each solve."};
const nb::docstring PhysicalCountDoc{.summary = "Number of physical variables used after embedding."};

// --- IntermediateMapping -------------------------------------------------------------------------

// The user variable id of a key: a single variable of the mapping's own allocator (another
// allocator with the same contents does not count).
std::optional<libvek::IndexType> KeyId(const IntermediateMapping& mapping, const Poly& key) {
    // AsVariable is reached only for a key that is a single variable. The null test matters on its
    // own: without it, a key whose allocator is null as well would compare equal to a mapping that
    // has none.
    if (!libvek::IsVariable(key) || mapping.source_allocator == nullptr || mapping.source_allocator != key.allocator)
        return std::nullopt;
    return libvek::AsVariable(key).id;
}

// A key that KeyId turns down gives false, not an error, so `in` can be asked with a polynomial of
// several variables or one from another allocator.
bool Contains(const IntermediateMapping& mapping, const Poly& key) {
    const auto id = KeyId(mapping, key);
    return id && mapping.Contains(*id);
}

// Two cases end in the same KeyError with the key's text as its message: a key that KeyId turns
// down and a valid variable without an entry. The found expression is a local result, so it is
// moved out to spare a copy of the polynomial.
Poly Lookup(const IntermediateMapping& mapping, const Poly& key) {
    if (const auto id = KeyId(mapping, key)) {
        if (auto expression = mapping.Find(*id)) return std::move(*expression);
    }
    throw nb::key_error(fmt::format("{}", key).c_str());
}

void MappingPretty(const IntermediateMapping& self, nb::handle printer, bool cycle) {
    const Pretty p(printer);
    if (cycle) {
        p.Text(fmt::format("{}(...)", "IntermediateMapping"));
        return;
    }
    // The opening text is a format string, so `{{` yields one brace. The closing text is passed as
    // it stands and has its brace written once. An empty mapping prints `IntermediateMapping({})`.
    nb::object group = p.Open(fmt::format("{}({{", "IntermediateMapping"), "})");
    p.TightBreak();
    // The iterator knows its position, which replaces a separate first-entry flag. Entries hold
    // just the variable's id, so MappingKey makes the polynomial to print from the mapping and
    // that id.
    for (auto it = self.begin(); it != self.end(); ++it) {
        if (it.Position() != 0) p.Separator();
        const auto [id, image] = *it;
        p.Text(fmt::format("{:r}: {:r}", libvek::MappingKey(self, id), image));
    }
    p.TightBreak();
    Pretty::Close(group);
}

// "[e1, e2, ...]" over every entry of the mapping, each written by `entry`.
template <class F>
std::string JoinMapping(const IntermediateMapping& mapping, F&& entry) {
    // `entry` gets the key polynomial and its image and returns the text of one element; the views
    // differ only in that callback. Texts "a" and "b" give `[a, b]`, and an empty mapping gives
    // `[]`.
    std::string out = "[";
    for (auto it = mapping.begin(); it != mapping.end(); ++it) {
        if (it.Position() != 0) out += ", ";
        const auto [id, image] = *it;
        out += entry(libvek::MappingKey(mapping, id), image);
    }
    return out + "]";
}

const nb::docstring GetItemDoc{
    .summary = "Return the intermediate expression of the input variable.",
    .args = {"self", "The input variable to look up. It has to be a polynomial of one variable."},
    .returns = "The expression in the intermediate variables that replaced the input variable.",
    .raises = {{"KeyError", "The mapping holds no entry for the variable."}},
};

// Signature for the fallback overload of `__contains__`, which takes any object. It is shared by
// the mapping and its keys view.
const nb::sig kContainsObject("def __contains__(self, arg: object, /) -> bool");

template <class View>
View ViewOf(const IntermediateMapping& mapping) {
    // The view stores a bare pointer and owns nothing. Whoever returns one to Python has to tie it
    // to the mapping's object, which the bindings do with `keep_alive<0, 1>`. The view is new each
    // time, so it does not take over the progress of another one.
    View view;
    view.mapping = &mapping;
    return view;
}

// The members every view of the mapping shares.
template <class View, class Next>
void BindMappingView(nb::class_<View>& cls, Next&& next) {
    // A view is its own iterator for `next()`, but `__iter__` hands out a new view, so two loops
    // over one view do not disturb each other. The length is that of the whole mapping, however
    // far the view has advanced. The new view keeps the old one alive, and that one keeps the
    // mapping alive, so the pointer stays valid along the chain.
    cls.def("__len__", [](const View& self) { return self.mapping->size(); })
        .def("__bool__", [](const View& self) { return self.mapping->size() != 0; })
        .def("__iter__", [](const View& self) { return ViewOf<View>(*self.mapping); }, nb::keep_alive<0, 1>())
        .def("__next__", std::forward<Next>(next));
}

}  // namespace

// The class members are returned by reference with `reference_internal`: Python gets an object
// that points into the record and keeps the record alive. Without that policy the getters would
// need a copy per access or could outlive their storage.
void BindConversions(ResultClasses& classes) {
    classes.model_conversion
        .def_prop_ro("model", [](const ModelConversion& self) -> const libvek::Model& { return *self.model; },
                     nb::for_getter(nb::rv_policy::reference_internal), Doc(ModelDoc))
        .def_prop_ro("mapping", [](const ModelConversion& self) -> const IntermediateMapping& { return *self.mapping; },
                     nb::for_getter(nb::rv_policy::reference_internal), Doc(MappingDoc))
        .def_prop_ro("values_list", [](const ModelConversion& self) -> const ValuesList& { return self.values_list; },
                     nb::for_getter(nb::rv_policy::reference_internal), Doc(IntermediateValuesDoc))
        .def_prop_ro("num_variables", [](const ModelConversion& self) { return self.num_variables; },
                     Doc(IntermediateCountDoc))
        .def("__repr__", [](const ModelConversion& self) { return ModelConversionText(self, true); })
        .def("__str__", [](const ModelConversion& self) { return ModelConversionText(self, false); })
        .def("_repr_pretty_", &ModelConversionPretty);

    // `src_graph` is returned by value and turned into new Python containers, so changing the list
    // in Python leaves the record alone. `chains` spells out its signature because the `nb::list`
    // it returns says nothing about the element type.
    classes.graph_conversion
        .def_prop_ro("src_graph", [](const GraphConversion& self) { return *self.src_graph; }, Doc(SourceGraphDoc))
        .def_prop_ro("dst_graph", [](const GraphConversion& self) -> const libvek::PhysicalGraphView& { return self.dst_graph; },
                     nb::for_getter(nb::rv_policy::reference_internal), Doc(DestinationGraphDoc))
        .def_prop_ro("chains", &ChainArrays,
                     nb::for_getter(nb::sig("def chains(self) -> list[numpy.ndarray[dtype=uint32, writable=False]]")),
                     Doc(ChainsDoc))
        .def_prop_ro("poly", [](const GraphConversion& self) -> const Poly& { return *self.poly; },
                     nb::for_getter(nb::rv_policy::reference_internal), Doc(PolyDoc))
        .def_prop_ro("values_list", [](const GraphConversion& self) -> const ValuesList& { return self.values_list; },
                     nb::for_getter(nb::rv_policy::reference_internal), Doc(PhysicalValuesDoc))
        .def_prop_ro("chain_break_fractions",
                     [](const GraphConversion& self) -> const ChainBreakFractions& { return self.chain_break_fractions; },
                     nb::for_getter(nb::rv_policy::reference_internal), Doc(FractionsDoc))
        .def_prop_ro("num_variables", [](const GraphConversion& self) { return self.num_variables; },
                     Doc(PhysicalCountDoc))
        .def("__repr__", [](const GraphConversion& self) { return GraphConversionText(self, true); })
        .def("__str__", [](const GraphConversion& self) { return GraphConversionText(self, false); })
        .def("_repr_pretty_", &GraphConversionPretty);
}

void BindIntermediateMapping(ResultClasses& classes) {
    using KeysView = IntermediateMappingKeysView;
    using ValuesView = IntermediateMappingValuesView;
    using ItemsView = IntermediateMappingItemsView;
    // Overloads are tried in the order of their definition, so the Poly version of `__contains__`
    // has to come first; the fallback accepts any object and would otherwise answer false for
    // every key. `none()` lets None reach it too. As with a dict, iterating over the mapping gives
    // its keys.
    classes.mapping.def("__len__", [](const IntermediateMapping& self) { return self.size(); })
        .def("__bool__", [](const IntermediateMapping& self) { return self.size() != 0; })
        .def("__repr__", [](const IntermediateMapping& self) { return fmt::format("{:r}", self); })
        .def("__str__", [](const IntermediateMapping& self) { return fmt::format("{}", self); })
        .def("_repr_pretty_", &MappingPretty)
        .def("__contains__", &Contains)
        .def("__contains__", [](const IntermediateMapping&, nb::handle) { return false; }, nb::arg().none(),
             kContainsObject)
        .def("__iter__", &ViewOf<KeysView>, nb::keep_alive<0, 1>())
        .def("__getitem__", &Lookup, Doc(GetItemDoc))
        .def("keys", &ViewOf<KeysView>, nb::keep_alive<0, 1>())
        .def("values", &ViewOf<ValuesView>, nb::keep_alive<0, 1>())
        .def("items", &ViewOf<ItemsView>, nb::keep_alive<0, 1>());

    // Of the three views, the keys view alone defines `__contains__`, with the same rules as the
    // mapping. For the other two, Python's `in` falls back to iterating over the view.
    auto& keys = classes.mapping_keys;
    keys.def("__contains__", [](const KeysView& self, const Poly& key) { return Contains(*self.mapping, key); })
        .def("__contains__", [](const KeysView&, nb::handle) { return false; }, nb::arg().none(), kContainsObject);
    // The shared members call this for `__next__`. Take supplies the key and its expression as a
    // pair, and the view passes on the half it stands for.
    BindMappingView(keys, [](KeysView& self) { return self.Take().first; });
    keys.def("__repr__", [](const KeysView& self) {
            return "IntermediateMapping.KeysView(" +
                   JoinMapping(*self.mapping, [](const Poly& k, const Poly&) { return fmt::format("{:r}", k); }) + ")";
        })
        .def("__str__", [](const KeysView& self) {
            return JoinMapping(*self.mapping, [](const Poly& k, const Poly&) { return fmt::format("{}", k); });
        });

    auto& items = classes.mapping_items;
    BindMappingView(items, [](ItemsView& self) {
        auto [key, value] = self.Take();
        // Both polynomials are locals that are not used again, so they are handed over as rvalues.
        // The `nb::typed` wrapper only refines the signature; the object is an ordinary tuple.
        return nb::typed<nb::tuple, Poly, Poly>(TupleOf(std::move(key), std::move(value)));
    });
    // The repr names the view class around the list, while the str form is the list alone. Each
    // entry is written as a pair in parentheses, as in `[(k1, v1), (k2, v2)]`.
    items.def("__repr__", [](const ItemsView& self) {
             return "IntermediateMapping.ItemsView(" +
                    JoinMapping(*self.mapping,
                                [](const Poly& k, const Poly& v) { return fmt::format("({:r}, {:r})", k, v); }) +
                    ")";
         })
        .def("__str__", [](const ItemsView& self) {
            return JoinMapping(*self.mapping, [](const Poly& k, const Poly& v) { return fmt::format("({}, {})", k, v); });
        });

    auto& values = classes.mapping_values;
    BindMappingView(values, [](ValuesView& self) { return self.Take().second; });
    values.def("__repr__", [](const ValuesView& self) {
              return "IntermediateMapping.ValuesView(" +
                     JoinMapping(*self.mapping, [](const Poly&, const Poly& v) { return fmt::format("{:r}", v); }) + ")";
          })
        .def("__str__", [](const ValuesView& self) {
            return JoinMapping(*self.mapping, [](const Poly&, const Poly& v) { return fmt::format("{}", v); });
        });
}

}  // namespace orvane
