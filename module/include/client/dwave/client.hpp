// The D-Wave clients: `DWaveSamplerClient` samples a binary or Ising quadratic polynomial on a
// D-Wave QPU after the solve chain has embedded it into the QPU's qubit graph;
// `LeapHybridSamplerClient` sends such a polynomial to a Leap hybrid solver as it is;
// `LeapHybridCQMSamplerClient` sends an objective with constraints as a constrained quadratic
// model. None of them speaks HTTP: every request goes through a sampler object of the Python
// package dwave.system.samplers, built from the client's settings and kept until a connection
// setting changes. Everything here calls into Python and runs with the interpreter lock held.
//
// The solve chain reaches each client through its const `DryRun` and `Solve` members (with
// model_checked true), the QPU client also through `GetGraph`, and reads the records with
// ReadSamples, ReadQpuAccessTime and ReadRunTime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include "libvek/client/client_base.hpp"
#include "libvek/client/dwave/parameters.hpp"
#include "libvek/client/dwave/request.hpp"
#include "libvek/client/dwave/relay.hpp"
#include "libvek/client/property.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/constraint/constraint.hpp"
#include "libvek/embedding/physical_graph.hpp"
#include "libvek/model/acceptable_degrees.hpp"
#include "libvek/poly/poly.hpp"

namespace orvane {

namespace dwave_sampling {

enum class DWaveSamplerType : std::int32_t { DWaveSampler = 0, LeapHybridSampler = 1, LeapHybridCQMSampler = 2 };

// What sets the three client kinds apart outside their solve operations.
template <DWaveSamplerType Type>
struct SamplerKind;

template <>
struct SamplerKind<DWaveSamplerType::DWaveSampler> {
    using Parameters = libvek::DWaveSamplerClientParameters;
    static constexpr const char* client_name = "DWaveSamplerClient";
    static constexpr const char* sampler_class = "DWaveSampler";
    static constexpr const char* cloud_module = "dwave.cloud.client.qpu";
    static constexpr const char* problem_type = nullptr;  // the solver listing takes no filter
};

template <>
struct SamplerKind<DWaveSamplerType::LeapHybridSampler> {
    using Parameters = libvek::LeapHybridSamplerClientParameters;
    static constexpr const char* client_name = "LeapHybridSamplerClient";
    static constexpr const char* sampler_class = "LeapHybridSampler";
    static constexpr const char* cloud_module = "dwave.cloud.client.hybrid";
    static constexpr const char* problem_type = "bqm";
};

template <>
struct SamplerKind<DWaveSamplerType::LeapHybridCQMSampler> {
    using Parameters = libvek::LeapHybridCQMSamplerClientParameters;
    static constexpr const char* client_name = "LeapHybridCQMSamplerClient";
    static constexpr const char* sampler_class = "LeapHybridCQMSampler";
    static constexpr const char* cloud_module = "dwave.cloud.client.hybrid";
    static constexpr const char* problem_type = "cqm";
};

// The client result of one solve: the sample set the sampler returned, and the wall-clock time
// of the sampling call in milliseconds. Holds a Python object: made, read and destroyed with
// the interpreter lock held.
template <DWaveSamplerType Type>
struct SampleSetResult {
    nanobind::object sample_set;
    double sampling_time = 0.0;
};

// The record behind each D-Wave client object: seven attributes through Properties (five of them
// validated: a change of url, token, solver, proxy or compression drops the cached sampler, and
// of url or token also the cached default solver name), the kind's parameters, and two caches.
// Copies and moves bind fresh Properties to their own values and never take the sampler over.
// Invariant: `url` is never empty.
template <DWaveSamplerType Type>
class DWaveSamplerClientBase : public libvek::OrvaneClientBase {
public:
    using Parameters = typename SamplerKind<Type>::Parameters;
    using Result = SampleSetResult<Type>;

    libvek::Property<std::string> url;
    libvek::Property<std::string> token;
    libvek::Property<std::string> solver;
    libvek::Property<std::optional<std::string>> proxy;
    libvek::Property<std::optional<bool>> compress_qpu_problem_data;
    libvek::Property<std::optional<std::filesystem::path>> write_request_data;
    libvek::Property<std::optional<std::filesystem::path>> write_response_data;
    Parameters parameters;

    DWaveSamplerClientBase() { Bind(); }
    DWaveSamplerClientBase(const DWaveSamplerClientBase& other);
    DWaveSamplerClientBase(DWaveSamplerClientBase&& other);
    DWaveSamplerClientBase& operator=(const DWaveSamplerClientBase&) = delete;
    DWaveSamplerClientBase& operator=(DWaveSamplerClientBase&&) = delete;
    ~DWaveSamplerClientBase() = default;

