// The Python face of `Result`: the typing descriptors `_ClientResultDescriptor` and
// `_EmbeddingDescriptor`, the members of `Result` (iteration, indexing, sorting, filtering, the
// best solution, the conversion records, the client's record, the durations, the text forms)
// and the per-solve split view.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "client/property_binding.hpp"
#include "docstring.hpp"
#include "integer_args.hpp"
#include "object_format.hpp"
#include "solve/result_bindings.hpp"

namespace nb = nanobind;

namespace orvane {
namespace {

using libvek::ResultParts;
using libvek::Solution;

// Puts one Python class, Result, in front of a variant whose alternatives differ by client type.
// Members reach the data through PartsOf, which visits the active alternative, or through a visit
// of their own where the client type matters. Sorting and switching the filter change the solution
// list and then realign the parts. The text forms read their values back through the Python
// attributes, so they show what the properties return. A split view only points at its Result and
// builds a new Result for each solve asked for, which is why keep_alive ties the lifetimes
// together.
ResultParts PartsOf(ResultVariant& result) {
    return std::visit([](auto& r) { return r.Parts(); }, result);
}

// Adds up per-solve durations in milliseconds: 12.5 and 7.5 give 20. An empty list gives 0, so the
// time properties return a zero timedelta and not None.
double Sum(const std::vector<double>& values) {
    double total = 0.0;
    for (const double v : values) total += v;
    return total;
}

// The record of the last solve in its Python form; None when the result keeps none.
nb::object ClientResult(ResultVariant& result) {
    // The explicit nb::object return type is needed because the branches return different types,
    // and a visitor must return the same type for every alternative.
    return std::visit(
        [](auto& r) -> nb::object {
            using Client = typename std::remove_cvref_t<decltype(r)>::ClientType;
            // The emptiness test has to come first, as back() on an empty vector is undefined.
            // Only the last entry counts: with three entries of which the third is unset, the
            // answer is None even if the first two hold records.
            if (r.client_results.empty() || !r.client_results.back()) return nb::none();
            return PythonKind<Client>::ClientResult(*r.client_results.back());
        },
        result);
}

// "best" (when the result is not empty) and the nine attributes after it, each read from the
// Python object as its attribute of that name.
constexpr const char* kFieldNames[] = {"solutions",     "filter_solution", "num_solves",     "intermediate",
                                       "embedding",     "client_result",   "total_time",     "execution_time",
                                       "response_time"};

// The lookup goes through the Python object, so the property getter runs and its conversions
// apply. With the name num_solves and a value of 2 the entry is "num_solves": 2.
std::string FormatResultField(nb::handle self, bool repr, const char* name) {
    const nb::object value = self.attr(name);
    return repr ? fmt::format("\"{}\": {:r}", name, value) : fmt::format("\"{}\": {}", name, value);
}

std::string ResultToString(nb::handle self, bool repr) {
    std::vector<std::string> entries;
    // An empty result has no best solution to read, so the entry is left out there.
    if (nb::len(self) != 0) entries.push_back(FormatResultField(self, repr, "best"));
    for (const char* name : kFieldNames) entries.push_back(FormatResultField(self, repr, name));
    std::string joined;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k != 0) joined += ", ";
        joined += entries[k];
    }
    // Doubled braces are literal ones, so the three in a row are a literal brace next to the
    // placeholder. An entry "num_solves": 1 gives Result({"num_solves": 1}) as repr and
    // {"num_solves": 1} as str.
    return repr ? fmt::format("Result({{{}}})", joined) : fmt::format("{{{}}}", joined);
}

