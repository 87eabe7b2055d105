// The module functions equal_to, one_hot, less_equal, greater_equal, clamp and domain_wall. Each
// of the first five has a form for one Poly, a form for an array whose `axis` is None (the sum of
// all elements) and a form with an `axis` (one constraint per element of the summed array). The
// registration order of one name is part of the behaviour: its overloads are tried in it.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include "array/axis_arguments.hpp"
#include "constraint/penalty_formulation_arg.hpp"
#include "constraint_bindings.hpp"
#include "constraint_docs.hpp"
#include "docstring.hpp"
#include "enum_names.hpp"
#include "libvek/constraint/builders.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::Constraint;
using libvek::ConstraintList;
using libvek::PenaltyFormulation;
using libvek::Poly;
using libvek::PolyArray;
using Bounds = std::pair<std::optional<double>, std::optional<double>>;
using AxisArg = std::variant<int, nb::tuple>;
using Built = std::variant<Constraint, ConstraintList>;

// The form with `axis` None declines any other axis, which the form with an `axis` then takes.
void RequireNoAxis(nb::handle axis) {
    // The parameter is a plain handle, which accepts whatever object is passed. Without this check
    // a call with axis=0 would end in the whole-array form and the axis would be ignored. The
    // exception makes nanobind go on to the next overload of the same name.
    if (!axis.is_none()) throw nb::next_overload();
}

// Shared by the overloads that take an axis. ConstraintsAlongAxes does the summing and calls
// `build` with a sum and a label, so `build` must use the label it is handed, not the one the user
// passed. The variant lets one overload return either a Constraint or a ConstraintList to Python.
template <class Build>
Built Along(const PolyArray& array, const AxisArg& axis, const std::string& label, Build&& build) {
    libvek::AxisSelection axes;
    // get_if gives null when the variant holds the tuple, so the std::get in the other branch
    // can't fail.
    if (const int* single = std::get_if<int>(&axis)) {
        axes = *single;
    } else {
        axes = AxesOfTuple(std::get<nb::tuple>(axis));
    }
    return libvek::ConstraintsAlongAxes(array, axes, label, std::forward<Build>(build));
}

// The signatures of the two array forms of `name`; `params` are the parameters between `array`
// and `label`.
std::string WholeSignature(const char* name, const char* params, bool formulation) {
    // `params` must be empty or end in a comma and a space, because `label` follows directly. With
    // "one_hot", an empty `params` and no formulation, the text is `def one_hot(array:
    // orvane.PolyArray[_Dim], label: str = '', *, axis: None = None) -> orvane.Constraint`.
    return fmt::format("def {}(array: orvane.PolyArray[_Dim], {}label: str = '', *, {}axis: None = None) -> "
                       "orvane.Constraint",
                       name, params, formulation ? fmt::format("{}, ", kFormulationParam) : std::string());
}
std::string AlongSignature(const char* name, const char* params, bool formulation) {
    // `axis` has no default here, unlike in WholeSignature, so a call that leaves it out belongs
    // to the whole-array form.
    return fmt::format("def {}(array: orvane.PolyArray[Dim], {}label: str = '', *, {}axis: int | tuple[int, ...]) -> "
                       "orvane.Constraint | orvane.ConstraintList",
                       name, params, formulation ? fmt::format("{}, ", kFormulationParam) : std::string());
}
std::string PolySignature(const char* name, const char* params, bool formulation) {
    // The star is added together with the formulation, because Python's grammar refuses a bare `*`
    // with no parameter after it.
    return fmt::format("def {}(poly: orvane.Poly, {}label: str = ''{}) -> orvane.Constraint", name, params,
                       formulation ? fmt::format(", *, {}", kFormulationParam) : std::string());
}

// less_equal and greater_equal: the Poly form, the whole-array form and the form along axes,
// each ending in `build` with the formulation converted first.
using InequalityBuilder = Constraint (*)(Poly&&, double, const std::string&, PenaltyFormulation);

