// `GurobiClient` with its nested classes `Parameters`, `Result` and
// `Result.OptimizationStatusCode`: constructors, attributes, the direct `solve` (or dry run) and
// `tune` of a Poly or Matrix with constraints, and the text forms.
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include "bindings.hpp"
#include "client/client_docs.hpp"
#include "client/dry_run_arg.hpp"
#include "client/gurobi_bindings.hpp"
#include "client/property_binding.hpp"
#include "client/text_forms.hpp"
#include "constraint_operand.hpp"
#include "docstring.hpp"
#include "libvek/client/gurobi/gurobi_client.hpp"
#include "libvek/runtime/logging.hpp"
#include "matrix.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::GurobiClient;
using libvek::GurobiClientParameters;
using libvek::GurobiClientResult;
using libvek::Poly;

using ObjectiveArg = std::variant<const Poly*, const Matrix*>;

// Adjacent literals are joined as they stand; the first therefore ends in a space.
constexpr const char* kClientDoc =
    "Client for the Gurobi Optimizer, a mathematical programming solver. It loads the Gurobi library of the machine "
    "and runs it in this process, so it sends no request over the network.";

// The objective as a Poly: the Python object's own, or a Matrix turned into one in `storage`.
// A Matrix whose variables do not start at id 0 leaves unused columns below its first id.
const Poly& ObjectiveOf(const ObjectiveArg& objective, std::optional<Poly>& storage) {
    // The variant holds a pointer, and `get_if` returns a pointer to that, hence the double
    // dereference. The Poly is used in place and `storage` stays empty.
    if (const auto* poly = std::get_if<const Poly*>(&objective)) return **poly;
    const Matrix& matrix = *std::get<const Matrix*>(objective);
    // The warning does not stop the call. A matrix with `first_id` 3, for example, is still
    // converted, with ids 0 to 2 below its first variable.
    if (matrix.first_id != 0) libvek::Warn("the first variable id in the matrix is not 0, which may cause an inefficiency in the solver.");
    // `emplace` returns a reference to the Poly inside `storage`, so the caller has to keep
    // `storage` alive for as long as it uses the result.
    return storage.emplace(matrix.ToPoly());
}

// The constraints as a list: the ConstraintList itself, or a new list of the one Constraint.
const libvek::GurobiConstraints& ConstraintsOf(const ConstraintOperand& constraint, libvek::ConstraintList& storage) {
    // An existing list is passed on by reference and `storage` is left untouched, so no second
    // list is built for it.
    if (const auto* list = std::get_if<const libvek::ConstraintList*>(&constraint)) return **list;
    // `std::get` throws `std::bad_variant_access` for an alternative other than the single
    // Constraint, so a further kind of operand would need its own branch before this line.
    storage = libvek::ConstraintList{std::get<std::shared_ptr<libvek::Constraint>>(constraint)};
    return storage;
}

