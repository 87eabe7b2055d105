// The solve driver without Python: the per-client chain with scripted client kinds (one that
// runs on the worker pool, one that embeds into a King's graph), the result assembly and its
// timing, the result records (sorting, filtering, alignment, per-solve results) and the case
// machinery of parallel_solve.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../graph_test_support.hpp"
#include "../poly_test_support.hpp"
#include "libvek/array/variable_generator.hpp"
#include "libvek/constraint/builders.hpp"
#include "libvek/numeric/number_operators.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/thread_pool.hpp"
#include "libvek/solve/parallel_solve.hpp"
#include "libvek/solve/solve.hpp"

namespace {

using libvek::AcceptableDegrees;
using libvek::Degree;
using libvek::Model;
using libvek::Poly;
using libvek::VariableType;

using poly_test::NaN;

// What a scripted solve answers: solutions, or an error to throw.
struct ScriptedAnswer {
    // One inner list per solution, with one entry per intermediate variable, or one per graph node
    // for the embedding client. A list may be shorter than that; the chain then fills it up.
    std::vector<std::vector<double>> values;
    // Times of the solutions, in milliseconds. The list need not be as long as the list of
    // solutions: several tests make it shorter or longer on purpose.
    std::vector<double> stamps;
    // The two default times differ so that a test can tell which one was used: a filled-in stamp
    // of 2 is the execution time, never the response time.
    double response = 1.0;
    double execution = 2.0;
    enum class Failure { None, Runtime, InvalidArgument, Interrupt } failure = Failure::None;
};

// A client whose solves answer from a script, one entry per call (the last repeats).
struct ScriptedClient {
    std::vector<ScriptedAnswer> script;
    // The counters are mutable because the solve methods are const, and atomic because several
    // cases of parallel_solve may call the same client from different threads.
    mutable std::atomic<std::size_t> calls = 0;
    mutable std::atomic<std::size_t> dry_runs = 0;
    // Counted after the delay and before a scripted failure is thrown, so a call that is still
    // sleeping shows in calls but not yet here.
    mutable std::atomic<std::size_t> finished = 0;
    std::chrono::milliseconds delay{0};

    ScriptedAnswer Next() const {
        // The increment hands each call its own index even when calls overlap. With a script of
        // two entries, calls 0, 1, 2 and 3 answer with entries 0, 1, 1 and 1.
        const std::size_t k = calls++;
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        ++finished;
        // The script needs at least one entry before the first solve, because there is no last
        // entry to repeat otherwise. Dry runs never come here and work with an empty script.
        const ScriptedAnswer& a = script[std::min(k, script.size() - 1)];
        switch (a.failure) {
            case ScriptedAnswer::Failure::Runtime: throw std::runtime_error("service down");
            case ScriptedAnswer::Failure::InvalidArgument: throw std::invalid_argument("bad parameter");
            case ScriptedAnswer::Failure::Interrupt: throw libvek::KeyboardInterrupt();
            case ScriptedAnswer::Failure::None: break;
        }
        return a;
    }
    void DryRun(const Poly&, const libvek::ConstraintList&, int flag) const {
        EXPECT_EQ(flag, 1);
        ++dry_runs;
    }
    ScriptedAnswer Solve(const Poly&, const libvek::ConstraintList&, int flag) const {
        EXPECT_EQ(flag, 1);
        return Next();
    }
};

// The same answers for the embedding form: samples over the nodes of a King's graph.
struct ScriptedEmbeddingClient : ScriptedClient {
    // The test sets this before it runs the chain, since the traits hand it out as the graph to
    // embed into.
    libvek::PhysicalGraphView graph;
    // Declaring these names here hides the three-argument forms of the base class, so this client
    // can only be called without a constraint list. The counters and the script are still those of
    // the base.
    void DryRun(const Poly&, int) const { ++dry_runs; }
    ScriptedAnswer Solve(const Poly&, int) const { return Next(); }
};

// Gives a degree to Binary variables in the objective only and leaves the rest at its defaults.
// The traits report these degrees and the tests convert their models with them, so the chain gets
// a model of the form the client claims to accept.
AcceptableDegrees Qubo() {
    AcceptableDegrees d;
    d.objective[static_cast<int>(VariableType::Binary)] = Degree::Quadratic;
    return d;
}

}  // namespace

namespace {

// What both scripted kinds tell the chain.
struct ScriptedTraits {
    using Record = ScriptedAnswer;
    static AcceptableDegrees Degrees(const ScriptedClient&) { return Qubo(); }
    static double ResponseTime(const Record& r) { return r.response; }
    static double ExecutionTime(const Record& r) { return r.execution; }
};

}  // namespace

// The specialization stands outside the unnamed namespace because it belongs to a libvek template,
// and it has to be declared before anything below makes the compiler instantiate the traits for
// this client. The base supplies the record type, the degrees and the two times.
template <>
struct libvek::SolveChainTraits<ScriptedClient> : ScriptedTraits {
    static constexpr ChainForm form = ChainForm::Plain;
    static constexpr LaunchForm launch = LaunchForm::Pool;
    // Values and stamps are passed on as scripted, whatever their lengths; fitting them to the
    // variables and to the solutions is left to the chain, which is what the tests look at.
    static SolveAnswer Answer(const Record& r, std::uint32_t) { return {r.values, r.stamps}; }
};

