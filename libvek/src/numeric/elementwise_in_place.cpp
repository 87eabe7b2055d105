// The in-place element-wise operators of every family.
#include "elementwise_engine.hpp"

namespace libvek {

// Selects the operator once per call and hands AssignOperand a matching function object, which it
// applies to the target with the operand, so the choice is not repeated here for each element.
void EvaluateInPlace(ElementwiseOp op, PolyArray& target, const ElementwiseOperand& operand) {
    using detail::AssignOperand;
    // With no default, a value that matches none of these cases leaves the target as it was and
    // raises no error.
    switch (op) {
        case ElementwiseOp::Add: return AssignOperand(target, operand, detail::AddElements{});
        case ElementwiseOp::Subtract: return AssignOperand(target, operand, detail::SubtractElements{});
        case ElementwiseOp::Multiply: return AssignOperand(target, operand, detail::MultiplyElements{});
        case ElementwiseOp::Divide: return AssignOperand(target, operand, detail::DivideElements{});
        case ElementwiseOp::And: return AssignOperand(target, operand, detail::AndElements{});
        case ElementwiseOp::Or: return AssignOperand(target, operand, detail::OrElements{});
        case ElementwiseOp::Xor: return AssignOperand(target, operand, detail::XorElements{});
    }
}

}  // namespace libvek
