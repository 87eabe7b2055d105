// Viewing numpy arrays in place.
#include "num_array_import.hpp"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace nb = nanobind;

namespace orvane {

// Maps a NumPy array's runtime dtype to a view with the matching C++ element type, choosing first
// by the kind of number and then by its width in bits. The result is a variant, so callers get the
// element type and the data together, and an unsupported type ends in std::invalid_argument, which
// Python sees as ValueError.
libvek::NumArrayVariant nb_ndarray_to_xtarray(const NdArray& array) {
    // The views read plain scalars through a host pointer, so vector dtypes and memory of other
    // devices are refused before a type is chosen.
    if (array.dtype().lanes != 1 || array.device_type() != nb::device::cpu::value)
        throw std::invalid_argument(kNotCpuScalar);
    const auto dtype = array.dtype();
    const unsigned bits = dtype.bits;
    switch (static_cast<nb::dlpack::dtype_code>(dtype.code)) {
        case nb::dlpack::dtype_code::Int:
            switch (bits) {
                case 64: return ViewOfNdArray<std::int64_t>(array);
                case 32: return ViewOfNdArray<std::int32_t>(array);
                case 16: return ViewOfNdArray<std::int16_t>(array);
                case 8: return ViewOfNdArray<std::int8_t>(array);
            }
            throw std::invalid_argument(fmt::format("incompatible with int{} tensor", bits));
        case nb::dlpack::dtype_code::UInt:
            switch (bits) {
                case 64: return ViewOfNdArray<std::uint64_t>(array);
                case 32: return ViewOfNdArray<std::uint32_t>(array);
                case 16: return ViewOfNdArray<std::uint16_t>(array);
                case 8: return ViewOfNdArray<std::uint8_t>(array);
            }
            throw std::invalid_argument(fmt::format("incompatible with uint{} tensor", bits));
        case nb::dlpack::dtype_code::Float:
            switch (bits) {
                case 64: return ViewOfNdArray<double>(array);
                case 32: return ViewOfNdArray<float>(array);
            }
            // Reached by widths without a case above: a float16 array gives "incompatible with
            // float16 tensor".
            throw std::invalid_argument(fmt::format("incompatible with float{} tensor", bits));
        case nb::dlpack::dtype_code::Bool:
            // Only one-byte booleans match C++ bool here; another width leaves the switch for the
            // general error below.
            if (bits == 8) return ViewOfNdArray<bool>(array);
            break;
        default:
            break;
    }
    throw std::invalid_argument(fmt::format("incompatible with dtype code {} tensor", static_cast<unsigned>(dtype.code)));
}

// BoolNdArray already fixes the element type, so no dtype switch is needed.
libvek::NumArray<bool> nb_bool_ndarray_to_xtarray(const BoolNdArray& array) {
    return ViewOfNdArray<bool>(array);
}

}  // namespace orvane
