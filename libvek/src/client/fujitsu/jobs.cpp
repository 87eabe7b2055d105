// The Digital Annealer client's jobs: the blocking solve with its job loop and request-limit
// handling, and the job operations (submit without waiting, cancel, fetch and delete by id).
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "libvek/client/client_json.hpp"
#include "libvek/client/fujitsu/client.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/polling.hpp"

namespace libvek {

namespace {

using Clock = std::chrono::system_clock;
using Status = FujitsuDA4ClientJobStatusEnum;

// Without a time limit a job is first fetched after this long; with one, after the limit plus
// the margin.
constexpr std::chrono::seconds kDefaultExpectedDuration{12};
constexpr std::chrono::seconds kTimeLimitMargin{2};
// The pause of the request-limit handling when no finished job of this client can be deleted.
constexpr std::chrono::seconds kRequestLimitPause{10};

FujitsuDA4ClientResult ReadResult(const std::string& body) {
    FujitsuDA4ClientResult result;
    static_cast<FujitsuDA4ClientQuboResponse&>(result) = libvek::json::reader::read(body).get<FujitsuDA4ClientQuboResponse>();
    return result;
}

std::runtime_error JobFailed(const std::string& job_id, const std::string& message) {
    return std::runtime_error(fmt::format("jobid: {} failed: {}", job_id, message));
}

}  // namespace

FujitsuRunningWait RunningJobWait(std::int64_t remaining) noexcept {
    const std::int64_t tenth = remaining / 10;
    return {remaining < 2 ? 1 : remaining, tenth < 2 ? 1 : tenth};
}

std::string FujitsuDA4Client::SubmitWithRequestLimit(const detail::FujitsuConnection& connection, const std::shared_ptr<HttpClient>& http,
                                                     const libvek::json::json_string& body, bool retry_after_delete) const {
    // Only the first attempt checks the service's health.
    bool first = true;
    for (;;) {
        std::optional<ExceedNumRequestsError> refusal;
        try {
            std::string job_id = Polling([connection, http, body, first] { return connection.SubmitJobImpl(*http, body, first); });
            if (!job_id.empty()) submitted_jobs_->Add(job_id);
            return job_id;
        } catch (const ExceedNumRequestsError& error) {
            if (!retry_after_delete) throw;
            refusal = error;
        }
        if (first) {
            Log(LogLevel::Warning, fmt::format("exceed limit of number of requests at {}", refusal->time));
            first = false;
        }
        // Frees a place by deleting the oldest finished job that this client submitted: the
        // account's other jobs belong to other programs (or users), whose results must stay.
        const std::vector<FujitsuDA4ClientJobStatusInfo> jobs = connection.GetJobs();
        const auto finished = std::find_if(jobs.begin(), jobs.end(), [&](const FujitsuDA4ClientJobStatusInfo& job) {
            return job.job_status != Status::Running && job.job_status != Status::Waiting && submitted_jobs_->Contains(job.job_id);
        });
        if (finished == jobs.end()) {
            Log(LogLevel::Warning, fmt::format("no finished job found at {}. Wait 10 seconds.", refusal->time));
            PollingWait(kRequestLimitPause);
            continue;
        }
        Log(LogLevel::Warning, fmt::format("try to delete finished result: {}", *finished));
        // A failed deletion is not retried: the job is no longer a candidate, so a result that
        // the service will not delete cannot keep the loop busy.
        submitted_jobs_->Remove(finished->job_id);
        try {
            connection.DeleteJobResultImpl(http, finished->job_id, false);
        } catch (const KeyboardInterrupt&) {
            throw;
        } catch (const std::exception&) {
            // The submit is tried again all the same.
        }
    }
}

FujitsuDA4ClientResult FujitsuDA4Client::Solve(const Poly& objective, const std::vector<std::shared_ptr<Constraint>>& constraints,
                                               bool model_checked, bool retry_after_delete, bool delete_after_solve) const {
    const libvek::json::json_string text = FujitsuRequestText(*this, objective, constraints, model_checked);
    if (storage.write_request_data && !storage.write_request_data->empty()) WriteJsonFile(*storage.write_request_data, text);

    const detail::FujitsuConnection connection = Connection();
    const auto http = std::make_shared<HttpClient>(connection.MakeHttpClient());
    const Clock::time_point start = Clock::now();
    const std::string job_id = SubmitWithRequestLimit(connection, http, text, retry_after_delete);

    const std::optional<std::chrono::seconds>& time_limit = parameters.time_limit_sec;
    const std::chrono::seconds expected = time_limit ? *time_limit + kTimeLimitMargin : kDefaultExpectedDuration;
    PollingWait(expected);

    Clock::time_point base = start;
    for (;;) {
        const std::string body = delete_after_solve ? connection.DeleteJobResultImpl(http, job_id, false)
                                                    : connection.GetJobResultImpl(http, job_id, false);
        FujitsuDA4ClientResult result = ReadResult(body);
        switch (result.status) {
            case Status::Running: {
                const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - base);
                const FujitsuRunningWait wait = RunningJobWait((expected - elapsed).count());
                Log(LogLevel::Debug, fmt::format("jobid {} is running and estimated remaining time is {} seconds", job_id, wait.shown));
                PollingWait(std::chrono::seconds(wait.wait));
                continue;
            }
            case Status::Waiting:
                Log(LogLevel::Debug, fmt::format("jobid {} is waiting to run", job_id));
                base = Clock::now();
                PollingWait(expected);
                continue;
            case Status::Canceled: throw JobFailed(job_id, "canceled");
            case Status::Error: throw JobFailed(job_id, result.message);
            case Status::Done:
            case Status::Deleted: break;
        }
        if (result.status == Status::Deleted) submitted_jobs_->Remove(job_id);
        if (result.status == Status::Done && delete_after_solve) {
            Log(LogLevel::Warning, fmt::format("jobid {} completed but not deleted for unknown reason", job_id));
        }
        if (!result.qubo_solution.result_status) throw JobFailed(job_id, result.message);
        result.response_time = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
        if (storage.write_response_data && !storage.write_response_data->empty()) {
            // The job has finished (and may be gone from the service): a copy that cannot be
            // written must not cost the result.
            try {
                WriteTextFile(*storage.write_response_data, body);
            } catch (const std::runtime_error& failure) {
                Warn(fmt::format("{}; the result of jobid {} is returned without it", failure.what(), job_id));
            }
        }
        return result;
    }
}

