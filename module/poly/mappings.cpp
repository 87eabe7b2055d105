// Reading Python arguments: mappings keyed by variables, integers, and the number rule shared by
// the operators of the polynomial classes.
#include "poly/mappings.hpp"

#include <cmath>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "integer_args.hpp"
#include "libvek/poly/evaluate.hpp"
#include "number.hpp"
#include "poly/variable_wrapper.hpp"

namespace nb = nanobind;

namespace orvane {
namespace {

constexpr const char* kKeyNotVariable = "key must be a single variable";

// A key's variable; the allocator is borrowed from the key object, which the mapping keeps
// alive for the whole parse, so no reference count moves per item.
struct VariableKey {
    libvek::IndexType id;
    const std::shared_ptr<libvek::VariableAllocator>* allocator;
};

// The registered Python types, looked up once: a mapping of 10^5 keys checks every key.
PyTypeObject* TypeOf(const std::type_info& type) {
    PyTypeObject* found = reinterpret_cast<PyTypeObject*>(nb::detail::nb_type_lookup(&type));
    if (!found) throw std::runtime_error("type is not registered");
    return found;
}

bool IsInstance(nb::handle object, PyTypeObject* type) noexcept {
    return Py_TYPE(object.ptr()) == type || PyObject_TypeCheck(object.ptr(), type);
}

PyTypeObject* PolyType() {
    static PyTypeObject* type = TypeOf(typeid(libvek::Poly));
    return type;
}

PyTypeObject* VariableType() {
    static PyTypeObject* type = TypeOf(typeid(VariableWrapper));
    return type;
}

// The variable a key names, or nothing for a key that is neither a Variable nor a Poly.
std::optional<VariableKey> ReadKey(nb::handle key) {
    if (IsInstance(key, PolyType())) {
        const auto& p = *nb::inst_ptr<libvek::Poly>(key);
        if (!libvek::IsVariable(p) || !p.allocator) throw nb::type_error(kKeyNotVariable);
        return VariableKey{libvek::AsVariable(p).id, &p.allocator};
    }
    if (IsInstance(key, VariableType())) {
        const auto& v = *nb::inst_ptr<VariableWrapper>(key);
        return VariableKey{v.id, &v.allocator};
    }
    return std::nullopt;
}

void JoinAllocator(std::shared_ptr<libvek::VariableAllocator>& running,
                   const std::shared_ptr<libvek::VariableAllocator>& key) {
    if (!key || key == running) return;
    if (running) throw std::invalid_argument(libvek::DifferentAllocatorMessage);
    running = key;
}

// Calls visit(key, value) for every item in order until it returns false. An exact dict is read
// in place; any other mapping through its items().
template <class Visit>
bool ForEachPair(nb::handle mapping, Visit&& visit) {
    if (PyDict_CheckExact(mapping.ptr())) {
        Py_ssize_t position = 0;
        PyObject *key, *value;
        while (PyDict_Next(mapping.ptr(), &position, &key, &value)) {
            if (!visit(nb::handle(key), nb::handle(value))) return false;
        }
        return true;
    }
    PyObject* items = PyMapping_Items(mapping.ptr());
    if (!items) nb::raise_python_error();
    for (nb::handle item : nb::steal<nb::list>(items)) {
        auto pair = nb::cast<nb::tuple>(item);
        if (pair.size() != 2) throw nb::type_error("mapping items must be (key, value) pairs");
        if (!visit(pair[0], pair[1])) return false;
    }
    return true;
}

// Walks (key, value) items in order; `on_item` returns false to end the parse as absent.
template <class OnItem>
bool ForEachItem(nb::handle mapping, std::shared_ptr<libvek::VariableAllocator>& allocator, OnItem&& on_item) {
    return ForEachPair(mapping, [&](nb::handle key_object, nb::handle value) {
        auto key = ReadKey(key_object);
        if (!key) return false;
        JoinAllocator(allocator, *key->allocator);
        return on_item(key->id, value);
    });
}

}  // namespace

std::optional<ValueMapping> ParseValueMapping(nb::handle mapping) {
    ValueMapping result;
    result.values.reserve(static_cast<std::size_t>(PyObject_Length(mapping.ptr()) > 0 ? PyObject_Length(mapping.ptr()) : 0));
    PyErr_Clear();
    const bool complete = ForEachItem(mapping, result.allocator, [&](libvek::IndexType id, nb::handle value) {
        std::optional<double> x;
        if (!PyFloat_CheckExact(value.ptr()) && !PyLong_CheckExact(value.ptr()) && IsInstance(value, PolyType())) {
            const auto& p = *nb::inst_ptr<libvek::Poly>(value);
            if (p.IsConstant()) x = p.ConstantTerm();
        } else {
            x = FloatOf(value.ptr());
        }
        if (!x) return false;
        result.values[id] = *x;
        return true;
    });
    if (!complete) return std::nullopt;
    return result;
}

std::optional<PolyMapping> ParsePolyMapping(nb::handle mapping) {
    PolyMapping result;
    const bool complete = ForEachItem(mapping, result.allocator, [&](libvek::IndexType id, nb::handle value) {
        if (IsInstance(value, PolyType())) {
            result.polys.insert_or_assign(id, *nb::inst_ptr<libvek::Poly>(value));
            return true;
        }
        auto x = FloatOf(value.ptr());
        if (!x) return false;
        result.polys.try_emplace(id, libvek::Poly(*x));
        return true;
    });
    if (!complete) return std::nullopt;
    return result;
}

namespace {

// The one-pass read of an exact dict: the variable of every key (with the key rules and errors of
// the two parses) and its value, while every value is an exact float or int or a polynomial;
// nothing when a value is of another kind, which the two parses then read as they always do.
// An empty inner optional means the mapping is neither kind.
std::optional<std::optional<SubstitutionMapping>> ReadExactDict(nb::handle mapping) {
    SubstitutionMapping read;
    // The items first, in order; then each key and value, fetched a few items ahead: a large
    // mapping's keys, their terms and its values lie anywhere in memory.
    std::vector<std::pair<PyObject*, PyObject*>> items;
    items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(mapping.ptr())));
    {
        Py_ssize_t position = 0;
        PyObject *key_object, *value;
        while (PyDict_Next(mapping.ptr(), &position, &key_object, &value)) items.emplace_back(key_object, value);
    }
    read.replacements.reserve(items.size());
    PyTypeObject* const poly_type = PolyType();
    // Three steps ahead of the item read: its key and value objects, then the Poly of each (which
    // the instance may hold out of line), then the Poly's terms.
    constexpr std::size_t Ahead = 8;
    auto poly_of = [&](std::size_t k, bool value) -> const libvek::Poly* {
        if (k >= items.size()) return nullptr;
        PyObject* object = value ? items[k].second : items[k].first;
        return Py_TYPE(object) == poly_type ? nb::inst_ptr<libvek::Poly>(object) : nullptr;
    };
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k + 3 * Ahead < items.size()) {
            __builtin_prefetch(items[k + 3 * Ahead].first);
            __builtin_prefetch(reinterpret_cast<const char*>(items[k + 3 * Ahead].first) + 64);
            __builtin_prefetch(items[k + 3 * Ahead].second);
        }
        for (const bool value : {false, true}) {
            // Once a value is a polynomial that is not a constant, no value's terms are read.
            if (value && !read.numbers_only) break;
            if (const libvek::Poly* ahead = poly_of(k + 2 * Ahead, value)) {
                __builtin_prefetch(ahead);
                __builtin_prefetch(reinterpret_cast<const char*>(ahead) + 64);
            }
            if (const libvek::Poly* ahead = poly_of(k + Ahead, value); ahead && !ahead->sparse_form && !ahead->terms.empty())
                __builtin_prefetch(ahead->terms.Entries().data());
        }
        PyObject* const key_object = items[k].first;
        PyObject* const value = items[k].second;
        libvek::IndexType id;
        const std::shared_ptr<libvek::VariableAllocator>* allocator;
        if (Py_TYPE(key_object) == poly_type) {
            // The common key, read without ReadKey's second look at the term or the record.
            const auto& p = *nb::inst_ptr<libvek::Poly>(key_object);
            const std::optional<libvek::IndexType> variable = libvek::VariableId(p);
            if (!variable || !p.allocator) throw nb::type_error(kKeyNotVariable);
            id = *variable;
            allocator = &p.allocator;
        } else {
            const auto key = ReadKey(key_object);
            if (!key) return std::optional<SubstitutionMapping>();
            id = key->id;
            allocator = key->allocator;
        }
        JoinAllocator(read.allocator, *allocator);
        double number = 0.0;
        const libvek::Poly* poly = nullptr;
        if (PyFloat_CheckExact(value)) {
            number = PyFloat_AS_DOUBLE(value);
        } else if (PyLong_CheckExact(value)) {
            const auto x = FloatOf(value);
            if (!x) return std::optional<SubstitutionMapping>();
            number = *x;
        } else if (IsInstance(nb::handle(value), poly_type)) {
            poly = nb::inst_ptr<libvek::Poly>(value);
            // A constant gives its number while the mapping may still be one of numbers; after
            // that, a polynomial value is used as it is, and its terms wait for the substitution.
            if (read.numbers_only) {
                if (poly->IsConstant()) {
                    number = poly->ConstantTerm();
                } else {
                    read.numbers_only = false;
                }
            }
        } else {
            return std::nullopt;
        }
        read.replacements.push_back(libvek::VariableReplacement{id, number, poly});
    }
    if (read.numbers_only) {
        read.numbers.reserve(read.replacements.size());
        for (const auto& item : read.replacements) read.numbers.push_back(libvek::VariableValue{item.id, item.number});
        read.replacements = {};
    }
    return std::optional<SubstitutionMapping>(std::move(read));
}

}  // namespace