// Adds constructors, properties and the `solve` and `tune` overloads to the registered class.
// Positional calls pick an overload by the types of the arguments, keyword calls also by the names
// `objective` and `constraint`.
void BindClientMembers(nb::class_<GurobiClient, libvek::OrvaneClientBase>& cls) {
    namespace docs = client_docs;
    cls.def(nb::init<>())
        .def(
            "__init__",
            [](GurobiClient* self, std::string library_path) {
                // Construction in place comes first because nanobind passes uninitialized memory;
                // assigning a member before it would act on an object that does not exist yet.
                new (self) GurobiClient();
                try {
                    self->library_path.Set(std::move(library_path));
                } catch (...) {
                    // The constructor has finished by now but nanobind has not marked the instance
                    // as ready, so nothing else would release the client's members after a refused
                    // path.
                    self->~GurobiClient();
                    throw;
                }
            },
            "library_path"_a);
    DefProperty(cls, "library_path", &GurobiClient::library_path);
    DefProperty(cls, "write_request_data", &GurobiClient::write_request_data, docs::kClientWriteRequestDataDoc);
    DefProperty(cls, "write_response_data", &GurobiClient::write_response_data, docs::kClientWriteResponseDataDoc);
    // Without the written return type the lambda would return a copy, and changes made through
    // `client.parameters` would be lost. There is no setter, so the record can be edited but not
    // replaced from Python.
    cls.def_prop_ro(
           "parameters", [](GurobiClient& self) -> GurobiClientParameters& { return self.parameters; },
           nb::rv_policy::reference_internal, Doc(docs::kClientParametersDoc))
        .def_prop_ro("version", &GurobiClient::Version)
        .def_prop_ro(
            "acceptable_degrees", [](const GurobiClient&) { return GurobiClient::acceptable_degrees; },
            Doc(docs::kClientAcceptableDegreesDoc));

    using False = DryRunFlag<false>;
    using True = DryRunFlag<true>;
    // The flag is part of the overload's type, because a real run returns a result and a dry run
    // returns None. The first three overloads default `dry_run` to False; the last three have no
    // default, so a call that leaves the flag out resolves to a real run.
    cls.def(
           "solve",
           [](const GurobiClient& self, ObjectiveArg objective, False) {
               // `storage` is a local of the lambda, so a Poly converted from a Matrix lives until
               // `Solve` has returned and its result has been built. The `objective` variant
               // itself holds just a pointer to an object that Python owns.
               std::optional<Poly> storage;
               return self.Solve(ObjectiveOf(objective, storage), false);
           },
           "objective"_a, "dry_run"_a = false, Doc(docs::kSolveObjectiveDoc))
        .def(
            "solve",
            [](const GurobiClient& self, ConstraintOperand constraint, False) {
                libvek::ConstraintList storage;
                // A default-constructed Poly fills the objective's place; as a temporary it lives
                // until the call ends.
                return self.Solve(Poly(), ConstraintsOf(constraint, storage), false);
            },
            "constraint"_a, "dry_run"_a = false, Doc(docs::kSolveConstraintDoc))
        .def(
            "solve",
            [](const GurobiClient& self, ObjectiveArg objective, ConstraintOperand constraint, False) {
                std::optional<Poly> poly_storage;
                libvek::ConstraintList list_storage;
                // A separate statement makes the conversion of the objective, with its possible
                // warning, happen before the constraints are prepared. Inside one argument list
                // C++ leaves that order open.
                const Poly& poly = ObjectiveOf(objective, poly_storage);
                return self.Solve(poly, ConstraintsOf(constraint, list_storage), false);
            },
            "objective"_a, "constraint"_a, "dry_run"_a = false, Doc(docs::kSolveObjectiveConstraintDoc))
        .def(
            "solve",
            [](const GurobiClient& self, ObjectiveArg objective, True) {
                std::optional<Poly> storage;
                self.DryRun(ObjectiveOf(objective, storage));
            },
            "objective"_a, "dry_run"_a, Doc(docs::kSolveObjectiveDryRunDoc))
        .def(
            "solve",
            [](const GurobiClient& self, ConstraintOperand constraint, True) {
                libvek::ConstraintList storage;
                // Nothing is returned, so Python receives None from a dry run.
                self.DryRun(Poly(), ConstraintsOf(constraint, storage), false);
            },
            "constraint"_a, "dry_run"_a, Doc(docs::kSolveConstraintDoc))
        .def(
            "solve",
            [](const GurobiClient& self, ObjectiveArg objective, ConstraintOperand constraint, True) {
                std::optional<Poly> poly_storage;
                libvek::ConstraintList list_storage;
                // Both storages are declared before the references into them and so outlive the
                // `DryRun` call below.
                const Poly& poly = ObjectiveOf(objective, poly_storage);
                self.DryRun(poly, ConstraintsOf(constraint, list_storage), false);
            },
            "objective"_a, "constraint"_a, "dry_run"_a, Doc(docs::kSolveObjectiveConstraintDoc));

    // `tune` takes the same three shapes of model as `solve`, but has no `dry_run` argument and
    // returns None.
    cls.def(
           "tune",
           [](const GurobiClient& self, ObjectiveArg objective) {
               std::optional<Poly> storage;
               self.Tune(ObjectiveOf(objective, storage), false);
           },
           "objective"_a)
        .def(
            "tune",
            [](const GurobiClient& self, ConstraintOperand constraint) {
                libvek::ConstraintList storage;
                // The empty `storage` is filled just for a single Constraint; a ConstraintList
                // from Python goes straight through.
                self.Tune(Poly(), ConstraintsOf(constraint, storage), false);
            },
            "constraint"_a)
        .def(
            "tune",
            [](const GurobiClient& self, ObjectiveArg objective, ConstraintOperand constraint) {
                std::optional<Poly> poly_storage;
                libvek::ConstraintList list_storage;
                // As in `solve`, the objective is settled first and may refer to `poly_storage`,
                // which must not be moved into a narrower scope.
                const Poly& poly = ObjectiveOf(objective, poly_storage);
                self.Tune(poly, ConstraintsOf(constraint, list_storage), false);
            },
            "objective"_a, "constraint"_a);
    DefJsonTextForms(cls, "GurobiClient");
}

}  // namespace

// Creates the types from the outside in, because each nested class needs its enclosing class as
// its scope. The base class `OrvaneClientBase` must already be registered.
void BindGurobiClient(nb::module_& m) {
    auto client = nb::class_<GurobiClient, libvek::OrvaneClientBase>(m, "GurobiClient", kClientDoc);
    auto parameters = nb::class_<GurobiClientParameters>(client, "Parameters", "Parameters that the client sends with every request.");
    auto result = nb::class_<GurobiClientResult>(client, "Result", "Raw response that the solver returned.");
    auto status = nb::enum_<gurobi::OptimizationStatusCode>(result, "OptimizationStatusCode");
    // From here on the types are filled with members. `status` goes along with `result` because
    // its enumerators are added there too.
    BindGurobiParameters(parameters);
    BindGurobiResult(result, status);
    BindClientMembers(client);
}

}  // namespace orvane
