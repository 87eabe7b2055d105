// The Python face of the D-Wave clients: `DWaveSamplerClient` (with `Parameters` and
// `AnswerMode`), `LeapHybridSamplerClient` and `LeapHybridCQMSamplerClient` (each with
// `Parameters`). The three share one surface; the order of registration is the order in which
// the overloads of `__init__` and `solve` are tried.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "client/client_docs.hpp"
#include "client/dwave/client.hpp"
#include "client/property_binding.hpp"
#include "client/service_client_init.hpp"
#include "client/solve_overloads.hpp"
#include "client/text_forms.hpp"
#include "docstring.hpp"
#include "integer_args.hpp"
#include "overloaded.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {

namespace {

using libvek::DWaveInitialState;
using libvek::DWaveSamplerClientAnswerMode;
using libvek::DWaveSamplerClientParameters;
using libvek::DWaveSchedule;
using libvek::dwave::kLeapHybridLabelField;
using libvek::dwave::kLeapHybridTimeLimitField;
using libvek::dwave::LeapHybridParameters;

// The D-Wave client classes are assembled from shared templates. A Bind function creates the
// client class and its nested Parameters, fills in the parameter properties, then adds
// constructors, attributes, solve and the text forms. QPU parameters come from a field table:
// DefParameter makes a property of each entry, and ParameterValue of its type converts the value
// both ways. The hybrid clients share a hand-written pair, label and time_limit. Setters convert
// into a local value and store it only on success; a refusal throws next_overload.
const nb::docstring kMicrosecondsGetterDoc{.summary = "The value in microseconds. Fractional values are preserved."};
const nb::docstring kMicrosecondsSetterDoc{
    .summary = "A value in microseconds, or a `datetime.timedelta`. Note that `datetime.timedelta` cannot represent a "
               "fraction of a microsecond."};
const nb::docstring kTimeLimitSetterDoc{.summary = "A value in seconds, or a `datetime.timedelta`."};

// --- parameter values ------------------------------------------------------------------------

// A number as float() takes it from a number (never from a str); not None.
bool LoadFloat(nb::handle object, double& out) {
    // None is turned away first because an optional has a place for it: a load that succeeded with
    // number empty would make the dereference below undefined.
    std::optional<double> number;
    if (object.is_none() || !FromPython(object, number)) return false;
    out = *number;
    return true;
}

// These types pass PySequence_Check, so without this test b"12" would load as the numbers 49 and
// 50.
bool IsText(nb::handle object) {
    return PyUnicode_Check(object.ptr()) || PyBytes_Check(object.ptr()) || PyByteArray_Check(object.ptr());
}

// Calls `each` on every item of a sequence (not a text); false when the object is none or an
// item is refused.
template <class F>
bool LoadSequence(nb::handle object, F&& each) {
    // PySequence_Fast would take any iterable; the check before it keeps out sets, dicts and
    // generators, whose order or single use does not suit a list of values.
    if (IsText(object) || !PySequence_Check(object.ptr())) return false;
    PyObject* fast = PySequence_Fast(object.ptr(), "");
    if (fast == nullptr) {
        // The Python error is cleared because refusal is reported by the return value; a pending
        // error would surface later in an unrelated call.
        PyErr_Clear();
        return false;
    }
    // PySequence_Fast returns a new reference, to the list or tuple itself or to a new list. held
    // releases it on every way out, an exception from each included; the items are borrowed from
    // it.
    const nb::object held = nb::steal(fast);
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast);
    PyObject** items = PySequence_Fast_ITEMS(fast);
    // A refusal ends the loop at once and leaves whatever each has stored so far, so callers must
    // discard their output when this returns false.
    for (Py_ssize_t i = 0; i < size; ++i)
        if (!each(nb::handle(items[i]))) return false;
    return true;
}

// The whole microseconds of a timedelta. Counted in 128 bits: the microseconds of the longest
// timedelta (almost 10^9 days) overflow 64.
double TimedeltaMicroseconds(nb::handle delta) {
    const __int128 days = nb::cast<std::int64_t>(delta.attr("days"));
    const __int128 seconds = nb::cast<std::int64_t>(delta.attr("seconds"));
    const __int128 microseconds = nb::cast<std::int64_t>(delta.attr("microseconds"));
    // Python keeps seconds and microseconds non-negative and puts the sign in days, so the plain
    // sum is right for negative spans too: minus one microsecond is days -1, seconds 86399,
    // microseconds 999999, and (-86400 + 86399) * 1000000 + 999999 = -1. The double is exact up to
    // 2^53 microseconds, about 285 years.
    return static_cast<double>((days * 86400 + seconds) * 1000000 + microseconds);
}

