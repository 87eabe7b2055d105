// Further conversions of the clients' JSON layer: fixed-size arrays read into tuples (a grid cell
// with its value, a coordinate pair), whole counts of nanoseconds read into durations, flag lists
// (one byte per flag), and the lenient conversions of numbers and flags that some records ask for.
#pragma once

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include <boost/container/vector.hpp>
#include <fmt/format.h>

#include "libvek/client/json.hpp"

namespace libvek::json {

// "std::tuple<unsigned int, unsigned int, signed char>".
template <class... Ts>
struct type_name_of<std::tuple<Ts...>> {
    static std::string get() {
        std::string members;
        ((members += (members.empty() ? "" : ", ") + type_name<Ts>()), ...);
        return "std::tuple<" + members + ">";
    }
};

// One byte per flag, so the flags can be lent out as an array.
template <>
struct type_name_of<boost::container::vector<bool>> {
    static constexpr std::string_view get() { return "boost::container::vector<bool>"; }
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

// --- lenient conversions -------------------------------------------------------------------------
//
// Where a number is expected, true and false read as 1 and 0; where an integer is expected, a real
// reads as its truncation toward zero (beyond the type's range: "overflow detected: {} is not
// constructible from JSON number {}"); where a flag is expected, null reads as false, a real as
// whether it is not 0, a string as true, the integers 0 and 1 as false and true (any other integer
// is an overflow). Lists convert their elements by the same rules. Everything else converts as
// always.

template <std::floating_point T>
struct lenient_converter<T> {
    static T get(const value& v) {
        if (v.is_bool()) return v.get_bool() ? T(1) : T(0);
        return converter<T>::get(v);
    }
};

template <>
struct lenient_converter<std::chrono::duration<double, std::milli>> {
    static std::chrono::duration<double, std::milli> get(const value& v) {
        if (v.is_bool()) return std::chrono::duration<double, std::milli>(v.get_bool() ? 1.0 : 0.0);
        return converter<std::chrono::duration<double, std::milli>>::get(v);
    }
};

template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>)
struct lenient_converter<T> {
    static T get(const value& v) {
        if (v.is_bool()) return v.get_bool() ? T(1) : T(0);
        if (v.type() == kind::real) {
            const double x = std::trunc(v.get_double());
            // Both limits are exact doubles: the lowest value, and one past the highest.
            constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
            constexpr double past_high = (static_cast<double>(std::numeric_limits<T>::max() / 2 + 1)) * 2.0;
            if (!(x >= low && x < past_high)) {
                throw bad_cast(fmt::format("overflow detected: {} is not constructible from JSON number {}", type_name<T>(), v.write()));
            }
            return static_cast<T>(x);
        }
        return converter<T>::get(v);
    }
};

template <>
struct lenient_converter<bool> {
    static bool get(const value& v) {
        switch (v.type()) {
            case kind::boolean: return v.get_bool();
            case kind::null: return false;
            case kind::real: return v.get_double() != 0.0;
            case kind::string: return true;
            case kind::integer:
                if (v.is_int64() && (v.get_int64() == 0 || v.get_int64() == 1)) return v.get_int64() == 1;
                throw_overflow(type_name<bool>(), v);
            default: throw_kind_mismatch(type_name<bool>(), v.type());
        }
    }
};

template <class List>
struct lenient_list_converter {
    static List get(const value& v) {
        if (!v.is_array()) throw_kind_mismatch(type_name<List>(), v.type());
        List out;
        const std::size_t n = v.size();
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) out.push_back(lenient_converter<typename List::value_type>::get(v.element(i)));
        return out;
    }
};

template <class T>
struct lenient_converter<std::vector<T>> : lenient_list_converter<std::vector<T>> {};

template <>
struct lenient_converter<boost::container::vector<bool>> : lenient_list_converter<boost::container::vector<bool>> {};

}  // namespace reader
}  // namespace libvek::json
