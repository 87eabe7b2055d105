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
#include "libvek/client/property.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/runtime/enum_names.hpp"

namespace libvek {

// Which members the service puts into its answer. Every field is unset unless the user set it.
// Copies bind their accessors to their own storage and take over only the values.
class HitachiClientParametersOutputs {
public:
    Property<std::optional<bool>> energies;
    Property<std::optional<bool>> spins;
    Property<std::optional<bool>> execution_time;
    Property<std::optional<std::int32_t>> num_outputs;
    Property<std::optional<bool>> averaged_spins;
    Property<std::optional<bool>> averaged_energy;

    HitachiClientParametersOutputs() { Bind(); }
    HitachiClientParametersOutputs(const HitachiClientParametersOutputs& other) : stored_(other.stored_) { Bind(); }
    HitachiClientParametersOutputs& operator=(const HitachiClientParametersOutputs& other) {
        stored_ = other.stored_;
        return *this;
    }

private:
    struct Stored {
        std::optional<bool> energies;
        std::optional<bool> spins;
        std::optional<bool> execution_time;
        std::optional<std::int32_t> num_outputs;
        std::optional<bool> averaged_spins;
        std::optional<bool> averaged_energy;
    } stored_;
    void Bind();
};

// The annealing temperature schedule; sent as the request's "parameters" object.
class HitachiClientParametersTemperature {
public:
    Property<std::optional<std::int32_t>> temperature_num_steps;
    Property<std::optional<std::int32_t>> temperature_step_length;
    Property<std::optional<double>> temperature_initial;
    Property<std::optional<double>> temperature_target;

    HitachiClientParametersTemperature() { Bind(); }
    HitachiClientParametersTemperature(const HitachiClientParametersTemperature& other) : stored_(other.stored_) { Bind(); }
    HitachiClientParametersTemperature& operator=(const HitachiClientParametersTemperature& other) {
        stored_ = other.stored_;
        return *this;
    }

private:
    struct Stored {
        std::optional<std::int32_t> temperature_num_steps;
        std::optional<std::int32_t> temperature_step_length;
        std::optional<double> temperature_initial;
        std::optional<double> temperature_target;
    } stored_;
    void Bind();
};

// Everything a request carries besides the problem. `type` has no validator here: the Python
// setter refuses other machine types, and every use of the type checks it again.
class HitachiClientParameters {
public:
    enum class Type : std::int32_t { Type3 = 3, Type4 = 4, Type5 = 5 };

    HitachiClientParametersOutputs outputs;
    HitachiClientParametersTemperature parameters;
    Property<Type> type;
    Property<std::optional<std::int32_t>> num_executions;

    HitachiClientParameters() { Bind(); }
    HitachiClientParameters(const HitachiClientParameters& other)
        : outputs(other.outputs), parameters(other.parameters), stored_(other.stored_) {
        Bind();
    }
    HitachiClientParameters& operator=(const HitachiClientParameters& other) {
        outputs = other.outputs;
        parameters = other.parameters;
        stored_ = other.stored_;
        return *this;
    }

private:
    struct Stored {
        Type type = Type::Type4;
        std::optional<std::int32_t> num_executions;
    } stored_;
    void Bind();
};

// The optional fields of the nested records in field order, by their JSON and Python names: the
// one table from which their JSON is written and their Python properties are made.
inline constexpr auto kHitachiOutputsFields = std::tuple{
    std::pair{"energies", &HitachiClientParametersOutputs::energies},
    std::pair{"spins", &HitachiClientParametersOutputs::spins},
    std::pair{"execution_time", &HitachiClientParametersOutputs::execution_time},
    std::pair{"num_outputs", &HitachiClientParametersOutputs::num_outputs},
    std::pair{"averaged_spins", &HitachiClientParametersOutputs::averaged_spins},
    std::pair{"averaged_energy", &HitachiClientParametersOutputs::averaged_energy},
};
inline constexpr auto kHitachiTemperatureFields = std::tuple{
    std::pair{"temperature_num_steps", &HitachiClientParametersTemperature::temperature_num_steps},
    std::pair{"temperature_step_length", &HitachiClientParametersTemperature::temperature_step_length},
    std::pair{"temperature_initial", &HitachiClientParametersTemperature::temperature_initial},
    std::pair{"temperature_target", &HitachiClientParametersTemperature::temperature_target},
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