// How one parameter type is shown to and read from Python.
template <class T>
struct ParameterValue;

template <>
struct ParameterValue<std::vector<double>> {
    // shown becomes the type in the getter's signature and taken the one in the setter's. They are
    // only text, so a change to what FromPython accepts must be repeated here by hand.
    static constexpr const char* shown = "list[float] | None";
    static constexpr const char* taken = "collections.abc.Sequence[float] | None";
    // The list is a copy: appending to it in Python does not reach the parameter, which changes
    // only when a whole list is assigned.
    static nb::object ToPython(const std::vector<double>& values) {
        nb::list list;
        for (double x : values) list.append(nb::float_(x));
        return list;
    }
    // Items are added to out without clearing it, so the caller must pass an empty vector.
    static bool FromPython(nb::handle object, std::vector<double>& out) {
        return LoadSequence(object, [&](nb::handle item) {
            double x = 0.0;
            if (!LoadFloat(item, x)) return false;
            out.push_back(x);
            return true;
        });
    }
};

template <>
struct ParameterValue<DWaveSchedule> {
    static constexpr const char* shown = "list[tuple[float, float]] | None";
    static constexpr const char* taken = "collections.abc.Sequence[tuple[float, float]] | None";
    static nb::object ToPython(const DWaveSchedule& points) {
        nb::list list;
        for (const auto& [time, level] : points) list.append(nb::make_tuple(nb::float_(time), nb::float_(level)));
        return list;
    }
    static bool FromPython(nb::handle object, DWaveSchedule& out) {
        return LoadSequence(object, [&](nb::handle item) {
            std::vector<double> pair;
            // Each point goes through the loader for number lists, so [0, 1] is taken as well as
            // (0, 1). The length is checked afterwards: (0, 1, 2) loads three numbers and is then
            // refused.
            if (!ParameterValue<std::vector<double>>::FromPython(item, pair) || pair.size() != 2) return false;
            out.emplace_back(pair[0], pair[1]);
            return true;
        });
    }
};

// The three QPU times, in microseconds.
template <>
struct ParameterValue<double> {
    static constexpr const char* shown = "float | None";
    static constexpr const char* taken = "float | datetime.timedelta | None";
    static nb::object ToPython(double microseconds) { return nb::float_(microseconds); }
    // A timedelta is converted to the unit and a number is taken to be in it already:
    // timedelta(milliseconds=1) gives 1000.0, and 20.5 stays 20.5 with its fraction.
    static bool FromPython(nb::handle object, double& out) {
        if (IsTimedelta(object)) {
            out = TimedeltaMicroseconds(object);
            return true;
        }
        return LoadFloat(object, out);
    }
};

template <>
struct ParameterValue<DWaveSamplerClientAnswerMode> {
    static constexpr const char* shown = "DWaveSamplerClient.AnswerMode | None";
    static constexpr const char* taken = "typing.Literal['histogram', 'raw'] | DWaveSamplerClient.AnswerMode | None";
    static nb::object ToPython(DWaveSamplerClientAnswerMode mode) { return nb::cast(mode); }
    // The orvane:: prefix is needed: inside the struct the bare name finds this member first, and
    // the call would recurse without end. The same holds for the bool and str forms below.
    static bool FromPython(nb::handle object, DWaveSamplerClientAnswerMode& out) { return orvane::FromPython(object, out); }
};

template <>
struct ParameterValue<bool> {
    static constexpr const char* shown = "bool | None";
    static constexpr const char* taken = "bool | None";
    static nb::object ToPython(bool flag) { return nb::bool_(flag); }
    static bool FromPython(nb::handle object, bool& out) { return orvane::FromPython(object, out); }
};

