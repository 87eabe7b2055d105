// A stand-in for the Gurobi library. The tests load it for what the real library cannot show
// here: its failure paths (a refused environment, a model without an environment, a failed
// release, a missing function, a refused call of any kind) and, since the licence that gurobipy
// ships grants environments to gurobipy alone, the arguments that each wrapped call passes on and
// the answers of an optimised model. It solves nothing: every call is written to the trace of its
// control block and answered from there. Built a second time without GRBgettuneresult, as an older
// library that lacks a function.
//
// The control block is reached from C++ through `standin_state`, and from Python (ctypes) through
// the plain `standin_*` functions at the end.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gurobi_standin.hpp"

namespace {

standin::State state;
std::mutex alive_mutex;
std::set<const void*> alive;  // environments that may be asked for their message

constexpr int DataNotAvailable = 10005;
constexpr int UnknownAttribute = 10004;
constexpr int FileWriteError = 10013;

struct Env {
    const char* message = "stand-in: refused";
    int solution_number = 0;
};

using Callback = int(void* model, void* cbdata, int where, void* usrdata);

struct Model {
    Env env;
    Callback* callback = nullptr;
    void* usrdata = nullptr;
    // The columns added.
    std::string types;
    std::vector<std::string> names;
};

// Models whose release failed: kept (and still counted alive) as the library keeps them, owned
// here until the stand-in is unloaded.
std::mutex kept_mutex;
std::vector<std::unique_ptr<Model>> kept_models;

// The callback data of a reported objective value; the value GRBcbget gives for it.
struct Report {
    double value = 0.0;
};

void Track(const void* p) {
    std::lock_guard lock(alive_mutex);
    alive.insert(p);
}
void Untrack(const void* p) {
    std::lock_guard lock(alive_mutex);
    alive.erase(p);
}

// The shortest text that reads back as `v`.
std::string Text(double v) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    return std::string(buffer, end);
}
std::string Text(int v) { return std::to_string(v); }

template <class T>
std::string List(const T* values, int count) {
    if (values == nullptr) return "null";
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        out += Text(values[i]);
    }
    return out + "]";
}

// Records the call and returns its code: the failing code when it is the failing call.
int Call(const std::string& line) {
    state.Record(line);
    if (state.failing_call.empty() || line.rfind(state.failing_call, 0) != 0) return 0;
    const int occurrence = state.failing_seen++;
    const bool fails = state.failing_occurrence < 0 || occurrence == state.failing_occurrence;
    return fails ? state.failing_code : 0;
}

bool Unavailable(const char* name) {
    return std::find(state.unavailable.begin(), state.unavailable.end(), name) != state.unavailable.end();
}

// The pool attributes of the selected solution are listed as "name#k".
template <class Map, class Value>
int Lookup(const Map& map, const Model* model, const char* name, Value* out) {
    const std::string pool_name = std::string(name) + "#" + std::to_string(model->env.solution_number);
    if (Unavailable(pool_name.c_str())) return DataNotAvailable;
    auto found = map.find(pool_name);
    if (found == map.end()) {
        if (Unavailable(name)) return DataNotAvailable;
        found = map.find(name);
    }
    if (found == map.end()) return UnknownAttribute;
    *out = found->second;
    return 0;
}

