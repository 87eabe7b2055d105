// KestraneClient: its settings (construction, copies and moves, the accepted degrees, the service
// version and the JSON objects of the parameters and of the text forms); one solve (the request
// copy, the health question, then the synchronous request (POST /solve) or the asynchronous job
// (POST /v0/async/solve, then polls of its location), the response copy, and the reading of the
// answer); and the solutions of an answer as the solve driver reads them.
#include "libvek/client/kestrane/client.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "libvek/client/kestrane/solve_chain.hpp"
#include "libvek/client/service_protocol.hpp"
#include "libvek/runtime/logging.hpp"

namespace libvek {

// --- client ----------------------------------------------------------------------------------------

KestraneClient::KestraneClient(const KestraneClient& other)
    : OrvaneClientBase(),
      ServiceClientSettings(other),
      parameters(other.parameters),
      async_threshold_value(other.async_threshold_value) {
    Bind();
}

KestraneClient::KestraneClient(KestraneClient&& other)
    : OrvaneClientBase(),
      ServiceClientSettings(std::move(other)),
      parameters(other.parameters),
      async_threshold_value(other.async_threshold_value) {
    Bind();
}

KestraneClient& KestraneClient::operator=(const KestraneClient& other) {
    ServiceClientSettings::operator=(other);
    parameters = other.parameters;
    async_threshold_value = other.async_threshold_value;
    return *this;
}

KestraneClient& KestraneClient::operator=(KestraneClient&& other) {
    ServiceClientSettings::operator=(std::move(other));
    parameters = other.parameters;
    async_threshold_value = other.async_threshold_value;
    return *this;
}

void KestraneClient::Bind() {
    async_threshold = Property<std::optional<std::chrono::milliseconds>>::Validated(
        async_threshold_value, NonNegative("async_threshold", async_threshold_value));
}

AcceptableDegrees KestraneClient::GetAcceptableDegrees() const {
    AcceptableDegrees degrees;
    degrees.objective[static_cast<std::size_t>(VariableType::Binary)] = Degree::Quadratic;
    return degrees;
}

std::string KestraneClient::FetchVersion() const {
    return detail::AskServiceVersion(url.Get(), ProxyText(), token.Get(), kHealthPath);
}

// --- parameters as JSON ------------------------------------------------------------------------------

namespace detail {

void WriteParametersJson(libvek::json::writer::value& object, const KestraneClientParameters& parameters) {
    object.add("outputs", FieldsJson(parameters.outputs, kKestraneOutputsFields));
    AddFieldsToJson(object, parameters, kKestraneParametersFields);
}

libvek::json::writer::document MakeParametersDocument(const KestraneClientParameters& parameters) {
    libvek::json::writer::document document;
    WriteParametersJson(document.root, parameters);
    return document;
}

std::string ReadServiceVersion(std::string_view answer) {
    return ReadJsonResponse(answer, [](const libvek::json::reader::value& root) { return root.at("version").get<std::string>(); });
}

}  // namespace detail

bool TakesAsyncJobs(std::string_view version) {
    if (version.size() <= 2 || !version.starts_with("0.")) return false;
    const std::string_view rest = version.substr(2);
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    // from_chars takes an optional minus sign, then digits; a number beyond 32 bits is none.
    std::int32_t minor = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + dot, minor);
    if (error != std::errc() || end == rest.data()) return false;
    return minor >= 9;
}

// --- text forms ----------------------------------------------------------------------------------------

libvek::json::writer::value ToJson(const KestraneClientParametersOutputs& outputs) {
    return FieldsJson(outputs, kKestraneOutputsFields);
}

libvek::json::writer::value ToJson(const KestraneClientParameters& parameters) {
    return std::move(detail::MakeParametersDocument(parameters).root);
}

