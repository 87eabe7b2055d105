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

#include "libvek/client/json.hpp"
#include "libvek/client/property.hpp"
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
// The three times are microseconds. No value is checked: the sampler judges them. Copies bind
// their Properties to their own values and take over only the values.
class DWaveSamplerClientParameters {
public:
    Property<std::optional<std::vector<double>>> anneal_offsets;
    Property<std::optional<DWaveSchedule>> anneal_schedule;
    Property<std::optional<double>> annealing_time;
    Property<std::optional<DWaveSamplerClientAnswerMode>> answer_mode;
    Property<std::optional<bool>> auto_scale;
    Property<std::optional<bool>> fast_anneal;
    Property<std::optional<std::vector<double>>> flux_biases;
    Property<std::optional<bool>> flux_drift_compensation;
    Property<std::optional<DWaveSchedule>> h_gain_schedule;
    Property<std::optional<DWaveInitialState>> initial_state;
    Property<std::optional<std::string>> label;
    Property<std::optional<std::int32_t>> num_reads;
    Property<std::optional<double>> programming_thermalization;
    Property<std::optional<double>> readout_thermalization;
    Property<std::optional<bool>> reduce_intersample_correlation;
    Property<std::optional<bool>> reinitialize_state;

    DWaveSamplerClientParameters() { Bind(); }
    DWaveSamplerClientParameters(const DWaveSamplerClientParameters& other) : stored_(other.stored_) { Bind(); }
    DWaveSamplerClientParameters(DWaveSamplerClientParameters&& other) noexcept : stored_(std::move(other.stored_)) { Bind(); }
    DWaveSamplerClientParameters& operator=(const DWaveSamplerClientParameters& other) {
        stored_ = other.stored_;
        return *this;
    }
    DWaveSamplerClientParameters& operator=(DWaveSamplerClientParameters&& other) noexcept {
        stored_ = std::move(other.stored_);
        return *this;
    }

private:
    struct Stored {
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
    } stored_;
    void Bind();
};

// The parameters by their sampler keyword (also their JSON key and Python name), in the order
// in which they are sent and written: the one table of the keyword arguments, the JSON form and
// the Python properties.
inline constexpr auto kDWaveSamplerParameterFields = std::tuple{
    std::pair{"anneal_offsets", &DWaveSamplerClientParameters::anneal_offsets},
    std::pair{"anneal_schedule", &DWaveSamplerClientParameters::anneal_schedule},
    std::pair{"annealing_time", &DWaveSamplerClientParameters::annealing_time},
    std::pair{"answer_mode", &DWaveSamplerClientParameters::answer_mode},
    std::pair{"auto_scale", &DWaveSamplerClientParameters::auto_scale},
    std::pair{"fast_anneal", &DWaveSamplerClientParameters::fast_anneal},
    std::pair{"flux_biases", &DWaveSamplerClientParameters::flux_biases},
    std::pair{"flux_drift_compensation", &DWaveSamplerClientParameters::flux_drift_compensation},
    std::pair{"h_gain_schedule", &DWaveSamplerClientParameters::h_gain_schedule},
    std::pair{"initial_state", &DWaveSamplerClientParameters::initial_state},
    std::pair{"label", &DWaveSamplerClientParameters::label},
    std::pair{"num_reads", &DWaveSamplerClientParameters::num_reads},
    std::pair{"programming_thermalization", &DWaveSamplerClientParameters::programming_thermalization},
    std::pair{"readout_thermalization", &DWaveSamplerClientParameters::readout_thermalization},
    std::pair{"reduce_intersample_correlation", &DWaveSamplerClientParameters::reduce_intersample_correlation},
    std::pair{"reinitialize_state", &DWaveSamplerClientParameters::reinitialize_state},
};

namespace detail {

inline constexpr const char* kTimeLimitIsNaN = "time_limit must be a number of seconds, not NaN";
inline constexpr const char* kTimeLimitOutOfRange = "time_limit {} s is out of the range of datetime.timedelta";

// The seconds that a datetime.timedelta can hold: from its minimum of -999999999 days up to (not
// including) 1000000000 days.
inline constexpr double kTimedeltaMinSeconds = -86399999913600.0;
inline constexpr double kTimedeltaEndSeconds = 86400000000000.0;

// The validator of `time_limit`: NaN is refused with std::invalid_argument kTimeLimitIsNaN, an
// infinity or a value outside the timedelta range with std::overflow_error kTimeLimitOutOfRange;
// a refused value leaves the stored one as it was.
void CheckTimeLimit(double seconds);

}  // namespace detail

namespace dwave {

// The parameters of both Leap hybrid clients: a label for the problem and the solver's time
// limit in seconds, which must have a datetime.timedelta form (Python reads it as one).
class LeapHybridParameters {
public:
    Property<std::optional<std::string>> label;
    Property<std::optional<double>> time_limit;

    LeapHybridParameters() { Bind(); }
    LeapHybridParameters(const LeapHybridParameters& other) : stored_(other.stored_) { Bind(); }
    LeapHybridParameters(LeapHybridParameters&& other) noexcept : stored_(std::move(other.stored_)) { Bind(); }
    LeapHybridParameters& operator=(const LeapHybridParameters& other) {
        stored_ = other.stored_;
        return *this;
    }
    LeapHybridParameters& operator=(LeapHybridParameters&& other) noexcept {
        stored_ = std::move(other.stored_);
        return *this;
    }

private:
    struct Stored {
        std::optional<std::string> label;
        std::optional<double> time_limit;
    } stored_;
    void Bind();
};

}  // namespace dwave

// Two types of their own with one shape, so that nothing converts between the clients' records.
class LeapHybridSamplerClientParameters : public dwave::LeapHybridParameters {};
class LeapHybridCQMSamplerClientParameters : public dwave::LeapHybridParameters {};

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
