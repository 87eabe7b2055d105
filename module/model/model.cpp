// The Python class `Model` and `BindModel`, which registers the conversion options, acceptable
// degrees and the model. A model shares its objective Poly and its Constraint objects with the
// Python objects it was made from: a Poly handed in is held through a shared pointer to the
// polynomial inside its Python object (keeping that object alive, released with the GIL held),
// and only `copy` gives a model objects of its own.
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "constraint/constraint_operand.hpp"
#include "docstring.hpp"
#include "enum_names.hpp"
#include "libvek/model/model.hpp"
#include "libvek/poly/poly_format.hpp"
#include "model/matrix.hpp"
#include "model_bindings.hpp"
#include "poly/variable_wrapper.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::Constraint;
using libvek::ConstraintList;
using libvek::Model;
using libvek::Poly;

using ObjectiveArg = std::variant<std::shared_ptr<Poly>, const Matrix*>;
using AddendArg = std::variant<const Poly*, std::shared_ptr<Constraint>, const ConstraintList*>;

// A Poly argument is returned as the same shared object, so a later in-place change through the
// model shows in the caller's Poly and the reverse. A Matrix is converted with `ToPoly` into a new
// Poly that no one else holds.
std::shared_ptr<Poly> ObjectiveOf(const ObjectiveArg& objective) {
    if (const auto* poly = std::get_if<std::shared_ptr<Poly>>(&objective)) return *poly;
    return std::make_shared<Poly>(std::get<const Matrix*>(objective)->ToPoly());
}

// `list` with every element of `more` appended; the count is read first, so a list appended to
// itself doubles once.
void Append(ConstraintList& list, const ConstraintList& more) {
    // With three constraints and `more` being `list` itself, `count` stays 3 and the loop ends at
    // six; testing `more.size()` in the loop would chase a size that grows with each step.
    const std::size_t count = more.size();
    // Room for both parts is taken once, before the first element is added.
    list.reserve(list.size() + count);
    for (std::size_t k = 0; k < count; ++k) list.push_back(more[k]);
}

// m + x and x + m: the model's contents first.
Model Added(const Model& m, const AddendArg& x) {
    // The sum is a new Poly, so `m.objective` keeps its value and the result no longer shares its
    // objective with `m`. The Constraint objects stay shared. The reflected form runs this same
    // code, so `p + m` also computes objective plus polynomial.
    if (const auto* const* poly = std::get_if<const Poly*>(&x)) return Model(std::make_shared<Poly>(*m.objective + **poly), m.constraints);
    // With constraints as the addend the objective does not change, so the result takes the same
    // Poly as `m`. An in-place `+=` of a polynomial on either model is then seen by both; `copy`
    // is the way to separate them.
    std::shared_ptr<Poly> objective = m.objective;
    Model result(std::move(objective), m.constraints);
    if (const auto* single = std::get_if<std::shared_ptr<Constraint>>(&x)) {
        // The pointer is appended, not a copy of the constraint, so the result refers to the same
        // Constraint as the caller.
        result.constraints.push_back(*single);
    } else {
        Append(result.constraints, *std::get<const ConstraintList*>(x));
    }
    return result;
}

// Objectives are compared by identity and constraints by value. Two models built from separate
// polynomials with equal terms are therefore unequal, and so are a model and its `copy`, while two
// models made from one Poly object can be equal.
bool Equal(const Model& a, const Model& b) {
    if (a.objective.get() != b.objective.get()) return false;
    // Checked before the loop, which indexes both lists with the same `k`.
    if (a.constraints.size() != b.constraints.size()) return false;
    // Constraints are compared position by position, so order counts: the lists [A, B] and [B, A]
    // match only if A equals B.
    for (std::size_t k = 0; k < a.constraints.size(); ++k)
        if (!(*a.constraints[k] == *b.constraints[k])) return false;
    return true;
}

// Serves both the `variables` property, which passes false, and `get_variables`. With
// `with_penalty` true the call may build penalties for the constraints, so it can do far more work
// than a plain read.
std::vector<VariableWrapper> Variables(const Model& m, bool with_penalty) {
    const auto records = m.GetVariables(with_penalty);
    const auto allocator = m.FindAllocator();
    // Each wrapper in the returned vector becomes a Python instance of its own once nanobind
    // converts the result, after this function has ended. Room for all of them is made in the
    // instance table now, so the table need not grow partway through that conversion. For a long
    // list, the small spare room kept for ordinary calls would not be enough.
    instances::ReserveRoom(records.size());
    std::vector<VariableWrapper> variables;
    variables.reserve(records.size());
    // Only the ID and the allocator go into a wrapper; the raw record pointers are not kept past
    // this loop.
    for (const auto* record : records) variables.push_back({record->id, allocator});
    return variables;
}

