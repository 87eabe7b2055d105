// The protocol of the maker's annealing services: error texts, the health answer, the synchronous
// solve request and the asynchronous job.
#include "libvek/client/service_protocol.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "libvek/client/client_json.hpp"
#include "libvek/client/polling.hpp"
#include "libvek/client/url.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/wall_clock.hpp"

namespace libvek::detail {

namespace {

constexpr const char* kJsonContentType = "application/json";
constexpr const char* kJobWaiting = "async job is waiting to run";
constexpr const char* kJobRunning = "async job is running and estimated remaining time is {} ms";
constexpr const char* kUnknownJobStatus = "unknown status of the asynchronous job: {}";
constexpr const char* kInvalidJobLocation = "the service gave an invalid location for the asynchronous job: {}";
constexpr const char* kNotAnObject = "the answer is not a JSON object";

// Toward zero, into 32 bits (saturating).
std::int32_t Truncate32(double x) {
    if (std::isnan(x)) return 0;
    const double t = std::trunc(x);
    return static_cast<std::int32_t>(
        std::clamp(t, double(std::numeric_limits<std::int32_t>::min()), double(std::numeric_limits<std::int32_t>::max())));
}

void WaitMilliseconds(double ms) {
    if (ms > 0) PollingWait(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(ms)));
}

// The error handler of the solve requests: 429 is retried, any other status fails with the text
// of the service's error.
std::optional<std::string> OnSolveErrorResponse(int status, const std::string& reason, std::string&& body) {
    if (status == 429) return std::nullopt;
    throw std::runtime_error(ServiceErrorText(status, reason, body));
}

void WriteAnswer(const ServiceRequestSettings& settings, const yyjson::reader::value& answer) {
    if (settings.response_file != nullptr) WriteJsonFile(*settings.response_file, yyjson::json_string(answer.write()));
}

}  // namespace

std::string ServiceErrorText(int status, const std::string& reason, const std::string& body) {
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
    return fmt::format("{}: {}\n{}", status, reason, ValidUtf8(body));
}

std::string PollingGet(const std::shared_ptr<HttpClient>& http, const std::string& path, const std::string& token) {
    return Polling([http, path, token] { return http->GetRequest(path, token, false); });
}

std::string AskServiceVersion(const std::string& url, const std::string& proxy, const std::string& token,
                              const std::string& health_path) {
    const std::string body = PollingGet(std::make_shared<HttpClient>(url, proxy), health_path, token);
    return ReadJsonResponse(body, [](const yyjson::reader::value& answer) { return answer.get<ServiceHealth>().version; });
}

ServiceAnswer PostSolveRequest(HttpClient&& http, const std::string& path, yyjson::json_string request,
                               const ServiceRequestSettings& settings) {
    const WallClock::time_point start = WallClock::now();
    std::string body = Polling([http = std::move(http), path, request = std::move(request), token = settings.token,
                                compress = settings.compress, health = settings.health_path]() mutable {
        if (!health.empty()) http.GetRequest(health, token, false);
        return http.PostRequest(path, request, kJsonContentType, OnSolveErrorResponse, HttpClient::OnErrorNoResponse, token,
                                compress, false);
    });
    const double elapsed = MillisecondsSince(start);
    if (settings.response_file != nullptr) WriteTextFile(*settings.response_file, body);
    return {std::move(body), elapsed};
}

JobAnswer RunServiceJob(HttpClient&& http_client, const std::string& submit_path, yyjson::json_string request,
                        const ServiceRequestSettings& settings, const JobPacing& pacing) {
    const auto http = std::make_shared<HttpClient>(std::move(http_client));
    const std::string token = settings.token;
    const WallClock::time_point start = WallClock::now();

    // Submission: the location of the job.
    const std::string location = Polling([http, submit_path, request = std::move(request), token,
                                          compress = settings.compress, health = settings.health_path] {
        if (!health.empty()) http->GetRequest(health, token, false);
        const std::string body = http->PostRequest(submit_path, request, kJsonContentType, OnSolveErrorResponse,
                                                   HttpClient::OnErrorNoResponse, token, compress, false);
        return ReadJsonResponse(body, [](const yyjson::reader::value& answer) {
            answer.get<ServiceJob>();
            return answer.at("location").get<std::string>();
        });
    });
    // The location is requested with our credentials: it must stay a path on this service.
    if (!IsRequestPath(location)) throw std::runtime_error(fmt::format(kInvalidJobLocation, MaskUrlPassword(location)));

    const double run_time = pacing.run_time_ms;
    WaitMilliseconds(pacing.waiting_wait_ms);
    WallClock::time_point running_since = start;

    for (;;) {
        auto [answer, elapsed] = Polling([http, location, token, start] {
            const std::string body = http->GetRequest(location, token, false);
            const double elapsed = MillisecondsSince(start);
            yyjson::reader::value answer = ReadJsonResponse(body, [](const yyjson::reader::value& v) {
                if (!v.is_object()) throw std::runtime_error(kNotAnObject);
                return v;
            });
            return std::pair{std::move(answer), elapsed};
        });

        ServiceJobStatus status = ServiceJobStatus::Completed;
        if (const auto member = answer.find("status")) {
            try {
                status = member->get<ServiceJobStatus>();
            } catch (const yyjson::bad_cast&) {
                // A status we do not know fails this solve (not the whole call).
                throw std::runtime_error(
                    fmt::format(kUnknownJobStatus, member->is_string() ? std::string(member->get_string()) : member->write()));
            }
        }

        switch (status) {
            case ServiceJobStatus::Submitted:
            case ServiceJobStatus::Waiting:
                Log(LogLevel::Debug, kJobWaiting);
                running_since = WallClock::now();
                WaitMilliseconds(pacing.waiting_wait_ms);
                continue;
            case ServiceJobStatus::InProgress: {
                const std::int32_t remaining = Truncate32(run_time - MillisecondsSince(running_since));
                Log(LogLevel::Debug, fmt::format(kJobRunning, remaining));
                const std::int32_t interval = std::min(std::max(Truncate32(run_time) / 100, 100), 1000);
                PollingWait(std::chrono::milliseconds(std::max(remaining, interval)));
                continue;
            }
            case ServiceJobStatus::Error: {
                WriteAnswer(settings, answer);
                const auto error = answer.find("error");
                if (!error || !error->is_string()) throw std::runtime_error(fmt::format(kFailedToParseResponse, answer.write()));
                throw std::runtime_error(std::string(error->get_string()));
            }
            case ServiceJobStatus::Completed:
                WriteAnswer(settings, answer);
                return {std::move(answer), elapsed};
        }
    }
}

}  // namespace libvek::detail
