// The checked Gurobi C API: environments, models and the calls made on them.
#include "libvek/client/gurobi/gurobi.hpp"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "libvek/runtime/logging.hpp"

namespace gurobi {
namespace {

// Filled with the call text, the code and the library's message, in that order:
// GRBoptimize(model_.get()) failing with code 5 and message "x" ends in
// "GRBoptimize(model_.get()):5: x".
constexpr const char* CallFailedFormat = "failed to call Gurobi C API {}:{}: {}";
constexpr const char* LibraryNotLoaded = "Gurobi library is not loaded";
constexpr const char* NullPointerFormat = "failed to call Gurobi C API {}: null pointer is returned";
// The library part of a failure message when there is no environment to ask for it: the library
// keeps its messages per environment and must not be asked with a null one.
constexpr const char* NoEnvironmentMessage = "no Gurobi environment to read the error message from";

// Environments are created one at a time across every client and thread.
std::mutex& EnvironmentMutex() {
    // A function-local static is built on first use, thread-safely, so the mutex is ready even for
    // a client created during static initialization.
    static std::mutex mutex;
    return mutex;
}

std::string LastErrorMessage(const LibGurobi* lib, GRBenv* env) {
    if (lib == nullptr || env == nullptr) return NoEnvironmentMessage;
    const char* message = lib->GRBgeterrormsg(env);
    return message != nullptr ? message : "";
}

std::string CallFailure(const LibGurobi* lib, GRBenv* env, std::int32_t code, std::string_view call_text) {
    return fmt::format(fmt::runtime(CallFailedFormat), call_text, code, LastErrorMessage(lib, env));
}

// Frees a model handle. A model's own environment goes with the model, so a failure is described
// with the environment the model was made in, which the caller keeps alive until afterwards.
void ReleaseModel(const LibGurobi& lib, GRBenv* parent_env, GRBmodel* model) noexcept {
    // This runs inside a shared_ptr deleter and is noexcept, so an escaping exception would end
    // the program; failures are logged and dropped.
    try {
        const int code = lib.GRBfreemodel(model);
        if (code != 0) libvek::Log(libvek::LogLevel::Error, CallFailure(&lib, parent_env, code, "GRBfreemodel(model)"));
    } catch (const std::exception& error) {
        libvek::Log(libvek::LogLevel::Error, error.what());
    } catch (...) {
    }
}

// Sizes passed to the C API are ints.
int Count(std::size_t size) {
    assert(size <= static_cast<std::size_t>(INT_MAX));
    return static_cast<int>(size);
}

template <class T>
T* Mutable(const T* data) {
    return const_cast<T*>(data);  // the C API takes non-const arrays that it only reads
}

// One value per variable of `model`, read by `get(count, out)` (a C API array query of the
// attribute `name`) into a zero-filled vector; a failure names the call with `call_format`.
template <class T, class Get>
std::vector<T> ReadPerVariable(const Model& model, int num_variables, const char* name, const char* call_format,
                               Get&& get) {
    // The count becomes both the vector's size and the length given to the C call, so it must not
    // be negative; NumVars() sees to that. A model without variables yields an empty vector.
    std::vector<T> values(num_variables);
    const int code = get(num_variables, values.data());
    // The text is formatted after a failure only, which spares successful queries the work.
    if (code != 0) model.Check(code, fmt::format(fmt::runtime(call_format), name));
    return values;
}

}  // namespace

namespace detail {

void LogNullPointer(std::string_view call_text) {
    libvek::Log(libvek::LogLevel::Error, fmt::format(fmt::runtime(NullPointerFormat), call_text));
}

void ThrowNullPointer(std::string_view call_text) {
    throw std::runtime_error(fmt::format(fmt::runtime(NullPointerFormat), call_text));
}

bool IsAttributeUnavailable(std::int32_t code) noexcept {
    return std::find(AttributeUnavailableCodes.begin(), AttributeUnavailableCodes.end(), code) !=
           AttributeUnavailableCodes.end();
}

void LogAttributeUnavailable(const char* name, const GurobiError& error) {
    libvek::Log(libvek::LogLevel::Debug,
                fmt::format("failed to query model attribute {}; {}: {}", name, error.code, error.what()));
}

}  // namespace detail

// ---- Gurobi ------------------------------------------------------------------------------------

void Gurobi::InitEnv() {
    // Two states are told apart: no library object at all, and an object whose search opened no
    // file.
    if (lib_ == nullptr) throw std::runtime_error(LibraryNotLoaded);
    if (!lib_->IsLoaded()) throw std::runtime_error("could not find the Gurobi library");
    // Resolved first, so that an environment, once made, can always be freed.
    lib_->GRBfreeenv.Address();

    // Held until the function returns, so reading the error and freeing a refused environment are
    // covered too.
    std::lock_guard lock(EnvironmentMutex());
    GRBenv* env = nullptr;
    const int code = lib_->GRBloadenv(&env, nullptr);
    // Both tests are needed. Code 0 with a null environment also counts as a failure, and its
    // message is then built by CallFailure without asking the library.
    if (code == 0 && env != nullptr) {
        // Should the owner fail to allocate, the shared_ptr constructor frees the environment.
        env_owner_ = std::shared_ptr<GRBenv>(env, [lib = lib_](GRBenv* e) { lib->GRBfreeenv(e); });
        // env_ is the handle that calls use, env_owner_ the one that keeps the environment alive.
        // They part ways in a Model, whose env_ is the model's own while env_owner_ still holds
        // the parent.
        env_ = env;
        return;
    }
    // A refused environment still carries the reason; it is read before the environment is freed.
    std::string message = env != nullptr
                              ? LastErrorMessage(lib_.get(), env)
                              : CallFailure(lib_.get(), nullptr, code, "GRBloadenv(&env_, nullptr)");
    if (env != nullptr) lib_->GRBfreeenv(env);
    throw std::runtime_error(message);
}

// Common end of the checked C calls: 0 passes, another code throws GurobiError if raise is set and
// is otherwise logged and returned. In a Model the message comes from the model's own environment,
// because NewModel replaces env_.
std::int32_t Gurobi::Check(std::int32_t code, std::string_view call_text, bool raise) const {
    if (code == 0) return 0;
    std::string message = CallFailure(lib_.get(), env_, code, call_text);
    if (raise) throw GurobiError(message, code);
    libvek::Log(libvek::LogLevel::Error, std::move(message));
    return code;
}

const LibGurobi& Gurobi::Library() const {
    if (lib_ == nullptr) throw std::runtime_error(LibraryNotLoaded);
    return *lib_;
}

Model Gurobi::NewModel() const {
    const LibGurobi& lib = Library();
    // Resolved first, so that a model, once made, can always be freed.
    lib.GRBfreemodel.Address();
    GRBmodel* model = nullptr;
    // The model starts with no variables; AddVars supplies them later.
    Check(lib.GRBnewmodel(env_, &model, "", 0, nullptr, nullptr, nullptr, nullptr, nullptr),
          "GRBnewmodel(env_, &model, \"\", 0, nullptr, nullptr, nullptr, nullptr, nullptr)");
    // Wrapped before the next call, so the model is freed if CheckNotNull throws. Copying the
    // holder shares its library and its environment owner.
    Model result(model, *this);
    // Parameters set through the model apply to it alone, and its failures are read from it.
    result.env_ = CheckNotNull(lib.GRBgetenv(model), "GRBgetenv(model)", true);
    return result;
}

// The overload picks the C call, so the C++ type must match the parameter's type: a double
// parameter set to five needs 5.0, as GRBsetintparam would refuse it.
void Gurobi::SetParam(const std::string& name, std::int32_t value) {
    Check(Library().GRBsetintparam(env_, name.c_str(), value), "GRBsetintparam(env_, name.c_str(), value)");
}

void Gurobi::SetParam(const std::string& name, double value) {
    Check(Library().GRBsetdblparam(env_, name.c_str(), value), "GRBsetdblparam(env_, name.c_str(), value)");
}

void Gurobi::SetParam(const std::string& name, const std::string& value) {
    Check(Library().GRBsetstrparam(env_, name.c_str(), value.c_str()), "GRBsetstrparam(env_, name.c_str(), value.c_str())");
}

std::int32_t Gurobi::GetIntParam(const std::string& name) const {
    int value = 0;
    Check(Library().GRBgetintparam(env_, name.c_str(), &value), "GRBgetintparam(env_, name.c_str(), &value)");
    return value;
}

double Gurobi::GetDblParam(const std::string& name) const {
    double value = 0.0;
    Check(Library().GRBgetdblparam(env_, name.c_str(), &value), "GRBgetdblparam(env_, name.c_str(), &value)");
    return value;
}

std::string Gurobi::GetStrParam(const std::string& name) const {
    // Zero-filled and read back with strnlen, so the result stays within MaxStringLength even if
    // no terminator is found.
    char value[MaxStringLength] = {};
    Check(Library().GRBgetstrparam(env_, name.c_str(), value), "GRBgetstrparam(env_, name.c_str(), value)");
    return std::string(value, strnlen(value, MaxStringLength));
}

// ---- Model -------------------------------------------------------------------------------------

Model::Model(GRBmodel* model, const Gurobi& holder) : Gurobi(holder) {
    // The release keeps the library and the parent environment alive by itself, so it does not
    // depend on where this object lives; should the owner fail to allocate, the model is freed.
    model_ = std::shared_ptr<GRBmodel>(
        model, [lib = lib_, env_owner = env_owner_](GRBmodel* m) { ReleaseModel(*lib, env_owner.get(), m); });
}

// Columns are numbered from 0 in the order added, and the other methods refer to variables by that
// index. Objective coefficients are passed as null and so start at 0. The three spans must have
// equal length.
void Model::AddVars(std::span<const double> lb, std::span<const double> ub, std::span<const char> var_type_chars) {
    assert(lb.size() == var_type_chars.size() && ub.size() == var_type_chars.size());
    Check(Library().GRBaddvars(model_.get(), Count(var_type_chars.size()), 0, nullptr, nullptr, nullptr, nullptr,
                           Mutable(lb.data()), Mutable(ub.data()), Mutable(var_type_chars.data()), nullptr),
          "GRBaddvars(model_.get(), static_cast<int>(vtype.size()), 0, nullptr, nullptr, nullptr, nullptr, lb.data(), "
          "ub.data(), var_type_chars.data(), nullptr)");
}

void Model::AddConstr(std::span<const int> cind, std::span<const double> cval, Sense sense, double rhs) {
    assert(cind.size() == cval.size());
    Check(Library().GRBaddconstr(model_.get(), Count(cind.size()), Mutable(cind.data()), Mutable(cval.data()),
                             static_cast<char>(sense), rhs, ""),
          "GRBaddconstr(model_.get(), static_cast<int>(cind.size()), cind.data(), cval.data(), "
          "static_cast<char>(sense), rhs, constrname.data())");
}

// Linear and quadratic terms go in as separate lists. For 3*x0*x1 + 2*x2 <= 4 they are lind {2},
// lval {2}, qrow {0}, qcol {1} and qval {3}, with rhs 4.
void Model::AddQConstr(std::span<const int> lind, std::span<const double> lval, std::span<const int> qrow,
                       std::span<const int> qcol, std::span<const double> qval, Sense sense, double rhs) {
    assert(lind.size() == lval.size() && qrow.size() == qcol.size() && qrow.size() == qval.size());
    Check(Library().GRBaddqconstr(model_.get(), Count(lind.size()), Mutable(lind.data()), Mutable(lval.data()),
                              Count(qrow.size()), Mutable(qrow.data()), Mutable(qcol.data()), Mutable(qval.data()),
                              static_cast<char>(sense), rhs, ""),
          "GRBaddqconstr(model_.get(), static_cast<int>(lind.size()), lind.data(), lval.data(), "
          "static_cast<int>(qrow.size()), qrow.data(), qcol.data(), qval.data(), static_cast<char>(sense), rhs, "
          "constrname.data())");
}

// Replaces the coefficient: setting 2 and then 3 leaves 3, so terms of the same variable must be
// summed beforehand.
void Model::SetObjCoefficient(int idx, double value) {
    Check(Library().GRBsetdblattrelement(model_.get(), "Obj", idx, value),
          "GRBsetdblattrelement(model_.get(), \"Obj\", idx, value)");
}

void Model::SetObjConstant(double value) {
    Check(Library().GRBsetdblattr(model_.get(), "ObjCon", value), "GRBsetdblattr(model_.get(), \"ObjCon\", value)");
}

// Adds to the quadratic terms already there, unlike the two setters above, so repeating a call
// doubles them. qrow {0, 0}, qcol {0, 1}, qval {1, 2} stands for x0*x0 + 2*x0*x1.
void Model::AddQpTerms(std::span<const int> qrow, std::span<const int> qcol, std::span<const double> qval) {
    assert(qrow.size() == qcol.size() && qrow.size() == qval.size());
    Check(Library().GRBaddqpterms(model_.get(), Count(qrow.size()), Mutable(qrow.data()), Mutable(qcol.data()),
                              Mutable(qval.data())),
          "GRBaddqpterms(model_.get(), static_cast<int>(qrow.size()), qrow.data(), qcol.data(), qval.data())");
}

void Model::Write(const std::filesystem::path& filename) const {
    // Gurobi takes the format from the file extension, such as .lp or .mps. The temporary string
    // lives until the call ends.
    Check(Library().GRBwrite(model_.get(), filename.string().c_str()), "GRBwrite(model_.get(), filename.string().c_str())");
}

// Gurobi keeps both pointers and uses them during later solves, so data must stay valid for as
// long as the model may call cb.
void Model::SetCallback(CallbackFunction* cb, void* data) {
    Check(Library().GRBsetcallbackfunc(model_.get(), cb, data), "GRBsetcallbackfunc(model_.get(), cb, &data)");
}

// Blocks until the solve ends. Code 0 means that the run completed, not that a solution exists: an
// infeasible model also gives 0 and is told by its Status attribute.
void Model::Optimize() { Check(Library().GRBoptimize(model_.get()), "GRBoptimize(model_.get())"); }

void Model::Tune() { Check(Library().GRBtunemodel(model_.get()), "GRBtunemodel(model_.get())"); }

void Model::Terminate() const {
    // GRBterminate merely asks the solver to stop and returns no code, so there is nothing to
    // check. A moved-from Model has a null handle and is skipped.
    if (model_ != nullptr) Library().GRBterminate(model_.get());
}

std::int32_t Model::GetIntAttr(const char* name) const {
    int value = 0;
    const int code = Library().GRBgetintattr(model_.get(), name, &value);
    if (code != 0) Check(code, fmt::format("GRBgetintattr(model_.get(), \"{}\", &value)", name));
    return value;
}

double Model::GetDblAttr(const char* name) const {
    double value = 0.0;
    const int code = Library().GRBgetdblattr(model_.get(), name, &value);
    if (code != 0) Check(code, fmt::format("GRBgetdblattr(model_.get(), \"{}\", &value)", name));
    return value;
}

// Gurobi applies additions lazily: variables added since the last update, optimize or write are
// not counted yet.
std::int32_t Model::NumVars() const {
    const std::int32_t count = GetIntAttr("NumVars");
    // As a vector size, -1 would turn into a huge unsigned number, so a negative count is refused
    // before it gets there.
    if (count < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    return count;
}

std::vector<double> Model::GetDblAttrArray(const char* name) const {
    return ReadPerVariable<double>(*this, NumVars(), name,
                                   "GRBgetdblattrarray(model_.get(), \"{}\", 0, num_variables, result.data())",
                                   [&](int count, double* out) {
                                       return Library().GRBgetdblattrarray(model_.get(), name, 0, count, out);
                                   });
}

std::vector<char> Model::GetCharAttrArray(const char* name) const {
    return ReadPerVariable<char>(*this, NumVars(), name,
                                 "GRBgetcharattrarray(model_.get(), \"{}\", 0, num_variables, var_type_chars.data())",
                                 [&](int count, char* out) {
                                     return Library().GRBgetcharattrarray(model_.get(), name, 0, count, out);
                                 });
}

std::vector<std::string> Model::GetStrAttrArray(const char* name) const {
    // The strings belong to Gurobi, so the query fetches pointers and the loop below copies the
    // text for the caller.
    const std::vector<char*> texts = ReadPerVariable<char*>(
        *this, NumVars(), name, "GRBgetstrattrarray(model_.get(), \"{}\", 0, num_variables, var_names_ptr_vec.data())",
        [&](int count, char** out) { return Library().GRBgetstrattrarray(model_.get(), name, 0, count, out); });
    std::vector<std::string> result;
    result.reserve(texts.size());
    for (const char* text : texts) {
        // An entry the query leaves unset keeps the zero fill of ReadPerVariable, and a string
        // must not be built from a null pointer.
        if (text == nullptr) throw std::logic_error("basic_string: construction from null is not valid");
        result.emplace_back(text);
    }
    return result;
}

void Model::SetSolutionNumber(std::int32_t v) {
    // Selects which stored solution later queries such as Xn and PoolObjVal describe. It is set on
    // the model's own environment, so other models are unaffected.
    Check(Library().GRBsetintparam(env_, "SolutionNumber", v), "GRBsetintparam(env_, \"SolutionNumber\", v)");
}

std::int32_t Model::GetTuneResultCount() const { return GetIntAttr("TuneResultCount"); }

// Loads the chosen parameter set into the model, so a following Optimize uses it. Index 0 is the
// best result, and idx must be below GetTuneResultCount().
void Model::GetTuneResult(std::int32_t idx) {
    Check(Library().GRBgettuneresult(model_.get(), idx), "GRBgettuneresult(model_.get(), idx)");
}

}  // namespace gurobi
