// Internal to the matrix and dot products: the vector product of linear polynomials with
// distinct single variables, sum_i L[i] * x[i] (the second product of x @ Q @ x, and of its
// mirror and dot forms), built straight into a dense upper triangle of the sparse quadratic
// form when the polynomials cover a good share of the variables' pairs.
#pragma once

#include <memory>
#include <optional>

#include "libvek/array/strided_view.hpp"
#include "libvek/numeric/poly_operand.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek::detail {

// sum_i linear[i] * variables[i] over the elements of two 1-dimensional operands of one length
// (the variables flattened), or nothing when the dense build does not apply: variables that
// repeat, elements that are not linear sparse forms over the variables, too few terms for the
// triangle, or products that a builder would not keep in the sparse form. The result is the
// polynomial a PolyBuilder makes of the same products added pair by pair: the same terms in the
// same order, every coefficient the same bits (a key meets at most two products, whose sum does
// not depend on their order; the products that x * x makes a constant are added in pair order).
std::optional<Poly> TryDenseQuadraticForm(const StridedView<const Poly>& linear, const MonomialArray& variables,
                                          const std::shared_ptr<VariableAllocator>& allocator);

}  // namespace libvek::detail
