// The requests of the Digital Annealer client and the handling of the service's error answers.
#include "libvek/client/fujitsu/service.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "libvek/client/client_json.hpp"
#include "libvek/client/url.hpp"
#include "libvek/runtime/polling.hpp"

namespace libvek::detail {

namespace {

// Builds the paths, headers and bodies of the service's requests, sends them and reads the JSON
// answers. Apart from HealthCheck, requests go through Send, whose handler comes from
// GetThrowErrorFunc and throws for any status it receives other than 429. The retry_all_429 flag
// settles the 429 case: job submission inspects the message, the other calls do not. Reading,
// deleting, listing and cancelling jobs run inside Polling with a closure that owns a copy of the
// connection, while submission sends directly.
constexpr const char* kRequestFailed = "{} {} failed: {}: {}, {}";
constexpr const char* kHealthNotJson = "GET {} failed: response is not JSON";
constexpr const char* kHealthUnknownObject = "GET {} failed: response is unknown JSON object";
constexpr const char* kContentType = "application/json";

}  // namespace

HttpHeaders FujitsuHeaders(const std::string& token) { return {{"Accept", "application/json"}, {"X-Api-Key", token}}; }

std::string FujitsuConnection::FormatErrorResponse(int status, const std::string& reason, const std::string& body, std::string_view method,
                                       std::string_view path) {
    // A body that cannot be read must not replace the HTTP failure being reported, so exceptions
    // from parsing end here and the text below the block is used. An empty message list falls
    // through to the common error object instead.
    try {
        const libvek::json::reader::value root = libvek::json::reader::read(body);
        if (root.is_object()) {
            // A refused request (400) may carry a list of messages instead of an error object.
            if (status == 400 && root.find("message")) {
                const FujitsuDA4ClientMessage messages = ReadMessageObject(root);
                if (!messages.message.empty()) {
                    // With POST, path /p, status 400, reason Bad Request and first message x, this
                    // gives "POST /p failed: 400: Bad Request, x".
                    return fmt::format(kRequestFailed, method, path, status, reason, messages.message.front().message);
                }
            }
            const FujitsuDA4ClientCommonError error = ReadCommonErrorObject(root);
            return fmt::format(kRequestFailed, method, path, status, reason, error.error.message);
        }
    } catch (const std::exception&) {
        // Not one of the service's error bodies: the body itself is shown.
    }
    // Also reached for JSON that is not an object. This form leaves out method and path, for
    // example "502: Bad Gateway, oops".
    return fmt::format("{}: {}, {}", status, reason, ValidUtf8(body));
}

HttpClient::ErrorResponseHandler FujitsuConnection::GetThrowErrorFunc(std::string method, std::string path, bool retry_all_429) {
    // The handler owns its method and path, so it stays valid after this function has returned.
    return [method = std::move(method), path = std::move(path), retry_all_429](int status, const std::string& reason,
                                                                               std::string&& body) -> std::optional<std::string> {
        if (status != 429) throw std::runtime_error(FormatErrorResponse(status, reason, body, method, path));
        if (retry_all_429) return std::nullopt;
        // From here the status is 429 and the caller wants to tell causes apart: a first message
        // starting with kExceedLimitPrefix becomes its own exception type, and other messages are
        // treated as under retry_all_429.
        FujitsuDA4ClientMessage messages = libvek::json::reader::read(body).get<FujitsuDA4ClientMessage>();
        if (!messages.message.empty() && messages.message.front().message.starts_with(kExceedLimitPrefix)) {
            // The text has to be built before the next statement moves the message into the
            // exception.
            const std::string text = fmt::format(kRequestFailed, method, path, status, reason, messages.message.front().message);
            throw FujitsuDA4ClientExceedNumRequestsError(text, std::move(messages.message.front()));
        }
        return std::nullopt;
    };
}

std::string FujitsuConnection::RequestPath(std::string_view path) const {
    // An empty type_id counts as unset. The id is encoded to stay one segment, so x/y with
    // /async/jobs gives /v1/x%2Fy/async/jobs; path is appended as it stands, so callers must
    // encode its variable parts.
    if (type_id && !type_id->empty()) return fmt::format("/v1/{}{}", PercentEncodePathSegment(*type_id), path);
    return fmt::format("/{}{}", api_version, path);
}

std::string FujitsuConnection::HealthCheckPath() const {
    if (type_id && !type_id->empty()) return fmt::format("/v1/{}/healthcheck", PercentEncodePathSegment(*type_id));
    // Without a type_id the health check stays under v1, whatever api_version holds.
    return "/v1/healthcheck";
}

std::string FujitsuConnection::JobResultPath(const std::string& job_id) const {
    // Encoding keeps a slash or question mark in the id from changing the path.
    return RequestPath("/async/jobs/result/" + PercentEncodePathSegment(job_id));
}

HttpClient FujitsuConnection::MakeHttpClient() const { return HttpClient(base_url, proxy.value_or(std::string())); }

std::string FujitsuConnection::Send(HttpClient& http, const char* method, const std::string& path, std::string_view body,
                                    bool retry_all_429) const {
    // Wrapping in string_view compares the characters; comparing the bare pointers would not.
    const bool post = std::string_view(method) == "POST";
    HttpClient::Request request{method, path, FujitsuHeaders(token), body, post ? kContentType : "", false, false};
    return http.Send(std::move(request), GetThrowErrorFunc(method, path, retry_all_429), HttpClient::OnErrorNoResponse);
}

void FujitsuConnection::CheckHealth() const {
    HttpClient http = MakeHttpClient();
    // The body is dropped: what counts is that Send returns without throwing.
    Send(http, "GET", HealthCheckPath(), {}, true);
}

std::string FujitsuConnection::SubmitJobImpl(HttpClient& http, const libvek::json::json_string& body, bool check_health) const {
    if (check_health) CheckHealth();
    // Passing false lets an exceeded request limit surface as
    // FujitsuDA4ClientExceedNumRequestsError.
    const std::string answer = Send(http, "POST", RequestPath("/async/qubo/solve"), body.view(), false);
    return libvek::json::reader::read(answer).get<FujitsuDA4ClientJobID>().job_id;
}

std::string FujitsuConnection::JobResultRequest(const char* method, const std::shared_ptr<HttpClient>& http, const std::string& job_id,
                                                bool check_health) const {
    // Checked before polling starts, as an empty id would leave a path ending in
    // /async/jobs/result/.
    if (job_id.empty()) throw std::invalid_argument(kJobIdIsEmpty);
    // The closure copies the connection and shares ownership of http, so it depends on neither
    // this object nor the caller's references. The method pointer is not copied as text and must
    // outlive the closure; both callers pass string literals.
    return Polling([connection = *this, method, http, job_id, check_health] {
        if (check_health) connection.CheckHealth();
        return connection.Send(*http, method, connection.JobResultPath(job_id), {}, true);
    });
}

std::string FujitsuConnection::GetJobResultImpl(const std::shared_ptr<HttpClient>& http, const std::string& job_id, bool check_health) const {
    return JobResultRequest("GET", http, job_id, check_health);
}

std::string FujitsuConnection::DeleteJobResultImpl(const std::shared_ptr<HttpClient>& http, const std::string& job_id,
                                               bool check_health) const {
    return JobResultRequest("DELETE", http, job_id, check_health);
}

std::vector<FujitsuDA4ClientJobStatusInfo> FujitsuConnection::GetJobs() const {
    return Polling([connection = *this] {
        connection.CheckHealth();
        HttpClient http = connection.MakeHttpClient();
        const std::string answer = connection.Send(http, "GET", connection.RequestPath("/async/jobs"), {}, true);
        // The sort below gives no fixed order to jobs with equal start times.
        std::vector<FujitsuDA4ClientJobStatusInfo> jobs =
            libvek::json::reader::read(answer).get<FujitsuDA4ClientJobStatusList>().job_status_list;
        // Oldest first, by the text of the start time as the service wrote it.
        std::sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a.start_time < b.start_time; });
        return jobs;
    });
}

