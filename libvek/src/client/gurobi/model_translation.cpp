// The translation of an objective and its constraints into a Gurobi model.
#include "libvek/client/gurobi/model_translation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "libvek/client/client_base.hpp"
#include "libvek/client/gurobi/client.hpp"

namespace libvek {
namespace detail {
namespace {

constexpr double Infinity = std::numeric_limits<double>::infinity();
// How far a strict relation moves its bound when the left side may take non-integer values.
constexpr double StrictMargin = 1e-10;

// A quadratic equality row is taken from Gurobi 9.5 on; older libraries get two inequalities.
bool TakesQuadraticEquality(const gurobi::Version& version) noexcept {
    return version.major > 9 || (version.major == 9 && version.minor >= 5);
}

bool IsInteger(double x) noexcept { return std::isfinite(x) && std::floor(x) == x; }

// Whether every term with variables has an integer coefficient and only binary or integer
// variables, so that the left side without its constant takes integer values only.
bool TakesIntegerValues(const Poly& left) {
    const VariableAllocator* allocator = left.allocator.get();
    bool integer = true;
    left.ForEachTerm([&](const Symbols& ids, double c) {
        if (ids.size() == 0 || !integer) return;
        if (allocator == nullptr || !IsInteger(c)) {
            integer = false;
            return;
        }
        for (const IndexType id : ids) {
            const VariableType type = allocator->records.at(id).type;
            if (type != VariableType::Binary && type != VariableType::Integer) integer = false;
        }
    });
    return integer;
}

// The quadratic terms of a row or of the objective, as the C API takes them.
struct QuadraticParts {
    std::vector<int> rows;
    std::vector<int> columns;
    std::vector<double> values;

