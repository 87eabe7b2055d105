// The element-wise logical families (and, or, xor).
#include "elementwise_engine.hpp"

namespace libvek::detail {

// Maps the three logical operators to their function objects and evaluates both operands through
// the Poly instance of the shared engine.
PolyArray EvaluateLogical(ElementwiseOp op, const ElementwiseOperand& left, const ElementwiseOperand& right) {
    switch (op) {
        case ElementwiseOp::And: return EvaluateOperands<Poly>(left, right, AndElements{});
        case ElementwiseOp::Or: return EvaluateOperands<Poly>(left, right, OrElements{});
        case ElementwiseOp::Xor: return EvaluateOperands<Poly>(left, right, XorElements{});
        // Arithmetic operators such as Add belong to the same enum, so they end here.
        default: throw std::invalid_argument("not a logical operation");
    }
}

}  // namespace libvek::detail
