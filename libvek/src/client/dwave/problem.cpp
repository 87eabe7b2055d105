// The D-Wave clients' checks of objectives, the plan of constrained models and topology names.
#include "libvek/client/dwave/problem.hpp"

#include <stdexcept>
#include <string_view>

#include "libvek/client/client_json.hpp"
#include "libvek/client/solve_support.hpp"
#include "libvek/poly/poly_queries.hpp"
#include "libvek/runtime/ascii.hpp"

namespace libvek::dwave_client_detail {

namespace {

// Decides whether a model can go to a D-Wave solver and in which shape. For unconstrained solving,
// CheckObjective yields a degree profile from which FormOf picks the quadratic form. For
// constrained solving, PlanCqm splits the model into an objective and a list of comparisons, with
// penalties standing in for constraints of too high a degree. These constants index the degree
// profile by variable type.
constexpr auto kBinary = static_cast<std::size_t>(VariableType::Binary);
constexpr auto kIsing = static_cast<std::size_t>(VariableType::Ising);
constexpr auto kInteger = static_cast<std::size_t>(VariableType::Integer);
constexpr auto kReal = static_cast<std::size_t>(VariableType::Real);

}  // namespace

DegreeProfile CheckObjective(const Poly& objective, const ObjectiveTexts& texts, bool skip_checks) {
    // Computed even when the checks are skipped, because the caller still gets the profile.
    const DegreeProfile degrees = libvek::detail::DegreeByVariableType(objective);
    if (skip_checks) return degrees;
    if (IsNumber(objective)) throw TrivialModelError(texts.no_variables);
    // Binary and Ising terms may reach degree 2; one integer or real variable is enough to be
    // refused.
    if (degrees[kBinary] > 2 || degrees[kIsing] > 2 || degrees[kInteger] > 0 || degrees[kReal] > 0)
        throw std::invalid_argument(texts.degree);
    if (degrees[kBinary] > 0 && degrees[kIsing] > 0) throw std::invalid_argument(kMixedVariableTypes);
    return degrees;
}

// Binary degree decides alone. A profile of zeros, possible when the checks were skipped, gives
// Ising.
QuadraticForm FormOf(const DegreeProfile& degrees) noexcept {
    return degrees[kBinary] >= 1 ? QuadraticForm::Qubo : QuadraticForm::Ising;
}

void CheckCqmObjective(const Poly& objective) {
    if (IsNumber(objective)) throw TrivialModelError(kCqmObjectiveNoVariables);
    if (!libvek::detail::WithinDegrees(objective, kCqmDegreeLimits)) throw std::invalid_argument(kCqmDegree);
}

// The plan keeps pointers to the left sides of the conditions, not copies, so the constraints must
// outlive it. Skipping the checks does not skip the degree test of each constraint.
CqmPlan PlanCqm(const Poly& objective, const ConstraintList& constraints, bool skip_checks) {
    if (!skip_checks) {
        if (libvek::detail::IsTrivialModel(objective, constraints)) throw TrivialModelError(kCqmNoVariables);
        if (!libvek::detail::WithinDegrees(objective, kCqmDegreeLimits)) throw std::invalid_argument(kCqmDegree);
        libvek::detail::CheckOneAllocator(objective, constraints);
    }
    CqmPlan plan;
    for (const auto& constraint : constraints) {
        const Conditional& condition = constraint->Condition();
        if (!libvek::detail::WithinDegrees(condition.left, kCqmDegreeLimits)) {
            // A left side beyond the limits cannot be a native constraint, so its weighted penalty
            // joins the objective. The operator is not looked at in this case.
            plan.objective += *constraint->WeightedPenalty();
            continue;
        }
        switch (condition.kind) {
            case Conditional::Kind::EQ: plan.constraints.push_back({&condition.left, "==", condition.bound}); break;
            case Conditional::Kind::LE: plan.constraints.push_back({&condition.left, "<=", condition.bound}); break;
            case Conditional::Kind::GE: plan.constraints.push_back({&condition.left, ">=", condition.bound}); break;
            case Conditional::Kind::BW:
                // A range has no single comparison: 1 <= x <= 3 becomes x >= 1 and x <= 3, so the
                // plan can hold more entries than the model has constraints.
                plan.constraints.push_back({&condition.left, ">=", condition.lower});
                plan.constraints.push_back({&condition.left, "<=", condition.bound});
                break;
            default: throw std::invalid_argument(kUnsupportedConstraintOperator);
        }
    }
    plan.objective += objective;
    return plan;
}

const char* CqmVariableTypeName(VariableType type) noexcept {
    switch (type) {
        case VariableType::Binary: return "BINARY";
        case VariableType::Ising: return "SPIN";
        case VariableType::Integer: return "INTEGER";
        case VariableType::Real: return "REAL";
    }
    return "";
}

std::pair<double, std::optional<double>> CqmVariableBounds(const VariableRecord& record) noexcept {
    double lower = 0.0;
    // A bound of the variable's own wins over the default for its type. The upper bound is passed
    // on as it is, possibly unset.
    if (record.lower_bound) {
        lower = *record.lower_bound;
    } else if (record.type == VariableType::Integer) {
        lower = -9007199254740991.0;
    } else if (record.type == VariableType::Real) {
        lower = -1e30;
    }
    return {lower, record.upper_bound};
}

// Needs the whole word in any ASCII case: "Pegasus" matches, "pega" gives Unknown. It does not
// throw.
GraphType ParseTopologyType(std::string_view name) {
    using libvek::detail::EqualsIgnoringAsciiCase;
    if (EqualsIgnoringAsciiCase(name, "complete")) return GraphType::Complete;
    if (EqualsIgnoringAsciiCase(name, "kings")) return GraphType::Kings;
    if (EqualsIgnoringAsciiCase(name, "chimera")) return GraphType::Chimera;
    if (EqualsIgnoringAsciiCase(name, "pegasus")) return GraphType::Pegasus;
    if (EqualsIgnoringAsciiCase(name, "zephyr")) return GraphType::Zephyr;
    return GraphType::Unknown;
}

}  // namespace libvek::dwave_client_detail
