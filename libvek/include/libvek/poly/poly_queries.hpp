// Read-only questions about a polynomial's terms: its distinct variables and its shape as a
// number, a linear or a quadratic expression. None of them leaves the sparse form.
#pragma once

#include <vector>

#include "libvek/poly/poly.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek {

// No terms, or one term without variables.
bool IsNumber(const Poly& p) noexcept;
// No term with two or more variable ids.
bool IsLinear(const Poly& p) noexcept;
// No term with three or more variable ids.
bool IsQuadratic(const Poly& p) noexcept;

// The records of the distinct variables of `p`, in the order they first occur in its terms.
std::vector<const VariableRecord*> CollectVariableIds(const Poly& p);

}  // namespace libvek
