// The parts of the solve chain that do not depend on the client kind.
#include "libvek/solve/solve_chain.hpp"

#include <fmt/format.h>

#include "libvek/poly/poly_queries.hpp"

namespace libvek::detail {

void LogSolveFailure(std::uint64_t index, std::string_view text) {
    Log(LogLevel::Error, fmt::format("solve {}: RuntimeError: {}", index, text));
}

bool IsTrivialPoly(const Poly& poly) noexcept { return IsNumber(poly); }

namespace {

constexpr double kTolerance = 1e-10;

// Whether every value of the left side's known range satisfies the condition. Each comparison
// fails on NaN, so a NaN bound or range never counts as satisfied.
bool CertainlySatisfied(const Constraint& constraint) {
    const auto& range = constraint.LeftMinMax();
    if (!range) return false;
    const auto [min, max] = *range;
    const Conditional& c = constraint.Condition();
    const double v = c.bound;
    switch (c.kind) {
        case Conditional::Kind::EQ:
            return min <= v + kTolerance && v <= min + kTolerance && max <= v + kTolerance && v <= max + kTolerance;
        case Conditional::Kind::LE: return v >= max;
        case Conditional::Kind::GE: return min >= v;
        case Conditional::Kind::LT: return v > max;
        case Conditional::Kind::GT: return min > v;
        case Conditional::Kind::BW: return min >= c.lower && v >= max;
    }
    return false;
}

}  // namespace

bool IsTrivialModel(const Model& model) noexcept {
    if (!IsTrivialPoly(*model.objective)) return false;
    for (const auto& constraint : model.constraints)
        if (!CertainlySatisfied(*constraint)) return false;
    return true;
}

GraphConversion MakeGraphConversion(ChainProblem&& problem, PerSolveLists<Values>&& physical,
                                    PerSolveLists<double>&& fractions) {
    return GraphConversion(std::move(*problem.embedded), problem.graph, std::move(physical), std::move(fractions));
}

void FitTimeStamps(std::vector<double>& stamps, std::size_t solutions, double fill) {
    stamps.resize(solutions, fill);
}

}  // namespace libvek::detail
