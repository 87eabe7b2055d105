// VelkorClient: the client of the Velkor Annealing Engine. It holds the settings of the service
// (URL, token, proxy, compression, objective format, solver, request and response copies, the
// threshold of the asynchronous protocol) and the parameters sent with every request, writes the
// request body from an objective and constraints, and runs one solve synchronously
// (POST /v1/sync/solve) or as an asynchronous job (POST /v1/async/solve, then polls).
//
// Solve and DryRun are const and keep their state on the stack, so one client may serve several
// solves at once; only the version cache is shared between them, under its own mutex.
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
#include <vector>

#include <fmt/format.h>

#include "libvek/client/client_base.hpp"
#include "libvek/client/client_json.hpp"
#include "libvek/client/field_table.hpp"
#include "libvek/client/json.hpp"
#include "libvek/client/objective_format.hpp"
#include "libvek/client/property.hpp"
#include "libvek/client/service_settings.hpp"
#include "libvek/client/service_version.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/client/velkor/result.hpp"
#include "libvek/constraint/constraint.hpp"
#include "libvek/constraint/range.hpp"
#include "libvek/model/acceptable_degrees.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek {

// The solver of the engine that runs a request: Constraint takes constraints as they are, Pubo and
// Qubo take their penalties.
enum class VelkorClientSolver : std::int32_t { Constraint = 0, Pubo = 1, Qubo = 2 };

template <>
struct EnumNames<VelkorClientSolver> {
    static constexpr std::string_view type_name = "VelkorClientSolver";
    static constexpr std::array<std::pair<std::string_view, VelkorClientSolver>, 3> members{
        {{"Constraint", VelkorClientSolver::Constraint}, {"Pubo", VelkorClientSolver::Pubo}, {"Qubo", VelkorClientSolver::Qubo}}};
};

// The parameters sent with every request; an unset one is left out. A set `time_limit_ms` or
// `num_gpus` is never negative.
struct VelkorClientParameters {
    std::optional<DurationMs> time_limit_ms;
    std::optional<std::int32_t> num_gpus;
    std::optional<bool> penalty_weight_calibration;
    std::optional<bool> duplicate_solutions;
};

// The fields in the request's order, by their JSON and Python names.
inline constexpr auto kVelkorParametersFields = std::tuple{
    Field{"time_limit_ms", &VelkorClientParameters::time_limit_ms, CheckNonNegative},
    Field{"num_gpus", &VelkorClientParameters::num_gpus, CheckNonNegative},
    Field{"penalty_weight_calibration", &VelkorClientParameters::penalty_weight_calibration},
    Field{"duplicate_solutions", &VelkorClientParameters::duplicate_solutions},
};

class VelkorClient : public OrvaneClientBase, public ServiceClientSettings {
public:
    // The service's default endpoint, which a new client holds in `url`.
    static constexpr const char* kDefaultUrl = "https://velkor.kestrane.com";
    // Where the service tells its version.
    static constexpr const char* kHealthPath = "/v1/health";

    using VersionCache = ServiceVersionCache;

    VelkorClientParameters parameters;

    // Besides the shared settings (url, token, proxy, compression, objective_format,
    // write_request_data, write_response_data).
    Property<VelkorClientSolver> solver;
    Property<std::optional<DurationMs>> async_threshold_ms;

    VelkorClientSolver solver_value = VelkorClientSolver::Constraint;
    std::optional<DurationMs> async_threshold_ms_value;

    // Never null; every client object, copies and moves included, has a new empty one.
    std::shared_ptr<VersionCache> version_cache = std::make_shared<VersionCache>();

    VelkorClient() : ServiceClientSettings(kDefaultUrl) { Bind(); }
    VelkorClient(const VelkorClient& other);
    // Takes the texts and paths of `other` (its token and URL become empty) and copies the rest.
    VelkorClient(VelkorClient&& other);
    VelkorClient& operator=(const VelkorClient&) = delete;
    VelkorClient& operator=(VelkorClient&&) = delete;

    // The copy that one parallel case works on: the settings as they are now, and this client's
    // version cache.
    std::unique_ptr<const VelkorClient> Snapshot() const;

    // What the engine takes, by solver: binary variables only, up to degree 4 (2 for Qubo), and
    // constraints only with the Constraint solver.
    AcceptableDegrees GetAcceptableDegrees() const;

    // The request document of the objective and constraints. With `model_checked` false (a model straight
    // from the user) it first refuses a trivial model, degrees beyond the solver's and polynomials
    // of different allocators. It may ask the service its version (through the cache) when the
    // dense objective form is chosen.
    libvek::json::writer::document MakeRequest(const Poly& objective, const std::vector<std::shared_ptr<Constraint>>& constraints,
                                         bool model_checked) const;
    // The document with its root object and the set parameters.
    libvek::json::writer::document NewRequest() const;

    // One solve: MakeRequest, then SendRequest.
    VelkorClientResult Solve(const Poly& objective, const std::vector<std::shared_ptr<Constraint>>& constraints,
                             bool model_checked) const;
    // MakeRequest and, when `write_request_data` is set, the request copy; nothing is sent.
    void DryRun(const Poly& objective, const std::vector<std::shared_ptr<Constraint>>& constraints, bool model_checked) const;

    // Writes the request copy, then runs the asynchronous protocol when both the time limit and
    // the threshold are set and the limit is the larger, else the synchronous one.
    VelkorClientResult SendRequest(const libvek::json::writer::document& request) const;
    VelkorClientResult SolveSyncImpl(libvek::json::json_string request) const;
    VelkorClientResult SolveAsyncImpl(libvek::json::json_string request) const;

    // The service version, from the cache when it holds the answer for the current URL and token.
    std::string GetVersion() const;
    // Always asks the service (GET /v1/health, in a polling call); the cache is left alone.
    std::string FetchVersion() const;

private:
    void Bind();
};

namespace detail {

inline constexpr const char* kVelkorTrivialModel =
    "No variable appears in the objective function or in the constraints. Give VelkorClient a model that has a variable "
    "with a coefficient that is not 0";

}  // namespace detail

// Append "constraints" (each left side's terms with its bounds) or "penalties" (each penalty's
// terms with its threshold and weight) to the request. With `model_checked` false a polynomial beyond the
// limits throws std::invalid_argument.
void WriteVelkorConstraints(const std::vector<std::shared_ptr<Constraint>>& constraints, libvek::json::writer::document& request,
                            const DegreeProfile& limits, bool model_checked);
void WriteVelkorPenalties(const std::vector<std::shared_ptr<Constraint>>& constraints, libvek::json::writer::document& request,
                          const DegreeProfile& limits, bool model_checked);

// The degree limits of the request writer, per variable type (Binary, Ising, Integer, Real), for
// the objective and for each constraint's left side (Constraint) or penalty (Pubo, Qubo).
DegreeProfile VelkorDegreeLimits(VelkorClientSolver solver);

// The JSON objects of the text forms: the client's settings with its parameters, and the
// parameters alone.
libvek::json::writer::value ToJson(const VelkorClient& client);
libvek::json::writer::value ToJson(const VelkorClientParameters& parameters);

}  // namespace libvek

template <>
struct fmt::formatter<libvek::VelkorClientSolver> : libvek::detail::EnumNameFormatter<libvek::VelkorClientSolver> {};
template <>
struct fmt::formatter<libvek::VelkorClient> : libvek::JsonTextFormatter<libvek::VelkorClient> {};
template <>
struct fmt::formatter<libvek::VelkorClientParameters> : libvek::JsonTextFormatter<libvek::VelkorClientParameters> {};
