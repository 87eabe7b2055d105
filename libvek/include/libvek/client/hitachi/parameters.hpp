// The parameter part of every request of the Hitachi client: the machine type, the number of
// executions, the outputs the service is asked for and the temperature schedule; their JSON form
// and text forms; and what each machine type means for the grid and the coefficients.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "libvek/client/json.hpp"
#include "libvek/client/field_table.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/runtime/enum_names.hpp"

namespace libvek {

// Which members the service puts into its answer. Every field is unset unless the user set it.
struct HitachiClientParametersOutputs {
    std::optional<bool> energies;
    std::optional<bool> spins;
    std::optional<bool> execution_time;
    std::optional<std::int32_t> num_outputs;
    std::optional<bool> averaged_spins;
    std::optional<bool> averaged_energy;
};

// The annealing temperature schedule; sent as the request's "parameters" object.
struct HitachiClientParametersTemperature {
    std::optional<std::int32_t> temperature_num_steps;
    std::optional<std::int32_t> temperature_step_length;
    std::optional<double> temperature_initial;
    std::optional<double> temperature_target;
};

// Everything a request carries besides the problem. `type` has no check here: the Python setter
// refuses other machine types, and every use of the type checks it again.
struct HitachiClientParameters {
    enum class Type : std::int32_t { Type3 = 3, Type4 = 4, Type5 = 5 };

    HitachiClientParametersOutputs outputs;
    HitachiClientParametersTemperature parameters;
    Type type = Type::Type4;
    std::optional<std::int32_t> num_executions;
};

// The fields of the records in field order, by their JSON and Python names.
inline constexpr auto kHitachiOutputsFields = std::tuple{
    Field{"energies", &HitachiClientParametersOutputs::energies},
    Field{"spins", &HitachiClientParametersOutputs::spins},
    Field{"execution_time", &HitachiClientParametersOutputs::execution_time},
    Field{"num_outputs", &HitachiClientParametersOutputs::num_outputs},
    Field{"averaged_spins", &HitachiClientParametersOutputs::averaged_spins},
    Field{"averaged_energy", &HitachiClientParametersOutputs::averaged_energy},
};
inline constexpr auto kHitachiTemperatureFields = std::tuple{
    Field{"temperature_num_steps", &HitachiClientParametersTemperature::temperature_num_steps},
    Field{"temperature_step_length", &HitachiClientParametersTemperature::temperature_step_length},
    Field{"temperature_initial", &HitachiClientParametersTemperature::temperature_initial},
    Field{"temperature_target", &HitachiClientParametersTemperature::temperature_target},
};
// "type" is bound and written on its own (an int towards Python and JSON); "outputs" and
// "parameters" are the nested records.
inline constexpr auto kHitachiParametersFields = std::tuple{
    Field{"num_executions", &HitachiClientParameters::num_executions},
};

template <>
struct EnumNames<HitachiClientParameters::Type> {
    static constexpr std::string_view type_name = "Type";
    static constexpr std::array<std::pair<std::string_view, HitachiClientParameters::Type>, 3> members{{
        {"Type3", HitachiClientParameters::Type::Type3},
        {"Type4", HitachiClientParameters::Type::Type4},
        {"Type5", HitachiClientParameters::Type::Type5},
    }};
};

// What a machine type means for a request: the side of its square grid, the range its
// coefficients must lie in (bounds included) and whether they must be whole numbers.
struct HitachiMachine {
    std::uint32_t side;
    double lower;
    double upper;
    bool integral;
};

inline constexpr const char* kHitachiTypeNotSupported = "type {} is not supported.";

// The machine of a type number; std::invalid_argument "type {} is not supported." for a number
// other than 3, 4 and 5.
const HitachiMachine& HitachiMachineOf(std::int64_t type);

// The JSON objects of the records (found by the text formatters through ADL): members in field
// order, each only when set; the parameters record always writes "outputs", "parameters" and
// "type", and "num_executions" when set.
libvek::json::writer::value ToJson(const HitachiClientParametersOutputs& outputs);
libvek::json::writer::value ToJson(const HitachiClientParametersTemperature& temperature);
libvek::json::writer::value ToJson(const HitachiClientParameters& parameters);

}  // namespace libvek

template <>
struct fmt::formatter<libvek::HitachiClientParametersOutputs>
    : libvek::JsonTextFormatter<libvek::HitachiClientParametersOutputs> {};
template <>
struct fmt::formatter<libvek::HitachiClientParametersTemperature>
    : libvek::JsonTextFormatter<libvek::HitachiClientParametersTemperature> {};
template <>
struct fmt::formatter<libvek::HitachiClientParameters> : libvek::JsonTextFormatter<libvek::HitachiClientParameters> {};
// "{}" writes "Type4", "{:r}" "Type.Type4".
template <>
struct fmt::formatter<libvek::HitachiClientParameters::Type>
    : libvek::EnumTextFormatter<libvek::HitachiClientParameters::Type> {};
