// What the client classes share: conversions between Python objects and the value types of client
// attributes; `BaseClient`, the Python base class of the built-in clients, the type variables used
// in the signatures of clients and results, and the translation of Ctrl-C during a service call;
// the IPython layout of client text forms; the Python enumeration `ObjectiveFormat` (the user's
// choice of the form in which a client sends the objective); and the shared help texts of the
// client classes, built in the order written here (the job records copy texts of the plain ones).
#include "client/property_binding.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "client/client_docs.hpp"
#include "client/text_forms.hpp"
#include "datetime_api.hpp"
#include "enum_names.hpp"
#include "libvek/client/client_base.hpp"
#include "libvek/client/objective_format.hpp"
#include "libvek/runtime/polling.hpp"

namespace nb = nanobind;

namespace orvane {

namespace {

// Carries attribute values between Python and C++ and holds the other parts that client classes
// share. The FromPython functions return false for an object they do not take, leaving the output
// untouched and no Python error set, and they throw for some values of an accepted type, such as a
// str without a UTF-8 form. For optional outputs, `None` clears the value, and ToPython turns an
// empty optional back into `None`. Durations pass through the datetime C API, which must be loaded
// before its macros are used. The help texts at the end are objects built at load time, in order.
constexpr const char* kBeyondTimedelta = "the duration is beyond the range of datetime.timedelta";

// Python's bool is a subclass of int, so PyLong_Check alone would accept `True` and a duration
// would silently become 1.
bool IsPlainNumber(PyObject* object) {
    return PyFloat_Check(object) || (PyLong_Check(object) && !PyBool_Check(object));
}

// An int within 32 bits, or an object with such an integer index value; not a float, not a bool.
bool Int32FromPython(nb::handle object, long long& out) {
    long long x = 0;
    // `True` also has an index value, so bool is turned away before the conversion.
    if (PyBool_Check(object.ptr()) || !IndexFromPython(object, x)) return false;
    // Both limits are inclusive: 2147483647 passes and 2147483648 is refused.
    if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max()) return false;
    out = x;
    return true;
}

// python_error captures the error that is currently set in the interpreter, so the error must be
// set before the throw.
[[noreturn]] void RaisePython(PyObject* type, const char* text) {
    PyErr_SetString(type, text);
    throw nb::python_error();
}

}  // namespace

// Accepts any object with `__index__`, which includes NumPy integers and also bool, so a caller
// that does not want bool must test for it first. An exception raised by `__index__` is cleared
// and counts as a mismatch.
bool IndexFromPython(nb::handle object, long long& out) {
    PyObject* p = object.ptr();
    if (PyFloat_Check(p) || !PyIndex_Check(p)) return false;
    nb::object index = nb::steal(PyNumber_Index(p));
    if (!index.is_valid()) {
        PyErr_Clear();
        return false;
    }
    int overflow = 0;
    // This variant reports an int beyond 64 bits through the flag and sets no Python error, so
    // nothing needs clearing before the return.
    const long long x = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) return false;
    out = x;
    return true;
}

// PyDelta_Check looks up the type in the datetime C API table, so the table is loaded first.
bool IsTimedelta(nb::handle object) {
    EnsureDateTimeApi();
    return PyDelta_Check(object.ptr());
}

// The argument must be a timedelta, because the macros read its fields without a check. Python
// keeps only the days negative: minus one millisecond is stored as -1 day, 86399 seconds and
// 999000 microseconds, and the sum gives -1000 microseconds, so -1. Working in double avoids
// integer overflow for large day counts.
double TimedeltaToMilliseconds(nb::handle delta) {
    EnsureDateTimeApi();
    PyObject* d = delta.ptr();
    const double days = PyDateTime_DELTA_GET_DAYS(d);
    const double seconds = PyDateTime_DELTA_GET_SECONDS(d);
    const double microseconds = PyDateTime_DELTA_GET_MICROSECONDS(d);
    return ((days * 86400 + seconds) * 1000000 + microseconds) / 1000;
}

