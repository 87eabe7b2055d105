// KestraneClient: the client of the maker's older annealing service, a solver of binary quadratic
// problems. It holds the settings of the service (URL, token, proxy, compression, objective
// format, request and response copies, the threshold of the asynchronous exchange) and the
// parameters sent with every request, writes the request body from an objective and constraints,
// and runs one solve synchronously (POST /solve) or as an asynchronous job (POST /v0/async/solve,
// then polls of the job's location), after asking the service its health (GET /health).
//
// DryRun, Solve and SendRequest are const and keep their state on the stack, so one client
// may serve several solves at once.
#pragma once

#include <chrono>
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
#include "libvek/client/http_client.hpp"
#include "libvek/client/json.hpp"
#include "libvek/client/kestrane/result.hpp"
#include "libvek/client/objective_format.hpp"
#include "libvek/client/property.hpp"
#include "libvek/client/service_settings.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/constraint/constraint.hpp"
#include "libvek/model/acceptable_degrees.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek {

// What the service puts into its answer; an unset member is left out of the request.
struct KestraneClientParametersOutputs {
    std::optional<bool> spins;
    std::optional<bool> energies;
    std::optional<bool> sort;
    std::optional<bool> duplicate;
    std::optional<bool> feasibilities;
    std::optional<std::int32_t> num_outputs;
};

// The parameters sent with every request; an unset one is left out. A set `timeout` or `num_gpus`
// is never negative.
struct KestraneClientParameters {
    KestraneClientParametersOutputs outputs;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::int32_t> num_gpus;
    std::optional<bool> penalty_calibration;
};

// The fields of the records in request order, by their JSON and Python names; "outputs" is the
// nested record.
inline constexpr auto kKestraneOutputsFields = std::tuple{
    Field{"spins", &KestraneClientParametersOutputs::spins},
    Field{"energies", &KestraneClientParametersOutputs::energies},
    Field{"sort", &KestraneClientParametersOutputs::sort},
    Field{"duplicate", &KestraneClientParametersOutputs::duplicate},
    Field{"feasibilities", &KestraneClientParametersOutputs::feasibilities},
    Field{"num_outputs", &KestraneClientParametersOutputs::num_outputs},
};
inline constexpr auto kKestraneParametersFields = std::tuple{
    Field{"timeout", &KestraneClientParameters::timeout, CheckNonNegative},
    Field{"num_gpus", &KestraneClientParameters::num_gpus, CheckNonNegative},
    Field{"penalty_calibration", &KestraneClientParameters::penalty_calibration},
};

// Invariant: a set async_threshold is never negative; every Property points into the record that
// holds it.
class KestraneClient : public OrvaneClientBase, public ServiceClientSettings {
public:
    // The service's default endpoint, which a new client holds in `url`.
    static constexpr const char* kDefaultUrl = "https://velkor-v0.kestrane.com";
    // Where the service tells its health and version.
    static constexpr const char* kHealthPath = "/health";

    KestraneClientParameters parameters;

    // Besides the shared settings (url, token, proxy, compression, objective_format,
    // write_request_data, write_response_data).
    Property<std::optional<std::chrono::milliseconds>> async_threshold;

    std::optional<std::chrono::milliseconds> async_threshold_value;

    KestraneClient() : ServiceClientSettings(kDefaultUrl) { Bind(); }
    KestraneClient(const KestraneClient& other);
    // Takes the texts and paths of `other` and copies the rest.
    KestraneClient(KestraneClient&& other);
    KestraneClient& operator=(const KestraneClient& other);
    KestraneClient& operator=(KestraneClient&& other);

    // Binary variables up to degree 2 in the objective; nothing else.
    AcceptableDegrees GetAcceptableDegrees() const;

    // The request document of the objective and constraints. Without `model_checked` (a model
    // straight from the user) it first refuses a trivial model, an objective that is not binary
    // quadratic and polynomials of different allocators.
    libvek::json::writer::document MakeRequestBody(const Poly& objective, const std::vector<std::shared_ptr<Constraint>>& constraints,
                                             bool model_checked) const;