std::string FujitsuDA4Client::AsyncSolve(const Poly& objective, const std::vector<std::shared_ptr<Constraint>>& constraints,
                                         bool model_checked) const {
    const libvek::json::json_string text = FujitsuRequestText(*this, objective, constraints, model_checked);
    std::string job_id = Polling([connection = Connection(), text] {
        HttpClient http = connection.MakeHttpClient();
        return connection.SubmitJobImpl(http, text, true);
    });
    if (!job_id.empty()) submitted_jobs_->Add(job_id);
    return job_id;
}

FujitsuDA4ClientJobStatusEnum FujitsuDA4Client::CancelJob(const std::string& job_id) const { return Connection().CancelJob(job_id); }

FujitsuDA4ClientResult FujitsuDA4Client::GetJobResult(const std::string& job_id) const {
    const detail::FujitsuConnection connection = Connection();
    const auto http = std::make_shared<HttpClient>(connection.MakeHttpClient());
    return ReadResult(connection.GetJobResultImpl(http, job_id, true));
}

FujitsuDA4ClientResult FujitsuDA4Client::DeleteJobResult(const std::string& job_id) const {
    const detail::FujitsuConnection connection = Connection();
    const auto http = std::make_shared<HttpClient>(connection.MakeHttpClient());
    FujitsuDA4ClientResult result = ReadResult(connection.DeleteJobResultImpl(http, job_id, true));
    submitted_jobs_->Remove(job_id);
    return result;
}

}  // namespace libvek
