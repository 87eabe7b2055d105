// The Python face of `Result.Solution` and of the three list views of a result
// (`Result.SolutionList`, `Result.ValuesList`, `Result.GraphConversion.ChainBreakFractions`), each
// with its iterator. Elements are handed out by reference and keep what they came from alive;
// only the text forms make copies.
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "client/property_binding.hpp"
#include "docstring.hpp"
#include "integer_args.hpp"
#include "object_format.hpp"
#include "result/result_bindings.hpp"

namespace nb = nanobind;

namespace orvane {
namespace {

using libvek::Solution;
using libvek::SolutionListView;
using libvek::Values;

// Gives lower-case words, so the text forms of a solution differ here from Python's True and
// False.
const char* TrueFalse(bool value) { return value ? "true" : "false"; }

std::string SolutionText(const Solution& s, bool repr) {
    // The assignments are copied and moved into a Python object, which the formatter can then
    // write in its str or repr form.
    const nb::object values = nb::cast(Values(s.values));
    const nb::object time = MillisecondsToTimedelta(s.time);
    if (repr)
        return fmt::format("Solution({{\"values\": {:r}, \"feasible\": {}, \"objective\": {}, \"time\": {:r}}})", values,
                           TrueFalse(s.feasible), s.objective, time);
    // The str form drops the class name. A time of 1.5 seconds shows as `0:00:01.500000` here and
    // as `datetime.timedelta(seconds=1, microseconds=500000)` in the repr.
    return fmt::format("{{\"values\": {}, \"feasible\": {}, \"objective\": {}, \"time\": {}}}", values,
                       TrueFalse(s.feasible), s.objective, time);
}

void SolutionReprPretty(const Solution& s, nb::handle printer, bool cycle) {
    const Pretty p(printer);
    if (cycle) {
        p.Text("Solution(...)");
        return;
    }
    // The group stays open until the Close at the end, and what is written in between is indented
    // under it. The numbers carry their comma in the text, so a Break follows them instead of a
    // Separator.
    nb::object group = p.Open("Solution({", "})");
    p.TightBreak();
    p.Text("\"values\": ");
    p.Nested(nb::cast(Values(s.values)));
    p.Separator();
    p.Text(fmt::format("\"feasible\": {},", TrueFalse(s.feasible)));
    p.Break();
    p.Text(fmt::format("\"objective\": {},", s.objective));
    p.Break();
    p.Text(fmt::format("\"time\": {:r}", MillisecondsToTimedelta(s.time)));
    p.TightBreak();
    Pretty::Close(group);
}

const nb::docstring ValuesDoc{.summary = "Variable assignments of the solution."};
const nb::docstring FeasibleDoc{.summary = "Whether all constraints are satisfied."};
const nb::docstring ObjectiveDoc{.summary = "Objective function value."};
const nb::docstring TimeDoc{.summary = "Time at which the solver found this solution."};

// What differs between the three list views: the class name of the text forms, how an element
// leaves for Python (`Get`: by reference for a class, by value for a number), its Python copy for
// the text forms, and how the pretty form writes it.
template <class E>
struct ListElement;

// Get returns the element itself, and `reference_internal` makes Python point at it in place. The
// reference keeps alive the object it was asked from: the list for an index, the iterator for a
// loop.
template <>
struct ListElement<Solution> {
    static constexpr const char* name = "SolutionList";
    static constexpr nb::rv_policy policy = nb::rv_policy::reference_internal;
    static const Solution& Get(const Solution& s) { return s; }
    static nb::object Copy(const Solution& s) { return nb::cast(Solution(s)); }
    // The class has to be written as `orvane::Pretty`, since inside this struct the plain name
    // means this function.
    static void Pretty(const orvane::Pretty& p, const Solution& s) { p.Nested(Copy(s)); }
};

template <>
struct ListElement<Values> {
    static constexpr const char* name = "ValuesList";
    static constexpr nb::rv_policy policy = nb::rv_policy::reference_internal;
    static const Values& Get(const Values& v) { return v; }
    static nb::object Copy(const Values& v) { return nb::cast(Values(v)); }
    static void Pretty(const orvane::Pretty& p, const Values& v) { p.Nested(Copy(v)); }
};

// A number is converted to a Python float, so there is no reference to keep and no lifetime to
// guard. There is no Copy either, which ElementText has to respect.
template <>
struct ListElement<double> {
    static constexpr const char* name = "ChainBreakFractions";
    static constexpr nb::rv_policy policy = nb::rv_policy::automatic;
    static double Get(double x) { return x; }
    // The pretty form writes Python's str of the float (0.0), the other forms the shortest
    // text (0).
    static void Pretty(const orvane::Pretty& p, double x) { p.Text(nb::cast<std::string>(nb::str(nb::float_(x)))); }
};

template <class E>
std::string ElementText(const E& element, bool repr) {
    // The test has to be `if constexpr`: the discarded branch is not instantiated for double,
    // whose ListElement has no Copy. For a fraction the `repr` flag makes no difference.
    if constexpr (std::is_same_v<E, double>) {
        return fmt::format("{}", element);
    } else {
        const nb::object copy = ListElement<E>::Copy(element);
        return repr ? fmt::format("{:r}", copy) : fmt::format("{}", copy);
    }
}

// One list view and its iterator, for the solutions, the values or the fractions of a result.
template <class List, class E>
void BindListView(nb::class_<List>& list, nb::class_<libvek::FlatCursor<E>>& iterator) {
    using Iterator = libvek::FlatCursor<E>;
    using Element = ListElement<E>;
    // Returning the iterator by reference gives Python the same object back, as the iterator
    // protocol asks, so progress is kept when a loop takes over a half-used iterator.
    iterator.def("__iter__", [](Iterator& self) -> Iterator& { return self; }, nb::rv_policy::reference)
        .def("__next__", [](Iterator& self) -> decltype(auto) {
            // StopIteration throws and does not return, so Next is not called past the end. The
            // `decltype(auto)` result keeps the reference that Get returns; plain `auto` would
            // turn it into a copy of the element.
            if (self.AtEnd()) StopIteration();
            return Element::Get(self.Next());
        }, Element::policy);

    // Each call makes a new cursor, so nested loops over one list are independent. `keep_alive`
    // ties the iterator to the list, which completes the chain from an element through its
    // iterator back to the list.
    list.def("__iter__", [](const List& self) { return self.Cursor(); }, nb::keep_alive<0, 1>())
        .def("__len__", [](const List& self) { return self.size(); })
        .def("__bool__", [](const List& self) { return self.size() != 0; })
        .def("__getitem__", [](const List& self, Int64Arg key) -> decltype(auto) {
            return Element::Get(self[libvek::NormalizeListIndex(key.value, self.size())]);
        }, nb::arg("key"), Element::policy, Doc(IndexDoc()))
        .def("__repr__", [](const List& self) {
            // Gives the class name around the bracketed elements, so an empty list of solutions
            // reads `SolutionList([])`. The str form below writes the brackets alone.
            std::string out = std::string(Element::name) + "([";
            for (std::size_t k = 0; k < self.size(); ++k) {
                if (k != 0) out += ", ";
                out += ElementText(self[k], true);
            }
            return out + "])";
        })
        .def("__str__", [](const List& self) {
            std::string out = "[";
            for (std::size_t k = 0; k < self.size(); ++k) {
                if (k != 0) out += ", ";
                out += ElementText(self[k], false);
            }
            return out + "]";
        })
        .def("_repr_pretty_", [](const List& self, nb::handle printer, bool cycle) {
            // PrettyList calls back with an index for each element to write. The lambda captures
            // by reference, which holds because it is used during this call.
            PrettyList(printer, cycle, Element::name, self.size(),
                       [&](const Pretty& p, std::size_t k) { Element::Pretty(p, self[k]); });
        });
}

}  // namespace

void BindSolutionLists(ResultClasses& classes) {
    // The assignments are shared with the solution through a reference that keeps it alive, while
    // the flag, the objective and the time are returned as values made on each access.
    classes.solution
        .def_prop_ro("values", [](const Solution& s) -> const Values& { return s.values; },
                     nb::for_getter(nb::rv_policy::reference_internal), Doc(ValuesDoc))
        .def_prop_ro("feasible", [](const Solution& s) { return s.feasible; }, Doc(FeasibleDoc))
        .def_prop_ro("objective", [](const Solution& s) { return s.objective; }, Doc(ObjectiveDoc))
        .def_prop_ro("time", [](const Solution& s) { return MillisecondsToTimedelta(s.time); },
                     nb::for_getter(nb::sig("def time(self) -> datetime.timedelta")), Doc(TimeDoc))
        .def("__repr__", [](const Solution& s) { return SolutionText(s, true); })
        .def("__str__", [](const Solution& s) { return SolutionText(s, false); })
        .def("_repr_pretty_", &SolutionReprPretty);

    // Both template arguments are deduced: the list type from the first class, the element type
    // from the cursor type of the second. The element type then selects the ListElement, so a new
    // kind of list needs a specialization of its own.
    BindListView(classes.solution_list, classes.solution_iterator);
    BindListView(classes.values_list, classes.values_list_iterator);
    BindListView(classes.chain_breaks, classes.chain_break_iterator);
}

}  // namespace orvane