    // The sampler of the current settings: the cached one, or a new instance of the kind's
    // class in dwave.system.samplers (called with token, endpoint, proxy, solver and, when set,
    // compress_qpu_problem_data as keywords) that is then cached. Errors of the package
    // propagate and leave nothing cached.
    nanobind::object GetSampler() const;
    // `solver.identity.to_id()` of the sampler; caches nothing.
    std::string QuerySolverId() const;
    // The token and endpoint handed to the D-Wave packages (relay routing of the current ones).
    libvek::dwave::SamplerCredentials Credentials() const;

    // Solver metadata: the online solvers the token may use (a new cloud client and listing per
    // call), the sampler's properties dict itself, and its "version" (else the solver name).
    nanobind::list SolverNames() const;
    nanobind::dict Properties() const;
    std::string Version() const;

    // The solver as the text forms show it: the stored name, else the default the service chose
    // when it was asked last (empty if never); never asks the service.
    const std::string& ShownSolver() const noexcept;

    // The request text (made only when needed) goes to `write_request_data` when that is set and
    // not empty; a failure is the std::runtime_error "Failed to write file to ..." before
    // anything was sent.
    void WriteRequestFile(const std::function<std::string()>& text) const;
    // `repr` of the sample set goes to `write_response_data` when set and not empty. A file that
    // cannot be written must not lose the finished result: the failure becomes a warning.
    void WriteResponseFile(nanobind::handle sample_set) const;

private:
    struct Stored {
        std::string token;
        std::string solver;
        std::string url{libvek::dwave::kDWaveDefaultEndpoint};
        std::optional<std::string> proxy;
        std::optional<bool> compress_qpu_problem_data;
        std::optional<std::filesystem::path> write_request_data;
        std::optional<std::filesystem::path> write_response_data;
    } stored_;
    mutable nanobind::object cached_sampler_;
    mutable std::string cached_default_solver_;

