// A stand-in for the Gurobi library. The tests load it for what the real library cannot show
// here: its failure paths (a refused environment, a model without an environment, a failed
// release, a missing function, a refused call of any kind) and, since the licence that gurobipy
// ships grants environments to gurobipy alone, the arguments that each wrapped call passes on.
// It solves nothing: every call is written to the trace of its control block and answered from
// there. GRBgettuneresult is missing on purpose.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "gurobi_standin.hpp"

namespace {

standin::State state;
std::mutex alive_mutex;
std::set<const void*> alive;  // environments that may be asked for their message

constexpr int DataNotAvailable = 10005;
constexpr int UnknownAttribute = 10004;

struct Env {
    const char* message = "stand-in: refused";
};

using Callback = int(void* model, void* cbdata, int where, void* usrdata);

struct Model {
    Env env;
    Callback* callback = nullptr;
    void* usrdata = nullptr;
};

void Track(const void* p) {
    std::lock_guard lock(alive_mutex);
    alive.insert(p);
}
void Untrack(const void* p) {
    std::lock_guard lock(alive_mutex);
    alive.erase(p);
}

std::string Text(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", v);
    return buffer;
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
    const bool fails = !state.failing_call.empty() && line.rfind(state.failing_call, 0) == 0;
    return fails ? state.failing_code : 0;
}

bool Unavailable(const char* name) {
    return std::find(state.unavailable.begin(), state.unavailable.end(), name) != state.unavailable.end();
}

template <class Map, class Value>
int Lookup(const Map& map, const char* name, Value* out) {
    if (Unavailable(name)) return DataNotAvailable;
    const auto found = map.find(name);
    if (found == map.end()) return UnknownAttribute;
    *out = found->second;
    return 0;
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
    return env->message;
}

void GRBversion(int* major, int* minor, int* technical) {
    *major = 9;
    *minor = 1;
    *technical = 2;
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
    if (state.freemodel_code != 0) return state.freemodel_code;
    --state.models_alive;
    delete model;
    return 0;
}

int GRBsetintparam(Env*, const char* name, int value) {
    return Call("GRBsetintparam " + std::string(name) + " " + Text(value));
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

int GRBaddvars(Model*, int numvars, int numnz, int* vbeg, int* vind, double* vval, double* obj, double* lb, double* ub,
               char* vtype, char** varnames) {
    const bool extra = numnz != 0 || vbeg != nullptr || vind != nullptr || vval != nullptr || obj != nullptr ||
                       varnames != nullptr;
    return Call("GRBaddvars " + List(lb, numvars) + " " + List(ub, numvars) + " " + std::string(vtype, numvars) +
                (extra ? " with more" : ""));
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

int GRBwrite(Model*, const char* filename) { return Call("GRBwrite " + std::string(filename)); }

int GRBsetcallbackfunc(Model* model, Callback* cb, void* usrdata) {
    model->callback = cb;
    model->usrdata = usrdata;
    return Call("GRBsetcallbackfunc");
}

int GRBoptimize(Model* model) {
    if (const int code = Call("GRBoptimize")) return code;
    while (state.optimize_until_terminated && !state.terminated) {
        if (model->callback != nullptr) model->callback(model, nullptr, 3, model->usrdata);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

void GRBterminate(Model*) {
    state.Record("GRBterminate");
    state.terminated = true;
}

int GRBtunemodel(Model*) { return Call("GRBtunemodel"); }

int GRBgetintattr(Model*, const char* name, int* value) {
    if (const int code = Call("GRBgetintattr " + std::string(name))) return code;
    return Lookup(state.int_attrs, name, value);
}

int GRBgetdblattr(Model*, const char* name, double* value) {
    if (const int code = Call("GRBgetdblattr " + std::string(name))) return code;
    return Lookup(state.dbl_attrs, name, value);
}

int GRBgetdblattrarray(Model*, const char* name, int first, int len, double* values) {
    if (const int code = Call("GRBgetdblattrarray " + std::string(name) + " " + Text(first) + " " + Text(len))) return code;
    std::vector<double> array;
    if (const int code = Lookup(state.dbl_arrays, name, &array)) return code;
    std::copy_n(array.begin(), std::min<std::size_t>(len, array.size()), values);
    return 0;
}

int GRBgetcharattrarray(Model*, const char* name, int first, int len, char* values) {
    if (const int code = Call("GRBgetcharattrarray " + std::string(name) + " " + Text(first) + " " + Text(len))) return code;
    std::copy_n(state.var_types.begin(), std::min<std::size_t>(len, state.var_types.size()), values);
    return 0;
}

int GRBgetstrattrarray(Model*, const char* name, int first, int len, char** values) {
    if (const int code = Call("GRBgetstrattrarray " + std::string(name) + " " + Text(first) + " " + Text(len))) return code;
    std::copy_n(state.var_names.begin(), std::min<std::size_t>(len, state.var_names.size()), const_cast<const char**>(values));
    return 0;
}

}  // extern "C"