std::optional<SubstitutionMapping> ReadSubstitutionMapping(nb::handle mapping) {
    if (PyDict_CheckExact(mapping.ptr())) {
        if (auto read = ReadExactDict(mapping)) return std::move(*read);
    }
    SubstitutionMapping read;
    if (auto values = ParseValueMapping(mapping)) {
        read.allocator = std::move(values->allocator);
        read.numbers.reserve(values->values.size());
        for (const auto& [id, x] : values->values) read.numbers.push_back(libvek::VariableValue{id, x});
        return read;
    }
    auto polys = ParsePolyMapping(mapping);
    if (!polys) return std::nullopt;
    read.numbers_only = false;
    read.allocator = std::move(polys->allocator);
    read.held = std::make_unique<libvek::PolyTable>(std::move(polys->polys));
    read.replacements.reserve(read.held->size());
    for (const auto& [id, p] : *read.held) read.replacements.push_back(libvek::VariableReplacement{id, 0.0, &p});
    return read;
}

libvek::Poly SubstituteMapping(const libvek::Poly& poly, nb::handle mapping) {
    auto check_allocator = [&](const std::shared_ptr<libvek::VariableAllocator>& allocator) {
        if (allocator && poly.allocator && allocator != poly.allocator)
            throw std::invalid_argument(libvek::DifferentAllocatorMessage);
    };
    return WithVariableMapping(
        mapping,
        [&](std::span<const libvek::VariableValue> values, const std::shared_ptr<libvek::VariableAllocator>& keys) {
            check_allocator(keys);
            return libvek::SubstituteValueList(poly, values);
        },
        [&](std::span<const libvek::VariableReplacement> replacements,
            const std::shared_ptr<libvek::VariableAllocator>& keys) {
            check_allocator(keys);
            return libvek::SubstituteList(poly, replacements);
        });
}

