// What the solve chain reads of a Digital Annealer result: the response and execution times, the
// values of each solution over the intermediate model's variables, and each solution's time
// stamp from the solver's progress list.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "libvek/client/fujitsu/records.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "libvek/result/values.hpp"

namespace libvek::detail {

// Milliseconds: the client's time from the submit to the finished result, and the solver's.
inline double FujitsuResponseTime(const FujitsuDA4ClientResult& result) noexcept { return result.response_time.count(); }
inline double FujitsuExecutionTime(const FujitsuDA4ClientResult& result) noexcept {
    return result.qubo_solution.timing.solve_time.count();
}

// One Values per solution, in the answer's order (a solution's frequency does not multiply it),
// each with `variable_count` slots over `allocator`: 1 or 0 where the configuration names the
// variable, NaN elsewhere. A configuration key is read as the unsigned number its leading digits
// form ("7abc" is 7); a key that does not begin with a digit fails with std::runtime_error
// "invalid variable index: {key}", one beyond 64 bits with "variable index out of range: {key}",
// and an index not below variable_count is skipped.
std::vector<Values> FujitsuSolutionValues(const FujitsuDA4ClientResult& result, const std::shared_ptr<VariableAllocator>& allocator,
                                          std::uint64_t variable_count);

// One time stamp (ms) per solution: the time of the first progress entry whose energy and
// penalty energy both lie within 1e-10 of the solution's; without one, the stamp of the solution
// before it (the solver's solve time for the first).
std::vector<double> FujitsuSolutionTimeStamps(const FujitsuDA4ClientResult& result);

}  // namespace libvek::detail
