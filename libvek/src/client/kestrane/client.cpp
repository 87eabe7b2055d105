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

// --- outputs and parameters ------------------------------------------------------------------------

KestraneClientParametersOutputs::KestraneClientParametersOutputs(const KestraneClientParametersOutputs& other)
    : KestraneClientParametersOutputs() {
    *this = other;
}

KestraneClientParametersOutputs& KestraneClientParametersOutputs::operator=(const KestraneClientParametersOutputs& other) {
    spins_value = other.spins_value;
    energies_value = other.energies_value;
    sort_value = other.sort_value;
    duplicate_value = other.duplicate_value;
    feasibilities_value = other.feasibilities_value;
    num_outputs_value = other.num_outputs_value;
    return *this;
}

void KestraneClientParametersOutputs::Bind() {
    spins = Property<std::optional<bool>>::Stored(spins_value);
    energies = Property<std::optional<bool>>::Stored(energies_value);
    sort = Property<std::optional<bool>>::Stored(sort_value);
    duplicate = Property<std::optional<bool>>::Stored(duplicate_value);
    feasibilities = Property<std::optional<bool>>::Stored(feasibilities_value);
    num_outputs = Property<std::optional<std::int32_t>>::Stored(num_outputs_value);
}

KestraneClientParameters::KestraneClientParameters(const KestraneClientParameters& other) : KestraneClientParameters() {
    *this = other;
}

KestraneClientParameters& KestraneClientParameters::operator=(const KestraneClientParameters& other) {
    outputs = other.outputs;
    timeout_value = other.timeout_value;
    num_gpus_value = other.num_gpus_value;
    penalty_calibration_value = other.penalty_calibration_value;
    return *this;
}

void KestraneClientParameters::Bind() {
    using detail::NonNegative;
    timeout = Property<std::optional<std::chrono::milliseconds>>::Validated(timeout_value,
                                                                           NonNegative("timeout", timeout_value));
    num_gpus = Property<std::optional<std::int32_t>>::Validated(num_gpus_value, NonNegative("num_gpus", num_gpus_value));
    penalty_calibration = Property<std::optional<bool>>::Stored(penalty_calibration_value);
}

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
        async_threshold_value, detail::NonNegative("async_threshold", async_threshold_value));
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

void WriteOutputsJson(libvek::json::writer::value& object, const KestraneClientParametersOutputs& outputs) {
    if (const auto& flag = outputs.spins.Get()) object.add("spins", *flag);
    if (const auto& flag = outputs.energies.Get()) object.add("energies", *flag);
    if (const auto& flag = outputs.sort.Get()) object.add("sort", *flag);
    if (const auto& flag = outputs.duplicate.Get()) object.add("duplicate", *flag);
    if (const auto& flag = outputs.feasibilities.Get()) object.add("feasibilities", *flag);
    if (const auto& count = outputs.num_outputs.Get()) object.add("num_outputs", *count);
}

void WriteParametersJson(libvek::json::writer::value& object, const KestraneClientParameters& parameters) {
    WriteOutputsJson(object.add("outputs", libvek::json::writer::value::make_object()), parameters.outputs);
    if (const auto& timeout = parameters.timeout.Get()) object.add("timeout", static_cast<std::int64_t>(timeout->count()));
    if (const auto& gpus = parameters.num_gpus.Get()) object.add("num_gpus", *gpus);
    if (const auto& calibration = parameters.penalty_calibration.Get()) object.add("penalty_calibration", *calibration);
}

libvek::json::writer::document MakeParametersDocument(const KestraneClientParameters& parameters) {
    libvek::json::writer::document document;
    WriteParametersJson(document.root, parameters);
    return document;
}

std::string ReadServiceVersion(std::string_view answer) {
    return ReadJsonResponse(answer, [](const libvek::json::reader::value& root) { return root.at("version").get<std::string>(); });
}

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

}  // namespace detail

// --- text forms ----------------------------------------------------------------------------------------

libvek::json::writer::value ToJson(const KestraneClientParametersOutputs& outputs) {
    libvek::json::writer::value root = libvek::json::writer::value::make_object();
    detail::WriteOutputsJson(root, outputs);
    return root;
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

}  // namespace libvek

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
    const auto& timeout = parameters.timeout.Get();
    const auto& threshold = async_threshold.Get();
    if (timeout && threshold && timeout->count() > threshold->count() &&
        detail::TakesAsyncJobs(detail::ReadServiceVersion(health))) {
        return SolveAsyncImpl(std::move(*http), std::move(text));
    }
    return SolveSyncImpl(std::move(*http), std::move(text));
}

KestraneClientResult KestraneClient::SolveSyncImpl(HttpClient&& http, libvek::json::json_string request) const {
    const detail::ServiceRequestSettings settings{token.Get(), compression.Get(), {},
                                                  FileToWrite(write_response_data.Get())};
    const detail::ServiceAnswer answer = detail::PostSolveRequest(std::move(http), kSyncSolvePath, std::move(request), settings);
    return Completed(detail::ReadJsonResponse(answer.body, ReadResult), parameters, answer.elapsed_ms);
}

KestraneClientResult KestraneClient::SolveAsyncImpl(HttpClient&& http, libvek::json::json_string request) const {
    const detail::ServiceRequestSettings settings{token.Get(), compression.Get(), {},
                                                  FileToWrite(write_response_data.Get())};
    const auto& timeout = parameters.timeout.Get();
    const detail::JobPacing pacing{kJobWaitingWaitMs, timeout ? static_cast<double>(timeout->count()) : 0.0};
    const detail::JobAnswer job = detail::RunServiceJob(std::move(http), kAsyncSolvePath, std::move(request), settings, pacing);
    // Whole milliseconds from the submission to the answer that ended the job.
    return Completed(detail::ReadJsonResponse(job.answer, ReadResult), parameters, std::trunc(job.elapsed_ms));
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