template <>
struct ParameterValue<DWaveInitialState> {
    static constexpr const char* shown = "dict[int, int] | None";
    static constexpr const char* taken = "collections.abc.Mapping[int, int] | None";
    static nb::object ToPython(const DWaveInitialState& state) {
        nb::dict dict;
        for (const auto& [qubit, value] : state) dict[nb::int_(qubit)] = nb::int_(value);
        return dict;
    }
    // Any Mapping is accepted, not just dict, but a list of pairs is not. Both key and value must
    // load as 32-bit integers, and one bad entry refuses the whole mapping.
    static bool FromPython(nb::handle object, DWaveInitialState& out) {
        const nb::object mapping = nb::module_::import_("collections.abc").attr("Mapping");
        if (!nb::isinstance(object, mapping)) return false;
        for (nb::handle item : object.attr("items")()) {
            const auto key = LoadInt32(nb::handle(PyTuple_GetItem(item.ptr(), 0)).ptr(), true);
            const auto value = LoadInt32(nb::handle(PyTuple_GetItem(item.ptr(), 1)).ptr(), true);
            if (!key || !value) return false;
            out.emplace(*key, *value);  // a repeated key keeps its first value
        }
        return true;
    }
};

template <>
struct ParameterValue<std::string> {
    static constexpr const char* shown = "str | None";
    static constexpr const char* taken = "str | None";
    // Qualified for the same reason as FromPython: the bare name would be this member.
    static nb::object ToPython(const std::string& text) { return orvane::ToPython(text); }
    static bool FromPython(nb::handle object, std::string& out) { return orvane::FromPython(object, out); }
};

template <>
struct ParameterValue<std::int32_t> {
    static constexpr const char* shown = "int | None";
    static constexpr const char* taken = "int | None";
    static nb::object ToPython(std::int32_t number) { return nb::int_(number); }
    static bool FromPython(nb::handle object, std::int32_t& out) {
        // LoadInt32 gives an empty optional for what it cannot load, and out is then left
        // untouched.
        const auto number = LoadInt32(object.ptr(), true);
        if (!number) return false;
        out = *number;
        return true;
    }
};

// A read-write property over an optional parameter: None unsets it; a value that is not of an
// accepted form leaves the overload (TypeError) and the parameter as it was. Every read makes a
// new Python object.
template <class Class, class T>
void DefParameter(nb::class_<Class>& cls, const libvek::Field<Class, std::optional<T>>& field,
                  const nb::docstring& getter_doc = {}, const nb::docstring& setter_doc = {}) {
    using Value = ParameterValue<T>;
    // The name is passed on as a C string, so the field's name must end in a zero byte; a slice of
    // a longer text would run on past its end.
    const char* name = field.name.data();
    // Both lambdas capture field by value because they live as long as the Python class, long
    // after this call has returned.
    cls.def_prop_rw(
        name,
        [field](const Class& self) -> nb::object {
            const std::optional<T>& value = field.Get(self);
            return value ? Value::ToPython(*value) : nb::none();
        },
        [field](Class& self, nb::handle value) {
            std::optional<T> converted;
            if (!value.is_none()) {
                // Loaders append and may give up halfway, so they work on a fresh T. For [1.0,
                // 2.0, None] the two numbers already read are dropped with loaded, and the stored
                // parameter never sees them.
                T loaded{};
                if (!Value::FromPython(value, loaded)) throw nb::next_overload();
                converted = std::move(loaded);
            }
            field.Set(self, std::move(converted));
        },
        nb::for_getter(nb::sig(fmt::format("def {}(self, /) -> {}", name, Value::shown).c_str())),
        nb::for_setter(nb::sig(fmt::format("def {}(self, value: {}, /) -> None", name, Value::taken).c_str())),
        nb::for_setter(nb::arg("value").none()), nb::for_getter(Doc(getter_doc)), nb::for_setter(Doc(setter_doc)));
}

// The match is by name, so a time that is renamed in the field table must be renamed here as well.
// Otherwise it would still convert as microseconds but lose its help texts and its place at the
// end.
bool IsMicrosecondsParameter(std::string_view name) {
    return name == "annealing_time" || name == "programming_thermalization" || name == "readout_thermalization";
}

// The parameters in their order, except the three times, which come last.
void DefDWaveParameters(nb::class_<DWaveSamplerClientParameters>& cls) {
    // Both passes walk the same table with opposite tests, so each field is registered exactly
    // once.
    libvek::ForEachField(libvek::kDWaveSamplerParameterFields, [&](const auto& field) {
        if (!IsMicrosecondsParameter(field.name)) DefParameter(cls, field);
    });
    libvek::ForEachField(libvek::kDWaveSamplerParameterFields, [&](const auto& field) {
        if (IsMicrosecondsParameter(field.name)) DefParameter(cls, field, kMicrosecondsGetterDoc, kMicrosecondsSetterDoc);
    });
}

