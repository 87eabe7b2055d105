// The objective and constraints arguments of the clients' `solve` methods.
#include "client/objective_arg.hpp"

#include "libvek/runtime/logging.hpp"

namespace nb = nanobind;

namespace orvane {

// Reduces the accepted forms of an argument to one pointer, to a polynomial or to a constraint
// list. An object that already has that form is borrowed and must outlive the wrapper, while a
// converted matrix or a single constraint is stored in the wrapper itself.
ClientObjective::ClientObjective(const ObjectiveOperand& operand) {
    if (const auto* const* poly = std::get_if<const libvek::Poly*>(&operand)) {
        poly_ = *poly;
        return;
    }
    Convert(*std::get<const Matrix*>(operand));
}

ClientObjective::ClientObjective(nb::handle objective) {
    if (nb::isinstance<libvek::Poly>(objective)) {
        poly_ = &nb::cast<const libvek::Poly&>(objective);
        return;
    }
    // Makes nanobind try the next overload instead of failing the call.
    if (!nb::isinstance<Matrix>(objective)) throw nb::next_overload();
    Convert(nb::cast<const Matrix&>(objective));
}

void ClientObjective::Convert(const Matrix& matrix) {
    if (matrix.first_id != 0) libvek::Warn(kMatrixFirstIdWarning);
    // The pointer leads into this object's own member, so a memberwise copy would still point into
    // the source.
    poly_ = &converted_.emplace(matrix.ToPoly());
}

ClientConstraints::ClientConstraints(const ConstraintOperand& operand) {
    if (const auto* list = std::get_if<const libvek::ConstraintList*>(&operand)) {
        list_ = *list;
        return;
    }
    single_.push_back(std::get<std::shared_ptr<libvek::Constraint>>(operand));
    list_ = &single_;
}

}  // namespace orvane
