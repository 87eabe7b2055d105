// FujitsuDA4ClientParameters: the solver parameters that a Digital Annealer client sends with
// every request. Each is optional (unset: not sent). Fourteen of them are attributes that Python
// sets, thirteen with a range check; the configurations and the one-hot group sizes are filled
// only in the copy that a request carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libvek/client/json.hpp"
#include "libvek/client/property.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/model/ordered_map.hpp"

namespace libvek {

// Variable names to fixed or guided values, in insertion order.
using FujitsuDA4ClientConfig = detail::OrderedMap<std::string, bool>;

// Invariant: every Property points into `storage` of the same object; a copy or move binds new
// Properties to its own storage and then copies or moves the values only.
class FujitsuDA4ClientParameters {
public:
    struct Storage {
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

    // Refuse a present value outside their inclusive range with std::invalid_argument
    // "{name} must be in [{lo}, {hi}]", keeping the old value; None clears.
    Property<std::optional<std::chrono::seconds>> time_limit_sec;
    Property<std::optional<double>> target_energy;  // no check
    Property<std::optional<std::int64_t>> num_run;
    Property<std::optional<std::int64_t>> num_group;
    Property<std::optional<std::int64_t>> num_output_solution;
    Property<std::optional<std::int64_t>> gs_level;
    Property<std::optional<std::int64_t>> gs_cutoff;
    Property<std::optional<std::int64_t>> one_hot_level;
    Property<std::optional<std::int64_t>> one_hot_cutoff;
    Property<std::optional<std::int64_t>> internal_penalty;
    Property<std::optional<std::int64_t>> penalty_auto_mode;
    Property<std::optional<std::int64_t>> penalty_coef;
    Property<std::optional<std::int64_t>> penalty_inc_rate;
    Property<std::optional<std::int64_t>> max_penalty_coef;
    Storage storage;

    FujitsuDA4ClientParameters() { Bind(); }
    FujitsuDA4ClientParameters(const FujitsuDA4ClientParameters& other) : storage(other.storage) { Bind(); }
    FujitsuDA4ClientParameters(FujitsuDA4ClientParameters&& other) : storage(std::move(other.storage)) { Bind(); }
    FujitsuDA4ClientParameters& operator=(const FujitsuDA4ClientParameters& other) {
        storage = other.storage;
        return *this;
    }
    FujitsuDA4ClientParameters& operator=(FujitsuDA4ClientParameters&& other) noexcept {
        storage = std::move(other.storage);
        return *this;
    }

private:
    void Bind();
};

namespace detail {

// Adds the members of the parameters' JSON form to `object`: one per attribute that is set, in
// the attributes' order, time_limit_sec as whole seconds. The configurations and groups are not
// part of it.
void AddParametersToJson(libvek::json::writer::value& object, const FujitsuDA4ClientParameters& parameters);

}  // namespace detail

libvek::json::writer::value ToJson(const FujitsuDA4ClientParameters& parameters);

}  // namespace libvek

template <>
struct fmt::formatter<libvek::FujitsuDA4ClientParameters> : libvek::JsonTextFormatter<libvek::FujitsuDA4ClientParameters> {};
