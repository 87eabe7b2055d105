// The Python face of the Hitachi client: `HitachiClient` with its nested classes `Parameters`
// (with `Outputs` and `TemperatureParameters`) and `Result` (with its own `Result`).
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "client/client_docs.hpp"
#include "client/property_binding.hpp"
#include "client/service_client_init.hpp"
#include "client/solve_overloads.hpp"
#include "client/text_forms.hpp"
#include "docstring.hpp"
#include "libvek/client/hitachi/client.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {

namespace {

using libvek::HitachiClient;
using libvek::HitachiClientParameters;
using libvek::HitachiClientParametersOutputs;
using libvek::HitachiClientParametersTemperature;
using libvek::HitachiClientResult;
using libvek::HitachiClientResultResult;

// The summary that the `type` property shows; the Python type name is passed separately where the
// property is defined.
const nb::docstring kTypeDoc{.summary = "Type of the CMOS annealing machine: 3, 4 or 5."};

// Turns one configuration into a new list of `(x, y, value)` tuples. The cast makes the third
// element a Python int, as the signature of `spins` declares.
nb::list SpinList(const std::vector<libvek::HitachiSpin>& spins) {
    nb::list list;
    for (const auto& [x, y, value] : spins) list.append(nb::make_tuple(x, y, static_cast<int>(value)));
    return list;
}

// Binds the two nested records first and then the record that contains them. Most properties come
// from the library's field tables; `type`, `outputs` and `parameters` are written out because they
// need a conversion or a reference.
void BindParameterRecords(nb::class_<HitachiClientParameters>& parameters, nb::class_<HitachiClientParametersOutputs>& outputs,
                          nb::class_<HitachiClientParametersTemperature>& temperature) {
    using Outputs = HitachiClientParametersOutputs;
    using Temperature = HitachiClientParametersTemperature;
    DefFields(outputs, libvek::kHitachiOutputsFields);
    DefJsonTextForms(outputs, "HitachiClient.Parameters.Outputs");
    DefFields(temperature, libvek::kHitachiTemperatureFields);
    // The text forms name the record after the request member it becomes.
    DefJsonTextForms(temperature, "HitachiClient.Parameters.Parameters");

    // The machine type is an enum in C++ but a plain int in Python, so both accessors convert.
    // With 4, the setter reads the number 4, passes the check and stores the enumerator of that
    // value, which the getter returns as 4.
    parameters.def_prop_rw(
        "type", [](const HitachiClientParameters& p) { return static_cast<std::int32_t>(p.type); },
        [](HitachiClientParameters& p, nb::handle value) {
            std::optional<std::int32_t> number;
            // `FromPython` fills an optional, for which None is a valid input, so None is turned
            // away first; otherwise `*number` would read an empty optional. `next_overload` makes
            // nanobind raise TypeError, as there is no other overload.
            if (value.is_none() || !FromPython(value, number)) throw nb::next_overload();
            libvek::HitachiMachineOf(*number);  // refuses every other machine type
            // The assignment comes after both checks, so a refused value leaves the former type in
            // place.
            p.type = static_cast<HitachiClientParameters::Type>(*number);
        },
        nb::arg("value").none(), Doc(kTypeDoc, "int"));
    DefFields(parameters, libvek::kHitachiParametersFields);
    // Python receives the nested record itself and not a copy, so setting a field of `p.outputs`
    // changes `p`. `reference_internal` keeps `p` alive while the nested object is in use.
    parameters.def_prop_ro("outputs", [](HitachiClientParameters& p) -> Outputs& { return p.outputs; },
                           nb::rv_policy::reference_internal);
    // The same holds for the temperature record. The property is named `parameters`, although its
    // Python class is `TemperatureParameters`.
    parameters.def_prop_ro("parameters", [](HitachiClientParameters& p) -> Temperature& { return p.parameters; },
                           nb::rv_policy::reference_internal);
    DefJsonTextForms(parameters, "HitachiClient.Parameters");
}

// `inner` holds the solution data and `outer` the status, message and job id around it. The
// explicit signatures describe getters whose C++ return types tell Python too little, such as a
// bare list or object.
void BindResultRecords(nb::class_<HitachiClientResult>& outer, nb::class_<HitachiClientResultResult>& inner) {
    using Energies = nb::ndarray<nb::numpy, const double, nb::ndim<1>>;
    inner.def_prop_ro("execution_time",
                      [](const HitachiClientResultResult& r) { return NanosecondsToTimedelta(r.execution_time.count()); },
                      nb::sig("def execution_time(self) -> datetime.timedelta"));
    // A read-only view of the record's own energies, which keeps the record alive.
    inner.def_prop_ro("energies", [](nb::handle self) {
        // The getter takes the raw handle because the array needs the Python object as its owner.
        // The record is then reached by a cast to a reference, so the array points into the record
        // and not into a copy.
        const auto& r = nb::cast<const HitachiClientResultResult&>(self);
        // An empty vector may have a null data pointer, so an empty array points here instead. The
        // variable is static because the array outlives this call.
        static const double kNoData = 0.0;
        const std::size_t shape[1] = {r.energies.size()};
        return Energies(r.energies.empty() ? &kNoData : r.energies.data(), 1, shape, self);
    }, nb::sig("def energies(self) -> numpy.ndarray[dtype=float64, writable=False]"));
    inner.def_prop_ro("spins", [](const HitachiClientResultResult& r) {
        nb::list configurations;
        // The outer list has one entry for each configuration, in the order of the record. Both
        // levels are new lists, so edits in Python do not reach the stored answer.
        for (const auto& spins : r.spins) configurations.append(SpinList(spins));
        return configurations;
    }, nb::sig("def spins(self) -> list[list[tuple[int, int, int]]]"));
    inner.def_prop_ro("averaged_energy", [](const HitachiClientResultResult& r) { return r.averaged_energy; });
    // The return type is written out because the two branches return different types, None and a
    // list.
    inner.def_prop_ro("averaged_spins", [](const HitachiClientResultResult& r) -> nb::object {
        if (!r.averaged_spins) return nb::none();
        nb::list list;
        // The cast to double gives a Python float, since an average need not be a whole number,
        // unlike the values in `spins`.
        for (const auto& [x, y, value] : *r.averaged_spins) list.append(nb::make_tuple(x, y, static_cast<double>(value)));
        return list;
    }, nb::sig("def averaged_spins(self) -> list[tuple[int, int, float]] | None"));
    DefJsonTextForms(inner, "HitachiClient.Result.Result");

    outer.def_prop_ro("status", [](const HitachiClientResult& r) { return r.status; });
    outer.def_prop_ro("message", [](const HitachiClientResult& r) { return r.message; });
    outer.def_prop_ro("job_id", [](const HitachiClientResult& r) { return r.job_id; });
    // A copy at every access: Python never changes a stored answer.
    outer.def_prop_ro("result", [](const HitachiClientResult& r) { return r.result; }, nb::rv_policy::move);
    DefJsonTextForms(outer, "HitachiClient.Result");
}

}  // namespace

