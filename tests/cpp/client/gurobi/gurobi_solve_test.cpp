// Solving, dry runs and tuning on the stand-in library: the request and response files, the
// improvement trace of the callback, the read-back of status, attributes and pool, failures of
// each step, and Ctrl-C, which stops the library's work and waits for it before the model goes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../../poly_test_support.hpp"
#include "gurobi_test_support.hpp"
#include "libvek/client/gurobi/client.hpp"
#include "libvek/runtime/polling.hpp"

namespace {

using namespace std::chrono_literals;
using gurobi_test::ErrorOf;
using gurobi_test::LogCapture;
using gurobi_test::NaN;
using libvek::GurobiClientResult;
using libvek::IndexType;
using libvek::LogLevel;
using libvek::Poly;
using libvek::VariableType;
using Lines = std::vector<std::string>;

class Solving : public gurobi_test::StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        client.library_path.Set(gurobi_test::StandinLibraryPath());
        x = allocator->AddVariables(VariableType::Binary, "x", {});
        n = allocator->AddVariables(VariableType::Integer, "n", {}, 0.0, 5.0);
        // The objective x*n - 2x has a product, so building the model leaves a GRBaddqpterms line
        // for columns 0 and 1 in the trace, which a test uses as the mark of a built model.
        objective = poly_test::MakePoly(allocator, {{{x, n}, 1.0}, {{x}, -2.0}});
        // An optimal solve: every required attribute answers, every optional one is unavailable.
        state().int_attrs = {{"Status", 2}};
        state().dbl_attrs = {{"Runtime", 0.5}};
        // A query for one of these names is refused with 10005, which the client takes as "no
        // value". A name that is neither listed here nor given a value is refused with 10004, and
        // that fails the solve.
        state().unavailable = {"X", "ObjVal", "ObjBound", "ObjBoundC", "MIPGap", "IntVio", "BoundVio", "ConstrVio",
                               "IterCount", "BarIterCount", "NodeCount", "FarkasProof", "SolCount", "PoolObjBound",
                               "PoolObjVal", "Xn"};
    }

    // Makes the attribute available with the value.
    void Give(const std::string& name, double value) {
        // Both steps are needed: a name that is merely taken off the list has no value to answer
        // with, and the query would fail with 10004. The same holds for the two helpers below.
        std::erase(state().unavailable, name);
        state().dbl_attrs[name] = value;
    }
    void GiveInt(const std::string& name, int value) {
        std::erase(state().unavailable, name);
        state().int_attrs[name] = value;
    }
    void GiveArray(const std::string& name, std::vector<double> values) {
        std::erase(state().unavailable, name);
        state().dbl_arrays[name] = std::move(values);
    }

    // The trace lines that start with `prefix`.
    static Lines Calls(const std::string& prefix) {
        Lines out;
        for (const std::string& line : state().Trace()) {
            // Searching backwards from position 0 can match only at the start of the line. A short
            // prefix takes in a family of calls: "GRBget" covers GRBgetintattr and
            // GRBgetdblattrarray alike, which is how tests show that nothing was read back.
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        }
        return out;
    }

    libvek::GurobiClient client;
    std::shared_ptr<libvek::VariableAllocator> allocator = std::make_shared<libvek::VariableAllocator>();
    IndexType x = 0;
    IndexType n = 0;
    Poly objective;
    gurobi_test::TempDir dir;
};

