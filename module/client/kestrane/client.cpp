// The Python class `KestraneClient` with its nested classes `Parameters`, `Parameters.Outputs`,
// `Result`, `Result.ExecutionTime` and `Result.ExecutionParameters`.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "array/numpy_vector.hpp"
#include "bindings.hpp"
#include "client/client_docs.hpp"
#include "client/property_binding.hpp"
#include "client/service_client_init.hpp"
#include "client/solve_overloads.hpp"
#include "client/text_forms.hpp"
#include "libvek/client/kestrane/client.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::KestraneClient;
using libvek::KestraneClientParameters;
using libvek::KestraneClientParametersOutputs;
using libvek::KestraneClientResult;
using libvek::KestraneClientResultExecutionParameters;
using libvek::KestraneClientResultExecutionTime;

// Builds the Python side of the client in two passes: BindKestraneClient first creates the class
// objects, nested ones inside their owners, and then hands them to the helpers above it, which
// attach the members. Nested structs are exposed by reference and numeric arrays as views on the
// C++ memory, so both stay tied to the object they were read from. Durations, strings and lists
// are converted again at each access, so the Python values are independent of the result. The
// solve calls enter through the two callbacks in BindClient.
const nb::docstring kServiceVersionDoc{.summary = "Version of the service."};

void BindOutputs(nb::class_<KestraneClientParametersOutputs>& cls) {
    DefFields(cls, libvek::kKestraneOutputsFields);
    DefJsonTextForms(cls, "KestraneClient.Parameters.Outputs");
}

void BindParameters(nb::class_<KestraneClientParameters>& cls) {
    DefFields(cls, libvek::kKestraneParametersFields);
    // The explicit reference return type matters: without it the lambda would return a copy, and
    // changes made in Python would not reach the parameters that the client holds. The policy also
    // keeps the parent object alive while Python holds the wrapper.
    cls.def_prop_ro("outputs", [](KestraneClientParameters& p) -> KestraneClientParametersOutputs& { return p.outputs; },
                    nb::rv_policy::reference_internal);
    DefJsonTextForms(cls, "KestraneClient.Parameters");
}

void BindExecutionTime(nb::class_<KestraneClientResultExecutionTime>& cls) {
    using Time = KestraneClientResultExecutionTime;
    // The count is read as milliseconds, so 1500.25 becomes 1 second and 500250 microseconds. The
    // lambda returns a generic Python object, so the signature is written by hand to show the real
    // type.
    cls.def_prop_ro("annealing_time", [](const Time& t) { return MillisecondsToTimedelta(t.annealing_time.count()); },
                    nb::sig("def annealing_time(self) -> datetime.timedelta"));
    cls.def_prop_ro("queue_time", [](const Time& t) { return MillisecondsToTimedelta(t.queue_time.count()); },
                    nb::sig("def queue_time(self) -> datetime.timedelta"));
    cls.def_prop_ro("cpu_time", [](const Time& t) { return MillisecondsToTimedelta(t.cpu_time.count()); },
                    nb::sig("def cpu_time(self) -> datetime.timedelta"));
    // The list is built anew at each access and keeps the order of the C++ sequence. Changing it
    // in Python leaves the result as it was.
    cls.def_prop_ro("time_stamps", [](const Time& t) {
        nb::list stamps;
        for (const auto stamp : t.time_stamps) stamps.append(MillisecondsToTimedelta(stamp.count()));
        return stamps;
    }, nb::sig("def time_stamps(self) -> list[datetime.timedelta]"));
    DefJsonTextForms(cls, "KestraneClient.Result.ExecutionTime");
}

void BindExecutionParameters(nb::class_<KestraneClientResultExecutionParameters>& cls) {
    using Parameters = KestraneClientResultExecutionParameters;
    cls.def_prop_ro("num_gpus", [](const Parameters& p) { return p.num_gpus; });
    // The timeout is a whole count with 1000 units per second, so it takes the integer conversion:
    // 2500 gives 2 seconds and 500000 microseconds, without a detour through floating point.
    cls.def_prop_ro("timeout", [](const Parameters& p) { return WholeDurationToTimedelta(p.timeout.count(), 1000); },
                    nb::sig("def timeout(self) -> datetime.timedelta"));
    cls.def_prop_ro("num_iterations", [](const Parameters& p) { return p.num_iterations; });
    cls.def_prop_ro("penalty_calibration", [](const Parameters& p) { return p.penalty_calibration; });
    // pointer_and_handle supplies the C++ object for the data pointer and the Python handle that
    // goes along with the view as its owner. A plain reference argument would give no access to
    // the handle.
    cls.def_prop_ro("penalty_multipliers", [](nb::pointer_and_handle<Parameters> self) {
        return ReadOnlyView(self.p->penalty_multipliers.data(), self.p->penalty_multipliers.size(), self.h);
    }, nb::sig("def penalty_multipliers(self) -> numpy.ndarray[dtype=float64, writable=False]"));
    // This version is a field stored in the result, so it uses a help text of its own instead of
    // the shared one, which says that reading sends a request.
    cls.def_prop_ro("version", [](const Parameters& p) { return p.version; }, Doc(kServiceVersionDoc));
    DefJsonTextForms(cls, "KestraneClient.Result.ExecutionParameters");
}

