// Reading integer arguments from Python objects.
#include "integer_args.hpp"

namespace orvane {

// Turns a Python object into a 64-bit integer, or into nothing, and leaves no Python error set on
// failure. Exact ints are read directly; with convert, int subclasses and objects with __index__
// count too, but floats do not.
std::optional<std::int64_t> LoadInt64(PyObject* o, bool convert) noexcept {
    auto read = [](PyObject* integer) -> std::optional<std::int64_t> {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(integer, &overflow);
        // -1 is also a valid value, so it means failure only with an error set.
        if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return std::nullopt;
        }
        return static_cast<std::int64_t>(v);
    };
    if (PyLong_CheckExact(o)) return read(o);
    if (!convert) return std::nullopt;
    if (PyLong_Check(o)) return read(o);
    if (PyFloat_Check(o) || !PyIndex_Check(o)) return std::nullopt;
    PyObject* integer = PyNumber_Index(o);
    if (!integer) {
        PyErr_Clear();
        return std::nullopt;
    }
    auto result = read(integer);
    Py_DECREF(integer);
    return result;
}

std::optional<std::vector<int>> TupleToInts(const nanobind::tuple& tuple) {
    std::vector<int> result;
    result.reserve(tuple.size());
    for (nanobind::handle item : tuple) {
        auto v = LoadInt32(item.ptr(), true);
        // One unreadable item voids the whole tuple.
        if (!v) return std::nullopt;
        result.push_back(*v);
    }
    return result;
}

}  // namespace orvane
