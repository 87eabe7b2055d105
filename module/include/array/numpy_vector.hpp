// Vectors as one-dimensional numpy arrays without a copy: a vector handed over (it moves into a
// heap object owned by a capsule, and the array keeps the capsule alive), or a read-only view of
// storage that a Python object owns.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace orvane {

// A writable one-dimensional array over `values` (taken over).
template <class T>
nanobind::object ToNumpyVector(std::vector<T>&& values) {
    // numpy wants a data pointer also for an empty array.
    static T no_data{};
    auto held = std::make_unique<std::vector<T>>(std::move(values));
    const std::size_t shape[1] = {held->size()};
    T* data = held->empty() ? &no_data : held->data();
    // The capsule owns the buffer from here on; a failure to make it raises the Python error and
    // the unique pointer still frees the buffer.
    nanobind::capsule owner(held.get(), [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    held.release();
    return nanobind::cast(nanobind::ndarray<nanobind::numpy, T, nanobind::ndim<1>>(data, 1, shape, owner));
}

// The read-only array type of `ReadOnlyView`.
template <class T>
using ReadOnlyArray = nanobind::ndarray<nanobind::numpy, const T, nanobind::ndim<1>>;

// A read-only array over `size` elements at `data`, which `owner` (the Python object holding the
// storage) keeps alive as long as the array lives.
template <class T>
ReadOnlyArray<T> ReadOnlyView(const T* data, std::size_t size, nanobind::handle owner) {
    // numpy wants a data pointer also for an empty array.
    static const T no_data{};
    const std::size_t shape[1] = {size};
    return ReadOnlyArray<T>(size == 0 ? &no_data : data, 1, shape, owner);
}

// The writable array type of `WritableView`.
template <class T>
using WritableArray = nanobind::ndarray<nanobind::numpy, T, nanobind::ndim<1>>;

// A writable array over `size` elements at `data`, storage that `owner` holds and keeps alive as
// long as the array lives; writes go into that storage.
template <class T>
WritableArray<T> WritableView(T* data, std::size_t size, nanobind::handle owner) {
    static T no_data{};
    const std::size_t shape[1] = {size};
    return WritableArray<T>(size == 0 ? &no_data : data, 1, shape, owner);
}

}  // namespace orvane
