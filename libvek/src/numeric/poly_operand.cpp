// The operands of the array operations: the common allocator, the flat linear form, the term
// count and the degree of polynomial operands; numpy broadcasting of two shapes; and the
// broadcasting selection kernels of `where`.
#include "libvek/numeric/poly_operand.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libvek/array/number_array.hpp"
#include "libvek/numeric/broadcast.hpp"
#include "libvek/numeric/where.hpp"
#include "libvek/poly/quad_csr.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek::detail {

// Prepares polynomial arrays for the array operations and applies broadcasting. The operand
// functions walk a view element by element and reduce it to one answer: a shared allocator, flat
// id and coefficient arrays, a term total or a top degree. The shape functions work in two steps,
// first agreeing on a common shape and then giving each operand strides that fit it. The selection
// kernel follows the same two steps and walks all three operands in lockstep to fill a new array.
std::shared_ptr<VariableAllocator> CommonVariableAllocator(const StridedView<const Poly>& operand,
                                                           std::shared_ptr<VariableAllocator> common) {
    // Compared by address first: neighbouring elements nearly always share the same object.
    const VariableAllocator* seen = common.get();
    // Elements without an allocator are passed over, so they fit any operand. While `seen` is
    // null, the first allocator found is adopted; from then on a different address throws.
    operand.ForEach([&](const Poly& p) {
        const VariableAllocator* own = p.allocator.get();
        if (own == nullptr || own == seen) return;
        if (seen != nullptr) throw std::invalid_argument(DifferentAllocatorMessage);
        common = p.allocator;
        seen = own;
    });
    return common;
}

// Succeeds only if every element is one term of degree one, so a zero polynomial, a constant or
// x*y anywhere gives nothing. The strides are computed afresh from the shape, because the flat
// arrays are packed whatever the operand's own strides are. An operand with no elements gives
// empty arrays, not a failure.
std::optional<MonomialArray> MakeMonomialArray(const StridedView<const Poly>& operand) {
    MonomialArray flat;
    flat.strides = StridedView<const Poly>::RowMajorStrides(operand.shape());
    flat.variables.resize(operand.size());
    flat.coefficients.resize(operand.size());
    bool linear = true;
    std::size_t position = 0;
    operand.ForEach([&](const Poly& p) {
        // The visit has no early exit, so once one element fails the rest are passed over here.
        if (!linear) return;
        if (p.sparse_form) {
            const QuadCsr& form = *p.sparse_form;
            // A linear entry has its id in the column slot and `no_variable` in the row slot. A
            // row id means a product of two variables, and no column id means a constant.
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

// Chunks split the elements, but their number follows the term count, since that is what the work
// grows with. Each chunk starts from -1, so an operand without elements gives -1, whether or not a
// chunk ran.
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

namespace libvek {

// Shapes are aligned at their last dimension. For (3,1) and (4), n is 2 and the shape starts as
// {1,1}; the first operand makes it {3,1}, and the second, shifted by 1, makes it {3,4}. Only a
// clash of extents gives nothing.
std::optional<std::vector<std::size_t>> TryBroadcastShapes(std::initializer_list<std::span<const std::size_t>> shapes) {
    std::size_t n = 0;
    for (const auto& operand : shapes) n = std::max(n, operand.size());
    std::vector<std::size_t> shape(n, 1);
    for (const auto& operand : shapes) {
        const std::size_t shift = n - operand.size();
        for (std::size_t j = operand.size(); j-- > 0;) {
            std::size_t& entry = shape[shift + j];
            const std::size_t extent = operand[j];
            // An entry of 1 is either untouched or met only 1s, so any extent may replace it, 0
            // included. After that, 0 behaves like other extents: it accepts 0 or 1 and clashes
            // with 3.
            if (entry == 1) {
                entry = extent;
            } else if (extent != 1 && extent != entry) {
                return std::nullopt;
            }
        }
    }
    return shape;
}

std::vector<std::size_t> BroadcastShapes(std::span<const std::size_t> a, std::span<const std::size_t> b) {
    auto shape = TryBroadcastShapes({a, b});
    if (!shape) throw BroadcastError("Incompatible dimension of arrays, compile in DEBUG for more info");
    return std::move(*shape);
}

namespace detail {

// A stride of 0 makes an operand reread the same element along a dimension that it lacks or has
// with extent 1. Shape (3,1) with strides {1,1} and n = 3 gives {0,1,0}. `n` must be at least the
// operand's own dimension count, or the unsigned shift wraps round.
std::vector<std::ptrdiff_t> BroadcastStrides(std::span<const std::size_t> shape, std::span<const std::ptrdiff_t> strides,
                                             std::size_t n) {
    std::vector<std::ptrdiff_t> result(n, 0);
    const std::size_t shift = n - shape.size();
    for (std::size_t j = 0; j < shape.size(); ++j) result[shift + j] = shape[j] == 1 ? 0 : strides[j];
    return result;
}

}  // namespace detail

namespace {

Poly ElementAt(const PolyArray& array, std::ptrdiff_t offset) { return array.data()[offset]; }
Poly ElementAt(const SharedArray<double>& array, std::ptrdiff_t offset) { return Poly(array.data()[offset]); }

// One body serves every mix of operand types: the ElementAt overloads turn numbers into constant
// polynomials, so both branches of the selection yield a Poly.
template <class Condition, class X, class Y>
PolyArray WhereImpl(const Condition& condition, const X& x, const Y& y) {
    auto shape = TryBroadcastShapes({condition.shape(), x.shape(), y.shape()});
    if (!shape) {
        throw std::invalid_argument(fmt::format("operands could not be broadcast together with shapes {} {} {} ",
                                                FormatShape(condition.shape()), FormatShape(x.shape()),
                                                FormatShape(y.shape())));
    }
    const std::size_t n = shape->size();
    const auto c_strides = detail::BroadcastStrides(condition.shape(), condition.strides(), n);
    const auto x_strides = detail::BroadcastStrides(x.shape(), x.strides(), n);
    const auto y_strides = detail::BroadcastStrides(y.shape(), y.strides(), n);

    PolyArray result = CreatePolyArray(*shape);
    Poly* out = result.data();
    detail::ForEachBroadcastPosition<3>(*shape, {c_strides, x_strides, y_strides}, 0, result.size(),
                                        [&](std::size_t i, const auto& offsets) {
                                            // The offsets come in the order the strides were
                                            // passed: condition, x, y. Only the chosen operand's
                                            // element is read and built.
                                            out[i] = TruthOf(condition.data()[offsets[0]]) ? ElementAt(x, offsets[1])
                                                                                          : ElementAt(y, offsets[2]);
                                        });
    return result;
}

}  // namespace

SharedArray<double> CreateDoubleArray(const NumArrayVariant& array) {
    const NumberArray numbers = ToNumberArray(array);
    SharedArray<double> result = CreateOwnedArray<double>(numbers.shape());
    double* out = result.data();
    numbers.ForEachInRange(0, numbers.size(), [&](std::size_t i, double x) { out[i] = x; });
    return result;
}

// Written as numpy prints tuples, with a trailing comma for one dimension: (3,), but (2,3).
std::string FormatShape(std::span<const std::size_t> shape) {
    if (shape.empty()) return "()";
    if (shape.size() == 1) return fmt::format("({},)", shape[0]);
    return fmt::format("({})", fmt::join(shape, ","));
}

PolyArray Where(const WhereConditionVariant& condition, const WhereOperandVariant& x, const WhereOperandVariant& y) {
    return std::visit([](const auto& c, const auto& a, const auto& b) { return WhereImpl(c, a, b); }, condition, x, y);
}

}  // namespace libvek
