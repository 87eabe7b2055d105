// Custom clients: their acceptable degrees, their solve and dry run, and the reading of the
// response of a solve; and the objective and constraints arguments of every client's `solve`.
#include "client/custom/client.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "client/objective_arg.hpp"
#include "client/property_binding.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/wall_clock.hpp"
#include "libvek/solve/solve_chain.hpp"

namespace nb = nanobind;

namespace orvane {

namespace {

constexpr const char* kSolutionsType = "the return type of {}._solutions() must be list[tuple[list[float], datetime.timedelta]]";
constexpr const char* kResponseTimeType = "the return type of {}._response_time() must be datetime.timedelta";
constexpr const char* kExecutionTimeType = "the return type of {}._execution_time() must be datetime.timedelta";
constexpr const char* kDegreesType = "the return type of {}.Degrees() must be orvane.AcceptableDegrees";

// Refused as a value of the wrong form; the message is made by the caller.
struct WrongForm {};

// A sequence that is not text.
bool IsItemSequence(nb::handle object) {
    PyObject* p = object.ptr();
    return PySequence_Check(p) && !PyUnicode_Check(p) && !PyBytes_Check(p) && !PyByteArray_Check(p);
}

// After a Python call on the response's values failed: an Exception is a value of the wrong form;
// what is no Exception (KeyboardInterrupt, SystemExit) has nothing to do with the form and passes
// unchanged.
[[noreturn]] void RefuseFailedRead() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    throw WrongForm{};
}

nb::object Item(nb::handle sequence, Py_ssize_t i) {
    PyObject* item = PySequence_GetItem(sequence.ptr(), i);
    if (item == nullptr) RefuseFailedRead();
    return nb::steal(item);
}

Py_ssize_t Length(nb::handle sequence) {
    const Py_ssize_t n = PySequence_Size(sequence.ptr());
    if (n < 0) RefuseFailedRead();
    return n;
}

// No list of values is longer than there are variable ids (32 bits): a longer length is of the
// wrong form, whatever the sequence claims. Storage grows with what is read, so a length that is
// claimed but never delivered costs nothing.
constexpr Py_ssize_t kMaxValuesLength = Py_ssize_t{1} << 32;
constexpr std::size_t kValuesReserveLimit = std::size_t{1} << 16;

// A timedelta, or a float (or float subclass) of seconds; an int is refused, and so is a time
// beyond the durations the library reports (NaN, 1e300 seconds, timedelta.max).
DurationMs ReadTime(nb::handle value) {
    double ms;
    if (IsTimedelta(value)) {
        ms = TimedeltaToMilliseconds(value);
    } else if (PyFloat_Check(value.ptr())) {
        ms = PyFloat_AsDouble(value.ptr()) * 1000;
    } else {
        throw WrongForm{};
    }
    if (!libvek::IsReportableMilliseconds(ms)) throw WrongForm{};
    return DurationMs(ms);
}

std::vector<double> ReadValues(nb::handle values) {
    if (!IsItemSequence(values)) throw WrongForm{};
    const Py_ssize_t n = Length(values);
    if (n > kMaxValuesLength) throw WrongForm{};
    std::vector<double> out;
    out.reserve(std::min(static_cast<std::size_t>(n), kValuesReserveLimit));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = Item(values, i);
        const double x = PyFloat_AsDouble(item.ptr());
        if (x == -1.0 && PyErr_Occurred()) RefuseFailedRead();
        out.push_back(x);
    }
    return out;
}

// Reads one attribute with `read`, turning a value of the wrong form into the TypeError.
template <class F>
auto ReadAttribute(nb::handle response, const char* attribute, const char* message, F&& read) {
    nb::object value = response.attr(attribute);
    const std::string type_error = fmt::format(fmt::runtime(message), PythonClassName(response));
    try {
        return read(value);
    } catch (const WrongForm&) {
        throw nb::type_error(type_error.c_str());
    }
}

}  // namespace