// Follows IPython's pretty printing protocol. The fields are written out by hand in the order that
// ResultToString takes from kFieldNames, so a new field must be added in both places.
void ResultReprPretty(nb::handle self, nb::handle printer, bool cycle) {
    const Pretty p(printer);
    // The printer sets cycle when this object is already being printed further out. Returning
    // before the group is opened ends the recursion and leaves no group unclosed.
    if (cycle) {
        p.Text("Result(...)");
        return;
    }
    // The group object must live until Pretty::Close at the end, which takes it back to finish the
    // bracket opened here.
    nb::object group = p.Open("Result({", "})");
    p.TightBreak();
    // For values that lay themselves out over several lines: the printer formats the value instead
    // of receiving finished text.
    auto nested = [&](const char* name) {
        p.Text(fmt::format("\"{}\": ", name));
        p.Nested(self.attr(name));
        p.Separator();
    };
    if (nb::len(self) != 0) nested("best");
    nested("solutions");
    // attr gives a lazy accessor; wrapping it in nb::object does the lookup, so the formatter
    // receives a real Python object. The comma is part of the text here, since this path does not
    // call Separator.
    p.Text(fmt::format("\"filter_solution\": {},", nb::object(self.attr("filter_solution"))));
    p.Break();
    p.Text(fmt::format("\"num_solves\": {},", nb::object(self.attr("num_solves"))));
    p.Break();
    nested("intermediate");
    const nb::object embedding = self.attr("embedding");
    p.Text("\"embedding\": ");
    // The embedding may be None, which has no _repr_pretty_ and is printed as plain text.
    if (nb::hasattr(embedding, "_repr_pretty_")) {
        p.Nested(embedding);
    } else {
        p.Text(fmt::format("{}", embedding));
    }
    p.Separator();
    const nb::object client_result = self.attr("client_result");
    p.Text("\"client_result\": ");
    // The type of the record depends on the client, so the choice is made at run time: its own
    // pretty form if it has one, otherwise its repr. None takes the repr path.
    if (nb::hasattr(client_result, "_repr_pretty_")) {
        p.Nested(client_result);
    } else if (nb::hasattr(client_result, "__repr__")) {
        p.Text(fmt::format("{:r}", client_result));
    } else {
        p.Text(fmt::format("{}", client_result));
    }
    p.Separator();
    // The durations use the repr form, as the repr of Result does: datetime.timedelta(seconds=1)
    // and not 0:00:01.
    p.Text(fmt::format("\"total_time\": {:r},", nb::object(self.attr("total_time"))));
    p.Break();
    p.Text(fmt::format("\"execution_time\": {:r},", nb::object(self.attr("execution_time"))));
    p.Break();
    p.Text(fmt::format("\"response_time\": {:r},", nb::object(self.attr("response_time"))));
    p.TightBreak();
    Pretty::Close(group);
}

// The per-solve result of solve `solve` as a new Python Result.
ResultVariant SplitSolve(const SplitView& view, std::size_t solve) {
    // The const visit only reads the viewed result. Wrapping the part in ResultVariant gives one
    // return type for all client types. The index is not checked here: callers pass one that is
    // already below SolveCount.
    return std::visit([&](const auto& r) { return ResultVariant(r.SplitSolve(solve)); }, *view.result);
}

// Asked afresh on each call and never stored in the view, so length, iteration and indexing follow
// the current state of the Result.
std::size_t SolveCount(const SplitView& view) { return PartsOf(*view.result).solutions.NumSolves(); }

// Each solve is split off and cast to a Python Result, so its entry is formatted as a Result of
// its own. The callers add the surrounding brackets.
std::string SplitViewText(const SplitView& view, bool repr) {
    return JoinObjects(SolveCount(view), repr, [&](std::size_t k) { return nb::cast(SplitSolve(view, k)); });
}