TEST_F(Solving, ASolveWritesBothFilesAroundTheOptimisation) {
    state().write_files = true;
    client.write_request_data.Set((dir.Path() / "model.lp").string());
    client.write_response_data.Set((dir.Path() / "solution.sol").string());
    const GurobiClientResult result = client.Solve(objective, {}, false);
    const Lines trace = state().Trace();
    // A line absent from the trace gets the trace's length as its position, so it fails wherever
    // it stands on the left of a comparison.
    const auto at = [&](const std::string& line) { return std::find(trace.begin(), trace.end(), line) - trace.begin(); };
    const std::string request = "GRBwrite " + (dir.Path() / "model.lp").string();
    const std::string response = "GRBwrite " + (dir.Path() / "solution.sol").string();
    // The chain of comparisons fixes the order: model complete, request file, callback,
    // optimisation, solution file, read-back. The request file therefore holds the full objective,
    // and is there even if the optimisation fails later.
    EXPECT_LT(at("GRBaddqpterms [0] [1] [1]"), at(request));
    EXPECT_LT(at(request), at("GRBsetcallbackfunc"));
    EXPECT_LT(at("GRBsetcallbackfunc"), at("GRBoptimize"));
    EXPECT_LT(at("GRBoptimize"), at(response));
    EXPECT_LT(at(response), at("GRBgetintattr Status"));
    // The environment has to outlive the model, so its release is the last call of a solve.
    EXPECT_EQ(trace.back(), "GRBfreeenv");
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / "model.lp"));
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / "solution.sol"));
    EXPECT_EQ(result.status, gurobi::OptimizationStatusCode::Optimal);
    EXPECT_EQ(result.runtime.count(), 0.5);
    EXPECT_GE(result.wall_time_ms, 0.0);
    EXPECT_EQ(state().models_alive, 0);
}

// An empty name means "no file" for solve and dry run alike; it must not reach the library as a
// path.
TEST_F(Solving, EmptyFileNamesWriteNothing) {
    client.write_request_data.Set("");
    client.write_response_data.Set("");
    client.Solve(objective, false);
    client.DryRun(objective);
    EXPECT_TRUE(Calls("GRBwrite").empty());
}

TEST_F(Solving, ADryRunBuildsAndWritesTheModelOnly) {
    client.write_request_data.Set((dir.Path() / "model.mps").string());
    client.DryRun(objective, {}, true);
    // Comparing the full list also shows that the model is written exactly once.
    EXPECT_EQ(Calls("GRBwrite"), Lines{"GRBwrite " + (dir.Path() / "model.mps").string()});
    EXPECT_TRUE(Calls("GRBoptimize").empty());
    EXPECT_TRUE(Calls("GRBsetcallbackfunc").empty());
    // Without an optimisation there is no status or solution to read, so not even the names and
    // types of the variables are queried.
    EXPECT_TRUE(Calls("GRBget").empty());
    EXPECT_EQ(state().models_alive, 0);
}

TEST_F(Solving, TheCallbackRecordsEveryStrictImprovement) {
    // Pairs of the place the callback is called from and the objective reported there. 5.0 is
    // kept, the second 5.0 is no strict improvement, 3.0 is kept, 4.0 is worse, and 2.0 is kept.
    // Places 6 and 1 would improve on it with 1.0 and 0.0 but are not queried.
    state().callback_reports = {{3, 5.0}, {4, 5.0}, {5, 3.0}, {2, 4.0}, {7, 2.0}, {6, 1.0}, {1, 0.0}};
    const GurobiClientResult result = client.Solve(objective, false);
    // The second number is the item asked for, and it differs by place. The list ends after place
    // 7, so for 6 and 1 the callback returns without a query.
    EXPECT_EQ(Calls("GRBcbget"),
              (Lines{"GRBcbget 3 3000", "GRBcbget 4 4003", "GRBcbget 5 5003", "GRBcbget 2 2001", "GRBcbget 7 7002"}));
    ASSERT_EQ(result.time_stamps.size(), 3u);
    EXPECT_EQ(result.time_stamps[0].first, 5.0);
    EXPECT_EQ(result.time_stamps[1].first, 3.0);
    EXPECT_EQ(result.time_stamps[2].first, 2.0);
    // Times are measured in order and lie within the wall time of the call, which covers the
    // optimisation.
    EXPECT_LE(result.time_stamps[0].second, result.time_stamps[1].second);
    EXPECT_LE(result.time_stamps[2].second.count(), result.wall_time_ms);
}

TEST_F(Solving, AFirstValueThatIsNoNumberIsKeptAlone) {
    // No number compares as less than NaN, so once NaN is the latest entry neither 1.0 nor -1.0
    // counts as an improvement.
    state().callback_reports = {{3, NaN}, {3, 1.0}, {3, -1.0}};
    const GurobiClientResult result = client.Solve(objective, false);
    ASSERT_EQ(result.time_stamps.size(), 1u);
    EXPECT_TRUE(std::isnan(result.time_stamps[0].first));
}

