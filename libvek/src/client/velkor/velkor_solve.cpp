// One Velkor solve: the request copy, the synchronous request (POST /v1/sync/solve) or the
// asynchronous job (POST /v1/async/solve, then polls of its location), each preceded by the health
// question, the response copy, and the reading of the answer.
#include <algorithm>
#include <string>
#include <utility>

#include "libvek/client/http_client.hpp"
#include "libvek/client/service_protocol.hpp"
#include "libvek/client/velkor/velkor_client.hpp"
#include "libvek/runtime/logging.hpp"

namespace libvek {

namespace {

using Constraints = std::vector<std::shared_ptr<Constraint>>;

constexpr const char* kSyncSolvePath = "/v1/sync/solve";
constexpr const char* kAsyncSolvePath = "/v1/async/solve";

// The time limit of the job protocol when none is set.
constexpr double kDefaultJobTimeLimitMs = 10000;

// The record of an answer (the response text or the job's final answer), with the response time
// set and the service's warnings logged.
template <class Answer>
VelkorClientResult Completed(const Answer& answer, double response_time_ms) {
    VelkorClientResult result =
        detail::ReadJsonResponse(answer, [](const yyjson::reader::value& v) { return v.get<VelkorClientResult>(); });
    result.response_time = DurationMs(response_time_ms);
    for (const std::string& warning : result.warnings) Log(LogLevel::Warning, warning);
    return result;
}

}  // namespace

VelkorClientResult VelkorClient::Solve(const Poly& objective, const Constraints& constraints, int converted) const {
    return SendRequest(MakeRequest(objective, constraints, converted));
}

void VelkorClient::DryRun(const Poly& objective, const Constraints& constraints, int converted) const {
    const yyjson::writer::document request = MakeRequest(objective, constraints, converted);
    if (const auto* path = detail::FileToWrite(write_request_data.Get())) {
        detail::WriteJsonFile(*path, yyjson::writer::write(request));
    }
}

VelkorClientResult VelkorClient::SendRequest(const yyjson::writer::document& request) const {
    yyjson::json_string text = yyjson::writer::write(request);
    if (const auto* path = detail::FileToWrite(write_request_data.Get())) detail::WriteJsonFile(*path, text);
    const auto& limit = parameters.time_limit_ms.Get();
    const auto& threshold = async_threshold_ms.Get();
    if (limit && threshold && limit->count() > threshold->count()) return SolveAsyncImpl(std::move(text));
    return SolveSyncImpl(std::move(text));
}

VelkorClientResult VelkorClient::SolveSyncImpl(yyjson::json_string request) const {
    const detail::ServiceRequestSettings settings{token.Get(), compression.Get(), kHealthPath,
                                                  detail::FileToWrite(write_response_data.Get())};
    detail::ServiceAnswer answer = detail::PostSolveRequest(HttpClient(url.Get(), ProxyText()),
                                                            kSyncSolvePath, std::move(request), settings);
    return Completed(answer.body, answer.elapsed_ms);
}

VelkorClientResult VelkorClient::SolveAsyncImpl(yyjson::json_string request) const {
    const detail::ServiceRequestSettings settings{token.Get(), compression.Get(), kHealthPath,
                                                  detail::FileToWrite(write_response_data.Get())};
    const auto& limit = parameters.time_limit_ms.Get();
    const double run_time = limit ? limit->count() : kDefaultJobTimeLimitMs;
    const detail::JobPacing pacing{std::min(run_time, 1000.0), run_time};
    detail::JobAnswer job = detail::RunServiceJob(HttpClient(url.Get(), ProxyText()),
                                                  kAsyncSolvePath, std::move(request), settings, pacing);
    return Completed(job.answer, job.elapsed_ms);
}

}  // namespace libvek
