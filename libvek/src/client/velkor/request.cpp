// The Velkor request body: the parameters, the objective in its dense or sparse form, and the
// constraints (Constraint solver) or their penalties (Pubo and Qubo solvers).
#include <algorithm>
#include <stdexcept>

#include "libvek/client/client_base.hpp"
#include "libvek/client/velkor/client.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/solve/solve_support.hpp"

namespace libvek {

namespace {

constexpr const char* kObjectiveDegreeTooHigh = "the degree of the objective polynomial is too high to solve.";
constexpr const char* kUnsupportedRelation = "unsupported relational operator";
constexpr const char* kCalibrationIgnored = "Only PUBO or QUBO solvers support penalty_weight_calibration. Ignored.";
constexpr const char* kWeightIgnored =
    "Velkor adjusts the weight of each constraint by itself, so the Constraint solver ignores the weight that you set";
constexpr const char* kDenseNeedsNewerVersion = "this version of Velkor does not accept a dense objective function";

// The service takes a dense objective from this version on.
constexpr ServiceVersion kFirstDenseVersion{1, 1, 0};

using Constraints = std::vector<std::shared_ptr<Constraint>>;

// One plus the highest variable index of the constraints' left sides; 0 when none uses one.
std::uint64_t ConstraintMatrixSize(const Constraints& constraints) {
    std::uint64_t size = 0;
    for (const auto& constraint : constraints) {
        // A left side without variables has no highest index and leaves the size as it is. Left
        // sides that reach up to indices 3 and 7 give 8. The addition is done in 64 bits, so a
        // narrower index at its maximum does not wrap to 0.
        if (const auto highest = MaxVariableIndex(constraint->Condition().Left())) {
            size = std::max<std::uint64_t>(size, std::uint64_t{*highest} + 1);
        }
    }
    return size;
}

// Allows for rounding of about 1e-10 on either side of 1: 1.00000000005 counts as a unit weight,
// 1.001 and 0.999 do not. NaN fails both comparisons and so counts as a weight that was set.
bool IsUnitWeight(double weight) { return weight <= 1.0000000001 && weight + 1e-10 >= 1.0; }

}  // namespace

void WriteVelkorConstraints(const Constraints& constraints, libvek::json::writer::document& request, const DegreeProfile& limits,
                            bool model_checked) {
    // The key is added even for a model without constraints, which then sends an empty list. The
    // reference points into the request, so the loop fills the array in place.
    libvek::json::writer::value& list = request.root.add("constraints", libvek::json::writer::value::make_array());
    // The search ends at the first weight other than 1, so the warning comes once per request,
    // however many constraints have such a weight.
    const auto odd_weight = std::find_if(constraints.begin(), constraints.end(),
                                         [](const auto& constraint) { return !IsUnitWeight(constraint->Weight()); });
    if (odd_weight != constraints.end()) Warn(kWeightIgnored);
    list.as_array().reserve(constraints.size());
    for (const auto& constraint : constraints) {
        const Conditional& condition = constraint->Condition();
        libvek::json::writer::value& item = list.push_back(libvek::json::writer::value::make_object());
        if (!model_checked && !detail::WithinDegrees(condition.Left(), limits)) throw std::invalid_argument(kPenaltyDegreeTooHigh);
        WritePolyTerms(condition.Left(), item, "expression");
        // Each relation becomes a range, and a side without a bound is left out. With a bound of
        // 3, EQ writes lower 3 and upper 3, and LE writes only upper 3. For BW the bound is the
        // upper end, so 1 to 3 writes lower 1 and upper 3.
        switch (condition.kind) {
            case Conditional::Kind::EQ:
                item.add("lower", condition.bound);
                item.add("upper", condition.bound);
                break;
            case Conditional::Kind::LE:
            case Conditional::Kind::LT: item.add("upper", condition.bound); break;
            case Conditional::Kind::GE:
            case Conditional::Kind::GT: item.add("lower", condition.bound); break;
            case Conditional::Kind::BW:
                item.add("lower", condition.lower);
                item.add("upper", condition.bound);
                break;
            default: throw std::invalid_argument(kUnsupportedRelation);
        }
    }
}

void WriteVelkorPenalties(const Constraints& constraints, libvek::json::writer::document& request, const DegreeProfile& limits,
                          bool model_checked) {
    libvek::json::writer::value& list = request.root.add("penalties", libvek::json::writer::value::make_array());
    list.as_array().reserve(constraints.size());
    for (const auto& constraint : constraints) {
        // The pointer is kept for the whole turn of the loop, so the polynomial that is checked is
        // also the one written. The degree that counts here is that of the penalty, not that of
        // the condition's left side.
        const std::shared_ptr<const Poly> penalty = constraint->Penalty();
        if (!model_checked && !detail::WithinDegrees(*penalty, limits)) throw std::invalid_argument(kPenaltyDegreeTooHigh);
        list.push_back(libvek::json::writer::object{{"expression", PolyTermsJson(*penalty)},
                                              {"threshold", constraint->Threshold()},
                                              {"weight", constraint->Weight()}});
    }
}

// The parameters go straight into the root object, so the objective and the constraints that
// MakeRequest adds later stand beside them as further keys.
libvek::json::writer::document VelkorClient::NewRequest() const {
    libvek::json::writer::document request;
    AddFieldsToJson(request.root, parameters, kVelkorParametersFields);
    return request;
}

libvek::json::writer::document VelkorClient::MakeRequest(const Poly& objective, const Constraints& constraints, bool model_checked) const {
    // Read once, so that the degree limits and the choice between constraints and penalties below
    // rest on the same solver.
    const VelkorClientSolver chosen_solver = solver.Get();
    const DegreeProfile limits = VelkorDegreeLimits(chosen_solver);
    // A caller that passes model_checked vouches for all of these checks, and for the degree
    // checks of the constraints or penalties further down. The trivial model comes first, so it is
    // reported with its own error type.
    if (!model_checked) {
        if (IsTrivialModel(objective, constraints)) throw TrivialModelError(detail::kVelkorTrivialModel);
        if (!detail::WithinDegrees(objective, limits)) throw std::invalid_argument(kObjectiveDegreeTooHigh);
        detail::CheckOneAllocator(objective, constraints);
    }

    libvek::json::writer::document request = NewRequest();
    if (chosen_solver == VelkorClientSolver::Constraint && parameters.penalty_weight_calibration) Warn(kCalibrationIgnored);

    const ObjectiveFormat format = objective_format.Get();
    DenseObjectiveInfo info;
    // A constraint can use variables that the objective lacks. If the objective ends at index 3
    // and a constraint reaches index 7, the dense form is weighed and sized with a minimum of 8.
    info.min_size = ConstraintMatrixSize(constraints);
    info.dense_smaller = IsDenseSmaller(objective, info.min_size);
    bool dense = ChooseObjectiveFormat(format, objective, info);
    // The version is asked for only once the dense form has been chosen, so a sparse request does
    // not depend on this question. A service at 1.0.9 gets the sparse form, one at 1.1.0 the dense
    // form.
    if (dense && ParseVersion(GetVersion()) < kFirstDenseVersion) {
        // Only a caller who set the dense format is told of the change; where the format was
        // chosen automatically, the fallback is silent.
        if (format == ObjectiveFormat::Dense) WarnSparseObjective(kDenseNeedsNewerVersion);
        dense = false;
    }
    if (dense) {
        libvek::json::writer::value& object = request.root.add("dense_objective", libvek::json::writer::value::make_object());
        WriteDenseObjective(objective, DenseMatrixSize(objective, info.min_size), object);
    } else {
        WritePolyTerms(objective, request.root, "sparse_objective");
    }

    // The request carries either "constraints" or "penalties", never both, and both writers apply
    // the limits that the objective was held to.
    if (chosen_solver == VelkorClientSolver::Constraint) {
        WriteVelkorConstraints(constraints, request, limits, model_checked);
    } else {
        WriteVelkorPenalties(constraints, request, limits, model_checked);
    }
    return request;
}

}  // namespace libvek