const nb::docstring SortDoc{.summary = "Sort solutions by feasibility and objective value."};
const nb::docstring BestDoc{
    .summary = "Best solution in the result set.",
    .description = "The best solution is the feasible solution with the smallest objective value. When "
                   ":attr:`~orvane.Result.filter_solution` is ``True``, the result holds only the feasible solutions, "
                   "so this property raises as soon as the result is empty.",
    .returns = "The solution that has the smallest objective value among the feasible solutions.",
    .raises = {{"RuntimeError", "The result holds no solution, or it holds no feasible solution."}},
};
const nb::docstring SolutionsDoc{.summary = "View of all solutions."};
const nb::docstring FilterDoc{.summary = "Whether to filter out infeasible solutions."};
const nb::docstring NumSolvesDoc{.summary = "Number of solve executions aggregated."};
const nb::docstring SplitDoc{.summary = "Split view for each independent solve."};
const nb::docstring IntermediateDoc{.summary = "Model conversion information."};
const nb::docstring EmbeddingDoc{.summary = "Graph embedding information."};
const nb::docstring ClientResultDoc{
    .summary = "Solver/client result.",
    .description = "The raw response of the machine. Its type depends on the client that solved the model. It is "
                   "``None`` when the solve kept no client result, as after a conversion only run.",
};
const nb::docstring TotalTimeDoc{.summary = "Total time including conversion and solve."};
const nb::docstring ExecutionTimeDoc{.summary = "The time the solver used to solve the problem."};
const nb::docstring ResponseTimeDoc{
    .summary = "The time between sending the request and receiving the response from the solver."};

// Types for static type checkers only: which client result and which embedding a Result of each
// client kind has. Never instantiated; their overloads fail when called.
struct ClientResultDescriptor {};
struct EmbeddingDescriptor {};

// nanobind reports a std::exception as a RuntimeError and does not go on to the next overload, so
// the first one that matches ends the call.
[[noreturn]] void TypingOnly() { throw std::exception(); }

// The `Result[...]` and return texts of the descriptors' overloads, one per kind that names a
// type, from the kinds list.
template <class... Clients>
void BindDescriptorOverloads(nb::class_<ClientResultDescriptor>& client_results,
                             nb::class_<EmbeddingDescriptor>& embeddings, libvek::ClientKinds<Clients...>) {
    // nb::type finds only classes that are already registered, so Result, the client classes and
    // the graph conversion must be bound before this runs.
    const std::string result = PythonTypeName(nb::type<ResultVariant>());
    std::vector<std::string> embedding_kinds;
    // The type_identity argument carries the client type as a tag, so no client object has to be
    // constructed.
    auto one = [&]<class Client>(std::type_identity<Client>) {
        // This must stay ahead of the early return below: a kind that names no client result type
        // can still have an embedding.
        if constexpr (libvek::SolveChainTraits<Client>::form == libvek::ChainForm::Embedding)
            embedding_kinds.push_back(fmt::format("{}[{}]", result, PythonTypeName(nb::type<Client>())));
        const std::string type = PythonKind<Client>::ClientResultType();
        // A kind without a named type gets no overload of its own and is covered by the typing.Any
        // one registered last.
        if (type.empty()) return;
        const std::string sig = fmt::format("def __get__(self, instance: {}[{}], owner: typing.Any) -> {}", result,
                                            PythonTypeName(nb::type<Client>()), type);
        client_results.def("__get__", [](const ClientResultDescriptor&, ResultVariant, nb::handle) { TypingOnly(); },
                           nb::arg("instance"), nb::arg("owner").none(), nb::sig(sig.c_str()));
    };
    (one(std::type_identity<Clients>{}), ...);
    // Overloads are tried in the order of registration, and this one accepts anything, None
    // included. Registered earlier, it would hide the typed overloads.
    client_results.def("__get__", [](const ClientResultDescriptor&, nb::handle, nb::handle) { TypingOnly(); },
                       nb::arg("instance").none(), nb::arg("owner").none(),
                       nb::sig("def __get__(self, instance: typing.Any, owner: typing.Any) -> None"));

    // Without this test, a kinds list with no embedding client would produce a signature whose
    // instance type is blank.
    if (!embedding_kinds.empty()) {
        std::string instance;
        // Two kinds A and B give Result[A] | Result[B]. One overload is enough for all of them
        // because they share a return type, whereas the client results differ by kind.
        for (const auto& kind : embedding_kinds) instance += (instance.empty() ? "" : " | ") + kind;
        const std::string sig = fmt::format("def __get__(self, instance: {}, owner: typing.Any) -> {}", instance,
                                            PythonTypeName(nb::type<libvek::GraphConversion>()));
        embeddings.def("__get__", [](const EmbeddingDescriptor&, ResultVariant, nb::handle) { TypingOnly(); },
                       nb::arg("instance"), nb::arg("owner").none(), nb::sig(sig.c_str()));
    }
    embeddings.def("__get__", [](const EmbeddingDescriptor&, nb::handle, nb::handle) { TypingOnly(); },
                   nb::arg("instance").none(), nb::arg("owner").none(),
                   nb::sig("def __get__(self, instance: typing.Any, owner: typing.Any) -> None"));
}

