// The answer of the Hitachi annealing service: the outer record with the service's status, and
// the nested record with the spin configurations, energies and execution time. Their reading from
// the answer's JSON, the JSON of their text forms, and the solve chain's reading of the spins as
// physical samples.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "libvek/client/hitachi/parameters.hpp"
#include "libvek/client/json.hpp"
#include "libvek/client/json_conversions.hpp"
#include "libvek/client/text_form.hpp"

namespace libvek {

// One spin of a configuration: the column x and row y of its grid cell, and its value (+1 or -1
// as the service sends it, kept as read).
using HitachiSpin = std::tuple<std::uint32_t, std::uint32_t, std::int8_t>;
// One averaged spin: the cell and the average of its values.
using HitachiAveragedSpin = std::tuple<std::uint32_t, std::uint32_t, float>;

struct HitachiClientResultResult {
    std::chrono::nanoseconds execution_time{0};
    std::vector<double> energies;
    std::vector<std::vector<HitachiSpin>> spins;
    std::optional<double> averaged_energy;
    std::optional<std::vector<HitachiAveragedSpin>> averaged_spins;
};

struct HitachiClientResult {
    std::int32_t status = 0;
    std::optional<std::string> message;
    std::string job_id;
    HitachiClientResultResult result;
    // Set by the client, never read from the answer: the wall-clock time of the exchange, and the
    // machine type the request was written for (which places the spins on the grid).
    double response_time = 0.0;  // milliseconds
    HitachiClientParameters::Type type = HitachiClientParameters::Type::Type4;
};

// The JSON of the text forms: "execution_time", "energies", "spins", then the averaged members
// when set; the outer record "status", "message" when set, "job_id", "result".
libvek::json::writer::value ToJson(const HitachiClientResultResult& result);
libvek::json::writer::value ToJson(const HitachiClientResult& result);

namespace detail {

inline constexpr const char* kHitachiTooManySpins =
    "the length of spin array in response too large; expected length is <= {}, actual {}";
inline constexpr const char* kHitachiSpinOutsideGrid =
    "one of the spin exceeded client limit; expected spin is 0 <= x < {}, 0 <= y < {}, actual x: {} y: {}";
inline constexpr const char* kHitachiIndexOutOfRange = "converted index is out of range;expected range : 0<= index < {}, actual {}";

// The execution time of an answer in milliseconds.
inline double HitachiExecutionTimeMs(const HitachiClientResult& answer) noexcept {
    return static_cast<double>(answer.result.execution_time.count()) / 1e6;
}

}  // namespace detail

// The physical samples of one answer to a request for a polynomial of `node_count` physical
// variables: one row of `node_count` values per spin configuration, in order, each spin (x, y)
// written at y * side + x of the answer's machine grid and every other entry NaN (a later spin on
// a cell overwrites an earlier one); an answer without configurations gives no row. Fails with
// std::invalid_argument for an unknown machine type, and with std::runtime_error
// kHitachiTooManySpins, kHitachiSpinOutsideGrid or kHitachiIndexOutOfRange.
std::vector<std::vector<double>> HitachiPhysicalSamples(const HitachiClientResult& answer, std::uint32_t node_count);

}  // namespace libvek

namespace libvek::json {

template <>
struct type_name_of<libvek::HitachiClientResultResult> {
    static constexpr std::string_view get() { return "libvek::HitachiClientResultResult"; }
};
template <>
struct type_name_of<libvek::HitachiClientResult> {
    static constexpr std::string_view get() { return "libvek::HitachiClientResult"; }
};

namespace reader {

// The readers of the answer: an object whose known members (compared in full, a later duplicate
// winning) are read by their types, JSON null refused for every one; other members are skipped
// and missing ones keep their defaults. `response_time` and `type` are left at their defaults.
template <>
struct converter<libvek::HitachiClientResultResult> {
    static libvek::HitachiClientResultResult get(const value& v);
};
template <>
struct converter<libvek::HitachiClientResult> {
    static libvek::HitachiClientResult get(const value& v);
};

}  // namespace reader
}  // namespace libvek::json

template <>
struct fmt::formatter<libvek::HitachiClientResultResult> : libvek::ResultTextFormatter<libvek::HitachiClientResultResult> {};
template <>
struct fmt::formatter<libvek::HitachiClientResult> : libvek::ResultTextFormatter<libvek::HitachiClientResult> {};