void DefInequality(nb::module_& m, const char* name, InequalityBuilder build, const nb::docstring& doc) {
    // nanobind turns a default value into a Python object during registration, so the enum must be
    // bound before this runs. That is why BindConstraintClass comes first.
    const auto formulation_default = PenaltyFormulation::Default;
    m.def(name, [build](const Poly& poly, double right, const std::string& label, const FormulationArg& formulation) {
        // The builder takes an rvalue, but `poly` belongs to the Python caller. The explicit copy
        // gives the builder something it may consume.
        return build(Poly(poly), right, label, EnumOf(formulation));
    }, "poly"_a, "right"_a, "label"_a = "", nb::kw_only(), "penalty_formulation"_a = formulation_default,
          nb::sig(PolySignature(name, "right: float, ", true).c_str()), Doc(doc));
    m.def(name, [build](const PolyArray& array, double right, const std::string& label, const FormulationArg& formulation,
                        nb::handle axis) {
        // Comes before the summation, so a declined call costs no work on the array.
        RequireNoAxis(axis);
        return build(libvek::SumPolyArray(array), right, label, EnumOf(formulation));
    }, "array"_a, "right"_a, "label"_a = "", nb::kw_only(), "penalty_formulation"_a = formulation_default,
          "axis"_a.none() = nb::none(), nb::sig(WholeSignature(name, "right: float, ", true).c_str()),
          Doc(constraint_docs::InequalityArray));
    m.def(name, [build](const PolyArray& array, double right, const std::string& label, const FormulationArg& formulation,
                        const AxisArg& axis) {
        // Converted once, ahead of the sums. The lambda below may capture by reference because
        // Along has finished using it before this function returns.
        const PenaltyFormulation f = EnumOf(formulation);
        return Along(array, axis, label, [&](Poly&& sum, const std::string& l) { return build(std::move(sum), right, l, f); });
    }, "array"_a, "right"_a, "label"_a = "", nb::kw_only(), "penalty_formulation"_a = formulation_default, "axis"_a,
          nb::sig(AlongSignature(name, "right: float, ", true).c_str()), Doc(constraint_docs::InequalityArray));
}

}  // namespace