// The three method arguments come as `EnumArg`, because Python callers may pass either the
// enumeration member or its name, such as `'Binary'`. `EnumOf` turns both into the enumeration
// value before the options reach the library. The returned pair becomes a Python tuple of model
// and mapping.
std::pair<Model, libvek::IntermediateMapping> ToIntermediateModel(
    const Model& m, const libvek::AcceptableDegrees& degrees, const EnumArg<libvek::IntegerEncodingMethod>& integer,
    const EnumArg<libvek::RealEncodingMethod>& real, const EnumArg<libvek::QuadratizationMethod>& quadratization,
    double substitution_multiplier) {
    // Starts from the library's defaults; the four fields set below are the ones Python can
    // choose, and another field would keep its default.
    libvek::ConversionOptions options;
    options.integer_encoding_method = EnumOf(integer);
    options.real_encoding_method = EnumOf(real);
    options.quadratization_method = EnumOf(quadratization);
    // Passed on as given, with no range check here.
    options.substitution_multiplier = substitution_multiplier;
    return m.ToIntermediateModel(degrees, options);
}

// Written by hand so that type checkers see the accepted names as literals. This is only text: the
// defaults in it must be kept equal to those bound in `BindModelClass` (`Default`, `Random16`,
// `Substitute` and 1.0), and a new enumeration member has to be added to its `Literal` list.
constexpr const char* kToIntermediateSignature =
    "def to_intermediate_model(self, acceptable_degrees: AcceptableDegrees, integer_encoding_method: "
    "typing.Literal['Unary', 'Linear', 'Binary', 'Default'] | IntegerEncodingMethod = IntegerEncodingMethod.Default, "
    "real_encoding_method: typing.Literal['Random4', 'Random8', 'Random16', 'Random32'] | RealEncodingMethod = "
    "RealEncodingMethod.Random16, quadratization_method: typing.Literal['IshikawaKZFD', 'Substitute'] | "
    "QuadratizationMethod = QuadratizationMethod.Substitute, substitution_multiplier: float = 1.0) -> "
    "tuple[Model, Result.ModelConversion.IntermediateMapping]";

// In these records the entries of `args` follow the order of the parameters, with `self` first.
// The right operand of an operator has no entry, as in `EqDoc`.
const nb::docstring ModelInitDoc{
    .summary = "Construct a model. If no arguments are given, create an empty model with zero objective and no "
               "constraints.",
};
const nb::docstring InitObjectiveDoc{
    .summary = "If a polynomial is given, construct a model with the polynomial as the objective.",
    .args = {"self", "Objective function."},
};
const nb::docstring InitConstraintDoc{
    .summary = "If constraints are given, Construct a model with the constraints.",
    .args = {"self", "Constraints to include."},
};
const nb::docstring InitBothDoc{.args = {"self", "Objective function.", "Constraints to include."}};
const nb::docstring EqDoc{
    .summary = "Tell whether the two models have the same objective function and the same constraints.",
    .args = {"self"}};
const nb::docstring NeDoc{.summary = "Tell whether the two models differ. This is the negation of ``==``.",
                          .args = {"self"}};
// Shared by `ModelAddDoc` and `IAddDoc`, since `+` and `+=` sort their right side in the same way.
constexpr const char* kAddendsGo =
    "A polynomial goes to the objective function, and a constraint or a constraint list goes to the constraints.";
const nb::docstring ModelAddDoc{
    .summary = "Give a new model that holds the right side in addition.",
    .description = kAddendsGo,
    .args = {"self"},
};
const nb::docstring IAddDoc{.summary = "Add the right side to the model.", .description = kAddendsGo, .args = {"self"}};
const nb::docstring SubDoc{.summary = "Give a new model whose objective function is this one minus the polynomial.",
                           .args = {"self"}};
const nb::docstring ISubDoc{.summary = "Subtract the polynomial from the objective function of the model.",
                            .args = {"self"}};
