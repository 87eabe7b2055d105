// The control block of the stand-in Gurobi library (gurobi_standin.cpp), shared with the tests,
// which reach it through the library's `standin_state` function.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace standin {

struct State {
    // GRBloadenv: its return code, and whether it hands back an environment with that code.
    int loadenv_code = 0;
    bool loadenv_gives_env = true;
    // GRBgetenv returns null; GRBfreemodel returns this code (and keeps the model).
    bool getenv_null = false;
    int freemodel_code = 0;
    // The call whose trace line starts with `failing_call` returns `failing_code`: every time, or
    // with `failing_occurrence` at or above 0 only the time counted so (from 0).
    std::string failing_call;
    int failing_code = 0;
    int failing_occurrence = -1;
    std::atomic<int> failing_seen{0};
    // What the attribute queries return; an attribute not listed fails with 10004, one listed in
    // `unavailable` with 10005. Arrays have one entry per variable (attribute "NumVars", which is
    // the number of columns added unless listed). The pool attributes "PoolObjVal" and "Xn" are
    // looked up as "PoolObjVal#k" and "Xn#k" first, k the model's "SolutionNumber".
    std::map<std::string, int> int_attrs;
    std::map<std::string, double> dbl_attrs;
    std::map<std::string, std::vector<double>> dbl_arrays;
    std::vector<std::string> unavailable;
    // "VType" and "VarName"; when empty, the types of the columns added and "C0", "C1", ...
    std::string var_types;
    std::vector<const char*> var_names;
    // GRBoptimize and GRBtunemodel call the callback with `where` 3 until GRBterminate is called.
    bool optimize_until_terminated = false;
    // GRBoptimize calls the callback once per entry (where, the objective value GRBcbget gives)
    // and returns the first non-zero code the callback returns.
    std::vector<std::pair<int, double>> callback_reports;
    // GRBwrite creates the file (one line per model call traced so far), failing with 10013 when
    // it cannot; otherwise it only traces.
    bool write_files = false;
    // The text of GRBgeterrormsg for every environment, when not empty.
    std::string error_message;
    // What GRBversion gives.
    int version[3] = {9, 1, 2};

    std::atomic<int> loadenv_running{0};
    std::atomic<int> loadenv_most_running{0};
    std::atomic<int> envs_alive{0};
    std::atomic<int> models_alive{0};
    std::atomic<int> errormsg_calls{0};
    std::atomic<bool> terminated{false};

    // One line per call that the model-building and parameter functions received, and one per
    // release ("freemodel", "freeenv"), in order.
    std::vector<std::string> Trace() {
        std::lock_guard lock(trace_mutex);
        return trace;
    }
    void Record(std::string line) {
        std::lock_guard lock(trace_mutex);
        trace.push_back(std::move(line));
    }

    // Back to a library that accepts everything, with every count at zero (the environments and
    // models still alive stay counted).
    void Reset() {
        loadenv_code = 0;
        loadenv_gives_env = true;
        getenv_null = false;
        freemodel_code = 0;
        failing_call.clear();
        failing_code = 0;
        failing_occurrence = -1;
        failing_seen = 0;
        int_attrs.clear();
        dbl_attrs.clear();
        dbl_arrays.clear();
        unavailable.clear();
        var_types.clear();
        var_names.clear();
        optimize_until_terminated = false;
        callback_reports.clear();
        write_files = false;
        error_message.clear();
        version[0] = 9;
        version[1] = 1;
        version[2] = 2;
        loadenv_most_running = 0;
        errormsg_calls = 0;
        terminated = false;
        std::lock_guard lock(trace_mutex);
        trace.clear();
    }

    std::mutex trace_mutex;
    std::vector<std::string> trace;
};

using StateFunction = State*();

}  // namespace standin
