// Test hooks of the Gurobi client: where the stand-in Gurobi library of the tests is, and result
// records made from Python values for the tests of GurobiClient.Result. Built only into test
// builds.
#ifdef ORVANE_TEST_HOOKS

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "libvek/client/gurobi/result.hpp"
#include "testing_hooks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

// The field `key` of the dict, converted, when the dict has it.
template <class T>
void ReadField(const nb::dict& fields, const char* key, T& out) {
    if (fields.contains(key)) out = nb::cast<T>(fields[key]);
}

}  // namespace

void BindGurobiTesting(nb::module_& t) {
#ifdef ORVANE_TEST_GUROBI_STANDIN
    t.def("gurobi_standin_path", [] { return std::string(ORVANE_TEST_GUROBI_STANDIN); });
#endif
    // A record with the fields the dict names (by their member names): status as an int, runtime
    // in seconds, time_stamps as (value, milliseconds) pairs, var_types as a str.
    t.def("gurobi_result", [](const nb::dict& fields) {
        libvek::GurobiClientResult result;
        std::int32_t status = 0;
        ReadField(fields, "status", status);
        result.status = static_cast<gurobi::OptimizationStatusCode>(status);
        double runtime = 0.0;
        ReadField(fields, "runtime", runtime);
        result.runtime = std::chrono::duration<double>(runtime);
        ReadField(fields, "x", result.x);
        ReadField(fields, "obj_val", result.obj_val);
        ReadField(fields, "obj_bound", result.obj_bound);
        ReadField(fields, "obj_bound_c", result.obj_bound_c);
        ReadField(fields, "mip_gap", result.mip_gap);
        ReadField(fields, "int_vio", result.int_vio);
        ReadField(fields, "bound_vio", result.bound_vio);
        ReadField(fields, "constr_vio", result.constr_vio);
        ReadField(fields, "iter_count", result.iter_count);
        ReadField(fields, "bar_iter_count", result.bar_iter_count);
        ReadField(fields, "node_count", result.node_count);
        ReadField(fields, "farkas_proof", result.farkas_proof);
        ReadField(fields, "sol_count", result.sol_count);
        ReadField(fields, "pool_obj_bound", result.pool_obj_bound);
        ReadField(fields, "pool_obj_val", result.pool_obj_val);
        ReadField(fields, "xn", result.xn);
        ReadField(fields, "var_names", result.var_names);
        std::vector<std::pair<double, double>> time_stamps;
        ReadField(fields, "time_stamps", time_stamps);
        for (const auto& [value, ms] : time_stamps) result.time_stamps.emplace_back(value, libvek::GurobiMilliseconds(ms));
        ReadField(fields, "wall_time_ms", result.wall_time_ms);
        std::string types;
        ReadField(fields, "var_types", types);
        result.var_types.assign(types.begin(), types.end());
        return result;
    }, "fields"_a);
}

}  // namespace orvane

#endif
