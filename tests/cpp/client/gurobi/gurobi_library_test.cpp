// Opening the Gurobi library: one path, the default search and its order, the entry points.
#include <filesystem>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gurobi_test_support.hpp"
#include "libvek/client/gurobi/dynamic_library.hpp"
#include "libvek/client/gurobi/gurobi.hpp"
#include "libvek/client/gurobi/lib_gurobi.hpp"

namespace {

using gurobi_test::ErrorOf;
using gurobi_test::LogCapture;
using gurobi_test::RealLibraryPath;
using gurobi_test::ScopedGurobiHome;
using gurobi_test::TempDir;
using libvek::LogLevel;

// A GUROBI_HOME folder whose `relative` file is a link to the real library.
struct FakeHome {
    // The parent folders must exist first, because create_symlink makes none. The link stores its
    // target as given, so RealLibraryPath() has to be absolute: a relative one would be resolved
    // from the link's folder.
    explicit FakeHome(const std::string& relative) {
        const auto link = dir.Path() / relative;
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_symlink(RealLibraryPath(), link);
    }
    std::string Home() const { return dir.Path().string(); }
    // Members are initialised before the constructor body runs, so the folder's path is ready when
    // the link is made.
    TempDir dir;
};

TEST(DynamicLibrary, LoadsAPathAndFindsItsFunctions) {
    gurobi::DynamicLibrary library;
    EXPECT_FALSE(library.IsLoaded());
    ASSERT_TRUE(library.Load(RealLibraryPath()));
    EXPECT_TRUE(library.IsLoaded());
    EXPECT_EQ(library.Path(), RealLibraryPath());
    EXPECT_NE(library.Symbol("GRBversion"), nullptr);
    // A missing function is reported by an exception naming the function and the library's path,
    // not by a null pointer, so callers need no null check.
    EXPECT_EQ(ErrorOf([&] { library.Symbol("GRBnoSuchFunction"); }),
              "could not find dynamic loading function GRBnoSuchFunction in " + RealLibraryPath());
}

TEST(DynamicLibrary, AFailedLoadLogsAndKeepsWhatWasLoaded) {
    LogCapture log;
    gurobi::DynamicLibrary library;
    ASSERT_TRUE(library.Load(RealLibraryPath()));
    // A failed Load returns false and leaves the earlier library in place, with its path and
    // functions. The log holds just the failure, since a successful Load writes no line itself;
    // the "loaded" line seen in other tests comes from the search.
    EXPECT_FALSE(library.Load("/nonexistent/libgurobi120.so"));
    EXPECT_EQ(library.Path(), RealLibraryPath());
    EXPECT_NE(library.Symbol("GRBversion"), nullptr);
    EXPECT_EQ(log.Texts(LogLevel::Debug), std::vector<std::string>{"failed to load library: /nonexistent/libgurobi120.so"});
}

TEST(DynamicLibrary, NothingLoadedHasNoFunctions) {
    gurobi::DynamicLibrary library;
    EXPECT_EQ(ErrorOf([&] { library.Symbol("GRBversion"); }), "library is not loaded");
}

TEST(DynamicLibrary, CopiesShareTheOpenLibrary) {
    gurobi::DynamicLibrary copy;
    {
        gurobi::DynamicLibrary library;
        ASSERT_TRUE(library.Load(RealLibraryPath()));
        // The original is destroyed at the end of this block. The copy must keep the library open
        // by itself, or the call below would jump to code that is no longer mapped.
        copy = library;
    }
    int major = 0, minor = 0, technical = 0;
    // Symbol gives an untyped address, so the cast has to match the C signature of GRBversion
    // exactly: three int pointers that it fills in.
    reinterpret_cast<void (*)(int*, int*, int*)>(copy.Symbol("GRBversion"))(&major, &minor, &technical);
    EXPECT_EQ(major, 13);
}

// Candidates at chosen positions of the default search.
using CandidateTable = std::vector<std::pair<std::size_t, std::string>>;

void ExpectCandidates(std::size_t count, const CandidateTable& expected) {
    const std::vector<std::string> candidates = gurobi::DefaultLibraryCandidates();
    // The size is asserted before any element is read, so the indexes below stay in range. A
    // failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(candidates.size(), count);
    for (const auto& [index, path] : expected) EXPECT_EQ(candidates[index], path) << "candidate " << index;
}

TEST(DefaultSearch, CandidatesWithoutGurobiHome) {
    // 72 locations of the known versions, then 10 of Gurobi 13.0.
    const CandidateTable expected{
        {0, "/opt/gurobi1203/linux64/lib/libgurobi120.so"},  {1, "/opt/gurobi1203/linux64/lib64/libgurobi120.so"},
        {2, "/opt/gurobi1202/linux64/lib/libgurobi120.so"},  {6, "/opt/gurobi/linux64/lib/libgurobi120.so"},
        {7, "/opt/gurobi/linux64/lib64/libgurobi120.so"},    {8, "/opt/gurobi1103/linux64/lib/libgurobi110.so"},
        {16, "/opt/gurobi/linux64/lib/libgurobi110.so"},     {18, "/opt/gurobi1002/linux64/lib/libgurobi100.so"},
        {19, "/opt/gurobi1002/linux64/lib64/libgurobi100.so"}, {20, "/opt/gurobi1001/linux64/lib/libgurobi100.so"},
        {71, "/opt/gurobi/linux64/lib64/libgurobi75.so"},    {72, "/opt/gurobi1303/linux64/lib/libgurobi130.so"},
        {81, "/opt/gurobi/linux64/lib64/libgurobi130.so"},
    };
    // Unset, empty and "/" give the same list: once its trailing slash is removed, "/" is empty
    // too, and an empty home adds no candidates.
    for (const std::optional<std::string>& home : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                   std::optional<std::string>{"/"}}) {
        ScopedGurobiHome scoped(home);
        ExpectCandidates(82, expected);
    }
}