// The embedding form differs in two members: Graph says what to embed into, and PhysicalAnswer
// takes the place of Answer because its values belong to graph nodes and have to be mapped back
// through the chains.
template <>
struct libvek::SolveChainTraits<ScriptedEmbeddingClient> : ScriptedTraits {
    static constexpr ChainForm form = ChainForm::Embedding;
    static constexpr LaunchForm launch = LaunchForm::Deferred;
    static PhysicalGraphView Graph(const ScriptedEmbeddingClient& c) { return c.graph; }
    static SolveAnswer PhysicalAnswer(const Record& r, std::uint32_t) { return {r.values, r.stamps}; }
};

namespace {

using Kinds = libvek::ClientKinds<ScriptedClient, ScriptedEmbeddingClient>;

// Every message logged while alive.
class LogCapture {
public:
    // The installed output holds a pointer to this object, so the capture has to stay in place
    // until its destructor has replaced that output.
    LogCapture() {
        libvek::SetLoggingOutput([this](libvek::LogLevel level, const std::string& text) {
            std::lock_guard lock(mutex);
            messages.emplace_back(level, text);
            return true;
        });
    }
    // This puts back the default output, not the one that was set before. Captures must therefore
    // not be nested: the end of the inner one would also stop the outer one from recording.
    ~LogCapture() { libvek::SetLoggingOutput(libvek::detail::DefaultLoggingOutput); }
    std::vector<std::string> Texts(libvek::LogLevel level) {
        // Solves on pool workers can log while a test reads, so reading takes the same lock as the
        // logging callback, and the texts are returned as copies.
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [l, t] : messages)
            if (l == level) out.push_back(t);
        return out;
    }
    std::mutex mutex;
    std::vector<std::pair<libvek::LogLevel, std::string>> messages;
};

// x0 + 2 x1 - x2 subject to x0 + x1 + x2 == 1, over three Binary variables.
struct OneHotModel {
    // All three variables come from this one generator, in the order x0, x1, x2, which is also the
    // order of the values in the scripted answers.
    libvek::VariableGenerator gen;
    std::vector<Poly> x;
    Model model;
    OneHotModel() {
        for (int i = 0; i < 3; ++i) x.push_back(gen.Scalar(VariableType::Binary, {}, {}, ""));
        // The tests rely on these objectives: {1,0,0} gives 1, {0,1,0} gives 2 and {0,0,1} gives
        // -1, all feasible. {1,1,0} gives 3 and breaks the constraint, since its sum is 2.
        model.objective = std::make_shared<Poly>(x[0] + x[1] * 2.0 - x[2]);
        model.constraints.push_back(std::make_shared<libvek::Constraint>(libvek::EqualTo(x[0] + x[1] + x[2], 1.0, "")));
    }
};

// Converts the model for the client's degrees and runs n solves of it. With dry set, the function
// chosen calls DryRun in place of Solve; rethrow lets the runtime error of a failed solve out
// instead of logging it. The embedding parameters stay empty because the plain form embeds
// nothing.
libvek::SolveOutput<ScriptedClient> RunChain(const Model& model, const ScriptedClient& client, std::uint64_t n,
                                        bool rethrow = false, bool dry = false) {
    auto [intermediate, mapping] = model.ToIntermediateModel(Qubo(), {});
    auto f = libvek::detail::SolveFunctionOf<ScriptedClient>(dry);
    return f(std::move(intermediate), std::move(mapping), client, n, {}, rethrow);
}

// Response and execution time keep their defaults of 1 and 2, the numbers that turn up in the
// expected timings and stamps.
ScriptedAnswer Solutions(std::vector<std::vector<double>> values, std::vector<double> stamps) {
    ScriptedAnswer a;
    a.values = std::move(values);
    a.stamps = std::move(stamps);
    return a;
}

ScriptedAnswer Failing(ScriptedAnswer::Failure failure) {
    ScriptedAnswer a;
    a.failure = failure;
    return a;
}

TEST(SolveChain, FailedSolvesAreLoggedAndLeaveNoEntry) {
    OneHotModel m;
    LogCapture logs;
    ScriptedClient client;
    // The failure sits in the middle, so the results have to close up over it: three calls leave
    // two entries in every list, with stamps 5 and 7 side by side, while the log still names the
    // failed solve by its own index, 1.
    client.script = {Solutions({{1, 0, 0}}, {5}), Failing(ScriptedAnswer::Failure::Runtime), Solutions({{0, 0, 1}}, {7})};
    auto out = RunChain(m.model, client, 3);
    EXPECT_EQ(client.calls, 3u);
    EXPECT_EQ(out.client_results.size(), 2u);
    EXPECT_EQ(out.timing.response_times, (std::vector<double>{1, 1}));
    EXPECT_EQ(out.solve_times.size(), 2u);
    EXPECT_EQ(out.time_stamps, (std::vector<std::vector<double>>{{5}, {7}}));
    EXPECT_EQ(out.model_conversion.values_list.Lists().size(), 2u);
    EXPECT_EQ(logs.Texts(libvek::LogLevel::Error), (std::vector<std::string>{"solve 1: RuntimeError: service down"}));
}

TEST(SolveChain, WhatEndsTheChain) {
    OneHotModel m;
    ScriptedClient rethrown;
    rethrown.script = {Failing(ScriptedAnswer::Failure::Runtime)};
    // With rethrow set, the runtime error leaves the chain. The two cases below leave it unset,
    // and their errors get out all the same.
    EXPECT_THROW(RunChain(m.model, rethrown, 1, true), std::runtime_error);
    ScriptedClient invalid;
    invalid.script = {Solutions({{1, 0, 0}}, {1}), Failing(ScriptedAnswer::Failure::InvalidArgument)};
    EXPECT_THROW(RunChain(m.model, invalid, 3), std::invalid_argument);
    // Two calls out of three: the error ends the chain at once, so the third solve is never
    // started, and the good first answer is not returned either.
    EXPECT_EQ(invalid.calls, 2u);
    ScriptedClient interrupted;
    interrupted.script = {Solutions({{1, 0, 0}}, {1}), Failing(ScriptedAnswer::Failure::Interrupt)};
    EXPECT_THROW(RunChain(m.model, interrupted, 3), libvek::KeyboardInterrupt);
    EXPECT_EQ(interrupted.calls, 2u);
}