FujitsuDA4ClientJobStatusEnum FujitsuConnection::CancelJob(const std::string& job_id) const {
    if (job_id.empty()) throw std::invalid_argument(kJobIdIsEmpty);
    // The id travels in the JSON body, so it needs no percent encoding here.
    return Polling([connection = *this, path = RequestPath("/async/jobs/cancel"), job_id] {
        connection.CheckHealth();
        HttpClient http = connection.MakeHttpClient();
        libvek::json::writer::value body = libvek::json::writer::value::make_object();
        body.add("job_id", job_id);
        // The written JSON is a temporary that lives until the end of this statement, which keeps
        // its view valid throughout Send.
        const std::string answer = connection.Send(http, "POST", path, libvek::json::writer::write(body).view(), true);
        return libvek::json::reader::read(answer).get<FujitsuDA4ClientJobStatus>().status;
    });
}

std::optional<FujitsuDA4ClientCommonError> FujitsuConnection::HealthCheck() const {
    const std::string path = HealthCheckPath();
    // Send is bypassed because its handler would throw on an error status, whereas here the error
    // body must come back as the answer.
    const std::string answer = Polling([http = MakeHttpClient(), path, headers = FujitsuHeaders(token)]() mutable {
        // Every answer is read, whatever its status: an error body is the result.
        return http.Send(HttpClient::Request{"GET", path, headers, {}, {}, false, false},
                         [](int, const std::string&, std::string&& body) { return std::optional<std::string>(std::move(body)); },
                         HttpClient::OnErrorNoResponse);
    });
    libvek::json::reader::value root;
    try {
        root = libvek::json::reader::read(answer);
    } catch (const libvek::json::read_error&) {
        throw std::runtime_error(fmt::format(kHealthNotJson, path));
    }
    // Well-formed JSON that is not an object, such as [], gets the same message as unreadable
    // text.
    if (!root.is_object()) throw std::runtime_error(fmt::format(kHealthNotJson, path));
    // An empty object means there is no error to report, and has to be caught before it is read as
    // an error object.
    if (root.size() == 0) return std::nullopt;
    try {
        return ReadCommonErrorObject(root);
    } catch (const std::exception&) {
        throw std::runtime_error(fmt::format(kHealthUnknownObject, path));
    }
}

}  // namespace libvek::detail
