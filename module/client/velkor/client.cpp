// The Python class `VelkorClient` with its nested classes `Parameters`, `Result`,
// `Result.Solution` and the enums `Result.Solution.Status` and `Solver`.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "array/numpy_vector.hpp"
#include "bindings.hpp"
#include "client/client_docs.hpp"
#include "client/property_binding.hpp"
#include "client/service_client_init.hpp"
#include "client/solve_overloads.hpp"
#include "client/text_forms.hpp"
#include "docs.hpp"
#include "enum_names.hpp"
#include "libvek/client/velkor/client.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::VelkorClient;
using libvek::VelkorClientParameters;
using libvek::VelkorClientResult;
using libvek::VelkorClientResultSolution;
using libvek::VelkorClientSolutionStatus;
using libvek::VelkorClientSolver;

// strptime needs every part of this pattern. A time such as 03:04:05.25+00:00 matches, and its
// fraction is read as 250000 microseconds; a text without a fraction or without an offset does not
// match and raises ValueError. %f takes one to six digits.
constexpr const char* kServiceTimeFormat = "%Y-%m-%dT%H:%M:%S.%f%z";

// A time text of the service as a datetime with its UTC offset, parsed on every read.
nb::object ServiceTime(const std::string& text) {
    // The class is looked up on each call, so no Python object is kept in a C++ static that could
    // outlive the interpreter. After the first import this is only a lookup in the table of loaded
    // modules.
    nb::object datetime = nb::module_::import_("datetime").attr("datetime");
    nb::object time = datetime.attr("strptime")(text, kServiceTimeFormat);
    // PyObject_IsInstance has three outcomes: 1, 0, and -1 with a Python error already set. The
    // negative case is tested first and passes that pending error on, so that it is not taken for
    // a yes. The check as a whole keeps the promise of the datetime signatures below.
    const int is_datetime = PyObject_IsInstance(time.ptr(), datetime.ptr());
    if (is_datetime < 0) nb::raise_python_error();
    if (is_datetime == 0) throw nb::type_error("strptime did not return a datetime.datetime");
    return time;
}

// The values of a solution without a copy; the array keeps the Python solution alive.
ReadOnlyArray<std::int8_t> SolutionValues(nb::pointer_and_handle<VelkorClientResultSolution> self) {
    // The array points into the vector's buffer, so the vector must not be resized or replaced
    // while an array exists. The properties of Solution have no setters and the view is read-only,
    // which keeps Python from changing the values through them.
    return ReadOnlyView(self.p->values.data(), self.p->values.size(), self.h);
}

void BindParameters(nb::class_<VelkorClientParameters>& cls) {
    // Each entry pairs a field name with the address of its text, so the names must be those of
    // the library's field table. Passing addresses works because the records are namespace-level
    // constants that live as long as the module.
    DefFields(cls, libvek::kVelkorParametersFields,
              {{"time_limit_ms", &velkor_docs::kTimeLimitMsDoc},
               {"num_gpus", &velkor_docs::kNumGpusDoc},
               {"penalty_weight_calibration", &velkor_docs::kPenaltyWeightCalibrationDoc},
               {"duplicate_solutions", &velkor_docs::kDuplicateSolutionsDoc}});
    DefJsonTextForms(cls, "VelkorClient.Parameters");
}

void BindSolution(nb::class_<VelkorClientResultSolution>& cls) {
    // The attribute name ends in ms, but Python gets a timedelta and not a number: a count of 1500
    // becomes 1.5 seconds. The signature is written by hand so that help and stubs show the exact
    // type.
    cls.def_prop_ro("time_stamp_ms", [](const VelkorClientResultSolution& s) { return MillisecondsToTimedelta(s.time_stamp_ms.count()); },
                    nb::sig("def time_stamp_ms(self) -> datetime.timedelta"), Doc(velkor_docs::kTimeStampMsDoc));
    cls.def_prop_ro("objective", [](const VelkorClientResultSolution& s) { return s.objective; }, Doc(velkor_docs::kObjectiveDoc));
    cls.def_prop_ro("values", &SolutionValues, nb::sig("def values(self) -> numpy.ndarray[dtype=int8, writable=False]"),
                    Doc(velkor_docs::kValuesDoc));
    cls.def_prop_ro("status", [](const VelkorClientResultSolution& s) { return s.status; }, Doc(velkor_docs::kStatusDoc));
    DefJsonTextForms(cls, "VelkorClient.Result.Solution");
}

