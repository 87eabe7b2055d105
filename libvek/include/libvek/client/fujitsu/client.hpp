// The clients of the Fujitsu Digital Annealer service: FujitsuDA4Client and FujitsuDA3cClient,
// which differs only in the API version word of its request paths ("v4", "v3c").
//
// A client holds its connection settings, the files that receive copies of requests and
// responses, four switches that shape the request, and the solver parameters. It sends a binary
// quadratic objective with its constraints as an asynchronous job, polls the job to its end and
// reads the result (Solve); it also submits without waiting, lists, fetches, deletes and cancels
// jobs, and checks the service's health.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "libvek/client/client_base.hpp"
#include "libvek/client/fujitsu/parameters.hpp"
#include "libvek/client/fujitsu/result.hpp"
#include "libvek/client/fujitsu/request.hpp"
#include "libvek/client/fujitsu/service.hpp"
#include "libvek/client/property.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/constraint/constraint.hpp"
#include "libvek/model/acceptable_degrees.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek {

namespace detail {

// The ids of the jobs that one client submitted and has not deleted; the request-limit handling
// frees a place on the service only by deleting one of these. Shared by the threads that solve
// with one client at once.
class FujitsuSubmittedJobs {
public:
    FujitsuSubmittedJobs() = default;
    FujitsuSubmittedJobs(const FujitsuSubmittedJobs& other);
    FujitsuSubmittedJobs& operator=(const FujitsuSubmittedJobs& other);

    void Add(const std::string& job_id);
    void Remove(const std::string& job_id);
    bool Contains(const std::string& job_id) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> ids_;
};

}  // namespace detail

// Invariant: every Property points into `storage` (or into the setter's own client) of the same
// object; copies and moves bind new Properties and then copy or move the values only.
class FujitsuDA4Client : public OrvaneClientBase {
public:
    using ExceedNumRequestsError = FujitsuDA4ClientExceedNumRequestsError;

    struct Storage {
        std::string token;
        std::string url;
        std::optional<std::string> proxy;
        std::optional<std::string> type_id;
        std::optional<std::filesystem::path> write_request_data;
        std::optional<std::filesystem::path> write_response_data;
        bool set_penalty_binary_polynomial = true;
        bool set_one_way_one_hot_groups = false;
        bool set_two_way_one_hot_groups = false;
        bool set_inequalities = true;
    };

    FujitsuDA4ClientParameters parameters;
    // Refuses the empty text ("url is empty"). While unset, each call picks its endpoint.
    Property<std::string> url;
    Property<std::string> token;
    // Setting a type id switches a stored vendor url between its "/da" and "/dai" forms.
    Property<std::optional<std::string>> type_id;
    Property<std::optional<std::string>> proxy;
    Property<std::optional<std::filesystem::path>> write_request_data;
    Property<std::optional<std::filesystem::path>> write_response_data;
    Property<bool> set_penalty_binary_polynomial;
    Property<bool> set_one_way_one_hot_groups;
    Property<bool> set_two_way_one_hot_groups;
    Property<bool> set_inequalities;
    Storage storage;
    std::string_view api_version = "v4";

    FujitsuDA4Client();
    FujitsuDA4Client(const FujitsuDA4Client& other);
    FujitsuDA4Client(FujitsuDA4Client&& other);
    FujitsuDA4Client& operator=(const FujitsuDA4Client&) = delete;
    FujitsuDA4Client& operator=(FujitsuDA4Client&&) = delete;
    ~FujitsuDA4Client() = default;

    // The copy that one parallel case works on: the settings as they are now, and this client's
    // record of submitted jobs.
    std::unique_ptr<const FujitsuDA4Client> Snapshot() const;

    // --- settings ---
    // The base URL of the next call: the url when set, else the maker's relay for a relay token,
    // else the vendor's endpoint.
    std::string Endpoint() const;
    // A quadratic Binary objective, no equality constraints, linear Binary inequality
    // constraints while set_inequalities is true.
    AcceptableDegrees GetAcceptableDegrees() const;

