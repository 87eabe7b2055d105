// The `solve` methods of the service clients: six overloads that send an objective, constraints or
// both, as the user gives them (no model conversion), or only prepare the request (dry run).
//
//   solve(objective, dry_run=False) -> Result     solve(objective, dry_run=True) -> None
//   solve(constraint, dry_run=False) -> Result    solve(constraint, dry_run=True) -> None
//   solve(objective, constraint, dry_run=False)   solve(objective, constraint, dry_run=True)
//
// `dry_run` matches only the very False (first three) or True (last three) object; anything else
// falls through to the next overload, and after the sixth the call fails with TypeError. An
// objective may be a Poly or a Matrix (turned into its Poly, after a warning when its variables do
// not start at id 0); without one it is the empty Poly, without constraints the list is empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/variant.h>

#include "constraint_operand.hpp"
#include "docstring.hpp"
#include "libvek/poly/poly.hpp"
#include "matrix.hpp"

namespace orvane {

inline constexpr const char* kMatrixFirstIdWarning =
    "the first variable id in the matrix is not 0, which may cause an inefficiency in the solver.";

using ObjectiveOperand = std::variant<const libvek::Poly*, const Matrix*>;

// The Poly of an objective operand: the Poly itself, or the Poly of a Matrix made here.
class ClientObjective {
public:
    explicit ClientObjective(const ObjectiveOperand& operand);
    const libvek::Poly& poly() const noexcept { return *poly_; }

private:
    std::optional<libvek::Poly> converted_;
    const libvek::Poly* poly_ = nullptr;
};

// The records of the four argument lists: (objective, dry_run) sending, (objective, dry_run) dry
// run, (constraint, dry_run) and (objective, constraint, dry_run), the last two for both variants.
struct SolveOverloadDocs {
    const nanobind::docstring& objective;
    const nanobind::docstring& objective_dry_run;
    const nanobind::docstring& constraint;
    const nanobind::docstring& objective_constraint;
};

// Whether `dry_run` is exactly the object that the overload takes; else the next overload is tried.
inline void RequireDryRun(nanobind::handle dry_run, bool expected) {
    if (dry_run.ptr() != (expected ? Py_True : Py_False)) throw nanobind::next_overload();
}

// Registers the six overloads. `solve(client, objective, constraints)` sends and returns the
// client's result record (shown as `result_type`); `dry_run(client, objective, constraints)`
// prepares the request and returns nothing.
template <class Client, class... Options, class Solve, class DryRun>
void DefSolveOverloads(nanobind::class_<Client, Options...>& cls, std::string_view result_type, Solve solve, DryRun dry_run,
                       const SolveOverloadDocs& docs) {
    namespace nb = nanobind;
    using libvek::ConstraintList;
    using libvek::Poly;
    constexpr std::string_view kObjective = "objective: orvane.Poly | orvane.Matrix";
    constexpr std::string_view kConstraint = "constraint: orvane.Constraint | orvane.ConstraintList";
    auto signature = [&](std::string_view arguments, bool dry) {
        return fmt::format("def solve(self, {}, dry_run: typing.Literal[{}]{}) -> {}", arguments, dry ? "True" : "False",
                           dry ? "" : " = False", dry ? std::string_view("None") : result_type);
    };
    const std::string both = fmt::format("{}, {}", kObjective, kConstraint);
    const nb::arg objective_arg("objective");
    const nb::arg constraint_arg("constraint");

    cls.def("solve", [solve](const Client& self, const ObjectiveOperand& objective, nb::handle dry) {
        RequireDryRun(dry, false);
        return solve(self, ClientObjective(objective).poly(), ConstraintList{});
    }, objective_arg, nb::arg("dry_run") = false, nb::sig(signature(kObjective, false).c_str()), Doc(docs.objective));
    cls.def("solve", [solve](const Client& self, const ConstraintOperand& constraint, nb::handle dry) {
        RequireDryRun(dry, false);
        return solve(self, Poly(), ConstraintsOf(constraint));
    }, constraint_arg, nb::arg("dry_run") = false, nb::sig(signature(kConstraint, false).c_str()), Doc(docs.constraint));
    cls.def("solve", [solve](const Client& self, const ObjectiveOperand& objective, const ConstraintOperand& constraint,
                             nb::handle dry) {
        RequireDryRun(dry, false);
        return solve(self, ClientObjective(objective).poly(), ConstraintsOf(constraint));
    }, objective_arg, constraint_arg, nb::arg("dry_run") = false, nb::sig(signature(both, false).c_str()),
       Doc(docs.objective_constraint));

    cls.def("solve", [dry_run](const Client& self, const ObjectiveOperand& objective, nb::handle dry) {
        RequireDryRun(dry, true);
        dry_run(self, ClientObjective(objective).poly(), ConstraintList{});
    }, objective_arg, nb::arg("dry_run"), nb::sig(signature(kObjective, true).c_str()), Doc(docs.objective_dry_run));
    cls.def("solve", [dry_run](const Client& self, const ConstraintOperand& constraint, nb::handle dry) {
        RequireDryRun(dry, true);
        dry_run(self, Poly(), ConstraintsOf(constraint));
    }, constraint_arg, nb::arg("dry_run"), nb::sig(signature(kConstraint, true).c_str()), Doc(docs.constraint));
    cls.def("solve", [dry_run](const Client& self, const ObjectiveOperand& objective, const ConstraintOperand& constraint,
                               nb::handle dry) {
        RequireDryRun(dry, true);
        dry_run(self, ClientObjective(objective).poly(), ConstraintsOf(constraint));
    }, objective_arg, constraint_arg, nb::arg("dry_run"), nb::sig(signature(both, true).c_str()),
       Doc(docs.objective_constraint));
}

}  // namespace orvane
