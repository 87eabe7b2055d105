// The checked Gurobi C API: gurobi::Gurobi holds one environment, gurobi::Model one model with its
// environment, and every C API call goes through Gurobi::Check, which turns a non-zero return code
// into a gurobi::GurobiError naming the call and carrying the library's own message.
//
// Handles are released in a fixed order (model, then environment, then the library), each release
// going through a library reference that the owner holds itself, so nothing outlives the library
// it came from.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "libvek/client/gurobi/c_api.hpp"
#include "libvek/client/gurobi/lib_gurobi.hpp"

namespace gurobi {

// A failed C API call: "failed to call Gurobi C API {call}:{code}: {library message}".
class GurobiError : public std::runtime_error {
public:
    GurobiError(const std::string& message, std::int32_t code) : std::runtime_error(message), code(code) {}

    std::int32_t code;
};

// The row senses of the C API.
enum class Sense : char { LessEqual = '<', GreaterEqual = '>', Equal = '=' };

// `pointer` unchanged when not null; for null "failed to call Gurobi C API {}: null pointer is
// returned" is thrown as std::runtime_error (`raise`) or logged at error level.
template <class T>
T* CheckNotNull(T* pointer, std::string_view call_text, bool raise);

class Model;

// The holder of one environment. Copies share the environment and the library.
class Gurobi {
public:
    explicit Gurobi(std::shared_ptr<const LibGurobi> lib) noexcept : lib_(std::move(lib)) {}

    // Creates the environment (GRBloadenv, one at a time across the process). Throws
    // "Gurobi library is not loaded" without a library, "could not find the Gurobi library" when
    // no library file was found, and the library's own message when the environment is refused.
    void InitEnv();

    // `code` unchanged when 0; otherwise reads the library's message for this object's environment
    // and throws GurobiError (`raise`) or logs the message at error level and returns the code.
    std::int32_t Check(std::int32_t code, std::string_view call_text, bool raise = true) const;

    // A new empty model with its own copy of this environment.
    Model NewModel() const;

    // Parameters of this object's environment (for a Model: the model's own one).
    void SetParam(const std::string& name, std::int32_t value);
    void SetParam(const std::string& name, double value);
    void SetParam(const std::string& name, const std::string& value);
    std::int32_t GetIntParam(const std::string& name) const;
    double GetDblParam(const std::string& name) const;
    std::string GetStrParam(const std::string& name) const;

    const std::shared_ptr<const LibGurobi>& Lib() const noexcept { return lib_; }
    GRBenv* Env() const noexcept { return env_; }

protected:
    // The library of the calls; throws "Gurobi library is not loaded" for a holder without one.
    const LibGurobi& Library() const;

    // Owns the environment made by InitEnv (GRBfreeenv through its own library reference).
    std::shared_ptr<GRBenv> env_owner_;
    // The environment the C API calls use; in a Model the model's own environment.
    GRBenv* env_ = nullptr;
    std::shared_ptr<const LibGurobi> lib_;
};

// One Gurobi model. Movable, not copyable: the model handle is freed once, when the last move of it
// goes, and always before the environment it was made in.
class Model : public Gurobi {
public:
    // Takes ownership of `model`, made in `holder`'s environment. Should that fail, the model is
    // freed at once.
    Model(GRBmodel* model, const Gurobi& holder);

    Model(Model&&) noexcept = default;
    Model& operator=(Model&&) noexcept = default;

    GRBmodel* Get() const noexcept { return model_.get(); }

    // Adds one column per entry (bounds and type characters 'B', 'I' or 'C'); column i of the
    // model is entry i. No objective or constraint coefficients and no names.
    void AddVars(std::span<const double> lb, std::span<const double> ub, std::span<const char> var_type_chars);

    // One linear row, or one row with quadratic terms; the rows have no name.
    void AddConstr(std::span<const int> cind, std::span<const double> cval, Sense sense, double rhs);
    void AddQConstr(std::span<const int> lind, std::span<const double> lval, std::span<const int> qrow,
                    std::span<const int> qcol, std::span<const double> qval, Sense sense, double rhs);

    // The objective: a linear coefficient, the constant, quadratic terms (added to those there).
    void SetObjCoefficient(int idx, double value);
    void SetObjConstant(double value);
    void AddQpTerms(std::span<const int> qrow, std::span<const int> qcol, std::span<const double> qval);

    // Writes the model (or, after an optimisation, the solution); the extension picks the format.
    void Write(const std::filesystem::path& filename) const;

    // Registers the optimisation callback with its user pointer.
    void SetCallback(CallbackFunction* cb, void* data);

    // Blocking calls, which may run on another thread than the one that built the model.
    void Optimize();
    void Tune();

    // Asks an Optimize or Tune running on another thread to stop soon; it then returns normally
    // (status Interrupted). This is how a waiting caller stops the work it abandons: Terminate,
    // then wait for the worker before the model goes. A request that arrives before the run has
    // begun may be lost, so a caller repeats it on each wait until the worker has ended.
    void Terminate() const;

    // Attributes of the model; the array reads cover every variable ("NumVars" is read first).
    std::int32_t GetIntAttr(const char* name) const;
    double GetDblAttr(const char* name) const;
    std::vector<double> GetDblAttrArray(const char* name) const;
    std::vector<char> GetCharAttrArray(const char* name) const;
    std::vector<std::string> GetStrAttrArray(const char* name) const;

    // Selects the pool solution that "PoolObjVal" and "Xn" report.
    void SetSolutionNumber(std::int32_t v);

    // Tuning results: their number, and loading result `idx` into the model.
    std::int32_t GetTuneResultCount() const;
    void GetTuneResult(std::int32_t idx);

private:
    std::int32_t NumVars() const;

    std::shared_ptr<GRBmodel> model_;
};

// The Gurobi error codes of an attribute the model cannot give now (no solution, not for this
// model type); QueryOptional turns them into an absent value.
inline constexpr std::array<std::int32_t, 3> AttributeUnavailableCodes{10005, 10015, 10016};

// `query()` as an optional: a GurobiError with one of AttributeUnavailableCodes logs
// "failed to query model attribute {}; {}: {}" at debug level and gives nothing; any other error
// propagates.
template <class Query>
auto QueryOptional(const char* name, Query&& query) -> std::optional<decltype(query())>;

namespace detail {
void LogNullPointer(std::string_view call_text);
[[noreturn]] void ThrowNullPointer(std::string_view call_text);
bool IsAttributeUnavailable(std::int32_t code) noexcept;
void LogAttributeUnavailable(const char* name, const GurobiError& error);
}  // namespace detail

template <class T>
T* CheckNotNull(T* pointer, std::string_view call_text, bool raise) {
    if (pointer != nullptr) return pointer;
    if (raise) detail::ThrowNullPointer(call_text);
    detail::LogNullPointer(call_text);
    return nullptr;
}

template <class Query>
auto QueryOptional(const char* name, Query&& query) -> std::optional<decltype(query())> {
    try {
        return query();
    } catch (const GurobiError& error) {
        if (!detail::IsAttributeUnavailable(error.code)) throw;
        detail::LogAttributeUnavailable(name, error);
        return std::nullopt;
    }
}

}  // namespace gurobi
