// The control block of the stand-in Gurobi library (gurobi_standin.cpp), shared with the tests,
// which reach it through the library's `standin_state` function.
#pragma once

#include <atomic>

namespace standin {

struct State {
    // GRBloadenv: its return code, and whether it hands back an environment with that code.
    int loadenv_code = 0;
    bool loadenv_gives_env = true;
    // GRBgetenv returns null; GRBfreemodel returns this code (and keeps the model).
    bool getenv_null = false;
    int freemodel_code = 0;

    std::atomic<int> loadenv_running{0};
    std::atomic<int> loadenv_most_running{0};
    std::atomic<int> envs_alive{0};
    std::atomic<int> models_alive{0};
    std::atomic<int> errormsg_calls{0};
    // Each release, in order: 'm' for a model, 'e' for an environment.
    char releases[64] = {};
    std::atomic<int> release_count{0};

    // Back to a library that accepts everything, with every count at zero (the environments and
    // models still alive stay counted).
    void Reset() {
        loadenv_code = 0;
        loadenv_gives_env = true;
        getenv_null = false;
        freemodel_code = 0;
        loadenv_most_running = 0;
        errormsg_calls = 0;
        release_count = 0;
        for (char& c : releases) c = 0;
    }
};

using StateFunction = State*();

}  // namespace standin
