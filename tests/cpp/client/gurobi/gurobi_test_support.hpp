// Shared pieces of the Gurobi tests: where the real library and the stand-in are, a capture of
// the log, a scoped GUROBI_HOME, a temporary folder, and a loaded real library with a model.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gurobi_standin.hpp"
#include "libvek/client/gurobi/gurobi.hpp"
#include "libvek/client/gurobi/lib_gurobi.hpp"
#include "libvek/runtime/logging.hpp"

namespace gurobi_test {

// The library of the pinned gurobipy wheel, found when the build was configured.
inline std::string RealLibraryPath() {
    const std::string path = ORVANE_TEST_LIBGUROBI;
    EXPECT_FALSE(path.empty()) << "gurobipy's Gurobi library was not found when the build was configured";
    return path;
}

inline std::string StandinLibraryPath() { return ORVANE_TEST_GUROBI_STANDIN; }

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

// The real library with a fresh environment.
inline std::shared_ptr<const gurobi::LibGurobi> RealLibrary() {
    static const auto lib = std::make_shared<const gurobi::LibGurobi>(RealLibraryPath());
    return lib;
}

inline gurobi::Gurobi RealEnvironment() {
    gurobi::Gurobi env(RealLibrary());
    env.InitEnv();
    env.SetParam("OutputFlag", 0);
    return env;
}

// The stand-in, loaded once per test process, with its control block reset.
inline std::shared_ptr<const gurobi::LibGurobi> Standin() {
    static const auto lib = std::make_shared<const gurobi::LibGurobi>(StandinLibraryPath());
    return lib;
}

inline standin::State& StandinState() {
    auto* state = reinterpret_cast<standin::StateFunction*>(Standin()->Library().Symbol("standin_state"))();
    return *state;
}

}  // namespace gurobi_test
