// The Python enum `PenaltyFormulation` and the class `Constraint`, and `BindConstraint`, which
// registers the whole constraint side of the API. A Constraint is shared: where a list or an
// operator needs it as std::shared_ptr, the pointer refers to the object inside its Python
// object, and handing it back to Python gives that same Python object.
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "constraint_bindings.hpp"
#include "constraint_docs.hpp"
#include "docstring.hpp"
#include "libvek/constraint/constraint.hpp"
#include "libvek/poly/values.hpp"
#include "libvek/runtime/logging.hpp"
#include "poly/mappings.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::Conditional;
using libvek::Constraint;
using libvek::PenaltyFormulation;
using libvek::Poly;
using Bounds = std::pair<std::optional<double>, std::optional<double>>;

constexpr const char* kBuiltinSumHint =
    "If you see this message when calling the built-in sum() function, it is recommended to use orvane.sum() instead "
    "of the built-in function for efficiency";

constexpr const char* kFormulationDoc =
    "Penalty function formulation strategy used for constraint conversion. The Orvane SDK first rewrites an "
    "inequality constraint as ``a <= f <= b``, and this enum selects the algorithm that turns that form into a "
    "penalty function. See :doc:`the penalty method page </penalty>` for the derivation of each formulation.";

// A copy of the constraint with its weight scaled; the original keeps its weight and caches.
Constraint Reweighted(const Constraint& c, double weight) {
    // The copy is what keeps c * 2 from changing c: with a weight of 3, the new constraint has
    // weight 6 and c still has 3. The in-place operators do not come through here.
    Constraint copy(c);
    copy.SetWeight(weight);
    return copy;
}

nb::object ConditionalTuple(const Constraint& c) {
    const Conditional& conditional = c.Condition();
    // Only the BW kind has two bounds, so only then is the third item a tuple. A BW condition from
    // 1 to 3 gives (1.0, 3.0), while an LE condition with bound 3 gives the plain float 3.0 and
    // its lower member is not shown. Both branches are wrapped in nb::object because the
    // conditional operator needs one common type.
    nb::object right = conditional.kind == Conditional::Kind::BW
                           ? nb::object(nb::make_tuple(conditional.lower, conditional.bound))
                           : nb::object(nb::float_(conditional.bound));
    // The kind name goes through std::string to get a null-terminated text for nb::str. The
    // temporary lives until the end of the statement, and nb::str has made its own copy by then.
    return nb::make_tuple(conditional.LeftAsGiven(), nb::str(std::string(libvek::KindName(conditional.kind)).c_str()),
                          right);
}

// The mapping form of is_satisfied declines (next overload) for anything but a mapping of
// variables to numbers. Sequences pass Python's mapping check too (they take subscripts) but
// have no items to read.
bool IsSatisfiedByMapping(const Constraint& c, nb::handle mapping) {
    if (!PyMapping_Check(mapping.ptr()) || PySequence_Check(mapping.ptr())) throw nb::next_overload();
    auto values = ParseValueMapping(mapping);
    // An empty result means that the content does not fit, and it is treated like a wrong argument
    // type: nanobind tries what overloads remain and raises TypeError when none accepts the call.
    if (!values) throw nb::next_overload();
    // The parsed values are checked together with the allocator that came out of the same parse,
    // so the two must stay a pair.
    return c.IsSatisfied(values->values, values->allocator);
}

}  // namespace

