// The Gurobi result record: solutions as values of the intermediate variables, the solutions and
// times the solve chain takes from a record, the JSON form and the status text forms.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gurobi_test_support.hpp"
#include "libvek/client/gurobi/client.hpp"
#include "libvek/client/gurobi/result.hpp"
#include "libvek/client/gurobi/solve_chain.hpp"

namespace {

using gurobi::OptimizationStatusCode;
using gurobi_test::ErrorOf;
using gurobi_test::LogCapture;
using gurobi_test::NaN;
using libvek::GurobiClient;
using libvek::GurobiClientResult;
using libvek::GurobiMilliseconds;
using libvek::LogLevel;

// One character of `types` becomes one entry of `var_types`, so the length of the string is the
// number of variables the model is taken to have: "BIC" gives three. All other fields keep their
// defaults.
GurobiClientResult WithTypes(const std::string& types) {
    GurobiClientResult result;
    result.var_types.assign(types.begin(), types.end());
    return result;
}

// Equal element by element, NaN equal to NaN.
void ExpectValues(const std::vector<double>& actual, const std::vector<double>& expected) {
    // An ASSERT in a void helper leaves the helper alone, not the calling test. It is needed here
    // because the loop indexes `expected` by the size of `actual`.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(actual[i])) << i;
        } else {
            EXPECT_EQ(actual[i], expected[i]) << i;
        }
    }
}

// The cases bracket the tolerance: 0.00009 away from a whole number still snaps, 0.0002 away does
// not. A value that is too far off is returned unchanged and logged as an error, not thrown. Type
// 'C' is left as it is and never counts as an error.
TEST(SolutionToValues, SnapsBinaryAndIntegerValuesToTheirGrid) {
    struct Case {
        std::string types;
        std::vector<double> solution;
        // The number of intermediate variables, which may exceed the solution's length. The
        // surplus entries come back as NaN without an error: three values for a count of 5 end in
        // two NaN.
        std::uint32_t count;
        std::vector<double> expected;
        std::size_t errors;
    };
    // In the fifth case 1.0002 and 1.9998 each miss their grid by 0.0002, which makes two errors,
    // while 7.0 is continuous and passes. NaN is near no grid point, so it too is kept and counted
    // for both types.
    const std::vector<Case> cases{
        {"BIC", {0.99995, 2.00004, 0.3}, 3, {1.0, 2.0, 0.3}, 0},
        {"BIC", {0.00009, -2.00009, -0.3}, 3, {0.0, -2.0, -0.3}, 0},
        {"BIC", {0.5, 2.0, 0.3}, 3, {0.5, 2.0, 0.3}, 1},
        {"BIC", {1.0, 2.5, 0.3}, 3, {1.0, 2.5, 0.3}, 1},
        {"BIC", {1.0002, 1.9998, 7.0}, 3, {1.0002, 1.9998, 7.0}, 2},
        {"BI", {NaN, NaN}, 2, {NaN, NaN}, 2},
        {"BIC", {1.0, 2.0, 3.0}, 5, {1.0, 2.0, 3.0, NaN, NaN}, 0},
        {"", {}, 2, {NaN, NaN}, 0},
    };
    for (const Case& c : cases) {
        LogCapture log;
        ExpectValues(GurobiClient::SolutionToValues(WithTypes(c.types), c.count, c.solution), c.expected);
        // A vector of `errors` equal texts checks number and wording at once. With 0 it is empty,
        // so an error logged for a value that did snap fails the case as well.
        EXPECT_EQ(log.Texts(LogLevel::Error),
                  std::vector<std::string>(c.errors, "the returned variable value is out of range"));
    }
}

TEST(SolutionToValues, RefusesLongSolutionsAndUnknownTypes) {
    const std::vector<double> six(6, 1.0);
    // Types and solution agree in length here, six each, so the refusal can come only from the
    // count of 5.
    EXPECT_EQ(ErrorOf([&] { GurobiClient::SolutionToValues(WithTypes("BBBBBB"), 5, six); }),
              "length of solution is more than number of intermediate variables");
    // "BS" puts the bad type behind a good one, so a check of the first entry alone would not do.
    // The count of 3 is above all these lengths, which keeps the length error out of the way.
    for (const char* types : {"S", "N", "BS"}) {
        const std::vector<double> solution(std::string(types).size(), 1.0);
        EXPECT_EQ(ErrorOf([&] { GurobiClient::SolutionToValues(WithTypes(types), 3, solution); }), "unknown variable type");
    }
    // A solution longer than the types read back is no solution of this model.
    EXPECT_EQ(ErrorOf([&] { GurobiClient::SolutionToValues(WithTypes("B"), 3, std::vector<double>{1.0, 1.0}); }),
              "unknown variable type");
}

