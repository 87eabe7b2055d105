// The shape rules of numpy's `matmul` and `dot`, with their error texts, as product plans.
#include "matmul_plan.hpp"

#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libvek/numeric/broadcast.hpp"
#include "libvek/numeric/matmul.hpp"
#include "libvek/runtime/array_size.hpp"

namespace libvek::detail {

// The right operand's extent and axis come before the left's in the text: shapes (2, 3) and (4, 5)
// give "shapes (2, 3) and (4, 5) not aligned: 4 (dim 0) != 3 (dim 1)".
std::string FormatNotAlignedError(std::span<const std::size_t> left, std::span<const std::size_t> right,
                                  std::size_t right_extent, std::size_t right_axis, std::size_t left_extent,
                                  std::size_t left_axis) {
    return fmt::format("shapes ({}) and ({}) not aligned: {} (dim {}) != {} (dim {})", fmt::join(left, ", "),
                       fmt::join(right, ", "), right_extent, right_axis, left_extent, left_axis);
}

namespace {

// The two core axes of an operand as a matrix, and how many axes lie before them.
struct Core {
    std::size_t rows = 1;
    std::size_t cols = 1;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 0;
    std::size_t batch_axes = 0;
};

// Needs at least two axes, since n - 2 would wrap below that; callers send vectors to VectorCore
// instead.
Core MatrixCore(OperandLayout x) {
    const std::size_t n = x.shape.size();
    return {x.shape[n - 2], x.shape[n - 1], x.strides[n - 2], x.strides[n - 1], n - 2};
}
// A vector as a matrix of one column (of one row when `as_row`); the missing axis has stride 0.
Core VectorCore(OperandLayout x, bool as_row) {
    // The stride of 0 is never stepped along, because that axis has extent 1.
    if (as_row) return {1, x.shape[0], 0, x.strides[0], 0};
    return {x.shape[0], 1, x.strides[0], 0, 0};
}

// Takes the right extent first, the order in which the message's placeholders are filled.
std::invalid_argument CoreMismatch(std::size_t right, std::size_t left) {
    return std::invalid_argument(fmt::format(kMatMulCoreMismatch, right, left));
}

// The offset of the operand element at each position of `target`, in row-major order of it:
// the operand's axes aligned at the right, axes of extent 1 repeated.
std::vector<std::ptrdiff_t> PositionOffsets(std::span<const std::size_t> target, std::span<const std::size_t> shape,
                                            std::span<const std::ptrdiff_t> strides) {
    const std::size_t n = CheckedArraySize(target);
    std::vector<std::ptrdiff_t> offsets(n);
    // One stride per axis of `target`, 0 where the operand repeats: shape (3) with stride 5
    // against target (2, 3) yields offsets 0, 5, 10, 0, 5, 10.
    const std::vector<std::ptrdiff_t> spread = BroadcastStrides(shape, strides, target.size());
    ForEachBroadcastPosition<1>(target, {std::span<const std::ptrdiff_t>(spread)}, 0, n,
                                [&](std::size_t k, const auto& offset) { offsets[k] = offset[0]; });
    return offsets;
}

std::vector<std::ptrdiff_t> RowOffsets(std::size_t rows, std::ptrdiff_t stride) {
    std::vector<std::ptrdiff_t> offsets(rows);
    // The cast keeps the product signed, so a reversed operand works: 3 rows at stride -4 start at
    // 0, -4, -8.
    for (std::size_t r = 0; r < rows; ++r) offsets[r] = static_cast<std::ptrdiff_t>(r) * stride;
    return offsets;
}

// The extents outer, inner and columns keep their default of 1 and the tables stay empty, so the
// plan has one element. Two empty vectors still give that element, as a sum over no pairs.
ProductPlan VectorProduct(OperandLayout a, OperandLayout b) {
    if (a.shape[0] != b.shape[0]) throw CoreMismatch(b.shape[0], a.shape[0]);
    ProductPlan plan;
    plan.scalar = true;
    plan.depth = a.shape[0];
    plan.left_step = a.strides[0];
    plan.right_step = b.strides[0];
    return plan;
}

}  // namespace

ProductPlan PlanMatMul(OperandLayout a, OperandLayout b) {
    if (a.shape.empty()) throw std::invalid_argument(kMatMulOperand0NoDimensions);
    if (b.shape.empty()) throw std::invalid_argument(kMatMulOperand1NoDimensions);
    const bool left_vector = a.shape.size() == 1;
    const bool right_vector = b.shape.size() == 1;
    // Both core axes would be dropped below, leaving an empty shape without the `scalar` mark.
    if (left_vector && right_vector) return VectorProduct(a, b);

    const Core left = left_vector ? VectorCore(a, true) : MatrixCore(a);
    const Core right = right_vector ? VectorCore(b, false) : MatrixCore(b);
    // Core extents are compared before batch axes, so operands wrong in both report the core
    // mismatch.
    if (left.cols != right.rows) throw CoreMismatch(right.rows, left.cols);
    const auto left_batch = a.shape.first(left.batch_axes);
    const auto right_batch = b.shape.first(right.batch_axes);
    auto batch = TryBroadcastShapes({left_batch, right_batch});
    if (!batch) throw std::invalid_argument(kInvalidOperandShapes);

    ProductPlan plan;
    plan.shape = *batch;
    // A (3) by (2, 3, 4) product has shape (2, 4): the vector's row axis is left out here, while
    // `inner` still counts it as 1.
    if (!left_vector) plan.shape.push_back(left.rows);
    if (!right_vector) plan.shape.push_back(right.cols);
    // Called for its check alone, as size() multiplies the extents unchecked.
    CheckedArraySize(plan.shape);
    plan.outer = CheckedArraySize(*batch);
    plan.inner = left.rows;
    plan.columns = right.cols;
    plan.depth = left.cols;
    // A sum walks along a left row and down a right column, hence the column stride here and the
    // row stride for the right.
    plan.left_step = left.col_stride;
    plan.right_step = right.row_stride;
    plan.right_column = right.col_stride;
    // Depth plays no part: (2, 0) by (0, 3) goes on, with six elements that are empty sums.
    if (plan.size() == 0) return plan;
    // Both operands follow the batch position p; `right_inner` stays empty because the left row q
    // does not move the right operand.
    plan.left_outer = PositionOffsets(*batch, left_batch, a.strides.first(left.batch_axes));
    plan.right_outer = PositionOffsets(*batch, right_batch, b.strides.first(right.batch_axes));
    plan.left_inner = RowOffsets(left.rows, left.row_stride);
    return plan;
}

// Nothing broadcasts: each row of a meets each matrix of b. Shapes (2, 3) and (5, 3, 4) give (2,
// 5, 4), with outer 2, inner 5, columns 4 and depth 3.
ProductPlan PlanDot(OperandLayout a, OperandLayout b) {
    const std::size_t na = a.shape.size();
    const std::size_t nb = b.shape.size();
    const std::size_t k = a.shape[na - 1];
    const bool right_vector = nb == 1;
    const Core right = right_vector ? VectorCore(b, false) : MatrixCore(b);
    if (k != right.rows) {
        // A right vector of 4 is reported as (4, 1), mismatched at dim 0.
        const std::size_t column[2] = {right.rows, 1};
        throw std::invalid_argument(FormatNotAlignedError(a.shape, right_vector ? std::span<const std::size_t>(column) : b.shape,
                                                          right.rows, right_vector ? 0 : nb - 2, k, na - 1));
    }
    const auto rows = a.shape.first(na - 1);
    const auto batch = b.shape.first(right.batch_axes);

    ProductPlan plan;
    plan.shape.assign(rows.begin(), rows.end());
    plan.shape.insert(plan.shape.end(), batch.begin(), batch.end());
    if (!right_vector) plan.shape.push_back(right.cols);
    CheckedArraySize(plan.shape);
    plan.outer = CheckedArraySize(rows);
    plan.inner = CheckedArraySize(batch);
    plan.columns = right.cols;
    plan.depth = k;
    plan.left_step = a.strides[na - 1];
    plan.right_step = right.row_stride;
    plan.right_column = right.col_stride;
    if (plan.size() == 0) return plan;
    // Target and shape are the same, so this lists the start of each row of a. Only p moves the
    // left operand and only q picks the right matrix, so `left_inner` and `right_outer` stay
    // empty.
    plan.left_outer = PositionOffsets(rows, rows, a.strides.first(na - 1));
    plan.right_inner = PositionOffsets(batch, batch, b.strides.first(right.batch_axes));
    return plan;
}

}  // namespace libvek::detail