void BindConstraintClass(nb::module_& m) {
    namespace docs = constraint_docs;
    // Numbers behind the texts: for a = 0 and b = 1, the form (f - a) * (f - b) / 2 is 0 at f = 0
    // and f = 1, and 1 at f = 2 and f = -1. At f = 0.5 it is -0.125, which is why it needs integer
    // values. For a = 0 and b = 4, the quadratic relaxation before normalizing is (f - 2) ** 2, so
    // the allowed value f = 0 still costs 4; that is why it is not exact.
    nb::enum_<PenaltyFormulation>(m, "PenaltyFormulation", kFormulationDoc)
        .value("Default", PenaltyFormulation::Default,
               "Use :attr:`~orvane.PenaltyFormulation.IntegerVariable` when every variable and every coefficient of "
               "the constraint is an integer, and :attr:`~orvane.PenaltyFormulation.RealVariable` otherwise.")
        .value("IntegerVariable", PenaltyFormulation::IntegerVariable,
               "Issue an integer auxiliary variable ``n`` that takes a value between ``a`` and ``b``, and use the "
               "penalty function of the equality ``f - n == 0``. When ``b - a == 1``, use ``(f - a) * (f - b) / 2`` "
               "and issue no variable. This is exact only when the constraint takes integer values.")
        .value("RealVariable", PenaltyFormulation::RealVariable,
               "Issue a real auxiliary variable ``x`` that takes a value between ``a`` and ``b``, and use the penalty "
               "function of the equality ``f - x == 0``.")
        .value("Relaxation", PenaltyFormulation::Relaxation,
               "Use :attr:`~orvane.PenaltyFormulation.LinearRelaxation` when the left-hand side is quadratic or higher "
               "and one of its bounds agrees with the range of the constraint, and "
               ":attr:`~orvane.PenaltyFormulation.QuadraticRelaxation` otherwise. A relaxation is not an exact "
               "penalty function, so run the solver more than one time with different weights and keep the best "
               "feasible solution.")
        .value("LinearRelaxation", PenaltyFormulation::LinearRelaxation,
               "Use Lagrangian relaxation. Give a normalized ``f - a`` when the lower bound of ``f`` agrees with "
               "``a``, and a normalized ``b - f`` when its upper bound agrees with ``b``. Fall back to "
               ":attr:`~orvane.PenaltyFormulation.QuadraticRelaxation` when neither agrees. A relaxation is not an "
               "exact penalty function.")
        .value("QuadraticRelaxation", PenaltyFormulation::QuadraticRelaxation,
               "Use Lagrangian relaxation and give a normalized ``(f - (a + b) / 2) ** 2``. A relaxation is not an "
               "exact penalty function.")
        .def("__str__", [](PenaltyFormulation f) { return fmt::format("{}", f); })
        .def("__repr__", [](PenaltyFormulation f) { return fmt::format("{:r}", f); });

    auto cls = nb::class_<Constraint>(
        m, "Constraint", "Constraint class representing equality or inequality conditions on polynomial expressions.");
    // NumPy arrays have priority 0. The higher number makes an array on the left of an operator
    // give way to the reflected operator of this class instead of applying the operation to each
    // element.
    cls.attr("__array_priority__") = 10;

    // --- constructors: bounds, then ==, <= and >= by keyword ---------------------------------------
    cls.def("__init__", [](Constraint* self, const Poly& left, const Bounds& bounds, const Poly& penalty,
                           const std::string& label, double threshold) {
            // nanobind has already allocated the storage, so the object is built in place. A bound
            // given as None arrives as an empty optional: bounds=(None, 3) passes no lower bound
            // and 3.0 as the upper one.
            new (self) Constraint(libvek::ConstraintFromBounds(left, bounds.first, bounds.second, penalty, label,
                                                                       threshold));
        }, "left"_a, "bounds"_a, "penalty"_a, "label"_a = "", "threshold"_a = 0.0, Doc(docs::Init));
    // Registers one __init__ overload per relation. The three have the same C++ types and differ
    // only in the keyword of the third parameter and in the kind. The kind is captured by value,
    // since the registered function outlives this lambda and its arguments.
    auto relation = [&](const char* name, Conditional::Kind kind, const nb::docstring& doc) {
        cls.def("__init__", [kind](Constraint* self, const Poly& left, double right, const Poly& penalty,
                                   const std::string& label, double threshold) {
                // The 0.0 fills the lower bound, which a one-sided condition does not use in its
                // tuple form.
                new (self) Constraint(Conditional(left, kind, 0.0, right), penalty, label, threshold);
            }, "left"_a, nb::arg(name), "penalty"_a, "label"_a = "", "threshold"_a = 0.0, Doc(doc));
    };
    // The order of these calls decides what a positional number means. nanobind tries overloads in
    // the order of registration, so Constraint(f, 3.0, p) fails on the bounds form, which wants a
    // pair, and then matches eq. The other two relations need their keyword.
    relation("eq", Conditional::Kind::EQ, docs::InitEq);
    relation("le", Conditional::Kind::LE, docs::InitLe);
    relation("ge", Conditional::Kind::GE, docs::InitGe);

    // --- weight and label --------------------------------------------------------------------------
    cls.def_prop_rw("weight", [](const Constraint& c) { return c.Weight(); },
                    [](Constraint& c, double w) { c.SetWeight(w); }, Doc(docs::Weight))
        .def_prop_rw("label", [](const Constraint& c) { return c.Label(); },
                     [](Constraint& c, const std::string& label) { c.SetLabel(label); }, Doc(docs::Label));

    // --- operators ---------------------------------------------------------------------------------
    cls.def("__eq__", [](const Constraint& a, const Constraint& b) { return a == b; }, nb::is_operator(),
            nb::sig("def __eq__(self, arg: object, /) -> bool"), Doc(docs::Eq))
        .def("__ne__", [](const Constraint& a, const Constraint& b) { return a != b; }, nb::is_operator(),
             nb::sig("def __ne__(self, arg: object, /) -> bool"), Doc(docs::Ne))
        .def("__mul__", [](const Constraint& c, double x) { return Reweighted(c, c.Weight() * x); }, nb::is_operator(),
             Doc(docs::Mul))
        .def("__rmul__", [](const Constraint& c, double x) { return Reweighted(c, c.Weight() * x); }, nb::is_operator(),
             Doc(docs::Mul))
        .def("__imul__", [](nb::handle self, double x) {
            // self is taken as a plain handle so that the same Python object can be returned. The
            // cast refers to the object inside it, so every list that shares this constraint sees
            // the new weight too.
            Constraint& c = nb::cast<Constraint&>(self);
            c.SetWeight(c.Weight() * x);
            // borrow adds a reference for the caller. Python binds the name on the left of *= to
            // whatever is returned, so returning self keeps the identity of the object; steal
            // would take a reference that this function does not own.
            return nb::borrow(self);
        }, nb::is_operator(), nb::sig("def __imul__(self, arg: float, /) -> orvane.Constraint"), Doc(docs::IMul))
        .def("__truediv__", [](const Constraint& c, double x) { return Reweighted(c, c.Weight() / x); },
             nb::is_operator(), Doc(docs::TrueDiv))
        .def("__itruediv__", [](nb::handle self, double x) {
            Constraint& c = nb::cast<Constraint&>(self);
            // This is C++ floating-point division, so an x of 0 raises no ZeroDivisionError here;
            // SetWeight receives an infinity, or nan when the weight is 0 as well.
            c.SetWeight(c.Weight() / x);
            return nb::borrow(self);
        }, nb::is_operator(), nb::sig("def __itruediv__(self, arg: float, /) -> orvane.Constraint"), Doc(docs::ITrueDiv))
        .def("__add__", [](std::shared_ptr<Constraint> a, std::shared_ptr<Constraint> b) {
            // The list shares both operands instead of copying them, so a later change to the
            // weight of either one shows in the list. Adding c to itself gives two entries for one
            // object.
            return libvek::ConstraintList{std::move(a), std::move(b)};
        }, nb::is_operator(), Doc(docs::Add))
        // 0 + c, the first step of Python's built-in sum().
        .def("__radd__", [](nb::handle self, int n) {
            // Zero is accepted because sum() starts from it; a call such as 5 + c raises before
            // the hint is given.
            if (n != 0) throw std::invalid_argument("unsupported operand type(s) for +: 'int'");
            libvek::WarnFuture(kBuiltinSumHint);
            // With sum([a, b]), the first step returns a itself and the second runs a + b, which
            // gives a list. A sum over a single constraint therefore gives that Constraint and not
            // a ConstraintList.
            return nb::borrow(self);
        }, nb::is_operator(), nb::sig("def __radd__(self, arg: int, /) -> orvane.Constraint"));

    // --- text forms ----------------------------------------------------------------------------------
    cls.def("__str__", [](const Constraint& c) { return fmt::format("{}", c); })
        .def("__repr__", [](const Constraint& c) { return fmt::format("{:r}", c); })
        .def("_repr_latex_", [](const Constraint& c) { return fmt::format("$\\displaystyle {:l}$", c); });

    // --- penalty, condition, satisfaction ------------------------------------------------------------
    cls.def_prop_ro("penalty", [](const Constraint& c) { return Poly(*c.WeightedPenalty()); }, Doc(docs::Penalty))
        .def_prop_ro("conditional", &ConditionalTuple,
                     nb::sig("def conditional(self) -> tuple[orvane.Poly, typing.Literal['EQ', 'GE', 'GT', 'LE', 'LT', "
                             "'BW'], float | tuple[float, float]]"),
                     Doc(docs::Conditional))
        .def("is_satisfied", [](const Constraint& c, const libvek::Values& values) { return c.IsSatisfied(values); },
             "values"_a, Doc(docs::IsSatisfied))
        .def("is_satisfied", &IsSatisfiedByMapping, "mapping"_a,
             nb::sig("def is_satisfied(self, mapping: collections.abc.Mapping[orvane.Poly, float | int] | "
                     "collections.abc.Mapping[orvane.Variable, float | int]) -> bool"),
             Doc(docs::IsSatisfiedMapping));
}

void BindConstraint(nb::module_& m) {
    // The + operator of this class returns a ConstraintList, yet it can be defined before that
    // type is known to Python, because nanobind looks up the type of a result when the operator
    // runs. All three calls just have to finish before the first use.
    BindConstraintClass(m);
    BindConstraintListClass(m);
    BindConstraintFunctions(m);
}

}  // namespace orvane
