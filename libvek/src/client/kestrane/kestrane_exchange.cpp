// One Kestrane solve: the request copy, the health question, then the synchronous request
// (POST /solve) or the asynchronous job (POST /v0/async/solve, then polls of its location), the
// response copy, and the reading of the answer.
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "libvek/client/kestrane/kestrane_client.hpp"
#include "libvek/client/service_protocol.hpp"
#include "libvek/runtime/logging.hpp"

namespace libvek {

namespace {

using Constraints = std::vector<std::shared_ptr<Constraint>>;

constexpr const char* kSyncSolvePath = "/solve";
constexpr const char* kAsyncSolvePath = "/v0/async/solve";
// The wait after the submission and after each answer that shows the job waiting.
constexpr double kJobWaitingWaitMs = 1000.0;

// What the exchange sets after reading the answer: the order of the solutions (the engine sorts
// them unless the request's `sort` switch says otherwise), the response time, and the service's
// message as a warning.
KestraneClientResult Completed(KestraneClientResult&& result, const KestraneClientParameters& parameters,
                               double response_time_ms) {
    if (const auto& sort = parameters.outputs.sort.Get()) result.sorted = *sort;
    result.response_time = DurationMs(response_time_ms);
    if (!result.message.empty()) Log(LogLevel::Warning, result.message);
    return std::move(result);
}

KestraneClientResult ReadResult(const yyjson::reader::value& answer) { return answer.get<KestraneClientResult>(); }

}  // namespace

void KestraneClient::PrepareRequest(const Poly& objective, const Constraints& constraints, bool model_checked) const {
    const yyjson::writer::document request = MakeRequestBody(objective, constraints, model_checked);
    if (const auto* path = detail::FileToWrite(write_request_data.Get())) {
        detail::WriteJsonFile(*path, yyjson::writer::write(request));
    }
}

KestraneClientResult KestraneClient::Solve(const Poly& objective, const Constraints& constraints, bool model_checked) const {
    return SendRequest(MakeRequestBody(objective, constraints, model_checked));
}

KestraneClientResult KestraneClient::SendRequest(const yyjson::writer::document& request) const {
    yyjson::json_string text = yyjson::writer::write(request);
    if (const auto* path = detail::FileToWrite(write_request_data.Get())) detail::WriteJsonFile(*path, text);
    // The worker of the health request is done with the client once the answer is back.
    const auto http = std::make_shared<HttpClient>(url.Get(), ProxyText());
    const std::string health = detail::PollingGet(http, kHealthPath, token.Get());
    const auto& timeout = parameters.timeout.Get();
    const auto& threshold = async_threshold.Get();
    if (timeout && threshold && timeout->count() > threshold->count() &&
        detail::TakesAsyncJobs(detail::ReadServiceVersion(health))) {
        return SolveAsyncImpl(std::move(*http), std::move(text));
    }
    return SolveSyncImpl(std::move(*http), std::move(text));
}

KestraneClientResult KestraneClient::SolveSyncImpl(HttpClient&& http, yyjson::json_string request) const {
    const detail::ServiceRequestSettings settings{token.Get(), compression.Get(), {},
                                                  detail::FileToWrite(write_response_data.Get())};
    const detail::ServiceAnswer answer = detail::PostSolveRequest(std::move(http), kSyncSolvePath, std::move(request), settings);
    return Completed(detail::ReadJsonResponse(answer.body, ReadResult), parameters, answer.elapsed_ms);
}

KestraneClientResult KestraneClient::SolveAsyncImpl(HttpClient&& http, yyjson::json_string request) const {
    const detail::ServiceRequestSettings settings{token.Get(), compression.Get(), {},
                                                  detail::FileToWrite(write_response_data.Get())};
    const auto& timeout = parameters.timeout.Get();
    const detail::JobPacing pacing{kJobWaitingWaitMs, timeout ? static_cast<double>(timeout->count()) : 0.0};
    const detail::JobAnswer job = detail::RunServiceJob(std::move(http), kAsyncSolvePath, std::move(request), settings, pacing);
    // Whole milliseconds from the submission to the answer that ended the job.
    return Completed(detail::ReadJsonResponse(job.answer, ReadResult), parameters, std::trunc(job.elapsed_ms));
}

}  // namespace libvek
