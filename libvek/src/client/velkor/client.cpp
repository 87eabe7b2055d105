// VelkorClient: its settings (construction, copies and moves, the accepted degrees, the service
// version and the JSON objects of the text forms), and one solve: the request copy, the
// synchronous request (POST /v1/sync/solve) or the asynchronous job (POST /v1/async/solve, then
// polls of its location), each preceded by the health question, the response copy, and the
// reading of the answer.
#include "libvek/client/velkor/client.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "libvek/client/http_client.hpp"
#include "libvek/client/service_protocol.hpp"
#include "libvek/runtime/logging.hpp"

namespace libvek {

// --- client ------------------------------------------------------------------------------------

VelkorClient::VelkorClient(const VelkorClient& other)
    : OrvaneClientBase(),
      ServiceClientSettings(other),
      parameters(other.parameters),
      solver_value(other.solver_value),
      async_threshold_ms_value(other.async_threshold_ms_value) {
    // The initializer list copies the plain values but not the solver and async_threshold_ms
    // properties. Bind makes those from this object's own fields, so it has to run after the
    // fields are set. The version cache is not taken over either; Snapshot does that itself.
    Bind();
}

// The copy constructor leaves out the version cache, so it is assigned here. The snapshot and this
// client then use one cache, and a version that one of them has learned is there for the other.
std::unique_ptr<const VelkorClient> VelkorClient::Snapshot() const {
    auto copy = std::make_unique<VelkorClient>(*this);
    copy->version_cache = version_cache;
    return copy;
}

// Only the settings base is moved. The cast to the base leaves the members of VelkorClient
// untouched, so reading them from other afterwards is sound, and they are copied: other keeps its
// parameters, solver and threshold.
VelkorClient::VelkorClient(VelkorClient&& other)
    : OrvaneClientBase(),
      ServiceClientSettings(std::move(other)),
      parameters(other.parameters),
      solver_value(other.solver_value),
      async_threshold_ms_value(other.async_threshold_ms_value) {
    Bind();
}

// Runs at the end of both the copy and the move constructor. A further setting of this kind needs
// its value in both initializer lists and its property here, or a copied client would lose it.
void VelkorClient::Bind() {
    solver = Property<VelkorClientSolver>::Stored(solver_value);
    async_threshold_ms = Property<std::optional<DurationMs>>::Validated(
        async_threshold_ms_value, NonNegative("async_threshold_ms", async_threshold_ms_value));
}

// Only binary variables get a degree; the other variable types keep the defaults of
// AcceptableDegrees. Qubo and Pubo set no constraint degrees, because their requests carry
// constraints as penalty polynomials. The objective degrees have to agree with VelkorDegreeLimits,
// which MakeRequest enforces: 2 for Qubo, 4 otherwise.
AcceptableDegrees VelkorClient::GetAcceptableDegrees() const {
    constexpr std::size_t binary = static_cast<std::size_t>(VariableType::Binary);
    AcceptableDegrees degrees;
    switch (solver.Get()) {
        case VelkorClientSolver::Qubo: degrees.objective[binary] = Degree::Quadratic; break;
        case VelkorClientSolver::Pubo: degrees.objective[binary] = Degree::Quartic; break;
        default:
            degrees.objective[binary] = Degree::Quartic;
            degrees.equality_constraints[binary] = Degree::Quartic;
            degrees.inequality_constraints[binary] = Degree::Quartic;
    }
    return degrees;
}

std::string VelkorClient::GetVersion() const {
    // The answer is stored under the URL and token that it was asked with.
    const std::string asked_url = url.Get();
    const std::string asked_token = token.Get();
    const std::string asked_proxy = ProxyText();
    // The key is the URL and token without the proxy, so a change of proxy alone still finds the
    // stored answer. The local copies make sure that the question uses the same values as the key.
    return version_cache->Get(asked_url, asked_token,
                              [&] { return detail::AskServiceVersion(asked_url, asked_proxy, asked_token, kHealthPath); });
}

// Asks the service on every call and neither reads nor fills the version cache, unlike GetVersion.
std::string VelkorClient::FetchVersion() const {
    return detail::AskServiceVersion(url.Get(), ProxyText(), token.Get(), kHealthPath);
}

// MakeRequest holds the objective against these limits and hands them on for the constraints or
// penalties too, so with Qubo a penalty of degree 3 is refused just as an objective of degree 3
// is.
DegreeProfile VelkorDegreeLimits(VelkorClientSolver solver) {
    return {solver == VelkorClientSolver::Qubo ? 2 : 4, 0, 0, 0};
}

// --- text forms --------------------------------------------------------------------------------

libvek::json::writer::value ToJson(const VelkorClientParameters& parameters) {
    libvek::json::writer::value root = libvek::json::writer::value::make_object();
    AddFieldsToJson(root, parameters, kVelkorParametersFields);
    return root;
}

libvek::json::writer::value ToJson(const VelkorClient& client) {
    libvek::json::writer::value root = libvek::json::writer::value::make_object();
    client.WriteConnectionJson(root);
    root.add("solver", EnumMemberName(client.solver.Get()));
    client.WriteFilesJson(root);
    // The test is for presence, not for the number: a threshold of 0 is written, and an unset one
    // leaves the key out.
    if (const auto& threshold = client.async_threshold_ms.Get()) root.add("async_threshold_ms", threshold->count());
    root.add("parameters", ToJson(client.parameters));
    return root;
}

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
        ReadJsonResponse(answer, [](const libvek::json::reader::value& v) { return v.get<VelkorClientResult>(); });
    result.response_time = DurationMs(response_time_ms);
    for (const std::string& warning : result.warnings) Log(LogLevel::Warning, warning);
    return result;
}

}  // namespace