TEST_F(Solving, NoReportedObjectiveLeavesTheTraceEmpty) {
    EXPECT_TRUE(client.Solve(objective, false).time_stamps.empty());
}

// The error names GRBoptimize although GRBcbget was refused: the callback hands its code back to
// the library, the library ends with that code, and the client reports it from the call it made
// itself.
TEST_F(Solving, AFailedCallbackQueryEndsTheOptimisationWithItsCode) {
    state().callback_reports = {{3, 5.0}};
    state().failing_call = "GRBcbget";
    state().failing_code = 10011;
    EXPECT_EQ(ErrorOf([&] { client.Solve(objective, false); }),
              "failed to call Gurobi C API GRBoptimize(model_.get()):10011: stand-in: refused");
}

TEST_F(Solving, AFailedOptimisationWritesNoSolutionAndReadsNothing) {
    // A name is set so that the missing GRBwrite below is due to the failure and not to an empty
    // setting.
    client.write_response_data.Set((dir.Path() / "solution.json").string());
    state().failing_call = "GRBoptimize";
    state().failing_code = 10010;
    EXPECT_EQ(ErrorOf([&] { client.Solve(objective, false); }),
              "failed to call Gurobi C API GRBoptimize(model_.get()):10010: stand-in: refused");
    EXPECT_TRUE(Calls("GRBwrite").empty());
    EXPECT_TRUE(Calls("GRBget").empty());
    // The exception must not leak the model: it is freed on the way out as after a success.
    EXPECT_EQ(state().models_alive, 0);
}

// The message carries the client's call as it stands in the source, down to the names of local
// variables. Renaming such a variable in the client changes the message and has to be followed
// here.
TEST_F(Solving, EveryFailingStepOfASolveNamesItsCall) {
    struct Case {
        std::string failing_call;
        std::string call_text;
    };
    // An entry may name a call alone or a call with its argument. "GRBgetintattr Status" refuses
    // that one attribute and lets other integer queries through.
    const std::vector<Case> cases{
        {"GRBwrite", "GRBwrite(model_.get(), filename.string().c_str())"},
        {"GRBsetcallbackfunc", "GRBsetcallbackfunc(model_.get(), cb, &data)"},
        {"GRBgetintattr Status", "GRBgetintattr(model_.get(), \"Status\", &value)"},
        {"GRBgetdblattr Runtime", "GRBgetdblattr(model_.get(), \"Runtime\", &value)"},
        {"GRBgetstrattrarray", "GRBgetstrattrarray(model_.get(), \"VarName\", 0, num_variables, var_names_ptr_vec.data())"},
        {"GRBgetcharattrarray", "GRBgetcharattrarray(model_.get(), \"VType\", 0, num_variables, var_type_chars.data())"},
    };
    // Without a request file the first case would never reach GRBwrite. No response file is set,
    // since a failure to write that one is a warning and would not throw.
    client.write_request_data.Set((dir.Path() / "model.lp").string());
    state().failing_code = 10003;
    for (const Case& c : cases) {
        state().failing_call = c.failing_call;
        EXPECT_EQ(ErrorOf([&] { client.Solve(objective, false); }),
                  "failed to call Gurobi C API " + c.call_text + ":10003: stand-in: refused");
    }
    // Checked once after all cases, so a model left behind by a failure at any of these steps
    // shows here.
    EXPECT_EQ(state().models_alive, 0);
}

