// The records into which the Digital Annealer client reads the service's answers: a job's result
// (with its solutions, progress and timing), the id of a submitted job, the two shapes of error
// body, the job list and the answer to a cancellation; and FujitsuDA4ClientResult, the result of
// one solve. Also their JSON text forms ("{}" compact, "{:p}" pretty, secrets masked).
//
// Reading follows one rule for every record: an object is read member by member in document
// order, a member counts when its key equals a field name exactly, a repeated member overwrites
// the earlier one, unknown members are skipped and absent ones keep the default. Some records
// also take a bare scalar for their first field. Every failure is a libvek::json::bad_cast whose text
// names the record's type, such as "libvek::FujitsuDA4ClientQuboResponse is not constructible
// from JSON array".
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "libvek/client/fujitsu/job_status.hpp"
#include "libvek/client/json.hpp"
#include "libvek/client/text_form.hpp"

namespace libvek {

// One point of the solver's progress; `time` in seconds.
struct FujitsuDA4ClientProgress {
    double energy = 0.0;
    double penalty_energy = 0.0;
    std::chrono::duration<double> time{};
};

// One solution: variable names (decimal indices) to values.
struct FujitsuDA4ClientQuboSolution {
    double energy = 0.0;
    double penalty_energy = 0.0;
    int frequency = 0;
    std::unordered_map<std::string, bool> configuration;
};

// The service's own timing of a job, in milliseconds (sent as decimal texts).
struct FujitsuDA4ClientSolverTiming {
    std::chrono::duration<double, std::milli> solve_time{};
    std::chrono::duration<double, std::milli> total_elapsed_time{};
};

struct FujitsuDA4ClientQuboSolutionList {
    std::vector<FujitsuDA4ClientProgress> progress;
    bool result_status = false;
    std::vector<FujitsuDA4ClientQuboSolution> solutions;
    FujitsuDA4ClientSolverTiming timing;
};

// The body of a fetched job result.
struct FujitsuDA4ClientQuboResponse {
    FujitsuDA4ClientQuboSolutionList qubo_solution;
    FujitsuDA4ClientJobStatusEnum status{};
    std::string message;
};

// The result of one solve: the finished job's response and the time from just before the submit
// until the response was read (0 for results fetched by job id).
struct FujitsuDA4ClientResult : FujitsuDA4ClientQuboResponse {
    std::chrono::duration<double, std::milli> response_time{};
};

// The answer to a job submission.
struct FujitsuDA4ClientJobID {
    std::string job_id;
};

// An error body with one error object.
struct FujitsuDA4ClientCommonError {
    struct Error {
        int code = 0;
        std::string title;
        std::string message;
    };
    Error error;
};

// An error body with a list of messages.
struct FujitsuDA4ClientMessage {
    struct Messages {
        std::string message;
        std::string method;
        std::string time;  // a text, kept as sent
        std::string detail;
    };
    std::vector<Messages> message;
};

// One job of the service's job list; `start_time` is kept exactly as the service wrote it.
struct FujitsuDA4ClientJobStatusInfo {
    std::string job_id;
    FujitsuDA4ClientJobStatusEnum job_status{};
    std::string start_time;
};

// The answer to the job list request.
struct FujitsuDA4ClientJobStatusList {
    std::vector<FujitsuDA4ClientJobStatusInfo> job_status_list;
};

// The answer to a cancel request.
struct FujitsuDA4ClientJobStatus {
    FujitsuDA4ClientJobStatusEnum status{};
};

// The JSON objects of the text forms: the fields in declaration order, durations as real numbers
// in their own unit, statuses by name. A Result shows its response part only.
libvek::json::writer::value ToJson(const FujitsuDA4ClientProgress& progress);
libvek::json::writer::value ToJson(const FujitsuDA4ClientQuboSolution& solution);
libvek::json::writer::value ToJson(const FujitsuDA4ClientSolverTiming& timing);
libvek::json::writer::value ToJson(const FujitsuDA4ClientQuboSolutionList& list);
libvek::json::writer::value ToJson(const FujitsuDA4ClientQuboResponse& response);
inline libvek::json::writer::value ToJson(const FujitsuDA4ClientResult& result) {
    return ToJson(static_cast<const FujitsuDA4ClientQuboResponse&>(result));
}
libvek::json::writer::value ToJson(const FujitsuDA4ClientCommonError::Error& error);
libvek::json::writer::value ToJson(const FujitsuDA4ClientCommonError& error);
libvek::json::writer::value ToJson(const FujitsuDA4ClientJobStatusInfo& job);

}  // namespace libvek

