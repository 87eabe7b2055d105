// Internal to Einstein summation: the checked plan that the subscripts and shape stage hands to
// the evaluation, and the three evaluation branches.
#pragma once

#include <cstddef>
#include <vector>

#include "libvek/numeric/einsum.hpp"

namespace libvek::detail {

// Operands split by kind, each list in operand order with its label groups (after the ellipsis
// labels were replaced), the range table and the output labels.
struct EinsumPlan {
    std::vector<IndexRange> ranges;
    std::vector<std::vector<char>> numeric_labels;
    std::vector<std::vector<char>> poly_labels;
    std::vector<NumArray<double>*> numeric_operands;
    std::vector<PolyArray*> poly_operands;
    std::vector<char> output;
};

// Every operand is 0-dimensional.
Poly EinsumScalar(const EinsumPlan& plan);
// No output label: everything is summed into one polynomial.
Poly EinsumFullContraction(EinsumPlan& plan);
// Fills `output` (zero polynomials of the output shape).
void EinsumIntoArray(EinsumPlan& plan, PolyArray& output, const std::vector<std::size_t>& output_shape);

}  // namespace libvek::detail
