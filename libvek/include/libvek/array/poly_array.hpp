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

// Changes in place and element references. An array whose elements are single variables reads
// their ids, at evaluation, from a copy kept with its buffer (shared by every view of it), which
// stays valid only while nothing may have changed the elements since it was read. So every
// change in place of a buffer's elements is noted first, and a mutable reference to an element
// that outlives the call handing it out (a Python object over the element) is opened before it
// is handed out and closed when it goes: while one is open, and after it, no copy read before is
// trusted. Buffers not made by MakePolyBuffer or AdoptPolySlots keep no copy. All of this runs
// with the interpreter's lock held.

// Notes that the elements of `array`'s buffer are about to change in place.
void NoteElementsChange(const PolyArray& array) noexcept;
// Opens a reference to an element of `array`'s buffer, the buffer alive until it is closed, and
// returns its handle (untyped, so that closing it can be the release hook of a Python object);
// null when the buffer keeps no copy (the caller keeps it alive by other means).
void* OpenElementReference(const PolyArray& array);
// Closes a reference that OpenElementReference opened.
void CloseElementReference(void* reference) noexcept;
// The place, kept with the buffer's record, where the caller keeps its handle of `element` (an
// element of `array`), such as the one object that stands for the element elsewhere: null until
// the caller stores one. Null when the buffer keeps no record. The places are made a page at a
// time, as elements are asked for, so that one element of a large buffer costs one page.
void** ElementHandleSlot(const PolyArray& array, const Poly* element);

// The variable ids of the elements of a row-major contiguous array whose elements are each one
// variable (one term held in place, one id, coefficient exactly 1) of one allocator.
struct ElementIds {
    // Null when the elements are not known to be such variables.
    const VariableAllocator* allocator = nullptr;
    // Each element's id, or null when the ids run up by one from `first` (as a generator's are).
    const IndexType* ids = nullptr;
    IndexType first = 0;
};
// Read from the buffer's copy, made on first use (on the pool where it pays). Knows nothing when
// the elements are not all such variables, when the copy may be stale, or when the array is a
// small part of a buffer without a copy.
ElementIds ElementVariableIds(const PolyArray& array);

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
