// Element-wise operations on polynomial arrays under numpy broadcasting: the binary operators
// (a new array, or in place into an existing one), the comparisons, and the construction of a
// polynomial array from one input array.
//
// Every operand is one of two kinds: polynomials (an array, a view, or one polynomial as a
// 0-dimensional view) or numbers (a numeric array of any element type, or one number, through
// `NumberArray`). So each operator family is compiled once per pair of kinds, whatever the
// element type of a numeric operand. Large results are computed in parallel chunks of
// row-major positions; every element is computed exactly as a serial walk would compute it.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <variant>

#include "libvek/numeric/number_array.hpp"
#include "libvek/numeric/strided_view.hpp"
#include "libvek/poly/poly_array.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek {

inline constexpr const char* kNotResizeableMessage = "xbuffer_storage not resizeable";

// The operator families. Each names its element operation (and with it its zero rule, which is
// that of the `Poly` arithmetic it calls):
// - Add, Subtract: `a + b`, `a - b`; a number is a constant term.
// - Multiply: `a * b`; a number is a factor (one within 1e-10 of zero empties the element).
// - Divide: `a / x`, numbers only, as divisor.
// - And, Or, Xor: the logical operators of `poly_logic.hpp`; a number stands for a boolean
//   (nonzero is true), and And of two polynomials is their product.
enum class ElementwiseOp : std::uint8_t { Add, Subtract, Multiply, Divide, And, Or, Xor };
enum class ComparisonOp : std::uint8_t { Equal, NotEqual };

using PolyView = StridedView<const Poly>;

// One operand of an element-wise operation.
using ElementwiseOperand = std::variant<PolyView, NumberArray>;

// All elements of an array, and one polynomial as a 0-dimensional view. Neither copies.
PolyView ViewOf(const PolyArray& array);
PolyView ViewOf(const Poly& p);

// `left op right` element by element into a new row-major array of the broadcast shape, the
// left element always the left operand of the element operation. Throws xt::broadcast_error for
// shapes that do not broadcast (before anything is allocated), std::invalid_argument for
// polynomials of different allocators (the first such pair in row-major order) and for a pair
// of operand kinds that the family does not take (two numbers, a polynomial divisor).
PolyArray EvaluateToPolyArray(ElementwiseOp op, const ElementwiseOperand& left, const ElementwiseOperand& right);

// The element-wise comparison of polynomials with polynomials or numbers (tolerance 1e-10, as
// `Poly` equality), as a new row-major array of bools of the broadcast shape.
SharedArray<bool> EvaluateToBoolArray(ComparisonOp op, const ElementwiseOperand& left, const ElementwiseOperand& right);

// `target op= operand`. The target keeps its element buffer and count: the operand must
// broadcast into the target's shape, which then may only gain leading axes of extent 1 (an empty
// target takes any empty broadcast shape); any other count throws std::runtime_error
// "xbuffer_storage not resizeable". The elements change where they lie (through a view, in the
// array it was taken from).
//
// The result equals that of the out-of-place operator: an operand that shares memory with the
// target (a view of it, or one of its elements) is read as it was before the call. A failure
// other than exhausted memory leaves the target unchanged: shapes and allocators are checked
// before the first element is written.
void EvaluateInPlace(ElementwiseOp op, PolyArray& target, const ElementwiseOperand& operand);

// A new row-major array of `shape` whose elements are made in `chunks` parallel chunks of
// positions: make(begin, end, emit) calls emit(Poly&&) for the positions begin, begin + 1, ...,
// end - 1 in turn, and each polynomial is moved into its place (no zero polynomial is made
// first). An exception from `make` propagates once every chunk has ended, after everything made
// is destroyed.
template <class Make>
PolyArray BuildPolyArray(std::span<const std::size_t> shape, std::uint64_t chunks, Make&& make) {
    const std::size_t n = CheckedArraySize(shape);
    constexpr std::size_t max_slots = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(Poly);
    if (n >= max_slots) throw std::bad_alloc();
    Poly* slots = detail::AllocatePolySlots(n);
    // Every chunk that runs constructs all its slots (zero polynomials after a failure). The pool
    // runs either all chunks or none, so the count tells what there is to destroy.
    std::atomic<std::size_t> constructed{0};
    try {
        detail::ParallelFor(std::size_t{0}, n, chunks, [&](std::size_t begin, std::size_t end) {
            std::size_t next = begin;
            auto finish = [&]() noexcept {
                for (; next < end; ++next) new (slots + next) Poly();
                constructed.fetch_add(end - begin, std::memory_order_relaxed);
            };
            try {
                make(begin, end, [&](Poly&& p) noexcept {
                    assert(next < end);
                    new (slots + next) Poly(std::move(p));
                    ++next;
                });
            } catch (...) {
                finish();
                throw;
            }
            finish();
        });
    } catch (...) {
        const std::size_t made = constructed.load();
        if (made == n) {
            detail::AdoptPolySlots(slots, n);  // destroys them at once
        } else if (made == 0) {
            detail::FreePolySlots(slots, n);
        }
        throw;
    }
    return CreatePolyArray(detail::AdoptPolySlots(slots, n), shape);
}

// A new row-major array of `input`'s shape whose element i is f(input element i). `cost` is the
// work of one element in terms (at least 1), which sizes the parallel split.
template <class T, class F>
PolyArray MapToPolyArray(const StridedView<T>& input, F&& f, std::size_t cost = 1) {
    const std::size_t n = input.size();
    return BuildPolyArray(input.shape(), detail::StandardChunkCount(static_cast<std::uint64_t>(n) * (cost ? cost : 1)),
                          [&](std::size_t begin, std::size_t end, auto&& emit) {
                              input.ForEachInRange(begin, end, [&](std::size_t, T& element) { emit(f(element)); });
                          });
}

// The same for the numbers of a numeric array: element i is f(number i).
template <class F>
PolyArray MapToPolyArray(const NumberArray& input, F&& f, std::size_t cost = 1) {
    const std::size_t n = input.size();
    return BuildPolyArray(input.shape(), detail::StandardChunkCount(static_cast<std::uint64_t>(n) * (cost ? cost : 1)),
                          [&](std::size_t begin, std::size_t end, auto&& emit) {
                              input.ForEachInRange(begin, end, [&](std::size_t, double x) { emit(f(x)); });
                          });
}

}  // namespace libvek