TEST(DefaultSearch, GurobiHomeComesFirstOncePerSuffix) {
    // The 18 leading entries are nine library names, each under lib and lib64. The 72 fixed
    // locations fill 18 to 89, the two home entries for 13.0 are 90 and 91, and its ten fixed ones
    // start at 92. Duplicates stay: entry 18 repeats entry 0, because the home folder is also a
    // fixed location.
    ScopedGurobiHome scoped("/opt/gurobi1203/linux64/");
    // Gurobi 13.0 is looked for only after every other location, GUROBI_HOME's first.
    ExpectCandidates(18 + 72 + 2 + 10, {
                                           {0, "/opt/gurobi1203/linux64/lib/libgurobi120.so"},
                                           {1, "/opt/gurobi1203/linux64/lib64/libgurobi120.so"},
                                           {2, "/opt/gurobi1203/linux64/lib/libgurobi110.so"},
                                           {3, "/opt/gurobi1203/linux64/lib64/libgurobi110.so"},
                                           {17, "/opt/gurobi1203/linux64/lib64/libgurobi75.so"},
                                           {18, "/opt/gurobi1203/linux64/lib/libgurobi120.so"},
                                           {89, "/opt/gurobi/linux64/lib64/libgurobi75.so"},
                                           {90, "/opt/gurobi1203/linux64/lib/libgurobi130.so"},
                                           {91, "/opt/gurobi1203/linux64/lib64/libgurobi130.so"},
                                           {92, "/opt/gurobi1303/linux64/lib/libgurobi130.so"},
                                       });
}

TEST(DefaultSearch, FindsTheLibraryUnderGurobiHome) {
    FakeHome fake("lib/libgurobi120.so");
    // With or without a trailing slash the home folder must give the same path, with no double
    // slash in it.
    for (const std::string& home : {fake.Home(), fake.Home() + "/"}) {
        ScopedGurobiHome scoped(home);
        LogCapture log;
        const gurobi::DynamicLibrary library = gurobi::FindGurobiLibrary();
        ASSERT_TRUE(library.IsLoaded());
        // Path reports the candidate that was opened, not the target of the symbolic link.
        EXPECT_EQ(library.Path(), fake.Home() + "/lib/libgurobi120.so");
        EXPECT_EQ(log.Texts(LogLevel::Debug), std::vector<std::string>{"Gurobi library loaded: " + library.Path()});
    }
}

TEST(DefaultSearch, EveryFailedCandidateIsLoggedInOrder) {
    // The library sits at the fourth candidate, so three failures are logged before it. The search
    // stops at the first success and logs nothing after it.
    FakeHome fake("lib64/libgurobi110.so");
    ScopedGurobiHome scoped(fake.Home());
    LogCapture log;
    const gurobi::DynamicLibrary library = gurobi::FindGurobiLibrary();
    EXPECT_EQ(library.Path(), fake.Home() + "/lib64/libgurobi110.so");
    EXPECT_EQ(log.Texts(LogLevel::Debug), (std::vector<std::string>{
                                              "failed to load library: " + fake.Home() + "/lib/libgurobi120.so",
                                              "failed to load library: " + fake.Home() + "/lib64/libgurobi120.so",
                                              "failed to load library: " + fake.Home() + "/lib/libgurobi110.so",
                                              "Gurobi library loaded: " + library.Path(),
                                          }));
}

TEST(DefaultSearch, GurobiThirteenIsFoundAfterEveryOtherLocation) {
    FakeHome fake("lib/libgurobi130.so");
    ScopedGurobiHome scoped(fake.Home());
    LogCapture log;
    const gurobi::DynamicLibrary library = gurobi::FindGurobiLibrary();
    EXPECT_EQ(library.Path(), fake.Home() + "/lib/libgurobi130.so");
    const std::vector<std::string> lines = log.Texts(LogLevel::Debug);
    ASSERT_EQ(lines.size(), 91u);
    EXPECT_EQ(lines[89], "failed to load library: /opt/gurobi/linux64/lib64/libgurobi75.so");
}

