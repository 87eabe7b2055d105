// What a product learns from a polynomial operand before it forms any term: the variable
// allocator that its elements share, and, when every element is a single linear term, the
// operand flattened into one variable and one coefficient per element. Einstein summation and
// the matrix and dot products read their polynomial operands through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "libvek/numeric/strided_view.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/symbols.hpp"

namespace libvek {

// A polynomial operand whose elements are all single linear terms, flattened: one variable and
// one coefficient per element in row-major order of the operand's shape. `strides` are the
// row-major strides of that shape (0 on axes of extent 1), so an element's offset in the
// operand's own index space maps to its position here by the same index arithmetic.
struct MonomialArray {
    std::vector<IndexType> variables;
    std::vector<double> coefficients;
    std::vector<std::ptrdiff_t> strides;
};

namespace detail {

// The allocator that the elements carrying one share, `common` (the allocator of operands seen
// before) included; empty when none has one. A second, different allocator is refused with
// std::invalid_argument (the different-allocator message): products would otherwise read one
// generator's variable ids through another's records.
std::shared_ptr<VariableAllocator> CommonVariableAllocator(const StridedView<const Poly>& operand,
                                                           std::shared_ptr<VariableAllocator> common = {});

// The flat form of an operand whose every element is one term of one variable (any coefficient);
// nothing as soon as an element is not. An operand without elements has the (empty) flat form.
std::optional<MonomialArray> MakeMonomialArray(const StridedView<const Poly>& operand);

// Statistics that size a product: the term count over all elements and the highest degree of
// an element (-1 when no element has terms).
struct TermStatistics {
    std::uint64_t terms = 0;
    std::int32_t degree = -1;
};
TermStatistics CountTerms(const StridedView<const Poly>& operand);

}  // namespace detail
}  // namespace libvek