// A finished optimisation is not lost to a solution file that cannot be written.
TEST_F(Solving, AnUnwritableResponseFileIsWarnedAboutAndTheResultReturned) {
    state().write_files = true;
    client.write_response_data.Set((dir.Path() / "missing" / "solution.sol").string());
    poly_test::WarningCapture warnings;
    const GurobiClientResult result = client.Solve(objective, false);
    EXPECT_EQ(result.status, gurobi::OptimizationStatusCode::Optimal);
    EXPECT_EQ(warnings.texts,
              Lines{"could not write the solution to " + (dir.Path() / "missing" / "solution.sol").string() +
                    ": failed to call Gurobi C API GRBwrite(model_.get(), filename.string().c_str()):10013: stand-in: "
                    "refused"});
    // The model file, written before the optimisation, still fails the solve.
    client.write_request_data.Set((dir.Path() / "missing" / "model.lp").string());
    EXPECT_EQ(ErrorOf([&] { client.Solve(objective, false); }),
              "failed to call Gurobi C API GRBwrite(model_.get(), filename.string().c_str()):10013: stand-in: refused");
}

TEST_F(Solving, EveryAttributeIsReadBack) {
    GiveArray("X", {1.0, 3.0});
    Give("ObjVal", -1.0);
    Give("ObjBound", -1.5);
    Give("ObjBoundC", -1.25);
    Give("MIPGap", 0.1);
    Give("IntVio", 1e-9);
    Give("BoundVio", 2e-9);
    Give("ConstrVio", 3e-9);
    Give("IterCount", 17.0);
    GiveInt("BarIterCount", 4);
    Give("NodeCount", 9.0);
    // Zero is a value like others: the field must be present with 0.0, not absent.
    Give("FarkasProof", 0.0);
    GiveInt("SolCount", 3);
    Give("PoolObjBound", -2.0);
    // The suffix "#k" holds the answer given while SolutionNumber is k. For k = 1 that is
    // objective 0.0 and row {1, 1}, for k = 2 objective 1.0 and row {0, 2}, so a read under the
    // wrong number gives a visibly different result.
    for (int k = 0; k < 3; ++k) {
        state().dbl_attrs["PoolObjVal#" + std::to_string(k)] = -1.0 + k;
        state().dbl_arrays["Xn#" + std::to_string(k)] = {1.0 * (k % 2), 1.0 * k};
    }
    state().var_names = {"x", "n"};
    const GurobiClientResult result = client.Solve(objective, false);
    EXPECT_EQ(result.status, gurobi::OptimizationStatusCode::Optimal);
    EXPECT_EQ(result.x, (std::vector<double>{1.0, 3.0}));
    EXPECT_EQ(result.obj_val, -1.0);
    EXPECT_EQ(result.obj_bound, -1.5);
    EXPECT_EQ(result.obj_bound_c, -1.25);
    EXPECT_EQ(result.mip_gap, 0.1);
    EXPECT_EQ(result.int_vio, 1e-9);
    EXPECT_EQ(result.bound_vio, 2e-9);
    EXPECT_EQ(result.constr_vio, 3e-9);
    EXPECT_EQ(result.iter_count, 17.0);
    EXPECT_EQ(result.bar_iter_count, 4);
    EXPECT_EQ(result.node_count, 9.0);
    EXPECT_EQ(result.farkas_proof, 0.0);
    EXPECT_EQ(result.sol_count, 3);
    EXPECT_EQ(result.pool_obj_bound, -2.0);
    EXPECT_EQ(result.pool_obj_val, (std::vector<double>{-1.0, 0.0, 1.0}));
    EXPECT_EQ(result.xn, (std::vector<std::vector<double>>{{0.0, 0.0}, {1.0, 1.0}, {0.0, 2.0}}));
    EXPECT_EQ(result.var_names, (std::vector<std::string>{"x", "n"}));
    EXPECT_EQ(result.var_types, (std::vector<char>{'B', 'I'}));
    // One setting per pool solution, counted from 0, serves both the objective and the row. The
    // setting has to precede the reads, as the library answers for the solution selected last.
    EXPECT_EQ(Calls("GRBsetintparam SolutionNumber"),
              (Lines{"GRBsetintparam SolutionNumber 0", "GRBsetintparam SolutionNumber 1", "GRBsetintparam SolutionNumber 2"}));
}

