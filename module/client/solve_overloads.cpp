// The objective operand of the clients' `solve` methods.
#include "client/solve_overloads.hpp"

#include "libvek/runtime/logging.hpp"

namespace orvane {

ClientObjective::ClientObjective(const ObjectiveOperand& operand) {
    if (const auto* const* poly = std::get_if<const libvek::Poly*>(&operand)) {
        poly_ = *poly;
        return;
    }
    const Matrix& matrix = *std::get<const Matrix*>(operand);
    if (matrix.first_id != 0) libvek::Warn(kMatrixFirstIdWarning);
    poly_ = &converted_.emplace(matrix.ToPoly());
}

}  // namespace orvane
