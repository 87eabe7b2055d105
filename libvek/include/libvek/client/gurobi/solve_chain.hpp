// GurobiClient as a kind of the solve driver: the chain hands it the intermediate objective and
// constraints (`model_checked` true) and reads of each GurobiClientResult the wall time of the
// call, the library's run time, and its solutions: the best one and the rest of the solution
// pool, each with the time at which the library first reported an objective at least as good.
#pragma once

#include <cstdint>
#include <vector>

#include "libvek/client/gurobi/client.hpp"
#include "libvek/client/gurobi/result.hpp"
#include "libvek/model/acceptable_degrees.hpp"
#include "libvek/solve/solve_chain_traits.hpp"

namespace libvek {

namespace detail {

// Solution 0 from x, solution k from row k of xn for k = 1 .. sol_count - 1, each one value per
// variable of the intermediate model (NaN for none); none without x, and only solution 0 when
// the pool could not be read (xn absent). The time of a solution with objective value v is that
// of the first trace entry whose value is at most v, else the runtime; solution 0 takes obj_val,
// solution k entry k of pool_obj_val. Throws what GurobiClient::SolutionToValues throws.
SolveAnswer GurobiResultSolutions(const GurobiClientResult& result, std::uint32_t variable_count);

// The milliseconds of the first trace entry whose value is at most `objective`; `runtime_ms`
// when none is (a NaN objective matches none).
double GurobiSolutionTime(const std::vector<GurobiTimeStamp>& time_stamps, double objective, double runtime_ms);

}  // namespace detail

template <>
struct SolveChainTraits<GurobiClient> {
    using Record = GurobiClientResult;
    static constexpr ChainForm form = ChainForm::Plain;
    static constexpr LaunchForm launch = LaunchForm::Pool;

    static AcceptableDegrees Degrees(const GurobiClient&) noexcept { return GurobiClient::acceptable_degrees; }
    static double ResponseTime(const Record& record) noexcept { return record.wall_time_ms; }
    static double ExecutionTime(const Record& record) noexcept { return record.runtime.count() * 1000.0; }
    static SolveAnswer Answer(const Record& record, std::uint32_t variable_count) {
        return detail::GurobiResultSolutions(record, variable_count);
    }
};

}  // namespace libvek