TEST_F(Solving, UnavailableAttributesAreAbsentAndLoggedOnce) {
    // Loading ahead of the capture keeps what loading may log out of the count below.
    client.LoadLibrary();
    LogCapture log;
    const GurobiClientResult result = client.Solve(objective, false);
    EXPECT_FALSE(result.x || result.obj_val || result.obj_bound || result.obj_bound_c || result.mip_gap || result.int_vio ||
                 result.bound_vio || result.constr_vio || result.iter_count || result.bar_iter_count ||
                 result.node_count || result.farkas_proof || result.sol_count);
    // Without a solution count the pool is not read.
    EXPECT_FALSE(result.pool_obj_bound || result.pool_obj_val || result.xn);
    // SolCount itself is unavailable here, so there is no number of pool solutions to go through.
    EXPECT_TRUE(Calls("GRBsetintparam SolutionNumber").empty());
    EXPECT_EQ(result.var_names, (std::vector<std::string>{"C0", "C1"}));
    // Sixteen names are unavailable, but the three of the pool are never asked for, which leaves
    // thirteen messages, one for each field checked above except the pool's.
    EXPECT_EQ(log.Texts(LogLevel::Debug).size(), 13u);
    EXPECT_EQ(log.Texts(LogLevel::Debug).front(),
              "failed to query model attribute X; 10005: failed to call Gurobi C API GRBgetdblattrarray(model_.get(), "
              "\"X\", 0, num_variables, result.data()):10005: stand-in: refused");
}

// A count of 0 differs from no count: both lists are present with nothing in them. The pool bound
// does not depend on the number of solutions, so it is still queried once and is absent only
// because it is unavailable.
TEST_F(Solving, AnEmptyPoolIsPresentAndEmpty) {
    GiveInt("SolCount", 0);
    const GurobiClientResult result = client.Solve(objective, false);
    EXPECT_EQ(result.pool_obj_val, std::vector<double>{});
    EXPECT_EQ(result.xn, std::vector<std::vector<double>>{});
    EXPECT_FALSE(result.pool_obj_bound);
    EXPECT_EQ(Calls("GRBgetdblattr PoolObjBound").size(), 1u);
}

// A pool that could be read only in part leaves no partial list behind.
TEST_F(Solving, APartlyReadablePoolDropsTheUnreadableList) {
    GiveInt("SolCount", 3);
    for (int k = 0; k < 3; ++k) {
        state().dbl_attrs["PoolObjVal#" + std::to_string(k)] = 1.0 * k;
        state().dbl_arrays["Xn#" + std::to_string(k)] = {1.0, 1.0 * k};
    }
    // Only the middle row is refused. The rows for 0 and 2 can be read, but a list without row 1
    // would no longer match the objectives by index, so the rows are dropped as a whole.
    state().unavailable.push_back("Xn#1");
    const GurobiClientResult result = client.Solve(objective, false);
    EXPECT_EQ(result.pool_obj_val, (std::vector<double>{0.0, 1.0, 2.0}));
    EXPECT_FALSE(result.xn);
    // The loop goes on to the last solution after the refused row, which is why the objectives are
    // complete.
    EXPECT_EQ(Calls("GRBsetintparam SolutionNumber").back(), "GRBsetintparam SolutionNumber 2");
}

TEST_F(Solving, StatusNumbersBeyondTheTableReadAsUnknown) {
    // 17 is the last status the table names. 18 is the first number past it, 100 lies far beyond
    // and -1 below; these three must give Unknown and must not be used as an index or cast to an
    // unnamed value.
    for (const int status : {17, 18, 100, -1}) {
        state().int_attrs["Status"] = status;
        EXPECT_EQ(client.Solve(objective, false).status,
                  status == 17 ? gurobi::OptimizationStatusCode::MemLimit : gurobi::OptimizationStatusCode::Unknown);
    }
}

