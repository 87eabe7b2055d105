// The Python enumeration `VariableType` and the class `Variable`, a read-and-write view of one
// variable of a variable allocator.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "docstring.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "poly/variable_wrapper.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::VariableType;

const nb::docstring IdDoc{
    .summary = "Variable ID number.",
    .description = "An integer assigned to each variable starting from ``0``, in order of issuance.",
    .args = {"self"},
};

const nb::docstring TypeDoc{
    .summary = "Variable type.",
    .description = "The corresponding value in :class:`~orvane.VariableType`.",
    .args = {"self"},
};

const nb::docstring NameDoc{
    .summary = "Variable name.",
    .args = {"self"},
};

const nb::docstring LowerBoundDoc{
    .summary = "Lower bound of the variable.",
    .description =
        "Valid for Integer or Real variables. ``None`` and ``-inf`` both mean minus infinity, that is no lower "
        "bound; ``inf`` leaves no value and raises `ValueError`.\n"
        "A Binary or Ising variable holds no bound: it accepts a value that keeps every value of its set (such as "
        "``0`` for a Binary variable) and raises `ValueError` for a value that narrows that set. To fix a variable "
        "to one value, add a constraint with :func:`~orvane.equal_to`.",
    .args = {"self"},
};

const nb::docstring UpperBoundDoc{
    .summary = "Upper bound of the variable.",
    .description =
        "Valid for Integer or Real variables. ``None`` and ``inf`` both mean plus infinity, that is no upper "
        "bound; ``-inf`` leaves no value and raises `ValueError`.\n"
        "A Binary or Ising variable holds no bound: it accepts a value that keeps every value of its set (such as "
        "``1`` for a Binary variable) and raises `ValueError` for a value that narrows that set. To fix a variable "
        "to one value, add a constraint with :func:`~orvane.equal_to`.",
    .args = {"self"},
};

const nb::docstring StrDoc{
    .summary = "Return a human-readable string representation of the variable.",
    .args = {"self"},
};

const nb::docstring ReprDoc{
    .summary = "Return a developer-friendly string representation of the variable.",
    .args = {"self"},
};

const nb::docstring ReprPrettyDoc{
    .summary = "Pretty-printer hook for IPython.",
    .args = {"self"},
};

std::string BoundText(const std::optional<double>& bound, const char* missing) {
    return bound ? libvek::ShortestDoubleText(*bound) : std::string(missing);
}

// IPython's pretty printer: a group "Variable({ ... })" with one breakable item per field, each
// keeping its trailing comma.
void ReprPretty(const VariableWrapper& self, nb::object p, bool cycle) {
    if (cycle) {
        p.attr("text")("Variable(...)");
        return;
    }
    const auto& record = self.Record();
    nb::object group = p.attr("group")(4, "Variable({", "})");
    group.attr("__enter__")();
    p.attr("breakable")("");
    p.attr("text")(fmt::format("\"name\": {},", self.allocator->GetName(self.id)));
    p.attr("breakable")();
    p.attr("text")(fmt::format("\"id\": {},", self.id));
    p.attr("breakable")();
    p.attr("text")(fmt::format("\"type\": {},", libvek::VariableTypeName(record.type)));
    if (record.type == VariableType::Integer || record.type == VariableType::Real) {
        p.attr("breakable")();
        p.attr("text")(fmt::format("\"lower_bound\": {},", BoundText(record.lower_bound, "-inf")));
        p.attr("breakable")();
        p.attr("text")(fmt::format("\"upper_bound\": {},", BoundText(record.upper_bound, "inf")));
    }
    p.attr("breakable")("");
    group.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

}  // namespace

void BindVariable(nb::module_& m) {
    nb::enum_<VariableType>(m, "VariableType", "Enum of decision variable types: Binary, Ising, Integer, and Real.")
        .value("Binary", VariableType::Binary, "A variable taking the value 0 or 1.")
        .value("Ising", VariableType::Ising, "A variable taking the value -1 or 1.")
        .value("Integer", VariableType::Integer, "A variable taking an integer value.")
        .value("Real", VariableType::Real, "A variable taking a real value.")
        .def("__str__", [](VariableType type) { return fmt::format("{}", type); })
        .def("__repr__", [](VariableType type) { return fmt::format("{:r}", type); });

    nb::class_<VariableWrapper>(m, "Variable",
                                "Class for variable information. Instances are typically obtained via "
                                ":meth:`~orvane.Poly.as_variable()` or :attr:`~orvane.VariableGenerator.variables`.")
        .def_prop_ro("id", [](const VariableWrapper& self) { return self.id; }, Doc(IdDoc))
        .def_prop_ro("type", [](const VariableWrapper& self) { return self.Record().type; }, Doc(TypeDoc))
        .def_prop_rw(
            "name", [](const VariableWrapper& self) { return self.allocator->GetName(self.id); },
            // Renaming replaces an explicit name already given, unlike SetName.
            [](VariableWrapper& self, std::string name) { self.allocator->explicit_names[self.id] = std::move(name); },
            Doc(NameDoc))
        .def_prop_rw(
            "lower_bound", [](const VariableWrapper& self) -> std::optional<double> { return self.Record().lower_bound; },
            [](VariableWrapper& self, std::optional<double> value) { self.Record().SetLowerBound(value); },
            // None clears the bound.
            nb::for_setter(nb::arg("value").none()),
            Doc(LowerBoundDoc))
        .def_prop_rw(
            "upper_bound", [](const VariableWrapper& self) -> std::optional<double> { return self.Record().upper_bound; },
            [](VariableWrapper& self, std::optional<double> value) { self.Record().SetUpperBound(value); },
            // None clears the bound.
            nb::for_setter(nb::arg("value").none()),
            Doc(UpperBoundDoc))
        .def(
            "__eq__", [](const VariableWrapper& a, const VariableWrapper& b) { return a == b; }, nb::is_operator(),
            nb::sig("def __eq__(self, arg: object, /) -> bool"))
        .def(
            "__ne__", [](const VariableWrapper& a, const VariableWrapper& b) { return !(a == b); }, nb::is_operator(),
            nb::sig("def __ne__(self, arg: object, /) -> bool"))
        .def("__str__", [](const VariableWrapper& self) { return fmt::format("{}", self); }, Doc(StrDoc))
        .def("__repr__", [](const VariableWrapper& self) { return fmt::format("{:r}", self); }, Doc(ReprDoc))
        .def("_repr_pretty_", &ReprPretty, "p"_a, "cycle"_a, Doc(ReprPrettyDoc))
        // Equal variables hash alike, so separately obtained views of one variable find each
        // other as dictionary keys.
        .def("__hash__", [](const VariableWrapper& self) {
            return std::hash<const void*>()(self.allocator.get()) * 31 + std::hash<std::uint32_t>()(self.id);
        });
}

}  // namespace orvane
