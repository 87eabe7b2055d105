// The per-client solve chain: the solves of one (model, client) case after the model has been
// converted for the client. `SolveDryRun` has the client build each request without sending it;
// `RunSolves` runs the solves one after another, keeps going past a solve that fails with a
// runtime error (unless told to rethrow), and turns every answer into intermediate values and
// time stamps. Both hand back one SolveOutput, from which AssembleResult builds the Result.
// Written once for every kind; what differs per kind comes from SolveChainTraits<Client>.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "libvek/embedding/embed_graph.hpp"
#include "libvek/embedding/embedding_method.hpp"
#include "libvek/embedding/unembed.hpp"
#include "libvek/model/intermediate_mapping.hpp"
#include "libvek/model/model.hpp"
#include "libvek/poly/poly_queries.hpp"
#include "libvek/result/result.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/polling.hpp"
#include "libvek/runtime/wall_clock.hpp"
#include "libvek/solve/solve_chain_traits.hpp"
#include "libvek/solve/solve_support.hpp"

namespace libvek {

// What the chain hands back for one case. Invariant: `client_results`, the response and
// execution lists of `timing`, `solve_times`, `time_stamps` and the per-solve lists of
// `model_conversion` (and of `graph_conversion`) have one entry per reported solve, in order;
// `time_stamps[j]` has one stamp per intermediate Values of solve j; `timing.total_time` and
// `timing.total_times` are left to the assembly.
template <class Client>
struct SolveOutput {
    ModelConversion model_conversion;
    std::optional<GraphConversion> graph_conversion;
    std::vector<std::shared_ptr<ClientRecord<Client>>> client_results;
    Timing timing;
    double chain_time = 0.0;    // ms, the whole chain call
    double solving_time = 0.0;  // ms, the solve loop and the reading of the answers
    std::vector<double> solve_times;
    std::vector<std::vector<double>> time_stamps;
};

inline constexpr const char* kTimeOutOfRangeMessage = "the {} of the solve is out of the range of a duration: {} ms";

inline constexpr const char* kTrivialModelWarning =
    "The given model is trivial and cannot be handled by the solver. All of the solutions will be the default value "
    "and client_result will be None.";

// A trivial objective, and every constraint certainly satisfied by the known range of its left
// side (a constraint without a known range never is).
bool IsTrivialModel(const Model& model);

namespace detail {

inline std::vector<double> NoValues(std::size_t count) {
    return std::vector<double>(count, std::numeric_limits<double>::quiet_NaN());
}

// What a chain sends for its form, prepared once at its start.
struct ChainProblem {
    std::uint32_t variable_count = 0;  // of the intermediate model
    Poly sent;                         // Unconstrained and Embedding forms
    std::optional<EmbeddedProblem> embedded;
    PhysicalGraphView graph;
    std::uint32_t node_count = 0;  // variables of the embedded polynomial
    bool trivial = false;
};

template <class Client>
ChainProblem PrepareProblem(const Model& model, const Client& client, const GraphEmbeddingParameters& parameters) {
    using Traits = SolveChainTraits<Client>;
    ChainProblem problem;
    problem.variable_count = CountModelVariables(model);
    if constexpr (Traits::form == ChainForm::Plain) {
        problem.trivial = IsTrivialModel(model);
    } else {
        problem.sent = model.CalcUnconstrainedObjectivePoly();
        if constexpr (Traits::form == ChainForm::Embedding) {
            problem.graph = Traits::Graph(client);
            problem.embedded = EmbedModelGraph(problem.sent, problem.variable_count, parameters, problem.graph);
            const auto& physical_allocator = problem.embedded->poly.allocator;
            problem.node_count = physical_allocator ? static_cast<std::uint32_t>(physical_allocator->VariableCount()) : 0;
        }
        problem.trivial = IsNumber(problem.embedded ? problem.embedded->poly : problem.sent);
    }
    return problem;
}

template <class Client>
void CallDryRun(const Client& client, const Model& model, const ChainProblem& problem) {
    using Traits = SolveChainTraits<Client>;
    if constexpr (Traits::form == ChainForm::Plain) {
        if constexpr (requires { Traits::DryRun(client, *model.objective, model.constraints); }) {
            Traits::DryRun(client, *model.objective, model.constraints);
        } else {
            client.DryRun(*model.objective, model.constraints, 1);
        }
    } else {
        const Poly& poly = problem.embedded ? problem.embedded->poly : problem.sent;
        if constexpr (requires { Traits::DryRun(client, poly); }) {
            Traits::DryRun(client, poly);
        } else {
            client.DryRun(poly, 1);
        }
    }
}

template <class Client>
ClientRecord<Client> CallSolve(const Client& client, const Model& model, const ChainProblem& problem) {
    using Traits = SolveChainTraits<Client>;
    if constexpr (Traits::form == ChainForm::Plain) {
        if constexpr (requires { Traits::Solve(client, *model.objective, model.constraints); }) {
            return Traits::Solve(client, *model.objective, model.constraints);
        } else {
            return client.Solve(*model.objective, model.constraints, 1);
        }
    } else {
        const Poly& poly = problem.embedded ? problem.embedded->poly : problem.sent;
        if constexpr (requires { Traits::Solve(client, poly); }) {
            return Traits::Solve(client, poly);
        } else {
            return client.Solve(poly, 1);
        }
    }
}

// The graph conversion of an embedding chain from its per-solve lists.
GraphConversion MakeGraphConversion(ChainProblem&& problem, PerSolveLists<Values>&& physical,
                                    PerSolveLists<double>&& fractions);

// One stamp per solution: missing stamps become `fill`, extra ones are dropped.
void FitTimeStamps(std::vector<double>& stamps, std::size_t solutions, double fill);

// A time read from a solve's record (ms) that the library cannot report (beyond 999999999 days,
// NaN) throws std::runtime_error kTimeOutOfRangeMessage naming `what`.
void CheckReportedTime(double ms, std::string_view what);

template <class Client>
SolveOutput<Client> SolveDryRun(Model&& model, IntermediateMapping&& mapping, const Client& client,
                                std::uint64_t num_solves, const GraphEmbeddingParameters& parameters, bool) {
    using Traits = SolveChainTraits<Client>;
    const auto chain_start = WallClock::now();
    ChainProblem problem = PrepareProblem(model, client, parameters);
    for (std::uint64_t i = 0; i < num_solves; ++i) {
        if (problem.trivial) {
            Log(LogLevel::Warning, kTrivialModelWarning);
        } else {
            CallDryRun(client, model, problem);
        }
    }
    // Every solve shares one empty list.
    const auto no_values = std::make_shared<std::vector<Values>>();
    std::optional<GraphConversion> graph;
    if constexpr (Traits::form == ChainForm::Embedding) {
        graph.emplace(MakeGraphConversion(std::move(problem), PerSolveLists<Values>(num_solves, no_values),
                                          PerSolveLists<double>(num_solves, std::make_shared<std::vector<double>>())));
    }
    SolveOutput<Client> output{
        .model_conversion = ModelConversion(std::move(model), std::move(mapping), PerSolveLists<Values>(num_solves, no_values)),
        .graph_conversion = std::move(graph),
        .client_results = std::vector<std::shared_ptr<ClientRecord<Client>>>(num_solves),
        .timing = {0.0, std::vector<double>(num_solves, 0.0), std::vector<double>(num_solves, 0.0), {}},
        .chain_time = 0.0,
        .solving_time = 0.0,
        .solve_times = std::vector<double>(num_solves, 0.0),
        .time_stamps = std::vector<std::vector<double>>(num_solves),
    };
    output.chain_time = MillisecondsSince(chain_start);
    return output;
}

template <class Client>
SolveOutput<Client> RunSolves(Model&& model, IntermediateMapping&& mapping, const Client& client,
                              std::uint64_t num_solves, const GraphEmbeddingParameters& parameters, bool rethrow) {
    using Traits = SolveChainTraits<Client>;
    using Record = ClientRecord<Client>;
    const auto chain_start = WallClock::now();
    ChainProblem problem = PrepareProblem(model, client, parameters);

    std::vector<std::shared_ptr<Record>> records;
    Timing timing;
    std::vector<double> solve_times;
    records.reserve(num_solves);
    timing.response_times.reserve(num_solves);
    timing.execution_times.reserve(num_solves);
    timing.total_times.reserve(num_solves);
    solve_times.reserve(num_solves);

    const auto loop_start = WallClock::now();
    for (std::uint64_t i = 0; i < num_solves; ++i) {
        try {
            const auto solve_start = WallClock::now();
            std::shared_ptr<Record> record;
            double response = 0.0;
            double execution = 0.0;
            if (problem.trivial) {
                Log(LogLevel::Warning, kTrivialModelWarning);
            } else {
                record = std::make_shared<Record>(CallSolve(client, model, problem));
                response = Traits::ResponseTime(*record);
                execution = Traits::ExecutionTime(*record);
                CheckReportedTime(response, "response time");
                CheckReportedTime(execution, "execution time");
            }
            // Only a solve that got this far leaves an entry anywhere.
            records.push_back(std::move(record));
            timing.response_times.push_back(response);
            timing.execution_times.push_back(execution);
            solve_times.push_back(MillisecondsSince(solve_start));
        } catch (const KeyboardInterrupt&) {
            throw;
        } catch (const std::runtime_error& failure) {
            if (rethrow) throw;
            LogSolveFailure(i, failure.what());
        }
    }
    double solving_time = MillisecondsSince(loop_start);

    // Turning the answers into values; errors here end the case whatever `rethrow` says.
    const std::uint32_t v = problem.variable_count;
    const auto allocator = model.FindAllocator();
    const auto mapping_start = WallClock::now();
    PerSolveLists<Values> per_solve;
    PerSolveLists<Values> physical;
    PerSolveLists<double> fractions;
    std::vector<std::vector<double>> time_stamps;
    per_solve.reserve(records.size());
    time_stamps.reserve(records.size());
    for (std::size_t j = 0; j < records.size(); ++j) {
        const auto entry_start = WallClock::now();
        auto values = std::make_shared<std::vector<Values>>();
        auto physical_values = std::make_shared<std::vector<Values>>();
        auto chain_breaks = std::make_shared<std::vector<double>>();
        std::vector<double> stamps;
        if (!records[j]) {
            // A trivial model: one solution without values, found at 0.
            values->emplace_back(allocator, NoValues(v));
            stamps.push_back(0.0);
            if constexpr (Traits::form == ChainForm::Embedding) {
                physical_values->emplace_back(problem.embedded->poly.allocator, NoValues(problem.node_count));
                chain_breaks->push_back(0.0);
            }
        } else {
            SolveAnswer answer;
            if constexpr (Traits::form == ChainForm::Embedding) {
                answer = Traits::PhysicalAnswer(*records[j], problem.node_count);
            } else {
                answer = Traits::Answer(*records[j], v);
            }
            FitTimeStamps(answer.time_stamps, answer.values.size(), timing.execution_times[j]);
            for (const double stamp : answer.time_stamps) CheckReportedTime(stamp, "time of a solution");
            stamps = std::move(answer.time_stamps);
            values->reserve(answer.values.size());
            for (auto& sample : answer.values) {
                if constexpr (Traits::form == ChainForm::Embedding) {
                    // Nodes beyond the physical polynomial's allocator have no variable to name.
                    sample.resize(problem.node_count, std::numeric_limits<double>::quiet_NaN());
                    UnembeddedSample logical = UnembedSample(sample, problem.embedded->chains);
                    logical.values.resize(v, std::numeric_limits<double>::quiet_NaN());
                    values->emplace_back(allocator, std::move(logical.values));
                    chain_breaks->push_back(logical.chain_break_fraction);
                    physical_values->emplace_back(problem.embedded->poly.allocator, std::move(sample));
                } else {
                    sample.resize(v, std::numeric_limits<double>::quiet_NaN());
                    values->emplace_back(allocator, std::move(sample));
                }
            }
        }
        per_solve.push_back(std::move(values));
        if constexpr (Traits::form == ChainForm::Embedding) {
            physical.push_back(std::move(physical_values));
            fractions.push_back(std::move(chain_breaks));
        }
        time_stamps.push_back(std::move(stamps));
        solve_times[j] += MillisecondsSince(entry_start);
    }
    solving_time += MillisecondsSince(mapping_start);

    std::optional<GraphConversion> graph;
    if constexpr (Traits::form == ChainForm::Embedding)
        graph.emplace(MakeGraphConversion(std::move(problem), std::move(physical), std::move(fractions)));
    SolveOutput<Client> output{
        .model_conversion = ModelConversion(std::move(model), std::move(mapping), std::move(per_solve)),
        .graph_conversion = std::move(graph),
        .client_results = std::move(records),
        .timing = std::move(timing),
        .chain_time = 0.0,
        .solving_time = solving_time,
        .solve_times = std::move(solve_times),
        .time_stamps = std::move(time_stamps),
    };
    output.chain_time = MillisecondsSince(chain_start);
    return output;
}

}  // namespace detail
}  // namespace libvek