// An optional attribute may be missing only by code 10005. Other codes mean that the query itself
// went wrong, and they end the solve instead of passing as an absent field.
TEST_F(Solving, AnOptionalQueryFailingOtherwiseFailsTheSolve) {
    std::erase(state().unavailable, "MIPGap");  // unknown to the stand-in: 10004
    EXPECT_EQ(ErrorOf([&] { client.Solve(objective, false); }),
              "failed to call Gurobi C API GRBgetdblattr(model_.get(), \"MIPGap\", &value):10004: stand-in: refused");
    // MIPGap is given a value so that the solve gets past it, and a count of 2 makes the pool loop
    // reach solution 1. Solution 0 is selected without trouble, so the failure comes in the middle
    // of the pool.
    GiveInt("SolCount", 2);
    Give("MIPGap", 0.0);
    state().failing_call = "GRBsetintparam SolutionNumber 1";
    state().failing_code = 10007;
    EXPECT_EQ(ErrorOf([&] { client.Solve(objective, false); }),
              "failed to call Gurobi C API GRBsetintparam(env_, \"SolutionNumber\", v):10007: stand-in: refused");
}

TEST_F(Solving, TuningLoadsTheFirstResultWhenThereIsOne) {
    // Both file names are set to show that tuning uses neither.
    client.write_request_data.Set((dir.Path() / "model.lp").string());
    client.write_response_data.Set((dir.Path() / "model.sol").string());
    client.parameters.tune_time_limit = std::chrono::duration<double>(30.0);
    // Two results, of which the trace shows only number 0 being loaded.
    state().int_attrs["TuneResultCount"] = 2;
    client.Tune(objective, false);
    EXPECT_EQ(Calls("GRBsetdblparam TuneTimeLimit"), Lines{"GRBsetdblparam TuneTimeLimit 30"});
    const Lines trace = state().Trace();
    const auto tune = std::find(trace.begin(), trace.end(), "GRBtunemodel");
    ASSERT_NE(tune, trace.end());
    // Compares all calls from the tuning to the end, so an extra read, write or optimisation after
    // it would show as well.
    EXPECT_EQ(Lines(tune, trace.end()),
              (Lines{"GRBtunemodel", "GRBgetintattr TuneResultCount", "GRBgettuneresult 0", "GRBfreemodel", "GRBfreeenv"}));
    EXPECT_TRUE(Calls("GRBwrite").empty());
    EXPECT_TRUE(Calls("GRBoptimize").empty());

    // Clears the trace along with the settings, or the earlier GRBgettuneresult line would still
    // be found below. The count has to be set again afterwards; the client keeps its own settings.
    state().Reset();
    state().int_attrs["TuneResultCount"] = 0;
    client.Tune(objective, {}, false);
    EXPECT_TRUE(Calls("GRBgettuneresult").empty());
    state().failing_call = "GRBtunemodel";
    state().failing_code = 10003;
    EXPECT_EQ(ErrorOf([&] { client.Tune(objective, false); }),
              "failed to call Gurobi C API GRBtunemodel(model_.get()):10003: stand-in: refused");
    // The one query left in the trace belongs to the successful tuning just before. The failed one
    // adds none, since it ends at GRBtunemodel.
    EXPECT_EQ(Calls("GRBgetintattr TuneResultCount").size(), 1u);
}

TEST(SolvingOldLibrary, AMissingFunctionFailsTheTuning) {
    libvek::GurobiClient client;
    client.library_path.Set(gurobi_test::OldStandinLibraryPath());
    // The old library is a separate file with a state of its own, so the state is fetched through
    // a symbol of the very library the client has loaded. Loading succeeds although a function is
    // missing; that comes to light when tuning needs it.
    auto* old_state = reinterpret_cast<standin::StateFunction*>(client.LoadLibrary()->Library().Symbol("standin_state"))();
    // With no result to load the client would not call GRBgettuneresult, and its absence would go
    // unnoticed.
    old_state->int_attrs["TuneResultCount"] = 1;
    EXPECT_EQ(ErrorOf([&] { client.Tune(Poly(1.0), false); }),
              "could not find dynamic loading function GRBgettuneresult in " + gurobi_test::OldStandinLibraryPath());
}