    void Add(const Symbols& ids, double c) {
        rows.push_back(static_cast<int>(ids[0]));
        columns.push_back(static_cast<int>(ids[1]));
        values.push_back(c);
    }
    bool empty() const noexcept { return values.empty(); }
};

// One more than the largest variable id of any term (0 without variables).
std::uint32_t VariableCountOf(const Poly& p) {
    std::uint32_t count = 0;
    p.ForEachTerm([&](const Symbols& ids, double) {
        for (const IndexType id : ids) count = std::max<std::uint32_t>(count, id + 1);
    });
    return count;
}

}  // namespace

bool WithinGurobiDegrees(const DegreeProfile& degrees) noexcept {
    return degrees[static_cast<std::size_t>(VariableType::Binary)] <= 2 &&
           degrees[static_cast<std::size_t>(VariableType::Ising)] == 0 &&
           degrees[static_cast<std::size_t>(VariableType::Integer)] <= 2 &&
           degrees[static_cast<std::size_t>(VariableType::Real)] <= 2;
}

void AddGurobiVariables(gurobi::Model& model, const VariableAllocator& allocator, std::uint32_t count) {
    if (count == 0) return;
    std::vector<double> lb(count);
    std::vector<double> ub(count);
    std::vector<char> types(count);
    for (std::uint32_t id = 0; id < count; ++id) {
        const VariableRecord& record = allocator.records.at(id);
        lb[id] = record.lower_bound.value_or(-Infinity);
        ub[id] = record.upper_bound.value_or(Infinity);
        switch (record.type) {
            case VariableType::Binary:
            case VariableType::Ising:
                types[id] = 'B';
                break;
            case VariableType::Integer:
                types[id] = 'I';
                break;
            case VariableType::Real:
                types[id] = 'C';
                break;
        }
    }
    model.AddVars(lb, ub, types);
}

void AddGurobiConstraint(gurobi::Model& model, const Constraint& constraint, const gurobi::Version& version) {
    const Conditional& condition = constraint.Condition();
    std::vector<int> lind;
    std::vector<double> lval;
    QuadraticParts quadratic_parts;
    double constant = 0.0;
    condition.Left().ForEachTerm([&](const Symbols& ids, double c) {
        switch (ids.size()) {
            case 0:
                constant = c;
                break;
            case 1:
                lind.push_back(static_cast<int>(ids[0]));
                lval.push_back(c);
                break;
            case 2:
                quadratic_parts.Add(ids, c);
                break;
            default:
                throw std::invalid_argument("constraint must be quadratic");
        }
    });

    const bool quadratic = !quadratic_parts.empty();
    auto add_row = [&](gurobi::Sense sense, double rhs) {
        if (quadratic) {
            model.AddQConstr(lind, lval, quadratic_parts.rows, quadratic_parts.columns, quadratic_parts.values, sense, rhs);
        } else {
            model.AddConstr(lind, lval, sense, rhs);
        }
    };
    const double rhs = condition.bound - constant;
    // x + y < 1 over binaries means x + y <= 0; a margin of 1e-10 would be lost in the solver's
    // feasibility tolerance and let x + y = 1 through.
    auto strict_margin = [&] { return IsInteger(rhs) && TakesIntegerValues(condition.Left()) ? 1.0 : StrictMargin; };
    using Kind = Conditional::Kind;
    switch (condition.kind) {
        case Kind::EQ:
            if (quadratic && !TakesQuadraticEquality(version)) {
                add_row(gurobi::Sense::LessEqual, rhs);
                add_row(gurobi::Sense::GreaterEqual, rhs);
            } else {
                add_row(gurobi::Sense::Equal, rhs);
            }
            break;
        case Kind::LE:
            add_row(gurobi::Sense::LessEqual, rhs);
            break;
        case Kind::GE:
            add_row(gurobi::Sense::GreaterEqual, rhs);
            break;
        case Kind::LT:
            add_row(gurobi::Sense::LessEqual, rhs - strict_margin());
            break;
        case Kind::GT:
            add_row(gurobi::Sense::GreaterEqual, rhs + strict_margin());
            break;
        case Kind::BW:
            add_row(gurobi::Sense::LessEqual, rhs);
            add_row(gurobi::Sense::GreaterEqual, condition.lower - constant);
            break;
    }
}

void SetGurobiObjective(gurobi::Model& model, const Poly& objective) {
    QuadraticParts quadratic_parts;
    objective.ForEachTerm([&](const Symbols& ids, double c) {
        switch (ids.size()) {
            case 0:
                model.SetObjConstant(c);
                break;
            case 1:
                model.SetObjCoefficient(static_cast<int>(ids[0]), c);
                break;
            case 2:
                quadratic_parts.Add(ids, c);
                break;
            default:
                throw std::out_of_range("Poly must be quadratic");
        }
    });
    if (!quadratic_parts.empty()) model.AddQpTerms(quadratic_parts.rows, quadratic_parts.columns, quadratic_parts.values);
}

}  // namespace detail

gurobi::Model GurobiClient::BuildModel(const std::shared_ptr<const gurobi::LibGurobi>& lib, const Poly& objective,
                                       const GurobiConstraints& constraints, bool model_checked) const {
    // Checked before any Gurobi call, so a polynomial of too high a degree fails even without a
    // Gurobi library.
    if (!model_checked && !detail::WithinGurobiDegrees(detail::DegreeByVariableType(objective))) {
        throw std::invalid_argument(detail::ObjectiveDegreeTooHigh);
    }

    gurobi::Gurobi holder(lib);
    holder.InitEnv();
    gurobi::Model model = holder.NewModel();
    parameters.ApplyTo(model);

    std::shared_ptr<VariableAllocator> allocator = objective.allocator;
    for (const auto& constraint : constraints) {
        const auto& left_allocator = constraint->Condition().Left().allocator;
        if (allocator != nullptr && left_allocator != nullptr && allocator != left_allocator) {
            throw std::invalid_argument(DifferentAllocatorMessage);
        }
        if (allocator == nullptr) allocator = left_allocator;
    }

    // Constraints that Gurobi takes become rows; the others' penalties join the objective. The
    // penalties are asked for before the columns are counted, since making one may add auxiliary
    // variables, which must be columns of the model too.
    Poly working = objective;
    std::vector<const Constraint*> rows;
    for (const auto& constraint : constraints) {
        if (detail::WithinGurobiDegrees(detail::DegreeByVariableType(constraint->Condition().Left()))) {
            rows.push_back(constraint.get());
            continue;
        }
        const std::shared_ptr<const Poly> penalty = constraint->WeightedPenalty();
        if (!model_checked && !detail::WithinGurobiDegrees(detail::DegreeByVariableType(*penalty))) {
            throw std::invalid_argument(kPenaltyDegreeTooHigh);
        }
        working += *penalty;
    }

    std::uint32_t count = 0;
    if (model_checked) {
        count = allocator != nullptr ? static_cast<std::uint32_t>(allocator->records.size()) : 0;
    } else {
        count = detail::VariableCountOf(working);
        for (const auto& constraint : constraints) {
            count = std::max(count, detail::VariableCountOf(constraint->Condition().Left()));
        }
    }
    if (allocator != nullptr) detail::AddGurobiVariables(model, *allocator, count);

    std::optional<gurobi::Version> version;
    for (const Constraint* constraint : rows) {
        if (!version) version = gurobi::LibraryVersionNumbers(*lib);
        detail::AddGurobiConstraint(model, *constraint, *version);
    }
    detail::SetGurobiObjective(model, working);
    return model;
}

gurobi::Model GurobiClient::BuildModel(const Poly& objective, const GurobiConstraints& constraints,
                                       bool model_checked) const {
    return BuildModel(LoadLibrary(), objective, constraints, model_checked);
}

gurobi::Model GurobiClient::BuildModel(const Poly& objective) const { return BuildModel(objective, {}, false); }

}  // namespace libvek
