// The `solve` methods of the service clients: six overloads that send an objective, constraints or
// both, as the user gives them (no model conversion), or only prepare the request (dry run).
//
//   solve(objective, dry_run=False) -> Result     solve(objective, dry_run=True) -> None
//   solve(constraint, dry_run=False) -> Result    solve(constraint, dry_run=True) -> None
//   solve(objective, constraint, dry_run=False)   solve(objective, constraint, dry_run=True)
//
// `dry_run` matches only the very False (first three) or True (last three) object; anything else
// falls through to the next overload, and after the sixth the call fails with TypeError. A client
// may add keyword arguments after `dry_run` to all six. An
// objective may be a Poly or a Matrix (turned into its Poly, after a warning when its variables do
// not start at id 0); without one it is the empty Poly, without constraints the list is empty.
// A client that takes an objective alone has only the two overloads of the objective
// (DefObjectiveSolveOverloads).
#pragma once

#include <array>
#include <string>
#include <tuple>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include "client/client_docs.hpp"
#include "client/dry_run_arg.hpp"
#include "client/objective_arg.hpp"
#include "constraint/constraint_operand.hpp"
#include "docstring.hpp"
#include "libvek/constraint/constraint.hpp"
#include "libvek/poly/poly.hpp"

namespace orvane {

// The records of the four argument lists: (objective, dry_run) sending, (objective, dry_run) dry
// run, (constraint, dry_run) and (objective, constraint, dry_run), the last two for both variants;
// and the prefix of the argument types in the shown signatures (empty where a client's signatures
// name the bare classes).
struct SolveOverloadDocs {
    const nanobind::docstring& objective;
    const nanobind::docstring& objective_dry_run;
    const nanobind::docstring& constraint;
    const nanobind::docstring& objective_constraint;
    std::string_view type_prefix = "orvane.";
};

// Keyword arguments that follow `dry_run` in every overload (types T..., with their defaults),
// passed on to both functions; `signature` is their part of the shown signature.
template <class... T>
struct SolveKeywords {
    std::string_view signature;
    std::array<nanobind::arg_v, sizeof...(T)> args;
};

namespace solve_signatures {

// The shown signature of one overload: its leading arguments, then dry_run (with the default False
// where it sends), the keywords' part and the result.
inline std::string Signature(std::string_view arguments, bool dry, std::string_view keywords, std::string_view result_type) {
    return fmt::format("def solve(self, {}, dry_run: typing.Literal[{}]{}{}{}) -> {}", arguments, dry ? "True" : "False",
                       dry ? "" : " = False", keywords.empty() ? "" : ", ", keywords, dry ? std::string_view("None") : result_type);
}

// An objective sent alone: `function(client, objective, keywords...)` where the client has that
// form (a request of its own, not one with an empty list of constraints), else the function with
// no constraints.
template <class Function, class Client, class... Keywords>
decltype(auto) WithObjectiveAlone(const Function& function, const Client& self, const libvek::Poly& objective, Keywords... k) {
    if constexpr (std::is_invocable_v<const Function&, const Client&, const libvek::Poly&, Keywords...>) {
        return function(self, objective, k...);
    } else {
        return function(self, objective, libvek::ConstraintList{}, k...);
    }
}

}  // namespace solve_signatures

// Registers the six overloads. `solve(client, objective, constraints, keywords...)` sends and
// returns the client's result record (shown as `result_type`); `dry_run(client, objective,
// constraints, keywords...)` prepares the request and returns nothing. Either may also take the
// objective alone, `(client, objective, keywords...)` (an Overloaded pair), for the overloads
// without constraints.
template <class Client, class... Options, class Solve, class DryRun, class... Keywords>
void DefSolveOverloads(nanobind::class_<Client, Options...>& cls, std::string_view result_type, Solve solve, DryRun dry_run,
                       const SolveOverloadDocs& docs, const SolveKeywords<Keywords...>& keywords = {}) {
    namespace nb = nanobind;
    using libvek::Poly;
    using solve_signatures::WithObjectiveAlone;
    const std::string objective_type = fmt::format("objective: {0}Poly | {0}Matrix", docs.type_prefix);
    const std::string constraint_type = fmt::format("constraint: {0}Constraint | {0}ConstraintList", docs.type_prefix);
    const std::string both = fmt::format("{}, {}", objective_type, constraint_type);
    const nb::arg objective_arg("objective");
    const nb::arg constraint_arg("constraint");
    // One overload: its leading arguments, then dry_run (with the default False where it sends),
    // the keywords, the signature and the docstring.
    auto def = [&]<bool Dry>(auto function, std::string_view arguments, const nb::docstring& doc, const auto&... leading) {
        const std::string text = solve_signatures::Signature(arguments, Dry, keywords.signature, result_type);
        std::apply(
            [&](const auto&... keyword) {
                if constexpr (Dry) {
                    cls.def("solve", function, leading..., nb::arg("dry_run"), keyword..., nb::sig(text.c_str()), Doc(doc));
                } else {
                    cls.def("solve", function, leading..., nb::arg("dry_run") = false, keyword..., nb::sig(text.c_str()), Doc(doc));
                }
            },
            keywords.args);
    };

    def.template operator()<false>(
        [solve](const Client& self, const ObjectiveOperand& objective, DryRunFlag<false>, Keywords... k) {
            return WithObjectiveAlone(solve, self, ClientObjective(objective).poly(), k...);
        },
        objective_type, docs.objective, objective_arg);
    def.template operator()<false>(
        [solve](const Client& self, const ConstraintOperand& constraint, DryRunFlag<false>, Keywords... k) {
            return solve(self, Poly(), ClientConstraints(constraint).list(), k...);
        },
        constraint_type, docs.constraint, constraint_arg);
    def.template operator()<false>(
        [solve](const Client& self, const ObjectiveOperand& objective, const ConstraintOperand& constraint, DryRunFlag<false>,
                Keywords... k) { return solve(self, ClientObjective(objective).poly(), ClientConstraints(constraint).list(), k...); },
        both, docs.objective_constraint, objective_arg, constraint_arg);

    def.template operator()<true>(
        [dry_run](const Client& self, const ObjectiveOperand& objective, DryRunFlag<true>, Keywords... k) {
            WithObjectiveAlone(dry_run, self, ClientObjective(objective).poly(), k...);
        },
        objective_type, docs.objective_dry_run, objective_arg);
    def.template operator()<true>(
        [dry_run](const Client& self, const ConstraintOperand& constraint, DryRunFlag<true>, Keywords... k) {
            dry_run(self, Poly(), ClientConstraints(constraint).list(), k...);
        },
        constraint_type, docs.constraint, constraint_arg);
    def.template operator()<true>(
        [dry_run](const Client& self, const ObjectiveOperand& objective, const ConstraintOperand& constraint, DryRunFlag<true>,
                  Keywords... k) { dry_run(self, ClientObjective(objective).poly(), ClientConstraints(constraint).list(), k...); },
        both, docs.objective_constraint, objective_arg, constraint_arg);
}

// The classes that the objective of a client taking an objective alone may be; the shown type
// names exactly these.
enum class ObjectiveClasses { Poly, PolyOrMatrix };

// The two overloads of a client that takes an objective alone, with the shared docstrings:
// `solve(client, objective)` sends and returns the result (shown as `result_type`),
// `dry_run(client, objective)` prepares the request. An object of another class than `classes`
// leaves the overload, so that after the second the call fails with TypeError.
template <class Client, class... Options, class Solve, class DryRun>
void DefObjectiveSolveOverloads(nanobind::class_<Client, Options...>& cls, ObjectiveClasses classes,
                                std::string_view result_type, Solve solve, DryRun dry_run) {
    namespace nb = nanobind;
    using solve_signatures::Signature;
    const bool takes_matrix = classes == ObjectiveClasses::PolyOrMatrix;
    const std::string arguments = fmt::format("objective: {}", takes_matrix ? "Poly | Matrix" : "Poly");
    // ClientObjective leaves the overload for anything but a Poly or a Matrix; a Matrix leaves it
    // here where it is not taken.
    auto taken = [takes_matrix](nb::handle objective) {
        if (!takes_matrix && !nb::isinstance<libvek::Poly>(objective)) throw nb::next_overload();
        return objective;
    };
    cls.def(
        "solve",
        [solve, taken](const Client& self, nb::handle objective, DryRunFlag<false>) {
            return solve(self, ClientObjective(taken(objective)).poly());
        },
        nb::arg("objective"), nb::arg("dry_run") = false, nb::sig(Signature(arguments, false, {}, result_type).c_str()),
        Doc(client_docs::kSolveObjectiveDoc));
    cls.def(
        "solve",
        [dry_run, taken](const Client& self, nb::handle objective, DryRunFlag<true>) {
            dry_run(self, ClientObjective(taken(objective)).poly());
        },
        nb::arg("objective"), nb::arg("dry_run"), nb::sig(Signature(arguments, true, {}, result_type).c_str()),
        Doc(client_docs::kSolveObjectiveDryRunDoc));
}

}  // namespace orvane
