// The parameter records of the D-Wave clients: the sixteen sampling parameters of the QPU client
// with its answer mode, and the `label` and `time_limit` of the two Leap hybrid clients; their
// JSON form and text forms. Every parameter is optional: an unset one is neither sent nor written.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libvek/client/field_table.hpp"
#include "libvek/client/json.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/runtime/enum_names.hpp"

namespace libvek {

enum class DWaveSamplerClientAnswerMode : std::int32_t { histogram = 0, raw = 1 };

template <>
struct EnumNames<DWaveSamplerClientAnswerMode> {
    static constexpr std::string_view type_name = "DWaveSamplerClientAnswerMode";
    static constexpr std::array<std::pair<std::string_view, DWaveSamplerClientAnswerMode>, 2> members{{
        {"histogram", DWaveSamplerClientAnswerMode::histogram},
        {"raw", DWaveSamplerClientAnswerMode::raw},
    }};
};

// An anneal or gain schedule: (time in microseconds, value) points.
using DWaveSchedule = std::vector<std::pair<double, double>>;
// Qubit id to its initial value, in ascending id order.
using DWaveInitialState = std::map<std::int32_t, std::int32_t>;

// The QPU sampling parameters, in the alphabetical order in which they are sent and written.
// The three times are microseconds. No value is checked: the sampler judges them.
struct DWaveSamplerClientParameters {
    std::optional<std::vector<double>> anneal_offsets;
    std::optional<DWaveSchedule> anneal_schedule;
    std::optional<double> annealing_time;
    std::optional<DWaveSamplerClientAnswerMode> answer_mode;
    std::optional<bool> auto_scale;
    std::optional<bool> fast_anneal;
    std::optional<std::vector<double>> flux_biases;
    std::optional<bool> flux_drift_compensation;
    std::optional<DWaveSchedule> h_gain_schedule;
    std::optional<DWaveInitialState> initial_state;
    std::optional<std::string> label;
    std::optional<std::int32_t> num_reads;
    std::optional<double> programming_thermalization;
    std::optional<double> readout_thermalization;
    std::optional<bool> reduce_intersample_correlation;
    std::optional<bool> reinitialize_state;
};

// The parameters by their sampler keyword (also their JSON key and Python name), in the order
// in which they are sent and written: the one table of the keyword arguments, the JSON form and
// the Python properties.
inline constexpr auto kDWaveSamplerParameterFields = std::tuple{
    Field{"anneal_offsets", &DWaveSamplerClientParameters::anneal_offsets},
    Field{"anneal_schedule", &DWaveSamplerClientParameters::anneal_schedule},
    Field{"annealing_time", &DWaveSamplerClientParameters::annealing_time},
    Field{"answer_mode", &DWaveSamplerClientParameters::answer_mode},
    Field{"auto_scale", &DWaveSamplerClientParameters::auto_scale},
    Field{"fast_anneal", &DWaveSamplerClientParameters::fast_anneal},
    Field{"flux_biases", &DWaveSamplerClientParameters::flux_biases},
    Field{"flux_drift_compensation", &DWaveSamplerClientParameters::flux_drift_compensation},
    Field{"h_gain_schedule", &DWaveSamplerClientParameters::h_gain_schedule},
    Field{"initial_state", &DWaveSamplerClientParameters::initial_state},
    Field{"label", &DWaveSamplerClientParameters::label},
    Field{"num_reads", &DWaveSamplerClientParameters::num_reads},
    Field{"programming_thermalization", &DWaveSamplerClientParameters::programming_thermalization},
    Field{"readout_thermalization", &DWaveSamplerClientParameters::readout_thermalization},
    Field{"reduce_intersample_correlation", &DWaveSamplerClientParameters::reduce_intersample_correlation},
    Field{"reinitialize_state", &DWaveSamplerClientParameters::reinitialize_state},
};

namespace detail {

inline constexpr const char* kTimeLimitIsNaN = "time_limit must be a number of seconds, not NaN";
inline constexpr const char* kTimeLimitOutOfRange = "time_limit {} s is out of the range of datetime.timedelta";

// The seconds that a datetime.timedelta can hold: from its minimum of -999999999 days up to (not
// including) 1000000000 days.
inline constexpr double kTimedeltaMinSeconds = -86399999913600.0;
inline constexpr double kTimedeltaEndSeconds = 86400000000000.0;

// The check of `time_limit`: NaN is refused with std::invalid_argument kTimeLimitIsNaN, an
// infinity or a value outside the timedelta range with std::overflow_error kTimeLimitOutOfRange;
// absence is taken.
void CheckTimeLimit(std::string_view name, const std::optional<double>& seconds);

}  // namespace detail

namespace dwave {

// The parameters of both Leap hybrid clients: a label for the problem and the solver's time
// limit in seconds, which must have a datetime.timedelta form (Python reads it as one).
struct LeapHybridParameters {
    std::optional<std::string> label;
    std::optional<double> time_limit;
};

inline constexpr Field kLeapHybridLabelField{"label", &LeapHybridParameters::label};
inline constexpr Field kLeapHybridTimeLimitField{"time_limit", &LeapHybridParameters::time_limit, detail::CheckTimeLimit};

// The fields in the order in which they are sent and written.
inline constexpr auto kLeapHybridParameterFields = std::tuple{kLeapHybridLabelField, kLeapHybridTimeLimitField};

}  // namespace dwave

// Two types of their own with one shape, so that nothing converts between the clients' records.
struct LeapHybridSamplerClientParameters : dwave::LeapHybridParameters {};
struct LeapHybridCQMSamplerClientParameters : dwave::LeapHybridParameters {};

// The JSON objects of the records (the text forms and the clients' "parameters" member): one
// member per set parameter, in the order above; the initial state as an object of decimal keys.
libvek::json::writer::value ToJson(const DWaveSamplerClientParameters& parameters);
libvek::json::writer::value ToJson(const dwave::LeapHybridParameters& parameters);

}  // namespace libvek

template <>
struct fmt::formatter<libvek::DWaveSamplerClientParameters>
    : libvek::JsonTextFormatter<libvek::DWaveSamplerClientParameters> {};
template <>
struct fmt::formatter<libvek::LeapHybridSamplerClientParameters>
    : libvek::JsonTextFormatter<libvek::LeapHybridSamplerClientParameters> {};
template <>
struct fmt::formatter<libvek::LeapHybridCQMSamplerClientParameters>
    : libvek::JsonTextFormatter<libvek::LeapHybridCQMSamplerClientParameters> {};
// "{}" writes "raw", "{:r}" "DWaveSamplerClientAnswerMode.raw".
template <>
struct fmt::formatter<libvek::DWaveSamplerClientAnswerMode>
    : libvek::EnumTextFormatter<libvek::DWaveSamplerClientAnswerMode> {};
