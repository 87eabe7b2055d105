// libvek::Result<Client>: everything one solve case hands back for one client kind (the
// solutions of every solve, the model conversion, the graph embedding where one was made, the
// client's records and the timings), its per-solve results, and the sorting and filtering that
// the conversion records' lists follow.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "libvek/result/client_record.hpp"
#include "libvek/result/graph_conversion.hpp"
#include "libvek/result/model_conversion.hpp"
#include "libvek/result/solution.hpp"

namespace libvek {

// Durations of one case in milliseconds; the three vectors have one entry per solve.
struct Timing {
    double total_time = 0.0;
    std::vector<double> response_times;
    std::vector<double> execution_times;
    std::vector<double> total_times;
};

// References to the parts that every kind's result has; the Python face works on these.
struct ResultParts {
    SolutionListView& solutions;
    ModelConversion& intermediate;
    std::optional<GraphConversion>& embedding;
    Timing& timing;

    // Makes the conversion records' lists follow the solutions' active index (after every sort
    // or filter change, also when nothing changed).
    void Realign() const {
        intermediate.values_list.CopyIndexFrom(solutions);
        if (embedding) {
            embedding->values_list.CopyIndexFrom(solutions);
            embedding->chain_break_fractions.CopyIndexFrom(solutions);
        }
    }
};

inline constexpr const char* kClientResultSizeMismatch = "solutions and client_result size mismatch";
inline constexpr const char* kTimingSizeMismatch = "solutions and timing size mismatch";

// Invariants: `client_results` and the timing vectors have one entry per solve; the conversion
// lists have one list per solve of the solve's length, and their selection is a copy of the
// solutions' active index. Copies share every per-solve vector, record and conversion part.
template <class Client>
class Result {
public:
    using ClientType = Client;
    using Record = ClientRecord<Client>;

    SolutionListView solutions;
    ModelConversion intermediate;
    std::optional<GraphConversion> embedding;
    std::vector<std::shared_ptr<Record>> client_results;
    Timing timing;

    Result(PerSolveLists<Solution>&& solution_lists, ModelConversion&& intermediate_,
           std::optional<GraphConversion>&& embedding_, std::vector<std::shared_ptr<Record>>&& client_results_,
           Timing&& timing_, bool filter_solution, bool sort_solution)
        : solutions(std::move(solution_lists), filter_solution, sort_solution),
          intermediate(std::move(intermediate_)),
          embedding(std::move(embedding_)),
          client_results(std::move(client_results_)),
          timing(std::move(timing_)) {
        Parts().Realign();
        const std::size_t n = solutions.NumSolves();
        if (client_results.size() != n) throw std::runtime_error(kClientResultSizeMismatch);
        if (timing.response_times.size() != n || timing.total_times.size() != n || timing.execution_times.size() != n)
            throw std::runtime_error(kTimingSizeMismatch);
    }

    ResultParts Parts() noexcept { return {solutions, intermediate, embedding, timing}; }

    // The result of solve `solve` alone, sharing its data with this one; std::out_of_range
    // "Index out of range" past the last solve.
    Result SplitSolve(std::size_t solve) const {
        if (solve >= solutions.NumSolves()) throw std::out_of_range(kIndexOutOfRangeMessage);
        std::optional<GraphConversion> graph;
        if (embedding) graph.emplace(embedding->SplitSolve(solve));
        Timing one{timing.total_times[solve], {timing.response_times[solve]}, {timing.execution_times[solve]},
                   {timing.total_times[solve]}};
        return Result(solutions.SplitSolve(solve), intermediate.SplitSolve(solve), std::move(graph),
                      {client_results[solve]}, std::move(one));
    }

private:
    // The parts of a per-solve result, aligned as the constructor aligns them.
    Result(SolutionListView&& solutions_, ModelConversion&& intermediate_, std::optional<GraphConversion>&& embedding_,
           std::vector<std::shared_ptr<Record>>&& client_results_, Timing&& timing_)
        : solutions(std::move(solutions_)),
          intermediate(std::move(intermediate_)),
          embedding(std::move(embedding_)),
          client_results(std::move(client_results_)),
          timing(std::move(timing_)) {
        Parts().Realign();
    }
};

}  // namespace libvek