TEST(SolveChain, TimeStampsAreFittedToTheSolutions) {
    OneHotModel m;
    ScriptedClient client;
    // The first answer has two stamps too few and the second two too many, so both directions are
    // covered in one run.
    client.script = {Solutions({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {4}), Solutions({{1, 0, 0}}, {6, 8, 9})};
    auto out = RunChain(m.model, client, 2);
    // The missing stamps are the solve's execution time; extra ones are dropped.
    EXPECT_EQ(out.time_stamps, (std::vector<std::vector<double>>{{4, 2, 2}, {6}}));
}

// A time that no reported duration can hold fails its solve when the chain reads the record's
// times, and ends the case when it reads the solutions' stamps.
TEST(SolveChain, TimesBeyondTheReportedRangeAreRefused) {
    OneHotModel m;
    LogCapture logs;
    ScriptedClient client;
    ScriptedAnswer long_run = Solutions({{1, 0, 0}}, {1});
    // This time is finite but far too long, while the NaN below has no order at all; both have to
    // be refused. Only the third solve is left, and its stamp 7 is the only one reported.
    long_run.execution = 1e308;
    ScriptedAnswer no_response = Solutions({{1, 0, 0}}, {1});
    no_response.response = NaN;
    client.script = {long_run, no_response, Solutions({{0, 0, 1}}, {7})};
    auto out = RunChain(m.model, client, 3);
    EXPECT_EQ(out.client_results.size(), 1u);
    EXPECT_EQ(out.time_stamps, (std::vector<std::vector<double>>{{7}}));
    EXPECT_EQ(logs.Texts(libvek::LogLevel::Error),
              (std::vector<std::string>{
                  "solve 0: RuntimeError: the execution time of the solve is out of the range of a duration: 1e+308 ms",
                  "solve 1: RuntimeError: the response time of the solve is out of the range of a duration: nan ms"}));
    ScriptedClient stamped;
    // A stamp can also be too far below zero. The error gets out although rethrow is not set,
    // because it does not count as the failure of one solve.
    stamped.script = {Solutions({{1, 0, 0}}, {-1e300})};
    EXPECT_THROW(RunChain(m.model, stamped, 1), std::runtime_error);
    // The largest time that passes: just below 999999999 days.
    ScriptedClient longest;
    // A day has 86400000 milliseconds, so this is 999999998 whole days, about 8.64e16 ms.
    longest.script = {Solutions({{1, 0, 0}}, {999999998.0 * 86400000.0})};
    EXPECT_EQ(RunChain(m.model, longest, 1).client_results.size(), 1u);
}

TEST(SolveChain, ShortValueListsLeaveVariablesWithoutValue) {
    OneHotModel m;
    ScriptedClient client;
    client.script = {Solutions({{1}}, {1})};
    auto out = RunChain(m.model, client, 1);
    // The first index picks the solve, the second the solution within it. One value came back for
    // three variables, so the slots are 1, NaN, NaN.
    const auto& slots = (*out.model_conversion.values_list.Lists()[0])[0].slots;
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0], 1.0);
    // NaN compares unequal even to itself, so a missing value can only be found with isnan and not
    // with an equality check.
    EXPECT_TRUE(std::isnan(slots[1]) && std::isnan(slots[2]));
}

TEST(SolveChain, TrivialModelsCallNoClient) {
    libvek::VariableGenerator gen;
    const Poly x = gen.Scalar(VariableType::Binary, {}, {}, "");
    Model model;
    // The objective is a constant, so whether the model is trivial depends on its constraints
    // alone.
    model.objective = std::make_shared<Poly>(Poly(3.0));
    // Certainly satisfied: x is at most 1.
    model.constraints.push_back(std::make_shared<libvek::Constraint>(
        libvek::LessEqual(x, 5.0, "", libvek::PenaltyFormulation::Default)));
    EXPECT_TRUE(libvek::IsTrivialModel(model));
    LogCapture logs;
    ScriptedClient client;
    client.script = {Solutions({{1}}, {1})};
    auto out = RunChain(model, client, 2);
    // The script is never used. Each of the two solves still gets its entry: a null client result,
    // one stamp of 0 and one warning, so the lists stay as long as the number of solves asked for.
    EXPECT_EQ(client.calls, 0u);
    ASSERT_EQ(out.client_results.size(), 2u);
    EXPECT_EQ(out.client_results[0], nullptr);
    EXPECT_EQ(out.time_stamps, (std::vector<std::vector<double>>{{0}, {0}}));
    EXPECT_EQ(logs.Texts(libvek::LogLevel::Warning).size(), 2u);

    model.constraints.clear();
    // Now the value of x matters: 0 satisfies the bound and 1 does not. One such constraint makes
    // the model non-trivial, though its objective is still constant.
    model.constraints.push_back(std::make_shared<libvek::Constraint>(
        libvek::LessEqual(x, 0.5, "", libvek::PenaltyFormulation::Default)));
    EXPECT_FALSE(libvek::IsTrivialModel(model));
}

