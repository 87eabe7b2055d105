// The solutions of a Gurobi result and their times, as the solve chain takes them.
#include "libvek/client/gurobi/solve_chain.hpp"

namespace libvek::detail {

double GurobiSolutionTime(const std::vector<GurobiTimeStamp>& time_stamps, double objective, double runtime_ms) {
    for (const auto& [value, time] : time_stamps) {
        if (value <= objective) return time.count();
    }
    return runtime_ms;
}

SolveAnswer GurobiResultSolutions(const GurobiClientResult& result, std::uint32_t variable_count) {
    SolveAnswer out;
    if (!result.x) return out;
    const double runtime_ms = result.runtime.count() * 1000.0;
    std::size_t count = result.sol_count && *result.sol_count >= 2 ? static_cast<std::size_t>(*result.sol_count) : 1;
    // A pool that could not be read gives the best solution alone.
    if (!result.xn) count = 1;
    out.values.reserve(count);
    out.time_stamps.reserve(count);
    out.values.push_back(GurobiClient::SolutionToValues(result, variable_count, *result.x));
    out.time_stamps.push_back(result.obj_val ? GurobiSolutionTime(result.time_stamps, *result.obj_val, runtime_ms) : runtime_ms);
    for (std::size_t k = 1; k < count; ++k) {
        out.values.push_back(GurobiClient::SolutionToValues(result, variable_count, result.xn->at(k)));
        const bool has_objective = result.pool_obj_val && k < result.pool_obj_val->size();
        out.time_stamps.push_back(has_objective ? GurobiSolutionTime(result.time_stamps, (*result.pool_obj_val)[k], runtime_ms)
                                                : runtime_ms);
    }
    return out;
}

}  // namespace libvek::detail