// --- reading -------------------------------------------------------------------------------------

namespace libvek::json {

#define LIBVEK_FUJITSU_RECORD(type, text)                                                  \
    template <>                                                                            \
    struct type_name_of<type> {                                                            \
        static constexpr std::string_view get() { return text; }                          \
    };                                                                                     \
    template <>                                                                            \
    struct reader::converter<type> {                                                       \
        static type get(const reader::value& v);                                           \
    }
LIBVEK_FUJITSU_RECORD(libvek::FujitsuDA4ClientProgress, "libvek::FujitsuDA4ClientProgress");
LIBVEK_FUJITSU_RECORD(libvek::FujitsuDA4ClientQuboSolution, "libvek::FujitsuDA4ClientQuboSolution");
LIBVEK_FUJITSU_RECORD(libvek::FujitsuDA4ClientSolverTiming, "FujitsuDA4ClientSolverTiming");
LIBVEK_FUJITSU_RECORD(libvek::FujitsuDA4ClientQuboSolutionList, "libvek::FujitsuDA4ClientQuboSolutionList");
LIBVEK_FUJITSU_RECORD(libvek::FujitsuDA4ClientQuboResponse, "libvek::FujitsuDA4ClientQuboResponse");
LIBVEK_FUJITSU_RECORD(libvek::FujitsuDA4ClientJobID, "libvek::FujitsuDA4ClientJobID");
LIBVEK_FUJITSU_RECORD(libvek::FujitsuDA4ClientCommonError, "libvek::FujitsuDA4ClientCommonError");
LIBVEK_FUJITSU_RECORD(libvek::FujitsuDA4ClientCommonError::Error, "libvek::FujitsuDA4ClientCommonError::Error");
LIBVEK_FUJITSU_RECORD(libvek::FujitsuDA4ClientMessage, "libvek::FujitsuDA4ClientMessage");
LIBVEK_FUJITSU_RECORD(libvek::FujitsuDA4ClientMessage::Messages, "libvek::FujitsuDA4ClientMessage::Messages");
LIBVEK_FUJITSU_RECORD(libvek::FujitsuDA4ClientJobStatusInfo, "libvek::FujitsuDA4ClientJobStatusInfo");
LIBVEK_FUJITSU_RECORD(libvek::FujitsuDA4ClientJobStatusList, "libvek::FujitsuDA4ClientJobStatusList");
LIBVEK_FUJITSU_RECORD(libvek::FujitsuDA4ClientJobStatus, "libvek::FujitsuDA4ClientJobStatus");
#undef LIBVEK_FUJITSU_RECORD

}  // namespace libvek::json

namespace libvek::detail {

// The object reading of the two error bodies alone, on a value known to be an object.
FujitsuDA4ClientCommonError ReadCommonErrorObject(const libvek::json::reader::value& object);
FujitsuDA4ClientMessage ReadMessageObject(const libvek::json::reader::value& object);

}  // namespace libvek::detail

// --- text forms ----------------------------------------------------------------------------------

#define LIBVEK_FUJITSU_TEXT_FORM(type) \
    template <>                        \
    struct fmt::formatter<type> : libvek::ResultTextFormatter<type> {}
LIBVEK_FUJITSU_TEXT_FORM(libvek::FujitsuDA4ClientProgress);
LIBVEK_FUJITSU_TEXT_FORM(libvek::FujitsuDA4ClientQuboSolution);
LIBVEK_FUJITSU_TEXT_FORM(libvek::FujitsuDA4ClientSolverTiming);
LIBVEK_FUJITSU_TEXT_FORM(libvek::FujitsuDA4ClientQuboSolutionList);
LIBVEK_FUJITSU_TEXT_FORM(libvek::FujitsuDA4ClientQuboResponse);
LIBVEK_FUJITSU_TEXT_FORM(libvek::FujitsuDA4ClientResult);
LIBVEK_FUJITSU_TEXT_FORM(libvek::FujitsuDA4ClientCommonError::Error);
LIBVEK_FUJITSU_TEXT_FORM(libvek::FujitsuDA4ClientCommonError);
LIBVEK_FUJITSU_TEXT_FORM(libvek::FujitsuDA4ClientJobStatusInfo);
#undef LIBVEK_FUJITSU_TEXT_FORM
