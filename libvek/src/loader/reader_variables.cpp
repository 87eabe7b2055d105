// Unnamed variables and the bound constraints of Binary variables for the file readers.
#include "libvek/loader/reader_variables.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "libvek/constraint/builders.hpp"
#include "libvek/poly/evaluate.hpp"

namespace libvek::loader {

// The name is requested before the per-type counter moves on, and the counter's old value is
// recorded as the variable's index. Keep this order so that name and index are taken from the same
// counter state.
Poly NewScalarVariable(const std::shared_ptr<VariableAllocator>& allocator, VariableType type) {
    std::string name = allocator->ScalarName(type);
    const std::size_t index = allocator->scalar_counters[static_cast<std::size_t>(type)]++;
    const IndexType id = allocator->NewVariable(type);
    allocator->RecordNames(id, 1, index, std::move(name));
    return Poly(allocator, Symbols::One(id));
}

// A bound counts only if it cuts into the variable's own range, 0 to 1, or -1 to 1 for Ising. A
// lower bound of 0 or an upper bound of 1 therefore returns false. NaN throws, but only when
// has_bound is set.
bool IsRestrictiveBound(VariableType type, bool has_bound, bool is_lower, double value) {
    if (!has_bound) return false;
    if (std::isnan(value))
        throw std::invalid_argument(fmt::format("the {} bound must be a finite value or None", is_lower ? "lower" : "upper"));
    const double least = type == VariableType::Ising ? -1.0 : 0.0;
    return is_lower ? value > least : value < 1.0;
}

std::vector<std::shared_ptr<Constraint>> MakeBoundConstraints(const Poly& variable, bool has_lower, bool has_upper,
                                                              double lower, double upper) {
    const VariableType type = AsVariable(variable).type;
    const bool lo = IsRestrictiveBound(type, has_lower, true, lower);
    const bool hi = IsRestrictiveBound(type, has_upper, false, upper);
    constexpr auto formulation = PenaltyFormulation::Default;
    std::vector<std::shared_ptr<Constraint>> constraints;
    // Crossed bounds such as lower 1 and upper 0 become two constraints that contradict each
    // other, so the conflict stays in the model.
    if (lo && hi && lower > upper) {
        constraints.push_back(std::make_shared<Constraint>(GreaterEqual(variable, lower, "", formulation)));
        constraints.push_back(std::make_shared<Constraint>(LessEqual(variable, upper, "", formulation)));
    } else if (lo && hi) {
        constraints.push_back(std::make_shared<Constraint>(Clamp(variable, lower, upper, "", formulation)));
    } else if (lo) {
        // Bounds fixed at 1 end up here: the upper bound adds nothing, so x >= 1 alone is enough.
        constraints.push_back(std::make_shared<Constraint>(GreaterEqual(variable, lower, "", formulation)));
    } else if (hi) {
        constraints.push_back(std::make_shared<Constraint>(LessEqual(variable, upper, "", formulation)));
    }
    return constraints;
}

}  // namespace libvek::loader
