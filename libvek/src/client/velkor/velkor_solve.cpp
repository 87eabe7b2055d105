// One Velkor solve: the request copy, the synchronous request (POST /v1/sync/solve) or the
// asynchronous job (POST /v1/async/solve, then polls of its location), the response copy, and the
// reading of the answer.
//
// Every blocking step runs in a polling call of its own. A worker owns what it uses (the HTTP
// client through a shared pointer, copies of the token and the location, the request text whose
// buffer it shares), so a Ctrl-C that abandons it leaves nothing behind that it could touch.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "libvek/client/http_client.hpp"
#include "libvek/client/polling.hpp"
#include "libvek/client/url.hpp"
#include "libvek/client/velkor/velkor_client.hpp"
#include "libvek/runtime/logging.hpp"

namespace libvek {

namespace {

using Clock = std::chrono::system_clock;
using Constraints = std::vector<std::shared_ptr<Constraint>>;

constexpr const char* kHealthPath = "/v1/health";
constexpr const char* kSyncSolvePath = "/v1/sync/solve";
constexpr const char* kAsyncSolvePath = "/v1/async/solve";
constexpr const char* kJsonContentType = "application/json";
constexpr const char* kJobWaiting = "async job is waiting to run";
constexpr const char* kJobRunning = "async job is running and estimated remaining time is {} ms";
constexpr const char* kUnknownJobStatus = "unknown status of the asynchronous job: {}";
constexpr const char* kInvalidJobLocation = "the service gave an invalid location for the asynchronous job: {}";
constexpr const char* kNotAnObject = "the answer is not a JSON object";

// The time limit of the job protocol when none is set.
constexpr double kDefaultJobTimeLimitMs = 10000;

double MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e6;
}

// Toward zero, into 32 bits (saturating).
std::int32_t Truncate32(double x) {
    if (std::isnan(x)) return 0;
    const double t = std::trunc(x);
    return static_cast<std::int32_t>(
        std::clamp(t, double(std::numeric_limits<std::int32_t>::min()), double(std::numeric_limits<std::int32_t>::max())));
}

std::chrono::nanoseconds FromMilliseconds(double ms) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(DurationMs(std::max(ms, 0.0)));
}

// A file attribute counts only when it holds a non-empty path.
const std::filesystem::path* FileOf(const std::optional<std::filesystem::path>& path) {
    return path && !path->empty() ? &*path : nullptr;
}

// The error handler of the solve requests: 429 is retried, any other status fails with the text
// of the service's error.
std::optional<std::string> OnVelkorErrorResponse(int status, const std::string& reason, std::string&& body) {
    if (status == 429) return std::nullopt;
    throw std::runtime_error(VelkorClient::ErrorResponseText(status, reason, body));
}

void LogWarnings(const VelkorClientResult& result) {
    for (const std::string& warning : result.warnings) Log(LogLevel::Warning, warning);
}

}  // namespace

std::string VelkorClient::ErrorResponseText(int status, const std::string& reason, const std::string& body) {
    try {
        const yyjson::reader::value root = yyjson::reader::read(body);
        if (root.is_object()) {
            if (const auto error = root.find("error"); error && error->is_string()) {
                return fmt::format("{}: {}, {}", status, reason, error->get_string());
            }
        }
    } catch (const yyjson::read_error&) {
    }
    const bool blank = body.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
    if (blank) return fmt::format("{}: {}", status, reason);
    return fmt::format("{}: {}\n{}", status, reason, body);
}

VelkorClientResult VelkorClient::Solve(const Poly& objective, const Constraints& constraints, int converted) const {
    return SendRequest(MakeRequest(objective, constraints, converted));
}

void VelkorClient::DryRun(const Poly& objective, const Constraints& constraints, int converted) const {
    const yyjson::writer::document request = MakeRequest(objective, constraints, converted);
    if (const auto* path = FileOf(write_request_data.Get())) detail::WriteJsonFile(*path, yyjson::writer::write(request));
}

VelkorClientResult VelkorClient::SendRequest(const yyjson::writer::document& request) const {
    yyjson::json_string text = yyjson::writer::write(request);
    if (const auto* path = FileOf(write_request_data.Get())) detail::WriteJsonFile(*path, text);
    const auto& limit = parameters.time_limit_ms.Get();
    const auto& threshold = async_threshold_ms.Get();
    if (limit && threshold && limit->count() > threshold->count()) return SolveAsyncImpl(std::move(text));
    return SolveSyncImpl(std::move(text));
}

