// The IshikawaKZFD quadratization: every term of three or more variables is rewritten as a
// quadratic expression in new auxiliary variables whose minimum over those variables equals the
// term for every assignment of the term's own variables. Binary terms use Ishikawa's
// construction for positive coefficients and the Kolmogorov-Zabih / Freedman-Drineas one for
// negative coefficients; Ising terms use the same kind of construction written for spins.
#pragma once

#include "libvek/model/poly_handle.hpp"

namespace libvek {

namespace detail {
inline constexpr const char* MixedQuadratizationMessage =
    "Quadratization of a term other than binary-only or Ising-only is not supported";
}  // namespace detail

// An equivalent polynomial (in the sense above) whose terms have at most two variables; the
// auxiliary variables are appended to the polynomial's allocator, one block per rewritten term.
// Throws std::invalid_argument for a term of degree 3 or more that is not all Binary or all Ising.
PolyValRefVariant QuadratizeIshikawaKZFD(const PolyValRefVariant& poly);

}  // namespace libvek
