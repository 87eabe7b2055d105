// libvek::GurobiClientParameters, the Gurobi parameters a user chooses for one client: one
// optional value per parameter of parameter_table.hpp, unset until the user sets it. Unset values
// are never passed to Gurobi, so the library's defaults apply, except that LogToConsole is 0 and
// Seed is drawn anew for every model unless the user chose them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "libvek/client/gurobi/gurobi.hpp"
#include "libvek/client/gurobi/parameter_table.hpp"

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

class GurobiClientParameters {
public:
#define LIBVEK_GUROBI_PARAMETER_FIELD(kind, gurobi_name, python_name) detail::GurobiParameter##kind python_name;
    LIBVEK_GUROBI_PARAMETERS(LIBVEK_GUROBI_PARAMETER_FIELD)
#undef LIBVEK_GUROBI_PARAMETER_FIELD

    // Sets the chosen values in `env` (a model's own environment, right after the model was made),
    // in record order: LogToConsole first (0 when unset), every parameter that has a value, and
    // Seed (a fresh random number from 0 to 2000000000 when unset). Stops at the first value the
    // library refuses, with its gurobi::GurobiError; those before it stay set.
    void ApplyTo(gurobi::Gurobi& env) const;

    // Calls visitor(GurobiParameterName, member pointer) for every parameter, in record order.
    template <class Visitor>
    static void ForEachParameter(Visitor&& visitor) {
#define LIBVEK_GUROBI_PARAMETER_VISIT(kind, gurobi_name, python_name) \
    visitor(GurobiParameterName{#gurobi_name, #python_name}, &GurobiClientParameters::python_name);
        LIBVEK_GUROBI_PARAMETERS(LIBVEK_GUROBI_PARAMETER_VISIT)
#undef LIBVEK_GUROBI_PARAMETER_VISIT
    }
};

// Every parameter's names, in record order.
inline constexpr std::array GurobiParameterNames{
#define LIBVEK_GUROBI_PARAMETER_NAME(kind, gurobi_name, python_name) GurobiParameterName{#gurobi_name, #python_name},
    LIBVEK_GUROBI_PARAMETERS(LIBVEK_GUROBI_PARAMETER_NAME)
#undef LIBVEK_GUROBI_PARAMETER_NAME
};

}  // namespace libvek
