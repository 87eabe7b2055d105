// libvek::Model, the optimisation model: an objective polynomial and a list of shared
// constraints. The variables that occur in it, the weighted penalties of its constraints (on the
// worker pool), the objective with every weighted penalty added, its copy and text forms, and
// the entry into the conversion to what a solver accepts (ToIntermediateModel, model_converter).
//
// Text forms: "{}" plain ("minimize: ... subject to: ..."), "{:r}" ("Model({...})"), "{:l}" LaTeX.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libvek/constraint/constraint.hpp"
#include "libvek/model/acceptable_degrees.hpp"
#include "libvek/model/conversion_options.hpp"
#include "libvek/model/intermediate_mapping.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek {

// The model shares its objective and its Constraint objects with whoever handed them in; it
// owns only its vector. Its allocator is not stored: it is the objective's, else that of the
// first constraint whose left side has one, and every polynomial that has an allocator must
// share it (checked by the operations that need the allocator).
class Model {
public:
    // Never null in a model reachable from Python.
    std::shared_ptr<Poly> objective;
    ConstraintList constraints;

    // An empty objective (no terms, no allocator) and no constraints.
    Model() : objective(std::make_shared<Poly>()) {}
    Model(std::shared_ptr<Poly>&& objective_, const ConstraintList& constraints_)
        : objective(std::move(objective_)), constraints(constraints_) {}

    // The model's allocator (possibly none); std::invalid_argument when two polynomials of the
    // model refer to different allocators. Penalties are not inspected.
    std::shared_ptr<VariableAllocator> FindAllocator() const;

    // The records of the variables that occur in the objective and the constraints' left sides
    // (with `with_penalty`, also in every weighted penalty, generated first), ascending by id.
    // The pointers refer into the allocator and stay valid until it gains a variable.
    std::vector<const VariableRecord*> GetVariables(bool with_penalty) const;

    // Afterwards every constraint holds its weighted penalty.
    void ParallelGetPenalty() const;

    // The objective plus the weighted penalty of every constraint (a constraint listed twice
    // counts twice).
    Poly CalcUnconstrainedObjectivePoly() const;

    // A model with its own objective (a copy of the terms) and its own copy of every constraint;
    // only the allocator and what constraint copies share is shared.
    Model Copy() const;

    // The intermediate model that the solver described by `degrees` accepts, and the mapping
    // from this model's variables to it (model_converter.cpp).
    std::pair<Model, IntermediateMapping> ToIntermediateModel(const AcceptableDegrees& degrees,
                                                              ConversionOptions options) const;
};

}  // namespace libvek

template <>
struct fmt::formatter<libvek::Model> : libvek::detail::ConstraintFormatSpec {
    fmt::format_context::iterator format(const libvek::Model& model, fmt::format_context& ctx) const;
};