void BindResult(nb::class_<VelkorClientResult>& cls) {
    cls.def_prop_ro("solutions", [](const VelkorClientResult& r) {
        // The room is asked for before the return, because the conversion that follows makes one
        // Python object per solution.
        instances::ReserveRoom(r.solutions.size());
        // The lambda returns the vector by value, so each read copies all solutions into a new
        // list. Appending to that list leaves the result as it was, and a loop should read the
        // attribute once instead of at every step.
        return r.solutions;
    }, Doc(velkor_docs::kSolutionsDoc));
    cls.def_prop_ro("execution_time_ms", [](const VelkorClientResult& r) { return MillisecondsToTimedelta(r.execution_time_ms.count()); },
                    nb::sig("def execution_time_ms(self) -> datetime.timedelta"), Doc(velkor_docs::kExecutionTimeMsDoc));
    cls.def_prop_ro("queue_time_ms", [](const VelkorClientResult& r) { return MillisecondsToTimedelta(r.queue_time_ms.count()); },
                    nb::sig("def queue_time_ms(self) -> datetime.timedelta"), Doc(velkor_docs::kQueueTimeMsDoc));
    // The stored field stays text and is parsed only here, so a time that does not fit the format
    // raises an error when the attribute is read, not when the response arrives.
    cls.def_prop_ro("submitted_at", [](const VelkorClientResult& r) { return ServiceTime(r.submitted_at); },
                    nb::sig("def submitted_at(self) -> datetime.datetime"), Doc(velkor_docs::kSubmittedAtDoc));
    cls.def_prop_ro("started_at", [](const VelkorClientResult& r) { return ServiceTime(r.started_at); },
                    nb::sig("def started_at(self) -> datetime.datetime"), Doc(velkor_docs::kStartedAtDoc));
    cls.def_prop_ro("num_gpus", [](const VelkorClientResult& r) { return r.num_gpus; }, Doc(velkor_docs::kResultNumGpusDoc));
    cls.def_prop_ro("num_samplings", [](const VelkorClientResult& r) { return r.num_samplings; }, Doc(velkor_docs::kNumSamplingsDoc));
    cls.def_prop_ro("num_flips", [](const VelkorClientResult& r) { return r.num_flips; }, Doc(velkor_docs::kNumFlipsDoc));
    cls.def_prop_ro("warnings", [](const VelkorClientResult& r) { return r.warnings; }, Doc(velkor_docs::kWarningsDoc));
    cls.def_prop_ro("version", [](const VelkorClientResult& r) { return r.version; }, Doc(velkor_docs::kResultVersionDoc));
    DefJsonTextForms(cls, "VelkorClient.Result");
}

