// The Digital Annealer clients as a kind of the solve driver: what the chain sends (the
// intermediate objective and constraints, with the checks skipped, the request limit met by
// deleting finished jobs and the result fetched with DELETE) and what it reads of a result: the
// response and execution times, the values of each solution over the intermediate model's
// variables, and each solution's time stamp from the solver's progress list. A FujitsuDA3cClient
// is solved as the FujitsuDA4Client it derives from.
#pragma once

#include <cstdint>
#include <vector>

#include "libvek/client/fujitsu/client.hpp"
#include "libvek/client/fujitsu/result.hpp"
#include "libvek/model/acceptable_degrees.hpp"
#include "libvek/solve/solve_chain_traits.hpp"

namespace libvek {

namespace detail {

// Milliseconds: the client's time from the submit to the finished result, and the solver's.
inline double FujitsuResponseTime(const FujitsuDA4ClientResult& result) noexcept { return result.response_time.count(); }
inline double FujitsuExecutionTime(const FujitsuDA4ClientResult& result) noexcept {
    return result.qubo_solution.timing.solve_time.count();
}

// One row per solution, in the answer's order (a solution's frequency does not multiply it),
// each with `variable_count` slots: 1 or 0 where the configuration names the variable, NaN
// elsewhere. A configuration key is read as the unsigned number its leading digits form ("7abc"
// is 7); a key that does not begin with a digit fails with std::runtime_error
// "invalid variable index: {key}", one beyond 64 bits with "variable index out of range: {key}",
// and an index not below variable_count is skipped.
std::vector<std::vector<double>> FujitsuSolutionValues(const FujitsuDA4ClientResult& result, std::uint64_t variable_count);

// One time stamp (ms) per solution: the time of the first progress entry whose energy and
// penalty energy both lie within 1e-10 of the solution's; without one, the stamp of the solution
// before it (the solver's solve time for the first).
std::vector<double> FujitsuSolutionTimeStamps(const FujitsuDA4ClientResult& result);

}  // namespace detail

template <>
struct SolveChainTraits<FujitsuDA4Client> {
    using Record = FujitsuDA4ClientResult;
    static constexpr ChainForm form = ChainForm::Plain;
    static constexpr LaunchForm launch = LaunchForm::Pool;

    static AcceptableDegrees Degrees(const FujitsuDA4Client& client) { return client.GetAcceptableDegrees(); }
    static double ResponseTime(const Record& record) noexcept { return detail::FujitsuResponseTime(record); }
    static double ExecutionTime(const Record& record) noexcept { return detail::FujitsuExecutionTime(record); }

    // The chain has made the trivial-model test; a request-limit refusal deletes a finished job of
    // this client and submits again; the result is fetched with DELETE.
    static Record Solve(const FujitsuDA4Client& client, const Poly& objective, const ConstraintList& constraints) {
        return client.Solve(objective, constraints, true, true, true);
    }

    // Runs after every solve of the case: a bad configuration key ends the case, it is no failed
    // solve.
    static SolveAnswer Answer(const Record& record, std::uint32_t variable_count) {
        return {detail::FujitsuSolutionValues(record, variable_count), detail::FujitsuSolutionTimeStamps(record)};
    }
};

}  // namespace libvek