TEST(SolveChain, DryRunsShareOneEmptyList) {
    OneHotModel m;
    ScriptedClient client;
    // The client has no script at all, which works only because a dry run never asks for an
    // answer.
    auto out = RunChain(m.model, client, 3, false, true);
    EXPECT_EQ(client.dry_runs, 3u);
    EXPECT_EQ(client.calls, 0u);
    const auto& lists = out.model_conversion.values_list.Lists();
    ASSERT_EQ(lists.size(), 3u);
    // This compares the pointers, not the contents: the first and the last solve hold the very
    // same list object, so a change made through one would show in the other.
    EXPECT_EQ(lists[0], lists[2]);
    EXPECT_TRUE(lists[0]->empty());
    // Three null pointers: a dry run produces no record, but it keeps its place in the list, as it
    // does with a time of 0 below.
    EXPECT_EQ(out.client_results, (std::vector<std::shared_ptr<ScriptedAnswer>>(3)));
    EXPECT_EQ(out.timing.execution_times, (std::vector<double>{0, 0, 0}));
}

TEST(SolveChain, EmbeddingFormMapsSamplesBackThroughTheChains) {
    OneHotModel m;
    // Four by four gives 16 nodes, the length of the physical samples written below.
    const libvek::PhysicalGraph graph = graph_test::KingsGraph(4, 4);
    ScriptedEmbeddingClient client;
    client.graph = graph.View();
    auto [intermediate, mapping] = m.model.ToIntermediateModel(Qubo(), {});
    libvek::GraphEmbeddingParameters parameters{libvek::EmbeddingMethod::Clique, 5.0, 1.0};
    // The physical problem is known only once embedded; a dry run shows it.
    auto dry = libvek::detail::SolveDryRun(Model(intermediate), libvek::IntermediateMapping(mapping), client, 2,
                                           parameters, false);
    ASSERT_TRUE(dry.graph_conversion.has_value());
    // The samples are built from the chains of this dry run but are read back through those of the
    // later real run. The test therefore needs both runs to find the same embedding for the same
    // model, graph and parameters.
    const auto& chains = *dry.graph_conversion->chains;
    ASSERT_EQ(chains.size(), 3u);
    EXPECT_EQ(dry.graph_conversion->values_list.Lists().size(), 2u);
    // A node serves one chain only, so the chain lengths add up to the number of physical
    // variables.
    std::uint64_t total = 0;
    for (const auto& chain : chains) total += chain.size();
    EXPECT_EQ(dry.graph_conversion->num_variables, total);

    // One sample with variable 1 set in every node of its chain, one with chain 0 broken.
    std::vector<double> one(16, 0.0);
    for (auto node : chains[1]) one[node] = 1.0;
    // Only the first node of chain 0 is set, so its nodes disagree. A chain of a single node
    // cannot break; the sample then stays all zero and the expected fraction below becomes 0.
    std::vector<double> broken(16, 0.0);
    if (chains[0].size() > 1) broken[chains[0][0]] = 1.0;
    // No stamps are given, so both samples get the execution time, the 2 checked at the end.
    client.script = {Solutions({one, broken}, {})};
    auto out = libvek::detail::RunSolves(std::move(intermediate), std::move(mapping), client, 1, parameters, false);
    const auto& values = *out.model_conversion.values_list.Lists()[0];
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].slots, (std::vector<double>{0, 1, 0}));
    const auto& fractions = *out.graph_conversion->chain_break_fractions.Lists()[0];
    EXPECT_EQ(fractions[0], 0.0);
    // The fraction counts broken chains, not nodes: one chain out of three is 1/3, however long
    // that chain is.
    EXPECT_DOUBLE_EQ(fractions[1], chains[0].size() > 1 ? 1.0 / 3.0 : 0.0);
    // The physical values cover the nodes of the physical polynomial's allocator.
    const auto& physical = (*out.graph_conversion->values_list.Lists()[0])[0].slots;
    ASSERT_EQ(physical.size(), out.graph_conversion->poly->allocator->VariableCount());
    // The comparison walks the physical slots only, so it relies on the sample of 16 entries being
    // at least as long as they are.
    EXPECT_TRUE(std::equal(physical.begin(), physical.end(), one.begin()));
    EXPECT_EQ(out.time_stamps[0], (std::vector<double>{2, 2}));
}

TEST(SolveChain, ATrivialEmbeddedSolveHasOnePhysicalSampleWithoutValues) {
    // An intermediate model whose two variables the objective no longer uses: they still get
    // chains, and the embedded polynomial is the constant alone.
    libvek::VariableGenerator gen;
    const Poly x = gen.Scalar(VariableType::Binary, {}, {}, "");
    const Poly y = gen.Scalar(VariableType::Binary, {}, {}, "");
    // Starting from x * y and not from a plain constant keeps both variables known to the
    // polynomial after the product is multiplied away; the count of 2 asserted below depends on
    // it.
    Poly constant = x * y;
    constant *= 0.0;
    constant += 3.0;
    Model model;
    model.objective = std::make_shared<Poly>(constant);
    ASSERT_EQ(libvek::detail::CountModelVariables(model), 2u);
    const libvek::PhysicalGraph graph = graph_test::KingsGraph(4, 4);
    ScriptedEmbeddingClient client;
    client.graph = graph.View();
    LogCapture logs;
    // The model goes in directly as the intermediate one, with an empty mapping, so no conversion
    // comes between it and the embedding.
    auto out = libvek::detail::RunSolves(Model(model), libvek::IntermediateMapping{}, client, 2,
                                         {libvek::EmbeddingMethod::Clique, 5.0, 1.0}, false);
    EXPECT_EQ(client.calls, 0u);
    EXPECT_EQ(logs.Texts(libvek::LogLevel::Warning).size(), 2u);
    const auto& chains = *out.graph_conversion->chains;
    ASSERT_EQ(chains.size(), 2u);
    // The highest node used plus one, which is the length expected of a physical sample. Chains
    // {0, 1} and {4, 5} would give 6, with slots for the unused nodes 2 and 3 as well.
    std::uint32_t nodes = 0;
    for (const auto& chain : chains)
        for (const auto node : chain) nodes = std::max(nodes, node + 1);
    ASSERT_GT(nodes, 0u);
    for (std::size_t j = 0; j < 2; ++j) {
        const auto& physical = *out.graph_conversion->values_list.Lists()[j];
        ASSERT_EQ(physical.size(), 1u);
        EXPECT_EQ(physical[0].slots.size(), nodes);
        EXPECT_TRUE(std::all_of(physical[0].slots.begin(), physical[0].slots.end(), [](double v) { return std::isnan(v); }));
        // A sample without values has no broken chain: the fraction is 0, not NaN, and there is
        // one for the one sample.
        EXPECT_EQ(*out.graph_conversion->chain_break_fractions.Lists()[j], std::vector<double>{0.0});
        const auto& logical = (*out.model_conversion.values_list.Lists()[j])[0].slots;
        EXPECT_EQ(logical.size(), 2u);
        EXPECT_TRUE(std::isnan(logical[0]) && std::isnan(logical[1]));
    }
    EXPECT_EQ(out.time_stamps, (std::vector<std::vector<double>>{{0}, {0}}));
}