libvek::json::writer::value ToJson(const KestraneClient& client) {
    libvek::json::writer::value root = libvek::json::writer::value::make_object();
    client.WriteConnectionJson(root);
    client.WriteFilesJson(root);
    if (const auto& threshold = client.async_threshold.Get()) {
        root.add("async_threshold", static_cast<std::int64_t>(threshold->count()));
    }
    root.add("parameters", ToJson(client.parameters));
    return root;
}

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
    if (const auto& sort = parameters.outputs.sort) result.sorted = *sort;
    result.response_time = DurationMs(response_time_ms);
    if (!result.message.empty()) Log(LogLevel::Warning, result.message);
    return std::move(result);
}

KestraneClientResult ReadResult(const libvek::json::reader::value& answer) { return answer.get<KestraneClientResult>(); }

}  // namespace

void KestraneClient::DryRun(const Poly& objective, const Constraints& constraints, bool model_checked) const {
    const libvek::json::writer::document request = MakeRequestBody(objective, constraints, model_checked);
    if (const auto* path = FileToWrite(write_request_data.Get())) {
        WriteJsonFile(*path, libvek::json::writer::write(request));
    }
}

KestraneClientResult KestraneClient::Solve(const Poly& objective, const Constraints& constraints, bool model_checked) const {
    return SendRequest(MakeRequestBody(objective, constraints, model_checked));
}

KestraneClientResult KestraneClient::SendRequest(const libvek::json::writer::document& request) const {
    libvek::json::json_string text = libvek::json::writer::write(request);
    if (const auto* path = FileToWrite(write_request_data.Get())) WriteJsonFile(*path, text);
    // The worker of the health request is done with the client once the answer is back.
    const auto http = std::make_shared<HttpClient>(url.Get(), ProxyText());
    const std::string health = detail::PollingGet(http, kHealthPath, token.Get());
    const auto& timeout = parameters.timeout;
    const auto& threshold = async_threshold.Get();
    if (timeout && threshold && timeout->count() > threshold->count() &&
        TakesAsyncJobs(detail::ReadServiceVersion(health))) {
        return SolveAsyncImpl(std::move(*http), std::move(text));
    }
    return SolveSyncImpl(std::move(*http), std::move(text));
}

KestraneClientResult KestraneClient::SolveSyncImpl(HttpClient&& http, libvek::json::json_string request) const {
    const detail::ServiceRequestSettings settings{token.Get(), compression.Get(), {},
                                                  FileToWrite(write_response_data.Get())};
    const detail::ServiceAnswer answer = detail::PostSolveRequest(std::move(http), kSyncSolvePath, std::move(request), settings);
    return Completed(ReadJsonResponse(answer.body, ReadResult), parameters, answer.elapsed_ms);
}

KestraneClientResult KestraneClient::SolveAsyncImpl(HttpClient&& http, libvek::json::json_string request) const {
    const detail::ServiceRequestSettings settings{token.Get(), compression.Get(), {},
                                                  FileToWrite(write_response_data.Get())};
    const auto& timeout = parameters.timeout;
    const detail::JobPacing pacing{kJobWaitingWaitMs, timeout ? static_cast<double>(timeout->count()) : 0.0};
    const detail::JobAnswer job = detail::RunServiceJob(std::move(http), kAsyncSolvePath, std::move(request), settings, pacing);
    // Whole milliseconds from the submission to the answer that ended the job.
    return Completed(ReadJsonResponse(job.answer, ReadResult), parameters, std::trunc(job.elapsed_ms));
}

}  // namespace libvek

namespace libvek::detail {

SolveAnswer KestraneSolveAnswer(const KestraneClientResult& result, std::uint32_t variable_count) {
    SolveAnswer answer;
    answer.values.reserve(result.spins.size());
    for (const auto& spins : result.spins) answer.values.push_back(ValuesOfSolution(spins, variable_count));
    const auto& stamps = result.execution_time.time_stamps;
    const std::size_t k = std::min(stamps.size(), result.spins.size());
    answer.time_stamps.reserve(k);
    const auto first = stamps.end() - static_cast<std::ptrdiff_t>(k);
    if (result.sorted) {
        for (auto it = stamps.end(); it != first;) answer.time_stamps.push_back((--it)->count());
    } else {
        for (auto it = first; it != stamps.end(); ++it) answer.time_stamps.push_back(it->count());
    }
    return answer;
}

}  // namespace libvek::detail
