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

#include "libvek/array/strided_view.hpp"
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

// The number of terms over all elements, which sizes a product.
std::uint64_t CountTerms(const StridedView<const Poly>& operand);

// The highest degree of an element (-1 when no element has terms), read in parallel chunks: an
// element in term-map form is read term by term.
std::int32_t HighestDegree(const StridedView<const Poly>& operand);

}  // namespace detail
}  // namespace libvek
