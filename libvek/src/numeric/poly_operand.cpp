// The common allocator, the flat linear form and the term statistics of polynomial operands.
#include "libvek/numeric/poly_operand.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "libvek/poly/quad_csr.hpp"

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

TermStatistics CountTerms(const StridedView<const Poly>& operand) {
    TermStatistics statistics;
    operand.ForEach([&](const Poly& p) {
        statistics.terms += p.size();
        statistics.degree = std::max(statistics.degree, p.Degree());
    });
    return statistics;
}

}  // namespace libvek::detail
