// The objective argument of the clients' own `solve` methods.
#include "client/objective_arg.hpp"

#include "libvek/runtime/logging.hpp"
#include "matrix.hpp"

namespace nb = nanobind;

namespace orvane {

libvek::Poly ObjectivePoly(nb::handle objective) {
    if (nb::isinstance<libvek::Poly>(objective)) return nb::cast<const libvek::Poly&>(objective);
    if (nb::isinstance<Matrix>(objective)) {
        const Matrix& matrix = nb::cast<const Matrix&>(objective);
        if (matrix.first_id != 0) libvek::Warn(kMatrixFirstIdNotZero);
        return matrix.ToPoly();
    }
    throw nb::next_overload();
}

}  // namespace orvane
