// The element-wise arithmetic families (add, subtract, multiply, divide) and the views that
// turn arrays and single polynomials into operands.
#include "elementwise_engine.hpp"

namespace libvek {

PolyView ViewOf(const PolyArray& array) { return PolyView(array.data(), array.shape(), array.strides()); }
PolyView ViewOf(const Poly& p) { return PolyView(&p, {}, {}); }

PolyArray EvaluateToPolyArray(ElementwiseOp op, const ElementwiseOperand& left, const ElementwiseOperand& right) {
    using detail::EvaluateOperands;
    switch (op) {
        case ElementwiseOp::Add: return EvaluateOperands<Poly>(left, right, detail::AddElements{});
        case ElementwiseOp::Subtract: return EvaluateOperands<Poly>(left, right, detail::SubtractElements{});
        case ElementwiseOp::Multiply: return EvaluateOperands<Poly>(left, right, detail::MultiplyElements{});
        case ElementwiseOp::Divide: return EvaluateOperands<Poly>(left, right, detail::DivideElements{});
        default: return detail::EvaluateLogical(op, left, right);
    }
}

}  // namespace libvek