// Splits the value by truncation toward zero, so the parts share one sign and anything below a
// microsecond is dropped. For -1.5 the parts are 0 days, 0 seconds and -1500 microseconds, which
// Python normalizes to -1 day, 86399 seconds and 998500 microseconds.
nb::object MillisecondsToTimedelta(double ms) {
    EnsureDateTimeApi();
    const double days = std::trunc(ms / 86400000);
    // Checked before any conversion to int, which would be undefined out of range (and for NaN).
    if (!(std::fabs(days) <= 999999999)) RaisePython(PyExc_OverflowError, kBeyondTimedelta);
    const double rest = ms - days * 86400000;
    const double seconds = std::trunc(rest / 1000);
    const double microseconds = std::trunc((rest - seconds * 1000) * 1000);
    PyObject* delta = PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(seconds), static_cast<int>(microseconds));
    // The range check above looks at whole days only. With -999999999 days and a negative rest,
    // normalization goes one day further and Python raises its own OverflowError here.
    if (delta == nullptr) nb::raise_python_error();
    return nb::steal(delta);
}

// A 64-bit count of nanoseconds spans at most 106751 whole days, so the casts to int fit without a
// range check. Nanoseconds below a microsecond are cut off: 1500000999 gives 1 second and 500000
// microseconds.
nb::object NanosecondsToTimedelta(std::int64_t ns) {
    EnsureDateTimeApi();
    constexpr std::int64_t kPerDay = 86400000000000;
    const std::int64_t rest = ns % kPerDay;
    PyObject* delta = PyDelta_FromDSU(static_cast<int>(ns / kPerDay), static_cast<int>(rest / 1000000000),
                                      static_cast<int>(rest % 1000000000 / 1000));
    if (delta == nullptr) nb::raise_python_error();
    return nb::steal(delta);
}

// The length is passed explicitly, so a text with embedded null characters is not cut short.
nb::object ToPython(const std::string& value) { return nb::str(value.data(), value.size()); }

nb::object ToPython(const std::optional<std::string>& value) { return value ? ToPython(*value) : nb::none(); }

nb::object ToPython(bool value) { return nb::bool_(value); }

nb::object ToPython(const std::optional<DurationMs>& value) {
    return value ? MillisecondsToTimedelta(value->count()) : nb::none();
}

nb::object ToPython(const std::optional<std::int32_t>& value) { return value ? nb::int_(*value) : nb::none(); }

nb::object ToPython(const std::optional<double>& value) { return value ? nb::float_(*value) : nb::none(); }

// Widening is exact, so Python shows the stored float: a value set as 0.1 reads back as about
// 0.10000000149.
nb::object ToPython(const std::optional<float>& value) { return value ? nb::float_(static_cast<double>(*value)) : nb::none(); }

nb::object ToPython(const std::optional<DurationSeconds>& value) {
    if (!value) return nb::none();
    // timedelta holds at most 999999999 days either way (NaN and infinities fail here too).
    if (!(std::fabs(value->count()) < 1e9 * 86400)) RaisePython(PyExc_OverflowError, kBeyondTimedelta);
    return MillisecondsToTimedelta(value->count() * 1000.0);
}

nb::object ToPython(const std::optional<bool>& value) { return value ? nb::bool_(*value) : nb::none(); }

nb::object ToPython(const std::optional<std::filesystem::path>& value) {
    if (!value) return nb::none();
    const std::string& text = value->native();
    // Decodes with Python's file system encoding and error handler, the counterpart of
    // PyUnicode_EncodeFSDefault in the setter. File names with bytes that do not decode therefore
    // survive a round trip.
    PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (decoded == nullptr) nb::raise_python_error();
    return nb::module_::import_("pathlib").attr("Path")(nb::steal(decoded));
}

bool FromPython(nb::handle object, std::string& out) {
    if (!PyUnicode_Check(object.ptr())) return false;
    // A str that has no UTF-8 form (a lone surrogate) raises Python's own UnicodeEncodeError.
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
    if (text == nullptr) nb::raise_python_error();
    // The buffer belongs to the Python string, so the bytes are copied out. The explicit size
    // keeps embedded null characters.
    out.assign(text, static_cast<std::size_t>(size));
    return true;
}

