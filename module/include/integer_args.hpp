// Integer arguments: an exact int, and in the converting pass int subclasses (bool) and objects
// with `__index__` (numpy integers). Never floats or strings, which the binding runtime's own
// integer conversion would accept through int().
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <nanobind/nanobind.h>

namespace orvane {

struct Int64Arg {
    std::int64_t value = 0;
};
struct Int32Arg {
    std::int32_t value = 0;
};

// One Python object as a signed 64-bit integer; empty (no Python error left) when it is not one.
std::optional<std::int64_t> LoadInt64(PyObject* o, bool convert) noexcept;

// The same, refused when the value does not fit 32 bits.
inline std::optional<std::int32_t> LoadInt32(PyObject* o, bool convert) noexcept {
    const auto v = LoadInt64(o, convert);
    if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

inline std::optional<std::int64_t> CastToInt64(nanobind::handle object) noexcept { return LoadInt64(object.ptr(), true); }

// An integer from 0 to 2^32 - 1 (a node id or label from Python); empty for anything else.
inline std::optional<std::uint32_t> CastToUInt32(nanobind::handle object) noexcept {
    const auto v = CastToInt64(object);
    if (!v || *v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// Signed 32-bit entries of a tuple, empty when an item is not such an integer.
std::optional<std::vector<int>> TupleToInts(const nanobind::tuple& tuple);

}  // namespace orvane

namespace nanobind::detail {

template <>
struct type_caster<orvane::Int64Arg> {
    NB_TYPE_CASTER(orvane::Int64Arg, const_name("int"))
    bool from_python(handle src, uint8_t flags, cleanup_list*) noexcept {
        auto v = orvane::LoadInt64(src.ptr(), flags & (uint8_t) cast_flags::convert);
        if (!v) return false;
        value.value = *v;
        return true;
    }
    static handle from_cpp(orvane::Int64Arg v, rv_policy, cleanup_list*) noexcept { return PyLong_FromLongLong(v.value); }
};

template <>
struct type_caster<orvane::Int32Arg> {
    NB_TYPE_CASTER(orvane::Int32Arg, const_name("int"))
    bool from_python(handle src, uint8_t flags, cleanup_list*) noexcept {
        auto v = orvane::LoadInt32(src.ptr(), flags & (uint8_t) cast_flags::convert);
        if (!v) return false;
        value.value = *v;
        return true;
    }
    static handle from_cpp(orvane::Int32Arg v, rv_policy, cleanup_list*) noexcept { return PyLong_FromLong(v.value); }
};

}  // namespace nanobind::detail
