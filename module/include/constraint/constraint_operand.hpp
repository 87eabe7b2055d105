// The operand that takes constraints: a Constraint (held through a shared pointer to the object
// inside its Python object) or a ConstraintList, tried in that order.
#pragma once

#include <memory>
#include <variant>

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/variant.h>

#include "libvek/constraint/constraint.hpp"

namespace orvane {

using ConstraintOperand = std::variant<std::shared_ptr<libvek::Constraint>, const libvek::ConstraintList*>;

// A new list holding the one constraint, or the list's constraints in order, for a holder that
// keeps it (a Model); the Constraint objects themselves are shared. A call that only reads the
// constraints borrows them through ClientConstraints (client/objective_arg.hpp).
inline libvek::ConstraintList ConstraintsOf(const ConstraintOperand& operand) {
    if (const auto* single = std::get_if<std::shared_ptr<libvek::Constraint>>(&operand)) {
        return libvek::ConstraintList{*single};
    }
    return *std::get<const libvek::ConstraintList*>(operand);
}

}  // namespace orvane