std::optional<std::int64_t> LoadInt64(PyObject* o, bool convert) noexcept {
    auto read = [](PyObject* integer) -> std::optional<std::int64_t> {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(integer, &overflow);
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
        if (!v) return std::nullopt;
        result.push_back(*v);
    }
    return result;
}

PyObject* NumpyScalarType() noexcept {
    static PyObject* cached = nullptr;  // kept for the life of the process
    if (cached) return cached;
    static PyObject* numpy_name = PyUnicode_InternFromString("numpy");
    if (!numpy_name) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* numpy = PyImport_GetModule(numpy_name);
    if (!numpy) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* generic = PyObject_GetAttrString(numpy, "generic");
    Py_DECREF(numpy);
    if (!generic) {
        PyErr_Clear();
        return nullptr;
    }
    if (!PyType_Check(generic)) {
        Py_DECREF(generic);
        return nullptr;
    }
    cached = generic;
    return cached;
}

namespace {

// A conversion that reports failure as -1 with an error set; the error is cleared.
template <double (*Convert)(PyObject*)>
bool Converted(PyObject* src, double& out) noexcept {
    const double value = Convert(src);
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = value;
    return true;
}

}  // namespace

std::optional<double> FloatOf(PyObject* src) noexcept {
    if (PyFloat_Check(src)) return PyFloat_AS_DOUBLE(src);
    double value;
    // An exact int converts without the temporary float object that float() would make.
    const bool converted = PyLong_CheckExact(src) ? Converted<PyLong_AsDouble>(src, value)
                                                  : Converted<PyFloat_AsDouble>(src, value);
    if (!converted) return std::nullopt;
    return value;
}

bool LoadNumber(PyObject* src, bool convert, double& out) noexcept {
    if (PyFloat_Check(src)) {
        out = PyFloat_AS_DOUBLE(src);
        return true;
    }
    if (PyLong_Check(src)) return Converted<PyLong_AsDouble>(src, out);
    if (PyObject* generic = NumpyScalarType(); generic && PyObject_TypeCheck(src, (PyTypeObject*) generic))
        return Converted<PyFloat_AsDouble>(src, out);
    if (convert) return Converted<PyFloat_AsDouble>(src, out);
    return false;
}

}  // namespace orvane
