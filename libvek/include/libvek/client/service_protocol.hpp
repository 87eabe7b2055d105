// What the maker's two annealing services (the Velkor engine and the older Kestrane service) share
// in their protocol: the health answer that carries the service version, the text of an error
// answer to a solve request, the synchronous solve request, and the asynchronous job with its
// submission, waits and polls.
//
// Every blocking step runs in a polling call of its own (polling.hpp), whose worker owns what it
// uses: the HTTP client (moved in, or shared between the steps of a job), copies of the token and
// the location, and the request text whose buffer it shares. A Ctrl-C that abandons a worker
// leaves nothing behind that the worker could touch.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "libvek/client/http_client.hpp"
#include "libvek/client/json.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/runtime/enum_names.hpp"

namespace libvek {

// The state of an asynchronous job as the service reports it.
enum class ServiceJobStatus : std::int32_t { Submitted = 0, Waiting = 1, InProgress = 2, Error = 3, Completed = 4 };

template <>
struct EnumNames<ServiceJobStatus> {
    static constexpr std::string_view type_name = "ServiceJobStatus";
    static constexpr std::array<std::pair<std::string_view, ServiceJobStatus>, 5> members{
        {{"Submitted", ServiceJobStatus::Submitted},
         {"Waiting", ServiceJobStatus::Waiting},
         {"InProgress", ServiceJobStatus::InProgress},
         {"Error", ServiceJobStatus::Error},
         {"Completed", ServiceJobStatus::Completed}}};
};

// The answer to a job submission: where the job is polled.
struct ServiceJob {
    ServiceJobStatus status = ServiceJobStatus::Submitted;
    std::string submitted_at;
    std::optional<std::string> location;
};

// The answer to the health request.
struct ServiceHealth {
    std::string status;
    std::string version;
};

// The text of an error answer to a solve request: "{status}: {reason}, {error}" when the body is a
// JSON object with a string "error", else "{status}: {reason}\n{body}", or "{status}: {reason}"
// for a blank body.
std::string ServiceErrorText(int status, const std::string& reason, const std::string& body);

namespace detail {

// GET of `path` with the token, in a polling call of its own, through the shared client; the
// answer's body.
std::string PollingGet(const std::shared_ptr<HttpClient>& http, const std::string& path, const std::string& token);

// GET of `health_path` in a polling call; the "version" of the answer (empty when the answer has
// none). An answer that is not a JSON object, or whose "status" or "version" is not a string,
// fails with "Failed to parse JSON response: {body}".
std::string AskServiceVersion(const std::string& url, const std::string& proxy, const std::string& token,
                              const std::string& health_path);

// What every request of one solve carries.
struct ServiceRequestSettings {
    std::string token;
    bool compress = true;
    // Asked (its answer unused) in the same polling call before the solve request; empty: none.
    std::string health_path;
    // Receives the answer that ends the solve; null: none.
    const std::filesystem::path* response_file = nullptr;
};

// An answer and the milliseconds from just before the first request of the solve to its arrival.
struct ServiceAnswer {
    std::string body;
    double elapsed_ms = 0.0;
};

// The synchronous solve: POST `path` with the request, in one polling call. The answer's text is
// written to the response file as it came. A non-2xx status other than 429 fails with
// ServiceErrorText.
ServiceAnswer PostSolveRequest(HttpClient&& http, const std::string& path, libvek::json::json_string request,
                               const ServiceRequestSettings& settings);

// How a job is polled, in milliseconds: the wait after the submission and after each answer that
// shows the job waiting, and the expected run time of a running job, which is first polled at its
// expected end (counted from the last waiting answer) and then every hundredth of it, within
// 100 to 1000 ms.
struct JobPacing {
    double waiting_wait_ms = 1000.0;
    double run_time_ms = 10000.0;
};

// An answer that ended a job, parsed, and the milliseconds from the submission to its arrival.
struct JobAnswer {
    libvek::json::reader::value answer;
    double elapsed_ms = 0.0;
};

// The asynchronous job: POST `submit_path` (the answer's "location" must be a path below the base
// path of the URL, IsPathBelowBase), then waits and polls of the location until an answer has the
// status Completed or none; that answer is returned and written to the response file as compact
// JSON. An answer with the status Error fails with its "error" text (it is written to the response
// file first); a poll answer that is not a JSON object, an Error answer without a text and an
// unreadable submission fail with "Failed to parse JSON response: {}", and an unknown status with
// "unknown status of the asynchronous job: {}". Debug messages tell the job's state.
JobAnswer RunServiceJob(HttpClient&& http, const std::string& submit_path, libvek::json::json_string request,
                        const ServiceRequestSettings& settings, const JobPacing& pacing);

}  // namespace detail
}  // namespace libvek

template <>
struct libvek::json::record_traits<libvek::ServiceJob> {
    using R = libvek::ServiceJob;
    static constexpr std::string_view name = "libvek::ServiceJob";
    static constexpr auto fields =
        std::tuple{field{"status", &R::status}, field{"submitted_at", &R::submitted_at}, field{"location", &R::location}};
};

template <>
struct libvek::json::record_traits<libvek::ServiceHealth> {
    using R = libvek::ServiceHealth;
    static constexpr std::string_view name = "libvek::ServiceHealth";
    static constexpr auto fields = std::tuple{field{"status", &R::status}, field{"version", &R::version}};
};

template <>
struct fmt::formatter<libvek::ServiceJobStatus> : libvek::detail::EnumNameFormatter<libvek::ServiceJobStatus> {};
