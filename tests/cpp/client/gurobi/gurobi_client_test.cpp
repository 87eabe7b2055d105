// The Gurobi client object: its file attributes and their extension rule, the library path and
// the loading of the library, the parameters' Properties, and the JSON forms.
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gurobi_test_support.hpp"
#include "libvek/client/gurobi/client.hpp"

namespace {

using gurobi_test::ErrorOf;
using gurobi_test::LogCapture;
using libvek::GurobiClient;
using libvek::GurobiClientParameters;
using libvek::LogLevel;
using Seconds = std::chrono::duration<double>;

// Only the last .gz, .bz2, .7z or .zip is dropped, and the extension is taken from what remains.
// model.lp.gz.gz becomes model.lp.gz and so yields .gz, while model.gz becomes model and yields
// nothing. Case is kept, a leading dot starts no extension (.lp gives an empty one), and a
// trailing dot counts as the extension ".".
TEST(GetFileExtension, LooksPastOneCompressionSuffix) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"model.lp", ".lp"},       {"out/model.mps", ".mps"},     {"model.lp.gz", ".lp"},
        {"model.gz", ""},          {"model.lp.gz.gz", ".gz"},     {"MODEL.LP", ".LP"},
        {".lp", ""},               {"model.", "."},               {"a.b/model", ""},
        {"result.json.bz2", ".json"}, {"x.sol.7z", ".sol"},       {"x.rlp.zip", ".rlp"},
        {"..", ""},                {".", ""},
    };
    for (const auto& [name, extension] : cases) EXPECT_EQ(libvek::detail::GetFileExtension(name), extension) << name;
}

TEST(GurobiClientFiles, OnlyModelAndSolutionFormatsAreAccepted) {
    GurobiClient client;
    // The empty name is accepted although it has no extension; model.gz below, whose extension is
    // also empty, is refused. An empty name is therefore a case of its own, not a result of the
    // extension rule.
    for (const char* name : {"model.lp", "model.lp.gz", "out/model.mps", "m.rew", "m.rlp", "m.dua", "m.dlp", ""}) {
        client.write_request_data.Set(std::string(name));
        EXPECT_EQ(client.write_request_data.Get(), name);
    }
    const std::string model_message =
        "invalid file extension {} for saving the model. Valid extensions are .mps, .rew, .lp, or .rlp for writing the "
        "model itself, .dua or .dlp for writing the dualized model (only pure LP).";
    for (const auto& [name, extension] : std::vector<std::pair<std::string, std::string>>{
             {"model.gz", ""}, {"model.lp.gz.gz", ".gz"}, {"MODEL.LP", ".LP"}, {".lp", ""}, {"model.", "."}, {"model.sol", ".sol"}}) {
        // A known good value goes in before each bad one, so the Get below shows that a refused
        // name is rejected before anything is stored.
        client.write_request_data.Set("kept.lp");
        // fmt::runtime is needed because the pattern is a std::string built at run time, which fmt
        // cannot check while compiling. With an empty extension the message has two spaces in a
        // row.
        EXPECT_EQ(ErrorOf([&] { client.write_request_data.Set(name); }), fmt::format(fmt::runtime(model_message), extension));
        EXPECT_EQ(client.write_request_data.Get(), "kept.lp");
    }

    for (const char* name : {"result.json.bz2", "result.sol", ""}) client.write_response_data.Set(std::string(name));
    // .lp is valid for the model but not for the solution: the two attributes share the extension
    // rule, not the list of formats.
    for (const auto& [name, extension] :
         std::vector<std::pair<std::string, std::string>>{{"result.lp", ".lp"}, {"result.txt", ".txt"}}) {
        EXPECT_EQ(ErrorOf([&] { client.write_response_data.Set(name); }),
                  "invalid file extension " + extension + " for saving the solution. Valid extensions are .sol or .json.");
    }
    // The last accepted value was the empty string, so reading back nullopt shows that unset and
    // empty are kept apart.
    client.write_response_data.Set(std::nullopt);
    EXPECT_EQ(client.write_response_data.Get(), std::nullopt);
}

