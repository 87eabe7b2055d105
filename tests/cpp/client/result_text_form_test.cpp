// The text forms of the records that solvers and services report: every real they hold is shown,
// those that are not finite as Infinity, -Infinity and NaN, while a duration that is not finite
// still fails the text form.
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libvek/client/fujitsu/result.hpp"
#include "libvek/client/gurobi/result.hpp"
#include "libvek/client/hitachi/result.hpp"
#include "libvek/client/kestrane/result.hpp"
#include "libvek/client/toshiba/result.hpp"
#include "libvek/client/velkor/result.hpp"

namespace libvek {
namespace {

constexpr double Inf = std::numeric_limits<double>::infinity();
const double NaN = std::nan("");

// The compact and the pretty form both hold `shown` (in the compact layout for the former).
template <class Record>
void ExpectShown(const Record& record, const std::string& shown, const std::string& pretty_shown) {
    EXPECT_NE(fmt::format("{}", record).find(shown), std::string::npos) << fmt::format("{}", record);
    EXPECT_NE(fmt::format("{:p}", record).find(pretty_shown), std::string::npos) << fmt::format("{:p}", record);
}

template <class Record>
void ExpectFailure(const Record& record) {
    EXPECT_THROW((void)fmt::format("{}", record), libvek::json::write_error);
    EXPECT_THROW((void)fmt::format("{:p}", record), libvek::json::write_error);
}

TEST(ResultTextForm, Gurobi) {
    GurobiClientResult result;
    result.obj_bound = Inf;
    result.x = std::vector<double>{-Inf, NaN};
    ExpectShown(result, R"("x":[-Infinity,NaN],"obj_bound":Infinity)", R"("obj_bound": Infinity)");
    result.runtime = std::chrono::duration<double>(Inf);
    ExpectFailure(result);
}

TEST(ResultTextForm, Fujitsu) {
    FujitsuDA4ClientQuboSolution solution;
    solution.energy = -Inf;
    solution.penalty_energy = NaN;
    ExpectShown(solution, R"({"energy":-Infinity,"penalty_energy":NaN,)", R"("energy": -Infinity,)");
    FujitsuDA4ClientProgress progress{Inf, 0.0, std::chrono::duration<double>(1.0)};
    ExpectShown(progress, R"({"energy":Infinity,"penalty_energy":0.0,"time":1.0})", R"("energy": Infinity,)");
    progress.time = std::chrono::duration<double>(NaN);
    ExpectFailure(progress);
}

TEST(ResultTextForm, Hitachi) {
    HitachiClientResultResult result;
    result.energies = {1.0, -Inf};
    result.averaged_energy = NaN;
    ExpectShown(result, R"("energies":[1.0,-Infinity],"spins":[],"averaged_energy":NaN)", R"("averaged_energy": NaN)");
}

TEST(ResultTextForm, Kestrane) {
    KestraneClientResult result;
    result.energies = {Inf};
    ExpectShown(result, R"("energies":[Infinity])", "        Infinity");
    result.execution_time.time_stamps = {DurationMs(Inf)};
    ExpectFailure(result);
}

TEST(ResultTextForm, Toshiba) {
    ToshibaSQBM2ClientResult result;
    result.value = -Inf;
    result.result = {NaN};
    ExpectShown(result, R"("value":-Infinity,"result":[NaN])", R"("value": -Infinity,)");
    result.wait = ToshibaSeconds(Inf);
    ExpectFailure(result);
}

TEST(ResultTextForm, Velkor) {
    VelkorClientResultSolution solution;
    solution.objective = NaN;
    ExpectShown(solution, R"("objective":NaN)", R"("objective": NaN,)");
    VelkorClientResult result;
    result.solutions = {solution};
    ExpectShown(result, R"("solutions":[{"time_stamp_ms":0.0,"objective":NaN)", R"("objective": NaN,)");
    result.queue_time_ms = DurationMs(-Inf);
    ExpectFailure(result);
}

}  // namespace
}  // namespace libvek