// The return text of `client_result`: each kind's type in kind order, "object" for a custom
// client's, then None; a type that several kinds share is named once.
template <class... Clients>
std::string ClientResultSignature(libvek::ClientKinds<Clients...>) {
    std::string types;
    std::vector<std::string> named;
    auto one = [&]<class Client>(std::type_identity<Client>) {
        std::string type = PythonKind<Client>::ClientResultType();
        if (type.empty()) type = "object";
        // A linear search over a vector keeps the kinds in their order. With the types A, empty
        // and A, the loop adds "A | " and "object | ", skips the third, and the signature ends in
        // A | object | None.
        if (std::find(named.begin(), named.end(), type) != named.end()) return;
        types += type + " | ";
        // The move comes last because it leaves type unspecified; the line above still needs the
        // text.
        named.push_back(std::move(type));
    };
    (one(std::type_identity<Clients>{}), ...);
    // Each entry ends in a separator, so None completes the union, and with no kinds at all the
    // return type is simply None.
    return fmt::format("def client_result(self) -> {}None", types);
}

}  // namespace

// Adds the members to classes that the caller has already created. The two descriptor classes are
// nested inside Result and have to exist before their overloads are bound.
void BindResult(ResultClasses& classes) {
    nb::class_<ClientResultDescriptor> client_results(classes.result, "_ClientResultDescriptor");
    nb::class_<EmbeddingDescriptor> embeddings(classes.result, "_EmbeddingDescriptor");
    BindDescriptorOverloads(client_results, embeddings, SolveKinds{});

    // nb::sig takes a bare character pointer; static storage keeps the text in place after this
    // function returns.
    static const std::string client_result_sig = ClientResultSignature(SolveKinds{});
    // Solutions, views and records are handed out as references into the Result, not as copies.
    // reference_internal, and keep_alive<0, 1> for the iterator, keep the Result alive as long as
    // Python holds one of them.
    classes.result
        .def("__iter__", [](ResultVariant& self) { return PartsOf(self).solutions.Cursor(); }, nb::keep_alive<0, 1>())
        .def("__len__", [](ResultVariant& self) { return PartsOf(self).solutions.size(); })
        .def("__getitem__", [](ResultVariant& self, Int64Arg key) -> const Solution& {
            // The ResultParts is a temporary that is gone after this statement, so its members
            // must refer into the result itself for the returned reference to stay valid.
            const auto& solutions = PartsOf(self).solutions;
            return solutions[libvek::NormalizeListIndex(key.value, solutions.size())];
        }, nb::arg("key"), nb::rv_policy::reference_internal, Doc(IndexDoc()))
        .def("sort", [](ResultVariant& self) {
            // The const covers the bundle of parts, not the list behind it, so Sort changes the
            // Result itself. Realign has to come after it, to work from the final order.
            const ResultParts parts = PartsOf(self);
            parts.solutions.Sort();
            parts.Realign();
        }, Doc(SortDoc))
        .def_prop_ro("best", [](ResultVariant& self) -> const Solution& { return PartsOf(self).solutions.Best(); },
                     nb::for_getter(nb::rv_policy::reference_internal), Doc(BestDoc))
        .def_prop_ro("solutions",
                     [](ResultVariant& self) -> const libvek::SolutionListView& { return PartsOf(self).solutions; },
                     nb::for_getter(nb::rv_policy::reference_internal), Doc(SolutionsDoc))
        .def_prop_rw("filter_solution", [](ResultVariant& self) { return PartsOf(self).solutions.FilterSolution(); },
                     [](ResultVariant& self, bool on) {
                         // The same two steps as in sort: the list changes first, then the parts
                         // are realigned to it.
                         const ResultParts parts = PartsOf(self);
                         parts.solutions.SetFilter(on);
                         parts.Realign();
                     }, Doc(FilterDoc))
        .def_prop_ro("num_solves", [](ResultVariant& self) { return PartsOf(self).solutions.NumSolves(); },
                     Doc(NumSolvesDoc))
        .def_prop_ro("split", [](ResultVariant& self) { return SplitView{0, &self}; },
                     nb::for_getter(nb::keep_alive<0, 1>()), Doc(SplitDoc))
        .def_prop_ro("intermediate",
                     [](ResultVariant& self) -> const libvek::ModelConversion& { return PartsOf(self).intermediate; },
                     nb::for_getter(nb::rv_policy::reference_internal), Doc(IntermediateDoc))
        .def_prop_ro("embedding", [](ResultVariant& self) -> const libvek::GraphConversion* {
            // Bound by reference so that the pointer returned is to the stored embedding. A null
            // pointer becomes None in Python.
            auto& embedding = PartsOf(self).embedding;
            return embedding ? &*embedding : nullptr;
        }, nb::for_getter(nb::rv_policy::reference_internal), Doc(EmbeddingDoc))
        .def_prop_ro("client_result", &ClientResult, nb::for_getter(nb::sig(client_result_sig.c_str())),
                     Doc(ClientResultDoc))
        .def_prop_ro("total_time",
                     [](ResultVariant& self) { return MillisecondsToTimedelta(PartsOf(self).timing.total_time); },
                     nb::for_getter(nb::sig("def total_time(self) -> datetime.timedelta")), Doc(TotalTimeDoc))
        .def_prop_ro("execution_time",
                     [](ResultVariant& self) { return MillisecondsToTimedelta(Sum(PartsOf(self).timing.execution_times)); },
                     nb::for_getter(nb::sig("def execution_time(self) -> datetime.timedelta")), Doc(ExecutionTimeDoc))
        .def_prop_ro("response_time",
                     [](ResultVariant& self) { return MillisecondsToTimedelta(Sum(PartsOf(self).timing.response_times)); },
                     nb::for_getter(nb::sig("def response_time(self) -> datetime.timedelta")), Doc(ResponseTimeDoc))
        .def("__repr__", [](nb::handle self) { return ResultToString(self, true); },
             nb::sig("def __repr__(self) -> str"))
        .def("__str__", [](nb::handle self) { return ResultToString(self, false); }, nb::sig("def __str__(self) -> str"))
        .def("_repr_pretty_", [](nb::handle self, nb::handle printer, bool cycle) {
            ResultReprPretty(self, printer, cycle);
        }, nb::sig("def _repr_pretty_(self, arg0: object, arg1: bool, /) -> None"));

    // Each __iter__ returns a new view at position 0, so nested loops over one view do not disturb
    // each other. The keep_alive chain runs from iterator to view to Result, which protects the
    // raw result pointer they share.
    classes.split_view
        .def("__iter__", [](const SplitView& self) { return SplitView{0, self.result}; }, nb::keep_alive<0, 1>())
        .def("__next__", [](SplitView& self) {
            // With two solves, positions 0 and 1 are returned and the third call stops at position
            // 2. The position does not move on a stop, so further calls stop again.
            if (self.position >= SolveCount(self)) StopIteration();
            return SplitSolve(self, self.position++);
        }, nb::keep_alive<0, 1>())
        .def("__getitem__", [](const SplitView& self, Int64Arg key) {
            // Indexing leaves position alone, so it can be mixed with a running iteration.
            return SplitSolve(self, libvek::NormalizeListIndex(key.value, SolveCount(self)));
        }, nb::arg("key"), nb::keep_alive<0, 1>(), Doc(IndexDoc()))
        .def("__len__", &SolveCount)
        .def("__bool__", [](const SplitView& self) { return SolveCount(self) != 0; })
        .def("__repr__", [](const SplitView& self) { return "Result.SplitView([" + SplitViewText(self, true) + "])"; })
        .def("__str__", [](const SplitView& self) { return "[" + SplitViewText(self, false) + "]"; });
}

}  // namespace orvane
