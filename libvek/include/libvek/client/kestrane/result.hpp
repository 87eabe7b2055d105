// The records of the Kestrane service's answer to a solve: the result with its spins, energies and
// feasibilities, the engine's times and the parameters it ran with. Each is read from JSON by the
// rules of the JSON layer (exact keys, unknown members ignored, missing ones left at their
// defaults) with its lenient conversions of numbers and flags, and shows itself as JSON text ("{}"
// compact, "{:p}" pretty).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/container/vector.hpp>
#include <fmt/format.h>

#include "libvek/client/client_json.hpp"
#include "libvek/client/json.hpp"
#include "libvek/client/json_conversions.hpp"
#include "libvek/client/service_protocol.hpp"
#include "libvek/client/text_form.hpp"

namespace libvek {

struct KestraneClientResultExecutionTime {
    DurationMs annealing_time{};
    DurationMs queue_time{};
    DurationMs cpu_time{};
    // One per solution, as the solve driver assigns them (see the solve chain).
    std::vector<DurationMs> time_stamps;
};

struct KestraneClientResultExecutionParameters {
    std::int32_t num_gpus = 0;
    std::chrono::milliseconds timeout{};
    std::int32_t num_iterations = 0;
    bool penalty_calibration = false;
    std::vector<double> penalty_multipliers;
    std::string version;
};

// The answer to one solve.
struct KestraneClientResult {
    KestraneClientResultExecutionTime execution_time;
    std::vector<double> energies;
    // One array per solution: element j is the value of variable j of the request.
    std::vector<std::vector<std::int8_t>> spins;
    // One byte per flag, not bit-packed, so Python can see it as a bool array.
    boost::container::vector<bool> feasibilities;
    KestraneClientResultExecutionParameters execution_parameters;
    std::string message;
    // Not read from the answer. Whether the engine sorted the solutions, which decides the order
    // of their time stamps; the client sets it from the request's `sort` switch when that is set.
    bool sorted = true;
    // Measured by the client: from just before the request (or the job submission) to the answer.
    DurationMs response_time{};
};

// The answer to GET /health, the state of an asynchronous job and the answer to a job submission,
// as the maker's services share them.
using KestraneClientHealth = ServiceHealth;
using KestraneClientJobStatus = ServiceJobStatus;
using KestraneClientJob = ServiceJob;

// The JSON objects of the text forms.
libvek::json::writer::value ToJson(const KestraneClientResultExecutionTime& time);
libvek::json::writer::value ToJson(const KestraneClientResultExecutionParameters& parameters);
libvek::json::writer::value ToJson(const KestraneClientResult& result);

}  // namespace libvek

template <>
struct libvek::json::type_name_of<std::chrono::milliseconds> : libvek::json::type_name_of<std::chrono::milliseconds::rep> {};

namespace libvek::json::reader {

// Whole milliseconds, read as their count.
template <>
struct lenient_converter<std::chrono::milliseconds> {
    static std::chrono::milliseconds get(const value& v) {
        return std::chrono::milliseconds(lenient_converter<std::chrono::milliseconds::rep>::get(v));
    }
};

}  // namespace libvek::json::reader

template <>
struct libvek::json::record_traits<libvek::KestraneClientResultExecutionTime> {
    using R = libvek::KestraneClientResultExecutionTime;
    static constexpr std::string_view name = "libvek::KestraneClientResultExecutionTime";
    static constexpr bool lenient = true;
    static constexpr auto fields = std::tuple{field{"annealing_time", &R::annealing_time}, field{"queue_time", &R::queue_time},
                                              field{"cpu_time", &R::cpu_time}, field{"time_stamps", &R::time_stamps}};
};

template <>
struct libvek::json::record_traits<libvek::KestraneClientResultExecutionParameters> {
    using R = libvek::KestraneClientResultExecutionParameters;
    static constexpr std::string_view name = "libvek::KestraneClientResultExecutionParameters";
    static constexpr bool lenient = true;
    static constexpr auto fields =
        std::tuple{field{"num_gpus", &R::num_gpus},
                   field{"timeout", &R::timeout},
                   field{"num_iterations", &R::num_iterations},
                   field{"penalty_calibration", &R::penalty_calibration},
                   field{"penalty_multipliers", &R::penalty_multipliers},
                   field{"version", &R::version}};
};

template <>
struct libvek::json::record_traits<libvek::KestraneClientResult> {
    using R = libvek::KestraneClientResult;
    static constexpr std::string_view name = "libvek::KestraneClientResult";
    static constexpr bool lenient = true;
    static constexpr auto fields = std::tuple{field{"execution_time", &R::execution_time},
                                              field{"energies", &R::energies},
                                              field{"spins", &R::spins},
                                              field{"feasibilities", &R::feasibilities},
                                              field{"execution_parameters", &R::execution_parameters},
                                              field{"message", &R::message}};
};

template <>
struct fmt::formatter<libvek::KestraneClientResultExecutionTime>
    : libvek::ResultTextFormatter<libvek::KestraneClientResultExecutionTime> {};
template <>
struct fmt::formatter<libvek::KestraneClientResultExecutionParameters>
    : libvek::ResultTextFormatter<libvek::KestraneClientResultExecutionParameters> {};
template <>
struct fmt::formatter<libvek::KestraneClientResult> : libvek::ResultTextFormatter<libvek::KestraneClientResult> {};