const nb::docstring ObjectiveDoc{
    .summary = "Objective function held by the model.",
    .description = "A model always holds the objective function as a :class:`~orvane.Poly`. If you give a "
                   ":class:`~orvane.Matrix`, the model converts it, and a later write to that matrix does not reach "
                   "the model.",
    .args = {"self"},
};
const nb::docstring ConstraintsDoc{.summary = "Constraints held by the model.", .args = {"self"}};
const nb::docstring VariablesDoc{
    .summary = "List of variables in the model.",
    .description = "Equivalent to :meth:`~orvane.Model.get_variables` with ``with_penalty=False``.",
    .args = {"self"},
};
const nb::docstring GetVariablesDoc{
    .summary = "Return the variables appearing in the model.",
    .description = "When ``with_penalty`` is ``True``, this may trigger penalty construction for constraints and "
                   "include auxiliary variables introduced by the penalty formulation.",
    .args = {"self", "Whether to include auxiliary variables introduced by penalty formulation."},
    .returns = "Variables that appear in the model.",
    .returns_details = "One polynomial for each variable, in the order of the variable ID.",
};
// The six entries of `args` stand for `self` and the five bound arguments, in that order; a new
// parameter needs its entry at the matching position.
const nb::docstring ToIntermediateDoc{
    .summary = "Convert the model to an intermediate model according to degree and encoding settings.",
    .description = "Performs variable conversion (integer/real to binary as needed), optional degree reduction, and "
                   "variable remapping based on the required degrees.",
    .args = {"self", "Acceptable degree settings.", "Integer variable conversion method.",
             "Real variable conversion method.", "Quadratization method.",
             "Multiplier for substitution penalty scaling (used only with ``QuadratizationMethod.Substitute``)."},
    .returns = "Converted model and mapping information.",
    .returns_details = "The model that holds only the accepted degrees, and the map that gives the intermediate "
                       "expression of each input variable.",
};
const nb::docstring ToUnconstrainedDoc{
    .summary = "Convert model constraints into penalty form and return an unconstrained objective polynomial.",
    .args = {"self"},
    .returns = "Unconstrained objective polynomial.",
    .returns_details = "The objective function with the penalty function of every constraint added to it.",
};
const nb::docstring CopyDoc{.summary = "Return a copy of the model.", .args = {"self"}, .returns = "Copy of the model."};
const nb::docstring ModelStrDoc{.summary = "Return a human-readable string representation of the model.", .args = {"self"}};
const nb::docstring ModelReprDoc{.summary = "Return a developer-friendly string representation of the model.",
                            .args = {"self"}};

}  // namespace

