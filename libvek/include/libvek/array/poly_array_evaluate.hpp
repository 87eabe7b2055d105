// Evaluation over polynomial arrays: every element at one vector of variable values, into a
// row-major buffer of numbers or a new row-major array of polynomials of the same shape.
//
// Elements are evaluated in chunks on the worker pool; an element that meets a value outside its
// domain is evaluated again on the calling thread, in the row-major order of the logical index,
// so that out-of-domain warnings keep their order, and an allocator mismatch stops the call at
// the first disagreeing element, after the warnings of those before it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "libvek/array/poly_array.hpp"
#include "libvek/poly/values.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek {

// The values' allocator (may be empty) is the one whose ids index its slots. An element whose
// allocator is another object is refused with std::invalid_argument.
std::vector<double> EvaluatePolyArray(const PolyArray& array, const Values& values, std::optional<double> default_value);
// The same into `result`, which holds one number per element.
void EvaluatePolyArray(const PolyArray& array, const Values& values, std::optional<double> default_value,
                       std::span<double> result);
// Asks for the slots that EvaluatePolyArray of an array of single variables in a run of ids will
// read at a solution's resolved values, so that a caller with other work before the evaluation
// (making the array of results) finds them on their way from memory. Does nothing otherwise.
void PrefetchEvaluationValues(const PolyArray& array, const Values& values);

PolyArray EvaluatePolyArrayPartially(const PolyArray& array, std::span<const double> values,
                                     const std::shared_ptr<VariableAllocator>& values_allocator);

}  // namespace libvek
