// `FujitsuDA4Client` and `FujitsuDA3cClient`: the Python classes of the Digital Annealer clients,
// their nested record views, the job status enum and the parameters class.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "client/client_docs.hpp"
#include "client/objective_arg.hpp"
#include "client/property_binding.hpp"
#include "client/service_client_init.hpp"
#include "client/solve_overloads.hpp"
#include "client/text_forms.hpp"
#include "constraint/constraint_operand.hpp"
#include "docstring.hpp"
#include "libvek/client/fujitsu/client.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {

namespace {

using libvek::FujitsuDA3cClient;
using libvek::FujitsuDA4Client;
using libvek::FujitsuDA4ClientCommonError;
using libvek::FujitsuDA4ClientJobStatusEnum;
using libvek::FujitsuDA4ClientJobStatusInfo;
using libvek::FujitsuDA4ClientParameters;
using libvek::FujitsuDA4ClientProgress;
using libvek::FujitsuDA4ClientQuboSolution;
using libvek::FujitsuDA4ClientQuboSolutionList;
using libvek::FujitsuDA4ClientResult;
using libvek::FujitsuDA4ClientSolverTiming;
using libvek::Poly;

// Exposes the Digital Annealer clients to Python, with their result records, job status enum and
// parameters nested in the DA4 class. The conversion helpers at the top carry durations and
// integers between Python and C++, and the record and parameter bindings build on them. Record
// properties either convert a value on each read or return a view into the C++ object that keeps
// its owner alive. The DA4 class is registered first and receives the whole interface; the DA3c
// class derives from it and adds only its own constructors.
constexpr const char* kStartTimeFormat = "%Y-%m-%dT%H:%M:%S%z";

// --- value conversions ---------------------------------------------------------------------------

// A duration of `count` units as a timedelta, days, seconds and microseconds each truncated
// toward zero. A duration beyond timedelta's range (or not finite) is an OverflowError.
nb::object ToTimedelta(double count, double units_per_second) {
    // The count is split from the largest unit down, each step working on what the last one left.
    // For 90061.5 seconds this gives 1 day, a rest of 3661.5, then 3661 seconds and 500000
    // microseconds. A negative count gives parts that are negative or zero, which timedelta
    // normalizes itself.
    const double units_per_day = 86400.0 * units_per_second;
    const double days = std::trunc(count / units_per_day);
    // This has to come before the casts to long, which are undefined for NaN, infinity and values
    // out of range. The limit is the largest day count of timedelta; a value just past its
    // negative end still passes and is refused by timedelta itself.
    if (!std::isfinite(count) || std::abs(days) > 999999999.0) {
        PyErr_SetString(PyExc_OverflowError, "the duration is out of the range of datetime.timedelta");
        throw nb::python_error();
    }
    const double rest = count - days * units_per_day;
    const double seconds = std::trunc(rest / units_per_second);
    // The factor turns the remaining units into microseconds. With milliseconds, 1500 at 1000
    // units per second leaves 500 after one second, and 500 * 1000 gives 500000.
    const double microseconds = std::trunc((rest - seconds * units_per_second) * (1e6 / units_per_second));
    return nb::module_::import_("datetime").attr("timedelta")(
        "days"_a = static_cast<long>(days), "seconds"_a = static_cast<long>(seconds), "microseconds"_a = static_cast<long>(microseconds));
}

template <class Rep, class Period>
nb::object ToTimedelta(std::chrono::duration<Rep, Period> duration) {
    // Period is the length of one unit in seconds as a fraction, so its inverse is the number of
    // units per second: 1000 for milliseconds, 1/60 for minutes.
    return ToTimedelta(static_cast<double>(duration.count()), static_cast<double>(Period::den) / static_cast<double>(Period::num));
}

// nb::python_error picks up the error that is currently set, so PyErr_SetString must run first.
// The noreturn mark lets callers use this in the middle of a check without a return after it.
[[noreturn]] void RaisePython(PyObject* type, const char* text) {
    PyErr_SetString(type, text);
    throw nb::python_error();
}

// An integer parameter from Python: None, or an int (a bool or an object with an index
// conversion too) within 64 signed bits. Floats and texts are refused.
bool IntegerFromPython(nb::handle value, std::optional<std::int64_t>& out) {
    // None is a successful conversion to an empty value and must be handled before the index
    // conversion, which it does not support.
    if (value.is_none()) {
        out.reset();
        return true;
    }
    long long x = 0;
    // A false result means that the value has the wrong kind; `out` is then unchanged, and the
    // property setters turn it into a refused argument.
    if (!IndexFromPython(value, x)) return false;
    out = x;
    return true;
}

// time_limit_sec from Python: an int within 32 bits, None, a timedelta (its whole seconds, cut
// toward zero) or a float (cut toward zero). A float that is not a number or infinite cannot
// stand for seconds: ValueError and OverflowError, as int() raises them.
bool TimeLimitFromPython(nb::handle value, std::optional<std::chrono::seconds>& out) {
    PyObject* object = value.ptr();
    if (value.is_none()) {
        out.reset();
        return true;
    }
    // Floats are taken before the integer path, because that path refuses them. Subclasses of
    // float, such as NumPy's float64, come through here too.
    if (PyFloat_Check(object)) {
        const double x = PyFloat_AsDouble(object);
        if (std::isnan(x)) RaisePython(PyExc_ValueError, "cannot convert float NaN to integer");
        if (std::isinf(x)) RaisePython(PyExc_OverflowError, "cannot convert float infinity to integer");
        // Every float beyond the range of a count of seconds lies outside the accepted range too.
        const double limit = 9.2e18;
        // Casting a double outside the 64-bit range is undefined, so the value is clamped to a
        // bound just below 2^63 first. Thus 2.9 becomes 2, -2.7 becomes -2, and 1e30 becomes
        // 9.2e18 seconds.
        out = std::chrono::seconds(static_cast<std::int64_t>(std::clamp(std::trunc(x), -limit, limit)));
        return true;
    }
    if (IsTimedelta(value)) {
        const auto days = nb::cast<std::int64_t>(value.attr("days"));
        const auto seconds = nb::cast<std::int64_t>(value.attr("seconds"));
        const auto microseconds = nb::cast<std::int64_t>(value.attr("microseconds"));
        // The longest timedelta has about 8.6e19 microseconds, more than 64 bits can hold, hence
        // the 128-bit sum.
        const __int128 total = (static_cast<__int128>(days) * 86400 + seconds) * 1000000 + microseconds;
        // Python stores -1.5 seconds as -1 day, 86398 seconds and 500000 microseconds. Dividing
        // the joint total of -1500000 gives -1, whereas dropping the microseconds on their own
        // would give -2.
        out = std::chrono::seconds(static_cast<std::int64_t>(total / 1000000));
        return true;
    }
    std::optional<std::int64_t> count;
    // None has already returned above, so `count` holds a value whenever the conversion succeeds
    // and may be dereferenced. An int beyond 32 bits is reported as not converted, without an
    // error of its own.
    if (!IntegerFromPython(value, count) || *count < std::numeric_limits<std::int32_t>::min() ||
        *count > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    out = std::chrono::seconds(*count);
    return true;
}

// Reading gives a timedelta even when the limit was set as an int or a float: 90000 seconds come
// back as 1 day and 3600 seconds.
nb::object TimeLimitToPython(const std::optional<std::chrono::seconds>& value) {
    if (!value) return nb::none();
    const std::int64_t s = value->count();
    const std::int64_t days = s / 86400;
    return nb::module_::import_("datetime").attr("timedelta")("days"_a = days, "seconds"_a = s - days * 86400);
}

// The views of a vector's elements, each keeping the record that holds the vector alive.
template <class T>
nb::list ElementViews(const std::vector<T>& elements, nb::handle owner) {
    instances::ReserveRoom(elements.size(), elements.size());
    nb::list views;
    // The views point at the vector's own elements and copy nothing. Keeping the owner alive is
    // not enough if the vector reallocates, so it must not grow or shrink while Python holds views
    // of it.
    for (const T& element : elements) views.append(nb::cast(&element, nb::rv_policy::reference_internal, owner));
    return views;
}

// --- record views --------------------------------------------------------------------------------

void BindRecords(nb::class_<FujitsuDA4Client, libvek::OrvaneClientBase>& client) {
    // The classes are created inside the client class, so Python reaches them as
    // FujitsuDA4Client.Progress and so on. They are all registered before any property is added,
    // so the properties below can refer to them in any order.
    nb::class_<FujitsuDA4ClientProgress> progress(client, "Progress");
    nb::class_<FujitsuDA4ClientQuboSolution> solution(client, "QuboSolution");
    nb::class_<FujitsuDA4ClientSolverTiming> timing(client, "SolverTiming");
    nb::class_<FujitsuDA4ClientQuboSolutionList> solution_list(client, "QuboSolutionList");
    nb::enum_<FujitsuDA4ClientJobStatusEnum> status(client, "JobStatus");
    nb::class_<FujitsuDA4ClientResult> result(client, "Result", "Raw response that the solver returned.");
    // This is a second name for the same class object, not a subclass, so isinstance gives the
    // same answer under both names.
    client.attr("QuboResponse") = client.attr("Result");
    nb::class_<FujitsuDA4ClientCommonError> common_error(client, "CommonError");
    nb::class_<FujitsuDA4ClientJobStatusInfo> job_info(client, "JobStatusInfo");

    // The time getter returns a generic Python object, so its signature is spelled out to keep the
    // timedelta type in the stubs. The getters with plain C++ types need no such text.
    progress.def_prop_ro("energy", [](const FujitsuDA4ClientProgress& p) { return p.energy; })
        .def_prop_ro("penalty_energy", [](const FujitsuDA4ClientProgress& p) { return p.penalty_energy; })
        .def_prop_ro("time", [](const FujitsuDA4ClientProgress& p) { return ToTimedelta(p.time); },
                     nb::for_getter(nb::sig("def time(self) -> datetime.timedelta")));
    DefJsonTextForms(progress, "FujitsuDA4Client.Progress");

    solution.def_prop_ro("energy", [](const FujitsuDA4ClientQuboSolution& s) { return s.energy; })
        .def_prop_ro("penalty_energy", [](const FujitsuDA4ClientQuboSolution& s) { return s.penalty_energy; })
        .def_prop_ro("frequency", [](const FujitsuDA4ClientQuboSolution& s) { return s.frequency; })
        .def_prop_ro(
            "configuration",
            [](const FujitsuDA4ClientQuboSolution& s) {
                // A new dict is built on each read, so changes that Python makes to it do not
                // reach the record. Code that reads many bits should keep the dict instead of
                // fetching it for each one.
                nb::dict configuration;
                for (const auto& [name, bit] : s.configuration) configuration[nb::str(name.data(), name.size())] = nb::bool_(bit);
                return configuration;
            },
            nb::for_getter(nb::sig("def configuration(self) -> dict[str, bool]")));
    DefJsonTextForms(solution, "FujitsuDA4Client.QuboSolution");

    timing.def_prop_ro("solve_time", [](const FujitsuDA4ClientSolverTiming& t) { return ToTimedelta(t.solve_time); },
                       nb::for_getter(nb::sig("def solve_time(self) -> datetime.timedelta")))
        .def_prop_ro("total_elapsed_time", [](const FujitsuDA4ClientSolverTiming& t) { return ToTimedelta(t.total_elapsed_time); },
                     nb::for_getter(nb::sig("def total_elapsed_time(self) -> datetime.timedelta")));
    DefJsonTextForms(timing, "FujitsuDA4Client.SolverTiming");

    // nb::find looks up the Python object that already wraps this list, and the element views need
    // it as their owner. Each read returns a new Python list, but its items refer to the same C++
    // elements. The timing is returned as a pointer under reference_internal for the same reason.
    solution_list
        .def_prop_ro(
            "progress",
            [](const FujitsuDA4ClientQuboSolutionList& list) { return ElementViews(list.progress, nb::find(&list)); },
            nb::for_getter(nb::sig("def progress(self) -> list[orvane.FujitsuDA4Client.Progress]")))
        .def_prop_ro("result_status", [](const FujitsuDA4ClientQuboSolutionList& list) { return list.result_status; })
        .def_prop_ro(
            "solutions",
            [](const FujitsuDA4ClientQuboSolutionList& list) { return ElementViews(list.solutions, nb::find(&list)); },
            nb::for_getter(nb::sig("def solutions(self) -> list[orvane.FujitsuDA4Client.QuboSolution]")))
        .def_prop_ro("timing", [](const FujitsuDA4ClientQuboSolutionList& list) { return &list.timing; },
                     nb::rv_policy::reference_internal);
    DefJsonTextForms(solution_list, "FujitsuDA4Client.QuboSolutionList");

    // The members come from the enum's name table, so a status added there appears in Python
    // without a change here. The names are passed as C strings and must end in a null.
    for (const auto& [name, member] : libvek::EnumNames<FujitsuDA4ClientJobStatusEnum>::members) status.value(name.data(), member);
    status.def("__str__", [](FujitsuDA4ClientJobStatusEnum value) { return fmt::format("{}", value); })
        .def("__repr__", [](FujitsuDA4ClientJobStatusEnum value) { return fmt::format("{:r}", value); });

    // Returning a pointer with reference_internal gives a view that keeps the result alive, so a
    // large solution list is not copied on each read. Status and message are small and returned by
    // value.
    result.def_prop_ro("qubo_solution", [](const FujitsuDA4ClientResult& r) { return &r.qubo_solution; }, nb::rv_policy::reference_internal)
        .def_prop_ro("status", [](const FujitsuDA4ClientResult& r) { return r.status; })
        .def_prop_ro("message", [](const FujitsuDA4ClientResult& r) { return r.message; });
    DefJsonTextForms(result, "FujitsuDA4Client.Result");

    // str shows the flat error object; repr and the pretty form wrap it under "error".
    common_error.def_prop_ro("code", [](const FujitsuDA4ClientCommonError& e) { return e.error.code; })
        .def_prop_ro("title", [](const FujitsuDA4ClientCommonError& e) { return e.error.title; })
        .def_prop_ro("message", [](const FujitsuDA4ClientCommonError& e) { return e.error.message; })
        .def("__str__", [](const FujitsuDA4ClientCommonError& e) { return fmt::format("{}", e.error); })
        .def("__repr__", [](const FujitsuDA4ClientCommonError& e) { return fmt::format("FujitsuDA4Client.CommonError({})", e); })
        .def(
            "_repr_pretty_",
            [](const FujitsuDA4ClientCommonError& e, nb::handle printer, bool cycle) {
                ReprPrettyJson(printer, cycle, fmt::format("{:p}", e), 4, "FujitsuDA4Client.CommonError");
            },
            "p"_a, "cycle"_a);

    // The job's start time stays a text in the record and is parsed each time the property is
    // read, so a malformed text raises only on that read and not when the job list arrives.
    job_info.def_prop_ro("job_id", [](const FujitsuDA4ClientJobStatusInfo& j) { return j.job_id; })
        .def_prop_ro("job_status", [](const FujitsuDA4ClientJobStatusInfo& j) { return j.job_status; })
        .def_prop_ro(
            "start_time",
            [](const FujitsuDA4ClientJobStatusInfo& j) {
                // The format ends in %z, so the text must carry a UTC offset and the resulting
                // datetime is timezone-aware. strptime raises ValueError for a text that does not
                // match, for instance one with fractional seconds.
                return nb::module_::import_("datetime").attr("datetime").attr("strptime")(j.start_time, kStartTimeFormat);
            },
            nb::for_getter(nb::sig("def start_time(self) -> datetime.datetime")));
    DefJsonTextForms(job_info, "FujitsuDA4Client.JobStatusInfo");
}

// --- parameters ----------------------------------------------------------------------------------

// The time limit as seconds or a timedelta, target_energy as nanobind's float, the ranged integers
// as ints.
template <class Field>
void DefFujitsuParameter(nb::class_<FujitsuDA4ClientParameters>& parameters, const Field& field) {
    using P = FujitsuDA4ClientParameters;
    using T = typename Field::value_type;
    // The accessors below run long after this function has returned, so they capture the field by
    // value and not through the reference parameter.
    const char* name = field.name.data();
    // The C++ type of the field's value decides at compile time how the property converts, so the
    // fields need no list of special names here.
    if constexpr (std::is_same_v<T, std::optional<std::chrono::seconds>>) {
        parameters.def_prop_rw(
            name, [field](const P& p) { return TimeLimitToPython(field.Get(p)); },
            [field](P& p, nb::handle value) {
                // The raw handle is taken because no single C++ type covers int, float, timedelta
                // and None. Conversion goes into a local first, so a refused value leaves the
                // parameters untouched; next_overload then ends in a TypeError, as the setter has
                // no other overload.
                std::optional<std::chrono::seconds> seconds;
                if (!TimeLimitFromPython(value, seconds)) throw nb::next_overload();
                field.Set(p, seconds);
            },
            nb::arg("value").none(), nb::for_getter(nb::sig("def time_limit_sec(self) -> datetime.timedelta | None")),
            nb::for_setter(nb::sig("def time_limit_sec(self, value: int | datetime.timedelta | None, /) -> None")));
    } else if constexpr (std::is_same_v<T, std::optional<double>>) {
        // nanobind's own conversion suffices here, and it accepts an int where a float is
        // expected. The none() mark is what lets None through to clear the value.
        parameters.def_prop_rw(
            name, [field](const P& p) { return field.Get(p); },
            [field](P& p, std::optional<double> value) { field.Set(p, value); }, nb::arg("value").none());
    } else {
        // A field of another type stops the build here instead of being bound with the wrong
        // conversion.
        static_assert(std::is_same_v<T, std::optional<std::int64_t>>);
        parameters.def_prop_rw(
            name, [field](const P& p) { return field.Get(p); },
            [field](P& p, nb::handle value) {
                // The handle goes through IntegerFromPython so that objects with an index
                // conversion are accepted and floats are refused. Any limit narrower than 64 bits
                // is left to the field's Set.
                std::optional<std::int64_t> converted;
                if (!IntegerFromPython(value, converted)) throw nb::next_overload();
                field.Set(p, converted);
            },
            nb::arg("value").none(), nb::for_getter(nb::sig(fmt::format("def {}(self) -> int | None", name).c_str())),
            nb::for_setter(nb::sig(fmt::format("def {}(self, value: int | None, /) -> None", name).c_str())));
    }
}

void BindParameters(nb::class_<FujitsuDA4Client, libvek::OrvaneClientBase>& client) {
    nb::class_<FujitsuDA4ClientParameters> parameters(client, "Parameters", "Parameters that the client sends with every request.");
    // Adds one property for each entry of the field table, so a new parameter of a supported type
    // needs no further binding code.
    libvek::ForEachField(libvek::kFujitsuParametersFields, [&](const auto& field) { DefFujitsuParameter(parameters, field); });
    DefJsonTextForms(parameters, "FujitsuDA4Client.Parameters");
}

// --- client --------------------------------------------------------------------------------------

template <class Client, class... Options>
void DefConstructors(nb::class_<Client, Options...>& cls) {
    // The overload without arguments comes first and so handles a bare call, although the second
    // overload has defaults for all its arguments too.
    cls.def(nb::init<>())
        .def(
            "__init__",
            [](Client* self, const std::string& token, const std::optional<std::string>& type_id, const std::string& url,
               const std::optional<std::string>& proxy) {
                // nanobind has allocated the instance already, so the client is constructed in
                // that memory. It must be of the type Client and not a base, because the memory
                // and the later destructor call belong to that type.
                auto* client = new (self) Client();
                try {
                    client->token.Set(token);
                    client->type_id.Set(type_id);
                    // An empty url is not set, so the one that the default constructor of this
                    // client type chose stays in force.
                    if (!url.empty()) client->url.Set(url);
                    client->proxy.Set(proxy);
                } catch (...) {
                    // If a setter throws, the object is already constructed but __init__ has not
                    // succeeded, so nanobind does not yet treat it as live. Its destructor is
                    // called here by hand, or what its members own would leak.
                    client->~Client();
                    throw;
                }
            },
            "token"_a = "", "type_id"_a.none() = nb::none(), "url"_a = "", "proxy"_a.none() = nb::none());
}

// `solve`: the six overloads of the service clients, each with the job-loop keywords after dry_run
// (bools, though a dry run ignores them).
void BindSolve(nb::class_<FujitsuDA4Client, libvek::OrvaneClientBase>& client) {
    namespace docs = client_docs;
    // The keyword text only describes the signature, while the arg objects beside it set the real
    // defaults. Both must change together, and their order must match the trailing bool parameters
    // of the two lambdas.
    DefSolveOverloads(
        client, "orvane.FujitsuDA4Client.Result",
        [](const FujitsuDA4Client& self, const Poly& objective, const libvek::ConstraintList& constraints, bool retry_after_delete,
           bool delete_after_solve) { return self.Solve(objective, constraints, false, retry_after_delete, delete_after_solve); },
        [](const FujitsuDA4Client& self, const Poly& objective, const libvek::ConstraintList& constraints, bool, bool) {
            self.DryRun(objective, constraints, false);
        },
        {docs::kJobSolveObjectiveDoc, docs::kJobSolveObjectiveDryRunDoc, docs::kJobSolveConstraintDoc,
         docs::kJobSolveObjectiveConstraintDoc},
        SolveKeywords<bool, bool>{"retry_after_delete: bool = True, delete_after_solve: bool = True",
                                  {"retry_after_delete"_a = true, "delete_after_solve"_a = true}});
}

void BindClient(nb::class_<FujitsuDA4Client, libvek::OrvaneClientBase>& client) {
    namespace docs = client_docs;
    // The API version is copied into a std::string, so the Python value does not depend on the
    // client's lifetime.
    DefServiceConnection(client, [](const FujitsuDA4Client& self) { return std::string(self.api_version); },
                         docs::kClientApiVersionDoc);
    DefProperty(client, "type_id", &FujitsuDA4Client::type_id);
    DefProperty(client, "write_request_data", &FujitsuDA4Client::write_request_data, docs::kClientWriteRequestDataDoc);
    DefProperty(client, "write_response_data", &FujitsuDA4Client::write_response_data, docs::kClientWriteResponseDataDoc);
    DefProperty(client, "set_penalty_binary_polynomial", &FujitsuDA4Client::set_penalty_binary_polynomial);
    DefProperty(client, "set_one_way_one_hot_groups", &FujitsuDA4Client::set_one_way_one_hot_groups);
    DefProperty(client, "set_two_way_one_hot_groups", &FujitsuDA4Client::set_two_way_one_hot_groups);
    DefProperty(client, "set_inequalities", &FujitsuDA4Client::set_inequalities);
    // `parameters` is a view into the client, so client.parameters.time_limit_sec = 10 changes
    // what the client itself holds; a copy would lose the assignment. The async_solve overloads
    // fill in what the caller omits: no constraints for an objective alone, a default polynomial
    // for a constraint alone. The temporary ClientConstraints lives until AsyncSolve returns,
    // which keeps its list valid for the call.
    client
        .def_prop_ro("parameters", [](FujitsuDA4Client& self) { return &self.parameters; }, nb::rv_policy::reference_internal,
                     Doc(docs::kClientParametersDoc))
        .def_prop_ro("acceptable_degrees", [](const FujitsuDA4Client& self) { return self.GetAcceptableDegrees(); },
                     Doc(docs::kClientAcceptableDegreesDoc))
        .def("health_check", [](const FujitsuDA4Client& self) { return self.HealthCheck(); })
        .def("get_jobs", [](const FujitsuDA4Client& self) { return self.GetJobs(); })
        .def("get_job_result", [](const FujitsuDA4Client& self, const std::string& job_id) { return self.GetJobResult(job_id); }, "job_id"_a)
        .def("delete_job_result", [](const FujitsuDA4Client& self, const std::string& job_id) { return self.DeleteJobResult(job_id); },
             "job_id"_a)
        .def("cancel_job", [](const FujitsuDA4Client& self, const std::string& job_id) { return self.CancelJob(job_id); }, "job_id"_a)
        .def("async_solve", [](const FujitsuDA4Client& self, const Poly& objective) { return self.AsyncSolve(objective, {}, false); },
             "objective"_a)
        .def(
            "async_solve",
            [](const FujitsuDA4Client& self, const ConstraintOperand& constraint) {
                return self.AsyncSolve(Poly(), ClientConstraints(constraint).list(), false);
            },
            "constraint"_a)
        .def(
            "async_solve",
            [](const FujitsuDA4Client& self, const Poly& objective, const ConstraintOperand& constraint) {
                return self.AsyncSolve(objective, ClientConstraints(constraint).list(), false);
            },
            "objective"_a, "constraint"_a);
    BindSolve(client);

    // The text forms name the object's own class (FujitsuDA4Client or FujitsuDA3cClient).
    client.def("__str__", [](const FujitsuDA4Client& self) { return fmt::format("{}", self); })
        .def("__repr__",
             [](nb::pointer_and_handle<FujitsuDA4Client> self) {
                 // The C++ type here is the base class even for a DA3c object, so the name is read
                 // from the Python type. That is why both the pointer and the handle are needed,
                 // and a subclass written in Python shows its own name too.
                 return fmt::format("{}({})", nb::cast<std::string>(self.h.type().attr("__name__")), *self.p);
             })
        .def(
            "_repr_pretty_",
            [](nb::pointer_and_handle<FujitsuDA4Client> self, nb::handle printer, bool cycle) {
                ReprPrettyJson(printer, cycle, fmt::format("{:p}", *self.p), 4, nb::cast<std::string>(self.h.type().attr("__name__")));
            },
            "p"_a, "cycle"_a);
}

}  // namespace

// Order matters in here: nanobind needs a base class to be registered before a class derived from
// it, so OrvaneClientBase must be bound before this call and DA4 before DA3c.
void BindFujitsuDA4Client(nb::module_& m) {
    nb::class_<FujitsuDA4Client, libvek::OrvaneClientBase> client(
        m, "FujitsuDA4Client",
        "Client for the Fujitsu Digital Annealer DA4 solver. It takes a job asynchronously, so the client polls the service until "
        "the job ends.");
    // The nested types are registered before the methods that return them, so the client's
    // interface never refers to a record that Python does not know yet.
    BindRecords(client);
    BindParameters(client);
    DefConstructors(client);
    BindClient(client);

    nb::class_<FujitsuDA3cClient, FujitsuDA4Client> da3c(
        m, "FujitsuDA3cClient",
        "Client for the Fujitsu Digital Annealer DA3c solver. It has the same interface as :class:`~orvane.FujitsuDA4Client` and it "
        "reaches another endpoint.");
    // The inherited __init__ would construct a FujitsuDA4Client in the memory of a DA3c object, so
    // the constructors are bound again for the derived type. The properties, solve and the text
    // forms are inherited through the Python base class.
    DefConstructors(da3c);
}

}  // namespace orvane
