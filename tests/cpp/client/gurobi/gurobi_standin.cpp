// A stand-in for the Gurobi library, loaded by the tests to reach the failure paths that the real
// library cannot be made to take: a refused environment, a model without an environment, a failed
// release, concurrent environment creation and functions missing from the library. It offers only
// the functions below; GRBoptimize and the rest are missing on purpose.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "gurobi_standin.hpp"

namespace {

standin::State state;
std::mutex alive_mutex;
std::set<const void*> alive;  // environments that may be asked for their message

struct Env {
    const char* message = "stand-in: the environment was refused";
};
struct Model {
    Env env;
};

void Track(const void* p) {
    std::lock_guard lock(alive_mutex);
    alive.insert(p);
}
void Untrack(const void* p, char kind) {
    std::lock_guard lock(alive_mutex);
    alive.erase(p);
    const int slot = state.release_count++;
    if (slot < 63) state.releases[slot] = kind;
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
    Untrack(env, 'e');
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

int GRBnewmodel(Env*, Model** modelP, const char*, int, double*, double*, double*, char*, char**) {
    *modelP = new Model;
    Track(&(*modelP)->env);
    ++state.models_alive;
    return 0;
}

Env* GRBgetenv(Model* model) { return state.getenv_null ? nullptr : &model->env; }

int GRBfreemodel(Model* model) {
    if (state.freemodel_code != 0) {
        // A failed release: the model's own environment is gone all the same.
        std::lock_guard lock(alive_mutex);
        alive.erase(&model->env);
        return state.freemodel_code;
    }
    Untrack(&model->env, 'm');
    --state.models_alive;
    delete model;
    return 0;
}

int GRBsetintparam(Env*, const char*, int) { return 0; }

}  // extern "C"
