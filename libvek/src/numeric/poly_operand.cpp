// The common allocator, the flat linear form, the term count and the degree of polynomial operands.
#include "libvek/numeric/poly_operand.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "libvek/poly/quad_csr.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek::detail {

std::shared_ptr<VariableAllocator> CommonVariableAllocator(const StridedView<const Poly>& operand,
                                                           std::shared_ptr<VariableAllocator> common) {
    // Compared by address first: neighbouring elements nearly always share the same object.
    const VariableAllocator* seen = common.get();
    operand.ForEach([&](const Poly& p) {
        const VariableAllocator* own = p.allocator.get();
        if (own == nullptr || own == seen) return;
        if (seen != nullptr) throw std::invalid_argument(DifferentAllocatorMessage);
        common = p.allocator;
        seen = own;
    });
    return common;
}

std::optional<MonomialArray> MakeMonomialArray(const StridedView<const Poly>& operand) {
    MonomialArray flat;
    flat.strides = StridedView<const Poly>::RowMajorStrides(operand.shape());
    flat.variables.resize(operand.size());
    flat.coefficients.resize(operand.size());
    bool linear = true;
    std::size_t position = 0;
    operand.ForEach([&](const Poly& p) {
        if (!linear) return;
        if (p.sparse_form) {
            const QuadCsr& form = *p.sparse_form;
            if (form.size() != 1 || form.row_variables.front() != form.no_variable ||
                form.column_variables.front() == form.no_variable) {
                linear = false;
                return;
            }
            flat.variables[position] = form.column_variables.front();
            flat.coefficients[position] = form.values.front();
        } else {
            if (p.terms.size() != 1 || p.terms[0].first.size() != 1) {
                linear = false;
                return;
            }
            flat.variables[position] = p.terms[0].first[0];
            flat.coefficients[position] = p.terms[0].second;
        }
        ++position;
    });
    if (!linear) return std::nullopt;
    return flat;
}

std::uint64_t CountTerms(const StridedView<const Poly>& operand) {
    std::uint64_t terms = 0;
    operand.ForEach([&](const Poly& p) { terms += p.size(); });
    return terms;
}

std::int32_t HighestDegree(const StridedView<const Poly>& operand) {
    const std::size_t n = operand.size();
    const auto degrees = ParallelFor(std::size_t{0}, n, StandardChunkCount(CountTerms(operand)),
                                     [&](std::size_t begin, std::size_t end) {
                                         std::int32_t degree = -1;
                                         operand.ForEachInRange(begin, end, [&](std::size_t, const Poly& p) {
                                             degree = std::max(degree, p.Degree());
                                         });
                                         return degree;
                                     });
    return degrees.empty() ? -1 : *std::max_element(degrees.begin(), degrees.end());
}

}  // namespace libvek::detail
