// Python attributes over client Properties: the getter converts the stored value to Python, the
// setter converts the Python value and hands it to Property::Set. A value of the wrong type is
// refused as an incompatible argument (TypeError) and changes nothing; a validator's refusal is
// a ValueError and changes nothing either.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <type_traits>

#include <nanobind/nanobind.h>

#include "docstring.hpp"
#include "enum_names.hpp"
#include "libvek/client/field_table.hpp"
#include "libvek/client/property.hpp"

namespace orvane {

using DurationMs = std::chrono::duration<double, std::milli>;
using DurationSeconds = std::chrono::duration<double>;

// --- conversions by value type ------------------------------------------------------------------

nanobind::object ToPython(const std::string& value);
nanobind::object ToPython(const std::optional<std::string>& value);
nanobind::object ToPython(bool value);
nanobind::object ToPython(const std::optional<DurationMs>& value);
nanobind::object ToPython(const std::optional<std::int32_t>& value);
nanobind::object ToPython(const std::optional<double>& value);
nanobind::object ToPython(const std::optional<float>& value);
nanobind::object ToPython(const std::optional<DurationSeconds>& value);
nanobind::object ToPython(const std::optional<bool>& value);
nanobind::object ToPython(const std::optional<std::filesystem::path>& value);

// Each returns false, and leaves `out` alone, when the object is not of an accepted form.
bool FromPython(nanobind::handle object, std::string& out);                           // str
bool FromPython(nanobind::handle object, std::optional<std::string>& out);            // str, None
bool FromPython(nanobind::handle object, bool& out);                                  // True, False
bool FromPython(nanobind::handle object, std::optional<DurationMs>& out);             // float or int ms, timedelta, None
bool FromPython(nanobind::handle object, std::optional<std::int32_t>& out);           // int within 32 bits, None
bool FromPython(nanobind::handle object, std::optional<double>& out);                 // anything float() takes, None
bool FromPython(nanobind::handle object, std::optional<float>& out);                  // the same, rounded to float
bool FromPython(nanobind::handle object, std::optional<DurationSeconds>& out);        // float or int seconds, timedelta, None
bool FromPython(nanobind::handle object, std::optional<bool>& out);                   // True, False, None
bool FromPython(nanobind::handle object, std::optional<std::filesystem::path>& out);  // os.fspath-able, None

// An int, or any other object with an integer index value (a bool, a numpy integer), within 64
// bits; never a float.
bool IndexFromPython(nanobind::handle object, long long& out);

// Whole durations (seconds, milliseconds): None unsets; an int within 32 bits counts units; a
// timedelta is cut toward zero to whole units; a float counts seconds, cut toward zero to whole
// units (NaN is a ValueError, a value beyond 64 bits of units an OverflowError, as int() raises
// them). Read back as a timedelta of whole days, seconds and microseconds.
bool WholeDurationFromPython(nanobind::handle object, std::optional<std::int64_t>& count, std::int64_t units_per_second);
nanobind::object WholeDurationToTimedelta(std::int64_t count, std::int64_t units_per_second);

template <class Period>
    requires(Period::num == 1)
bool FromPython(nanobind::handle object, std::optional<std::chrono::duration<std::int64_t, Period>>& out) {
    std::optional<std::int64_t> count;
    if (!WholeDurationFromPython(object, count, Period::den)) return false;
    out.reset();
    if (count) out.emplace(*count);
    return true;
}

template <class Period>
    requires(Period::num == 1)
nanobind::object ToPython(const std::optional<std::chrono::duration<std::int64_t, Period>>& value) {
    return value ? WholeDurationToTimedelta(value->count(), Period::den) : nanobind::none();
}

// Milliseconds from a timedelta (with its microseconds), and a timedelta from milliseconds.
double TimedeltaToMilliseconds(nanobind::handle delta);
nanobind::object MillisecondsToTimedelta(double ms);
// A timedelta from a count of nanoseconds: whole days, then the seconds and microseconds of the
// rest; what lies below a microsecond is dropped.
nanobind::object NanosecondsToTimedelta(std::int64_t ns);
// Whether the object is a datetime.timedelta.
bool IsTimedelta(nanobind::handle object);

template <class E>
    requires std::is_enum_v<E>
nanobind::object ToPython(E value) {
    return nanobind::cast(value);
}

// A member of the enum, an int equal to a member's value, or a member name (ASCII case ignored;
// an unknown name is a ValueError).
template <class E>
    requires std::is_enum_v<E>
bool FromPython(nanobind::handle object, E& out) {
    if (std::string name; FromPython(object, name)) {
        out = EnumFromString<E>(name);
        return true;
    }
    if (nanobind::try_cast<E>(object, out, false)) return true;
    if (PyLong_Check(object.ptr()) && !PyBool_Check(object.ptr())) {
        nanobind::dict members = nanobind::borrow<nanobind::dict>(nanobind::type<E>().attr("__members__").attr("copy")());
        for (auto [name, member] : members) {
            if (member.attr("value").equal(object)) {
                out = nanobind::cast<E>(member);
                return true;
            }
        }
    }
    return false;
}

// --- registration ---------------------------------------------------------------------------------

// The Python type of the values of T, as help texts show it.
inline std::string PythonTypeText(const std::string*) { return "str"; }
inline std::string PythonTypeText(const std::optional<std::string>*) { return "str | None"; }
inline std::string PythonTypeText(const bool*) { return "bool"; }
inline std::string PythonTypeText(const std::optional<DurationMs>*) { return "datetime.timedelta | None"; }
inline std::string PythonTypeText(const std::optional<std::int32_t>*) { return "int | None"; }
inline std::string PythonTypeText(const std::optional<double>*) { return "float | None"; }
inline std::string PythonTypeText(const std::optional<float>*) { return "float | None"; }
inline std::string PythonTypeText(const std::optional<DurationSeconds>*) { return "datetime.timedelta | None"; }
inline std::string PythonTypeText(const std::optional<bool>*) { return "bool | None"; }
inline std::string PythonTypeText(const std::optional<std::filesystem::path>*) { return "pathlib.Path | None"; }
template <class Period>
std::string PythonTypeText(const std::optional<std::chrono::duration<std::int64_t, Period>>*) {
    return "datetime.timedelta | None";
}
template <class E>
    requires std::is_enum_v<E>
std::string PythonTypeText(const E*) {
    return nanobind::type_name(nanobind::type<E>()).c_str();
}

// A read-write Python property `name` whose getter reads a T through `get(self)` and whose
// setter converts the Python value to a T and hands it to `set(self, value)`; a value that does
// not convert tries the next overload.
template <class T, class Class, class... Options, class Get, class Set>
void DefConvertingProperty(nanobind::class_<Class, Options...>& cls, const char* name, Get get, Set set,
                           const nanobind::docstring& doc) {
    cls.def_prop_rw(
        name, [get](const Class& self) { return ToPython(get(self)); },
        [set](Class& self, nanobind::handle value) {
            T converted{};
            if (!FromPython(value, converted)) throw nanobind::next_overload();
            set(self, std::move(converted));
        },
        nanobind::arg("value").none(), Doc(doc, PythonTypeText(static_cast<const T*>(nullptr))));
}

// A read-write Python property `name` over the Property member of Class (or of a base of Class),
// documented by `doc`.
template <class Class, class... Options, class Owner, class T>
    requires std::is_base_of_v<Owner, Class>
void DefProperty(nanobind::class_<Class, Options...>& cls, const char* name, libvek::Property<T> Owner::*member,
                 const nanobind::docstring& doc = {}) {
    DefConvertingProperty<T>(
        cls, name, [member](const Class& self) -> const T& { return (self.*member).Get(); },
        [member](Class& self, T value) { (self.*member).Set(value); }, doc);
}

// A read-write Python property over one field of a table (client/field_table.hpp), named as the
// field, documented by `doc`. The setter converts the value, and the field's check then takes or
// refuses it.
template <class Class, class... Options, class Owner, class T>
    requires std::is_base_of_v<Owner, Class>
void DefField(nanobind::class_<Class, Options...>& cls, const libvek::Field<Owner, T>& field, const nanobind::docstring& doc = {}) {
    DefConvertingProperty<T>(
        cls, field.name.data(), [field](const Class& self) -> const T& { return field.Get(self); },
        [field](Class& self, T value) { field.Set(self, std::move(value)); }, doc);
}

// One property per field of the table, in table order; `docs` has the help texts of the fields
// that have one, by field name.
struct FieldDoc {
    std::string_view name;
    const nanobind::docstring* doc;
};
template <class Class, class... Options, class Fields>
void DefFields(nanobind::class_<Class, Options...>& cls, const Fields& fields, std::initializer_list<FieldDoc> docs = {}) {
    libvek::ForEachField(fields, [&](const auto& field) {
        const nanobind::docstring* doc = nullptr;
        for (const FieldDoc& entry : docs) {
            if (entry.name == field.name) doc = entry.doc;
        }
        DefField(cls, field, doc != nullptr ? *doc : nanobind::docstring{});
    });
}

}  // namespace orvane
