// FujitsuDA4ClientParameters: the solver parameters that a Digital Annealer client sends with
// every request. Each is optional (unset: not sent). Fourteen of them are attributes that Python
// sets, thirteen with a range check; the configurations and the one-hot group sizes are filled
// only in the copy that a request carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "libvek/client/field_table.hpp"
#include "libvek/client/json.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/model/ordered_map.hpp"

namespace libvek {

// Variable names to fixed or guided values, in insertion order.
using FujitsuDA4ClientConfig = detail::OrderedMap<std::string, bool>;

// The attributes first, then the values that only a request's copy fills.
struct FujitsuDA4ClientParameters {
    std::optional<std::chrono::seconds> time_limit_sec;
    std::optional<double> target_energy;
    std::optional<std::int64_t> num_run;
    std::optional<std::int64_t> num_group;
    std::optional<std::int64_t> num_output_solution;
    std::optional<std::int64_t> gs_level;
    std::optional<std::int64_t> gs_cutoff;
    std::optional<std::int64_t> one_hot_level;
    std::optional<std::int64_t> one_hot_cutoff;
    std::optional<std::int64_t> internal_penalty;
    std::optional<std::int64_t> penalty_auto_mode;
    std::optional<std::int64_t> penalty_coef;
    std::optional<std::int64_t> penalty_inc_rate;
    std::optional<std::int64_t> max_penalty_coef;
    std::optional<FujitsuDA4ClientConfig> guidance_config;
    std::optional<FujitsuDA4ClientConfig> fixed_config;
    std::optional<std::vector<std::uint32_t>> one_way_one_hot_groups;
    std::optional<std::vector<std::uint32_t>> two_way_one_hot_groups;
};

namespace detail {

inline constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

inline std::int64_t RangeCount(std::int64_t x) { return x; }
inline std::int64_t RangeCount(std::chrono::seconds x) { return x.count(); }

// The check of a ranged parameter: a present value outside [lowest, highest] is refused with
// std::invalid_argument "{name} must be in [{lowest}, {highest}]"; absence is taken.
template <std::int64_t lowest, std::int64_t highest, class T>
void CheckInRange(std::string_view name, const std::optional<T>& value) {
    if (value && (RangeCount(*value) < lowest || RangeCount(*value) > highest)) {
        throw std::invalid_argument(fmt::format("{} must be in [{}, {}]", name, lowest, highest));
    }
}

}  // namespace detail

// The attributes that Python sets, in their order and that of the JSON form (time_limit_sec as
// whole seconds); every one but target_energy has a range. The configurations and groups are not
// part of it.
inline constexpr auto kFujitsuParametersFields = std::tuple{
    Field{"time_limit_sec", &FujitsuDA4ClientParameters::time_limit_sec, detail::CheckInRange<1, 3600, std::chrono::seconds>},
    Field{"target_energy", &FujitsuDA4ClientParameters::target_energy},
    Field{"num_run", &FujitsuDA4ClientParameters::num_run, detail::CheckInRange<1, 1024, std::int64_t>},
    Field{"num_group", &FujitsuDA4ClientParameters::num_group, detail::CheckInRange<1, 16, std::int64_t>},
    Field{"num_output_solution", &FujitsuDA4ClientParameters::num_output_solution, detail::CheckInRange<1, 1024, std::int64_t>},
    Field{"gs_level", &FujitsuDA4ClientParameters::gs_level, detail::CheckInRange<0, 100, std::int64_t>},
    Field{"gs_cutoff", &FujitsuDA4ClientParameters::gs_cutoff, detail::CheckInRange<0, 1000000, std::int64_t>},
    Field{"one_hot_level", &FujitsuDA4ClientParameters::one_hot_level, detail::CheckInRange<0, 100, std::int64_t>},
    Field{"one_hot_cutoff", &FujitsuDA4ClientParameters::one_hot_cutoff, detail::CheckInRange<0, 1000000, std::int64_t>},
    Field{"internal_penalty", &FujitsuDA4ClientParameters::internal_penalty, detail::CheckInRange<0, 1, std::int64_t>},
    Field{"penalty_auto_mode", &FujitsuDA4ClientParameters::penalty_auto_mode, detail::CheckInRange<0, 10000, std::int64_t>},
    Field{"penalty_coef", &FujitsuDA4ClientParameters::penalty_coef, detail::CheckInRange<1, detail::kInt64Max, std::int64_t>},
    Field{"penalty_inc_rate", &FujitsuDA4ClientParameters::penalty_inc_rate, detail::CheckInRange<100, 200, std::int64_t>},
    Field{"max_penalty_coef", &FujitsuDA4ClientParameters::max_penalty_coef, detail::CheckInRange<0, detail::kInt64Max, std::int64_t>},
};

libvek::json::writer::value ToJson(const FujitsuDA4ClientParameters& parameters);

}  // namespace libvek

template <>
struct fmt::formatter<libvek::FujitsuDA4ClientParameters> : libvek::JsonTextFormatter<libvek::FujitsuDA4ClientParameters> {};
