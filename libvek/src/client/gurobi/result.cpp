// Reading a Gurobi result back from an optimised model, and its JSON form.
#include "libvek/client/gurobi/result.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "libvek/client/gurobi/client.hpp"
#include "libvek/runtime/logging.hpp"

namespace libvek {
namespace {

// Reads an optimised Gurobi model into a GurobiClientResult, maps a solution vector to one number
// per variable, and renders the result as JSON. Most attributes go through QueryOptional, so a
// value the library cannot give leaves its field empty instead of ending the read, and ToJson then
// leaves out that key. Status, Runtime, VarName and VType are read directly. SolutionToValues
// relies on the variable types that ReadResult stored, matched to the solution by index.
constexpr double NoValue = std::numeric_limits<double>::quiet_NaN();
// How far from its grid a binary or integer value may lie and still be snapped to it.
constexpr double GridTolerance = 1e-4;

// The optional attribute queries of the read-back: absent when the library cannot give them now.
std::optional<double> OptionalDbl(const gurobi::Model& model, const char* name) {
    // The read is passed as a lambda so that it runs inside QueryOptional, which decides whether a
    // failure becomes an empty optional.
    return gurobi::QueryOptional(name, [&] { return model.GetDblAttr(name); });
}
std::optional<std::int32_t> OptionalInt(const gurobi::Model& model, const char* name) {
    return gurobi::QueryOptional(name, [&] { return model.GetIntAttr(name); });
}
std::optional<std::vector<double>> OptionalArray(const gurobi::Model& model, const char* name) {
    return gurobi::QueryOptional(name, [&] { return model.GetDblAttrArray(name); });
}

// The pool of `n` solutions. A list that could be read only in part is dropped as a whole, so a
// present list always has one entry per solution.
void ReadPool(gurobi::Model& model, std::int32_t n, GurobiClientResult& result) {
    result.pool_obj_bound = OptionalDbl(model, "PoolObjBound");
    std::vector<double> objectives;
    std::vector<std::vector<double>> solutions;
    objectives.reserve(n);
    solutions.reserve(n);
    for (std::int32_t i = 0; i < n; ++i) {
        // PoolObjVal and Xn refer to the solution selected here, so this must come before both
        // reads. The model is left on the last solution, n - 1.
        model.SetSolutionNumber(i);
        if (const auto objective = OptionalDbl(model, "PoolObjVal")) objectives.push_back(*objective);
        if (auto solution = OptionalArray(model, "Xn")) solutions.push_back(std::move(*solution));
    }
    // With n = 3 and one failed read, two entries remain and the list is dropped; kept, entry 1
    // could belong to solution 2. With n = 0 both lists are present but empty.
    if (objectives.size() == static_cast<std::size_t>(n)) result.pool_obj_val = std::move(objectives);
    if (solutions.size() == static_cast<std::size_t>(n)) result.xn = std::move(solutions);
}

template <class T>
void AddOptional(libvek::json::writer::value& object, const char* key, const std::optional<T>& value) {
    if (value) object.add(key, *value);
}

template <class T>
libvek::json::writer::value JsonArray(const std::vector<T>& values) {
    libvek::json::writer::array elements;
    elements.reserve(values.size());
    for (const T& v : values) {
        // Nested lists recurse one level, so a list of solutions becomes an array of arrays. The
        // branch is chosen at compile time for each element type.
        if constexpr (std::is_same_v<T, std::vector<double>>) {
            elements.push_back(JsonArray(v));
        } else {
            elements.emplace_back(v);
        }
    }
    return libvek::json::writer::value(std::move(elements));
}

}  // namespace

GurobiClientResult GurobiClient::ReadResult(gurobi::Model& model, std::vector<GurobiTimeStamp> time_stamps,
                                            double wall_time_ms) {
    GurobiClientResult result;
    result.time_stamps = std::move(time_stamps);
    result.wall_time_ms = wall_time_ms;

    // The unsigned cast lets one comparison catch both ends: a status of -1 becomes 4294967295 and
    // maps to Unknown, as does a code at or past the count.
    const auto status = static_cast<std::uint32_t>(model.GetIntAttr("Status"));
    result.status = status < static_cast<std::uint32_t>(gurobi::OptimizationStatusCodeCount)
                        ? static_cast<gurobi::OptimizationStatusCode>(status)
                        : gurobi::OptimizationStatusCode::Unknown;
    result.runtime = std::chrono::duration<double>(model.GetDblAttr("Runtime"));
    result.x = OptionalArray(model, "X");
    result.obj_val = OptionalDbl(model, "ObjVal");
    result.obj_bound = OptionalDbl(model, "ObjBound");
    result.obj_bound_c = OptionalDbl(model, "ObjBoundC");
    result.mip_gap = OptionalDbl(model, "MIPGap");
    result.int_vio = OptionalDbl(model, "IntVio");
    result.bound_vio = OptionalDbl(model, "BoundVio");
    result.constr_vio = OptionalDbl(model, "ConstrVio");
    result.iter_count = OptionalDbl(model, "IterCount");
    result.bar_iter_count = OptionalInt(model, "BarIterCount");
    result.node_count = OptionalDbl(model, "NodeCount");
    result.farkas_proof = OptionalDbl(model, "FarkasProof");
    result.sol_count = OptionalInt(model, "SolCount");
    // A negative count would turn into a huge size in the reserve calls of ReadPool, so it is kept
    // out here.
    if (result.sol_count && *result.sol_count >= 0) ReadPool(model, *result.sol_count, result);
    result.var_names = model.GetStrAttrArray("VarName");
    result.var_types = model.GetCharAttrArray("VType");
    return result;
}

std::vector<double> GurobiClient::SolutionToValues(const GurobiClientResult& result, std::uint32_t count,
                                                   std::span<const double> solution) {
    // Entries beyond the end of the solution stay NaN: with count 5 and a solution of 3 values,
    // entries 3 and 4 have no value.
    std::vector<double> values(count, NoValue);
    if (solution.size() > count) throw std::runtime_error("length of solution is more than number of intermediate variables");
    // Keeps the index into var_types below in bounds; the type list may be longer than the
    // solution, but not shorter.
    if (solution.size() > result.var_types.size()) throw std::runtime_error("unknown variable type");
    // A value off the grid is logged and passed on unchanged, so callers can still receive a
    // fraction for an integer or binary variable.
    auto off_grid = [](double v) {
        Log(LogLevel::Error, "the returned variable value is out of range");
        return v;
    };
    for (std::size_t i = 0; i < solution.size(); ++i) {
        const double v = solution[i];
        switch (result.var_types[i]) {
            case 'I': {
                const double r = std::round(v);
                // 2.99995 lies 0.00005 from 3 and becomes exactly 3.0; 2.9 lies 0.1 away and is
                // kept as 2.9 with an error logged.
                values[i] = std::abs(v - r) < GridTolerance ? r : off_grid(v);
                break;
            }
            case 'C':
                values[i] = v;
                break;
            case 'B':
                // Only 0 and 1 are on the grid here: 0.99998 becomes 1.0, while 2.0 is logged and
                // kept although it is whole.
                values[i] = std::abs(v) < GridTolerance ? 0.0 : std::abs(v - 1.0) < GridTolerance ? 1.0 : off_grid(v);
                break;
            // Any other type code, such as Gurobi's semi-continuous 'S', abandons the whole
            // conversion.
            default:
                throw std::runtime_error("unknown variable type");
        }
    }
    return values;
}

// The time stamps, the wall time and the variable types are not written, so the JSON alone does
// not hold all that SolutionToValues needs.
libvek::json::writer::value ToJson(const GurobiClientResult& result) {
    libvek::json::writer::value object = libvek::json::writer::value::make_object();
    object.add("status", EnumMemberName(result.status));
    object.add("runtime", libvek::json::writer::finite_real(result.runtime.count()));
    if (result.x) object.add("x", JsonArray(*result.x));
    AddOptional(object, "obj_val", result.obj_val);
    AddOptional(object, "obj_bound", result.obj_bound);
    AddOptional(object, "obj_bound_c", result.obj_bound_c);
    AddOptional(object, "mip_gap", result.mip_gap);
    AddOptional(object, "int_vio", result.int_vio);
    AddOptional(object, "bound_vio", result.bound_vio);
    AddOptional(object, "constr_vio", result.constr_vio);
    AddOptional(object, "iter_count", result.iter_count);
    AddOptional(object, "bar_iter_count", result.bar_iter_count);
    AddOptional(object, "node_count", result.node_count);
    AddOptional(object, "farkas_proof", result.farkas_proof);
    AddOptional(object, "sol_count", result.sol_count);
    AddOptional(object, "pool_obj_bound", result.pool_obj_bound);
    // A pool read with zero solutions is written as an empty array, which differs from a missing
    // key: that means the list was not read in full.
    if (result.pool_obj_val) object.add("pool_obj_val", JsonArray(*result.pool_obj_val));
    if (result.xn) object.add("xn", JsonArray(*result.xn));
    if (result.var_names) object.add("var_names", JsonArray(*result.var_names));
    return object;
}

}  // namespace libvek
