// The n-dimensional array of polynomials (and the same container over other element types):
// a shape, element strides and a pointer to the element at index (0, ..., 0), over a shared
// buffer that keeps the elements alive.
//
// Arrays made here are row-major over a fresh buffer. A view shares its base's buffer through
// the shared pointer's aliasing constructor, so it keeps the elements alive by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "libvek/array/strided_view.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/runtime/array_size.hpp"

namespace libvek {

// An array that owns a share of its element buffer. A view takes a share of its base's buffer
// (the shared pointer's aliasing constructor), so it keeps the elements alive by itself.
template <class T>
class SharedArray : public StridedView<T> {
public:
    SharedArray() = default;
    SharedArray(std::shared_ptr<T[]> owner, T* data, std::vector<std::size_t> shape, std::vector<std::ptrdiff_t> strides)
        : StridedView<T>(data, std::move(shape), std::move(strides)), owner_(std::move(owner)) {}

    const std::shared_ptr<T[]>& owner() const noexcept { return owner_; }

private:
    std::shared_ptr<T[]> owner_;
};

using PolyArray = SharedArray<Poly>;

// A row-major array over an existing buffer, which must hold the shape's element count.
template <class T>
SharedArray<T> RowMajorArray(std::shared_ptr<T[]>&& buffer, std::span<const std::size_t> shape) {
    std::vector<std::size_t> extents(shape.begin(), shape.end());
    CheckedArraySize(extents);  // before the buffer is taken over
    T* data = buffer.get();
    auto strides = StridedView<T>::RowMajorStrides(extents);
    return SharedArray<T>(std::move(buffer), data, std::move(extents), std::move(strides));
}

// A new row-major array of value-initialised elements (one slot even when empty, so that the
// buffer has an address).
template <class T>
SharedArray<T> CreateOwnedArray(std::span<const std::size_t> shape) {
    const std::size_t n = CheckedArraySize(shape);
    return RowMajorArray(std::shared_ptr<T[]>(new T[n == 0 ? 1 : n]()), shape);
}

inline PolyArray CreatePolyArray(std::shared_ptr<Poly[]>&& buffer, std::span<const std::size_t> shape) {
    return RowMajorArray(std::move(buffer), shape);
}

namespace detail {
// Raw storage for n polynomials (one slot at least), its release, and the owner that takes over
// n constructed polynomials in it (destroying them, in parallel when there are many, and freeing
// the storage with the last share).
Poly* AllocatePolySlots(std::size_t n);
void FreePolySlots(Poly* slots, std::size_t n) noexcept;
std::shared_ptr<Poly[]> AdoptPolySlots(Poly* slots, std::size_t n);
}  // namespace detail

// A buffer of n zero polynomials. Large buffers are constructed and destroyed in parallel
// chunks: the cost is touching the memory, which the pool spreads over its threads.
std::shared_ptr<Poly[]> MakePolyBuffer(std::size_t n);

// A new row-major array of zero polynomials.
inline PolyArray CreatePolyArray(std::span<const std::size_t> shape) {
    const std::size_t n = CheckedArraySize(shape);
    constexpr std::size_t max_slots = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(Poly);
    if (n >= max_slots) throw std::bad_alloc();
    return CreatePolyArray(MakePolyBuffer(n), shape);
}
inline PolyArray CreatePolyArray(const std::vector<std::size_t>& shape) {
    return CreatePolyArray(std::span<const std::size_t>(shape));
}

}  // namespace libvek
