// Handing arrays of doubles to numpy without a copy.
#include "numpy_export.hpp"

#include <cstdint>
#include <memory>

namespace nb = nanobind;

namespace orvane {

Float64Array ToNumpyArray(std::vector<double>&& values, std::span<const std::size_t> shape) {
    auto held = std::make_unique<std::vector<double>>(std::move(values));
    std::vector<std::size_t> extents(shape.begin(), shape.end());
    std::vector<std::int64_t> strides(shape.size());
    std::int64_t step = 1;
    for (std::size_t j = shape.size(); j-- > 0;) {
        strides[j] = shape[j] == 1 ? 0 : step;
        step *= static_cast<std::int64_t>(shape[j]);
    }
    double* data = held->data();
    // The capsule owns the buffer from here on; a failure to make it raises the Python error and
    // the unique pointer still frees the buffer.
    nb::capsule owner(held.get(), [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
    held.release();
    return Float64Array(data, extents.size(), extents.data(), owner, strides.data());
}

}  // namespace orvane
