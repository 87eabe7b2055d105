// `GurobiClient` with its nested classes `Parameters`, `Result` and
// `Result.OptimizationStatusCode`: constructors, attributes, the direct `solve` (or dry run) and
// `tune` of a Poly or Matrix with constraints, and the text forms.
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include "bindings.hpp"
#include "client/client_docs.hpp"
#include "client/gurobi/bindings.hpp"
#include "client/objective_arg.hpp"
#include "client/property_binding.hpp"
#include "client/solve_overloads.hpp"
#include "client/text_forms.hpp"
#include "constraint/constraint_operand.hpp"
#include "docstring.hpp"
#include "libvek/client/gurobi/client.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::GurobiClient;
using libvek::GurobiClientParameters;
using libvek::GurobiClientResult;
using libvek::Poly;

// The two literals join without a separator, so the space that ends the first one keeps the words
// apart in the docstring.
constexpr const char* kClientDoc =
    "Client for the Gurobi Optimizer, a mathematical programming solver. It loads the Gurobi library of the machine "
    "and runs it in this process, so it sends no request over the network.";

// Fills in the already registered Python class. Overloads of one name are tried in the order of
// their registration.
void BindClientMembers(nb::class_<GurobiClient, libvek::OrvaneClientBase>& cls) {
    namespace docs = client_docs;
    cls.def(nb::init<>())
        .def(
            "__init__",
            [](GurobiClient* self, std::string library_path) {
                // nanobind hands `__init__` raw storage, so the client has to be constructed in
                // place before its `library_path` can be set.
                new (self) GurobiClient();
                try {
                    self->library_path.Set(std::move(library_path));
                } catch (...) {
                    // If `Set` throws, nanobind does not count the instance as initialized and
                    // will not destroy it, so the finished client is destroyed here before the
                    // exception goes on to Python.
                    self->~GurobiClient();
                    throw;
                }
            },
            "library_path"_a);
    DefProperty(cls, "library_path", &GurobiClient::library_path);
    DefProperty(cls, "write_request_data", &GurobiClient::write_request_data, docs::kClientWriteRequestDataDoc);
    DefProperty(cls, "write_response_data", &GurobiClient::write_response_data, docs::kClientWriteResponseDataDoc);
    // The explicit reference return type and `reference_internal` give Python the client's own
    // record, not a copy: `client.parameters.x = v` changes what the client holds, and the
    // record's Python object keeps the client alive.
    cls.def_prop_ro(
           "parameters", [](GurobiClient& self) -> GurobiClientParameters& { return self.parameters; },
           nb::rv_policy::reference_internal, Doc(docs::kClientParametersDoc))
        .def_prop_ro("version", &GurobiClient::Version)
        .def_prop_ro(
            "acceptable_degrees", [](const GurobiClient&) { return GurobiClient::acceptable_degrees; },
            Doc(docs::kClientAcceptableDegreesDoc));

    // The first callable returns the solver's result, the second returns nothing, which is why a
    // real run and a dry run are passed separately.
    DefSolveOverloads(
        cls, "orvane.GurobiClient.Result",
        [](const GurobiClient& self, const Poly& objective, const libvek::ConstraintList& constraints) {
            return self.Solve(objective, constraints, false);
        },
        [](const GurobiClient& self, const Poly& objective, const libvek::ConstraintList& constraints) {
            self.DryRun(objective, constraints, false);
        },
        {docs::kSolveObjectiveDoc, docs::kSolveObjectiveDryRunDoc, docs::kSolveConstraintDoc, docs::kSolveObjectiveConstraintDoc});

    cls.def(
           "tune",
           [](const GurobiClient& self, const ObjectiveOperand& objective) {
               // The temporary `ClientObjective` lives until the end of the full expression, so
               // what `poly()` refers to stays valid for the whole of `Tune`. Binding that
               // reference in a statement of its own would lose this.
               self.Tune(ClientObjective(objective).poly(), false);
           },
           "objective"_a)
        .def(
            "tune",
            [](const GurobiClient& self, const ConstraintOperand& constraint) {
                // With constraints alone, a default-constructed Poly takes the place of the
                // objective.
                self.Tune(Poly(), ClientConstraints(constraint).list(), false);
            },
            "constraint"_a)
        .def(
            "tune",
            [](const GurobiClient& self, const ObjectiveOperand& objective, const ConstraintOperand& constraint) {
                self.Tune(ClientObjective(objective).poly(), ClientConstraints(constraint).list(), false);
            },
            "objective"_a, "constraint"_a);
    DefJsonTextForms(cls, "GurobiClient");
}

}  // namespace

// `OrvaneClientBase` must be registered with nanobind before this runs, since a derived class
// cannot be registered without its base.
void BindGurobiClient(nb::module_& m) {
    auto client = nb::class_<GurobiClient, libvek::OrvaneClientBase>(m, "GurobiClient", kClientDoc);
    auto parameters = nb::class_<GurobiClientParameters>(client, "Parameters", "Parameters that the client sends with every request.");
    auto result = nb::class_<GurobiClientResult>(client, "Result", "Raw response that the solver returned.");
    auto status = nb::enum_<gurobi::OptimizationStatusCode>(result, "OptimizationStatusCode");
    BindGurobiParameters(parameters);
    // Members are added after the four Python types exist, so the enum that the `status` property
    // returns is registered by then.
    BindGurobiResult(result, status);
    BindClientMembers(client);
}

}  // namespace orvane