// --- assembly and results ------------------------------------------------------------------------

TEST(AssembleResult, SolutionsAreMappedBackAndJudged) {
    OneHotModel m;
    ScriptedClient client;
    // The objectives are -1, 3 and 1, the second infeasible, so sorting has to swap the last two.
    // The stamps are out of order on purpose: stamp 1 must travel with the infeasible solution to
    // the end.
    client.script = {Solutions({{0, 0, 1}, {1, 1, 0}, {1, 0, 0}}, {3, 1, 2})};
    auto out = RunChain(m.model, client, 1);
    // Filtering is off and sorting is on, so the infeasible solution stays visible, in last place.
    auto result = libvek::detail::AssembleResult(m.model, 3, std::move(out), false, true,
                                                 libvek::WallClock::now(), 0.0);
    ASSERT_EQ(result.solutions.size(), 3u);
    // Feasible first, then by objective.
    EXPECT_EQ(result.solutions[0].objective, -1.0);
    EXPECT_TRUE(result.solutions[0].feasible);
    EXPECT_EQ(result.solutions[1].objective, 1.0);
    EXPECT_EQ(result.solutions[2].objective, 3.0);
    EXPECT_FALSE(result.solutions[2].feasible);
    EXPECT_EQ(result.solutions[2].time, 1.0);
    // The intermediate values follow the same order.
    EXPECT_EQ(result.intermediate.values_list[2].slots, (std::vector<double>{1, 1, 0}));
    result.solutions.SetFilter(true);
    // SetFilter changes only the solutions' own selection. Realign carries it over to the lists
    // that run beside them; until then, index k of the intermediate values need not belong to
    // solution k.
    result.Parts().Realign();
    EXPECT_EQ(result.solutions.size(), 2u);
    EXPECT_EQ(result.intermediate.values_list.size(), 2u);
}

// A solution whose values are its intermediate values unchanged (every user variable mapped to
// itself, one value each) keeps them once: the user's record shares the intermediate slots. A
// shorter answer is filled up with no value in a record of its own.
TEST(AssembleResult, UnchangedValuesAreKeptOnce) {
    OneHotModel m;
    ScriptedClient client;
    // The first answer has a value for each variable and can be shared. The second has one value
    // out of three and needs slots of its own to hold the missing ones.
    client.script = {Solutions({{0, 1, 0}, {1}}, {1, 2})};
    auto out = RunChain(m.model, client, 1);
    auto result = libvek::detail::AssembleResult(m.model, 3, std::move(out), false, false, libvek::WallClock::now(), 0.0);
    ASSERT_EQ(result.solutions.size(), 2u);
    EXPECT_EQ(result.solutions[0].values.slots, (std::vector<double>{0, 1, 0}));
    // Equal contents would also hold for a copy; the equal addresses show that there is one
    // buffer.
    EXPECT_EQ(result.solutions[0].values.slots.data(), result.intermediate.values_list[0].slots.data());
    // Only the slots are shared. The allocator is the one of the user's model, so the values can
    // be read with the user's own variables.
    EXPECT_EQ(result.solutions[0].values.allocator, m.model.objective->allocator);
    const libvek::Values& short_answer = result.solutions[1].values;
    ASSERT_EQ(short_answer.slots.size(), 3u);
    EXPECT_EQ(short_answer.slots[0], 1.0);
    EXPECT_TRUE(std::isnan(short_answer.slots[1]) && std::isnan(short_answer.slots[2]));
    // A copy of a record shares its slots too.
    const libvek::Values copy(result.solutions[0].values);
    EXPECT_EQ(copy.slots.data(), result.solutions[0].values.slots.data());
}