    // Appends "constraints" to the request: one entry per relation of each constraint whose left
    // side is binary quadratic (two for a between condition). The penalty of any other constraint,
    // times its weight, is folded into the returned polynomial instead, for the objective to carry.
    // Returns the highest variable index that the sent entries use (0 for none) and the folded
    // penalties. Without `model_checked` a penalty that is not binary quadratic throws
    // std::invalid_argument.
    static std::pair<std::uint32_t, Poly> WriteConstraints(const std::vector<std::shared_ptr<Constraint>>& constraints,
                                                           libvek::json::writer::document& request, bool model_checked);
    // Appends the objective to the request: "matrix" and "constant" (dense, at least `min_size`
    // rows) or "polynomial" (sparse), as `format` and the objective's shape decide.
    static void WriteObjective(const Poly& objective, libvek::json::writer::document& request, std::uint64_t min_size,
                               ObjectiveFormat format);

    // MakeRequestBody and, when `write_request_data` names a file, the request copy; nothing is
    // sent.
    void DryRun(const Poly& objective, const std::vector<std::shared_ptr<Constraint>>& constraints, bool model_checked) const;
    // One solve: MakeRequestBody, then SendRequest.
    KestraneClientResult Solve(const Poly& objective, const std::vector<std::shared_ptr<Constraint>>& constraints,
                               bool model_checked) const;
    // Writes the request copy, asks the service its health, then runs the asynchronous exchange
    // when the timeout and the threshold are set, the timeout is the larger and the service's
    // version takes jobs; the synchronous one otherwise.
    KestraneClientResult SendRequest(const libvek::json::writer::document& request) const;
    KestraneClientResult SolveSyncImpl(HttpClient&& http, libvek::json::json_string request) const;
    KestraneClientResult SolveAsyncImpl(HttpClient&& http, libvek::json::json_string request) const;

    // Asks the service (GET /health, in a polling call) every time.
    std::string FetchVersion() const;

private:
    void Bind();
};

namespace detail {

inline constexpr const char* kKestraneTrivialModel =
    "No variable appears in the objective function or in the constraints. Give KestraneClient a model that has a variable "
    "with a coefficient that is not 0";

// The parameters object of the request: "outputs" (always, holding the set switches), then
// "timeout", "num_gpus" and "penalty_calibration" when set.
libvek::json::writer::document MakeParametersDocument(const KestraneClientParameters& parameters);
void WriteParametersJson(libvek::json::writer::value& object, const KestraneClientParameters& parameters);

// The "version" text of a health answer; "Failed to parse JSON response: {}" with the answer when
// it is not a JSON object with a string "version".
std::string ReadServiceVersion(std::string_view answer);

}  // namespace detail

// Whether a service of this version takes asynchronous jobs: "0." followed by a minor version of
// at least 9 (a signed 32-bit decimal number at the start of what lies between the first and the
// second dot), then a second dot. So 0.9.0 and 0.12.3 do; 0.8.4, 1.0.0, 0.9 and 0.x.1 do not.
bool TakesAsyncJobs(std::string_view version);

// The JSON objects of the text forms: the client's settings with its parameters, the parameters,
// and the output switches.
libvek::json::writer::value ToJson(const KestraneClient& client);
libvek::json::writer::value ToJson(const KestraneClientParameters& parameters);
libvek::json::writer::value ToJson(const KestraneClientParametersOutputs& outputs);

}  // namespace libvek

template <>
struct fmt::formatter<libvek::KestraneClient> : libvek::JsonTextFormatter<libvek::KestraneClient> {};
template <>
struct fmt::formatter<libvek::KestraneClientParameters> : libvek::JsonTextFormatter<libvek::KestraneClientParameters> {};
template <>
struct fmt::formatter<libvek::KestraneClientParametersOutputs>
    : libvek::JsonTextFormatter<libvek::KestraneClientParametersOutputs> {};