    // --- request body ---
    // The request of an objective and its constraints. Without model_checked the objective and
    // the penalties must be binary quadratic and every polynomial on one variable allocator.
    FujitsuDA4ClientRequest MakeRequest(const Poly& objective, const std::vector<std::shared_ptr<Constraint>>& constraints,
                                        bool model_checked) const;
    // Builds the body and writes it to write_request_data when that is set; sends nothing.
    void DryRun(const Poly& objective, const std::vector<std::shared_ptr<Constraint>>& constraints, bool model_checked) const;

    // --- service ---
    // The connection settings of one operation, read now.
    detail::FujitsuConnection Connection() const;
    std::string RequestPath(std::string_view path) const { return Connection().RequestPath(path); }
    std::string HealthCheckPath() const { return Connection().HealthCheckPath(); }
    HttpClient MakeHttpClient() const { return Connection().MakeHttpClient(); }
    void CheckHealth() const { Connection().CheckHealth(); }

    // --- jobs ---
    // Submits the job, waits for it and returns its finished result (the solve chain passes
    // true, true, true). With retry_after_delete a refusal for the request limit deletes a
    // finished job that this client submitted (or waits 10 s) and submits again; with
    // delete_after_solve the result is fetched with DELETE, which removes it from the service.
    FujitsuDA4ClientResult Solve(const Poly& objective, const std::vector<std::shared_ptr<Constraint>>& constraints,
                                 bool model_checked, bool retry_after_delete, bool delete_after_solve) const;
    // Submits without waiting; returns the new job's id.
    std::string AsyncSolve(const Poly& objective, const std::vector<std::shared_ptr<Constraint>>& constraints,
                           bool model_checked) const;
    std::vector<FujitsuDA4ClientJobStatusInfo> GetJobs() const { return Connection().GetJobs(); }
    FujitsuDA4ClientJobStatusEnum CancelJob(const std::string& job_id) const;
    // A job's result by id (response_time 0), fetched, or fetched and removed from the service.
    FujitsuDA4ClientResult GetJobResult(const std::string& job_id) const;
    FujitsuDA4ClientResult DeleteJobResult(const std::string& job_id) const;
    // The service's answer to the health check: its error record, or nothing for an empty object.
    std::optional<FujitsuDA4ClientCommonError> HealthCheck() const { return Connection().HealthCheck(); }

protected:
    explicit FujitsuDA4Client(std::string_view version);

private:
    void Bind();
    void SetTypeId(std::optional<std::string> value);
    // Submits with the request-limit handling of Solve; returns the job id.
    std::string SubmitWithRequestLimit(const detail::FujitsuConnection& connection, const std::shared_ptr<HttpClient>& http,
                                       const libvek::json::json_string& body, bool retry_after_delete) const;

    std::shared_ptr<detail::FujitsuSubmittedJobs> submitted_jobs_ = std::make_shared<detail::FujitsuSubmittedJobs>();
};

class FujitsuDA3cClient : public FujitsuDA4Client {
public:
    FujitsuDA3cClient() : FujitsuDA4Client("v3c") {}
};

// The endpoints that the build set: the vendor's ("/da" and, for type ids, "/dai"), the maker's
// relay ("/api/da"), and the three characters that begin a relay token.
struct FujitsuEndpoints {
    std::string_view vendor;
    std::string_view vendor_type_id;
    std::string_view relay;
    std::string_view relay_token_prefix;
};
FujitsuEndpoints FujitsuBuildEndpoints() noexcept;

// The compact JSON text of a request, as every sender builds it.
libvek::json::json_string FujitsuRequestText(const FujitsuDA4Client& client, const Poly& objective,
                                             const std::vector<std::shared_ptr<Constraint>>& constraints, bool model_checked);

// The wait between two fetches of a running job: the remaining time that the log shows (at
// least 1) and the seconds to wait (a tenth of it, at least 1).
struct FujitsuRunningWait {
    std::int64_t shown = 1;
    std::int64_t wait = 1;
};
FujitsuRunningWait RunningJobWait(std::int64_t remaining) noexcept;

// The JSON object of the text forms: the settings (secrets masked by the formatter) and the
// parameters; not the API version word.
libvek::json::writer::value ToJson(const FujitsuDA4Client& client);

}  // namespace libvek

template <>
struct fmt::formatter<libvek::FujitsuDA4Client> : libvek::JsonTextFormatter<libvek::FujitsuDA4Client> {};