// A timedelta of the seconds, each part truncated toward zero (so 2.3 gives 2 s 299999 us).
nb::object TimedeltaOfSeconds(double seconds) {
    // For 90061.5 seconds, days is 1, whole is 90061.5 - 86400 cut to 3661, and the rest of 0.5
    // gives 500000 microseconds. Negative input gives parts that are zero or negative, which
    // timedelta normalizes itself.
    const double days = std::trunc(seconds / 86400);
    const double whole = std::trunc(seconds - days * 86400);
    // In binary, 2.3 - 2 is slightly less than 0.3, so the product falls just short of 300000 and
    // is cut to 299999. The stored parameter keeps the full double; only the value shown to Python
    // loses the fraction.
    const double microseconds = std::trunc((seconds - days * 86400 - whole) * 1000000);
    return nb::module_::import_("datetime").attr("timedelta")(
        nb::arg("days") = static_cast<std::int32_t>(days), nb::arg("seconds") = static_cast<std::int64_t>(whole),
        nb::arg("microseconds") = static_cast<std::int64_t>(microseconds));
}

// `time_limit` from Python: an exact float, None or a timedelta first, then any number.
bool LoadSeconds(nb::handle object, std::optional<double>& out) {
    if (PyFloat_CheckExact(object.ptr())) {
        out = PyFloat_AS_DOUBLE(object.ptr());
    } else if (object.is_none()) {
        // None has to be caught before the last branch, since LoadFloat refuses it and the limit
        // could then not be unset.
        out.reset();
    } else if (IsTimedelta(object)) {
        // time_limit counts seconds, unlike the QPU times: a timedelta of 1500 milliseconds is
        // 1500000 microseconds and is stored as 1.5.
        out = TimedeltaMicroseconds(object) / 1000000;
    } else {
        double x = 0.0;
        if (!LoadFloat(object, x)) return false;
        out = x;
    }
    return true;
}

template <class Parameters>
void DefLeapParameters(nb::class_<Parameters>& cls) {
    // DefParameter would not fit time_limit: its form for double reads a timedelta as microseconds
    // and shows a float, while this property counts seconds and shows a timedelta.
    cls.def_prop_rw(
        "label", [](const Parameters& p) { return ToPython(kLeapHybridLabelField.Get(p)); },
        [](Parameters& p, nb::handle value) {
            std::optional<std::string> text;
            // Loading into an optional lets None through as an empty value, which unsets the
            // label.
            if (!FromPython(value, text)) throw nb::next_overload();
            kLeapHybridLabelField.Set(p, std::move(text));
        },
        nb::for_getter(nb::sig("def label(self, /) -> str | None")),
        nb::for_setter(nb::sig("def label(self, value: str | None, /) -> None")), nb::for_setter(nb::arg("value").none()));
    cls.def_prop_rw(
        "time_limit",
        [](const Parameters& p) -> nb::object {
            // An unset limit reads as None, so it stays distinct from a limit of zero, which reads
            // as an empty timedelta.
            const std::optional<double>& seconds = kLeapHybridTimeLimitField.Get(p);
            return seconds ? TimedeltaOfSeconds(*seconds) : nb::none();
        },
        [](Parameters& p, nb::handle value) {
            std::optional<double> seconds;
            if (!LoadSeconds(value, seconds)) throw nb::next_overload();
            kLeapHybridTimeLimitField.Set(p, seconds);
        },
        nb::for_getter(nb::sig("def time_limit(self, /) -> datetime.timedelta | None")),
        nb::for_setter(nb::sig("def time_limit(self, value: float | datetime.timedelta | None, /) -> None")),
        nb::for_setter(nb::arg("value").none()), nb::for_setter(Doc(kTimeLimitSetterDoc)));
}

// --- the shared client surface ---------------------------------------------------------------

template <class Client>
using ClientClass = nb::class_<Client, libvek::OrvaneClientBase>;

// A client attribute of the shared record, as a member of the client class itself.
template <class Client, class T, class Base>
libvek::Property<T> Client::*OwnMember(libvek::Property<T> Base::*pointer) {
    // The address of an inherited member has the type of the base that declares it. C++ converts
    // it implicitly to a member of the derived class, so no cast is needed and DefProperty gets a
    // member of the class being registered.
    return pointer;
}

