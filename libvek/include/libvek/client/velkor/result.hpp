// The records of the Velkor service's answers: the result of a solve with its solutions, the
// health answer that carries the service version, and the answer to a job submission. Each is
// read from JSON by the rules of the JSON layer (exact keys, unknown members ignored, missing ones
// left at their defaults) and shows itself as JSON text ("{}" compact, "{:p}" pretty).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libvek/client/client_json.hpp"
#include "libvek/client/json.hpp"
#include "libvek/client/service_protocol.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/runtime/enum_names.hpp"

namespace libvek {

// Whether a solution satisfies the constraints of the request.
enum class VelkorClientSolutionStatus : std::int32_t { Infeasible = 0, Feasible = 1, Optimal = 2 };

template <>
struct EnumNames<VelkorClientSolutionStatus> {
    static constexpr std::string_view type_name = "VelkorClientSolutionStatus";
    static constexpr std::array<std::pair<std::string_view, VelkorClientSolutionStatus>, 3> members{
        {{"Infeasible", VelkorClientSolutionStatus::Infeasible},
         {"Feasible", VelkorClientSolutionStatus::Feasible},
         {"Optimal", VelkorClientSolutionStatus::Optimal}}};
};

struct VelkorClientResultSolution {
    DurationMs time_stamp_ms{};  // from the start of the run
    double objective = 0.0;
    std::vector<std::int8_t> values;  // in the order of the request's variables
    VelkorClientSolutionStatus status = VelkorClientSolutionStatus::Infeasible;
};

// The answer to one solve.
struct VelkorClientResult {
    std::vector<VelkorClientResultSolution> solutions;
    DurationMs execution_time_ms{};
    DurationMs queue_time_ms{};
    std::string submitted_at;  // as the service wrote them
    std::string started_at;
    std::int32_t num_gpus = 0;
    std::uint64_t num_samplings = 0;
    std::uint64_t num_flips = 0;
    std::vector<std::string> warnings;
    std::string version;
    // Not read from the answer: measured by the client, from just before the request (or the job
    // submission) to the answer that completed it.
    DurationMs response_time{};
};

// The answer to GET /v1/health, the state of an asynchronous job and the answer to a job
// submission, as the maker's services share them.
using VelkorClientHealth = ServiceHealth;
using VelkorClientJobStatus = ServiceJobStatus;
using VelkorClientJob = ServiceJob;

// The JSON objects of the text forms.
libvek::json::writer::value ToJson(const VelkorClientResultSolution& solution);
libvek::json::writer::value ToJson(const VelkorClientResult& result);

}  // namespace libvek

template <>
struct libvek::json::record_traits<libvek::VelkorClientResultSolution> {
    using R = libvek::VelkorClientResultSolution;
    static constexpr std::string_view name = "libvek::VelkorClientResultSolution";
    static constexpr auto fields = std::tuple{field{"time_stamp_ms", &R::time_stamp_ms}, field{"objective", &R::objective},
                                              field{"values", &R::values}, field{"status", &R::status}};
};

template <>
struct libvek::json::record_traits<libvek::VelkorClientResult> {
    using R = libvek::VelkorClientResult;
    static constexpr std::string_view name = "libvek::VelkorClientResult";
    static constexpr auto fields = std::tuple{
        field{"solutions", &R::solutions},       field{"execution_time_ms", &R::execution_time_ms},
        field{"queue_time_ms", &R::queue_time_ms}, field{"submitted_at", &R::submitted_at},
        field{"started_at", &R::started_at},     field{"num_gpus", &R::num_gpus},
        field{"num_samplings", &R::num_samplings}, field{"num_flips", &R::num_flips},
        field{"warnings", &R::warnings},         field{"version", &R::version}};
};

template <>
struct fmt::formatter<libvek::VelkorClientSolutionStatus> : libvek::detail::EnumNameFormatter<libvek::VelkorClientSolutionStatus> {};
template <>
struct fmt::formatter<libvek::VelkorClientResultSolution> : libvek::ResultTextFormatter<libvek::VelkorClientResultSolution> {};
template <>
struct fmt::formatter<libvek::VelkorClientResult> : libvek::ResultTextFormatter<libvek::VelkorClientResult> {};
