// VelkorClient's settings: construction, copies and moves, the accepted degrees, the service
// version and the JSON objects of the text forms.
#include "libvek/client/velkor/velkor_client.hpp"

#include <utility>

#include "libvek/client/service_protocol.hpp"

namespace libvek {

// --- parameters --------------------------------------------------------------------------------

VelkorClientParameters::VelkorClientParameters(const VelkorClientParameters& other)
    : time_limit_ms_value(other.time_limit_ms_value),
      num_gpus_value(other.num_gpus_value),
      penalty_weight_calibration_value(other.penalty_weight_calibration_value),
      duplicate_solutions_value(other.duplicate_solutions_value) {
    // The initialiser list copies just the stored values. Bind then makes the properties anew over
    // this object's own fields, so they don't refer to those of the source.
    Bind();
}

// Needs the value fields to be initialised already, since each property is made over one of them.
// The two numbers get a non-negative check, while the two booleans are stored without one.
void VelkorClientParameters::Bind() {
    using detail::NonNegative;
    using detail::Property;
    time_limit_ms = Property<std::optional<DurationMs>>::Validated(time_limit_ms_value,
                                                                  NonNegative("time_limit_ms", time_limit_ms_value));
    num_gpus = Property<std::optional<std::int32_t>>::Validated(num_gpus_value, NonNegative("num_gpus", num_gpus_value));
    penalty_weight_calibration = Property<std::optional<bool>>::Stored(penalty_weight_calibration_value);
    duplicate_solutions = Property<std::optional<bool>>::Stored(duplicate_solutions_value);
}

// An unset option adds no member at all, not a null. The tests look at the optional and not at its
// content, so a calibration set to false is still written as false.
void VelkorClientParameters::WriteTo(yyjson::writer::value& object) const {
    if (const auto& limit = time_limit_ms.Get()) object.add("time_limit_ms", limit->count());
    if (const auto& gpus = num_gpus.Get()) object.add("num_gpus", *gpus);
    if (const auto& calibration = penalty_weight_calibration.Get()) object.add("penalty_weight_calibration", *calibration);
    if (const auto& duplicates = duplicate_solutions.Get()) object.add("duplicate_solutions", *duplicates);
}

// --- client ------------------------------------------------------------------------------------

VelkorClient::VelkorClient(const VelkorClient& other)
    : OrvaneClientBase(),
      ServiceClientSettings(other),
      parameters(other.parameters),
      solver_value(other.solver_value),
      async_threshold_ms_value(other.async_threshold_ms_value) {
    // The parameters member has already bound itself in its own copy constructor; this call binds
    // the client's own two properties.
    Bind();
}

std::unique_ptr<const VelkorClient> VelkorClient::Snapshot() const {
    auto copy = std::make_unique<VelkorClient>(*this);
    // The copy constructor leaves version_cache out, so it is handed over here, and the snapshot
    // and this client then use the same cache.
    copy->version_cache = version_cache;
    return copy;
}

// Only the connection settings are moved. The parameters, solver and threshold are copied, so the
// source keeps them, and version_cache is not taken over. As in the copy constructor, Bind must
// come after the values are in place.
VelkorClient::VelkorClient(VelkorClient&& other)
    : OrvaneClientBase(),
      ServiceClientSettings(std::move(other)),
      parameters(other.parameters),
      solver_value(other.solver_value),
      async_threshold_ms_value(other.async_threshold_ms_value) {
    Bind();
}

void VelkorClient::Bind() {
    using detail::Property;
    solver = Property<VelkorClientSolver>::Stored(solver_value);
    async_threshold_ms = Property<std::optional<DurationMs>>::Validated(
        async_threshold_ms_value, detail::NonNegative("async_threshold_ms", async_threshold_ms_value));
}

// Fills in just the entries for binary variables. Qubo and Pubo set the objective's degree alone
// and leave both constraint entries as AcceptableDegrees initialises them; the remaining solver
// setting also takes constraints up to quartic.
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
    // The proxy is used for the question but is not passed to the cache as part of the key.
    const std::string asked_proxy = ProxyText();
    return version_cache->Get(asked_url, asked_token,
                              [&] { return detail::AskServiceVersion(asked_url, asked_proxy, asked_token, kHealthPath); });
}

// Puts the question to the service directly, neither reading nor filling version_cache.
std::string VelkorClient::FetchVersion() const {
    return detail::AskServiceVersion(url.Get(), ProxyText(), token.Get(), kHealthPath);
}

namespace detail {

DegreeProfile VelkorDegreeLimits(VelkorClientSolver solver) {
    // The first number must agree with the objective degree in GetAcceptableDegrees: 2 for Qubo, 4
    // for the others.
    return {solver == VelkorClientSolver::Qubo ? 2 : 4, 0, 0, 0};
}

}  // namespace detail

// --- text forms --------------------------------------------------------------------------------

yyjson::writer::value ToJson(const VelkorClientParameters& parameters) {
    yyjson::writer::value root = yyjson::writer::value::make_object();
    parameters.WriteTo(root);
    return root;
}

yyjson::writer::value ToJson(const VelkorClient& client) {
    yyjson::writer::value root = yyjson::writer::value::make_object();
    client.WriteConnectionJson(root);
    root.add("solver", EnumMemberName(client.solver.Get()));
    client.WriteFilesJson(root);
    if (const auto& threshold = client.async_threshold_ms.Get()) root.add("async_threshold_ms", threshold->count());
    root.add("parameters", ToJson(client.parameters));
    return root;
}

}  // namespace libvek