// For each name with several forms, the Poly form is registered first, then the whole-array form,
// then the form along axes. The last one is reached for an array when RequireNoAxis declines, so
// the whole-array form must stay registered for a missing `axis` to work.
void BindConstraintFunctions(nb::module_& m) {
    namespace docs = constraint_docs;
    const auto formulation_default = PenaltyFormulation::Default;

    // --- over one polynomial ---------------------------------------------------------------------
    m.def("equal_to", [](const Poly& poly, double right, const std::string& label) {
        return libvek::EqualTo(poly, right, label);
    }, "poly"_a, "right"_a, "label"_a = "", nb::sig(PolySignature("equal_to", "right: float, ", false).c_str()),
          Doc(docs::EqualTo));
    // The right-hand side is fixed: for x + y + z the constraint is x + y + z == 1.
    m.def("one_hot", [](const Poly& poly, const std::string& label) { return libvek::EqualTo(poly, 1.0, label); },
          "poly"_a, "label"_a = "", nb::sig(PolySignature("one_hot", "", false).c_str()), Doc(docs::OneHot));
    // These two share one builder signature, so DefInequality can register all three forms of
    // each. clamp takes two optional bounds instead and is registered by hand.
    DefInequality(m, "less_equal", &libvek::LessEqual, docs::LessEqual);
    DefInequality(m, "greater_equal", &libvek::GreaterEqual, docs::GreaterEqual);
    m.def("clamp", [](const Poly& poly, const Bounds& bounds, const std::string& label, const FormulationArg& formulation) {
        // A None in the tuple arrives as an empty optional: (None, 5) gives no lower bound and an
        // upper bound of 5. The pair is passed on without a check here.
        return libvek::Clamp(poly, bounds.first, bounds.second, label, EnumOf(formulation));
    }, "poly"_a, "bounds"_a, "label"_a = "", nb::kw_only(), "penalty_formulation"_a = formulation_default,
          nb::sig(PolySignature("clamp", "bounds: tuple[float | None, float | None], ", true).c_str()), Doc(docs::Clamp));

    // --- over arrays: the whole sum, then along axes -------------------------------------------------
    m.def("equal_to", [](const PolyArray& array, double right, const std::string& label, nb::handle axis) {
        RequireNoAxis(axis);
        return libvek::EqualTo(libvek::SumPolyArray(array), right, label);
    }, "array"_a, "right"_a, "label"_a = "", nb::kw_only(), "axis"_a.none() = nb::none(),
          nb::sig(WholeSignature("equal_to", "right: float, ", false).c_str()), Doc(docs::EqualToArray));
    m.def("equal_to", [](const PolyArray& array, double right, const std::string& label, const AxisArg& axis) {
        // For an array of shape (2, 3), axis=1 leaves two slices and gives a list of two
        // constraints, while axis=(0, 1) reduces everything to one Constraint. Each sum is moved
        // into its constraint, not copied.
        return Along(array, axis, label,
                     [&](Poly&& sum, const std::string& l) { return libvek::EqualTo(std::move(sum), right, l); });
    }, "array"_a, "right"_a, "label"_a = "", nb::kw_only(), "axis"_a,
          nb::sig(AlongSignature("equal_to", "right: float, ", false).c_str()), Doc(docs::EqualToArray));

    m.def("one_hot", [](const PolyArray& array, const std::string& label, nb::handle axis) {
        RequireNoAxis(axis);
        return libvek::EqualTo(libvek::SumPolyArray(array), 1.0, label);
    }, "array"_a, "label"_a = "", nb::kw_only(), "axis"_a.none() = nb::none(),
          nb::sig(WholeSignature("one_hot", "", false).c_str()), Doc(docs::OneHotArray));
    m.def("one_hot", [](const PolyArray& array, const std::string& label, const AxisArg& axis) {
        return Along(array, axis, label,
                     [](Poly&& sum, const std::string& l) { return libvek::EqualTo(std::move(sum), 1.0, l); });
    }, "array"_a, "label"_a = "", nb::kw_only(), "axis"_a, nb::sig(AlongSignature("one_hot", "", false).c_str()),
          Doc(docs::OneHotArray));

    m.def("clamp", [](const PolyArray& array, const Bounds& bounds, const std::string& label,
                      const FormulationArg& formulation, nb::handle axis) {
        RequireNoAxis(axis);
        return libvek::Clamp(libvek::SumPolyArray(array), bounds.first, bounds.second, label, EnumOf(formulation));
    }, "array"_a, "bounds"_a, "label"_a = "", nb::kw_only(), "penalty_formulation"_a = formulation_default,
          "axis"_a.none() = nb::none(),
          nb::sig(WholeSignature("clamp", "bounds: tuple[float | None, float | None], ", true).c_str()),
          Doc(docs::ClampArray));
    m.def("clamp", [](const PolyArray& array, const Bounds& bounds, const std::string& label,
                      const FormulationArg& formulation, const AxisArg& axis) {
        // As in DefInequality, the formulation is converted a single time and then used for every
        // slice, together with the same pair of bounds.
        const PenaltyFormulation f = EnumOf(formulation);
        return Along(array, axis, label, [&](Poly&& sum, const std::string& l) {
            return libvek::Clamp(std::move(sum), bounds.first, bounds.second, l, f);
        });
    }, "array"_a, "bounds"_a, "label"_a = "", nb::kw_only(), "penalty_formulation"_a = formulation_default, "axis"_a,
          nb::sig(AlongSignature("clamp", "bounds: tuple[float | None, float | None], ", true).c_str()),
          Doc(docs::ClampArray));

    // `label` can be given by position, while `ascending` follows kw_only and must be named.
    m.def("domain_wall", [](const PolyArray& array, const std::string& label, bool ascending) {
        return libvek::DomainWalls(array, label, ascending);
    }, "array"_a, "label"_a = "", nb::kw_only(), "ascending"_a = true,
          nb::sig("def domain_wall(array: orvane.PolyArray[_Dim], label: str = '', *, ascending: bool = True) -> "
                  "orvane.ConstraintList"),
          Doc(docs::DomainWall));
}

}  // namespace orvane