TEST(SolutionTime, IsThatOfTheFirstTraceEntryAtLeastAsGood) {
    // Objectives fall as times rise, as in a minimisation, so the first entry at or below an
    // objective is also the earliest moment a solution that good was known.
    const std::vector<libvek::GurobiTimeStamp> trace{
        {10.0, GurobiMilliseconds(5.0)}, {7.0, GurobiMilliseconds(9.0)}, {3.0, GurobiMilliseconds(20.0)}};
    struct Case {
        double objective;
        double expected;
    };
    // 8.0 lies between the entries 10.0 and 7.0 and takes the 9 ms of the latter. 2.0 is better
    // than the whole trace and falls back to the third argument, 30.0. So does NaN, since
    // comparisons with it are false.
    for (const Case& c : std::vector<Case>{{7.0, 9.0}, {8.0, 9.0}, {11.0, 5.0}, {3.0, 20.0}, {2.0, 30.0}, {NaN, 30.0}}) {
        EXPECT_EQ(libvek::detail::GurobiSolutionTime(trace, c.objective, 30.0), c.expected) << c.objective;
    }
    EXPECT_EQ(libvek::detail::GurobiSolutionTime({}, 1.0, 30.0), 30.0);
}

// A record whose parts fit together: the first pool row is `x` and the first pool objective is
// `obj_val`. Looked up in the trace, the pool objectives 3.0, 8.0 and 11.0 give 20, 9 and 5 ms.
// Tests change one part at a time.
GurobiClientResult PoolResult() {
    GurobiClientResult result = WithTypes("BI");
    // The runtime is in seconds and the trace in milliseconds, so this appears as 30.0 where it
    // stands in for a solution time.
    result.runtime = std::chrono::duration<double>(0.03);
    result.time_stamps = {{10.0, GurobiMilliseconds(5.0)}, {7.0, GurobiMilliseconds(9.0)}, {3.0, GurobiMilliseconds(20.0)}};
    result.x = {1.0, 2.0};
    result.obj_val = 3.0;
    result.sol_count = 3;
    result.pool_obj_val = {3.0, 8.0, 11.0};
    result.xn = {{1.0, 2.0}, {0.0, 1.0}, {1.0, 0.0}};
    return result;
}

TEST(GurobiResultSolutions, OneSolutionPerPoolEntryWithItsTime) {
    // A count of 3 against two variables also shows that each pool row is padded with NaN.
    const auto out = libvek::detail::GurobiResultSolutions(PoolResult(), 3);
    ASSERT_EQ(out.values.size(), 3u);
    ExpectValues(out.values[0], {1.0, 2.0, NaN});
    ExpectValues(out.values[1], {0.0, 1.0, NaN});
    ExpectValues(out.values[2], {1.0, 0.0, NaN});
    EXPECT_EQ(out.time_stamps, (std::vector<double>{20.0, 9.0, 5.0}));
}

TEST(GurobiResultSolutions, FollowsTheCountAndWhatIsThere) {
    GurobiClientResult one = PoolResult();
    // The count rules over the lists: three rows are still stored, yet one solution is returned.
    one.sol_count = 1;
    EXPECT_EQ(libvek::detail::GurobiResultSolutions(one, 2).values.size(), 1u);
    // An absent count is not read as zero: the best solution is still returned.
    one.sol_count.reset();
    EXPECT_EQ(libvek::detail::GurobiResultSolutions(one, 2).values.size(), 1u);

    // No solution at all: nothing, though the result is there.
    GurobiClientResult none = PoolResult();
    // `x` decides whether there is a solution at all. The pool rows and the count of 3 are still
    // set and are passed over.
    none.x.reset();
    EXPECT_TRUE(libvek::detail::GurobiResultSolutions(none, 2).values.empty());
    EXPECT_TRUE(libvek::detail::GurobiResultSolutions(none, 2).time_stamps.empty());

    // Without an objective value a solution takes the runtime.
    GurobiClientResult no_objectives = PoolResult();
    // Both sources of an objective have to go, `obj_val` and the pool's list. The 30.0 is the
    // runtime of 0.03 s.
    no_objectives.obj_val.reset();
    no_objectives.pool_obj_val.reset();
    EXPECT_EQ(libvek::detail::GurobiResultSolutions(no_objectives, 2).time_stamps, (std::vector<double>{30.0, 30.0, 30.0}));

    // A pool that could not be read leaves the best solution alone, never a missing row.
    GurobiClientResult no_pool = PoolResult();
    // Count and pool objectives remain, so the missing rows alone cause the fallback to `x`. Its
    // time comes from `obj_val`: 3.0 is reached at 20 ms.
    no_pool.xn.reset();
    const auto out = libvek::detail::GurobiResultSolutions(no_pool, 2);
    ASSERT_EQ(out.values.size(), 1u);
    ExpectValues(out.values[0], {1.0, 2.0});
    EXPECT_EQ(out.time_stamps, std::vector<double>{20.0});

    EXPECT_EQ(ErrorOf([&] { libvek::detail::GurobiResultSolutions(PoolResult(), 1); }),
              "length of solution is more than number of intermediate variables");
}