// Runs until GRBterminate when asked to, with the callback in its MIP phase.
void RunUntilTerminated(Model* model) {
    while (state.optimize_until_terminated && !state.terminated) {
        if (model->callback != nullptr) model->callback(model, nullptr, 3, model->usrdata);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

extern "C" {

standin::State* standin_state() { return &state; }

int GRBloadenv(Env** envP, const char*) {
    const int running = ++state.loadenv_running;
    int most = state.loadenv_most_running.load();
    while (running > most && !state.loadenv_most_running.compare_exchange_weak(most, running)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --state.loadenv_running;
    *envP = nullptr;
    if (state.loadenv_code == 0 || state.loadenv_gives_env) {
        *envP = new Env;
        Track(*envP);
        ++state.envs_alive;
    }
    return state.loadenv_code;
}

void GRBfreeenv(Env* env) {
    Untrack(env);
    state.Record("GRBfreeenv");
    --state.envs_alive;
    delete env;
}

// Asking a freed or null environment for its message is the fault the tests guard against.
const char* GRBgeterrormsg(Env* env) {
    ++state.errormsg_calls;
    std::lock_guard lock(alive_mutex);
    if (alive.count(env) == 0) std::abort();
    return state.error_message.empty() ? env->message : state.error_message.c_str();
}

void GRBversion(int* major, int* minor, int* technical) {
    *major = state.version[0];
    *minor = state.version[1];
    *technical = state.version[2];
}

int GRBnewmodel(Env*, Model** modelP, const char* name, int numvars, double* obj, double* lb, double* ub, char* vtype,
                char** varnames) {
    const bool empty = name != nullptr && *name == '\0' && numvars == 0 && obj == nullptr && lb == nullptr &&
                       ub == nullptr && vtype == nullptr && varnames == nullptr;
    if (const int code = Call(empty ? "GRBnewmodel" : "GRBnewmodel with contents")) return code;
    *modelP = new Model;
    Track(&(*modelP)->env);
    ++state.models_alive;
    return 0;
}

Env* GRBgetenv(Model* model) { return state.getenv_null ? nullptr : &model->env; }

int GRBfreemodel(Model* model) {
    state.Record("GRBfreemodel");
    // A failed release: the model's own environment is gone all the same.
    Untrack(&model->env);
    if (state.freemodel_code != 0) {
        std::lock_guard lock(kept_mutex);
        kept_models.emplace_back(model);
        return state.freemodel_code;
    }
    --state.models_alive;
    delete model;
    return 0;
}

int GRBsetintparam(Env* env, const char* name, int value) {
    if (const int code = Call("GRBsetintparam " + std::string(name) + " " + Text(value))) return code;
    if (std::string(name) == "SolutionNumber") env->solution_number = value;
    return 0;
}
int GRBsetdblparam(Env*, const char* name, double value) {
    return Call("GRBsetdblparam " + std::string(name) + " " + Text(value));
}
int GRBsetstrparam(Env*, const char* name, const char* value) {
    return Call("GRBsetstrparam " + std::string(name) + " " + value);
}

int GRBgetintparam(Env*, const char* name, int* value) {
    *value = 7;
    return Call("GRBgetintparam " + std::string(name));
}
int GRBgetdblparam(Env*, const char* name, double* value) {
    *value = 0.5;
    return Call("GRBgetdblparam " + std::string(name));
}
int GRBgetstrparam(Env*, const char* name, char* value) {
    std::snprintf(value, 512, "text");
    return Call("GRBgetstrparam " + std::string(name));
}

int GRBaddvars(Model* model, int numvars, int numnz, int* vbeg, int* vind, double* vval, double* obj, double* lb,
               double* ub, char* vtype, char** varnames) {
    const bool extra = numnz != 0 || vbeg != nullptr || vind != nullptr || vval != nullptr || obj != nullptr ||
                       varnames != nullptr;
    if (const int code = Call("GRBaddvars " + List(lb, numvars) + " " + List(ub, numvars) + " " +
                              std::string(vtype, numvars) + (extra ? " with more" : ""))) {
        return code;
    }
    for (int i = 0; i < numvars; ++i) {
        std::string name = std::to_string(model->types.size());
        name.insert(name.begin(), 'C');
        model->names.push_back(std::move(name));
        model->types.push_back(vtype[i]);
    }
    return 0;
}

int GRBaddconstr(Model*, int numnz, int* cind, double* cval, char sense, double rhs, const char* name) {
    return Call("GRBaddconstr " + List(cind, numnz) + " " + List(cval, numnz) + " " + sense + " " + Text(rhs) + " '" +
                name + "'");
}

int GRBaddqconstr(Model*, int numlnz, int* lind, double* lval, int numqnz, int* qrow, int* qcol, double* qval,
                  char sense, double rhs, const char* name) {
    return Call("GRBaddqconstr " + List(lind, numlnz) + " " + List(lval, numlnz) + " " + List(qrow, numqnz) + " " +
                List(qcol, numqnz) + " " + List(qval, numqnz) + " " + sense + " " + Text(rhs) + " '" + name + "'");
}

int GRBsetdblattrelement(Model*, const char* name, int element, double value) {
    return Call("GRBsetdblattrelement " + std::string(name) + " " + Text(element) + " " + Text(value));
}

int GRBsetdblattr(Model*, const char* name, double value) {
    return Call("GRBsetdblattr " + std::string(name) + " " + Text(value));
}

int GRBaddqpterms(Model*, int numqnz, int* qrow, int* qcol, double* qval) {
    return Call("GRBaddqpterms " + List(qrow, numqnz) + " " + List(qcol, numqnz) + " " + List(qval, numqnz));
}

int GRBwrite(Model*, const char* filename) {
    if (const int code = Call("GRBwrite " + std::string(filename))) return code;
    if (!state.write_files) return 0;
    std::ofstream file(filename);
    for (const std::string& line : state.Trace()) file << line << '\n';
    return file.good() ? 0 : FileWriteError;
}

int GRBsetcallbackfunc(Model* model, Callback* cb, void* usrdata) {
    model->callback = cb;
    model->usrdata = usrdata;
    return Call("GRBsetcallbackfunc");
}

int GRBoptimize(Model* model) {
    if (const int code = Call("GRBoptimize")) return code;
    if (model->callback != nullptr) {
        for (const auto& [where, value] : state.callback_reports) {
            Report report{value};
            if (const int code = model->callback(model, &report, where, model->usrdata)) return code;
        }
    }
    RunUntilTerminated(model);
    return 0;
}

// Without cbdata (the reports of RunUntilTerminated) the value is 0 and nothing is traced.
int GRBcbget(void* cbdata, int where, int what, void* resultP) {
    if (cbdata == nullptr) {
        *static_cast<double*>(resultP) = 0.0;
        return 0;
    }
    if (const int code = Call("GRBcbget " + Text(where) + " " + Text(what))) return code;
    *static_cast<double*>(resultP) = static_cast<Report*>(cbdata)->value;
    return 0;
}

void GRBterminate(Model*) {
    state.Record("GRBterminate");
    state.terminated = true;
}

int GRBtunemodel(Model* model) {
    if (const int code = Call("GRBtunemodel")) return code;
    RunUntilTerminated(model);
    return 0;
}

#ifndef STANDIN_WITHOUT_TUNE_RESULT
int GRBgettuneresult(Model*, int i) { return Call("GRBgettuneresult " + Text(i)); }
#endif

int GRBgetintattr(Model* model, const char* name, int* value) {
    if (const int code = Call("GRBgetintattr " + std::string(name))) return code;
    if (std::string(name) == "NumVars" && state.int_attrs.count(name) == 0 && !Unavailable(name)) {
        *value = static_cast<int>(model->types.size());
        return 0;
    }
    return Lookup(state.int_attrs, model, name, value);
}

int GRBgetdblattr(Model* model, const char* name, double* value) {
    if (const int code = Call("GRBgetdblattr " + std::string(name))) return code;
    return Lookup(state.dbl_attrs, model, name, value);
}

int GRBgetdblattrarray(Model* model, const char* name, int first, int len, double* values) {
    if (const int code = Call("GRBgetdblattrarray " + std::string(name) + " " + Text(first) + " " + Text(len))) return code;
    std::vector<double> array;
    if (const int code = Lookup(state.dbl_arrays, model, name, &array)) return code;
    std::copy_n(array.begin(), std::min<std::size_t>(len, array.size()), values);
    return 0;
}

int GRBgetcharattrarray(Model* model, const char* name, int first, int len, char* values) {
    if (const int code = Call("GRBgetcharattrarray " + std::string(name) + " " + Text(first) + " " + Text(len))) return code;
    const std::string& types = state.var_types.empty() ? model->types : state.var_types;
    std::copy_n(types.begin(), std::min<std::size_t>(len, types.size()), values);
    return 0;
}

int GRBgetstrattrarray(Model* model, const char* name, int first, int len, char** values) {
    if (const int code = Call("GRBgetstrattrarray " + std::string(name) + " " + Text(first) + " " + Text(len))) return code;
    std::vector<const char*> names = state.var_names;
    if (names.empty()) {
        for (const std::string& n : model->names) names.push_back(n.c_str());
    }
    std::copy_n(names.begin(), std::min<std::size_t>(len, names.size()), const_cast<const char**>(values));
    return 0;
}

// ---- control from Python (ctypes) ----------------------------------------------------------------

// A value given for an attribute makes it available.
void standin_reset() { state.Reset(); }
void standin_set_int_attr(const char* name, int value) {
    std::erase(state.unavailable, name);
    state.int_attrs[name] = value;
}
void standin_set_dbl_attr(const char* name, double value) {
    std::erase(state.unavailable, name);
    state.dbl_attrs[name] = value;
}
void standin_set_dbl_array(const char* name, const double* values, int count) {
    std::erase(state.unavailable, name);
    state.dbl_arrays[name] = std::vector<double>(values, values + count);
}
void standin_set_unavailable(const char* name) { state.unavailable.emplace_back(name); }
void standin_set_var_types(const char* types) { state.var_types = types; }
void standin_fail(const char* call, int code, int occurrence) {
    state.failing_call = call;
    state.failing_code = code;
    state.failing_occurrence = occurrence;
    state.failing_seen = 0;
}
void standin_set_loadenv(int code, int gives_env) {
    state.loadenv_code = code;
    state.loadenv_gives_env = gives_env != 0;
}
void standin_set_error_message(const char* message) { state.error_message = message; }
void standin_set_version(int major, int minor, int technical) {
    state.version[0] = major;
    state.version[1] = minor;
    state.version[2] = technical;
}
void standin_add_callback_report(int where, double value) { state.callback_reports.emplace_back(where, value); }
void standin_run_until_terminated(int on) { state.optimize_until_terminated = on != 0; }
void standin_write_files(int on) { state.write_files = on != 0; }
int standin_trace_size() { return static_cast<int>(state.Trace().size()); }
// The line stays valid until the next call on the same thread.
const char* standin_trace_line(int i) {
    thread_local std::string line;
    line = state.Trace().at(static_cast<std::size_t>(i));
    return line.c_str();
}
int standin_models_alive() { return state.models_alive; }
int standin_envs_alive() { return state.envs_alive; }

}  // extern "C"