TEST(GurobiClientLibrary, IsLoadedOnceUntilTheLibraryPathChanges) {
    GurobiClient client;
    EXPECT_EQ(ErrorOf([&] { client.library_path.Set(std::string()); }), "library_path must not be empty");
    EXPECT_EQ(client.library_path.Get(), std::nullopt);
    client.library_path.Set(gurobi_test::StandinLibraryPath());
    LogCapture log;
    // Version loads the library on first use. The LoadLibrary call and the second Version then
    // reuse it, which is why the log below holds a single line for three calls.
    EXPECT_EQ(client.Version(), "9.1.2");
    // This pointer is held to the end of the test. It keeps the first library alive after the path
    // changes, and its address cannot be reused, so the EXPECT_NE below really means a new object.
    const auto lib = client.LoadLibrary();
    EXPECT_EQ(client.Version(), "9.1.2");
    EXPECT_EQ(log.Texts(LogLevel::Debug), std::vector<std::string>{"Gurobi library loaded: " + gurobi_test::StandinLibraryPath()});
    // The same text again still drops the library; a refused text keeps it.
    EXPECT_EQ(ErrorOf([&] { client.library_path.Set(std::string()); }), "library_path must not be empty");
    EXPECT_EQ(client.LoadLibrary(), lib);
    // Set does not compare texts: storing an equal path still makes the next LoadLibrary open the
    // library anew.
    client.library_path.Set(gurobi_test::StandinLibraryPath());
    EXPECT_NE(client.LoadLibrary(), lib);
    // What an operation loaded stays loaded for it.
    EXPECT_EQ(gurobi::LibraryVersion(*lib), "9.1.2");
}

TEST(GurobiClientLibrary, NoLibraryAnywhere) {
    // With GUROBI_HOME unset the fallback search has just its fixed locations under /opt, so the
    // test expects no Gurobi library to open there.
    gurobi_test::ScopedGurobiHome home(std::nullopt);
    GurobiClient client;
    // The trailing slash is removed before the path is tried, so the warning below shows the path
    // without it.
    client.library_path.Set("/nonexistent/libgurobi120.so/");
    LogCapture log;
    EXPECT_EQ(ErrorOf([&] { client.Version(); }), "library is not loaded");
    EXPECT_EQ(log.Texts(LogLevel::Warning),
              std::vector<std::string>{"could not find the Gurobi library in the specified path: "
                                       "/nonexistent/libgurobi120.so. Trying to find the library in default paths"});
    // The failed search is remembered. Solve fails with a message of its own, and the unchanged
    // line count shows that no candidate was tried a second time.
    const std::size_t lines = log.Lines().size();
    EXPECT_EQ(ErrorOf([&] { client.Solve(libvek::Poly(1.0), false); }), "could not find the Gurobi library");
    EXPECT_EQ(log.Lines().size(), lines);  // searched no more
}

TEST(GurobiClientLibrary, ConcurrentOperationsLoadOnce) {
    GurobiClient client;
    client.library_path.Set(gurobi_test::StandinLibraryPath());
    // The vector has its full size before the threads start, so each one writes to its own element
    // without a lock and no reallocation can move the elements.
    std::vector<std::shared_ptr<const gurobi::LibGurobi>> seen(4);
    std::vector<std::thread> threads;
    for (auto& lib : seen) threads.emplace_back([&] { lib = client.LoadLibrary(); });
    // All threads are joined before the results are read; without this the comparison would race
    // with the writes.
    for (std::thread& t : threads) t.join();
    for (const auto& lib : seen) EXPECT_EQ(lib, seen.front());
}

TEST(GurobiClientParameters, PropertiesReferToTheirOwnRecord) {
    GurobiClientParameters params;
    gurobi_test::param::threads.Set(params, 4);
    gurobi_test::param::mip_gap.Set(params, 0.01);
    gurobi_test::param::log_file.Set(params, std::filesystem::path("run.log"));
    EXPECT_EQ(params.threads, 4);
    // The accessors take the record as an argument and hold no pointer to one, so a copied or
    // moved record needs no rebinding. Setting threads to 8 in the copy leaves 4 in the original.
    GurobiClientParameters copy(params);
    gurobi_test::param::threads.Set(copy, 8);
    EXPECT_EQ(params.threads, 4);
    EXPECT_EQ(copy.threads, 8);
    EXPECT_EQ(gurobi_test::param::mip_gap.Get(copy), 0.01);
    GurobiClientParameters moved(std::move(copy));
    gurobi_test::param::threads.Set(moved, std::nullopt);
    EXPECT_EQ(moved.threads, std::nullopt);
    EXPECT_EQ(gurobi_test::param::log_file.Get(moved), std::filesystem::path("run.log"));
    // Assignment must carry over unset values too: threads was 4 in params and is nullopt
    // afterwards, as in moved.
    params = moved;
    EXPECT_EQ(gurobi_test::param::threads.Get(params), std::nullopt);
    gurobi_test::param::threads.Set(params, 1);
    EXPECT_EQ(moved.threads, std::nullopt);
}

