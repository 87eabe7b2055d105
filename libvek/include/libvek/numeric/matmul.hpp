// The contracting products of polynomial arrays with each other and with numeric arrays of any
// element type: the matrix product under numpy's `matmul` rules (vectors promoted, batch axes
// broadcast) and the dot product under numpy's `dot` rules (0-dimensional operands multiply
// element-wise, the last axis of the left operand meets the second-to-last of the right one).
//
// Both families plan their shapes into one list of result elements, each the sum over k pairs
// of factors read in place through the operands' strides; one kernel builds every element with
// a PolyBuilder of its own, over single linear terms when every polynomial of the operands is
// one (long linear elements over ascending variables, as in x @ Q, are written straight into the
// sparse form), and the elements (or, for very few elements, the pairs of each) are spread over
// the worker pool. The vector product of linear elements with distinct single variables (the
// second product of x @ Q @ x) goes straight into the dense triangle of its quadratic form when
// the terms fill enough of it, with the terms and coefficients the builder would give. Every
// element is the same polynomial for every thread count.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <variant>

#include "libvek/array/poly_array.hpp"
#include "libvek/numeric/elementwise.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek {

// An operand: polynomials (a PolyArray's elements, or one Poly as a 0-dimensional view) or
// numbers (a numeric array of any element type). At least one operand of a product holds
// polynomials; both are only read.
using ProductOperand = ElementwiseOperand;

// numpy's `matmul`: a Poly for two 1-dimensional operands, otherwise a new PolyArray. Shape
// errors are std::invalid_argument with numpy's texts; operands whose polynomials carry
// different variable allocators are refused with the different-allocator message.
std::variant<Poly, PolyArray> MatMul(const ProductOperand& a, const ProductOperand& b);

// numpy's `dot`: a Poly for two 0-dimensional or two 1-dimensional operands, otherwise a new
// PolyArray. With a 0-dimensional operand it is the element-wise product; two 1-dimensional
// operands of different lengths are reported with the `matmul` text, other misaligned shapes
// with the "not aligned" text.
std::variant<Poly, PolyArray> Dot(const ProductOperand& a, const ProductOperand& b);

namespace detail {

inline constexpr const char* kMatMulOperand0NoDimensions =
    "matmul: Input operand 0 does not have enough dimensions (has 0, gufunc core with signature "
    "(n?,k),(k,m?)->(n?,m?) requires 1)";
inline constexpr const char* kMatMulOperand1NoDimensions =
    "matmul: Input operand 1 does not have enough dimensions (has 0, gufunc core with signature "
    "(n?,k),(k,m?)->(n?,m?) requires 1)";
// Placeholders: the right operand's contracted extent, then the left operand's.
inline constexpr const char* kMatMulCoreMismatch =
    "matmul: Input operand 1 has a mismatch in its core dimension 0, with gufunc signature "
    "(n?,k),(k,m?)->(n?,m?) (size {} is different from {})";
inline constexpr const char* kInvalidOperandShapes = "Invalid operand shapes";
inline constexpr const char* kNumbersOnlyProduct = "a matrix or dot product needs a polynomial operand";

// "shapes (2, 3) and (4, 5) not aligned: 4 (dim 0) != 3 (dim 1)": the two shapes, then the right
// operand's contracted extent and axis, then the left operand's last extent and axis.
std::string FormatNotAlignedError(std::span<const std::size_t> left, std::span<const std::size_t> right,
                                  std::size_t right_extent, std::size_t right_axis, std::size_t left_extent,
                                  std::size_t left_axis);

}  // namespace detail
}  // namespace libvek
