// Substitution over polynomial arrays: every element with variables replaced by numbers or by
// polynomials, into a new row-major array of the same shape.
//
// Elements are substituted in chunks on the pool, each result made in its place, except when a
// number lies outside its variable's domain: its warnings keep their order on the calling thread.
#pragma once

#include <memory>
#include <span>

#include "libvek/array/poly_array.hpp"
#include "libvek/poly/evaluate.hpp"
#include "libvek/poly/substitution_table.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek {

// `keys` is the allocator of the table's variables (empty for an empty table). Every element
// whose allocator differs from it is refused with std::invalid_argument, even one that contains
// none of the variables.
PolyArray SubstituteValues(const PolyArray& array, const ValueTable& values,
                           const std::shared_ptr<VariableAllocator>& keys);
PolyArray Substitute(const PolyArray& array, const PolyTable& polys, const std::shared_ptr<VariableAllocator>& keys);
// The same over mappings read in order, with the list rules of SubstituteValueList and
// SubstituteList.
PolyArray SubstituteValueList(const PolyArray& array, std::span<const VariableValue> values,
                              const std::shared_ptr<VariableAllocator>& keys);
PolyArray SubstituteList(const PolyArray& array, std::span<const VariableReplacement> replacements,
                         const std::shared_ptr<VariableAllocator>& keys);

}  // namespace libvek
