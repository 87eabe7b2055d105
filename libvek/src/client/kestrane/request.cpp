// The Kestrane request body: the parameters, the constraints as penalty, multiplier and condition
// (those the service cannot take folded into the objective), and the objective in its dense or
// sparse form.
#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "libvek/client/client_base.hpp"
#include "libvek/client/kestrane/client.hpp"
#include "libvek/constraint/range.hpp"
#include "libvek/solve/solve_support.hpp"

namespace libvek {

namespace {

using Constraints = std::vector<std::shared_ptr<Constraint>>;

constexpr const char* kObjectiveNotBinaryQuadratic =
    "the degree of the objective polynomial is too high to solve. The binary quadratic polynomial or binary matrix is "
    "required.";

// Binary variables up to degree 2, no variable of another type.
constexpr DegreeProfile kBinaryQuadratic{2, 0, 0, 0};

void RaiseHighest(std::uint32_t& highest, const Poly& poly) {
    if (const auto index = MaxVariableIndex(poly)) highest = std::max(highest, *index);
}

// One entry of "constraints": the penalty terms, the weight and one relation of the condition.
void AddEntry(libvek::json::writer::value& list, const libvek::json::writer::raw_json& penalty, double weight,
              const libvek::json::writer::raw_json& left, std::string_view op, double right) {
    list.push_back(libvek::json::writer::object{
        {"penalty", penalty},
        {"multiplier", weight},
        {"condition", libvek::json::writer::object{{"left", left}, {"op", op}, {"right", right}}},
    });
}

}  // namespace

std::pair<std::uint32_t, Poly> KestraneClient::WriteConstraints(const Constraints& constraints,
                                                                libvek::json::writer::document& request, bool model_checked) {
    libvek::json::writer::value& list = request.root.add("constraints", libvek::json::writer::value::make_array());
    std::uint32_t highest = 0;
    Poly folded;
    for (const auto& constraint : constraints) {
        const Conditional& condition = constraint->Condition();
        const bool between = condition.kind == Conditional::Kind::BW;
        // A between condition is sent as two relations, each carrying half the penalty.
        const std::shared_ptr<const Poly> full = constraint->Penalty();
        const Poly halved = between ? *full / 2.0 : Poly();
        const Poly& penalty = between ? halved : *full;
        if (!model_checked && !detail::WithinDegrees(penalty, kBinaryQuadratic)) {
            throw std::invalid_argument(kPenaltyDegreeTooHigh);
        }
        RaiseHighest(highest, penalty);
        if (!detail::WithinDegrees(condition.Left(), kBinaryQuadratic)) {
            folded += *constraint->WeightedPenalty();
            continue;
        }
        RaiseHighest(highest, condition.Left());
        const libvek::json::writer::raw_json penalty_terms = PolyTermsJson(penalty, CoefficientPlace::Last);
        const libvek::json::writer::raw_json left_terms = PolyTermsJson(condition.Left(), CoefficientPlace::Last);
        if (between) {
            AddEntry(list, penalty_terms, constraint->Weight(), left_terms, "GE", condition.lower);
            AddEntry(list, penalty_terms, constraint->Weight(), left_terms, "LE", condition.bound);
        } else {
            AddEntry(list, penalty_terms, constraint->Weight(), left_terms, KindName(condition.kind),
                     condition.bound);
        }
    }
    return {highest, std::move(folded)};
}

void KestraneClient::WriteObjective(const Poly& objective, libvek::json::writer::document& request, std::uint64_t min_size,
                                    ObjectiveFormat format) {
    DenseObjectiveInfo info;
    info.min_size = min_size;
    info.dense_smaller = IsDenseSmaller(objective, min_size);
    if (ChooseObjectiveFormat(format, objective, info)) {
        WriteDenseObjective(objective, DenseMatrixSize(objective, min_size), request.root);
    } else {
        WritePolyTerms(objective, request.root, "polynomial", CoefficientPlace::Last);
    }
}

libvek::json::writer::document KestraneClient::MakeRequestBody(const Poly& objective, const Constraints& constraints,
                                                         bool model_checked) const {
    if (!model_checked) {
        if (IsTrivialModel(objective, constraints)) throw TrivialModelError(detail::kKestraneTrivialModel);
        if (!detail::WithinDegrees(objective, kBinaryQuadratic)) throw std::invalid_argument(kObjectiveNotBinaryQuadratic);
        detail::CheckOneAllocator(objective, constraints);
    }
    libvek::json::writer::document request = detail::MakeParametersDocument(parameters);
    if (constraints.empty()) {
        WriteObjective(objective, request, 0, objective_format.Get());
        return request;
    }
    auto [highest, folded] = WriteConstraints(constraints, request, model_checked);
    // The dense matrix covers every variable that a sent constraint uses.
    if (folded.HasTerms()) {
        folded += objective;
        WriteObjective(folded, request, std::uint64_t{highest} + 1, objective_format.Get());
    } else {
        WriteObjective(objective, request, std::uint64_t{highest} + 1, objective_format.Get());
    }
    return request;
}

}  // namespace libvek
