// The checked Gurobi C API: models built and solved through it with the real library (checked
// against brute force), attributes, pools, tuning, files, stopping a running optimisation, and the
// failure of each kind of call.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gurobi_test_support.hpp"
#include "../../poly_test_support.hpp"
#include "libvek/client/gurobi/gurobi.hpp"

namespace {

using GurobiModel = gurobi_test::RealGurobiTest;
using GurobiEnvironment = gurobi_test::RealGurobiTest;
using GurobiStandin = gurobi_test::StandinTest;
using gurobi::GurobiError;
using gurobi::Sense;
using gurobi_test::ErrorOf;
using gurobi_test::LogCapture;
using gurobi_test::RealLibrary;
using gurobi_test::TempDir;
using libvek::LogLevel;

using poly_test::Inf;
constexpr int StatusOptimal = 2;
constexpr int StatusInterrupted = 11;

// Exceptions of another type pass through and fail the test. If nothing is thrown, the failure is
// recorded without leaving the test, since FAIL cannot be used in a function that returns a value;
// the returned code 0 then lets the caller's comparisons run.
template <class Call>
GurobiError GurobiErrorOf(Call&& call) {
    try {
        call();
    } catch (const GurobiError& error) {
        return error;
    }
    ADD_FAILURE() << "no GurobiError was thrown";
    return GurobiError("", 0);
}

// The message of a failed call: the call text, the code, then the library's own text for `env`.
std::string CallFailure(const std::string& call_text, int code, gurobi::GRBenv* env) {
    // The library keeps the text of the latest error per environment. Call this before another
    // call fails in `env`, and pass the model's environment for errors of a model.
    return "failed to call Gurobi C API " + call_text + ":" + std::to_string(code) + ": " +
           RealLibrary()->GRBgeterrormsg(env);
}

// min x2^2 - 6.8 x2 + 11.56 + 2 x0 x1 - 3 x0 - x1
// s.t. x0 + x1 <= 1, x2^2 <= 10; x0, x1 binary, x2 integer in [0, 5].
struct SmallMiqp {
    // As 11.56 is 3.4 squared, the x2 part equals (x2 - 3.4)^2 and is smallest at the integer 3,
    // with 0.16. Choosing x0 alone adds -3, so the optimum is (1, 0, 3) with the value -2.84.
    static double Objective(double x0, double x1, double x2) {
        return x2 * x2 - 6.8 * x2 + 11.56 + 2 * x0 * x1 - 3 * x0 - x1;
    }
    static bool Feasible(double x0, double x1, double x2) { return x0 + x1 <= 1 && x2 * x2 <= 10; }

    // The order of calls here is fixed by SmallMiqpTrace, which lists them one by one. A change to
    // the model has to be made there and in Objective and Feasible too.
    static void Build(gurobi::Model& model) {
        const std::array<double, 3> lb{0, 0, 0};
        const std::array<double, 3> ub{1, 1, 5};
        const std::array<char, 3> types{'B', 'B', 'I'};
        model.AddVars(lb, ub, types);
        model.AddConstr(std::array{0, 1}, std::array{1.0, 1.0}, Sense::LessEqual, 1);
        model.AddQConstr({}, {}, std::array{2}, std::array{2}, std::array{1.0}, Sense::LessEqual, 10);
        model.SetObjCoefficient(0, -3);
        model.SetObjCoefficient(1, -1);
        model.SetObjCoefficient(2, -6.8);
        model.SetObjConstant(11.56);
        // The terms are (row, column, value) triples read across the arrays: 1 * x2 * x2 and 2 *
        // x0 * x1. The product of x0 and x1 is given once with its full coefficient, not split
        // into two halves.
        model.AddQpTerms(std::array{2, 0}, std::array{2, 1}, std::array{1.0, 2.0});
    }