void BindClient(nb::class_<VelkorClient, libvek::OrvaneClientBase>& cls) {
    DefServiceClientConstructors(cls);

    // This client's version method is FetchVersion; the lambda fits it to the helper that the
    // service clients share.
    DefServiceConnection(cls, [](const VelkorClient& c) { return c.FetchVersion(); }, client_docs::kClientServiceVersionDoc);
    DefProperty(cls, "compression", &VelkorClient::compression, velkor_docs::kCompressionDoc);
    DefProperty(cls, "objective_format", &VelkorClient::objective_format, client_docs::kClientObjectiveFormatDoc);
    DefProperty(cls, "solver", &VelkorClient::solver, velkor_docs::kSolverDoc);
    DefProperty(cls, "write_request_data", &VelkorClient::write_request_data, client_docs::kClientWriteRequestDataDoc);
    DefProperty(cls, "write_response_data", &VelkorClient::write_response_data, client_docs::kClientWriteResponseDataDoc);
    DefProperty(cls, "async_threshold_ms", &VelkorClient::async_threshold_ms, velkor_docs::kAsyncThresholdMsDoc);
    // The reference return type and reference_internal go together: a write such as
    // client.parameters.num_gpus = 2 reaches the client's own field, and the client stays alive
    // while Python holds only the parameters.
    cls.def_prop_ro("parameters", [](VelkorClient& c) -> VelkorClientParameters& { return c.parameters; },
                    nb::rv_policy::reference_internal, Doc(client_docs::kClientParametersDoc));
    cls.def_prop_ro("acceptable_degrees", [](const VelkorClient& c) { return c.GetAcceptableDegrees(); },
                    Doc(velkor_docs::kAcceptableDegreesDoc));

    // The four texts at the end are matched by position: objective, objective with a dry run,
    // constraint, then objective with constraint. The third is the shared record, the other three
    // belong to this client.
    DefSolveOverloads(
        cls, "orvane.VelkorClient.Result",
        [](const VelkorClient& c, const libvek::Poly& objective, const libvek::ConstraintList& constraints) {
            // The client is taken by const reference, so a solve reads its settings and parameters
            // but does not change them.
            return c.Solve(objective, constraints, false);
        },
        [](const VelkorClient& c, const libvek::Poly& objective, const libvek::ConstraintList& constraints) {
            // A dry run gives no value back, which fits the None that the help text promises.
            c.DryRun(objective, constraints, false);
        },
        {velkor_docs::kSolveObjectiveDoc, velkor_docs::kSolveObjectiveDryRunDoc, client_docs::kSolveConstraintDoc,
         velkor_docs::kSolveObjectiveConstraintDoc});
    DefJsonTextForms(cls, "VelkorClient");
}

}  // namespace

void BindVelkorClient(nb::module_& m) {
    // Each class_ object registers its type at once and serves as the scope of those nested in it,
    // so the order runs from the outside in: client, result, solution, status. The base class must
    // already be registered when this line runs.
    nb::class_<VelkorClient, libvek::OrvaneClientBase> client(
        m, "VelkorClient",
        "Client of the Velkor Annealing Engine. It sends the model to the service of Kestrane and returns the solutions that the "
        "engine found.");
    nb::class_<VelkorClientParameters> parameters(client, "Parameters", "Parameters that the client sends with every request.");
    nb::class_<VelkorClientResult> result(client, "Result", "Raw response of the Velkor Annealing Engine.");
    // The scope here is result, not client, so the Python path is VelkorClient.Result.Solution. It
    // is a plain nested class and Result does not derive from it.
    nb::class_<VelkorClientResultSolution> solution(result, "Solution", "One solution in the response.");

    nb::enum_<VelkorClientSolutionStatus> status(solution, "Status", "Whether a solution satisfies the constraints of the request.");
    nb::enum_<VelkorClientSolver> solver(client, "Solver", "Solver of the Velkor Annealing Engine that runs the request.");

    BindParameters(parameters);
    // All classes and both enums exist by this point; from here on only their members are added.
    status.value("Infeasible", VelkorClientSolutionStatus::Infeasible)
        .value("Feasible", VelkorClientSolutionStatus::Feasible)
        .value("Optimal", VelkorClientSolutionStatus::Optimal);
    DefEnumTextForms(status);
    BindSolution(solution);
    BindResult(result);
    solver.value("Constraint", VelkorClientSolver::Constraint).value("Pubo", VelkorClientSolver::Pubo).value("Qubo", VelkorClientSolver::Qubo);
    DefEnumTextForms(solver);
    BindClient(client);
}

}  // namespace orvane