void BindResult(nb::class_<KestraneClientResult>& cls) {
    using Result = KestraneClientResult;
    cls.def_prop_ro("execution_time", [](Result& r) -> KestraneClientResultExecutionTime& { return r.execution_time; },
                    nb::rv_policy::reference_internal);
    cls.def_prop_ro("energies", [](nb::pointer_and_handle<Result> self) {
        return ReadOnlyView(self.p->energies.data(), self.p->energies.size(), self.h);
    }, nb::sig("def energies(self) -> numpy.ndarray[dtype=float64, writable=False]"));
    // Builds a new list with one view for each solution. The numbers are not copied: a view points
    // into the row of its solution and receives the handle of the whole result, because the rows
    // are not Python objects themselves.
    cls.def_prop_ro("spins", [](nb::pointer_and_handle<Result> self) {
        nb::list spins;
        for (const auto& solution : self.p->spins) spins.append(ReadOnlyView(solution.data(), solution.size(), self.h));
        return spins;
    }, nb::sig("def spins(self) -> list[numpy.ndarray[dtype=int8, writable=False]]"));
    // A view needs contiguous elements with an address. std::vector<bool> packs its elements into
    // bits and offers no such pointer, so the field must keep a type that has data().
    cls.def_prop_ro("feasibilities", [](nb::pointer_and_handle<Result> self) {
        return ReadOnlyView(self.p->feasibilities.data(), self.p->feasibilities.size(), self.h);
    }, nb::sig("def feasibilities(self) -> numpy.ndarray[dtype=bool, writable=False]"));
    cls.def_prop_ro("execution_parameters",
                    [](Result& r) -> KestraneClientResultExecutionParameters& { return r.execution_parameters; },
                    nb::rv_policy::reference_internal);
    cls.def_prop_ro("message", [](const Result& r) { return r.message; });
    DefJsonTextForms(cls, "KestraneClient.Result");
}

void BindClient(nb::class_<KestraneClient, libvek::OrvaneClientBase>& cls) {
    DefServiceClientConstructors(cls);

    // The callback fetches the version when Python reads the property, so an access can take as
    // long as a service call and can fail like one.
    DefServiceConnection(cls, [](const KestraneClient& c) { return c.FetchVersion(); }, client_docs::kClientServiceVersionDoc);
    DefProperty(cls, "compression", &KestraneClient::compression, client_docs::kClientCompressionDoc);
    DefProperty(cls, "objective_format", &KestraneClient::objective_format, client_docs::kClientObjectiveFormatDoc);
    DefProperty(cls, "write_request_data", &KestraneClient::write_request_data, client_docs::kClientWriteRequestDataDoc);
    DefProperty(cls, "write_response_data", &KestraneClient::write_response_data, client_docs::kClientWriteResponseDataDoc);
    DefProperty(cls, "async_threshold", &KestraneClient::async_threshold);
    // Returns the client's own parameters, not a copy, so a change made through this property
    // applies to later requests of the same client.
    cls.def_prop_ro("parameters", [](KestraneClient& c) -> KestraneClientParameters& { return c.parameters; },
                    nb::rv_policy::reference_internal, Doc(client_docs::kClientParametersDoc));
    cls.def_prop_ro("acceptable_degrees", [](const KestraneClient& c) { return c.GetAcceptableDegrees(); },
                    Doc(client_docs::kClientAcceptableDegreesDoc));

    // The first callback returns the result and the second returns nothing, in line with the
    // `None` that the help text promises for a dry run. The texts must stay in this order:
    // objective, objective with dry run, constraints alone, objective with constraints.
    DefSolveOverloads(
        cls, "orvane.KestraneClient.Result",
        [](const KestraneClient& c, const libvek::Poly& objective, const libvek::ConstraintList& constraints) {
            return c.Solve(objective, constraints, false);
        },
        [](const KestraneClient& c, const libvek::Poly& objective, const libvek::ConstraintList& constraints) {
            c.DryRun(objective, constraints, false);
        },
        {client_docs::kSolveObjectiveDoc, client_docs::kSolveObjectiveDryRunDoc, client_docs::kSolveConstraintDoc,
         client_docs::kSolveObjectiveConstraintDoc});
    DefJsonTextForms(cls, "KestraneClient");
}

}  // namespace

void BindKestraneClient(nb::module_& m) {
    // The base class must already be registered with nanobind at this point, which BindBaseClient
    // does.
    nb::class_<KestraneClient, libvek::OrvaneClientBase> client(
        m, "KestraneClient",
        "Client for Kestrane Velkor Annealing Engine (Velkor) v0, a QUBO solver that runs simulated annealing on GPUs. This "
        "engine is deprecated. Use :class:`~orvane.VelkorClient` for Velkor v1.");
    nb::class_<KestraneClientParameters> parameters(client, "Parameters", "Parameters that the client sends with every request.");
    // The scope is the class object of the parent, so the parent has to be created first. This
    // gives the Python name `KestraneClient.Parameters.Outputs`.
    nb::class_<KestraneClientParametersOutputs> outputs(parameters, "Outputs");
    nb::class_<KestraneClientResult> result(client, "Result", "Raw response that the solver returned.");
    nb::class_<KestraneClientResultExecutionTime> execution_time(result, "ExecutionTime");
    nb::class_<KestraneClientResultExecutionParameters> execution_parameters(result, "ExecutionParameters");

    // The six class objects exist by now, so a property that returns a nested struct refers to a
    // registered type whichever helper runs first.
    BindClient(client);
    BindParameters(parameters);
    BindOutputs(outputs);
    BindResult(result);
    BindExecutionTime(execution_time);
    BindExecutionParameters(execution_parameters);
}

}  // namespace orvane
