// GurobiClient.Result: read-only properties over one result record (numpy views of the solution
// arrays, Python time values for the durations), its text forms, and the members of
// GurobiClient.Result.OptimizationStatusCode.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "client/gurobi/bindings.hpp"
#include "client/property_binding.hpp"
#include "client/text_forms.hpp"
#include "datetime_api.hpp"
#include "docstring.hpp"

namespace nb = nanobind;

namespace orvane {
namespace {

using libvek::GurobiClientResult;
using ResultRef = nb::pointer_and_handle<GurobiClientResult>;
using SolutionArray = nb::ndarray<nb::numpy, const double, nb::ndim<1>>;

// A read-only array over `values`, which `owner` (the Python result object) keeps alive.
SolutionArray View(const std::vector<double>& values, nb::handle owner) {
    // numpy wants a data pointer also for an empty array.
    static const double no_data = 0.0;
    // The shape is read while the array object is created, so a local is enough. The data is not
    // copied, so `values` must not be resized or freed while a view exists.
    const std::size_t shape[1] = {values.size()};
    // `owner` is the Python object that holds the vector; the array takes a reference to it, so `x
    // = client_result.x` stays valid after `client_result` is deleted.
    return SolutionArray(values.empty() ? &no_data : values.data(), 1, shape, owner);
}

std::optional<SolutionArray> OptionalView(const std::optional<std::vector<double>>& values, nb::handle owner) {
    // A missing value becomes None, whereas a present but empty vector becomes an array of length
    // 0.
    if (!values) return std::nullopt;
    return View(*values, owner);
}

}  // namespace

// Splits seconds into the days, seconds and microseconds of a timedelta. For example 90061.5 gives
// 1 day, 3661 seconds and 500000 microseconds.
nb::object SecondsToTimedelta(double seconds) {
    // `PyDelta_FromDSU` works through the datetime C API table, which has to be loaded first.
    EnsureDateTimeApi();
    // Truncation toward zero gives the parts the same sign: -1.5 becomes 0 days, -1 second and
    // -500000 microseconds, which Python normalizes to -1 day, 86398 seconds and 500000
    // microseconds.
    const double days = std::trunc(seconds / 86400);
    const double rest = seconds - days * 86400;
    const double whole = std::trunc(rest);
    // What is left below one microsecond is dropped, not rounded.
    const double microseconds = std::trunc((rest - whole) * 1000000);
    // The negated comparison also catches NaN, for which every ordered comparison is false, as
    // well as the infinities. It must come before the casts, since converting such a double to int
    // is undefined behavior.
    if (!(std::abs(days) <= 999999999.0)) {
        PyErr_Format(PyExc_OverflowError, "%R seconds is out of the range of datetime.timedelta", nb::float_(seconds).ptr());
        nb::raise_python_error();
    }
    PyObject* delta = PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(whole), static_cast<int>(microseconds));
    // The constructor can still fail at the edge: -999999999 days with a negative rest normalizes
    // to a day below the permitted range.
    if (delta == nullptr) nb::raise_python_error();
    return nb::steal(delta);
}

// Adds the enumerators and then the result's properties. Getters that return arrays take
// `ResultRef`, since they need the Python object as owner besides the C++ record.
void BindGurobiResult(nb::class_<GurobiClientResult>& cls, nb::enum_<gurobi::OptimizationStatusCode>& status) {
    // The members come from the library's name table, so an entry added there appears in Python
    // without a change here. `value` takes a C string, so each name must end in a NUL.
    for (const auto& [name, member] : libvek::EnumNames<gurobi::OptimizationStatusCode>::members) {
        status.value(name.data(), member);
    }
    status.def("__str__", [](gurobi::OptimizationStatusCode value) { return fmt::format("{}", value); })
        .def("__repr__", [](gurobi::OptimizationStatusCode value) { return fmt::format("{:r}", value); });

    cls.def_prop_ro("status", [](const GurobiClientResult& self) { return self.status; })
        .def_prop_ro(
            "runtime", [](const GurobiClientResult& self) { return SecondsToTimedelta(self.runtime.count()); },
            Doc(nb::docstring{}, "datetime.timedelta"))
        .def_prop_ro("obj_val", [](const GurobiClientResult& self) { return self.obj_val; })
        .def_prop_ro("obj_bound", [](const GurobiClientResult& self) { return self.obj_bound; })
        .def_prop_ro("obj_bound_c", [](const GurobiClientResult& self) { return self.obj_bound_c; })
        .def_prop_ro("mip_gap", [](const GurobiClientResult& self) { return self.mip_gap; })
        .def_prop_ro("int_vio", [](const GurobiClientResult& self) { return self.int_vio; })
        .def_prop_ro("bound_vio", [](const GurobiClientResult& self) { return self.bound_vio; })
        .def_prop_ro("constr_vio", [](const GurobiClientResult& self) { return self.constr_vio; })
        .def_prop_ro("iter_count", [](const GurobiClientResult& self) { return self.iter_count; })
        .def_prop_ro("bar_iter_count", [](const GurobiClientResult& self) { return self.bar_iter_count; })
        .def_prop_ro("node_count", [](const GurobiClientResult& self) { return self.node_count; })
        .def_prop_ro("farkas_proof", [](const GurobiClientResult& self) { return self.farkas_proof; })
        .def_prop_ro("sol_count", [](const GurobiClientResult& self) { return self.sol_count; })
        .def_prop_ro("pool_obj_bound", [](const GurobiClientResult& self) { return self.pool_obj_bound; })
        .def_prop_ro("pool_obj_val", [](ResultRef self) { return OptionalView(self.p->pool_obj_val, self.h); })
        .def_prop_ro("var_names", [](const GurobiClientResult& self) { return self.var_names; })
        .def_prop_ro("x", [](ResultRef self) { return OptionalView(self.p->x, self.h); })
        .def_prop_ro("xn",
                     [](ResultRef self) -> std::optional<std::vector<SolutionArray>> {
                         // None means that the record has no `xn`; an `xn` without rows gives an
                         // empty list.
                         if (!self.p->xn) return std::nullopt;
                         std::vector<SolutionArray> rows;
                         rows.reserve(self.p->xn->size());
                         // Each row is a view of its own and holds its own reference to the result
                         // object, so a single row may outlive the list.
                         for (const auto& row : *self.p->xn) rows.push_back(View(row, self.h));
                         return rows;
                     })
        .def_prop_ro(
            "time_stamps",
            [](const GurobiClientResult& self) {
                nb::list stamps;
                for (const auto& [value, time] : self.time_stamps) {
                    // The list and its tuples are built anew at each access, so changing them in
                    // Python leaves the record as it was.
                    stamps.append(nb::make_tuple(value, MillisecondsToTimedelta(time.count())));
                }
                return stamps;
            },
            Doc(nb::docstring{}, "list[tuple[float, datetime.timedelta]]"));
    DefJsonTextForms(cls, "GurobiClient.Result");
}

}  // namespace orvane
