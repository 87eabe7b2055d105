// The objective and constraints arguments of the clients' `solve` methods: a `Poly`, used as it is,
// or a `Matrix`, turned into its polynomial (with a warning when its first variable id is not 0,
// which leaves unused ids below it in the request); a `ConstraintList`, used as it is, or one
// `Constraint`, put in a list of its own.
#pragma once

#include <optional>
#include <variant>

#include <nanobind/nanobind.h>
#include <nanobind/stl/variant.h>

#include "constraint/constraint_operand.hpp"
#include "libvek/constraint/constraint.hpp"
#include "libvek/poly/poly.hpp"
#include "model/matrix.hpp"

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
    ClientObjective(const ClientObjective&) = delete;
    ClientObjective& operator=(const ClientObjective&) = delete;
    const libvek::Poly& poly() const noexcept { return *poly_; }

private:
    void Convert(const Matrix& matrix);

    std::optional<libvek::Poly> converted_;
    const libvek::Poly* poly_ = nullptr;
};

// The constraints as one list, borrowed for the call: the ConstraintList itself (not copied), or a
// list of the one Constraint made here. No client keeps them past its call: requests and solver
// models are built from them on the calling thread before any polling worker starts, and a worker
// that runs in the caller's memory (Gurobi's) is joined before the call returns.
class ClientConstraints {
public:
    explicit ClientConstraints(const ConstraintOperand& operand);
    ClientConstraints(const ClientConstraints&) = delete;
    ClientConstraints& operator=(const ClientConstraints&) = delete;
    const libvek::ConstraintList& list() const noexcept { return *list_; }

private:
    libvek::ConstraintList single_;
    const libvek::ConstraintList* list_ = nullptr;
};

}  // namespace orvane