// Ctrl-C while the library works: the work is asked to stop through the library and waited for;
// only then do the model and the callback record go, and KeyboardInterrupt is thrown.
TEST_F(Solving, CtrlCStopsTheLibraryAndWaitsBeforeReleasingTheModel) {
    state().optimize_until_terminated = true;
    client.write_response_data.Set((dir.Path() / "solution.sol").string());
    for (const bool tune : {false, true}) {
        // Cleared before the call starts, as a flag still set would end the work at once without a
        // signal.
        state().terminated = false;
        // The call blocks, so it needs a thread of its own while this one sends the signal. The
        // policy is explicit because a deferred call would not start until `get()`.
        auto call = std::async(std::launch::async, [&] {
            if (tune) {
                client.Tune(objective, false);
            } else {
                client.Solve(objective, false);
            }
        });
        while (Calls(tune ? "GRBtunemodel" : "GRBoptimize").empty()) std::this_thread::sleep_for(1ms);
        // A SIGINT raised before the client has its handler in place would by default end the test
        // process. The signal therefore waits until the call shows in the trace, and a little
        // longer so that the work is well under way.
        std::this_thread::sleep_for(20ms);
        const auto sent = std::chrono::steady_clock::now();
        // On POSIX systems `raise` signals the calling thread, so the interrupt arrives outside
        // the thread that is solving and must still reach its wait.
        std::raise(SIGINT);
        ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
        // Well below the five seconds allowed above, which are there to turn a hang into a failure
        // rather than to measure the reaction.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
        EXPECT_THROW(call.get(), libvek::KeyboardInterrupt);
        const Lines trace = state().Trace();
        const auto terminate = std::find(trace.begin(), trace.end(), "GRBterminate");
        const auto release = std::find(trace.begin(), trace.end(), "GRBfreemodel");
        ASSERT_NE(terminate, trace.end());
        // The model may go only after the library was told to stop; freed earlier, it would be
        // pulled from under work still running.
        EXPECT_LT(terminate, release);
        EXPECT_EQ(state().models_alive, 0);
        // A response file is set, yet an interrupted call writes no solution and reads no
        // attribute.
        EXPECT_TRUE(Calls("GRBwrite").empty());
        EXPECT_TRUE(Calls("GRBget").empty());
        // The guard on SIGINT must be given back also when the call ends by an exception.
        EXPECT_EQ(libvek::SigintGuard::UseCount(), 0);
        // The second pass searches the trace for the first GRBterminate and GRBfreemodel, so those
        // of the first pass have to go. Resetting also clears the mode set at the top, which is
        // why it is set again.
        state().Reset();
        state().optimize_until_terminated = true;
    }
}

TEST_F(Solving, CopiesShareNothingButTheLibraryFile) {
    client.parameters.threads = 3;
    client.write_request_data.Set("a.lp");
    // Loaded before the copy is made, so that a handle carried over by the copy would show below.
    const auto lib = client.LoadLibrary();
    libvek::GurobiClient copy(client);
    EXPECT_EQ(copy.parameters.threads, 3);
    EXPECT_EQ(copy.write_request_data.Get(), "a.lp");
    EXPECT_EQ(copy.library_path.Get(), gurobi_test::StandinLibraryPath());
    // The copy loads a library of its own, and its validators act on it alone.
    EXPECT_NE(copy.LoadLibrary(), lib);
    copy.library_path.Set(gurobi_test::OldStandinLibraryPath());
    // Goes through the parameter's own setter with the copy's parameters as target, unlike the
    // plain assignment above. The original must stay at 3.
    gurobi_test::param::threads.Set(copy.parameters, 4);
    // The same handle as before: the client keeps its loaded library, and the new path of the copy
    // has not made it load again.
    EXPECT_EQ(client.LoadLibrary(), lib);
    EXPECT_EQ(client.library_path.Get(), gurobi_test::StandinLibraryPath());
    EXPECT_EQ(client.parameters.threads, 3);
    EXPECT_EQ(copy.parameters.threads, 4);

    libvek::GurobiClient moved(std::move(copy));
    EXPECT_EQ(moved.library_path.Get(), gurobi_test::OldStandinLibraryPath());
    // Setting a value after the move shows that the setting works on the new object and is not
    // tied to `copy`, which has been moved from.
    moved.write_request_data.Set("b.mps");
    EXPECT_EQ(moved.write_request_data.Get(), "b.mps");
}

}  // namespace