TEST(GurobiResultJson, HoldsThePresentFieldsInOrder) {
    GurobiClientResult result = PoolResult();
    result.status = OptimizationStatusCode::TimeLimit;
    result.runtime = std::chrono::duration<double>(1.5);
    result.mip_gap = 0.25;
    result.bar_iter_count = 4;
    result.var_names = std::vector<std::string>{"a", "b"};
    // Set so that its absence from the expected text means something. `time_stamps` and
    // `var_types`, which PoolResult fills, are not written either.
    result.wall_time_ms = 12.0;
    EXPECT_EQ(fmt::format("{}", result),
              R"({"status":"TimeLimit","runtime":1.5,"x":[1.0,2.0],"obj_val":3.0,"mip_gap":0.25,"bar_iter_count":4,)"
              R"("sol_count":3,"pool_obj_val":[3.0,8.0,11.0],"xn":[[1.0,2.0],[0.0,1.0],[1.0,0.0]],"var_names":["a","b"]})");
    // Status and runtime are written even at their defaults, while an optional field without a
    // value is left out rather than shown as null.
    EXPECT_EQ(fmt::format("{}", GurobiClientResult{}), R"({"status":"Unknown","runtime":0.0})");
    EXPECT_EQ(fmt::format("{:p}", GurobiClientResult{}), "{\n    \"status\": \"Unknown\",\n    \"runtime\": 0.0\n}");
    // A literal format string may be checked during compilation; `fmt::runtime` defers the check,
    // so the refusal can be seen as an exception.
    EXPECT_EQ(ErrorOf([] { return fmt::format(fmt::runtime("{:x}"), GurobiClientResult{}); }), "invalid format");

    GurobiClientResult empty_pool;
    empty_pool.sol_count = 0;
    // `emplace()` makes the list present but empty, which has to be written as [], unlike an
    // absent list, which is dropped.
    empty_pool.pool_obj_val.emplace();
    empty_pool.xn.emplace();
    EXPECT_EQ(fmt::format("{}", empty_pool), R"({"status":"Unknown","runtime":0.0,"sol_count":0,"pool_obj_val":[],"xn":[]})");

    // An unbounded model's bound is shown; a runtime without end is no library's report.
    GurobiClientResult infinite;
    infinite.obj_bound = std::numeric_limits<double>::infinity();
    EXPECT_EQ(fmt::format("{}", infinite), R"({"status":"Unknown","runtime":0.0,"obj_bound":Infinity})");
    // The same infinity that is accepted for `obj_bound` fails the whole conversion when it is the
    // runtime.
    infinite.runtime = std::chrono::duration<double>(std::numeric_limits<double>::infinity());
    EXPECT_EQ(ErrorOf([&] { return fmt::format("{}", infinite); }), "write JSON error: nan or inf number is not allowed");
}

TEST(OptimizationStatusCode, TextForms) {
    EXPECT_EQ(fmt::format("{}", OptimizationStatusCode::TimeLimit), "TimeLimit");
    EXPECT_EQ(fmt::format("{:r}", OptimizationStatusCode::TimeLimit), "OptimizationStatusCode.TimeLimit");
    EXPECT_EQ(fmt::format("{}", OptimizationStatusCode::Inprogress), "Inprogress");
    // The enumeration has no name for 18; formatting such a value gives empty text and does not
    // throw.
    EXPECT_EQ(fmt::format("{}", static_cast<OptimizationStatusCode>(18)), "");
    EXPECT_EQ(ErrorOf([] { return fmt::format(fmt::runtime("{:x}"), OptimizationStatusCode::Optimal); }), "invalid format");
}

}  // namespace