// The request is built completely before anything is posted to a solve path, so a model that
// MakeRequest refuses never starts a solve. Passing model_checked as true skips the checks of the
// model there.
VelkorClientResult VelkorClient::Solve(const Poly& objective, const Constraints& constraints, bool model_checked) const {
    return SendRequest(MakeRequest(objective, constraints, model_checked));
}

// Builds the request exactly as Solve does, so it throws the same errors for a bad model. It posts
// no solve, but a dense objective can still make MakeRequest ask the service for its version.
// Without a file to write, the request is dropped and only the checks and warnings remain.
void VelkorClient::DryRun(const Poly& objective, const Constraints& constraints, bool model_checked) const {
    const libvek::json::writer::document request = MakeRequest(objective, constraints, model_checked);
    if (const auto* path = FileToWrite(write_request_data.Get())) {
        WriteJsonFile(*path, libvek::json::writer::write(request));
    }
}

VelkorClientResult VelkorClient::SendRequest(const libvek::json::writer::document& request) const {
    // The text is made once, so the file holds the same text that is handed on for sending. It is
    // written before the solve, and so exists even when the solve fails.
    libvek::json::json_string text = libvek::json::writer::write(request);
    if (const auto* path = FileToWrite(write_request_data.Get())) WriteJsonFile(*path, text);
    const auto& limit = parameters.time_limit_ms;
    const auto& threshold = async_threshold_ms.Get();
    // The asynchronous route needs both values and a limit strictly above the threshold. With a
    // threshold of 10000, a limit of 10000 is solved synchronously and 10001 asynchronously; if
    // either value is unset, the solve is synchronous.
    if (limit && threshold && limit->count() > threshold->count()) return SolveAsyncImpl(std::move(text));
    return SolveSyncImpl(std::move(text));
}

VelkorClientResult VelkorClient::SolveSyncImpl(libvek::json::json_string request) const {
    const detail::ServiceRequestSettings settings{token.Get(), compression.Get(), kHealthPath,
                                                  FileToWrite(write_response_data.Get())};
    detail::ServiceAnswer answer = detail::PostSolveRequest(HttpClient(url.Get(), ProxyText()),
                                                            kSyncSolvePath, std::move(request), settings);
    return Completed(answer.body, answer.elapsed_ms);
}

VelkorClientResult VelkorClient::SolveAsyncImpl(libvek::json::json_string request) const {
    const detail::ServiceRequestSettings settings{token.Get(), compression.Get(), kHealthPath,
                                                  FileToWrite(write_response_data.Get())};
    const auto& limit = parameters.time_limit_ms;
    const double run_time = limit ? limit->count() : kDefaultJobTimeLimitMs;
    // The first value is the run time capped at 1000, the second the run time itself: a limit of
    // 300 gives 300 and 300, while the default gives 1000 and 10000.
    const detail::JobPacing pacing{std::min(run_time, 1000.0), run_time};
    detail::JobAnswer job = detail::RunServiceJob(HttpClient(url.Get(), ProxyText()),
                                                  kAsyncSolvePath, std::move(request), settings, pacing);
    return Completed(job.answer, job.elapsed_ms);
}

}  // namespace libvek
