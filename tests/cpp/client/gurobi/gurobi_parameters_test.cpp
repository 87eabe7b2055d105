// The Gurobi parameter record: its table against the real library, and what ApplyTo sets.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "gurobi_test_support.hpp"
#include "libvek/client/gurobi/parameters.hpp"

namespace {

using GurobiParameters = gurobi_test::RealGurobiTest;
using GurobiParametersStandin = gurobi_test::StandinTest;
using gurobi_test::TempDir;
using libvek::GurobiClientParameters;

// The value type of a field of the table (what its optional holds).
template <class Field>
using ValueOf = typename std::remove_cvref_t<Field>::value_type::value_type;

// A parameter's current value in `env`, as text, read with the getter of its kind.
template <class Value>
std::string ReadParam(const gurobi::Gurobi& env, const std::string& name) {
    // Gurobi has no boolean parameters: a bool field is an integer of 0 or 1 there, so both types
    // use the integer getter.
    if constexpr (std::is_same_v<Value, bool> || std::is_same_v<Value, std::int32_t>) {
        return std::to_string(env.GetIntParam(name));
    } else if constexpr (std::is_same_v<Value, double> || std::is_same_v<Value, std::chrono::duration<double>>) {
        // A time limit is a double number of seconds on Gurobi's side, so durations are read like
        // plain doubles.
        return std::to_string(env.GetDblParam(name));
    } else {
        // What remains is text and file paths, which Gurobi both keeps as strings.
        return env.GetStrParam(name);
    }
}

// Every parameter's value in `env`, by Gurobi name.
std::vector<std::pair<std::string, std::string>> ReadAll(const gurobi::Gurobi& env) {
    std::vector<std::pair<std::string, std::string>> values;
    // ForEachField calls the lambda with fields of different types, so decltype(field) selects the
    // getter at compile time. The visits follow the record's order, so two lists made here can be
    // compared index by index.
    libvek::ForEachField(libvek::kGurobiParameterFields, [&](const auto& field) {
        const std::string gurobi_name(field.gurobi);
        values.emplace_back(gurobi_name, ReadParam<ValueOf<decltype(field)>>(env, gurobi_name));
    });
    return values;
}

TEST_F(GurobiParameters, TheLibraryKnowsEveryParameterWithItsKind) {
    // The this-> is needed: the new local name is already in scope in its own initialiser, so a
    // bare env() would mean the reference itself, not the fixture's method.
    const gurobi::Gurobi& env = this->env();
    std::vector<std::string> unknown;
    libvek::ForEachField(libvek::kGurobiParameterFields, [&](const auto& field) {
        // The error is caught for each field, so one run collects all wrong names or kinds instead
        // of stopping at the first.
        try {
            ReadParam<ValueOf<decltype(field)>>(env, std::string(field.gurobi));
        } catch (const gurobi::GurobiError& error) {
            unknown.push_back(error.what());
        }
    });
    EXPECT_TRUE(unknown.empty()) << ::testing::PrintToString(unknown);
    EXPECT_EQ(libvek::GurobiParameterNames.size(), 152u);
}

TEST_F(GurobiParameters, ANewRecordSetsOnlyLogToConsoleAndSeed) {
    const gurobi::Gurobi& env = this->env();
    gurobi::Model untouched = env.NewModel();
    gurobi::Model applied = env.NewModel();
    untouched.SetParam("LogToConsole", 1);
    GurobiClientParameters().ApplyTo(applied);

    EXPECT_EQ(applied.GetIntParam("LogToConsole"), 0);
    const std::int32_t seed = applied.GetIntParam("Seed");
    // Seed takes values from 0 to 2000000000 in Gurobi; a random seed outside that range would be
    // refused by the library.
    EXPECT_GE(seed, 0);
    EXPECT_LE(seed, 2000000000);
    const auto before = ReadAll(untouched);
    const auto after = ReadAll(applied);
    for (std::size_t i = 0; i < before.size(); ++i) {
        // These two are the ones that a new record sets although nobody chose them; every other
        // parameter must equal that of the untouched model.
        if (before[i].first == "LogToConsole" || before[i].first == "Seed") continue;
        EXPECT_EQ(before[i], after[i]);
    }
}

TEST_F(GurobiParameters, EveryModelGetsItsOwnRandomSeed) {
    const gurobi::Gurobi& env = this->env();
    // One constant record serves all four models, so the seed must be drawn in each ApplyTo call
    // and cannot be stored in the record.
    const GurobiClientParameters parameters;
    std::set<std::int32_t> seeds;
    for (int i = 0; i < 4; ++i) {
        gurobi::Model model = env.NewModel();
        parameters.ApplyTo(model);
        seeds.insert(model.GetIntParam("Seed"));
    }
    // Random seeds may repeat, so the test asks for just two different values among four.
    EXPECT_GT(seeds.size(), 1u);
}

TEST_F(GurobiParameters, ChosenValuesOfEveryKindReachTheLibrary) {
    TempDir dir;
    const gurobi::Gurobi& env = this->env();
    gurobi::Model model = env.NewModel();
    GurobiClientParameters parameters;
    parameters.log_to_console = true;
    parameters.threads = 2;
    // Zero is a chosen seed, not a sign for "none": only an unset field gets a random one.
    parameters.seed = 0;
    parameters.mip_gap = 0.01;
    parameters.iteration_limit = 1e6;
    // Whole minutes convert to seconds in double without a cast, so 90 minutes reach the library
    // as 5400.0.
    parameters.time_limit = std::chrono::minutes(90);
    parameters.tune_time_limit = std::chrono::duration<double>(2.5);
    parameters.sol_files = "pool";
    parameters.result_file = dir.Path() / "result.sol";
    parameters.ApplyTo(model);

    EXPECT_EQ(model.GetIntParam("LogToConsole"), 1);
    EXPECT_EQ(model.GetIntParam("Threads"), 2);
    EXPECT_EQ(model.GetIntParam("Seed"), 0);
    EXPECT_EQ(model.GetDblParam("MIPGap"), 0.01);
    EXPECT_EQ(model.GetDblParam("IterationLimit"), 1e6);
    EXPECT_EQ(model.GetDblParam("TimeLimit"), 5400.0);
    EXPECT_EQ(model.GetDblParam("TuneTimeLimit"), 2.5);
    EXPECT_EQ(model.GetStrParam("SolFiles"), "pool");
    EXPECT_EQ(model.GetStrParam("ResultFile"), (dir.Path() / "result.sol").string());
}

TEST_F(GurobiParameters, ARefusedValueStopsTheRestInRecordOrder) {
    const gurobi::Gurobi& env = this->env();
    gurobi::Model model = env.NewModel();
    GurobiClientParameters parameters;
    parameters.threads = 2;    // after the refused one: not applied
    parameters.method = 99;    // refused
    // The record's order decides, not the order of these assignments: cutoff is passed on first,
    // then method, then threads.
    parameters.cutoff = 5.0;   // before it: applied
    try {
        parameters.ApplyTo(model);
        FAIL() << "the refused method was accepted";
    } catch (const gurobi::GurobiError& error) {
        EXPECT_EQ(error.code, 10008);
        // The message begins with the source text of the failing call, argument names included, so
        // renaming those arguments in the wrapper changes it.
        EXPECT_EQ(std::string(error.what()).rfind("failed to call Gurobi C API GRBsetintparam(env_, name.c_str(), value):10008: ", 0), 0u)
            << error.what();
    }
    // Nothing is rolled back: values set before the refusal stay in the model, while Threads still
    // has Gurobi's default of 0.
    EXPECT_EQ(model.GetDblParam("Cutoff"), 5.0);
    EXPECT_EQ(model.GetIntParam("Threads"), 0);
    EXPECT_EQ(model.GetIntParam("LogToConsole"), 0);
}

TEST(GurobiParameterTable, ForEachFieldVisitsTheRecordInOrder) {
    GurobiClientParameters parameters;
    parameters.threads = 4;
    parameters.mip_gap = 0.01;
    std::vector<std::string> set;
    libvek::ForEachField(libvek::kGurobiParameterFields, [&](const auto& field) {
        // All fields are visited, set or not, and has_value keeps the two chosen ones. mip_gap
        // comes first although threads was assigned first.
        if (field.Get(parameters).has_value()) set.emplace_back(field.name);
    });
    EXPECT_EQ(set, (std::vector<std::string>{"mip_gap", "threads"}));
    EXPECT_EQ(libvek::GurobiParameterNames.front().gurobi, "LogToConsole");
}

// What ApplyTo passes on, call by call, through the stand-in.
std::vector<std::string> AppliedCalls(const GurobiClientParameters& parameters, standin::State& state) {
    gurobi::Gurobi env(gurobi_test::Standin());
    env.InitEnv();
    gurobi::Model model = env.NewModel();
    // Starting the environment and making the model leave calls in the trace too. Counting them
    // here lets the result begin with ApplyTo's first call.
    const std::size_t before = state.Trace().size();
    parameters.ApplyTo(model);
    // The trace is copied while model and environment still exist, so the calls that free them are
    // not in the result.
    const std::vector<std::string> trace = state.Trace();
    return std::vector<std::string>(trace.begin() + before, trace.end());
}

TEST_F(GurobiParametersStandin, ANewRecordSetsLogToConsoleAndARandomSeedAlone) {
    const std::vector<std::string> calls = AppliedCalls(GurobiClientParameters(), state());
    // The exact count shows that unset fields cause no call at all, not even one that sets a
    // default.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "GRBsetintparam LogToConsole 0");
    const std::string prefix = "GRBsetintparam Seed ";
    ASSERT_EQ(calls[1].rfind(prefix, 0), 0u);
    // The rest of the line after the prefix is the seed's number.
    const long seed = std::stol(calls[1].substr(prefix.size()));
    EXPECT_GE(seed, 0);
    EXPECT_LE(seed, 2000000000);
}

TEST_F(GurobiParametersStandin, ChosenValuesAreSetInRecordOrder) {
    GurobiClientParameters parameters;
    parameters.threads = 4;
    parameters.seed = 0;
    parameters.time_limit = std::chrono::minutes(90);
    // An empty string that was set is still passed on; its expected line below ends with the space
    // before the empty value.
    parameters.sol_files = "";
    parameters.log_file = std::filesystem::path("run/gurobi.log");
    parameters.mip_gap = 0.01;
    parameters.log_to_console = true;
    EXPECT_EQ(AppliedCalls(parameters, state()), (std::vector<std::string>{
                                                     "GRBsetintparam LogToConsole 1",
                                                     "GRBsetstrparam LogFile run/gurobi.log",
                                                     "GRBsetdblparam MIPGap 0.01",
                                                     "GRBsetintparam Seed 0",
                                                     "GRBsetstrparam SolFiles ",
                                                     "GRBsetintparam Threads 4",
                                                     "GRBsetdblparam TimeLimit 5400",
                                                 }));
}

TEST_F(GurobiParametersStandin, ARefusedValueStopsTheRest) {
    GurobiClientParameters parameters;
    parameters.cutoff = 5.0;
    parameters.method = 99;
    parameters.threads = 2;
    parameters.seed = 1;
    state().failing_call = "GRBsetintparam Method";
    state().failing_code = 10008;
    // The exception leaves AppliedCalls before it can return anything, so the calls are read from
    // the shared state instead.
    EXPECT_THROW(AppliedCalls(parameters, state()), gurobi::GurobiError);
    const std::vector<std::string> trace = state().Trace();
    // The last five entries are the three parameter calls and the two that free model and
    // environment. The refused call is itself in the trace, and Seed and Threads, which come after
    // Method in the record, are not.
    const std::vector<std::string> applied(trace.end() - 5, trace.end() - 2);
    EXPECT_EQ(applied, (std::vector<std::string>{"GRBsetintparam LogToConsole 0", "GRBsetdblparam Cutoff 5",
                                                 "GRBsetintparam Method 99"}));
    // While the exception unwinds AppliedCalls, its locals are destroyed in reverse order, so the
    // model is freed before the environment it belongs to.
    EXPECT_EQ(std::vector<std::string>(trace.end() - 2, trace.end()), (std::vector<std::string>{"GRBfreemodel", "GRBfreeenv"}));
}

}  // namespace
