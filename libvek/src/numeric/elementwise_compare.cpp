// The element-wise comparisons.
#include "elementwise_engine.hpp"

namespace libvek {

// Compares operands element by element over their broadcast shape; an op other than Equal selects
// the instance that negates each equality result.
SharedArray<bool> EvaluateToBoolArray(ComparisonOp op, const ElementwiseOperand& left, const ElementwiseOperand& right) {
    if (op == ComparisonOp::Equal) return detail::EvaluateOperands<bool>(left, right, detail::CompareElements<true>{});
    return detail::EvaluateOperands<bool>(left, right, detail::CompareElements<false>{});
}

}  // namespace libvek