// An infinite value from the solver is no value: the objective takes the variable's default in
// its place, and the solution is never feasible, so it is never chosen over a feasible one.
TEST(AssembleResult, InfiniteValuesAreNoValueAndNeverFeasible) {
    OneHotModel m;
    Model unconstrained;
    // Only the objective is taken over. Without a constraint to break, a solution can be
    // infeasible here only because of its missing value.
    unconstrained.objective = m.model.objective;
    ScriptedClient client;
    const double inf = std::numeric_limits<double>::infinity();
    client.script = {Solutions({{1, 0, 0}, {0, 0, inf}, {-inf, 1, 0}}, {1, 2, 3})};
    auto out = RunChain(unconstrained, client, 1);
    auto result = libvek::detail::AssembleResult(unconstrained, 3, std::move(out), false, true, libvek::WallClock::now(), 0.0);
    ASSERT_EQ(result.solutions.size(), 3u);
    EXPECT_TRUE(result.solutions[0].feasible);
    EXPECT_EQ(result.solutions[0].objective, 1.0);
    EXPECT_EQ(result.solutions.Best().objective, 1.0);
    // These two come after the feasible solution although one has the lower objective, 0 against
    // 1: feasibility is compared first.
    for (std::size_t k : {1u, 2u}) {
        const libvek::Solution& s = result.solutions[k];
        EXPECT_FALSE(s.feasible);
        EXPECT_TRUE(std::isfinite(s.objective));
        // The user sees the infinity as NaN, in exactly the one slot that held it.
        EXPECT_EQ(std::count_if(s.values.slots.begin(), s.values.slots.end(), [](double x) { return std::isnan(x); }), 1);
    }
    // With x2 at its default of 0, the sum is 0 + 0 - 0 = 0.
    EXPECT_EQ(result.solutions[1].objective, 0.0);  // x2 without a value
    // With x0 at its default of 0, the sum is 0 + 2 * 1 - 0 = 2.
    EXPECT_EQ(result.solutions[2].objective, 2.0);  // x0 without a value
    result.solutions.SetFilter(true);
    EXPECT_EQ(result.solutions.size(), 1u);
}

TEST(AssembleResult, PerSolveTotalsShareTheTimeOutsideTheSolves) {
    libvek::Timing timing;
    // Setting the start 25 ms back gives a known lower bound for the total without sleeping.
    const auto start = libvek::WallClock::now() - std::chrono::milliseconds(25);
    libvek::detail::FinishTiming(timing, {3, 5}, 10, start, 0.0);
    ASSERT_EQ(timing.total_times.size(), 2u);
    const double outside = timing.total_time - 10;
    EXPECT_GE(timing.total_time, 25.0);
    // Each solve is charged the whole time spent outside the solves, not a part of it. With a
    // total of 25 ms, 15 ms lie outside, and the two solves get 18 and 20, together more than the
    // total.
    EXPECT_DOUBLE_EQ(timing.total_times[0], 3 + outside);
    EXPECT_DOUBLE_EQ(timing.total_times[1], 5 + outside);
}

libvek::Solution MakeSolution(double objective, bool feasible) {
    libvek::Solution s;
    s.objective = objective;
    s.feasible = feasible;
    return s;
}

// The outer list has one entry per solve, the inner ones the solutions of that solve. The argument
// is taken by value so that each inner list can be moved into its shared vector.
libvek::PerSolveLists<libvek::Solution> Lists(std::vector<std::vector<libvek::Solution>> solves) {
    libvek::PerSolveLists<libvek::Solution> lists;
    for (auto& s : solves) lists.push_back(std::make_shared<std::vector<libvek::Solution>>(std::move(s)));
    return lists;
}

TEST(SolutionListView, BestFilterAndSort) {
    // Starts unfiltered and unsorted, with objectives 5 (infeasible), 3, 1 and NaN over two
    // solves. Best has to pass over both the infeasible entry and the NaN to find 1.
    libvek::SolutionListView view(Lists({{MakeSolution(5, false), MakeSolution(3, true)}, {MakeSolution(1, true),
                                                                                           MakeSolution(NaN, true)}}),
                                  false, false);
    EXPECT_EQ(view.size(), 4u);
    EXPECT_EQ(view.Best().objective, 1.0);
    view.SetFilter(true);
    // Only the infeasible entry goes; the feasible one with a NaN objective still counts.
    EXPECT_EQ(view.size(), 3u);
    view.Sort();
    EXPECT_EQ(view[0].objective, 1.0);
    EXPECT_EQ(view.Best().objective, 1.0);
    libvek::SolutionListView none(Lists({{MakeSolution(2, false)}}), true, true);
    EXPECT_THROW(
        {
            try {
                none.Best();
            } catch (const std::runtime_error& e) {
                // EXPECT_THROW looks at the type alone, so the message is checked in an inner
                // handler, which then throws the error on.
                EXPECT_STREQ(e.what(), libvek::kNoFeasibleSolutionMessage);
                throw;
            }
        },
        std::runtime_error);
    // Having no solutions at all is refused like having no feasible one.
    libvek::SolutionListView empty(Lists({}), true, true);
    EXPECT_THROW(empty.Best(), std::runtime_error);
}

TEST(FlattenableList, CopyIndexFromRefusesAnotherShape) {
    // The source has two solves, with one and two solutions. The first list below has too few
    // solves, the second the right number of solves but only one entry where two are needed.
    libvek::SolutionListView view(Lists({{MakeSolution(1, true)}, {MakeSolution(2, true), MakeSolution(0, true)}}),
                                  true, true);
    libvek::PerSolveLists<double> two{std::make_shared<std::vector<double>>(1, 0.5)};
    libvek::FlattenableList<double> wrong_count(std::move(two));
    EXPECT_THROW(wrong_count.CopyIndexFrom(view), std::runtime_error);
    libvek::PerSolveLists<double> sizes{std::make_shared<std::vector<double>>(1, 0.5),
                                        std::make_shared<std::vector<double>>(1, 0.25)};
    libvek::FlattenableList<double> wrong_size(std::move(sizes));
    EXPECT_THROW(wrong_size.CopyIndexFrom(view), std::runtime_error);
    // The refused copy leaves nothing half done: no selection is set, and the list still shows
    // both of its own entries.
    EXPECT_FALSE(wrong_size.HasSelection());
    EXPECT_EQ(wrong_size.size(), 2u);
}

