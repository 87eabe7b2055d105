// GurobiClient.Parameters: one read-write property per Gurobi parameter, over the record's
// field table, and the text forms of the record.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/gurobi/bindings.hpp"
#include "client/property_binding.hpp"
#include "client/text_forms.hpp"
#include "docstring.hpp"

namespace nb = nanobind;

namespace orvane {
namespace {

using libvek::GurobiClientParameters;
using Seconds = std::chrono::duration<double>;

// Conversions of the six kinds of parameter values. Each FromPython form returns false, and
// changes nothing, for an object it does not take; the binding then raises TypeError.

bool ParameterFromPython(nb::handle object, std::optional<bool>& out) { return FromPython(object, out); }

// An int (bool included) or an object with __index__, within 32 bits.
bool ParameterFromPython(nb::handle object, std::optional<std::int32_t>& out) {
    if (object.is_none()) {
        out.reset();
        return true;
    }
    if (!PyIndex_Check(object.ptr())) return false;
    PyObject* index = PyNumber_Index(object.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        return false;
    }
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (x == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (overflow != 0 || x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max()) return false;
    out = static_cast<std::int32_t>(x);
    return true;
}

// What Python's float conversion takes: float, int, bool, __float__, __index__; None clears.
bool ParameterFromPython(nb::handle object, std::optional<double>& out) { return FromPython(object, out); }

// A float or other number of seconds, or a datetime.timedelta.
bool ParameterFromPython(nb::handle object, std::optional<Seconds>& out) {
    if (!object.is_none() && IsTimedelta(object)) {
        const double days = nb::cast<double>(object.attr("days"));
        const double seconds = nb::cast<double>(object.attr("seconds"));
        const double microseconds = nb::cast<double>(object.attr("microseconds"));
        out = Seconds(((days * 86400 + seconds) * 1000000 + microseconds) / 1000000);
        return true;
    }
    std::optional<double> seconds;
    if (!ParameterFromPython(object, seconds)) return false;
    out = seconds ? std::optional<Seconds>(*seconds) : std::nullopt;
    return true;
}

bool ParameterFromPython(nb::handle object, std::optional<std::string>& out) { return FromPython(object, out); }

// A path of str, bytes or os.PathLike; one with a NUL character is no path.
bool ParameterFromPython(nb::handle object, std::optional<std::filesystem::path>& out) {
    std::optional<std::filesystem::path> path;
    if (!FromPython(object, path)) return false;
    if (path && path->native().find('\0') != std::string::npos) return false;
    out = std::move(path);
    return true;
}

nb::object ParameterToPython(const std::optional<bool>& value) { return ToPython(value); }
nb::object ParameterToPython(const std::optional<std::int32_t>& value) { return ToPython(value); }
nb::object ParameterToPython(const std::optional<double>& value) { return ToPython(value); }
nb::object ParameterToPython(const std::optional<Seconds>& value) {
    return value ? SecondsToTimedelta(value->count()) : nb::none();
}
nb::object ParameterToPython(const std::optional<std::string>& value) { return ToPython(value); }
nb::object ParameterToPython(const std::optional<std::filesystem::path>& value) { return ToPython(value); }

const char* ParameterTypeText(const std::optional<bool>*) { return "bool | None"; }
const char* ParameterTypeText(const std::optional<std::int32_t>*) { return "int | None"; }
const char* ParameterTypeText(const std::optional<double>*) { return "float | None"; }
const char* ParameterTypeText(const std::optional<Seconds>*) { return "datetime.timedelta | None"; }
const char* ParameterTypeText(const std::optional<std::string>*) { return "str | None"; }
const char* ParameterTypeText(const std::optional<std::filesystem::path>*) { return "pathlib.Path | None"; }

template <class T>
void DefParameter(nb::class_<GurobiClientParameters>& cls, const libvek::GurobiParameterField<T>& field) {
    // The names come from the parameter table's string literals, so they end in a NUL.
    cls.def_prop_rw(
        field.name.data(), [field](const GurobiClientParameters& self) { return ParameterToPython(field.Get(self)); },
        [field](GurobiClientParameters& self, nb::handle value) {
            T converted{};
            if (!ParameterFromPython(value, converted)) throw nb::next_overload();
            field.Set(self, std::move(converted));
        },
        nb::arg("value").none(), Doc(nb::docstring{}, ParameterTypeText(static_cast<const T*>(nullptr))));
}

}  // namespace

void BindGurobiParameters(nb::class_<GurobiClientParameters>& cls) {
    libvek::ForEachField(libvek::kGurobiParameterFields, [&](const auto& field) { DefParameter(cls, field); });
    DefJsonTextForms(cls, "GurobiClient.Parameters");
}

}  // namespace orvane