// The two property setters differ in effect. Setting `objective` swaps the shared pointer, so a
// Poly read earlier keeps its value and is no longer the model's. Setting `constraints` assigns
// into the member list, and the getter returns a reference to that very list, so a list read
// earlier shows the new contents and edits to it reach the model. `reference_internal` keeps the
// model alive as long as such a list is held in Python.
void BindModelClass(nb::module_& m) {
    // nanobind tries the overloads of a name in the order they are registered here. `is_operator`
    // makes a comparison with an unsupported type return `NotImplemented`, so Python can fall back
    // to its own rule instead of raising `TypeError`.
    nb::class_<Model>(m, "Model", "Combinatorial optimization model containing objective and constraints.")
        .def(nb::init<>(), Doc(ModelInitDoc))
        .def("__init__", [](Model* self, const ObjectiveArg& objective) {
            // `self` is storage that nanobind has allocated but not constructed, so the model is
            // built in it with placement new; assigning to `*self` would use an object that does
            // not exist yet.
            new (self) Model(ObjectiveOf(objective), ConstraintList());
        }, "objective"_a, Doc(InitObjectiveDoc))
        .def("__init__", [](Model* self, const ConstraintOperand& constraint) {
            // A new Poly for each model, so models made from constraints alone never share an
            // objective.
            new (self) Model(std::make_shared<Poly>(), ConstraintsOf(constraint));
        }, "constraint"_a, Doc(InitConstraintDoc))
        .def("__init__", [](Model* self, const ObjectiveArg& objective, const ConstraintOperand& constraint) {
            new (self) Model(ObjectiveOf(objective), ConstraintsOf(constraint));
        }, "objective"_a, "constraint"_a, Doc(InitBothDoc))
        .def("__eq__", [](const Model& a, const Model& b) { return Equal(a, b); }, nb::is_operator(),
             nb::sig("def __eq__(self, arg: object, /) -> bool"), Doc(EqDoc))
        .def("__ne__", [](const Model& a, const Model& b) { return !Equal(a, b); }, nb::is_operator(),
             nb::sig("def __ne__(self, arg: object, /) -> bool"), Doc(NeDoc))
        .def("__iadd__", [](nb::handle self_obj, const AddendArg& x) {
            // The Python object is taken as a handle so that the same object can be returned at
            // the end. Python rebinds the left name of `m += x` to the returned value, and
            // returning a Model by value would put a different object there.
            Model& self = nb::cast<Model&>(self_obj);
            // The sum is written through the shared pointer, so the Poly the model was made from,
            // and every other model holding it, changes too.
            if (const auto* const* poly = std::get_if<const Poly*>(&x)) {
                *self.objective += **poly;
            } else if (const auto* single = std::get_if<std::shared_ptr<Constraint>>(&x)) {
                // Here too the model shares the caller's Constraint.
                self.constraints.push_back(*single);
            } else {
                // `m += m.constraints` passes the model's own list as `x`, which is the case
                // `Append` is written for: two constraints become four.
                Append(self.constraints, *std::get<const ConstraintList*>(x));
            }
            return nb::borrow(self_obj);
        }, nb::sig("def __iadd__(self, arg: Poly | Constraint | ConstraintList, /) -> Model"), Doc(IAddDoc))
        .def("__add__", &Added, Doc(ModelAddDoc))
        .def("__radd__", &Added, Doc(ModelAddDoc))
        .def("__isub__", [](nb::handle self_obj, const Poly& p) {
            // Like `__iadd__`, this changes the shared Poly in place and hands back the same
            // Python object, whereas `__sub__` leaves the objective alone.
            Model& self = nb::cast<Model&>(self_obj);
            *self.objective += -p;
            return nb::borrow(self_obj);
        }, nb::sig("def __isub__(self, arg: Poly, /) -> Model"), Doc(ISubDoc))
        .def("__sub__", [](const Model& self, const Poly& p) {
            // The difference is a new Poly, but the constraints of the result are the same objects
            // as those of `self`.
            return Model(std::make_shared<Poly>(*self.objective - p), self.constraints);
        }, Doc(SubDoc))
        .def_prop_rw(
            "objective", [](const Model& self) { return self.objective; },
            [](Model& self, const ObjectiveArg& objective) { self.objective = ObjectiveOf(objective); },
            nb::for_getter(nb::sig("def objective(self) -> Poly")),
            nb::for_setter(nb::sig("def objective(self, arg: Poly | Matrix, /) -> None")), Doc(ObjectiveDoc))
        .def_prop_rw(
            "constraints", [](Model& self) -> ConstraintList& { return self.constraints; },
            [](Model& self, const ConstraintOperand& constraints) { self.constraints = ConstraintsOf(constraints); },
            nb::for_getter(nb::rv_policy::reference_internal),
            nb::for_getter(nb::sig("def constraints(self) -> ConstraintList")),
            nb::for_setter(nb::sig("def constraints(self, arg: Constraint | ConstraintList, /) -> None")),
            Doc(ConstraintsDoc))
        .def_prop_ro("variables", [](const Model& self) { return Variables(self, false); }, Doc(VariablesDoc))
        .def("get_variables", &Variables, "with_penalty"_a = false, Doc(GetVariablesDoc))
        .def("to_intermediate_model", &ToIntermediateModel, "acceptable_degrees"_a,
             "integer_encoding_method"_a = libvek::IntegerEncodingMethod::Default,
             "real_encoding_method"_a = libvek::RealEncodingMethod::Random16,
             "quadratization_method"_a = libvek::QuadratizationMethod::Substitute, "substitution_multiplier"_a = 1.0,
             nb::sig(kToIntermediateSignature), Doc(ToIntermediateDoc))
        .def("to_unconstrained_poly", [](const Model& self) { return self.CalcUnconstrainedObjectivePoly(); },
             Doc(ToUnconstrainedDoc))
        .def("copy", [](const Model& self) { return self.Copy(); }, Doc(CopyDoc))
        .def("__str__", [](const Model& self) { return fmt::format("{}", self); }, Doc(ModelStrDoc))
        .def("__repr__", [](const Model& self) { return fmt::format("{:r}", self); }, Doc(ModelReprDoc))
        .def("_repr_latex_", [](const Model& self) { return fmt::format("$\\displaystyle {:l}$", self); }, Doc(LatexReprDoc));
}

// Called once with the module being set up; it registers everything the model needs from Python,
// in the order given below.
void BindModel(nb::module_& m) {
    // This has to come first. The default arguments of `to_intermediate_model` are enumeration
    // values that nanobind converts to Python objects while the method is being defined, and that
    // conversion fails if the enumerations are not registered yet.
    BindConversionOptions(m);
    BindModelClass(m);
}

}  // namespace orvane