// The nested class `Parameters` of a client class, registered before its members.
template <class Client>
nb::class_<typename Client::Parameters> ParametersClass(ClientClass<Client>& client) {
    // Passing client as the scope makes the class reachable as an attribute of the client class.
    // It has to exist before the parameters getter is registered, because nanobind writes the
    // Python type name into a signature only for a type it already knows.
    return nb::class_<typename Client::Parameters>(client, "Parameters", client_docs::kClientParametersDoc.summary.c_str());
}

template <class Client>
void DefParametersClass(nb::class_<typename Client::Parameters>& parameters, const std::string& client_name) {
    parameters.def(nb::init<>());
    // The qualified name is built from the client's, for instance
    // LeapHybridSamplerClient.Parameters.
    DefJsonTextForms(parameters, fmt::format("{}.Parameters", client_name));
}

// Constructors, attributes and metadata: rows 1 to 14 of the shared surface.
template <class Client>
void DefClientMembers(ClientClass<Client>& client) {
    using Parameters = typename Client::Parameters;
    // Overloads are tried in order, so a call without arguments ends here with the defaults of
    // Client(). The overload below would match it too, but would then call Set on token, solver
    // and proxy.
    client.def(nb::init<>());
    client.def(
        "__init__",
        [](Client* self, const std::string& token, const std::string& solver, const std::string& url,
           std::optional<std::string> proxy) {
            // nanobind hands __init__ raw storage, so the object must be constructed in place
            // before any member is set.
            new (self) Client();
            self->token.Set(token);
            self->solver.Set(solver);
            // An empty url leaves the one that Client() set; token, solver and proxy are set
            // exactly as given.
            if (!url.empty()) self->url.Set(url);
            self->proxy.Set(proxy);
        },
        "token"_a = "", "solver"_a = "", "url"_a = "", "proxy"_a.none() = nb::none());

    DefServiceConnection(client, [](const Client& c) { return c.Version(); }, client_docs::kClientServiceVersionDoc);
    DefProperty(client, "solver", OwnMember<Client>(&Client::solver));
    DefProperty(client, "compress_qpu_problem_data", OwnMember<Client>(&Client::compress_qpu_problem_data));
    DefProperty(client, "write_request_data", OwnMember<Client>(&Client::write_request_data),
                client_docs::kClientWriteRequestDataDoc);
    DefProperty(client, "write_response_data", OwnMember<Client>(&Client::write_response_data),
                client_docs::kClientWriteResponseDataDoc);
    // The getter returns a reference into the client, and reference_internal keeps the client
    // alive while Python holds it. With a copy, client.parameters.label = "a" would change the
    // copy and have no effect on later requests.
    client.def_prop_ro("parameters", [](Client& c) -> Parameters& { return c.parameters; },
                       nb::rv_policy::reference_internal, Doc(client_docs::kClientParametersDoc));
    // Each read calls SolverNames() again, as the next property does with Properties(); the
    // binding keeps no result.
    client.def_prop_ro("solver_names", [](const Client& c) { return c.SolverNames(); },
                       nb::sig("def solver_names(self) -> list[str]"));
    client.def_prop_ro("properties", [](const Client& c) { return c.Properties(); },
                       nb::sig("def properties(self) -> dict[str, typing.Any]"));
    // The instance is ignored: the degrees come from a static function, so they are the same for
    // every client of one class.
    client.def_prop_ro("acceptable_degrees", [](const Client&) { return Client::GetAcceptableDegrees(); },
                       Doc(client_docs::kClientAcceptableDegreesDoc));
}

// `solve` of the QPU and hybrid clients: sample (dry_run False) or write the request (True).
template <class Client>
void DefQuadraticSolve(ClientClass<Client>& client, ObjectiveClasses classes) {
    // The first lambda serves the real solve and passes on just the sample set of the record that
    // Sample returns. The second serves the dry run and returns nothing, which Python sees as
    // None.
    DefObjectiveSolveOverloads(
        client, classes, "dimod.sampleset.SampleSet",
        [](const Client& self, const libvek::Poly& objective) { return self.Sample(objective, false).sample_set; },
        [](const Client& self, const libvek::Poly& objective) { self.WriteRequest(objective, false); });
}

