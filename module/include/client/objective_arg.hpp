// The objective argument of the clients' `solve` methods: a `Poly`, used as it is, or a `Matrix`,
// turned into its polynomial (with a warning when its first variable id is not 0, which leaves
// unused ids below it in the request).
#pragma once

#include <optional>
#include <variant>

#include <nanobind/nanobind.h>
#include <nanobind/stl/variant.h>

#include "libvek/poly/poly.hpp"
#include "matrix.hpp"

namespace orvane {

inline constexpr const char* kMatrixFirstIdWarning =
    "the first variable id in the matrix is not 0, which may cause an inefficiency in the solver.";

using ObjectiveOperand = std::variant<const libvek::Poly*, const Matrix*>;

// The Poly of an objective: the Poly itself, or the Poly of a Matrix made here (and warned about
// then, once the overload is certain).
class ClientObjective {
public:
    explicit ClientObjective(const ObjectiveOperand& operand);
    // From an object the overload took as it is: a Poly or a Matrix; anything else leaves the
    // overload (nanobind::next_overload).
    explicit ClientObjective(nanobind::handle objective);
    const libvek::Poly& poly() const noexcept { return *poly_; }

private:
    void Convert(const Matrix& matrix);

    std::optional<libvek::Poly> converted_;
    const libvek::Poly* poly_ = nullptr;
};

}  // namespace orvane
