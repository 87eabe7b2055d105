// The Python class `ToshibaSQBM2Client` with its nested classes `Parameters`, `Solution`,
// `Result` and the enum `Solver`.
#include <cstdint>
#include <optional>
#include <string>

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
#include "enum_names.hpp"
#include "libvek/client/toshiba/client.hpp"

namespace nb = nanobind;

namespace orvane {
namespace {

using libvek::ToshibaSQBM2Client;
using libvek::ToshibaSQBM2ClientParameters;
using libvek::ToshibaSQBM2ClientResult;
using libvek::ToshibaSQBM2ClientSolution;
using libvek::ToshibaSQBM2ClientSolver;

void BindParameters(nb::class_<ToshibaSQBM2ClientParameters>& cls) {
    // The fields come from the library's own table rather than from a list here, and the call
    // passes no help texts of its own for them.
    DefFields(cls, libvek::kToshibaParametersFields);
    DefJsonTextForms(cls, "ToshibaSQBM2Client.Parameters");
}

void BindSolution(nb::class_<ToshibaSQBM2ClientSolution>& cls) {
    cls.def_prop_ro("value", [](const ToshibaSQBM2ClientSolution& s) { return s.value; });
    // The record's own values, without a copy; the array keeps the Python record alive.
    cls.def_prop_ro("result", [](nb::pointer_and_handle<ToshibaSQBM2ClientSolution> self) {
        // The view lies over the vector's own memory, so writing s.result[0] = 1.0 in Python
        // changes the record itself. It stays valid only while the vector keeps its buffer, so
        // nothing may resize result once an array has been handed out.
        return WritableView(self.p->result.data(), self.p->result.size(), self.h);
    }, nb::sig("def result(self) -> numpy.ndarray[dtype=float64]"));
    // The explicit reference return type matters: a lambda without it would return a copy, and a
    // change made through solution.param would be lost. reference_internal also keeps the solution
    // alive while Python holds the parameters.
    cls.def_prop_ro("param", [](ToshibaSQBM2ClientSolution& s) -> ToshibaSQBM2ClientParameters& { return s.param; },
                    nb::rv_policy::reference_internal);
    cls.def_prop_ro("count", [](const ToshibaSQBM2ClientSolution& s) { return s.count; });
    DefJsonTextForms(cls, "ToshibaSQBM2Client.Solution");
}

// The second template argument makes the Python class a subclass of Solution, so value, result,
// param and count are inherited and only the additional fields are bound here.
void BindResult(nb::class_<ToshibaSQBM2ClientResult, ToshibaSQBM2ClientSolution>& cls) {
    cls.def_prop_ro("id", [](const ToshibaSQBM2ClientResult& r) { return r.id; });
    // The helper takes milliseconds and this duration counts seconds, hence the factor: a count of
    // 0.25 becomes 250.0 and Python gets a timedelta of a quarter of a second. The same holds for
    // wait below.
    cls.def_prop_ro("time", [](const ToshibaSQBM2ClientResult& r) { return MillisecondsToTimedelta(r.time.count() * 1000.0); },
                    nb::sig("def time(self) -> datetime.timedelta"));
    cls.def_prop_ro("wait", [](const ToshibaSQBM2ClientResult& r) { return MillisecondsToTimedelta(r.wait.count() * 1000.0); },
                    nb::sig("def wait(self) -> datetime.timedelta"));
    cls.def_prop_ro("message", [](const ToshibaSQBM2ClientResult& r) { return r.message; });
    cls.def_prop_ro("runs", [](const ToshibaSQBM2ClientResult& r) { return r.runs; });
    // New copies at every access: Python never changes the stored answer through them.
    cls.def_prop_ro("others", [](const ToshibaSQBM2ClientResult& r) { return r.others; }, nb::rv_policy::move);
    DefJsonTextForms(cls, "ToshibaSQBM2Client.Result");
}

void BindClient(nb::class_<ToshibaSQBM2Client, libvek::OrvaneClientBase>& cls) {
    DefServiceClientConstructors(cls);

    // The version call is passed as a lambda because the clients name that method differently;
    // here it is GetVersion.
    DefServiceConnection(cls, [](const ToshibaSQBM2Client& c) { return c.GetVersion(); }, client_docs::kClientServiceVersionDoc);
    DefProperty(cls, "compression", &ToshibaSQBM2Client::compression, client_docs::kClientCompressionDoc);
    DefProperty(cls, "objective_format", &ToshibaSQBM2Client::objective_format, client_docs::kClientObjectiveFormatDoc);
    DefProperty(cls, "solver", &ToshibaSQBM2Client::solver);
    DefProperty(cls, "write_request_data", &ToshibaSQBM2Client::write_request_data, client_docs::kClientWriteRequestDataDoc);
    DefProperty(cls, "write_response_data", &ToshibaSQBM2Client::write_response_data, client_docs::kClientWriteResponseDataDoc);
    // Python must get the client's own parameters, not a copy, or client.parameters.x = 1 would
    // change an object that the next request never reads. There is no setter, so assigning a whole
    // new Parameters object raises AttributeError.
    cls.def_prop_ro("parameters", [](ToshibaSQBM2Client& c) -> ToshibaSQBM2ClientParameters& { return c.parameters; },
                    nb::rv_policy::reference_internal, Doc(client_docs::kClientParametersDoc));
    cls.def_prop_ro("acceptable_degrees", [](const ToshibaSQBM2Client& c) { return c.GetAcceptableDegrees(); },
                    Doc(client_docs::kClientAcceptableDegreesDoc));
    cls.def("health_check", [](const ToshibaSQBM2Client& c) { return c.HealthCheck(); });

    // The result class is given as text, so it has to follow the module and class names used at
    // registration. The two callables split the work: one sends the request and returns an answer,
    // the other is the dry run.
    DefSolveOverloads(
        cls, "orvane.ToshibaSQBM2Client.Result",
        [](const ToshibaSQBM2Client& c, const libvek::Poly& objective, const libvek::ConstraintList& constraints) {
            return c.Solve(objective, constraints, false);
        },
        [](const ToshibaSQBM2Client& c, const libvek::Poly& objective, const libvek::ConstraintList& constraints) {
            // Nothing is returned, so the dry run has no Result to hand to Python.
            c.DryRun(objective, constraints, false);
        },
        {client_docs::kSolveObjectiveDoc, client_docs::kSolveObjectiveDryRunDoc, client_docs::kSolveConstraintDoc,
         client_docs::kSolveObjectiveConstraintDoc});
    DefJsonTextForms(cls, "ToshibaSQBM2Client");
}

}  // namespace

void BindToshibaSQBM2Client(nb::module_& m) {
    // The class object comes first because it is the scope of the nested ones: Parameters,
    // Solution, Result and Solver become attributes of it. nanobind also needs OrvaneClientBase to
    // be registered before this line runs, since it looks up the base class at once.
    nb::class_<ToshibaSQBM2Client, libvek::OrvaneClientBase> client(
        m, "ToshibaSQBM2Client", "Client for TOSHIBA SQBM+, a solver that runs the Simulated Bifurcation Machine algorithm.");
    nb::class_<ToshibaSQBM2ClientParameters> parameters(client, "Parameters", "Parameters that the client sends with every request.");
    nb::class_<ToshibaSQBM2ClientSolution> solution(client, "Solution");
    // Solution has to be registered above this line, because nanobind refuses a class whose C++
    // base it does not know yet.
    nb::class_<ToshibaSQBM2ClientResult, ToshibaSQBM2ClientSolution> result(client, "Result", "Raw response that the solver returned.");
    nb::enum_<ToshibaSQBM2ClientSolver> solver(client, "Solver");

    BindParameters(parameters);
    BindSolution(solution);
    BindResult(result);
    solver.value("Qubo", ToshibaSQBM2ClientSolver::Qubo)
        .value("Qplib", ToshibaSQBM2ClientSolver::Qplib)
        .value("Pubo", ToshibaSQBM2ClientSolver::Pubo);
    DefEnumTextForms(solver);
    BindClient(client);
}

}  // namespace orvane
