// The remaining members of the `CreatePolyArray` family: an array from one polynomial, from a
// view of a numeric array, and an array that adopts a growable element store (the buffer of
// arrays read from nested sequences).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container/vector.hpp>

#include "libvek/numeric/num_array.hpp"
#include "libvek/numeric/number_array.hpp"
#include "libvek/poly/poly_array.hpp"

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

}  // namespace libvek