// Registers the six Python types before it adds members to them. An enclosing class has to exist
// before its nested ones, and `OrvaneClientBase` must be registered before this function is
// called.
void BindHitachiClient(nb::module_& m) {
    auto client = nb::class_<HitachiClient, libvek::OrvaneClientBase>(
        m, "HitachiClient",
        "Client for Hitachi Annealing Cloud Web, a CMOS annealing machine whose variables sit on a King's graph. Orvane "
        "embeds the model into that graph before it sends the request.");
    auto parameters = nb::class_<HitachiClientParameters>(client, "Parameters", client_docs::kClientParametersDoc.summary.c_str());
    auto outputs = nb::class_<HitachiClientParametersOutputs>(parameters, "Outputs");
    auto temperature = nb::class_<HitachiClientParametersTemperature>(parameters, "TemperatureParameters");
    auto result = nb::class_<HitachiClientResult>(client, "Result", "Raw response that the solver returned.");
    auto inner_result = nb::class_<HitachiClientResultResult>(result, "Result");

    // The constructors come from a helper for service clients, unlike those of `GurobiClient`,
    // which takes a library path.
    DefServiceClientConstructors(client);

    BindParameterRecords(parameters, outputs, temperature);
    BindResultRecords(result, inner_result);

    // The version is a constant of the class, so the getter ignores its instance and makes a
    // string of the constant.
    DefServiceConnection(client, [](const HitachiClient&) { return std::string(HitachiClient::kApiVersion); },
                         client_docs::kClientApiVersionDoc);
    DefProperty(client, "write_request_data", &HitachiClient::write_request_data, client_docs::kClientWriteRequestDataDoc);
    DefProperty(client, "write_response_data", &HitachiClient::write_response_data, client_docs::kClientWriteResponseDataDoc);
    // Python edits the client's own parameters through this reference. The property has no setter,
    // so the whole record cannot be assigned.
    client.def_prop_ro("parameters", [](HitachiClient& c) -> HitachiClientParameters& { return c.parameters; },
                       nb::rv_policy::reference_internal, Doc(client_docs::kClientParametersDoc));

    // These overloads take an objective alone, a Poly or a Matrix, and neither callable has a
    // place for constraints. The first returns the result; the second performs the dry run and
    // returns nothing.
    DefObjectiveSolveOverloads(
        client, ObjectiveClasses::PolyOrMatrix, "HitachiClient.Result",
        [](const HitachiClient& self, const libvek::Poly& objective) { return self.Solve(objective, false); },
        [](const HitachiClient& self, const libvek::Poly& objective) { self.DryRun(objective, false); });

    // The graph is requested from the client at each access, and nothing is cached in the binding.
    client.def_prop_ro("graph", [](const HitachiClient& c) { return c.GetGraph(); });
    DefJsonTextForms(client, "HitachiClient");
    // The degrees belong to the class and not to one client; the unused instance argument is there
    // because a property getter receives `self`.
    client.def_prop_ro("acceptable_degrees", [](const HitachiClient&) { return HitachiClient::GetAcceptableDegrees(); },
                       Doc(client_docs::kClientAcceptableDegreesDoc));
}

}  // namespace orvane