    // The best feasible point by enumeration.
    static std::array<double, 4> BruteForce() {
        // The last element is the objective value. It starts at infinity so that the first
        // feasible point replaces it, and on a tie the earlier point stays.
        std::array<double, 4> best{0, 0, 0, Inf};
        for (int x0 = 0; x0 <= 1; ++x0) {
            for (int x1 = 0; x1 <= 1; ++x1) {
                for (int x2 = 0; x2 <= 5; ++x2) {
                    if (Feasible(x0, x1, x2) && Objective(x0, x1, x2) < best[3]) best = {1.0 * x0, 1.0 * x1, 1.0 * x2, Objective(x0, x1, x2)};
                }
            }
        }
        return best;
    }
};

TEST_F(GurobiModel, SolvesASmallMiqpAsBruteForceDoes) {
    // The `this->` is needed: within its own initialiser the name env already means the new
    // reference, which hides the fixture's method.
    gurobi::Gurobi& env = this->env();
    gurobi::Model model = env.NewModel();
    SmallMiqp::Build(model);
    model.Optimize();

    const auto [x0, x1, x2, objective] = SmallMiqp::BruteForce();
    EXPECT_EQ(model.GetIntAttr("Status"), StatusOptimal);
    EXPECT_NEAR(model.GetDblAttr("ObjVal"), objective, 1e-6);
    const std::vector<double> x = model.GetDblAttrArray("X");
    // An assertion, not an expectation, because the lines below index the vector.
    ASSERT_EQ(x.size(), 3u);
    EXPECT_NEAR(x[0], x0, 1e-6);
    EXPECT_NEAR(x[1], x1, 1e-6);
    EXPECT_NEAR(x[2], x2, 1e-6);
    EXPECT_EQ(model.GetCharAttrArray("VType"), (std::vector<char>{'B', 'B', 'I'}));
    EXPECT_EQ(model.GetStrAttrArray("VarName").size(), 3u);
    EXPECT_GE(model.GetDblAttr("Runtime"), 0.0);
    EXPECT_EQ(model.GetIntAttr("NumVars"), 3);
}

TEST_F(GurobiModel, SolvesALinearAndAContinuousQuadraticModel) {
    gurobi::Gurobi& env = this->env();
    {
        // min -x - y  s.t. x + 2y <= 4, 3x + y <= 6, x - y >= -10; x, y >= 0.
        gurobi::Model model = env.NewModel();
        model.AddVars(std::array{0.0, 0.0}, std::array{Inf, Inf}, std::array{'C', 'C'});
        model.AddConstr(std::array{0, 1}, std::array{1.0, 2.0}, Sense::LessEqual, 4);
        model.AddConstr(std::array{0, 1}, std::array{3.0, 1.0}, Sense::LessEqual, 6);
        model.AddConstr(std::array{0, 1}, std::array{1.0, -1.0}, Sense::GreaterEqual, -10);
        model.SetObjCoefficient(0, -1);
        model.SetObjCoefficient(1, -1);
        model.Optimize();
        EXPECT_EQ(model.GetIntAttr("Status"), StatusOptimal);
        // The first two constraints are tight at the optimum: x + 2y = 4 and 3x + y = 6 give x =
        // 1.6 and y = 1.2. The third has slack, with 0.4 against -10.
        EXPECT_NEAR(model.GetDblAttr("ObjVal"), -2.8, 1e-9);
        const std::vector<double> x = model.GetDblAttrArray("X");
        EXPECT_NEAR(x[0], 1.6, 1e-9);
        EXPECT_NEAR(x[1], 1.2, 1e-9);
    }
    {
        // min (x - 1)^2 + (y - 2)^2  s.t. x + y = 2; x, y free.
        gurobi::Model model = env.NewModel();
        model.AddVars(std::array{-Inf, -Inf}, std::array{Inf, Inf}, std::array{'C', 'C'});
        model.AddConstr(std::array{0, 1}, std::array{1.0, 1.0}, Sense::Equal, 2);
        model.AddQpTerms(std::array{0, 1}, std::array{0, 1}, std::array{1.0, 1.0});
        // Expanding the squares gives x^2 - 2x + 1 and y^2 - 4y + 4, hence the linear coefficients
        // -2 and -4 and the constant 5.
        model.SetObjCoefficient(0, -2);
        model.SetObjCoefficient(1, -4);
        model.SetObjConstant(5);
        model.Optimize();
        // The closest point to (1, 2) on the line x + y = 2 is (0.5, 1.5), and its squared
        // distance is 0.25 + 0.25.
        EXPECT_NEAR(model.GetDblAttr("ObjVal"), 0.5, 1e-6);
        const std::vector<double> x = model.GetDblAttrArray("X");
        EXPECT_NEAR(x[0], 0.5, 1e-5);
        EXPECT_NEAR(x[1], 1.5, 1e-5);
    }
}

TEST_F(GurobiModel, ReadsEverySolutionOfThePool) {
    // min -5a - 4b - 3c - 2d  s.t. 2a + 3b + 2c + 1d <= 5; all binary.
    const std::array<double, 4> weight{5, 4, 3, 2};
    const std::array<double, 4> size{2, 3, 2, 1};
    gurobi::Gurobi& env = this->env();
    gurobi::Model model = env.NewModel();
    // Mode 2 makes the library look for the best solutions in order. The other modes do not
    // promise the runners-up, and the comparison with the enumeration would not hold.
    model.SetParam("PoolSearchMode", 2);
    model.SetParam("PoolSolutions", 5);
    model.AddVars(std::array{0.0, 0.0, 0.0, 0.0}, std::array{1.0, 1.0, 1.0, 1.0}, std::array{'B', 'B', 'B', 'B'});
    model.AddConstr(std::array{0, 1, 2, 3}, size, Sense::LessEqual, 5);
    for (int i = 0; i < 4; ++i) model.SetObjCoefficient(i, -weight[i]);
    model.Optimize();

    std::vector<double> feasible;  // every feasible objective value, best first
    for (int bits = 0; bits < 16; ++bits) {
        double used = 0, value = 0;
        for (int i = 0; i < 4; ++i) {
            // The shift binds tighter than the mask, so this tests bit i. For bits = 5, items a
            // and c are chosen, with size 4 and value -8.
            if (bits >> i & 1) {
                used += size[i];
                value -= weight[i];
            }
        }
        if (used <= 5) feasible.push_back(value);
    }
    // Values are negative gains, so ascending order puts the best first: -10, -9, -8, -7, -7. Two
    // different choices share -7, which is why the pool is compared by value and not by point.
    std::sort(feasible.begin(), feasible.end());

    const int count = model.GetIntAttr("SolCount");
    ASSERT_EQ(count, 5);
    for (int n = 0; n < count; ++n) {
        // PoolObjVal and Xn refer to the solution selected here, so the number has to be set
        // before they are read.
        model.SetSolutionNumber(n);
        const double pool_value = model.GetDblAttr("PoolObjVal");
        EXPECT_NEAR(pool_value, feasible[n], 1e-9) << "solution " << n;
        const std::vector<double> xn = model.GetDblAttrArray("Xn");
        double value = 0, used = 0;
        for (int i = 0; i < 4; ++i) {
            value -= weight[i] * xn[i];
            used += size[i] * xn[i];
        }
        // Recomputing the value from Xn shows that the point and the objective value belong to the
        // same solution.
        EXPECT_NEAR(value, pool_value, 1e-9);
        EXPECT_LE(used, 5 + 1e-9);
    }
    // The selection is a parameter of the model and stays at the last number set, here 4.
    EXPECT_EQ(model.GetIntParam("SolutionNumber"), count - 1);
}

TEST_F(GurobiModel, AnUnavailableAttributeIsAbsentAndAnUnknownOneFails) {
    gurobi::Gurobi& env = this->env();
    gurobi::Model model = env.NewModel();
    SmallMiqp::Build(model);
    LogCapture log;
    // The model has not been solved yet, so the library knows the attribute but has no value for
    // it. QueryOptional turns that error into an empty optional and one debug line.
    EXPECT_EQ(gurobi::QueryOptional("ObjVal", [&] { return model.GetDblAttr("ObjVal"); }), std::nullopt);
    EXPECT_EQ(gurobi::QueryOptional("X", [&] { return model.GetDblAttrArray("X"); }), std::nullopt);
    const std::vector<std::string> lines = log.Texts(LogLevel::Debug);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "failed to query model attribute ObjVal; 10005: " +
                            CallFailure("GRBgetdblattr(model_.get(), \"ObjVal\", &value)", 10005, model.Env()));

