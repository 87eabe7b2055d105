// Field tables: a client record's parameters declared once. The record holds its values as plain
// members (so the compiler writes its copies and moves); one constexpr table lists each member
// with its name (the Python attribute and the JSON key) and the check a new value must pass.
// The JSON and text forms, the Python properties and every setter are made from that table:
//
//   struct Outputs {
//       std::optional<bool> energies;
//       std::optional<std::int32_t> num_outputs;
//   };
//   inline constexpr auto kOutputsFields = std::tuple{
//       Field{"energies", &Outputs::energies},
//       Field{"num_outputs", &Outputs::num_outputs, CheckNonNegative},
//   };
//
// A long table (Gurobi's, of 150 parameters) is a std::array of a std::variant of its few field
// types instead: GCC compiles every visit of a tuple that long in seconds, a visit of the array in
// milliseconds. ForEachField takes either form.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "libvek/client/json.hpp"

namespace libvek {

// One parameter of Record: its name, the member holding its value, and the check of a new value
// (null: every value of T is taken). A check refuses with an exception (std::invalid_argument,
// std::overflow_error) and the stored value then stays as it was. Names are string literals, so
// they end in a NUL.
template <class Record, class T>
struct Field {
    using record_type = Record;
    using value_type = T;

    std::string_view name;
    T Record::*member;
    void (*check)(std::string_view name, const T& value) = nullptr;

    const T& Get(const Record& record) const noexcept { return record.*member; }

    // Stores `value` once the check took it.
    void Set(Record& record, T value) const {
        if (check != nullptr) check(name, value);
        record.*member = std::move(value);
    }
};

// Deduction from the braced entries of a table (compilers without deduction for aggregates, such
// as clang 16, need these spelled out).
template <class Record, class T>
Field(std::string_view, T Record::*) -> Field<Record, T>;
template <class Record, class T>
Field(std::string_view, T Record::*, void (*)(std::string_view, const std::type_identity_t<T>&)) -> Field<Record, T>;

// Calls visit(field) for every field of the table, in table order.
template <class... Fields, class Visitor>
constexpr void ForEachField(const std::tuple<Fields...>& fields, Visitor&& visit) {
    std::apply([&](const auto&... field) { (visit(field), ...); }, fields);
}

template <class... Fields, std::size_t N, class Visitor>
constexpr void ForEachField(const std::array<std::variant<Fields...>, N>& fields, Visitor&& visit) {
    for (const std::variant<Fields...>& field : fields) std::visit(visit, field);
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class Rep, class Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};
}  // namespace detail

// The JSON of a held value: a duration as its count of units, anything else as itself (through
// the writer's conversions).
template <class T>
decltype(auto) FieldJsonValue(const T& value) {
    if constexpr (detail::IsDuration<T>::value) {
        return value.count();
    } else {
        return (value);
    }
}

// Appends one member per field to `object` (a JSON object), keyed by the field's name, in table
// order: an optional field only when it holds a value. `json_value(const V&)` gives the JSON of a
// held value V (by default FieldJsonValue).
template <class Record, class Fields, class JsonValue>
void AddFieldsToJson(libvek::json::writer::value& object, const Record& record, const Fields& fields, JsonValue&& json_value) {
    ForEachField(fields, [&](const auto& field) {
        const auto& value = field.Get(record);
        if constexpr (detail::IsOptional<std::remove_cvref_t<decltype(value)>>::value) {
            if (value.has_value()) object.add(std::string(field.name), json_value(*value));
        } else {
            object.add(std::string(field.name), json_value(value));
        }
    });
}

template <class Record, class Fields>
void AddFieldsToJson(libvek::json::writer::value& object, const Record& record, const Fields& fields) {
    AddFieldsToJson(object, record, fields, [](const auto& value) -> decltype(auto) { return FieldJsonValue(value); });
}

// The JSON object of a record's fields (see AddFieldsToJson).
template <class Record, class Fields>
libvek::json::writer::value FieldsJson(const Record& record, const Fields& fields) {
    libvek::json::writer::value object = libvek::json::writer::value::make_object();
    AddFieldsToJson(object, record, fields);
    return object;
}

}  // namespace libvek