// `solve` of the CQM client. An objective alone is checked as a polynomial and sampled as a model
// without constraints; its signatures name the bare classes.
void DefCqmSolve(ClientClass<LeapHybridCQMSamplerClient>& client) {
    using Client = LeapHybridCQMSamplerClient;
    using libvek::ConstraintList;
    using libvek::Poly;
    namespace docs = client_docs;
    // The first Overloaded set samples and the second writes the request. Within each set the
    // number of arguments chooses the lambda, so an objective alone takes a different path from an
    // objective with constraints, even an empty list of them.
    DefSolveOverloads(
        client, "dimod.sampleset.SampleSet",
        Overloaded{[](const Client& self, const Poly& objective) { return self.SampleObjective(objective); },
                   [](const Client& self, const Poly& objective, const ConstraintList& constraints) {
                       return self.SampleCqm(objective, constraints, false).sample_set;
                   }},
        Overloaded{[](const Client& self, const Poly& objective) { self.WriteObjectiveRequest(objective); },
                   [](const Client& self, const Poly& objective, const ConstraintList& constraints) {
                       self.WriteRequest(objective, constraints, false);
                   }},
        {docs::kSolveObjectiveDoc, docs::kSolveObjectiveDryRunDoc, docs::kSolveConstraintDoc, docs::kSolveObjectiveConstraintDoc,
         ""});
}

}  // namespace

// The client class comes first because Parameters and AnswerMode are nested in it. BaseClient must
// already be registered, since nanobind needs the base of a class to be known when the class is
// created.
void BindDWaveSamplerClient(nb::module_& m) {
    constexpr const char* kName = "DWaveSamplerClient";
    auto client = ClientClass<DWaveSamplerClient>(m, kName);
    auto parameters = ParametersClass(client);
    // The answer mode property casts its value to this enum, so the enum has to be registered for
    // that read to work; it is done before the parameters are defined.
    nb::enum_<DWaveSamplerClientAnswerMode>(client, "AnswerMode")
        .value("histogram", DWaveSamplerClientAnswerMode::histogram)
        .value("raw", DWaveSamplerClientAnswerMode::raw)
        .def("__str__", [](DWaveSamplerClientAnswerMode mode) { return fmt::format("{}", mode); })
        .def("__repr__", [](DWaveSamplerClientAnswerMode mode) { return fmt::format("{:r}", mode); });
    DefDWaveParameters(parameters);
    DefParametersClass<DWaveSamplerClient>(parameters, kName);

    DefClientMembers(client);
    // This client takes a Poly objective and no Matrix, unlike the hybrid sampler below.
    DefQuadraticSolve(client, ObjectiveClasses::Poly);
    client.def_prop_ro("graph", [](const DWaveSamplerClient& c) { return c.GetGraph(); });
    DefJsonTextForms(client, kName);
}

// The steps follow those of the QPU client, with the label and time_limit pair in place of the
// field table and without AnswerMode or graph.
void BindLeapHybridSamplerClient(nb::module_& m) {
    constexpr const char* kName = "LeapHybridSamplerClient";
    auto client = ClientClass<LeapHybridSamplerClient>(m, kName);
    auto parameters = ParametersClass(client);
    DefLeapParameters(parameters);
    DefParametersClass<LeapHybridSamplerClient>(parameters, kName);

    DefClientMembers(client);
    // A Matrix is accepted as the objective here in addition to a Poly.
    DefQuadraticSolve(client, ObjectiveClasses::PolyOrMatrix);
    DefJsonTextForms(client, kName);
}

// The parameter properties are the same pair as for the other hybrid client, but on a separate
// Parameters class, because the template is instantiated for each client.
void BindLeapHybridCQMSamplerClient(nb::module_& m) {
    constexpr const char* kName = "LeapHybridCQMSamplerClient";
    auto client = ClientClass<LeapHybridCQMSamplerClient>(m, kName);
    auto parameters = ParametersClass(client);
    DefLeapParameters(parameters);
    DefParametersClass<LeapHybridCQMSamplerClient>(parameters, kName);

    DefClientMembers(client);
    // DefQuadraticSolve has no place for constraints, so this client gets its own set of solve
    // overloads.
    DefCqmSolve(client);
    DefJsonTextForms(client, kName);
}

}  // namespace orvane
