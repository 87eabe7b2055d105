// Viewing numpy arrays in place.
#include "num_array_import.hpp"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace nb = nanobind;

namespace orvane {
namespace {

constexpr const char* kNotCpuScalar = "incompatible with tensor of vectorized types or not cpu types";

template <class Array>
void CheckScalarOnCpu(const Array& array) {
    if (array.dtype().lanes != 1 || array.device_type() != nb::device::cpu::value)
        throw std::invalid_argument(kNotCpuScalar);
}

template <class T, class Array>
libvek::NumArray<T> View(const Array& array) {
    std::vector<std::size_t> shape(array.ndim());
    std::vector<std::ptrdiff_t> strides(array.ndim());
    for (std::size_t j = 0; j < array.ndim(); ++j) {
        shape[j] = array.shape(j);
        strides[j] = static_cast<std::ptrdiff_t>(array.stride(j));
    }
    // data() already includes the byte offset.
    return libvek::NumArray<T>(static_cast<const T*>(array.data()), std::move(shape), std::move(strides));
}

}  // namespace

libvek::NumArrayVariant nb_ndarray_to_xtarray(const NdArray& array) {
    CheckScalarOnCpu(array);
    const auto dtype = array.dtype();
    const unsigned bits = dtype.bits;
    switch (static_cast<nb::dlpack::dtype_code>(dtype.code)) {
        case nb::dlpack::dtype_code::Int:
            switch (bits) {
                case 64: return View<std::int64_t>(array);
                case 32: return View<std::int32_t>(array);
                case 16: return View<std::int16_t>(array);
                case 8: return View<std::int8_t>(array);
            }
            throw std::invalid_argument(fmt::format("incompatible with int{} tensor", bits));
        case nb::dlpack::dtype_code::UInt:
            switch (bits) {
                case 64: return View<std::uint64_t>(array);
                case 32: return View<std::uint32_t>(array);
                case 16: return View<std::uint16_t>(array);
                case 8: return View<std::uint8_t>(array);
            }
            throw std::invalid_argument(fmt::format("incompatible with uint{} tensor", bits));
        case nb::dlpack::dtype_code::Float:
            switch (bits) {
                case 64: return View<double>(array);
                case 32: return View<float>(array);
            }
            throw std::invalid_argument(fmt::format("incompatible with float{} tensor", bits));
        case nb::dlpack::dtype_code::Bool:
            if (bits == 8) return View<bool>(array);
            break;
        default:
            break;
    }
    throw std::invalid_argument(fmt::format("incompatible with dtype code {} tensor", static_cast<unsigned>(dtype.code)));
}

libvek::NumArray<bool> nb_bool_ndarray_to_xtarray(const BoolNdArray& array) {
    CheckScalarOnCpu(array);
    return View<bool>(array);
}

}  // namespace orvane
