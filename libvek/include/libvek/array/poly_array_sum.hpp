// Sums of polynomial arrays: all elements into one polynomial, or along axes into an array of
// fewer dimensions, with numpy's rules for axis numbers and result shapes.
//
// Both kinds are deterministic: the result, down to the order in which terms are added, is the
// same for every number of worker threads.
#pragma once

#include <cstdint>
#include <memory>
#include <ranges>
#include <source_location>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "libvek/array/poly_array.hpp"
#include "libvek/array/row_major_range.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/logging.hpp"

namespace libvek {

// The sum of a range of polynomials through one builder over `allocator` (which may be empty).
// Throws std::invalid_argument when two elements have different allocators.
template <PolyRange R>
Poly SumPolys(std::shared_ptr<VariableAllocator> allocator, R&& range);

// The sum of all elements; the zero polynomial for an array without elements.
Poly SumPolyArray(const PolyArray& array);
// The sum along one axis (negative counts from the end). Throws std::out_of_range for an axis
// outside [-n, n); a 0-dimensional array accepts 0 and -1 and gives a copy of itself.
PolyArray SumPolyArray(const PolyArray& array, int axis);
// The sum along every listed axis. Throws std::out_of_range for the first axis outside [-n, n),
// then std::invalid_argument when two axes name the same dimension.
PolyArray SumPolyArray(const PolyArray& array, const std::vector<int>& axes);

namespace detail {

// Fills every element of `output` (shaped as `input` without the dimensions in `axes`, which are
// normalised, ascending and distinct) with the sum of its addends, added in row-major order of
// the reduced dimensions. Output elements are spread over the worker pool for large inputs;
// each is written by exactly one task.
void AxisSumStrided(const PolyArray& input, PolyArray& output, const std::vector<int>& axes);

// The number of chunks an axis sum of `input_count` elements into `output_count` elements uses.
std::uint64_t AxisSumChunkCount(std::uint64_t input_count, std::uint64_t output_count) noexcept;

}  // namespace detail

// ---- implementation ---------------------------------------------------------------------------

template <PolyRange R>
Poly SumPolys(std::shared_ptr<VariableAllocator> allocator, R&& range) {
    std::uint64_t expected = 0;
    for (const Poly& element : range) expected += element.size();
    // A short sum that a builder would keep in its term map (a constraint's left side, thousands
    // of them in a model) is added as the builder adds it, without the builder's set-up; a traced
    // run takes the builder, which reports its choice.
    if constexpr (std::is_lvalue_reference_v<std::ranges::range_reference_t<R>>) {
        if (detail::BuilderUsesTermMap(allocator.get(), expected) && !PolyTraceEnabled()) {
            const VariableAllocator* common = allocator.get();
            for (const Poly& element : range) {
                if (!element.allocator) continue;
                if (common == nullptr) {
                    common = element.allocator.get();
                } else if (common != element.allocator.get()) {
                    throw std::invalid_argument(DifferentAllocatorMessage);
                }
            }
            Poly sum;
            sum.allocator = allocator;
            // The room for every term is made once the first addend is in: made before, it would
            // go with the copy that the first addend puts in the empty sum's place.
            bool reserved = false;
            for (const Poly& element : range) {
                sum += element;
                if (!reserved && sum.size() != 0) {
                    if (expected > sum.size() && !sum.sparse_form) sum.terms.reserve(expected);
                    reserved = true;
                }
            }
            if (!sum.allocator) sum.allocator = std::move(allocator);
            return sum;
        }
    }
    PolyBuilder builder(std::move(allocator), expected, std::source_location::current());
    builder.Add(std::forward<R>(range));
    return builder.Build();
}

}  // namespace libvek