TEST(Result, SizeMismatchesAndPerSolveResults) {
    OneHotModel m;
    ScriptedClient client;
    // The first solve gives one feasible and one infeasible solution, the second a feasible one
    // with objective 1, so the two split results can be told apart.
    client.script = {Solutions({{0, 0, 1}, {1, 1, 0}}, {1, 2}), Solutions({{1, 0, 0}}, {3})};
    auto out = RunChain(m.model, client, 2);
    auto result = libvek::detail::AssembleResult(m.model, 3, std::move(out), true, true, libvek::WallClock::now(), 0.0);
    EXPECT_EQ(result.solutions.NumSolves(), 2u);
    auto second = result.SplitSolve(1);
    EXPECT_EQ(second.solutions.size(), 1u);
    EXPECT_EQ(second.solutions[0].objective, 1.0);
    // The split result holds the same client record as the whole, not a new one: the pointers are
    // equal.
    EXPECT_EQ(second.client_results.front(), result.client_results[1]);
    // The total of a split result is that solve's share as worked out for the whole, not the time
    // of the whole call.
    EXPECT_EQ(second.timing.total_time, result.timing.total_times[1]);
    auto first = result.SplitSolve(0);
    EXPECT_EQ(first.solutions.size(), 1u);  // filtered: the infeasible one is hidden
    EXPECT_EQ(first.intermediate.values_list.size(), 1u);
    // There are two solves, so 1 is the last valid index.
    EXPECT_THROW(result.SplitSolve(2), std::out_of_range);

    using R = libvek::Result<ScriptedClient>;
    auto lists = Lists({{MakeSolution(1, true)}});
    // One solve with one set of values, which agrees with the single solution above, while the two
    // braced arguments before the timing are empty. The constructor has to throw rather than build
    // such a result.
    libvek::PerSolveLists<libvek::Values> values{std::make_shared<std::vector<libvek::Values>>(1)};
    auto [im, map] = m.model.ToIntermediateModel(Qubo(), {});
    EXPECT_THROW(R(std::move(lists), libvek::ModelConversion(std::move(im), std::move(map), std::move(values)), {}, {},
                   libvek::Timing{0, {1}, {1}, {1}}, true, true),
                 std::runtime_error);
}

// --- the driver -------------------------------------------------------------------------------------

TEST(Solve, FailureAccounting) {
    OneHotModel m;
    LogCapture logs;
    const libvek::EnumArg<libvek::IntegerEncodingMethod> integer = libvek::IntegerEncodingMethod::Default;
    const libvek::EnumArg<libvek::RealEncodingMethod> real = libvek::RealEncodingMethod::Random16;
    // An option can be given as the enum value or as its name. This one uses the name, so the text
    // conversion is run as well.
    const libvek::EnumArg<libvek::QuadratizationMethod> quadratization = std::string("substitute");
    const libvek::EnumArg<libvek::EmbeddingMethod> embedding = libvek::EmbeddingMethod::Default;
    ScriptedClient client;
    // The last entry repeats, so of the three solves the first succeeds and the other two fail.
    client.script = {Solutions({{1, 0, 0}}, {1}), Failing(ScriptedAnswer::Failure::Runtime)};
    Kinds::ClientArgument argument = &client;
    libvek::SolveArguments arguments{m.model, integer, real, quadratization, 1.0, embedding, 10.0, 1.0, false, 3, true, true};
    auto result = libvek::Solve(arguments, argument);
    // The index in the returned variant follows the order of the kinds in ClientKinds: 0 for the
    // plain client, 1 for the embedding one.
    EXPECT_EQ(result.index(), 0u);
    EXPECT_EQ(std::get<0>(result).solutions.NumSolves(), 1u);
    auto errors = logs.Texts(libvek::LogLevel::Error);
    // One error for each of the two failed solves and then the summary, which is logged last.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors.back(), "2 cases out of 3 solves failed");

    ScriptedClient broken;
    broken.script = {Failing(ScriptedAnswer::Failure::Runtime)};
    argument = &broken;
    try {
        libvek::Solve(arguments, argument);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "all solves failed");
    }
    // Differs from the arguments above only in asking for one solve. The client's own error then
    // reaches the caller, where several failed solves end in the general message.
    libvek::SolveArguments single{m.model, integer, real, quadratization, 1.0, embedding, 10.0, 1.0, false, 1, true, true};
    try {
        libvek::Solve(single, argument);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "service down");
    }
}

// Each setting is a list: a single entry applies to every case, and a longer list needs one entry
// per case. The tests change only what they are about.
libvek::ParallelArguments Defaults() {
    libvek::ParallelArguments a;
    a.integer_encoding_method = {libvek::IntegerEncodingMethod::Default};
    a.real_encoding_method = {libvek::RealEncodingMethod::Random16};
    a.quadratization_method = {libvek::QuadratizationMethod::Substitute};
    a.substitution_multiplier = {1.0};
    a.embedding_method = {libvek::EmbeddingMethod::Default};
    a.embedding_timeout = {10.0};
    a.chain_strength = {1.0};
    a.dry_run = {false};
    a.num_solves = {1};
    a.filter_solution = {true};
    a.sort_solution = {true};
    return a;
}

