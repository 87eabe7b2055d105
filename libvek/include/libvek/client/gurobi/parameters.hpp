// libvek::GurobiClientParameters, the Gurobi parameters a user chooses for one client: one
// optional value per parameter of parameter_table.hpp, unset until the user sets it. Unset values
// are never passed to Gurobi, so the library's defaults apply, except that LogToConsole is 0 and
// Seed is drawn anew for every model unless the user chose them.
//
// Each value has a Property (client/property.hpp) over it, which the Python properties read and
// write through; a record's Properties always refer to its own values, so copies and moves build
// new ones and carry over only the values.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "libvek/client/gurobi/gurobi.hpp"
#include "libvek/client/gurobi/parameter_table.hpp"
#include "libvek/client/json.hpp"
#include "libvek/client/property.hpp"
#include "libvek/client/text_form.hpp"

namespace libvek {

// A parameter's name towards the Gurobi library and its Python (and JSON) name.
struct GurobiParameterName {
    std::string_view gurobi;
    std::string_view python;
};

// The value held for each kind of parameter.
namespace detail {
using GurobiParameterBool = std::optional<bool>;
using GurobiParameterInt = std::optional<std::int32_t>;
using GurobiParameterReal = std::optional<double>;
using GurobiParameterSeconds = std::optional<std::chrono::duration<double>>;
using GurobiParameterText = std::optional<std::string>;
using GurobiParameterPath = std::optional<std::filesystem::path>;
}  // namespace detail

namespace detail {
// The time limits (Seconds) refuse what Python cannot show as a datetime.timedelta: NaN
// (std::invalid_argument), an infinity or a value beyond timedelta's range (std::overflow_error).
inline constexpr double MinTimedeltaSeconds = -86399999913600.0;   // timedelta.min
inline constexpr double TimedeltaSecondsLimit = 86400000000000.0;  // just above timedelta.max
}  // namespace detail

class GurobiClientParameters {
public:
    // One access wrapper per parameter, named as the value, over this record's value.
    struct Properties {
#define LIBVEK_GUROBI_PARAMETER_PROPERTY(kind, gurobi_name, python_name) \
    Property<detail::GurobiParameter##kind> python_name;
        LIBVEK_GUROBI_PARAMETERS(LIBVEK_GUROBI_PARAMETER_PROPERTY)
#undef LIBVEK_GUROBI_PARAMETER_PROPERTY
    };
    Properties properties;

#define LIBVEK_GUROBI_PARAMETER_FIELD(kind, gurobi_name, python_name) detail::GurobiParameter##kind python_name;
    LIBVEK_GUROBI_PARAMETERS(LIBVEK_GUROBI_PARAMETER_FIELD)
#undef LIBVEK_GUROBI_PARAMETER_FIELD

    // Every parameter unset.
    GurobiClientParameters();
    // The values of `other`; the Properties are this record's own.
    GurobiClientParameters(const GurobiClientParameters& other);
    GurobiClientParameters(GurobiClientParameters&& other) noexcept;
    GurobiClientParameters& operator=(const GurobiClientParameters& other);
    GurobiClientParameters& operator=(GurobiClientParameters&& other) noexcept;
    ~GurobiClientParameters() = default;

    // Sets the chosen values in `env` (a model's own environment, right after the model was made),
    // in record order: LogToConsole first (0 when unset), every parameter that has a value, and
    // Seed (a fresh random number from 0 to 2000000000 when unset). Stops at the first value the
    // library refuses, with its gurobi::GurobiError; those before it stay set.
    void ApplyTo(gurobi::Gurobi& env) const;

    // Appends one member per parameter that has a value to `object` (a JSON object), keyed by its
    // Python name, in record order: booleans, integers and reals as such, time spans as seconds,
    // texts and paths as strings.
    void ToJson(libvek::json::writer::value& object) const;

    // Calls visitor(GurobiParameterName, member pointer) for every parameter, in record order.
    template <class Visitor>
    static void ForEachParameter(Visitor&& visitor) {
#define LIBVEK_GUROBI_PARAMETER_VISIT(kind, gurobi_name, python_name) \
    visitor(GurobiParameterName{#gurobi_name, #python_name}, &GurobiClientParameters::python_name);
        LIBVEK_GUROBI_PARAMETERS(LIBVEK_GUROBI_PARAMETER_VISIT)
#undef LIBVEK_GUROBI_PARAMETER_VISIT
    }

    // Calls visitor(GurobiParameterName, Property member pointer) for every parameter, in record
    // order.
    template <class Visitor>
    static void ForEachProperty(Visitor&& visitor) {
#define LIBVEK_GUROBI_PARAMETER_VISIT(kind, gurobi_name, python_name) \
    visitor(GurobiParameterName{#gurobi_name, #python_name}, &Properties::python_name);
        LIBVEK_GUROBI_PARAMETERS(LIBVEK_GUROBI_PARAMETER_VISIT)
#undef LIBVEK_GUROBI_PARAMETER_VISIT
    }

private:
    void BindProperties();
};

// The JSON object of the parameters that have a value (the text forms' source).
libvek::json::writer::value ToJson(const GurobiClientParameters& parameters);

// Every parameter's names, in record order.
inline constexpr std::array GurobiParameterNames{
#define LIBVEK_GUROBI_PARAMETER_NAME(kind, gurobi_name, python_name) GurobiParameterName{#gurobi_name, #python_name},
    LIBVEK_GUROBI_PARAMETERS(LIBVEK_GUROBI_PARAMETER_NAME)
#undef LIBVEK_GUROBI_PARAMETER_NAME
};

}  // namespace libvek

// "{}" the compact JSON text of the parameters that have a value, "{:p}" the pretty one.
template <>
struct fmt::formatter<libvek::GurobiClientParameters> : libvek::JsonTextFormatter<libvek::GurobiClientParameters> {};
