// The checks of a model that reaches a client as the user gave it, and the log line of one failed
// solve among several.
#include "libvek/solve/solve_support.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "libvek/poly/poly_queries.hpp"
#include "libvek/runtime/logging.hpp"

namespace libvek::detail {

namespace {
// Examines a model before it is solved: whether anything is left to decide, whether its degrees
// stay within given limits, and whether its parts share one variable allocator. IsTrivialModel
// needs a constant objective and asks IsCertainlySatisfied about the constraints, which judges by
// the range of the left side alone. CheckOneAllocator reports by throwing, the other checks by
// their result.
constexpr double kTolerance = 1e-10;
}  // namespace

bool IsCertainlySatisfied(const Constraint& constraint) {
    const ValueRange& range = constraint.LeftMinMax();
    // Without a known range nothing is proven; false means "not certain", not "violated".
    if (!range) return false;
    const auto [low, high] = *range;
    const Conditional& condition = constraint.Condition();
    const double v = condition.bound;
    switch (condition.kind) {
        // Both ends must meet the bound: the range [0, 1] contains 1 but does not force it. The
        // tolerance applies to equality only.
        case Conditional::Kind::EQ: return std::abs(low - v) <= kTolerance && std::abs(high - v) <= kTolerance;
        case Conditional::Kind::LE: return v >= high;
        case Conditional::Kind::LT: return v > high;
        case Conditional::Kind::GE: return low >= v;
        case Conditional::Kind::GT: return low > v;
        case Conditional::Kind::BW: return low >= condition.lower && v >= high;
    }
    return false;
}

bool WithinDegrees(const Poly& poly, const DegreeProfile& limits) {
    const DegreeProfile degrees = DegreeByVariableType(poly);
    for (std::size_t t = 0; t < degrees.size(); ++t) {
        // A degree equal to its limit passes; one type above its limit fails the whole polynomial.
        if (degrees[t] > limits[t]) return false;
    }
    return true;
}

void CheckOneAllocator(const Poly& objective, std::span<const std::shared_ptr<Constraint>> constraints) {
    // Allocators are compared by address. If the objective has none, the first constraint that has
    // one sets the reference.
    const VariableAllocator* reference = objective.allocator.get();
    for (const auto& constraint : constraints) {
        const VariableAllocator* allocator = constraint->Condition().LeftAllocator().get();
        if (allocator == nullptr) continue;
        if (reference == nullptr) {
            reference = allocator;
        } else if (allocator != reference) {
            throw std::invalid_argument(DifferentAllocatorMessage);
        }
    }
}

void LogSolveFailure(std::uint64_t index, std::string_view text) {
    Log(LogLevel::Error, fmt::format("solve {}: RuntimeError: {}", index, text));
}

}  // namespace libvek::detail

namespace libvek {

bool IsTrivialModel(const Poly& objective, std::span<const std::shared_ptr<Constraint>> constraints) {
    if (!IsNumber(objective)) return false;
    // Without constraints the loop is skipped, and a constant objective alone makes the model
    // trivial.
    for (const auto& constraint : constraints) {
        if (!detail::IsCertainlySatisfied(*constraint)) return false;
    }
    return true;
}

}  // namespace libvek
