// Mapping the intermediate solutions of a case back and completing its timing.
#include "libvek/solve/assemble_result.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "libvek/poly/evaluate.hpp"

namespace libvek::detail {

PerSolveLists<Solution> BuildSolutions(const Model& model, std::uint32_t num_variables,
                                       const IntermediateMapping& mapping, const PerSolveLists<Values>& intermediate,
                                       const std::vector<std::vector<double>>& time_stamps,
                                       std::vector<double>& solve_times, double& solving_time) {
    const auto processing_start = WallClock::now();
    PerSolveLists<Solution> lists;
    lists.reserve(intermediate.size());
    for (std::size_t j = 0; j < intermediate.size(); ++j) {
        const auto solve_start = WallClock::now();
        const std::vector<Values>& solve = *intermediate[j];
        auto solutions = std::make_shared<std::vector<Solution>>();
        solutions->reserve(solve.size());
        for (std::size_t i = 0; i < solve.size(); ++i) {
            Solution solution;
            const std::vector<double>& answer = solve[i].slots;
            // An infinite value from the solver is no value, as Values shows it: the evaluation
            // takes the variable's default in its place, and the solution is never feasible.
            const auto is_infinite = [](double x) { return std::isinf(x); };
            const bool has_infinity = std::any_of(answer.begin(), answer.end(), is_infinite);
            if (has_infinity) {
                std::vector<double> finite(answer);
                std::replace_if(finite.begin(), finite.end(), is_infinite, std::numeric_limits<double>::quiet_NaN());
                solution.values = mapping.MapBack(finite, num_variables);
            } else {
                solution.values = mapping.MapBack(answer, num_variables);
            }
            const std::vector<double>& slots = solution.values.slots;
            solution.objective = EvaluatePoly(*model.objective, slots, std::nullopt);
            solution.feasible = !has_infinity;
            for (const auto& constraint : model.constraints) {
                if (!solution.feasible) break;
                const Conditional& condition = constraint->Condition();
                if (!condition.HoldsAt(EvaluatePoly(condition.left, slots, std::nullopt))) solution.feasible = false;
            }
            solution.time = time_stamps[j][i];
            solutions->push_back(std::move(solution));
        }
        lists.push_back(std::move(solutions));
        solve_times[j] += MillisecondsSince(solve_start);
    }
    solving_time += MillisecondsSince(processing_start);
    return lists;
}

void FinishTiming(Timing& timing, const std::vector<double>& solve_times, double solving_time,
                  WallClock::time_point start, double base) {
    timing.total_time = MillisecondsSince(start) + base;
    const double outside = timing.total_time - solving_time;
    timing.total_times.clear();
    timing.total_times.reserve(solve_times.size());
    for (const double own : solve_times) timing.total_times.push_back(own + outside);
}

}  // namespace libvek::detail