VelkorClientResult VelkorClient::SolveSyncImpl(yyjson::json_string request) const {
    HttpClient http(url.Get(), proxy.Get().value_or(std::string()));
    const Clock::time_point start = Clock::now();
    std::string body = Polling([http = std::move(http), request = std::move(request), token = token.Get(),
                                compress = compression.Get()]() mutable {
        http.GetRequest(kHealthPath, token, false);
        return http.PostRequest(kSyncSolvePath, request, kJsonContentType, OnVelkorErrorResponse, HttpClient::OnErrorNoResponse,
                                token, compress, false);
    });
    const double response_time = MillisecondsBetween(start, Clock::now());
    if (const auto* path = FileOf(write_response_data.Get())) detail::WriteTextFile(*path, body);
    VelkorClientResult result =
        detail::ReadJsonResponse(body, [](const yyjson::reader::value& answer) { return answer.get<VelkorClientResult>(); });
    result.response_time = DurationMs(response_time);
    LogWarnings(result);
    return result;
}

VelkorClientResult VelkorClient::SolveAsyncImpl(yyjson::json_string request) const {
    const auto http = std::make_shared<HttpClient>(url.Get(), proxy.Get().value_or(std::string()));
    const std::string token_text = token.Get();
    const Clock::time_point start = Clock::now();

    // Submission: the location of the job.
    const std::string location = Polling([http, request = std::move(request), token_text, compress = compression.Get()] {
        http->GetRequest(kHealthPath, token_text, false);
        const std::string body = http->PostRequest(kAsyncSolvePath, request, kJsonContentType, OnVelkorErrorResponse,
                                                   HttpClient::OnErrorNoResponse, token_text, compress, false);
        return detail::ReadJsonResponse(body, [](const yyjson::reader::value& answer) {
            answer.get<VelkorClientJob>();
            return answer.at("location").get<std::string>();
        });
    });
    // The location is requested with our credentials: it must stay a path on this service.
    if (!detail::IsRequestPath(location)) {
        throw std::runtime_error(fmt::format(kInvalidJobLocation, detail::MaskUrlPassword(location)));
    }

    const auto& limit = parameters.time_limit_ms.Get();
    const double a = limit ? limit->count() : kDefaultJobTimeLimitMs;
    const double b = std::min(a, 1000.0);
    if (b > 0) PollingWait(FromMilliseconds(b));
    Clock::time_point running_since = start;

    for (;;) {
        auto [answer, elapsed] = Polling([http, location, token_text, start] {
            const std::string body = http->GetRequest(location, token_text, false);
            const double elapsed = MillisecondsBetween(start, Clock::now());
            yyjson::reader::value answer = detail::ReadJsonResponse(body, [](const yyjson::reader::value& v) {
                if (!v.is_object()) throw std::runtime_error(kNotAnObject);
                return v;
            });
            return std::pair{std::move(answer), elapsed};
        });

        VelkorClientJobStatus status = VelkorClientJobStatus::Completed;
        if (const auto member = answer.find("status")) {
            try {
                status = member->get<VelkorClientJobStatus>();
            } catch (const yyjson::bad_cast&) {
                // A status we do not know fails this solve (not the whole call).
                throw std::runtime_error(
                    fmt::format(kUnknownJobStatus, member->is_string() ? std::string(member->get_string()) : member->write()));
            }
        }

        switch (status) {
            case VelkorClientJobStatus::Submitted:
            case VelkorClientJobStatus::Waiting:
                Log(LogLevel::Debug, kJobWaiting);
                running_since = Clock::now();
                if (b > 0) PollingWait(FromMilliseconds(b));
                continue;
            case VelkorClientJobStatus::InProgress: {
                const std::int32_t remaining = Truncate32(a - MillisecondsBetween(running_since, Clock::now()));
                Log(LogLevel::Debug, fmt::format(kJobRunning, remaining));
                const std::int32_t interval = std::min(std::max(Truncate32(a) / 100, 100), 1000);
                PollingWait(std::chrono::milliseconds(std::max(remaining, interval)));
                continue;
            }
            case VelkorClientJobStatus::Error: {
                if (const auto* path = FileOf(write_response_data.Get())) {
                    detail::WriteJsonFile(*path, yyjson::json_string(answer.write()));
                }
                const auto error = answer.find("error");
                if (!error || !error->is_string()) throw std::runtime_error(fmt::format(detail::kFailedToParseResponse, answer.write()));
                throw std::runtime_error(std::string(error->get_string()));
            }
            case VelkorClientJobStatus::Completed: {
                if (const auto* path = FileOf(write_response_data.Get())) {
                    detail::WriteJsonFile(*path, yyjson::json_string(answer.write()));
                }
                VelkorClientResult result =
                    detail::ReadJsonResponse(answer, [](const yyjson::reader::value& v) { return v.get<VelkorClientResult>(); });
                result.response_time = DurationMs(elapsed);
                LogWarnings(result);
                return result;
            }
        }
    }
}

}  // namespace libvek