bool FromPython(nb::handle object, std::optional<std::string>& out) {
    if (object.is_none()) {
        out.reset();
        return true;
    }
    // The text goes into a local string first, so a refused object leaves the old value in place.
    std::string text;
    if (!FromPython(object, text)) return false;
    out = std::move(text);
    return true;
}

bool FromPython(nb::handle object, bool& out) {
    // Compares identity with the two Python singletons. Truthy objects such as 1 or a NumPy bool
    // are refused.
    if (object.ptr() != Py_True && object.ptr() != Py_False) return false;
    out = object.ptr() == Py_True;
    return true;
}

// A duration held as a double count of units: a plain number counts units, a timedelta is
// converted (`ms_per_unit` milliseconds per unit).
template <class Duration>
bool CountedDurationFromPython(nb::handle object, std::optional<Duration>& out, double ms_per_unit) {
    if (object.is_none()) {
        out.reset();
        return true;
    }
    if (IsPlainNumber(object.ptr())) {
        const double count = PyFloat_AsDouble(object.ptr());
        // A result of -1.0 can be a real value or the error mark, and only the error indicator
        // tells them apart. An int too large for a double, such as 10**400, ends here as a
        // mismatch.
        if (count == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        out = Duration(count);
        return true;
    }
    if (IsTimedelta(object)) {
        // A timedelta of 2 seconds is 2000 milliseconds. With 1000 milliseconds per unit it is
        // stored as 2, with 1 as 2000.
        out = Duration(TimedeltaToMilliseconds(object) / ms_per_unit);
        return true;
    }
    return false;
}

bool FromPython(nb::handle object, std::optional<DurationMs>& out) { return CountedDurationFromPython(object, out, 1.0); }

// Here a plain 2 means two seconds, while the overload for milliseconds takes the same 2 as two
// milliseconds.
bool FromPython(nb::handle object, std::optional<DurationSeconds>& out) { return CountedDurationFromPython(object, out, 1000.0); }

bool FromPython(nb::handle object, std::optional<std::int32_t>& out) {
    if (object.is_none()) {
        out.reset();
        return true;
    }
    long long x = 0;
    if (!Int32FromPython(object, x)) return false;
    out = static_cast<std::int32_t>(x);
    return true;
}

// The type of the object decides the unit. A float counts seconds and is scaled, a timedelta is
// converted, and an int is taken as a count of units without scaling and must fit 32 bits. With
// 1000 units per second, 2.5 and a timedelta of 2.5 seconds both give 2500, but the int 2 gives 2.
bool WholeDurationFromPython(nb::handle object, std::optional<std::int64_t>& count, std::int64_t units_per_second) {
    if (object.is_none()) {
        count.reset();
        return true;
    }
    PyObject* p = object.ptr();
    if (PyFloat_Check(p)) {
        const double units = PyFloat_AsDouble(p) * static_cast<double>(units_per_second);
        // NaN and infinity are handled before the range test so that they raise Python's usual
        // messages for such conversions.
        if (std::isnan(units)) RaisePython(PyExc_ValueError, "cannot convert float NaN to integer");
        if (std::isinf(units)) RaisePython(PyExc_OverflowError, "cannot convert float infinity to integer");
        // 2^63 is the first double beyond the range; -2^63 the last one inside it.
        if (!(units >= -9223372036854775808.0 && units < 9223372036854775808.0)) {
            RaisePython(PyExc_OverflowError, "Python int too large to convert to C long");
        }
        // The fraction of a unit is dropped toward zero: 1.2345 seconds at 1000 units per second
        // gives 1234.
        count = static_cast<std::int64_t>(std::trunc(units));
        return true;
    }
    if (IsTimedelta(object)) {
        EnsureDateTimeApi();
        // The largest timedelta has about 8.64e19 microseconds, beyond the 64-bit limit of about
        // 9.22e18, so the sum and the product use 128 bits. In milliseconds the final count is at
        // most about 8.64e16 and fits again.
        const __int128 microseconds =
            (static_cast<__int128>(PyDateTime_DELTA_GET_DAYS(p)) * 86400 + PyDateTime_DELTA_GET_SECONDS(p)) * 1000000 +
            PyDateTime_DELTA_GET_MICROSECONDS(p);
        count = static_cast<std::int64_t>(microseconds * units_per_second / 1000000);
        return true;
    }
    long long x = 0;
    if (!Int32FromPython(object, x)) return false;
    count = x;
    return true;
}

// Uses integers throughout, so no precision is lost. units_per_second must divide 1000000, because
// the factor from units to microseconds is an integer division. Quotient and remainder share the
// sign of the count: -1500 milliseconds gives -1 second and -500000 microseconds, which Python
// normalizes.
nb::object WholeDurationToTimedelta(std::int64_t count, std::int64_t units_per_second) {
    EnsureDateTimeApi();
    const std::int64_t per_day = 86400 * units_per_second;
    const std::int64_t days = count / per_day;
    const std::int64_t rest = count % per_day;
    // The day count can exceed an int when the units are coarse, so it is checked before the cast
    // below.
    if (days < -999999999 || days > 999999999) {
        PyErr_Format(PyExc_OverflowError, "days=%lld; must have magnitude <= 999999999", static_cast<long long>(days));
        throw nb::python_error();
    }
    PyObject* delta = PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(rest / units_per_second),
                                      static_cast<int>(rest % units_per_second * (1000000 / units_per_second)));
    if (delta == nullptr) nb::raise_python_error();
    return nb::steal(delta);
}

