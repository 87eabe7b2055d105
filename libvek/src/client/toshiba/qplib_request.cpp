// The QPLIB text bodies of the SQBM+ client, in the service's own dialect: one header line per
// count ("{count} # {what}"), 1-based indices, quadratic coefficients doubled, terms of three and
// four variables (PUBO mode) multiplied by 6 and 24, and numbers with 16 significant digits.
#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libvek/client/client_json.hpp"
#include "libvek/client/solve_support.hpp"
#include "libvek/client/toshiba/request.hpp"
#include "libvek/constraint/range.hpp"
#include "libvek/poly/poly_queries.hpp"
#include "libvek/runtime/logging.hpp"

namespace libvek::detail {

namespace {

constexpr const char* kPuboDegreeTooHigh =
    "the degree of the penalty polynomial is too high to solve; A quartic polynomial is required in pubo solver API";
constexpr const char* kQplibDegreeTooHigh =
    "the degree of the penalty polynomial is too high to solve; A quadratic polynomial is required in qplib solver API";
constexpr const char* kVariableCountOutOfRange = "The number of variables must be in [2, 10,000,000]";
constexpr const char* kUnsupportedVariableType =
    "Toshiba SQBM+ Qplib format can handle binary and continuous (real) variables only";
constexpr const char* kNoQuadraticTerms =
    "Cannot send requests with no quadratic terms in the QPLIB format; an auxiliary zero-coefficient quadratic term added";
constexpr const char* kNoPuboTerms =
    "Cannot send requests with no PUBO terms in the QPLIB format; an auxiliary zero-coefficient quartic term added";

constexpr std::uint64_t kMinVariables = 2;
constexpr std::uint64_t kMaxVariables = 10000000;
constexpr double kLowest = std::numeric_limits<double>::lowest();
constexpr double kLargest = std::numeric_limits<double>::max();

struct QplibRow {
    double lhs = kLowest;
    double rhs = kLargest;
    std::vector<std::pair<IndexType, double>> entries;
};

struct SplitConstraints {
    std::vector<QplibRow> rows;
    Poly penalty;
};

QplibRow MakeQplibRow(const Constraint& constraint) {
    const Conditional& condition = constraint.Condition();
    QplibRow row;
    double c = 0.0;
    condition.left.ForEachTerm([&](const Symbols& ids, double coefficient) {
        if (ids.size() == 1) row.entries.emplace_back(ids[0], coefficient);
        if (ids.size() == 0) c = coefficient;
    });
    const double shifted = condition.bound - c;
    switch (condition.kind) {
        case Conditional::Kind::EQ: row.lhs = row.rhs = shifted; break;
        case Conditional::Kind::LE: row.rhs = shifted; break;
        case Conditional::Kind::GE: row.lhs = shifted; break;
        case Conditional::Kind::LT: row.rhs = StrictUpperBound(shifted, false); break;
        case Conditional::Kind::GT: row.lhs = StrictLowerBound(shifted, false); break;
        case Conditional::Kind::BW:
            row.lhs = condition.lower - c;
            row.rhs = shifted;
            break;
    }
    return row;
}

SplitConstraints Split(const ConstraintList& constraints, bool pubo) {
    SplitConstraints split;
    for (const auto& constraint : constraints) {
        if (IsCertainlySatisfied(*constraint)) continue;
        if (pubo || constraint->Condition().left.Degree() >= 2) {
            split.penalty += *constraint->WeightedPenalty();
        } else {
            split.rows.push_back(MakeQplibRow(*constraint));
        }
    }
    return split;
}

// The distinct variables of the polynomial and of every constraint's left side, by id.
std::vector<const VariableRecord*> CollectVariables(const Poly& poly, const ConstraintList& constraints) {
    std::vector<const VariableRecord*> variables = CollectVariableIds(poly);
    for (const auto& constraint : constraints) {
        const auto more = CollectVariableIds(constraint->Condition().left);
        variables.insert(variables.end(), more.begin(), more.end());
    }
    std::sort(variables.begin(), variables.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
    variables.erase(std::unique(variables.begin(), variables.end(), [](const auto* a, const auto* b) { return a->id == b->id; }),
                    variables.end());
    return variables;
}

void CheckDegrees(const Poly& poly, bool pubo) {
    const DegreeProfile degrees = DegreeByVariableType(poly);
    const std::int32_t limit = pubo ? 4 : 2;
    const auto at = [&](VariableType t) { return degrees[static_cast<std::size_t>(t)]; };
    if (at(VariableType::Binary) > limit || at(VariableType::Real) > limit || at(VariableType::Ising) > 0 ||
        at(VariableType::Integer) > 0) {
        throw std::invalid_argument(pubo ? kPuboDegreeTooHigh : kQplibDegreeTooHigh);
    }
}

// 16 significant digits, as printf's "%.16g".
std::string Number(double x) { return fmt::format("{:.16g}", x); }

using Term = std::pair<Symbols, double>;

}  // namespace

ToshibaRequestBody WriteQplibRequest(const Poly& objective, const ConstraintList& constraints, bool pubo) {
    SplitConstraints split = Split(constraints, pubo);
    Poly p = std::move(split.penalty);
    p += objective;
    const std::vector<const VariableRecord*> variables = CollectVariables(p, constraints);

    if (IsTrivialModel(p, constraints)) throw TrivialModelError(kToshibaTrivialModel);
    CheckDegrees(p, pubo);

    bool any_binary = false;
    bool any_real = false;
    for (const VariableRecord* v : variables) {
        any_binary = any_binary || v->type == VariableType::Binary;
        any_real = any_real || v->type == VariableType::Real;
    }
    const char type_letter = !any_real ? 'B' : any_binary ? 'G' : 'C';
    const bool with_rows = !pubo && !split.rows.empty();
    const std::uint64_t n = variables.empty() ? 0 : std::uint64_t{variables.back()->id} + 1;
    if (n < kMinVariables || n > kMaxVariables) throw std::invalid_argument(kVariableCountOutOfRange);

    std::array<std::vector<Term>, 5> by_degree;
    p.ForEachTerm([&](const Symbols& ids, double c) {
        if (ids.size() < by_degree.size()) by_degree[ids.size()].emplace_back(ids, c);
    });

    fmt::memory_buffer out;
    auto line = [&](const auto&... parts) {
        ((fmt::format_to(std::back_inserter(out), "{}", parts)), ...);
        out.push_back('\n');
    };
    line("QPLIB_");
    line('Q', type_letter, with_rows ? 'L' : 'B');
    line("minimize");
    line(n, " # number of variables");
    if (!pubo) line(split.rows.size(), " # number of constraints");
    if (with_rows) {
        line(Number(kLowest), " # default left-hand-side value");
        line(Number(kLargest), " # default right-hand-side value");
    }
    line("0 # default value for linear coefficients in objective");
    if (type_letter == 'G') line("0 # default variable type");
    if (type_letter != 'B') {
        line(Number(kLargest), " # default variable upper bound value");
        line(Number(kLowest), " # default variable lower bound value");
    }

    if (by_degree[2].empty()) {
        Log(LogLevel::Warning, kNoQuadraticTerms);
        line("1 # number of quadratic terms in objective");
        line("1 1 0");
    } else {
        line(by_degree[2].size(), " # number of quadratic terms in objective");
        for (const auto& [ids, c] : by_degree[2]) line(ids[1] + 1, ' ', ids[0] + 1, ' ', Number(2 * c));
    }

    if (pubo) {
        const std::size_t count = by_degree[3].size() + by_degree[4].size();
        if (count == 0) {
            Log(LogLevel::Warning, kNoPuboTerms);
            line("1 # number of pubo terms in objective");
            line("1 1 1 1 0");
        } else {
            line(count, " # number of pubo terms in objective");
            for (const std::size_t degree : {3u, 4u}) {
                const double factor = degree == 3 ? 6.0 : 24.0;
                for (const auto& [ids, c] : by_degree[degree]) {
                    for (std::size_t k = degree; k-- > 0;) fmt::format_to(std::back_inserter(out), "{} ", ids[k] + 1);
                    line(Number(factor * c));
                }
            }
        }
    }

    line(by_degree[1].size(), " # number of non-default linear coefficients in objective");
    for (const auto& [ids, c] : by_degree[1]) line(ids[0] + 1, ' ', Number(c));

    if (with_rows) {
        std::size_t entries = 0;
        for (const QplibRow& row : split.rows) entries += row.entries.size();
        line(entries, " # number of linear terms in all constraints");
        for (std::size_t r = 0; r < split.rows.size(); ++r) {
            for (const auto& [id, c] : split.rows[r].entries) line(r + 1, ' ', id + 1, ' ', Number(c));
        }
        line(split.rows.size(), " # number of non-default left-hand-sides");
        for (std::size_t r = 0; r < split.rows.size(); ++r) line(r + 1, ' ', Number(split.rows[r].lhs));
        line(split.rows.size(), " # number of non-default right-hand-sides");
        for (std::size_t r = 0; r < split.rows.size(); ++r) line(r + 1, ' ', Number(split.rows[r].rhs));
    }

    if (type_letter != 'B') {
        std::vector<std::pair<IndexType, double>> upper;
        std::vector<std::pair<IndexType, double>> lower;
        for (const VariableRecord* v : variables) {
            if (v->type == VariableType::Binary) {
                upper.emplace_back(v->id, 1.0);
                lower.emplace_back(v->id, 0.0);
            } else if (v->type == VariableType::Real) {
                if (v->upper_bound) upper.emplace_back(v->id, *v->upper_bound);
                if (v->lower_bound) lower.emplace_back(v->id, *v->lower_bound);
            } else {
                throw std::invalid_argument(kUnsupportedVariableType);
            }
        }
        line(upper.size(), " # number of non-default variable upper bounds");
        for (const auto& [id, bound] : upper) line(id + 1, ' ', Number(bound));
        line(lower.size(), " # number of non-default variable lower bounds");
        for (const auto& [id, bound] : lower) line(id + 1, ' ', Number(bound));
    }

    if (type_letter == 'G') {
        std::vector<IndexType> binaries;
        for (const VariableRecord* v : variables) {
            if (v->type == VariableType::Binary) binaries.push_back(v->id);
        }
        line(binaries.size(), " # number of non-default variable types");
        for (const IndexType id : binaries) line(id + 1, " 1");
    }

    return {fmt::to_string(out), p.ConstantTerm()};
}

}  // namespace libvek::detail
