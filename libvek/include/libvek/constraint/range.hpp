// Read-only analyses of a polynomial that constraints, the model conversion and the solver
// clients share: the highest degree in which each variable type occurs (DegreeProfile), and an
// estimate of the values the polynomial can take (EstimateRange).
//
// The estimate is exact for linear binary polynomials, for Ising polynomials it is the sum of
// the coefficients' magnitudes around the constant, and for everything else of degree at most 2
// interval arithmetic over the variables' bounds. Binary polynomials of higher degree go through
// a beam search, whose result is a value the polynomial attains rather than a proven bound.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "libvek/poly/poly.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek {

// Indexed by VariableType: the highest degree of a term holding a variable of that type (capped
// at 5 from the term map, at 2 from the sparse form), 0 when none does.
using DegreeProfile = std::array<std::int32_t, VariableTypeCount>;

// The places of the variable types in a DegreeProfile.
inline constexpr std::size_t kBinaryDegree = static_cast<std::size_t>(VariableType::Binary);
inline constexpr std::size_t kIsingDegree = static_cast<std::size_t>(VariableType::Ising);
inline constexpr std::size_t kIntegerDegree = static_cast<std::size_t>(VariableType::Integer);
inline constexpr std::size_t kRealDegree = static_cast<std::size_t>(VariableType::Real);

namespace detail {

inline constexpr std::size_t RangeBeamWidth = 10;
inline constexpr const char* HighOrderRangeWarning =
    "estimating min and max value for high-order polynomials of integer or real variables is currently NOT supported";

// (min, max), or nothing when no estimate exists; a present result holds no NaN.
std::optional<std::pair<double, double>> EstimateRange(const Poly& p);

// The profile of a polynomial in the sparse form (the caller checks that it is).
DegreeProfile SparseFormDegreeByVariableType(const Poly& p);
// The profile of either form.
DegreeProfile DegreeByVariableType(const Poly& p);
// The profile of a polynomial in a term map whose ids below `known_count` all have the type
// `known_type`: a key whose largest id (its last) lies below it is read for its length alone.
DegreeProfile TermMapDegreeByVariableType(const Poly& p, std::size_t known_count, VariableType known_type);

// For a polynomial of constants and single binary variables: exact; nothing when a coefficient
// is not finite.
std::optional<std::pair<double, double>> EstimateLinearBinaryRange(const Poly& p);

// Beam searches over binary assignments; NaN when they can give no value.
double EstimateBinaryMin(const Poly& p, std::size_t width);
double EstimateBinaryMax(const Poly& p, std::size_t width);

}  // namespace detail
}  // namespace libvek