// PyFloat_AsDouble also takes ints, bools and objects with `__float__`, so this overload is wider
// than the plain number test used for durations. A str fails and is refused.
bool FromPython(nb::handle object, std::optional<double>& out) {
    if (object.is_none()) {
        out.reset();
        return true;
    }
    const double x = PyFloat_AsDouble(object.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = x;
    return true;
}

bool FromPython(nb::handle object, std::optional<float>& out) {
    std::optional<double> wide;
    if (!FromPython(object, wide)) return false;
    // An empty `wide` means that the object was `None`, so the output is cleared first and filled
    // only when there is a number.
    out.reset();
    if (wide) out = static_cast<float>(*wide);
    return true;
}

bool FromPython(nb::handle object, std::optional<bool>& out) {
    if (object.is_none()) {
        out.reset();
        return true;
    }
    bool flag = false;
    if (!FromPython(object, flag)) return false;
    out = flag;
    return true;
}

bool FromPython(nb::handle object, std::optional<std::filesystem::path>& out) {
    if (object.is_none()) {
        out.reset();
        return true;
    }
    // Accepts str, bytes and objects with `__fspath__`. For other types Python sets a TypeError,
    // which is cleared so that the caller sees a plain mismatch.
    PyObject* fspath = PyOS_FSPath(object.ptr());
    if (fspath == nullptr) {
        PyErr_Clear();
        return false;
    }
    // `text` owns the object behind `fspath`. The encoded bytes are created before `text` is
    // reassigned, so the str stays alive while it is being encoded.
    nb::object text = nb::steal(fspath);
    if (PyUnicode_Check(fspath)) {
        PyObject* encoded = PyUnicode_EncodeFSDefault(fspath);
        if (encoded == nullptr) nb::raise_python_error();
        text = nb::steal(encoded);
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(text.ptr(), &data, &size) != 0) nb::raise_python_error();
    // `data` points into the bytes object that `text` owns, so the path is built from a copy with
    // the exact size.
    out = std::filesystem::path(std::string(data, static_cast<std::size_t>(size)));
    return true;
}

namespace {

// Ctrl-C during a service call reaches Python as KeyboardInterrupt, not as the RuntimeError its
// C++ base would make of it, so that `except Exception` never swallows it.
void TranslateKeyboardInterrupt(const std::exception_ptr& failure, void*) {
    try {
        // An exception of another type leaves this function again, which is how nanobind knows
        // that it must ask the next translator.
        std::rethrow_exception(failure);
    } catch (const libvek::KeyboardInterrupt&) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
}

}  // namespace

void BindBaseClient(nb::module_& m) {
    nb::register_exception_translator(&TranslateKeyboardInterrupt);

    // This must run before the built-in clients are bound, since they name this class as their
    // base.
    auto base = nb::class_<libvek::OrvaneClientBase>(m, "BaseClient", "Base class of all clients in the Orvane SDK");
    nb::module_ typing = nb::module_::import_("typing");
    nb::object type_var = typing.attr("TypeVar");
    m.attr("_BaseClient") = type_var("_BaseClient", nb::arg("bound") = base);
    // Covariance lets a generic type over a derived client stand in where the same type over the
    // base class is expected.
    m.attr("_BaseClient_co") = type_var("_BaseClient_co", nb::arg("covariant") = true, nb::arg("bound") = base);
    m.attr("_T") = type_var("_T");
}

void ReprPrettyJson(nb::handle printer, bool cycle, std::string_view json, std::size_t indent, std::string_view name) {
    // IPython sets `cycle` when the object is already being printed further out. Printing its
    // content again would never end.
    if (cycle) {
        printer.attr("text")(name.empty() ? std::string("...") : fmt::format("{}(...)", name));
        return;
    }
    // In a fmt pattern a doubled brace stands for one, so the name `A` gives the opening text
    // `A({`.
    const std::string open = name.empty() ? std::string("{") : fmt::format("{}({{", name);
    const std::string close = name.empty() ? std::string("}") : std::string("})");
    nb::object group = printer.attr("group")(4, open, close);
    // The group is a Python context manager that is entered and left by hand, because C++ has no
    // `with` statement.
    group.attr("__enter__")();
    printer.attr("breakable")("");
    bool first = true;
    std::size_t begin = 0;
    while (begin <= json.size()) {
        std::size_t end = json.find('\n', begin);
        // The last line has no newline, so `end` becomes json.size() and `begin` json.size() + 1,
        // which stops the loop.
        if (end == std::string_view::npos) end = json.size();
        const std::string_view line = json.substr(begin, end - begin);
        begin = end + 1;
        // The group already prints the outer braces. The closing brace of a nested object has
        // leading spaces, so it does not match and is kept.
        if (line == "{" || line == "}" || line == "{}") continue;
        if (!first) printer.attr("breakable")();
        first = false;
        // The group adds its own indentation, so the one in the JSON text is cut off. The min
        // guards lines shorter than `indent`, for which substr would throw.
        printer.attr("text")(std::string(line.substr(std::min(indent, line.size()))));
    }
    printer.attr("breakable")("");
    group.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

void BindObjectiveFormat(nb::module_& m) {
    using libvek::ObjectiveFormat;
    nb::enum_<ObjectiveFormat> format(m, "ObjectiveFormat", "Format of the objective function that a client sends to a solver.");
    format.value("Auto", ObjectiveFormat::Auto, "Send the smaller of the two formats. This is the default.")
        .value("Dense", ObjectiveFormat::Dense,
               "Send a dense matrix. The client warns you and sends a sparse format when it cannot send a dense one.")
        .value("Sparse", ObjectiveFormat::Sparse, "Send a list of the terms.");
    DefEnumTextForms(format);
}

}  // namespace orvane

namespace orvane::client_docs {

const char* const kObjectiveArgDoc = "The objective function that the solver minimizes.";
const char* const kDryRunArgDoc = "When ``True``, ask the service to check the request, and return ``None``.";
const char* const kConstraintArgDoc = "The constraints that the solution must satisfy.";
const char* const kRetryAfterDeleteArgDoc =
    "When ``True``, delete a job that already finished and send the request again after the service refuses a new job. "
    "When ``False``, raise the error of the service instead.";
const char* const kDeleteAfterSolveArgDoc = "When ``True``, delete the job from the service after the client reads the answer.";

const nb::docstring kClientUrlDoc{.summary = "URL of the service that the client sends to."};
const nb::docstring kClientTokenDoc{
    .summary = "API token of the user.",
    .description = "The client needs it for every request. Its text never appears in the output of ``repr()``.",
};
const nb::docstring kClientProxyDoc{.summary = "URL of the proxy that the client goes through, or ``None`` for no proxy."};
const nb::docstring kClientCompressionDoc{
    .summary = "Whether the client compresses the body of the request.",
    .description = "Compression costs CPU time and it makes the request smaller.",
};
const nb::docstring kClientObjectiveFormatDoc{
    .summary = "Format of the objective function in the request.",
    .description = "See :class:`~orvane.ObjectiveFormat`.",
};
const nb::docstring kClientWriteRequestDataDoc{
    .summary = "Path of the file that receives a copy of the request, or ``None`` to write none.",
    .description = "Use it to inspect what the client sends.",
};
const nb::docstring kClientWriteResponseDataDoc{
    .summary = "Path of the file that receives a copy of the response, or ``None`` to write none.",
};
const nb::docstring kClientParametersDoc{.summary = "Parameters that the client sends with every request."};
const nb::docstring kClientAcceptableDegreesDoc{
    .summary = "Degrees of the polynomial that the solver accepts.",
    .description = ":func:`~orvane.solve` reads it to decide the conversion of the model.",
};
const nb::docstring kClientServiceVersionDoc{
    .summary = "Version of the service.",
    .description = "Reading this property sends a request to the service.",
};
const nb::docstring kClientApiVersionDoc{
    .summary = "Version of the API that the client speaks.",
    .description = "The client holds this text, so reading it sends no request.",
};

// The argument texts begin with an entry for `self` and then follow the order of the parameters.
const nb::docstring kSolveObjectiveDoc{
    .summary = "Send the objective function and the constraints to the solver.",
    .description = "This method takes the polynomial that the solver accepts, so it runs no conversion of the model. "
                   "Use :func:`~orvane.solve` to solve a model that needs a conversion. It returns the raw response of the solver.",
    .args = {"self", kObjectiveArgDoc, kDryRunArgDoc},
};
const nb::docstring kSolveObjectiveDryRunDoc{.args = {"self", kObjectiveArgDoc, kDryRunArgDoc}};
const nb::docstring kSolveConstraintDoc{.args = {"self", kConstraintArgDoc, kDryRunArgDoc}};
const nb::docstring kSolveObjectiveConstraintDoc{.args = {"self", kObjectiveArgDoc, kConstraintArgDoc, kDryRunArgDoc}};
// The summary and description are copied when this object is built, so kSolveObjectiveDoc must
// stay above it in this same source file. The order of construction across source files is not
// fixed.
const nb::docstring kJobSolveObjectiveDoc{
    .summary = kSolveObjectiveDoc.summary,
    .description = kSolveObjectiveDoc.description,
    .args = {"self", kObjectiveArgDoc, kDryRunArgDoc, kRetryAfterDeleteArgDoc, kDeleteAfterSolveArgDoc},
};
const nb::docstring kJobSolveObjectiveDryRunDoc{
    .args = {"self", kObjectiveArgDoc, kDryRunArgDoc, kRetryAfterDeleteArgDoc, kDeleteAfterSolveArgDoc},
};
const nb::docstring kJobSolveConstraintDoc{
    .args = {"self", kConstraintArgDoc, kDryRunArgDoc, kRetryAfterDeleteArgDoc, kDeleteAfterSolveArgDoc},
};
const nb::docstring kJobSolveObjectiveConstraintDoc{
    .args = {"self", kObjectiveArgDoc, kConstraintArgDoc, kDryRunArgDoc, kRetryAfterDeleteArgDoc, kDeleteAfterSolveArgDoc},
};

}  // namespace orvane::client_docs
