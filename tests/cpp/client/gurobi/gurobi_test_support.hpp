// Shared pieces of the Gurobi tests: where the real library and the stand-in are, a capture of
// the log, a scoped GUROBI_HOME, a temporary folder, and a loaded real library with a model.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gurobi_standin.hpp"
#include "libvek/client/gurobi/gurobi.hpp"
#include "libvek/client/gurobi/lib_gurobi.hpp"
#include "libvek/client/gurobi/parameters.hpp"
#include "libvek/runtime/logging.hpp"

namespace gurobi_test {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The library of the pinned gurobipy wheel, found when the build was configured.
inline std::string RealLibraryPath() {
    const std::string path = ORVANE_TEST_LIBGUROBI;
    EXPECT_FALSE(path.empty()) << "gurobipy's Gurobi library was not found when the build was configured";
    return path;
}

inline std::string StandinLibraryPath() { return ORVANE_TEST_GUROBI_STANDIN; }
// The stand-in without GRBgettuneresult.
inline std::string OldStandinLibraryPath() { return ORVANE_TEST_GUROBI_STANDIN_OLD; }

// The text of the exception `call` throws.
template <class Call>
std::string ErrorOf(Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// Every log line while alive, at every level; the default output comes back afterwards.
class LogCapture {
public:
    LogCapture() {
        libvek::SetLoggingOutput([this](libvek::LogLevel level, const std::string& text) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(level, text);
            return true;
        });
    }
    ~LogCapture() { libvek::SetLoggingOutput(libvek::detail::DefaultLoggingOutput); }

    std::vector<std::pair<libvek::LogLevel, std::string>> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> Texts(libvek::LogLevel level) const {
        std::vector<std::string> texts;
        for (const auto& [l, text] : Lines()) {
            if (l == level) texts.push_back(text);
        }
        return texts;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<libvek::LogLevel, std::string>> lines_;
};

// Sets or clears GUROBI_HOME for the life of the object.
class ScopedGurobiHome {
public:
    explicit ScopedGurobiHome(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("GUROBI_HOME")) old_ = old;
        if (value) {
            setenv("GUROBI_HOME", value->c_str(), 1);
        } else {
            unsetenv("GUROBI_HOME");
        }
    }
    ~ScopedGurobiHome() {
        if (old_) {
            setenv("GUROBI_HOME", old_->c_str(), 1);
        } else {
            unsetenv("GUROBI_HOME");
        }
    }

private:
    std::optional<std::string> old_;
};

class TempDir {
public:
    TempDir() {
        std::random_device device;
        path_ = std::filesystem::temp_directory_path() / fmt::format("orvane-gurobi-{:x}", device());
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The real library, opened once per test process.
inline std::shared_ptr<const gurobi::LibGurobi> RealLibrary() {
    static const auto lib = std::make_shared<const gurobi::LibGurobi>(RealLibraryPath());
    return lib;
}

// The Gurobi error code of a refused licence.
inline constexpr int NoLicense = 10009;

// The library's reason when it refuses environments for want of a licence, which it does with the
// licence that gurobipy ships to every caller but gurobipy itself; nothing when it grants them.
inline std::optional<std::string> LicenceRefusal() {
    static const std::optional<std::string> refusal = [] () -> std::optional<std::string> {
        const auto& lib = *RealLibrary();
        gurobi::GRBenv* env = nullptr;
        const int code = lib.GRBloadenv(&env, nullptr);
        std::optional<std::string> reason;
        if (code == NoLicense && env != nullptr) reason = lib.GRBgeterrormsg(env);
        if (env != nullptr) lib.GRBfreeenv(env);
        return reason;
    }();
    return refusal;
}

// Tests that need an environment of the real library, made fresh for each. Where the library
// refuses it for want of a licence they are skipped with its reason; any other refusal fails them.
class RealGurobiTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(RealLibrary()->IsLoaded());
        if (const auto refusal = LicenceRefusal()) GTEST_SKIP() << "no Gurobi environment with this licence: " << *refusal;
        env_.emplace(RealLibrary());
        env_->InitEnv();
        env_->SetParam("OutputFlag", 0);
    }
    gurobi::Gurobi& env() { return *env_; }

private:
    std::optional<gurobi::Gurobi> env_;
};

// The stand-in, loaded once per test process.
inline std::shared_ptr<const gurobi::LibGurobi> Standin() {
    static const auto lib = std::make_shared<const gurobi::LibGurobi>(StandinLibraryPath());
    return lib;
}

inline standin::State& StandinState() {
    auto* state = reinterpret_cast<standin::StateFunction*>(Standin()->Library().Symbol("standin_state"))();
    return *state;
}

// Tests on the stand-in, each starting from a library that accepts everything.
class StandinTest : public testing::Test {
protected:
    void SetUp() override { state().Reset(); }
    static standin::State& state() { return StandinState(); }
    static gurobi::Gurobi Environment() {
        gurobi::Gurobi env(Standin());
        env.InitEnv();
        return env;
    }
};

// The table's field of a member of the record.
template <class T>
consteval libvek::GurobiParameterField<T> FieldOf(T libvek::GurobiClientParameters::*member) {
    for (const auto& field : libvek::kGurobiParameterFields) {
        const auto* typed = std::get_if<libvek::GurobiParameterField<T>>(&field);
        if (typed != nullptr && typed->member == member) return *typed;
    }
    throw "the member is not in the parameter table";
}

// The fields that tests set by name.
namespace param {
inline constexpr auto cutoff = FieldOf(&libvek::GurobiClientParameters::cutoff);
inline constexpr auto log_file = FieldOf(&libvek::GurobiClientParameters::log_file);
inline constexpr auto log_to_console = FieldOf(&libvek::GurobiClientParameters::log_to_console);
inline constexpr auto mip_gap = FieldOf(&libvek::GurobiClientParameters::mip_gap);
inline constexpr auto seed = FieldOf(&libvek::GurobiClientParameters::seed);
inline constexpr auto sol_files = FieldOf(&libvek::GurobiClientParameters::sol_files);
inline constexpr auto threads = FieldOf(&libvek::GurobiClientParameters::threads);
inline constexpr auto time_limit = FieldOf(&libvek::GurobiClientParameters::time_limit);
inline constexpr auto tune_time_limit = FieldOf(&libvek::GurobiClientParameters::tune_time_limit);
}  // namespace param

}  // namespace gurobi_test
