// Custom clients: solvers written in Python that plug into `solve` through a fixed protocol. The
// client object has `acceptable_degrees` and `solve(objective, constraints, dry_run)`; the object
// that `solve` returns has `_solutions`, `_response_time` and `_execution_time`, all read as
// attributes. This header holds the reading of that response.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

namespace orvane {

using DurationMs = std::chrono::duration<double, std::milli>;

// The client result of one successful solve with a custom client.
struct CustomClientResultWrapper {
    nanobind::object response;                     // what the client's solve returned
    std::vector<std::vector<double>> solutions;    // variable values by id, per solution
    std::vector<DurationMs> solution_times;        // per solution
};

// What one solve gives the solve driver: the record and the solve's two times.
struct CustomClientSolve {
    std::shared_ptr<CustomClientResultWrapper> result;
    DurationMs response_time{};
    DurationMs execution_time{};
};

// `obj.__class__.__qualname__`; a Python error on the way propagates.
std::string PythonClassName(nanobind::handle object);

// Reads `_solutions`, `_response_time` and `_execution_time` of the response object. A value of
// the wrong form raises TypeError "the return type of {}._solutions() must be ..." (and likewise
// for the times), which the solve driver counts as one failed solve; a missing attribute raises
// AttributeError, which ends the whole call.
CustomClientSolve ReadCustomClientResponse(nanobind::object response);

}  // namespace orvane
