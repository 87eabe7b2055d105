// The requests of the Digital Annealer client and the service's error answers: request paths,
// headers, the health check, the submit, the fetch and deletion of a job's result, the job list
// and the cancellation, with the error texts "{method} {path} failed: {status}: {reason}, {message}"
// and the request-limit error.
//
// Every request runs from a FujitsuConnection, a copy of the client's connection settings taken
// when the operation starts: a polling worker owns everything it uses, so a worker that outlives
// an interrupted call never reads the client object.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "libvek/client/fujitsu/result.hpp"
#include "libvek/client/http_client.hpp"
#include "libvek/client/json.hpp"

namespace libvek {

// The service refused a submit because the account's limit of requests is reached. Carries the
// service's message entry that announced it.
class FujitsuDA4ClientExceedNumRequestsError : public std::runtime_error {
public:
    FujitsuDA4ClientExceedNumRequestsError(const std::string& text, FujitsuDA4ClientMessage::Messages entry)
        : std::runtime_error(text),
          message(std::move(entry.message)),
          method(std::move(entry.method)),
          time(std::move(entry.time)),
          detail(std::move(entry.detail)) {}

    std::string message;
    std::string method;
    std::string time;
    std::string detail;
};

namespace detail {

inline constexpr const char* kJobIdIsEmpty = "job_id is empty";
// The first message of a 429 answer that announces the request limit begins with this text.
inline constexpr std::string_view kExceedLimitPrefix = "Exceed limit of number of request";

// The standard headers of every request: "Accept: application/json" and "X-Api-Key: {token}".
HttpHeaders FujitsuHeaders(const std::string& token);

struct FujitsuConnection {
    std::string base_url;  // the endpoint chosen when the operation started
    std::optional<std::string> proxy;
    std::string token;
    std::optional<std::string> type_id;
    std::string api_version;

    // The text of the error raised for an error answer: the service's message when the body is
    // one of its error bodies, else "{status}: {reason}, {body}".
    static std::string FormatErrorResponse(int status, const std::string& reason, const std::string& body, std::string_view method,
                                           std::string_view path);
    // The error-response handler of one request: 429 is retried (with retry_all_429, or when the
    // body does not announce the request limit, which throws
    // FujitsuDA4ClientExceedNumRequestsError); any other status throws std::runtime_error with
    // FormatErrorResponse.
    static HttpClient::ErrorResponseHandler GetThrowErrorFunc(std::string method, std::string path, bool retry_all_429);

    // "/v1/{type_id}{path}" with a type id (as one path segment), else "/{api_version}{path}".
    std::string RequestPath(std::string_view path) const;
    // "/v1/{type_id}/healthcheck" or "/v1/healthcheck".
    std::string HealthCheckPath() const;
    // The request path of a job's result: "/async/jobs/result/{job_id}" (as one path segment).
    std::string JobResultPath(const std::string& job_id) const;

    HttpClient MakeHttpClient() const;

    // Throws the error of any answer outside 2xx to the health check (on a connection of its own).
    void CheckHealth() const;

    // POST of a request body; returns the new job's id (checked for health first when asked).
    std::string SubmitJobImpl(HttpClient& http, const libvek::json::json_string& body, bool check_health) const;
    // GET or DELETE of a job's result on a polling worker; returns the body unread. An empty job
    // id is refused with std::invalid_argument "job_id is empty" before anything is sent.
    std::string GetJobResultImpl(const std::shared_ptr<HttpClient>& http, const std::string& job_id, bool check_health) const;
    std::string DeleteJobResultImpl(const std::shared_ptr<HttpClient>& http, const std::string& job_id, bool check_health) const;

    // The job list, after a health check; sorted by start_time text, ascending.
    std::vector<FujitsuDA4ClientJobStatusInfo> GetJobs() const;
    // The cancellation of a job, after a health check; the status that the service reports.
    FujitsuDA4ClientJobStatusEnum CancelJob(const std::string& job_id) const;
    // The Python health check: the service's error record, None for an empty object.
    std::optional<FujitsuDA4ClientCommonError> HealthCheck() const;

private:
    std::string Send(HttpClient& http, const char* method, const std::string& path, std::string_view body, bool retry_all_429) const;
    std::string JobResultRequest(const char* method, const std::shared_ptr<HttpClient>& http, const std::string& job_id,
                                 bool check_health) const;
};

}  // namespace detail
}  // namespace libvek
