// Custom clients: solvers written in Python that plug into `solve` through a fixed protocol. The
// client object has `acceptable_degrees` and `solve(objective, constraints, dry_run)`; the object
// that `solve` returns has `_solutions`, `_response_time` and `_execution_time`, all read as
// attributes. This header holds the wrapper through which the solve driver calls such an object,
// the record of one of its solves, and what the driver needs to know of the kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "libvek/constraint/constraint.hpp"
#include "libvek/model/acceptable_degrees.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/solve/solve_chain_traits.hpp"

namespace orvane {

using DurationMs = std::chrono::duration<double, std::milli>;

// The client result of one successful solve with a custom client. Holds a Python object: made,
// read and destroyed only on the interpreter's thread.
struct CustomClientResultWrapper {
    nanobind::object response;                     // what the client's solve returned
    std::vector<std::vector<double>> solutions;    // variable values by id, per solution
    std::vector<DurationMs> solution_times;        // per solution
    DurationMs response_time{};
    DurationMs execution_time{};
};

// `obj.__class__.__qualname__`; a Python error on the way propagates.
std::string PythonClassName(nanobind::handle object);

// Reads `_solutions`, `_response_time` and `_execution_time` of the response object. A value of
// the wrong form raises TypeError "the return type of {}._solutions() must be ..." (and likewise
// for the times), which the solve driver counts as one failed solve; a missing attribute raises
// AttributeError, which ends the whole call.
CustomClientResultWrapper ReadCustomClientResponse(nanobind::object response);

// The client argument for any object that is none of the built-in clients. It refers to the
// object, which the running solve call keeps alive; every member calls into Python and needs the
// interpreter lock.
class CustomClientWrapper {
public:
    explicit CustomClientWrapper(nanobind::handle client) noexcept : client_(client) {}

    nanobind::handle Object() const noexcept { return client_; }

    // The object's `acceptable_degrees`; TypeError "the return type of {}.Degrees() must be
    // orvane.AcceptableDegrees" when it is not an AcceptableDegrees.
    libvek::AcceptableDegrees GetAcceptableDegrees() const;
    // `solve(objective copy, constraints copy, True)`; the returned object is dropped.
    void DryRun(const libvek::Poly& objective, const libvek::ConstraintList& constraints, int converted) const;
    // `solve(objective copy, constraints copy, False)` and the reading of its response.
    CustomClientResultWrapper Solve(const libvek::Poly& objective, const libvek::ConstraintList& constraints,
                                    int converted) const;

private:
    nanobind::handle client_;
};

}  // namespace orvane

template <>
struct libvek::SolveChainTraits<orvane::CustomClientWrapper> {
    using Record = orvane::CustomClientResultWrapper;
    static constexpr ChainForm form = ChainForm::Plain;
    static constexpr LaunchForm launch = LaunchForm::Deferred;

    static AcceptableDegrees Degrees(const orvane::CustomClientWrapper& client) { return client.GetAcceptableDegrees(); }
    static double ResponseTime(const Record& record) { return record.response_time.count(); }
    static double ExecutionTime(const Record& record) { return record.execution_time.count(); }
    // The values of each solution; a list longer than the variable count is cut to it after the
    // warning "the length of values array in response too large; ...". The values move out of
    // the record (nothing else reads them there), so a solve holds one copy of its answer.
    static SolveAnswer Answer(Record& record, std::uint32_t variable_count);
};