// A time limit that Python could not show as a timedelta is refused; the old value stays.
TEST(GurobiClientParameters, TimeLimitsRefuseWhatNoTimedeltaHolds) {
    GurobiClientParameters params;
    // The bounds are those of Python's timedelta, whose days run from -999999999 to 999999999. The
    // lowest limit is -999999999 * 86400 = -86399999913600 seconds, so half a second less is
    // refused. At the top, 86400000000000 is exactly 1000000000 days and refused, while
    // 86399999999999 still fits.
    for (const auto& field : {gurobi_test::param::time_limit, gurobi_test::param::tune_time_limit}) {
        field.Set(params, Seconds(90.0));
        // NaN has an exception type of its own; infinities and finite values out of range share
        // overflow_error.
        EXPECT_THROW(field.Set(params, Seconds(std::nan(""))), std::invalid_argument);
        for (const double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 1e300,
                                 86400000000000.0, -86399999913600.5}) {
            EXPECT_THROW(field.Set(params, Seconds(bad)), std::overflow_error) << bad;
        }
        // This runs after every refused value, so none of them replaced the 90 seconds.
        EXPECT_EQ(field.Get(params), Seconds(90.0));
        for (const double good : {-86399999913600.0, 86399999999999.0, 0.0, -1.5}) {
            field.Set(params, Seconds(good));
            EXPECT_EQ(field.Get(params), Seconds(good));
        }
        field.Set(params, std::nullopt);
        EXPECT_EQ(field.Get(params), std::nullopt);
    }
    // Both limits share the same checks, but the message names the field that refused the value.
    EXPECT_EQ(ErrorOf([&] { gurobi_test::param::time_limit.Set(params, Seconds(std::nan(""))); }), "time_limit must not be NaN");
    EXPECT_EQ(ErrorOf([&] { gurobi_test::param::tune_time_limit.Set(params, Seconds(1e300)); }),
              "tune_time_limit of 1e+300 seconds is out of range");
}

TEST(GurobiClientParameters, JsonHoldsTheSetValuesInRecordOrder) {
    GurobiClientParameters params;
    EXPECT_EQ(fmt::format("{}", params), "{}");
    // The values are set in a different order from the one expected in the output, which follows
    // the record. Being set is what counts, not the value: seed 0 and the empty sol_files are
    // written, and unset fields are left out.
    gurobi_test::param::threads.Set(params, 4);
    gurobi_test::param::mip_gap.Set(params, 0.01);
    gurobi_test::param::time_limit.Set(params, Seconds(5400.0));
    gurobi_test::param::log_file.Set(params, std::filesystem::path("dir/run.log"));
    gurobi_test::param::sol_files.Set(params, std::string());
    gurobi_test::param::log_to_console.Set(params, true);
    gurobi_test::param::seed.Set(params, 0);
    EXPECT_EQ(fmt::format("{}", params),
              R"({"log_to_console":true,"log_file":"dir/run.log","mip_gap":0.01,"seed":0,"sol_files":"","threads":4,)"
              R"("time_limit":5400.0})");
    // Set accepts infinity, but JSON has no number for it, so the failure comes only when the
    // record is formatted. rfind with position 0 gives 0 only if the message starts with the
    // prefix.
    gurobi_test::param::cutoff.Set(params, std::numeric_limits<double>::infinity());
    EXPECT_EQ(ErrorOf([&] { return fmt::format("{}", params); }).rfind("write JSON error: ", 0), 0u);
}

TEST(GurobiClientJson, MembersInOrderAndParametersAlways) {
    GurobiClient client;
    EXPECT_EQ(fmt::format("{}", client), R"({"parameters":{}})");
    client.library_path.Set("/x/libgurobi.so");
    client.write_response_data.Set("out.sol");
    // An empty name is a set value, so it appears in the JSON as "", whereas an unset one is
    // omitted, as in the first check.
    client.write_request_data.Set("");
    gurobi_test::param::threads.Set(client.parameters, 2);
    EXPECT_EQ(fmt::format("{}", client),
              R"({"write_request_data":"","write_response_data":"out.sol","library_path":"/x/libgurobi.so",)"
              R"("parameters":{"threads":2}})");
    // The p format spreads the object over lines with four spaces of indentation; an empty
    // parameters object stays on one line.
    EXPECT_EQ(fmt::format("{:p}", GurobiClient()), "{\n    \"parameters\": {}\n}");
}

TEST(GurobiClientDegrees, BinaryIntegerAndRealUpToQuadraticNoIsing) {
    using libvek::Degree;
    // One table serves the objective and both kinds of constraints. Its only Zero entry is the
    // second, which stands for the Ising variables.
    const libvek::DegreeTable expected{Degree::Quadratic, Degree::Zero, Degree::Quadratic, Degree::Quadratic};
    EXPECT_EQ(GurobiClient::acceptable_degrees.objective, expected);
    EXPECT_EQ(GurobiClient::acceptable_degrees.equality_constraints, expected);
    EXPECT_EQ(GurobiClient::acceptable_degrees.inequality_constraints, expected);
}

}  // namespace