TEST(ParallelSolve, PoolCasesRunSideBySideAndThePoolIsRestored) {
    OneHotModel m;
    LogCapture logs;
    const std::uint64_t before = libvek::GlobalThreadPool().thread_count();
    ScriptedClient good;
    good.script = {Solutions({{1, 0, 0}}, {1})};
    good.delay = std::chrono::milliseconds(50);
    ScriptedClient failing;
    failing.script = {Failing(ScriptedAnswer::Failure::Runtime)};
    // There are three cases more than the pool has workers, and all but one share the same client
    // object, so its counters are touched from several threads.
    std::vector<Kinds::ClientArgument> clients(before + 3, &good);
    clients[1] = &failing;
    const auto start = std::chrono::steady_clock::now();
    auto slots = libvek::ParallelSolve<ScriptedClient, ScriptedEmbeddingClient>({&m.model}, clients, Defaults());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // With 4 workers there are 7 cases, six of which sleep 50 ms. One after another they would
    // take 300 ms; the bound is 175 ms, so the cases have to overlap.
    EXPECT_LT(elapsed, std::chrono::milliseconds(50) * static_cast<int>(clients.size()) / 2);
    ASSERT_EQ(slots.size(), clients.size());
    EXPECT_TRUE(slots[0].has_value());
    // A failed case leaves an empty slot at its own index, so slot k still belongs to client k.
    EXPECT_FALSE(slots[1].has_value());
    EXPECT_EQ(libvek::GlobalThreadPool().thread_count(), before);
    EXPECT_EQ(logs.Texts(libvek::LogLevel::Error).back(), "parallel 1: all solves failed. None will be put in the result.");
}

TEST(ParallelSolve, ChecksInTheirOrder) {
    OneHotModel m;
    ScriptedClient good;
    good.script = {Solutions({{1, 0, 0}}, {1})};
    // Passing these lists must throw invalid_argument with exactly this text. Several calls
    // contain two mistakes at once, and the message then shows which check comes first.
    auto expect_message = [&](std::vector<const Model*> models, std::vector<Kinds::ClientArgument> clients,
                              libvek::ParallelArguments a, const std::string& message) {
        try {
            libvek::ParallelSolve(models, clients, a);
            ADD_FAILURE() << message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    };
    auto a = Defaults();
    a.concurrency = -1;
    // Wrong together with the concurrency, which is reported first. Once that is mended below, the
    // unknown name is reported ahead of the three chain strengths given for two clients.
    a.integer_encoding_method = {std::string("nope")};
    expect_message({&m.model}, {&good}, a, "concurrency must be greater than or equal to 0");
    a.concurrency = 0;
    a.chain_strength = {1.0, 2.0, 3.0};
    expect_message({&m.model}, {&good, &good}, a,
                   "conversion from string nope to enum type IntegerEncodingMethod failed");
    a = Defaults();
    expect_message({}, {}, a, "at least one of model, client must be specified");
    // One model may serve many clients, as in the other tests, but 2 against 3 cannot be paired.
    expect_message({&m.model, &m.model}, {&good, &good, &good}, a, "model and client must have the same length");
    // An empty list beside a filled one counts as a length mismatch; only two empty lists get the
    // message above.
    expect_message({}, {&good}, a, "model and client must have the same length");
    // Two entries for three cases: neither one for all nor one for each.
    a.num_solves = {1, 2};
    expect_message({&m.model}, {&good, &good, &good}, a,
                   "num_solves must have the same length as that of the model or client");
    a.num_solves = {-1};
    expect_message({&m.model}, {&good}, a, "num_solves must be greater than or equal to 0");
}

TEST(ParallelSolve, AnErrorWaitsForTheRunningPoolCases) {
    OneHotModel m;
    ScriptedClient slow;
    slow.script = {Solutions({{1, 0, 0}}, {1})};
    slow.delay = std::chrono::milliseconds(200);
    ScriptedClient invalid;
    invalid.script = {Failing(ScriptedAnswer::Failure::InvalidArgument)};
    // The invalid client fails at once while the other two sleep for 200 ms, so the error is there
    // long before they end. The cases use the clients through pointers to locals of this test, so
    // none may still run once the call has returned.
    std::vector<Kinds::ClientArgument> clients{&invalid, &slow, &slow};
    auto a = Defaults();
    a.concurrency = 3;
    EXPECT_THROW(libvek::ParallelSolve({&m.model}, clients, a), std::invalid_argument);
    // Both slow cases had ended before the error left the call.
    EXPECT_EQ(slow.finished, 2u);
}

TEST(ParallelSolve, DeferredCasesRunOnTheCallingThread) {
    OneHotModel m;
    const libvek::PhysicalGraph graph = graph_test::KingsGraph(4, 4);
    ScriptedEmbeddingClient embedding;
    embedding.graph = graph.View();
    // All nodes at 0 make every logical variable 0, which breaks the one-hot constraint: each
    // solve gives one infeasible solution.
    embedding.script = {Solutions({std::vector<double>(16, 0.0)}, {})};
    ScriptedClient pool;
    pool.script = {Solutions({{1, 0, 0}}, {1})};
    // The embedding case stands between two pool cases, so its result must land in slot 1 whatever
    // order the cases end in.
    std::vector<Kinds::ClientArgument> clients{&pool, &embedding, &pool};
    auto a = Defaults();
    a.num_solves = {2};
    auto slots = libvek::ParallelSolve({&m.model}, clients, a);
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[1]->index(), 1u);
    const auto& embedded = std::get<1>(*slots[1]);
    EXPECT_TRUE(embedded.embedding.has_value());
    // Both solves count here, though the filter hides the solutions of both.
    EXPECT_EQ(embedded.solutions.NumSolves(), 2u);
    // The physical values have to follow the same filter as the solutions; here both lists show
    // nothing.
    EXPECT_EQ(embedded.embedding->values_list.size(), embedded.solutions.size());
}

}  // namespace
