// The last step of every solve case, shared by `solve` and `parallel_solve`: the intermediate
// solutions mapped back onto the user's variables, the user's objective and constraints evaluated
// on them, the timing completed, and the Result of the client kind built.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "libvek/model/model.hpp"
#include "libvek/result/result.hpp"
#include "libvek/solve/solve_chain.hpp"

namespace libvek::detail {

// One solution list per solve: each intermediate Values mapped back to `num_variables` user
// values, with objective, feasibility (tolerance 1e-10; evaluation stops at the first violated
// constraint) and its time stamp. An infinite intermediate value is no value, like NaN, and its
// solution is never feasible. Adds each solve's share of the work to `solve_times[j]` and the
// whole to `solving_time`.
PerSolveLists<Solution> BuildSolutions(const Model& model, std::uint32_t num_variables,
                                       const IntermediateMapping& mapping, const PerSolveLists<Values>& intermediate,
                                       const std::vector<std::vector<double>>& time_stamps,
                                       std::vector<double>& solve_times, double& solving_time);

// The total time (since `start`, plus `base` ms) and, per solve, its own time plus the time spent
// outside all per-solve work.
void FinishTiming(Timing& timing, const std::vector<double>& solve_times, double solving_time,
                  WallClock::time_point start, double base);

template <class Client>
Result<Client> AssembleResult(const Model& model, std::uint32_t num_variables, SolveOutput<Client>&& output,
                              bool filter_solution, bool sort_solution, WallClock::time_point start, double base) {
    PerSolveLists<Solution> solutions =
        BuildSolutions(model, num_variables, *output.model_conversion.mapping, output.model_conversion.values_list.Lists(),
                       output.time_stamps, output.solve_times, output.solving_time);
    FinishTiming(output.timing, output.solve_times, output.solving_time, start, base);
    return Result<Client>(std::move(solutions), std::move(output.model_conversion), std::move(output.graph_conversion),
                          std::move(output.client_results), std::move(output.timing), filter_solution, sort_solution);
}

}  // namespace libvek::detail
