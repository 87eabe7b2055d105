// What the clients of the maker's services share: the protocol (error texts, the health answer,
// the synchronous solve request and the asynchronous job), the shared settings (copies, moves, and
// their members of the text forms), the version texts of services with their per-client cache,
// and the masking of secrets in the JSON objects of client text forms.
#include "libvek/client/service_protocol.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "libvek/client/client_json.hpp"
#include "libvek/client/service_settings.hpp"
#include "libvek/client/service_version.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/client/url.hpp"
#include "libvek/runtime/ascii.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/polling.hpp"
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

void WriteAnswer(const ServiceRequestSettings& settings, const libvek::json::reader::value& answer) {
    if (settings.response_file != nullptr) WriteJsonFile(*settings.response_file, libvek::json::json_string(answer.write()));
}

}  // namespace

}  // namespace libvek::detail

namespace libvek {

std::string ServiceErrorText(int status, const std::string& reason, const std::string& body) {
    try {
        const libvek::json::reader::value root = libvek::json::reader::read(body);
        if (root.is_object()) {
            if (const auto error = root.find("error"); error && error->is_string()) {
                return fmt::format("{}: {}, {}", status, reason, error->get_string());
            }
        }
    } catch (const libvek::json::read_error&) {
    }
    const bool blank = body.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
    if (blank) return fmt::format("{}: {}", status, reason);
    return fmt::format("{}: {}\n{}", status, reason, detail::ValidUtf8(body));
}

}  // namespace libvek

namespace libvek::detail {

std::string PollingGet(const std::shared_ptr<HttpClient>& http, const std::string& path, const std::string& token) {
    return Polling([http, path, token] { return http->GetRequest(path, token, false); });
}

std::string AskServiceVersion(const std::string& url, const std::string& proxy, const std::string& token,
                              const std::string& health_path) {
    const std::string body = PollingGet(std::make_shared<HttpClient>(url, proxy), health_path, token);
    return ReadJsonResponse(body, [](const libvek::json::reader::value& answer) { return answer.get<ServiceHealth>().version; });
}

ServiceAnswer PostSolveRequest(HttpClient&& http, const std::string& path, libvek::json::json_string request,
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

JobAnswer RunServiceJob(HttpClient&& http_client, const std::string& submit_path, libvek::json::json_string request,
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
        return ReadJsonResponse(body, [](const libvek::json::reader::value& answer) {
            answer.get<ServiceJob>();
            return answer.at("location").get<std::string>();
        });
    });
    // The location is requested with our credentials: it must stay a path on this service, below
    // the base path of the URL.
    if (!IsPathBelowBase(location)) throw std::runtime_error(fmt::format(kInvalidJobLocation, MaskUrlPassword(location)));

    const double run_time = pacing.run_time_ms;
    WaitMilliseconds(pacing.waiting_wait_ms);
    WallClock::time_point running_since = start;

