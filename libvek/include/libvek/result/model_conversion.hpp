// The record of the one model conversion of a solve case: the intermediate model the solver
// received, the mapping from the user's variables to it, the intermediate values of every
// solution of every solve, and the intermediate variable count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "libvek/model/intermediate_mapping.hpp"
#include "libvek/model/model.hpp"
#include "libvek/poly/values.hpp"
#include "libvek/result/flattenable_list.hpp"

namespace libvek {
namespace detail {

// The number of variables of the one allocator that the model's objective and constraints share
// (0 when none has one), every variable it holds counted, used or not. std::invalid_argument
// when two polynomials of the model refer to different allocators.
std::uint32_t CountModelVariables(const Model& model);

}  // namespace detail

// Copies share the model, the mapping and the per-solve value lists.
class ModelConversion {
public:
    std::shared_ptr<Model> model;
    std::shared_ptr<IntermediateMapping> mapping;
    FlattenableList<Values> values_list;
    std::uint64_t num_variables = 0;

    // The variable count is that of the intermediate model (its allocator error propagates).
    ModelConversion(Model&& intermediate, IntermediateMapping&& mapping_, PerSolveLists<Values>&& values);

    ModelConversion SplitSolve(std::size_t solve) const;

private:
    ModelConversion() = default;
};

}  // namespace libvek
