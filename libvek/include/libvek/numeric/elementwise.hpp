// Element-wise operations on polynomial arrays under numpy broadcasting: the binary operators
// (a new array, or in place into an existing one) and the comparisons.
//
// Every operand is one of two kinds: polynomials (an array, a view, or one polynomial as a
// 0-dimensional view) or numbers (a numeric array of any element type, or one number, through
// `NumberArray`). So each operator family is compiled once per pair of kinds, whatever the
// element type of a numeric operand. Large results are computed in parallel chunks of
// row-major positions; every element is computed exactly as a serial walk would compute it.
#pragma once

#include <cstdint>
#include <variant>

#include "libvek/array/number_array.hpp"
#include "libvek/array/poly_array.hpp"
#include "libvek/array/poly_array_create.hpp"
#include "libvek/array/strided_view.hpp"

namespace libvek {

inline constexpr const char* kNotResizeableMessage = "xbuffer_storage not resizeable";

// The operator families. Each names its element operation (and with it its zero rule, which is
// that of the `Poly` arithmetic it calls):
// - Add, Subtract: `a + b`, `a - b`; a number is a constant term.
// - Multiply: `a * b`; a number is a factor (one within 1e-10 of zero empties the element).
// - Divide: `a / x`, numbers only, as divisor.
// - And, Or, Xor: the logical operators of `poly_logic.hpp`; a number stands for a boolean
//   (nonzero is true), and And of two polynomials is their product.
enum class ElementwiseOp : std::uint8_t { Add, Subtract, Multiply, Divide, And, Or, Xor };
enum class ComparisonOp : std::uint8_t { Equal, NotEqual };

using PolyView = StridedView<const Poly>;

// One operand of an element-wise operation.
using ElementwiseOperand = std::variant<PolyView, NumberArray>;

// All elements of an array, and one polynomial as a 0-dimensional view. Neither copies.
PolyView ViewOf(const PolyArray& array);
PolyView ViewOf(const Poly& p);

// `left op right` element by element into a new row-major array of the broadcast shape, the
// left element always the left operand of the element operation. Throws BroadcastError for
// shapes that do not broadcast (before anything is allocated), std::invalid_argument for
// polynomials of different allocators (the first such pair in row-major order) and for a pair
// of operand kinds that the family does not take (two numbers, a polynomial divisor).
PolyArray EvaluateToPolyArray(ElementwiseOp op, const ElementwiseOperand& left, const ElementwiseOperand& right);

// The element-wise comparison of polynomials with polynomials or numbers (tolerance 1e-10, as
// `Poly` equality), as a new row-major array of bools of the broadcast shape.
SharedArray<bool> EvaluateToBoolArray(ComparisonOp op, const ElementwiseOperand& left, const ElementwiseOperand& right);

// `target op= operand`. The target keeps its element buffer and count: the operand must
// broadcast into the target's shape, which then may only gain leading axes of extent 1 (an empty
// target takes any empty broadcast shape); any other count throws std::runtime_error
// "xbuffer_storage not resizeable". The elements change where they lie (through a view, in the
// array it was taken from).
//
// The result equals that of the out-of-place operator: an operand that shares memory with the
// target (a view of it, or one of its elements) is read as it was before the call. A failure
// other than exhausted memory leaves the target unchanged: shapes and allocators are checked
// before the first element is written.
void EvaluateInPlace(ElementwiseOp op, PolyArray& target, const ElementwiseOperand& operand);

}  // namespace libvek