std::string PythonClassName(nb::handle object) {
    return nb::cast<std::string>(object.attr("__class__").attr("__qualname__"));
}

CustomClientResultWrapper ReadCustomClientResponse(nb::object response) {
    CustomClientResultWrapper record;
    ReadAttribute(response, "_solutions", kSolutionsType, [&](nb::handle solutions) {
        if (!IsItemSequence(solutions)) throw WrongForm{};
        const Py_ssize_t n = Length(solutions);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object solution = Item(solutions, i);
            if (!IsItemSequence(solution) || Length(solution) != 2) throw WrongForm{};
            record.solutions.push_back(ReadValues(Item(solution, 0)));
            record.solution_times.push_back(ReadTime(Item(solution, 1)));
        }
        return 0;
    });
    record.response_time = ReadAttribute(response, "_response_time", kResponseTimeType, ReadTime);
    record.execution_time = ReadAttribute(response, "_execution_time", kExecutionTimeType, ReadTime);
    record.response = std::move(response);
    return record;
}

libvek::AcceptableDegrees CustomClientWrapper::GetAcceptableDegrees() const {
    nb::object degrees = client_.attr("acceptable_degrees");
    const std::string type_error = fmt::format(fmt::runtime(kDegreesType), PythonClassName(client_));
    libvek::AcceptableDegrees* value = nullptr;
    if (!nb::try_cast(degrees, value, false) || value == nullptr) throw nb::type_error(type_error.c_str());
    return *value;
}

void CustomClientWrapper::DryRun(const libvek::Poly& objective, const libvek::ConstraintList& constraints, int) const {
    client_.attr("solve")(nb::cast(libvek::Poly(objective)), nb::cast(libvek::ConstraintList(constraints)), true);
}

CustomClientResultWrapper CustomClientWrapper::Solve(const libvek::Poly& objective,
                                                     const libvek::ConstraintList& constraints, int) const {
    return ReadCustomClientResponse(
        client_.attr("solve")(nb::cast(libvek::Poly(objective)), nb::cast(libvek::ConstraintList(constraints)), false));
}

}  // namespace orvane

libvek::SolveAnswer libvek::SolveChainTraits<orvane::CustomClientWrapper>::Answer(const Record& record,
                                                                               std::uint32_t variable_count) {
    SolveAnswer answer;
    answer.values.reserve(record.solutions.size());
    for (const auto& values : record.solutions) {
        std::vector<double> own = values;
        if (own.size() > variable_count) {
            Warn(fmt::format(fmt::runtime(kValuesTooLongMessage), variable_count, own.size()));
            own.resize(variable_count);
        }
        answer.values.push_back(std::move(own));
    }
    for (const auto& time : record.solution_times) answer.time_stamps.push_back(time.count());
    return answer;
}

namespace orvane {

ClientObjective::ClientObjective(const ObjectiveOperand& operand) {
    if (const auto* const* poly = std::get_if<const libvek::Poly*>(&operand)) {
        poly_ = *poly;
        return;
    }
    Convert(*std::get<const Matrix*>(operand));
}

ClientObjective::ClientObjective(nb::handle objective) {
    if (nb::isinstance<libvek::Poly>(objective)) {
        poly_ = &nb::cast<const libvek::Poly&>(objective);
        return;
    }
    if (!nb::isinstance<Matrix>(objective)) throw nb::next_overload();
    Convert(nb::cast<const Matrix&>(objective));
}

void ClientObjective::Convert(const Matrix& matrix) {
    if (matrix.first_id != 0) libvek::Warn(kMatrixFirstIdWarning);
    poly_ = &converted_.emplace(matrix.ToPoly());
}

ClientConstraints::ClientConstraints(const ConstraintOperand& operand) {
    if (const auto* list = std::get_if<const libvek::ConstraintList*>(&operand)) {
        list_ = *list;
        return;
    }
    single_.push_back(std::get<std::shared_ptr<libvek::Constraint>>(operand));
    list_ = &single_;
}

}  // namespace orvane
