// Handing arrays to numpy without a copy.
#include "numpy_export.hpp"

#include <cstdint>
#include <memory>

namespace nb = nanobind;

namespace orvane {
namespace {

// A numpy array of `shape` (row-major; stride 0 on axes of extent 1) over `data`, whose storage
// `storage` keeps alive: it moves into a capsule that the array holds.
template <class T, class Storage>
nb::ndarray<nb::numpy, T> Export(T* data, std::span<const std::size_t> shape, Storage&& storage) {
    auto held = std::make_unique<std::decay_t<Storage>>(std::forward<Storage>(storage));
    std::vector<std::size_t> extents(shape.begin(), shape.end());
    std::vector<std::int64_t> strides(shape.size());
    std::int64_t step = 1;
    for (std::size_t j = shape.size(); j-- > 0;) {
        strides[j] = shape[j] == 1 ? 0 : step;
        step *= static_cast<std::int64_t>(shape[j]);
    }
    // The capsule owns the storage from here on; a failure to make it raises the Python error and
    // the unique pointer still frees the storage.
    nb::capsule owner(held.get(), [](void* p) noexcept { delete static_cast<std::decay_t<Storage>*>(p); });
    held.release();
    return nb::ndarray<nb::numpy, T>(data, extents.size(), extents.data(), owner, strides.data());
}

}  // namespace

Float64Array ToNumpyArray(std::vector<double>&& values, std::span<const std::size_t> shape) {
    double* data = values.data();
    return Export(data, shape, std::move(values));
}

BoolArray ToNumpyArray(libvek::SharedArray<bool>&& array) {
    bool* data = array.data();
    const std::vector<std::size_t> shape = array.shape();
    return Export(data, shape, std::move(array));
}

}  // namespace orvane
