// Internal to the matrix and dot products: the shape planners. A plan lists the result elements
// of a product and, for each, where its k pairs of factors lie in the two operands; it is made
// from the operands' shapes and strides alone, so the same planner also lays a product out over
// the flat linear form of an operand (its row-major strides in place of its own).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace libvek::detail {

struct OperandLayout {
    std::span<const std::size_t> shape;
    std::span<const std::ptrdiff_t> strides;  // in elements
};

// Result element (p, q, c), the elements in row-major order of outer x inner x columns, is the
// sum over i < depth of left[l + i * left_step] * right[r + i * right_step] with
//   l = left_outer[p] + left_inner[q],   r = right_outer[p] + right_inner[q] + c * right_column
// (an empty table reads as zeros; the tables are empty too when the result has no element).
// The row-major order of that triple is the row-major order of `shape`.
struct ProductPlan {
    std::vector<std::size_t> shape;
    // Two vectors: the result is one polynomial (and `shape` is empty).
    bool scalar = false;
    std::size_t outer = 1;
    std::size_t inner = 1;
    std::size_t columns = 1;
    std::size_t depth = 0;
    std::vector<std::ptrdiff_t> left_outer;
    std::vector<std::ptrdiff_t> left_inner;
    std::vector<std::ptrdiff_t> right_outer;
    std::vector<std::ptrdiff_t> right_inner;
    std::ptrdiff_t left_step = 0;
    std::ptrdiff_t right_step = 0;
    std::ptrdiff_t right_column = 0;

    std::size_t size() const noexcept { return outer * inner * columns; }
};

// numpy's `matmul`: both operands need a dimension; a vector is a one-row matrix on the left and
// a one-column matrix on the right (that axis is dropped from the result); batch axes broadcast.
ProductPlan PlanMatMul(OperandLayout a, OperandLayout b);

// numpy's `dot` of operands of at least one dimension each, not both vectors: the last axis of a
// meets the second-to-last axis of b (its only axis when b is a vector, seen as a column).
ProductPlan PlanDot(OperandLayout a, OperandLayout b);

}  // namespace libvek::detail
