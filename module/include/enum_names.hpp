// Enum values from their names, for arguments that take a member or its name: the core's
// case-insensitive match (libvek/runtime/enum_names.hpp), under the module's namespace; the text
// forms of the Python enumerations; and the caster of such an argument.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include "libvek/runtime/enum_names.hpp"

namespace orvane {

using libvek::EnumArg;
using libvek::EnumFromString;
using libvek::EnumOf;

// __str__ (the member name, "Unary") and __repr__ (with the type name, "IntegerEncodingMethod.Unary")
// of an enumeration, from its formatter.
template <class E>
void DefEnumTextForms(nanobind::enum_<E>& cls) {
    cls.def("__str__", [](E value) { return fmt::format("{}", value); })
        .def("__repr__", [](E value) { return fmt::format("{:r}", value); });
}

}  // namespace orvane

namespace nanobind::detail {

// An argument that takes an enumeration's member or its name: the variant's caster with the string
// tried only on a str. The general caster tries the string first on every object, and a member
// then costs a failed conversion, whose exception is made and cleared, per argument and call.
// Everything else is as the general caster does it: the same passes, order and result.
template <class E>
    requires std::is_enum_v<E>
struct type_caster<std::variant<std::string, E>> : private variant_caster_storage<true, std::string, E> {
    using Value = std::variant<std::string, E>;
    static constexpr auto Name = union_name(make_caster<std::string>::Name, make_caster<E>::Name);

    template <typename T>
    using Cast = movable_cast_t<T>;
    template <typename T>
    static constexpr bool can_cast() {
        return true;
    }
    explicit operator Value*() { return &this->get(); }
    explicit operator Value&() { return (Value&)this->get(); }
    explicit operator Value&&() { return (Value&&)this->get(); }

    template <typename T>
    bool try_alternative(const handle& src, uint8_t flags, cleanup_list* cleanup) {
        make_caster<T> caster;
        if (!caster.from_python(src, flags_for_local_caster<T>(flags), cleanup) || !caster.template can_cast<T>())
            return false;
        this->store(caster.operator cast_t<T>());
        return true;
    }

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        // Only a str converts to std::string.
        const bool name = PyUnicode_Check(src.ptr());
        auto either = [&](uint8_t f) {
            return (name && try_alternative<std::string>(src, f, cleanup)) || try_alternative<E>(src, f, cleanup);
        };
        if ((flags & (uint8_t)cast_flags::convert) && either(flags & ~(uint8_t)cast_flags::convert)) return true;
        return either(flags);
    }

    template <typename T>
    static handle from_cpp(T* value, rv_policy policy, cleanup_list* cleanup) {
        if (!value) return none().release();
        return from_cpp(*value, policy, cleanup);
    }

    template <typename T>
    static handle from_cpp(T&& value, rv_policy policy, cleanup_list* cleanup) noexcept {
        return std::visit(
            [&](auto&& v) {
                return make_caster<decltype(v)>::from_cpp(std::forward<decltype(v)>(v), policy, cleanup);
            },
            std::forward<T>(value));
    }
};

}  // namespace nanobind::detail