    // An unknown name is a mistake of the caller and must not look like a missing value, so
    // QueryOptional lets code 10004 through.
    const GurobiError unknown = GurobiErrorOf([&] { gurobi::QueryOptional("NoSuchAttr", [&] { return model.GetDblAttr("NoSuchAttr"); }); });
    EXPECT_EQ(unknown.code, 10004);
    EXPECT_EQ(std::string(unknown.what()), CallFailure("GRBgetdblattr(model_.get(), \"NoSuchAttr\", &value)", 10004, model.Env()));

    // The same query has a value once the model is solved, so absence was a matter of state and
    // not of the name.
    model.Optimize();
    EXPECT_EQ(gurobi::QueryOptional("ObjVal", [&] { return model.GetDblAttr("ObjVal"); }).has_value(), true);
}

TEST_F(GurobiModel, TheSizeLimitOfTheLicenceIsAGurobiError) {
    gurobi::Gurobi& env = this->env();
    gurobi::Model model = env.NewModel();
    // One variable more than the 2000 that the size-limited licence allows, so the test needs such
    // a licence. Adding the variables succeeds; the limit is enforced in Optimize.
    const std::vector<double> lb(2001, 0.0), ub(2001, 1.0);
    const std::vector<char> types(2001, 'C');
    model.AddVars(lb, ub, types);
    model.SetObjCoefficient(0, 1);
    const GurobiError error = GurobiErrorOf([&] { model.Optimize(); });
    EXPECT_EQ(error.code, 10010);
    EXPECT_EQ(std::string(error.what()), CallFailure("GRBoptimize(model_.get())", 10010, model.Env()));
    EXPECT_GT(std::string(RealLibrary()->GRBgeterrormsg(model.Env())).size(), 0u);
}

TEST_F(GurobiModel, WritesModelAndSolutionFiles) {
    TempDir dir;
    gurobi::Gurobi& env = this->env();
    gurobi::Model model = env.NewModel();
    SmallMiqp::Build(model);
    model.Write(dir.Path() / "model.lp");
    std::ifstream lp(dir.Path() / "model.lp");
    std::stringstream text;
    text << lp.rdbuf();
    EXPECT_NE(text.str().find("Minimize"), std::string::npos) << text.str();

    // The library picks the format from the suffix and refuses one it does not know. The
    // comparison covers the start of the message, since rfind with position 0 can match nowhere
    // else, and leaves the code and reason open.
    const GurobiError refused = GurobiErrorOf([&] { model.Write(dir.Path() / "model.unknown"); });
    EXPECT_EQ(std::string(refused.what()).rfind("failed to call Gurobi C API GRBwrite(model_.get(), filename.string().c_str()):", 0), 0u)
        << refused.what();

    // A solution file needs a solution, so the model is solved before the second write.
    model.Optimize();
    model.Write(dir.Path() / "result.sol");
    EXPECT_GT(std::filesystem::file_size(dir.Path() / "result.sol"), 0u);
}

TEST_F(GurobiModel, TunesAndLoadsATuningResult) {
    gurobi::Gurobi& env = this->env();
    gurobi::Model model = env.NewModel();
    // Tuning solves the model again and again, so a limit of one second keeps the test short.
    model.SetParam("TuneTimeLimit", 1.0);
    model.SetParam("TuneOutput", 0);
    SmallMiqp::Build(model);
    model.Tune();
    const int count = model.GetTuneResultCount();
    EXPECT_GE(count, 0);
    // Tuning may end without a result, so the first one is loaded only if the count says it
    // exists.
    if (count > 0) model.GetTuneResult(0);
    // An index beyond the count has to fail. Which code the library gives is left open.
    EXPECT_EQ(GurobiErrorOf([&] { model.GetTuneResult(count + 5); }).code != 0, true);
}

