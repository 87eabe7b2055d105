// Mapping the intermediate solutions of a case back and completing its timing.
#include "libvek/solve/assemble_result.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "libvek/poly/evaluate.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek::detail {
namespace {

// The variables that a model's objective and constraints use, with their records, read once per
// case: a solution whose values all lie in their domains is then evaluated without a record
// look-up or a domain check at every term. A solution with a value outside its domain is left to
// EvaluatePoly, which warns about it as it always did.
class ModelEvaluation {
public:
    explicit ModelEvaluation(const Model& model) : model_(model) {
        std::vector<std::uint8_t> seen;
        const auto collect = [&](const Poly& poly) {
            if (!poly.allocator) return;
            const auto& records = poly.allocator->records;
            if (seen.size() < records.size()) seen.resize(records.size(), 0);
            poly.ForEachTerm([&](const Symbols& ids, double) {
                for (const IndexType id : ids) {
                    if (seen[id] != 0) continue;
                    seen[id] = 1;
                    used_.push_back({id, records[id]});
                }
            });
        };
        collect(*model.objective);
        for (const auto& constraint : model.constraints) collect(constraint->Condition().Left());
        width_ = seen.size();
    }

    // Room for the resolved value of every used id.
    std::size_t Width() const noexcept { return width_; }

    // Fills the objective and the feasibility of `solution` from its values and returns true,
    // unless a used value (or the default that stands for a missing one) lies outside its
    // variable's domain: then it returns false and leaves both alone. `resolved` has Width()
    // entries.
    bool TryEvaluate(Solution& solution, bool has_infinity, std::vector<double>& resolved) const {
        const std::vector<double>& slots = solution.values.slots;
        bool finite = true;
        for (const auto& [id, record] : used_) {
            const double x = id < slots.size() && !std::isnan(slots[id]) ? slots[id] : DefaultVariableValue(record);
            if (!IsValueInDomain(record, x)) return false;
            resolved[id] = x;
            finite = finite && std::isfinite(x);
        }
        Fill(solution, has_infinity, [&](const Poly& poly) { return EvaluateResolved(poly, resolved, finite); });
        return true;
    }

    // The objective and the feasibility through EvaluatePoly, with its warnings.
    void Evaluate(Solution& solution, bool has_infinity) const {
        const std::vector<double>& slots = solution.values.slots;
        Fill(solution, has_infinity, [&](const Poly& poly) { return EvaluatePoly(poly, slots, std::nullopt); });
    }

private:
    // The objective, then the constraints up to the first that fails, each evaluated by `evaluate`.
    template <class Evaluator>
    void Fill(Solution& solution, bool has_infinity, Evaluator evaluate) const {
        solution.objective = evaluate(*model_.objective);
        solution.feasible = !has_infinity;
        for (const auto& constraint : model_.constraints) {
            if (!solution.feasible) break;
            const Conditional& condition = constraint->Condition();
            if (!condition.HoldsAt(evaluate(condition.Left()))) solution.feasible = false;
        }
    }

    struct UsedVariable {
        IndexType id;
        VariableRecord record;
    };
    const Model& model_;
    std::vector<UsedVariable> used_;
    std::size_t width_ = 0;
};

// An infinite value from the solver is no value, as Values shows it: the evaluation takes the
// variable's default in its place, and the solution is never feasible. When the mapping takes
// every user variable to the intermediate variable of the same id and the answer has exactly one
// value per user variable, the user's values are the intermediate ones: the two records share
// their slots.
Values MapBackAnswer(const IntermediateMapping& mapping, const Values& intermediate, std::uint32_t num_variables,
                     bool& has_infinity) {
    const std::vector<double>& answer = intermediate.slots;
    const auto is_infinite = [](double x) { return std::isinf(x); };
    has_infinity = std::any_of(answer.begin(), answer.end(), is_infinite);
    const auto& table = mapping.table;
    if (!has_infinity && table.images.empty() && table.ids.empty() && table.identity_count >= num_variables &&
        answer.size() == num_variables)
        return Values(mapping.source_allocator, intermediate.slots);
    if (!has_infinity) return mapping.MapBack(answer, num_variables);
    std::vector<double> finite(answer);
    std::replace_if(finite.begin(), finite.end(), is_infinite, std::numeric_limits<double>::quiet_NaN());
    return mapping.MapBack(finite, num_variables);
}

}  // namespace

PerSolveLists<Solution> BuildSolutions(const Model& model, std::uint32_t num_variables,
                                       const IntermediateMapping& mapping, const PerSolveLists<Values>& intermediate,
                                       const std::vector<std::vector<double>>& time_stamps,
                                       std::vector<double>& solve_times, double& solving_time) {
    const auto processing_start = WallClock::now();
    const ModelEvaluation evaluation(model);
    // Mapping back through images evaluates them, which may warn; warnings must come in solution
    // order, so such a mapping is applied on this thread alone.
    const bool parallel = mapping.table.images.empty();
    PerSolveLists<Solution> lists;
    lists.reserve(intermediate.size());
    for (std::size_t j = 0; j < intermediate.size(); ++j) {
        const auto solve_start = WallClock::now();
        const std::vector<Values>& solve = *intermediate[j];
        auto solutions = std::make_shared<std::vector<Solution>>(solve.size());
        // Per solution: whether it has an infinite value and still waits for its evaluation.
        std::vector<std::uint8_t> infinite(solve.size(), 0);
        std::vector<std::uint8_t> pending(solve.size(), 0);
        const auto build = [&](std::size_t begin, std::size_t end) {
            std::vector<double> resolved(evaluation.Width());
            for (std::size_t i = begin; i < end; ++i) {
                Solution& solution = (*solutions)[i];
                bool has_infinity = false;
                solution.values = MapBackAnswer(mapping, solve[i], num_variables, has_infinity);
                solution.time = time_stamps[j][i];
                // Here, on the pool, rather than at the first evaluation of the record in Python.
                solution.values.SlotsAreResolvedValues();
                if (evaluation.TryEvaluate(solution, has_infinity, resolved)) continue;
                if (parallel) {
                    infinite[i] = has_infinity;
                    pending[i] = 1;
                } else {
                    evaluation.Evaluate(solution, has_infinity);
                }
            }
        };
        if (parallel) {
            const std::uint64_t work = solve.size() * (std::uint64_t{num_variables} + evaluation.Width() + 1);
            ParallelFor(std::size_t{0}, solve.size(), StandardChunkCount(work), build);
            // The solutions that warn, on this thread and in order.
            for (std::size_t i = 0; i < solve.size(); ++i)
                if (pending[i] != 0) evaluation.Evaluate((*solutions)[i], infinite[i] != 0);
        } else {
            build(0, solve.size());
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