    void Bind();
    const std::string& SolverOrDefault() const;
    void DropSampler() const noexcept { cached_sampler_.reset(); }
};

}  // namespace dwave_sampling

using DWaveSamplerClientResult = dwave_sampling::SampleSetResult<dwave_sampling::DWaveSamplerType::DWaveSampler>;
using LeapHybridSamplerClientResult =
    dwave_sampling::SampleSetResult<dwave_sampling::DWaveSamplerType::LeapHybridSampler>;
using LeapHybridCQMSamplerClientResult =
    dwave_sampling::SampleSetResult<dwave_sampling::DWaveSamplerType::LeapHybridCQMSampler>;

class DWaveSamplerClient
    : public dwave_sampling::DWaveSamplerClientBase<dwave_sampling::DWaveSamplerType::DWaveSampler> {
public:
    // Binary and Ising variables up to degree 2 in the objective, nothing else.
    static libvek::AcceptableDegrees GetAcceptableDegrees() noexcept;

    // The hardware graph of the client's solver: from the built-in table, else from the graph
    // cache, else read from the sampler's properties once per solver identifier and process.
    libvek::PhysicalGraphView GetGraph() const;

    // Checks the polynomial (unless `model_checked`), encodes it as QUBO or Ising dictionaries over
    // its variable ids and writes their text to `write_request_data`; sends nothing.
    void WriteRequest(const libvek::Poly& objective, bool model_checked) const;
    // The same, then sample_qubo or sample_ising with the set parameters as keywords; the
    // polynomial's constant is added to the returned energies.
    DWaveSamplerClientResult Sample(const libvek::Poly& objective, bool model_checked) const;

    // The solve chain's entries, with the embedded polynomial.
    void DryRun(const libvek::Poly& physical, bool model_checked) const { WriteRequest(physical, model_checked); }
    DWaveSamplerClientResult Solve(const libvek::Poly& physical, bool model_checked) const { return Sample(physical, model_checked); }
};

class LeapHybridSamplerClient
    : public dwave_sampling::DWaveSamplerClientBase<dwave_sampling::DWaveSamplerType::LeapHybridSampler> {
public:
    static libvek::AcceptableDegrees GetAcceptableDegrees() noexcept;

    // As DWaveSamplerClient's, with this client's texts and the keywords label and time_limit.
    void WriteRequest(const libvek::Poly& objective, bool model_checked) const;
    LeapHybridSamplerClientResult Sample(const libvek::Poly& objective, bool model_checked) const;

    // The solve chain's entries, with the unconstrained objective.
    void DryRun(const libvek::Poly& objective, bool model_checked) const { WriteRequest(objective, model_checked); }
    LeapHybridSamplerClientResult Solve(const libvek::Poly& objective, bool model_checked) const {
        return Sample(objective, model_checked);
    }
};

class LeapHybridCQMSamplerClient
    : public dwave_sampling::DWaveSamplerClientBase<dwave_sampling::DWaveSamplerType::LeapHybridCQMSampler> {
public:
    // Binary, Ising and Integer variables up to degree 2 and Real variables in linear terms, in
    // the objective and in both kinds of constraint.
    static libvek::AcceptableDegrees GetAcceptableDegrees() noexcept;

    // The dimod ConstrainedQuadraticModel of the objective and the constraints (see PlanCqm),
    // written to `write_request_data` when that is set.
    nanobind::object BuildCqm(const libvek::Poly& objective, const libvek::ConstraintList& constraints, bool model_checked) const;
    void WriteRequest(const libvek::Poly& objective, const libvek::ConstraintList& constraints, bool model_checked) const;
    // BuildCqm, then sample_cqm with label and time_limit when set.
    LeapHybridCQMSamplerClientResult SampleCqm(const libvek::Poly& objective, const libvek::ConstraintList& constraints,
                                               bool model_checked) const;
    // The Python `solve` with an objective alone: checked as a polynomial, sampled as a model
    // without constraints; the sample set alone is returned.
    nanobind::object SampleObjective(const libvek::Poly& objective) const;
    void WriteObjectiveRequest(const libvek::Poly& objective) const;

    // The solve chain's entries, with the intermediate objective and constraints.
    void DryRun(const libvek::Poly& objective, const libvek::ConstraintList& constraints, bool model_checked) const {
        WriteRequest(objective, constraints, model_checked);
    }
    LeapHybridCQMSamplerClientResult Solve(const libvek::Poly& objective, const libvek::ConstraintList& constraints,
                                           bool model_checked) const {
        return SampleCqm(objective, constraints, model_checked);
    }
};

namespace dwave_sampling {

inline constexpr const char* kSampleLabelOutOfRange =
    "the sampler answered with variable label {}, which is outside the {} variables of the request";
inline constexpr const char* kSampleArrayTooSmall =
    "the sampler answered with a sample array of shape {}, which cannot hold {} samples of {} variables";
inline constexpr const char* kSampleArrayNotHost = "incompatible with tensor of vectorized types or not cpu types";
inline constexpr const char* kAdjacencyKeyOutOfRange = "the solver's adjacency names qubit {}, outside its {} qubits";

// The rows of a sample set: one per sample, `variable_count` values indexed by variable id (NaN
// where the set has no value). A label outside 0 to `variable_count` - 1, or a sample array too
// small for the set's length and labels, is refused with std::runtime_error; nothing is ever read
// or written outside the array or a row.
std::vector<std::vector<double>> ReadSamples(nanobind::handle sample_set, std::uint32_t variable_count);

// `info["timing"]["qpu_access_time"]` (QPU) and `info["run_time"]` (hybrid solvers), reported in
// microseconds, in milliseconds. A value that is not a number throws std::bad_cast.
double ReadQpuAccessTime(nanobind::handle sample_set);
double ReadRunTime(nanobind::handle sample_set);

// The objective as the samplers take it: the QUBO dict {(i, j): c}, {(i, i): c} for linear terms,
// or the Ising dicts h {i: c} and J {(i, j): c}; constants go to the offset.
struct QuboProblem {
    nanobind::dict qubo;
    double offset = 0.0;
};
struct IsingProblem {
    nanobind::dict h;
    nanobind::dict J;
    double offset = 0.0;
};
QuboProblem ToQubo(const libvek::Poly& objective);
IsingProblem ToIsing(const libvek::Poly& objective);

// The keyword arguments of a sampling call: one per set parameter.
nanobind::dict ToSampleKwargs(const libvek::DWaveSamplerClientParameters& parameters);
nanobind::dict ToSampleKwargs(const libvek::dwave::LeapHybridParameters& parameters);

// A new dimod.QuadraticModel of a polynomial of degree at most 2 (std::invalid_argument "Input
// polynomial must be quadratic" otherwise), each variable added once with its type and bounds.
nanobind::object ToQuadraticModel(const libvek::Poly& poly);

// The JSON of the text forms: "url", "token", "solver", then "proxy", "compress_qpu_problem_data",
// "write_request_data" and "write_response_data" when set, then "parameters".
template <DWaveSamplerType Type>
libvek::json::writer::value ToJson(const DWaveSamplerClientBase<Type>& client);

}  // namespace dwave_sampling
}  // namespace orvane

template <>
struct fmt::formatter<orvane::DWaveSamplerClient> : libvek::JsonTextFormatter<orvane::DWaveSamplerClient> {};
template <>
struct fmt::formatter<orvane::LeapHybridSamplerClient> : libvek::JsonTextFormatter<orvane::LeapHybridSamplerClient> {};
template <>
struct fmt::formatter<orvane::LeapHybridCQMSamplerClient>
    : libvek::JsonTextFormatter<orvane::LeapHybridCQMSamplerClient> {};