// A market-split instance (Cornuejols and Dawande): tiny, yet hard enough for branch and bound to
// keep the library busy for far longer than the test waits.
void BuildMarketSplit(gurobi::Model& model) {
    // Columns 0 to 29 are the binary choices. Each row r then owns two continuous columns, 30 + 2r
    // and 31 + 2r, so the model has 38 variables and the last row uses 36 and 37.
    constexpr int rows = 4, columns = 30;
    // The fixed seed repeats the same instance from run to run with the same standard library.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> coefficient(0, 99);
    model.AddVars(std::vector<double>(columns + 2 * rows, 0.0),
                  [&] {
                      std::vector<double> ub(columns, 1.0);
                      // The vector starts with the bounds of the binaries, and resize fills in
                      // just the new elements at the end. The types below are built the same way,
                      // so both follow the column layout.
                      ub.resize(columns + 2 * rows, Inf);
                      return ub;
                  }(),
                  [&] {
                      std::vector<char> types(columns, 'B');
                      types.resize(columns + 2 * rows, 'C');
                      return types;
                  }());
    for (int r = 0; r < rows; ++r) {
        std::vector<int> index;
        std::vector<double> value;
        double total = 0;
        for (int c = 0; c < columns; ++c) {
            index.push_back(c);
            value.push_back(coefficient(random));
            total += value.back();
        }
        // The two extra columns enter with +1 and -1 and take up what the row misses or exceeds.
        // They cost 1 each, so the objective is the sum of the absolute deviations, and 0 would
        // mean a perfect split.
        index.push_back(columns + 2 * r);
        value.push_back(1);
        index.push_back(columns + 2 * r + 1);
        value.push_back(-1);
        // The target is half of the row's total, rounded down to stay an integer: a total of 1401
        // gives 700.
        model.AddConstr(index, value, Sense::Equal, std::floor(total / 2));
        model.SetObjCoefficient(columns + 2 * r, 1);
        model.SetObjCoefficient(columns + 2 * r + 1, 1);
    }
}

// The solver calls this while it works, possibly from another thread than the one that waits,
// hence the atomic. The pointer given to SetCallback must be a std::atomic<bool>. Returning 0 lets
// the optimisation go on; another value would end it.
int NoteBranchAndBound(gurobi::GRBmodel*, void*, int where, void* usrdata) {
    constexpr int WhereMip = 3;
    if (where == WhereMip) static_cast<std::atomic<bool>*>(usrdata)->store(true);
    return 0;
}

