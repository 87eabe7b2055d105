// What the D-Wave clients make of a problem before any call into the D-Wave packages: the checks
// of a quadratic objective and the choice between the QUBO and Ising forms (QPU and hybrid
// clients), and the plan of a constrained quadratic model (CQM client): which constraints the
// solver takes natively, which are folded into the objective as weighted penalties, and the
// bounds and type names of its variables. Also the topology names of QPU solver graphs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libvek/constraint/constraint.hpp"
#include "libvek/constraint/range.hpp"
#include "libvek/embedding/physical_graph.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek::dwave {

// --- quadratic objectives --------------------------------------------------------------------

// The texts with which a client refuses an objective.
struct ObjectiveTexts {
    const char* no_variables;
    const char* degree;
};

inline constexpr ObjectiveTexts kDWaveSamplerTexts{
    "DWaveSamplerClient cannot treat a polynomial with no variables",
    "the degree of the objective polynomial is too high to solve. A binary quadratic polynomial is required.",
};
inline constexpr ObjectiveTexts kLeapHybridSamplerTexts{
    "LeapHybridSamplerClient cannot treat a polynomial with no variables",
    "unsupported variable type is detected. The binary quadratic polynomial is required.",
};
inline constexpr const char* kMixedVariableTypes = "polynomials that contain both binary and Ising variables is not allowed";
inline constexpr const char* kNotQuadratic = "Input polynomial must be quadratic";

enum class QuadraticForm { Qubo, Ising };

// The degrees of the objective by variable type, and unless `model_checked` its checks in this
// order: no variable (TrivialModelError with `texts.no_variables`), a Binary or Ising degree
// above 2 or any Integer or Real variable (std::invalid_argument `texts.degree`), Binary and
// Ising variables together (std::invalid_argument kMixedVariableTypes).
DegreeProfile CheckObjective(const Poly& objective, const ObjectiveTexts& texts, bool model_checked);

// QUBO when a Binary variable occurs, else Ising (also for a polynomial without variables).
QuadraticForm FormOf(const DegreeProfile& degrees) noexcept;

// --- constrained quadratic models --------------------------------------------------------------

inline constexpr const char* kCqmNoVariables = "LeapHybridCQMSamplerClient cannot treat a model with no variables";
inline constexpr const char* kCqmObjectiveNoVariables = "LeapHybridCQMSamplerClient cannot treat a polynomial with no variables";
// The solver's own wording.
inline constexpr const char* kCqmDegree = "unsupported variable type is detected. The binary quaratic polynomial is required.";
inline constexpr const char* kUnsupportedConstraintOperator = "Unsupported constraint operator";

// What the CQM solver takes, in the objective and in every constraint: Binary, Ising and Integer
// variables up to degree 2, Real variables in linear terms (checked with detail::WithinDegrees).
inline constexpr DegreeProfile kCqmDegreeLimits{2, 2, 2, 1};

// One constraint as the solver takes it: left side, sense ("==", "<=" or ">=") and right side.
struct NativeConstraint {
    const Poly* left;
    const char* sense;
    double rhs;
};

// The model to build: the native constraints in list order (a BW constraint gives ">=" with its
// lower bound, then "<=" with its upper one), and the objective, which is the sum of the weighted
// penalties of the constraints outside the limits (in list order) and the given objective.
struct CqmPlan {
    std::vector<NativeConstraint> constraints;
    Poly objective;
};

// The plan of a model; it refers to the constraints' left sides, which must outlive it. Unless
// `model_checked`, first: a trivial model (IsTrivialModel: TrivialModelError
// kCqmNoVariables), an objective beyond the limits (std::invalid_argument kCqmDegree), polynomials
// of two allocators (std::invalid_argument with the allocator message). An LT or GT constraint within the limits
// throws std::invalid_argument kUnsupportedConstraintOperator.
CqmPlan PlanCqm(const Poly& objective, const ConstraintList& constraints, bool model_checked);

// The objective-only checks of the CQM client: no variable (TrivialModelError
// kCqmObjectiveNoVariables), then the limits (std::invalid_argument kCqmDegree).
void CheckCqmObjective(const Poly& objective);

// The variable type name the solver's package takes: "BINARY", "SPIN", "INTEGER", "REAL".
const char* CqmVariableTypeName(VariableType type) noexcept;

// The bounds passed with a variable: its own where set, else a lower bound of -(2^53 - 1) for
// Integer, -1e30 for Real and 0 for Binary and Ising, and no upper bound.
std::pair<double, std::optional<double>> CqmVariableBounds(const VariableRecord& record) noexcept;

// --- QPU solver graphs ------------------------------------------------------------------------

// The graph type of a topology name, compared without regard to ASCII case: "complete",
// "kings", "chimera", "pegasus", "zephyr"; Unknown for any other text.
GraphType ParseTopologyType(std::string_view name);

}  // namespace libvek::dwave
