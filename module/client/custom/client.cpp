// Custom clients: their acceptable degrees, their solve and dry run, and the reading of the
// response of a solve; and the objective and constraints arguments of every client's `solve`.
#include "client/custom/client.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <string_view>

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

// The element kinds that a one-dimensional buffer is read in directly, by its struct format
// code with an optional native or little-endian prefix (on a little-endian machine) and its item
// size; each gives the double that Python's float() of the item gives.
template <class T, class Convert = double (*)(T)>
void AppendBufferItems(const Py_buffer& view, std::vector<double>& out,
                       Convert convert = [](T item) { return static_cast<double>(item); }) {
    const auto* base = static_cast<const char*>(view.buf);
    const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : view.itemsize;
    for (Py_ssize_t i = 0; i < view.shape[0]; ++i) {
        T item;
        std::memcpy(&item, base + i * stride, sizeof(T));
        out.push_back(convert(item));
    }
}

template <class Signed, class Unsigned>
bool AppendIntegerItems(const Py_buffer& view, bool is_signed, std::vector<double>& out) {
    if (is_signed) {
        AppendBufferItems<Signed>(view, out);
    } else {
        AppendBufferItems<Unsigned>(view, out);
    }
    return true;
}

bool AppendNumberItems(const Py_buffer& view, std::vector<double>& out) {
    std::string_view format = view.format != nullptr ? view.format : "B";
    if (!format.empty() && (format.front() == '@' || format.front() == '=' ||
                            (format.front() == '<' && std::endian::native == std::endian::little)))
        format.remove_prefix(1);
    if (format.size() != 1) return false;
    const char code = format.front();
    const Py_ssize_t size = view.itemsize;
    if (code == 'd' && size == 8) {
        AppendBufferItems<double>(view, out);
        return true;
    }
    if (code == 'f' && size == 4) {
        AppendBufferItems<float>(view, out);
        return true;
    }
    if (code == '?' && size == 1) {
        // Read as a byte: any byte but 0 is true.
        AppendBufferItems<std::uint8_t>(view, out, [](std::uint8_t item) { return item != 0 ? 1.0 : 0.0; });
        return true;
    }
    if (std::string_view("bhilqn").find(code) == std::string_view::npos &&
        std::string_view("BHILQN").find(code) == std::string_view::npos)
        return false;
    const bool is_signed = std::islower(static_cast<unsigned char>(code)) != 0;
    switch (size) {
        case 1: return AppendIntegerItems<std::int8_t, std::uint8_t>(view, is_signed, out);
        case 2: return AppendIntegerItems<std::int16_t, std::uint16_t>(view, is_signed, out);
        case 4: return AppendIntegerItems<std::int32_t, std::uint32_t>(view, is_signed, out);
        case 8: return AppendIntegerItems<std::int64_t, std::uint64_t>(view, is_signed, out);
        default: return false;
    }
}

// A one-dimensional buffer of numbers (a numpy row) read without an object per item; false,
// with nothing read, for anything else.
bool ReadBufferValues(nb::handle values, std::vector<double>& out) {
    if (!PyObject_CheckBuffer(values.ptr())) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(values.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    bool read = false;
    if (view.ndim == 1 && view.shape != nullptr && view.shape[0] <= kMaxValuesLength) {
        out.reserve(static_cast<std::size_t>(view.shape[0]));
        read = AppendNumberItems(view, out);
    }
    PyBuffer_Release(&view);
    return read;
}

std::vector<double> ReadValues(nb::handle values) {
    if (!IsItemSequence(values)) throw WrongForm{};
    std::vector<double> out;
    if (ReadBufferValues(values, out)) return out;
    const Py_ssize_t n = Length(values);
    if (n > kMaxValuesLength) throw WrongForm{};
    Py_ssize_t i = 0;
    // A list or tuple holds its items: their count is real storage, and items that are floats are
    // read in place (no Python code runs for them, so the sequence cannot change meanwhile).
    PyObject* p = values.ptr();
    if (PyList_CheckExact(p) || PyTuple_CheckExact(p)) {
        out.reserve(static_cast<std::size_t>(n));
        PyObject** items = PySequence_Fast_ITEMS(p);
        for (; i < n && PyFloat_CheckExact(items[i]); ++i) out.push_back(PyFloat_AS_DOUBLE(items[i]));
    } else {
        out.reserve(std::min(static_cast<std::size_t>(n), kValuesReserveLimit));
    }
    for (; i < n; ++i) {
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

libvek::SolveAnswer libvek::SolveChainTraits<orvane::CustomClientWrapper>::Answer(Record& record,
                                                                               std::uint32_t variable_count) {
    SolveAnswer answer;
    answer.values = std::move(record.solutions);
    record.solutions.clear();
    for (auto& values : answer.values) {
        if (values.size() > variable_count) {
            Warn(fmt::format(fmt::runtime(kValuesTooLongMessage), variable_count, values.size()));
            values.resize(variable_count);
            values.shrink_to_fit();
        }
    }
    answer.time_stamps.reserve(record.solution_times.size());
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