TEST_F(GurobiModel, TerminateStopsARunningOptimisation) {
    gurobi::Gurobi& env = this->env();
    gurobi::Model model = env.NewModel();
    model.SetParam("Threads", 2);
    BuildMarketSplit(model);
    // Declared before the future, so the flag outlives the task whose callback writes to it.
    std::atomic<bool> searching = false;
    model.SetCallback(&NoteBranchAndBound, &searching);

    auto done = std::async(std::launch::async, [&] { model.Optimize(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!searching && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // If the deadline ended the wait, the flag is still false and the rest of the test would prove
    // nothing.
    ASSERT_TRUE(searching);
    // Terminate comes after the callback has reported branch and bound, so it meets a search in
    // progress and not a model that is still starting.
    model.Terminate();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // An exception thrown by Optimize would surface here. An interrupted run is not an error; it
    // shows in the status alone.
    done.get();
    EXPECT_EQ(model.GetIntAttr("Status"), StatusInterrupted);
}

TEST_F(GurobiModel, MovesKeepTheModel) {
    gurobi::Gurobi& env = this->env();
    gurobi::Model first = env.NewModel();
    SmallMiqp::Build(first);
    gurobi::Model second = std::move(first);
    // The variables and constraints were added through the first object, so solving through the
    // second shows that the move took the whole model along.
    second.Optimize();
    EXPECT_NEAR(second.GetDblAttr("ObjVal"), SmallMiqp::BruteForce()[3], 1e-6);
    first.Terminate();  // a moved-from model holds nothing to stop
}

TEST_F(GurobiEnvironment, AModelHasItsOwnParameters) {
    gurobi::Gurobi& env = this->env();
    gurobi::Model model = env.NewModel();
    // Gurobi gives a model its own copy of the environment. Parameters set on the model act on
    // that copy, which is why Threads in the shared environment still has its default 0 below.
    EXPECT_NE(model.Env(), env.Env());
    model.SetParam("Threads", 2);
    model.SetParam("MIPGap", 0.25);
    model.SetParam("LogFile", std::string("gurobi-test.log"));
    EXPECT_EQ(model.GetIntParam("Threads"), 2);
    EXPECT_EQ(model.GetDblParam("MIPGap"), 0.25);
    EXPECT_EQ(model.GetStrParam("LogFile"), "gurobi-test.log");
    EXPECT_EQ(env.GetIntParam("Threads"), 0);
    // An empty name ends logging to the file, so the library has let go of it before it is
    // removed.
    model.SetParam("LogFile", std::string());
    std::filesystem::remove("gurobi-test.log");
}

TEST_F(GurobiEnvironment, ARefusedParameterNamesTheCallAndTheLibrarysReason) {
    gurobi::Gurobi& env = this->env();
    gurobi::Model model = env.NewModel();
    struct Case {
        std::function<void()> call;
        std::string call_text;
        int code;
    };
    // The type of the value selects the library function: int, double or string. The expected
    // texts hold argument expressions such as name.c_str(), so changing those expressions in the
    // message breaks these cases.
    const std::vector<Case> cases{
        {[&] { model.SetParam("NoSuchParameter", 1); }, "GRBsetintparam(env_, name.c_str(), value)", 10007},
        {[&] { model.SetParam("NoSuchParameter", 1.5); }, "GRBsetdblparam(env_, name.c_str(), value)", 10007},
        {[&] { model.SetParam("NoSuchParameter", std::string("x")); }, "GRBsetstrparam(env_, name.c_str(), value.c_str())", 10007},
        {[&] { model.SetParam("Threads", -3); }, "GRBsetintparam(env_, name.c_str(), value)", 10008},
        {[&] { model.SetSolutionNumber(-1); }, "GRBsetintparam(env_, \"SolutionNumber\", v)", 10008},
    };
    for (const Case& c : cases) {
        const GurobiError error = GurobiErrorOf(c.call);
        EXPECT_EQ(error.code, c.code) << c.call_text;
        // The library's text is read within the same round, before the next case fails and
        // replaces it.
        EXPECT_EQ(std::string(error.what()), CallFailure(c.call_text, c.code, model.Env()));
    }
}

TEST_F(GurobiEnvironment, CheckPassesSuccessAndLogsAFailureWhenAskedTo) {
    gurobi::Gurobi& env = this->env();
    LogCapture log;
    EXPECT_EQ(env.Check(0, "GRBsomething()"), 0);
    EXPECT_TRUE(log.Lines().empty());
    // With false as the last argument a failure is logged and the code returned. Without it the
    // same failure throws, as the last line of the test shows.
    EXPECT_EQ(env.Check(10003, "GRBsomething()", false), 10003);
    EXPECT_EQ(log.Texts(LogLevel::Error), std::vector<std::string>{CallFailure("GRBsomething()", 10003, env.Env())});
    EXPECT_EQ(GurobiErrorOf([&] { env.Check(10003, "GRBsomething()"); }).code, 10003);
}

TEST(CheckNotNull, PassesPointersAndReportsNull) {
    LogCapture log;
    int value = 1;
    EXPECT_EQ(gurobi::CheckNotNull(&value, "GRBsomething(x)", true), &value);
    EXPECT_EQ(ErrorOf([] { gurobi::CheckNotNull(static_cast<int*>(nullptr), "GRBsomething(x)", true); }),
              "failed to call Gurobi C API GRBsomething(x): null pointer is returned");
    // With false a null pointer is logged and handed back, so the caller has to handle it.
    EXPECT_EQ(gurobi::CheckNotNull(static_cast<int*>(nullptr), "GRBsomething(x)", false), nullptr);
    // The log holds one line although null was reported twice: the call that threw left the
    // logging to whoever catches the error.
    EXPECT_EQ(log.Texts(LogLevel::Error),
              std::vector<std::string>{"failed to call Gurobi C API GRBsomething(x): null pointer is returned"});
}

TEST(GurobiLicence, ARefusedEnvironmentGivesTheLibrarysOwnReason) {
    // The test makes its own environment, because the step under test is InitEnv itself.
    gurobi::Gurobi env(RealLibrary());
    // Both outcomes are valid and depend on the licence of the machine. After a refusal the object
    // must hold no environment, so Env() returns null.
    if (const auto refusal = gurobi_test::LicenceRefusal()) {
        EXPECT_EQ(ErrorOf([&] { env.InitEnv(); }), *refusal);
        EXPECT_EQ(env.Env(), nullptr);
    } else {
        env.InitEnv();
        EXPECT_NE(env.Env(), nullptr);
    }
}

// ---- The stand-in library: what each call passes on, and the failures the real one cannot show --

// The stand-in's trace of the small MIQP's model build.
const std::vector<std::string> SmallMiqpTrace{
    "GRBnewmodel",
    "GRBaddvars [0,0,0] [1,1,5] BBI",
    "GRBaddconstr [0,1] [1,1] < 1 ''",
    "GRBaddqconstr null null [2] [2] [1] < 10 ''",
    "GRBsetdblattrelement Obj 0 -3",
    "GRBsetdblattrelement Obj 1 -1",
    "GRBsetdblattrelement Obj 2 -6.8",
    "GRBsetdblattr ObjCon 11.56",
    "GRBaddqpterms [2,0] [2,1] [1,2]",
};

TEST_F(GurobiStandin, AModelIsBuiltCallByCall) {
    const gurobi::Gurobi env = Environment();
    gurobi::Model model = env.NewModel();
    SmallMiqp::Build(model);
    // The small model uses only <= constraints, so these two add the other senses, which the trace
    // shows as '>' and '='.
    model.AddConstr(std::array{1}, std::array{2.0}, Sense::GreaterEqual, -1);
    model.AddConstr(std::array{0, 2}, std::array{1.0, 1.0}, Sense::Equal, 3);
    model.Write("model.lp");
    model.Optimize();
    model.Tune();
    std::vector<std::string> expected = SmallMiqpTrace;
    expected.insert(expected.end(), {"GRBaddconstr [1] [2] > -1 ''", "GRBaddconstr [0,2] [1,1] = 3 ''",
                                     "GRBwrite model.lp", "GRBoptimize", "GRBtunemodel"});
    // The whole trace is compared, so a call that is added, dropped or moved fails the test.
    EXPECT_EQ(state().Trace(), expected);
}

TEST_F(GurobiStandin, EveryRefusedCallNamesItself) {
    state().int_attrs = {{"NumVars", 3}};
    const gurobi::Gurobi env = Environment();
    gurobi::Model model = env.NewModel();
    const std::array<double, 1> one{1};
    struct Case {
        std::string failing_call;
        std::function<void()> call;
        std::string call_text;
    };
    // A key may name an attribute or parameter after the function, which limits the failure to
    // that one. "GRBgetintattr NumVars" uses this to stop an array read at its size query, while
    // "GRBgetdblattrarray" lets the size query pass and fails the read itself.
    const std::vector<Case> cases{
        {"GRBnewmodel", [&] { env.NewModel(); }, "GRBnewmodel(env_, &model, \"\", 0, nullptr, nullptr, nullptr, nullptr, nullptr)"},
        {"GRBsetintparam", [&] { model.SetParam("Threads", 1); }, "GRBsetintparam(env_, name.c_str(), value)"},
        {"GRBsetdblparam", [&] { model.SetParam("MIPGap", 0.5); }, "GRBsetdblparam(env_, name.c_str(), value)"},
        {"GRBsetstrparam", [&] { model.SetParam("LogFile", std::string("x")); }, "GRBsetstrparam(env_, name.c_str(), value.c_str())"},
        {"GRBgetintparam", [&] { model.GetIntParam("Threads"); }, "GRBgetintparam(env_, name.c_str(), &value)"},
        {"GRBgetdblparam", [&] { model.GetDblParam("MIPGap"); }, "GRBgetdblparam(env_, name.c_str(), &value)"},
        {"GRBgetstrparam", [&] { model.GetStrParam("LogFile"); }, "GRBgetstrparam(env_, name.c_str(), value)"},
        {"GRBaddvars", [&] { model.AddVars(one, one, std::array{'C'}); },
         "GRBaddvars(model_.get(), static_cast<int>(vtype.size()), 0, nullptr, nullptr, nullptr, nullptr, lb.data(), "
         "ub.data(), var_type_chars.data(), nullptr)"},
        {"GRBaddconstr", [&] { model.AddConstr(std::array{0}, one, Sense::LessEqual, 1); },
         "GRBaddconstr(model_.get(), static_cast<int>(cind.size()), cind.data(), cval.data(), static_cast<char>(sense), "
         "rhs, constrname.data())"},
        {"GRBaddqconstr", [&] { model.AddQConstr({}, {}, std::array{0}, std::array{0}, one, Sense::LessEqual, 1); },
         "GRBaddqconstr(model_.get(), static_cast<int>(lind.size()), lind.data(), lval.data(), "
         "static_cast<int>(qrow.size()), qrow.data(), qcol.data(), qval.data(), static_cast<char>(sense), rhs, "
         "constrname.data())"},
        {"GRBsetdblattrelement", [&] { model.SetObjCoefficient(0, 1); }, "GRBsetdblattrelement(model_.get(), \"Obj\", idx, value)"},
        {"GRBsetdblattr", [&] { model.SetObjConstant(1); }, "GRBsetdblattr(model_.get(), \"ObjCon\", value)"},
        {"GRBaddqpterms", [&] { model.AddQpTerms(std::array{0}, std::array{0}, one); },
         "GRBaddqpterms(model_.get(), static_cast<int>(qrow.size()), qrow.data(), qcol.data(), qval.data())"},
        {"GRBwrite", [&] { model.Write("model.lp"); }, "GRBwrite(model_.get(), filename.string().c_str())"},
        {"GRBsetcallbackfunc", [&] { model.SetCallback(nullptr, nullptr); }, "GRBsetcallbackfunc(model_.get(), cb, &data)"},
        {"GRBoptimize", [&] { model.Optimize(); }, "GRBoptimize(model_.get())"},
        {"GRBtunemodel", [&] { model.Tune(); }, "GRBtunemodel(model_.get())"},
        {"GRBgetintattr Status", [&] { model.GetIntAttr("Status"); }, "GRBgetintattr(model_.get(), \"Status\", &value)"},
        {"GRBgetintattr NumVars", [&] { model.GetDblAttrArray("X"); }, "GRBgetintattr(model_.get(), \"NumVars\", &value)"},
        {"GRBgetintattr TuneResultCount", [&] { model.GetTuneResultCount(); },
         "GRBgetintattr(model_.get(), \"TuneResultCount\", &value)"},
        {"GRBgetdblattr Runtime", [&] { model.GetDblAttr("Runtime"); }, "GRBgetdblattr(model_.get(), \"Runtime\", &value)"},
        {"GRBgetdblattrarray", [&] { model.GetDblAttrArray("Xn"); },
         "GRBgetdblattrarray(model_.get(), \"Xn\", 0, num_variables, result.data())"},
        {"GRBgetcharattrarray", [&] { model.GetCharAttrArray("VType"); },
         "GRBgetcharattrarray(model_.get(), \"VType\", 0, num_variables, var_type_chars.data())"},
        {"GRBgetstrattrarray", [&] { model.GetStrAttrArray("VarName"); },
         "GRBgetstrattrarray(model_.get(), \"VarName\", 0, num_variables, var_names_ptr_vec.data())"},
        {"GRBsetintparam SolutionNumber", [&] { model.SetSolutionNumber(2); }, "GRBsetintparam(env_, \"SolutionNumber\", v)"},
    };
    // Set after the environment and the model exist, so that creating them succeeds. The loop then
    // moves the failure from one function to the next.
    state().failing_code = 10003;
    for (const Case& c : cases) {
        state().failing_call = c.failing_call;
        const GurobiError error = GurobiErrorOf(c.call);
        EXPECT_EQ(error.code, 10003) << c.call_text;
        EXPECT_EQ(std::string(error.what()), "failed to call Gurobi C API " + c.call_text + ":10003: stand-in: refused");
    }
}

TEST_F(GurobiStandin, AttributesAndArraysCoverEveryVariable) {
    state().int_attrs = {{"NumVars", 3}, {"SolCount", 2}};
    state().dbl_attrs = {{"ObjVal", -2.5}};
    state().dbl_arrays = {{"X", {1, 0, 3}}};
    state().var_types = "BBI";
    state().var_names = {"a", "b", "c"};
    const gurobi::Gurobi env = Environment();
    const gurobi::Model model = env.NewModel();
    EXPECT_EQ(model.GetIntAttr("SolCount"), 2);
    EXPECT_EQ(model.GetDblAttr("ObjVal"), -2.5);
    EXPECT_EQ(model.GetDblAttrArray("X"), (std::vector<double>{1, 0, 3}));
    EXPECT_EQ(model.GetCharAttrArray("VType"), (std::vector<char>{'B', 'B', 'I'}));
    EXPECT_EQ(model.GetStrAttrArray("VarName"), (std::vector<std::string>{"a", "b", "c"}));
    const std::vector<std::string> trace = state().Trace();
    // Entries 0 to 2 are the model's creation and the two scalar reads above. Entries 3 and 4 show
    // that the array read asks for the number of variables and then requests the elements from 0
    // for that length, 3.
    EXPECT_EQ(std::vector<std::string>(trace.begin() + 3, trace.begin() + 5),
              (std::vector<std::string>{"GRBgetintattr NumVars", "GRBgetdblattrarray X 0 3"}));

    // A null name makes the std::string constructor throw, and the error reaches the caller. The
    // expected wording is that of libstdc++.
    state().var_names = {"a", nullptr, "c"};
    EXPECT_EQ(ErrorOf([&] { model.GetStrAttrArray("VarName"); }), "basic_string: construction from null is not valid");
    // Converted to an unsigned size, -1 is far beyond what a vector can hold, so making the buffer
    // throws. This wording too comes from libstdc++.
    state().int_attrs["NumVars"] = -1;
    EXPECT_EQ(ErrorOf([&] { model.GetDblAttrArray("X"); }), "cannot create std::vector larger than max_size()");
}

TEST_F(GurobiStandin, UnavailableAttributesAreAbsentAndOtherFailuresPropagate) {
    state().unavailable = {"ObjVal"};
    const gurobi::Gurobi env = Environment();
    const gurobi::Model model = env.NewModel();
    LogCapture log;
    EXPECT_EQ(gurobi::QueryOptional("ObjVal", [&] { return model.GetDblAttr("ObjVal"); }), std::nullopt);
    // Besides 10005, these two codes count as "no value". The debug lines compared below follow
    // the order of the queries and name the code.
    for (const int code : {10015, 10016}) {
        state().failing_call = "GRBgetdblattr MIPGap";
        state().failing_code = code;
        EXPECT_EQ(gurobi::QueryOptional("MIPGap", [&] { return model.GetDblAttr("MIPGap"); }), std::nullopt);
    }
    EXPECT_EQ(log.Texts(LogLevel::Debug),
              (std::vector<std::string>{
                  "failed to query model attribute ObjVal; 10005: failed to call Gurobi C API "
                  "GRBgetdblattr(model_.get(), \"ObjVal\", &value):10005: stand-in: refused",
                  "failed to query model attribute MIPGap; 10015: failed to call Gurobi C API "
                  "GRBgetdblattr(model_.get(), \"MIPGap\", &value):10015: stand-in: refused",
                  "failed to query model attribute MIPGap; 10016: failed to call Gurobi C API "
                  "GRBgetdblattr(model_.get(), \"MIPGap\", &value):10016: stand-in: refused",
              }));
    // An attribute the library does not know is an error, not an absent value.
    EXPECT_EQ(GurobiErrorOf([&] { gurobi::QueryOptional("NoSuchAttr", [&] { return model.GetDblAttr("NoSuchAttr"); }); }).code,
              10004);
}

TEST_F(GurobiStandin, TerminateEndsAnOptimisationRunningOnAnotherThread) {
    state().optimize_until_terminated = true;
    const gurobi::Gurobi env = Environment();
    gurobi::Model model = env.NewModel();
    std::atomic<bool> searching = false;
    model.SetCallback(&NoteBranchAndBound, &searching);
    auto done = std::async(std::launch::async, [&] { model.Optimize(); });
    while (!searching) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The flag was set by the callback, so the optimisation on the other thread is already running
    // at this point.
    model.Terminate();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    done.get();
    const std::vector<std::string> trace = state().Trace();
    // The start of the optimisation is recorded ahead of the stop, which confirms that Terminate
    // came while it ran.
    EXPECT_EQ(std::vector<std::string>(trace.end() - 2, trace.end()), (std::vector<std::string>{"GRBoptimize", "GRBterminate"}));
}

TEST_F(GurobiStandin, ARefusedEnvironmentGivesTheLibrarysMessageAndIsFreed) {
    state().loadenv_code = 10009;
    // The count is compared with its value before the call and not with zero, so environments that
    // are alive for other reasons do not matter.
    const int alive = state().envs_alive;
    EXPECT_EQ(ErrorOf([] { Environment(); }), "stand-in: refused");
    // GRBloadenv can hand out an environment even when it fails. It is needed to read the message
    // and has to be freed afterwards.
    EXPECT_EQ(state().envs_alive, alive);
}

TEST_F(GurobiStandin, ARefusalWithoutAnEnvironmentNeverAsksANullOne) {
    state().loadenv_code = 10009;
    // Here the failed call hands out no environment, so there is nothing to read a message from.
    // The error then names the call and the code and says why the library's text is absent.
    state().loadenv_gives_env = false;
    EXPECT_EQ(ErrorOf([] { Environment(); }),
              "failed to call Gurobi C API GRBloadenv(&env_, nullptr):10009: no Gurobi environment to read the error "
              "message from");
    // Asking for the message with a null environment has to be avoided, so the count must stay at
    // zero.
    EXPECT_EQ(state().errormsg_calls, 0);
}

TEST_F(GurobiStandin, EnvironmentsAreCreatedOneAtATime) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([] { Environment(); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(state().loadenv_most_running, 1);
}

TEST_F(GurobiStandin, CheckOfSuccessReadsNoMessage) {
    const gurobi::Gurobi env = Environment();
    LogCapture log;
    EXPECT_EQ(env.Check(0, "GRBsomething()"), 0);
    // Checked before the failing call below, which does read a message. On success Check must
    // return without asking the library for text.
    EXPECT_EQ(state().errormsg_calls, 0);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(env.Check(10003, "GRBsomething()", false), 10003);
    EXPECT_EQ(log.Texts(LogLevel::Error), std::vector<std::string>{"failed to call Gurobi C API GRBsomething():10003: stand-in: refused"});
}

TEST_F(GurobiStandin, AModelWithoutEnvironmentIsFreedAndReported) {
    state().getenv_null = true;
    const gurobi::Gurobi env = Environment();
    // Taken after the environment is made and right before the call, so the difference is due to
    // NewModel alone.
    const int alive = state().models_alive;
    // The model already exists when GRBgetenv returns null, so NewModel has to free it before it
    // reports the error. The count below would otherwise be one higher.
    EXPECT_EQ(ErrorOf([&] { env.NewModel(); }), "failed to call Gurobi C API GRBgetenv(model): null pointer is returned");
    EXPECT_EQ(state().models_alive, alive);
}

TEST_F(GurobiStandin, AFailedReleaseIsLoggedWithTheEnvironmentItWasMadeIn) {
    state().freemodel_code = 10003;
    const gurobi::Gurobi env = Environment();
    // The capture starts before the block, because the line is logged when the model is destroyed
    // at the block's end. The failure is logged and not thrown, and reading its text needs the
    // environment to be alive still.
    LogCapture log;
    { gurobi::Model model = env.NewModel(); }
    EXPECT_EQ(log.Texts(LogLevel::Error),
              std::vector<std::string>{"failed to call Gurobi C API GRBfreemodel(model):10003: stand-in: refused"});
}

TEST_F(GurobiStandin, TheModelIsFreedBeforeItsEnvironment) {
    // Declared outside the block so that the model outlives the Gurobi object it was made from.
    std::optional<gurobi::Model> model;
    {
        const gurobi::Gurobi env = Environment();
        model.emplace(env.NewModel());
        // Moving the model out and back must neither free it nor drop its hold on the environment.
        gurobi::Model moved = std::move(*model);
        *model = std::move(moved);
    }
    // The Gurobi object is gone, yet nothing was freed: the model keeps the library's environment
    // alive.
    EXPECT_EQ(state().Trace(), std::vector<std::string>{"GRBnewmodel"});
    model.reset();
    // The model goes first because freeing it still uses the environment, and each of the two is
    // freed exactly once.
    EXPECT_EQ(state().Trace(), (std::vector<std::string>{"GRBnewmodel", "GRBfreemodel", "GRBfreeenv"}));
}

// This library lacks GRBgettuneresult. Loading it, making an environment and making a model still
// work; the missing function is reported when it is called, so an older library stays usable for
// everything else it offers.
TEST(GurobiOldStandin, AMissingFunctionFailsTheCall) {
    gurobi::Gurobi env(std::make_shared<const gurobi::LibGurobi>(gurobi_test::OldStandinLibraryPath()));
    env.InitEnv();
    gurobi::Model model = env.NewModel();
    EXPECT_EQ(ErrorOf([&] { model.GetTuneResult(0); }),
              "could not find dynamic loading function GRBgettuneresult in " + gurobi_test::OldStandinLibraryPath());
}

}  // namespace