TEST(DefaultSearch, NothingFound) {
    ScopedGurobiHome scoped(std::nullopt);
    LogCapture log;
    const gurobi::DynamicLibrary library = gurobi::FindGurobiLibrary();
    EXPECT_FALSE(library.IsLoaded());
    const std::vector<std::string> lines = log.Texts(LogLevel::Debug);
    // All 82 candidates fail, and one closing line follows them.
    ASSERT_EQ(lines.size(), 83u);
    EXPECT_EQ(lines.back(), "Gurobi library not found");
}

TEST(SearchFromPath, UsesThePathWithOneTrailingSlashRemoved) {
    ScopedGurobiHome scoped(std::nullopt);
    LogCapture log;
    // A file path that ends in a slash does not open, so the slash has to go before the load. The
    // single log line shows that no default location was tried.
    const gurobi::DynamicLibrary library = gurobi::FindGurobiLibrary(RealLibraryPath() + "/");
    EXPECT_EQ(library.Path(), RealLibraryPath());
    EXPECT_EQ(log.Texts(LogLevel::Debug), std::vector<std::string>{"Gurobi library loaded: " + RealLibraryPath()});
    EXPECT_TRUE(log.Texts(LogLevel::Warning).empty());
}

TEST(SearchFromPath, FallsBackToTheDefaultSearchWithAWarning) {
    // The fallback needs something to find, so GUROBI_HOME holds a link to the real library.
    FakeHome fake("lib/libgurobi120.so");
    ScopedGurobiHome scoped(fake.Home());
    LogCapture log;
    // Only one slash is removed, so this path does not open.
    const gurobi::DynamicLibrary library = gurobi::FindGurobiLibrary(RealLibraryPath() + "//");
    EXPECT_EQ(library.Path(), fake.Home() + "/lib/libgurobi120.so");
    // The warning quotes the path as it was tried, after one of the two slashes was removed, so a
    // slash is left before the full stop.
    EXPECT_EQ(log.Texts(LogLevel::Warning),
              std::vector<std::string>{"could not find the Gurobi library in the specified path: " + RealLibraryPath() +
                                       "/. Trying to find the library in default paths"});
    // The given path is tried, and its failure logged, before any default location.
    EXPECT_EQ(log.Texts(LogLevel::Debug).front(), "failed to load library: " + RealLibraryPath() + "/");
}

TEST(LibGurobi, ResolvesEntryPointsOnFirstUse) {
    const gurobi::LibGurobi lib(RealLibraryPath());
    ASSERT_TRUE(lib.IsLoaded());
    const std::string version = gurobi::LibraryVersion(lib);
    // Only major and minor version are fixed; the technical number may differ from one installed
    // library to another.
    EXPECT_EQ(version.rfind("13.0.", 0), 0u) << version;
    // Address looks the function up in the opened library, so it must match what a direct Symbol
    // call finds.
    EXPECT_EQ(reinterpret_cast<void*>(lib.GRBversion.Address()), lib.Library().Symbol("GRBversion"));
}

TEST(LibGurobi, AMissingFunctionFailsEachTimeItIsCalled) {
    const gurobi::LibGurobi lib(gurobi_test::OldStandinLibraryPath());
    const std::string expected = "could not find dynamic loading function GRBgettuneresult in " + gurobi_test::OldStandinLibraryPath();
    // The lookup throws before the function is called, so the null model is never used.
    EXPECT_EQ(ErrorOf([&] { lib.GRBgettuneresult(nullptr, 0); }), expected);
    // The same call is repeated because a failed lookup must not be taken for a finished one; the
    // second call has to throw as well, not jump through a null pointer.
    EXPECT_EQ(ErrorOf([&] { lib.GRBgettuneresult(nullptr, 0); }), expected);
    EXPECT_EQ(gurobi::LibraryVersion(lib), "9.1.2");
}

TEST(LibGurobi, WithoutALibraryFileEveryUseFails) {
    ScopedGurobiHome scoped(std::nullopt);
    LogCapture log;
    // The constructor does not throw when neither the path nor the default search opens a library;
    // the failure shows at the first use.
    const auto lib = std::make_shared<const gurobi::LibGurobi>("/nonexistent/libgurobi.so");
    EXPECT_FALSE(lib->IsLoaded());
    EXPECT_EQ(ErrorOf([&] { gurobi::LibraryVersion(*lib); }), "library is not loaded");
    // An environment can be built on such a library, and InitEnv then refuses with its own
    // message. A null pointer in place of the library gives a third message.
    gurobi::Gurobi env(lib);
    EXPECT_EQ(ErrorOf([&] { env.InitEnv(); }), "could not find the Gurobi library");
    EXPECT_EQ(ErrorOf([] { gurobi::Gurobi(nullptr).InitEnv(); }), "Gurobi library is not loaded");
}

TEST(LibGurobi, StaysOpenWhileAnEnvironmentUsesIt) {
    auto lib = std::make_shared<const gurobi::LibGurobi>(gurobi_test::StandinLibraryPath());
    gurobi::Gurobi env(lib);
    env.InitEnv();
    // The environment shares ownership, so dropping the test's pointer must not close the library.
    lib.reset();
    // Both functions are looked up only now, in the library the environment keeps open.
    gurobi::Model model = env.NewModel();
    model.SetParam("Threads", 1);
}

}  // namespace