    for (;;) {
        auto [answer, elapsed] = Polling([http, location, token, start] {
            const std::string body = http->GetRequest(location, token, false);
            const double elapsed = MillisecondsSince(start);
            libvek::json::reader::value answer = ReadJsonResponse(body, [](const libvek::json::reader::value& v) {
                if (!v.is_object()) throw std::runtime_error(kNotAnObject);
                return v;
            });
            return std::pair{std::move(answer), elapsed};
        });

        ServiceJobStatus status = ServiceJobStatus::Completed;
        if (const auto member = answer.find("status")) {
            try {
                status = member->get<ServiceJobStatus>();
            } catch (const libvek::json::bad_cast&) {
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

namespace libvek {

// Copies the values of a record, or takes its texts and paths when it is an rvalue; the Properties
// stay bound to this record.
template <class Source>
void ServiceClientSettings::AssignValues(Source&& other) {
    token_value = std::forward<Source>(other).token_value;
    url_value = std::forward<Source>(other).url_value;
    proxy_value = std::forward<Source>(other).proxy_value;
    compression_value = other.compression_value;
    objective_format_value = other.objective_format_value;
    write_request_data_value = std::forward<Source>(other).write_request_data_value;
    write_response_data_value = std::forward<Source>(other).write_response_data_value;
    if constexpr (!std::is_lvalue_reference_v<Source>) {
        other.token_value.clear();
        other.url_value.clear();
    }
}

ServiceClientSettings::ServiceClientSettings(const ServiceClientSettings& other) {
    AssignValues(other);
    Bind();
}

ServiceClientSettings::ServiceClientSettings(ServiceClientSettings&& other) {
    AssignValues(std::move(other));
    Bind();
}

ServiceClientSettings& ServiceClientSettings::operator=(const ServiceClientSettings& other) {
    if (this != &other) AssignValues(other);
    return *this;
}

ServiceClientSettings& ServiceClientSettings::operator=(ServiceClientSettings&& other) {
    if (this != &other) AssignValues(std::move(other));
    return *this;
}

void ServiceClientSettings::Bind() {
    url = Property<std::string>::Validated(url_value, NonEmptyUrl(url_value));
    token = Property<std::string>::Stored(token_value);
    proxy = Property<std::optional<std::string>>::Stored(proxy_value);
    compression = Property<bool>::Stored(compression_value);
    objective_format = Property<ObjectiveFormat>::Stored(objective_format_value);
    write_request_data = Property<std::optional<std::filesystem::path>>::Stored(write_request_data_value);
    write_response_data = Property<std::optional<std::filesystem::path>>::Stored(write_response_data_value);
}

void ServiceClientSettings::WriteConnectionJson(libvek::json::writer::value& object) const {
    object.add("url", url.Get());
    object.add("token", token.Get());
    if (const auto& text = proxy.Get()) object.add("proxy", *text);
    object.add("compression", compression.Get());
    object.add("objective_format", ToJson(objective_format.Get()));
}

void ServiceClientSettings::WriteFilesJson(libvek::json::writer::value& object) const {
    if (const auto& path = write_request_data.Get()) object.add("write_request_data", path->string());
    if (const auto& path = write_response_data.Get()) object.add("write_response_data", path->string());
}

namespace {

// One number at `pos`: digits, no leading zero unless alone, within 32 bits.
std::optional<std::uint32_t> ReadNumber(std::string_view text, std::size_t& pos) {
    const std::size_t begin = pos;
    std::uint64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        ++pos;
    }
    if (pos == begin || (pos - begin > 1 && text[begin] == '0')) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

[[noreturn]] void ThrowInvalidVersion(std::string_view text) {
    throw std::invalid_argument(fmt::format("invalid version string: {}", text));
}

}  // namespace

ServiceVersion ParseVersion(std::string_view text) {
    std::uint32_t parts[3] = {};
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') ThrowInvalidVersion(text);
            ++pos;
        }
        const std::optional<std::uint32_t> number = ReadNumber(text, pos);
        if (!number) ThrowInvalidVersion(text);
        parts[i] = *number;
    }
    if (pos != text.size() && text[pos] != '-' && text[pos] != '+') ThrowInvalidVersion(text);
    return {parts[0], parts[1], parts[2]};
}

std::string ServiceVersionCache::Get(const std::string& url, const std::string& token, const std::function<std::string()>& fetch) {
    {
        std::lock_guard lock(mutex_);
        if (entry_ && entry_->url == url && entry_->token == token) return entry_->version;
    }
    std::string version = fetch();
    std::lock_guard lock(mutex_);
    entry_ = Entry{url, token, version};
    return version;
}

namespace {

template <std::size_t N>
bool IsOneOf(std::string_view key, const std::array<std::string_view, N>& keys) noexcept {
    return std::any_of(keys.begin(), keys.end(), [&](std::string_view k) { return detail::EqualsIgnoringAsciiCase(key, k); });
}

void MaskArray(libvek::json::writer::array& elements);

void MaskObject(libvek::json::writer::object& members) {
    for (auto& [key, value] : members) {
        if (IsOneOf(key, kSensitiveKeys)) {
            const bool empty = value.is_null() || (value.is_string() && value.as_string().empty());
            if (!empty) value = libvek::json::writer::value("***");
        } else if (IsOneOf(key, kUrlKeys)) {
            if (value.is_string() && !value.as_string().empty()) value = libvek::json::writer::value(MaskUrlPassword(value.as_string()));
        } else if (value.is_object()) {
            MaskObject(value.as_object());
        } else if (value.is_array()) {
            MaskArray(value.as_array());
        }
    }
}

void MaskArray(libvek::json::writer::array& elements) {
    for (auto& element : elements) {
        if (element.is_object()) MaskObject(element.as_object());
        else if (element.is_array()) MaskArray(element.as_array());
    }
}

}  // namespace

void MaskSensitiveValues(libvek::json::writer::value& value) {
    if (value.is_object()) MaskObject(value.as_object());
}

}  // namespace libvek
