// Further conversions of the clients' JSON layer: fixed-size arrays read into tuples (a grid cell
// with its value, a coordinate pair) and whole counts of nanoseconds read into durations.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "libvek/client/json.hpp"

namespace yyjson {

// "std::tuple<unsigned int, unsigned int, signed char>".
template <class... Ts>
struct type_name_of<std::tuple<Ts...>> {
    static std::string get() {
        std::string members;
        ((members += (members.empty() ? "" : ", ") + type_name<Ts>()), ...);
        return "std::tuple<" + members + ">";
    }
};

// A duration is named after the count it is read from.
template <>
struct type_name_of<std::chrono::nanoseconds> : type_name_of<std::chrono::nanoseconds::rep> {};

namespace reader {

// An array of at most as many elements as the tuple has members, element i read as member i. A
// value that is not an array is refused as a whole, a longer array by its size, and a missing
// element as "{member type} is not constructible from raw json".
template <class... Ts>
struct converter<std::tuple<Ts...>> {
    static std::tuple<Ts...> get(const value& v) {
        if (!v.is_array()) throw bad_cast(fmt::format("{} is not constructible from JSON", type_name<std::tuple<Ts...>>()));
        if (v.size() > sizeof...(Ts)) {
            throw bad_cast(fmt::format("the size of JSON array is greater than the size of {}", type_name<std::tuple<Ts...>>()));
        }
        return read(v, std::index_sequence_for<Ts...>{});
    }

private:
    template <std::size_t... Is>
    static std::tuple<Ts...> read(const value& v, std::index_sequence<Is...>) {
        // Braced initialisation reads the elements in order, so the first bad one is reported.
        return std::tuple<Ts...>{element<Is, Ts>(v)...};
    }

    template <std::size_t I, class T>
    static T element(const value& v) {
        if (I >= v.size()) throw bad_cast(fmt::format("{} is not constructible from raw json", type_name<T>()));
        return converter<T>::get(v.element(I));
    }
};

// A whole count of nanoseconds: an integer within 64 signed bits, or a real truncated toward
// zero; anything beyond that range is an overflow.
template <>
struct converter<std::chrono::nanoseconds> {
    static std::chrono::nanoseconds get(const value& v) {
        using Rep = std::chrono::nanoseconds::rep;
        if (v.type() == kind::integer) return std::chrono::nanoseconds(converter<Rep>::get(v));
        if (v.type() != kind::real) throw_kind_mismatch(type_name<std::chrono::nanoseconds>(), v.type());
        const double x = v.get_double();
        // 2^63 is the first real beyond the range; -2^63 is the last one inside it.
        if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) {
            throw bad_cast(fmt::format("overflow detected: {} is not constructible from JSON number {}",
                                       type_name<std::chrono::nanoseconds>(), v.write()));
        }
        return std::chrono::nanoseconds(static_cast<Rep>(x));
    }
};

}  // namespace reader
}  // namespace yyjson
