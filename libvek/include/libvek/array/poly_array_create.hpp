// The remaining members of the `CreatePolyArray` family: an array from one polynomial, from a
// view of a numeric array, and an array that adopts a growable element store (the buffer of
// arrays read from nested sequences); and new arrays whose elements are made in parallel chunks.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container/vector.hpp>

#include "libvek/array/num_array.hpp"
#include "libvek/array/number_array.hpp"
#include "libvek/array/poly_array.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek {

// A 0-dimensional array holding `p` (copied from an lvalue, moved from a temporary).
PolyArray CreatePolyArray(Poly p);

// A new array of the view's shape whose elements are the view's numbers as constant
// polynomials (values in [-1e-10, 1e-10] give the zero polynomial). The view is read through its
// own strides, so transposed, sliced and broadcast (zero-stride) views work in place.
PolyArray CreatePolyArray(const NumArrayVariant& array);
PolyArray CreatePolyArray(const NumberArray& array);

// The element store of an array read from nested sequences; it becomes the array's buffer.
template <class T>
using ElementStore = boost::container::vector<T>;

// A row-major array over the elements of `store`, which must hold the shape's element count.
// The buffer points at the store's first element and keeps the store alive; nothing is copied.
template <class T>
SharedArray<T> AdoptElementStore(std::shared_ptr<ElementStore<T>> store, std::vector<std::size_t> shape) {
    CheckedArraySize(shape);
    T* data = store->data();
    std::shared_ptr<T[]> buffer(data, [keep = std::move(store)](T*) noexcept {});
    auto strides = SharedArray<T>::RowMajorStrides(shape);
    return SharedArray<T>(std::move(buffer), data, std::move(shape), std::move(strides));
}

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
        ParallelFor(std::size_t{0}, n, chunks, [&](std::size_t begin, std::size_t end) {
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
    return BuildPolyArray(input.shape(), StandardChunkCount(static_cast<std::uint64_t>(n) * (cost ? cost : 1)),
                          [&](std::size_t begin, std::size_t end, auto&& emit) {
                              input.ForEachInRange(begin, end, [&](std::size_t, T& element) { emit(f(element)); });
                          });
}

// The same for the numbers of a numeric array: element i is f(number i).
template <class F>
PolyArray MapToPolyArray(const NumberArray& input, F&& f, std::size_t cost = 1) {
    const std::size_t n = input.size();
    return BuildPolyArray(input.shape(), StandardChunkCount(static_cast<std::uint64_t>(n) * (cost ? cost : 1)),
                          [&](std::size_t begin, std::size_t end, auto&& emit) {
                              input.ForEachInRange(begin, end, [&](std::size_t, double x) { emit(f(x)); });
                          });
}

}  // namespace libvek
