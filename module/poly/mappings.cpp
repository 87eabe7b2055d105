// Reading Python arguments: mappings keyed by variables, integers, and the number rule shared by
// the operators of the polynomial classes.
#include "poly/mappings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "integer_args.hpp"
#include "libvek/poly/evaluate.hpp"
#include "libvek/runtime/huge_pages.hpp"
#include "libvek/runtime/parallel_for.hpp"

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

PyTypeObject* VariableClass() {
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
    if (IsInstance(key, VariableClass())) {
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

// One item of an exact dict as the pool reads it. Keys and values of the common exact types are
// plain objects whose fields the pool can read while this thread holds the interpreter: a `Poly`
// key, a `Poly` value, a float, a bool, an int small enough to be stored in one digit. Any other
// key or value is read here, in order.
struct DictItem {
    PyObject* key;
    PyObject* value;
    enum Kind : std::uint8_t { Slow, Plain, KeyNotVariable } kind;
    bool constant;  // a Poly value that is a constant, whose number is `number`
    libvek::IndexType id;
    double number;
    const libvek::Poly* poly;
};

// What a chunk of items has in common, for the ordered pass: whether every item is Plain with one
// allocator (that pass then takes the chunk at once), and its first polynomial value that is not a
// constant.
struct DictChunk {
    bool plain = true;
    const std::shared_ptr<libvek::VariableAllocator>* allocator = nullptr;
    std::size_t first_polynomial = SIZE_MAX;
};

// The variable of a key polynomial. A variable holds its one term in place, with coefficient 1:
// that is read inline, anything else through VariableId.
std::optional<libvek::IndexType> KeyVariable(const libvek::Poly& key) noexcept {
    if (!key.sparse_form) {
        const libvek::Term* entry = key.terms.InPlaceEntry();
        if (entry != nullptr && entry->first.size() == 1 && entry->second == 1.0) return entry->first.front();
    }
    return libvek::VariableId(key);
}

// Reads the key and value of an item without the interpreter where both are of the exact types
// above; pure loads from objects that the dict keeps alive and nobody changes during the call.
// `key` is the key's Poly when the key is an exact Poly, else null; `value` the value's likewise.
void ReadPlainItem(DictItem& item, const libvek::Poly* key, const libvek::Poly* value_poly) noexcept {
    item.kind = DictItem::Slow;
    if (key == nullptr) return;
    const std::optional<libvek::IndexType> variable = KeyVariable(*key);
    if (!variable || !key->allocator) {
        item.kind = DictItem::KeyNotVariable;
        return;
    }
    item.id = *variable;
    item.poly = nullptr;
    item.constant = false;
    item.number = 0.0;
    PyObject* const value = item.value;
    if (PyFloat_CheckExact(value)) {
        item.number = PyFloat_AS_DOUBLE(value);
    } else if (PyLong_CheckExact(value)) {
        // A one-digit int converts exactly as float() converts it; a longer one may overflow,
        // which only the interpreter reports.
        if (!PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) return;
        item.number = static_cast<double>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value)));
    } else if (PyBool_Check(value)) {
        item.number = value == Py_True ? 1.0 : 0.0;
    } else if (value_poly != nullptr) {
        item.poly = value_poly;
        item.constant = item.poly->IsConstant();
        if (item.constant) item.number = item.poly->ConstantTerm();
    } else {
        return;
    }
    item.kind = DictItem::Plain;
}

// The one-pass read of an exact dict: the variable of every key and its value, with the rules and
// errors of the two parses (each item's key checks before its value; the first item that the
// two parses would stop at ends the read: an empty inner optional when the mapping is neither
// kind), while every value is a float, an int, a bool or a polynomial; nothing at the first value
// of another kind, which the two parses then read as they always do.
//
// The items are listed in order here, read on the pool (a large mapping's keys, their terms and
// its values lie anywhere in memory, and each costs a few cache misses), and then taken in order
// on this thread, which reads the items of other types, raises the first error and joins the
// allocators as an item-by-item read would.
std::optional<std::optional<SubstitutionMapping>> ReadExactDict(nb::handle mapping) {
    SubstitutionMapping read;
    const std::size_t n = static_cast<std::size_t>(PyDict_GET_SIZE(mapping.ptr()));
    const auto items = std::make_unique_for_overwrite<DictItem[]>(n);
    // The list's fresh pages are touched on the pool first, so that this thread, which alone may
    // walk the dict, does not take their faults one by one; a large list's on huge pages, which
    // fault once every 2 MiB.
    libvek::AdviseHugePages(items.get(), n * sizeof(DictItem));
    libvek::ParallelFor<std::size_t>(0, n, libvek::StandardChunkCount(n), [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; k += 4096 / sizeof(DictItem)) items[k].key = nullptr;
    });
    {
        Py_ssize_t position = 0;
        PyObject *key_object, *value;
        for (std::size_t k = 0; PyDict_Next(mapping.ptr(), &position, &key_object, &value); ++k) {
            items[k].key = key_object;
            items[k].value = value;
        }
    }
    PyTypeObject* const poly_type = PolyType();
    const std::uint64_t chunk_count = libvek::StandardChunkCount(4 * n);
    const std::size_t chunk_length = (n + chunk_count - 1) / std::max<std::uint64_t>(chunk_count, 1);
    std::vector<DictChunk> chunks(chunk_count);
    // The numbers' list is written as the items are read (the mapping is most often one of
    // numbers); a mapping with polynomials makes its list of replacements afterwards.
    libvek::ResizeOnHugePages(read.numbers, n);
    // Three steps ahead of the item read: its key and value objects, then the Poly of each (which
    // the instance may hold out of line, found once and kept in a ring), then the value's terms.
    constexpr std::size_t Ahead = 8;
    constexpr std::size_t Ring = 2 * Ahead;
    libvek::ParallelFor<std::uint64_t>(0, chunk_count, chunk_count, [&](std::uint64_t c_begin, std::uint64_t c_end) {
        for (std::uint64_t c = c_begin; c < c_end; ++c) {
            const std::size_t first = c * chunk_length;
            const std::size_t last = std::min(n, first + chunk_length);
            const libvek::Poly* key_polys[Ring];
            const libvek::Poly* value_polys[Ring];
            auto find_polys = [&](std::size_t k) {
                auto poly_of = [&](PyObject* object) -> const libvek::Poly* {
                    return Py_TYPE(object) == poly_type ? nb::inst_ptr<libvek::Poly>(object) : nullptr;
                };
                key_polys[k % Ring] = poly_of(items[k].key);
                value_polys[k % Ring] = poly_of(items[k].value);
            };
            for (std::size_t k = first; k < std::min(last, first + 2 * Ahead); ++k) find_polys(k);
            DictChunk& chunk = chunks[c];
            for (std::size_t k = first; k < last; ++k) {
                if (k + 3 * Ahead < last) {
                    __builtin_prefetch(items[k + 3 * Ahead].key);
                    __builtin_prefetch(reinterpret_cast<const char*>(items[k + 3 * Ahead].key) + 64);
                    __builtin_prefetch(items[k + 3 * Ahead].value);
                }
                if (k + Ahead < last) {
                    const libvek::Poly* ahead = value_polys[(k + Ahead) % Ring];
                    if (ahead != nullptr && !ahead->sparse_form && ahead->terms.InPlaceEntry() == nullptr &&
                        !ahead->terms.empty())
                        __builtin_prefetch(ahead->terms.Entries().data());
                }
                // Item k's slot of the ring takes item k + 2 * Ahead once its polys are taken.
                const libvek::Poly* key = key_polys[k % Ring];
                const libvek::Poly* value = value_polys[k % Ring];
                if (k + 2 * Ahead < last) {
                    find_polys(k + 2 * Ahead);
                    const std::size_t slot = (k + 2 * Ahead) % Ring;
                    for (const libvek::Poly* ahead : {key_polys[slot], value_polys[slot]}) {
                        if (ahead == nullptr) continue;
                        __builtin_prefetch(ahead);
                        __builtin_prefetch(reinterpret_cast<const char*>(ahead) + 64);
                    }
                }
                DictItem& item = items[k];
                ReadPlainItem(item, key, value);
                if (item.kind != DictItem::Plain) {
                    chunk.plain = false;
                    continue;
                }
                read.numbers[k] = libvek::VariableValue{item.id, item.number};
                const auto* allocator = &key->allocator;
                if (chunk.allocator == nullptr) chunk.allocator = allocator;
                if (*chunk.allocator != *allocator) chunk.plain = false;
                if (item.poly != nullptr && !item.constant && chunk.first_polynomial == SIZE_MAX)
                    chunk.first_polynomial = k;
            }
        }
    });
    // In order: a plain chunk joins its one allocator; any other is taken item by item.
    for (std::uint64_t c = 0; c < chunk_count; ++c) {
        const DictChunk& chunk = chunks[c];
        if (chunk.plain) {
            if (chunk.allocator != nullptr) JoinAllocator(read.allocator, *chunk.allocator);
            if (chunk.first_polynomial != SIZE_MAX) read.numbers_only = false;
            continue;
        }
        for (std::size_t k = c * chunk_length, last = std::min(n, k + chunk_length); k < last; ++k) {
            DictItem& item = items[k];
            if (item.kind == DictItem::KeyNotVariable) throw nb::type_error(kKeyNotVariable);
            if (item.kind == DictItem::Slow) {
                // The key again (the pool has read the id of an exact Poly), the value through
                // the interpreter.
                const auto key = ReadKey(nb::handle(item.key));
                if (!key) return std::optional<SubstitutionMapping>();
                item.id = key->id;
                JoinAllocator(read.allocator, *key->allocator);
                item.poly = nullptr;
                item.constant = false;
                item.number = 0.0;
                PyObject* const value = item.value;
                const bool number = PyFloat_CheckExact(value) || PyLong_CheckExact(value) || PyBool_Check(value);
                if (!number && IsInstance(nb::handle(value), poly_type)) {
                    item.poly = nb::inst_ptr<libvek::Poly>(value);
                    item.constant = item.poly->IsConstant();
                    if (item.constant) item.number = item.poly->ConstantTerm();
                } else if (!number) {
                    // Other values convert through their own code, which may change the dict that
                    // the list borrows from: the two parses read them.
                    return std::nullopt;
                } else {
                    // An int too large for a float is no value of either kind of mapping.
                    const auto x = FloatOf(value);
                    if (!x) return std::optional<SubstitutionMapping>();
                    item.number = *x;
                }
            } else {
                JoinAllocator(read.allocator, nb::inst_ptr<libvek::Poly>(item.key)->allocator);
            }
            // A constant gives its number while the mapping may still be one of numbers; after
            // that, a polynomial value is used as it is, and its terms wait for the substitution.
            if (item.poly != nullptr && !item.constant) read.numbers_only = false;
            read.numbers[k] = libvek::VariableValue{item.id, item.number};
        }
    }
    // The list of replacements, in the mapping's order.
    if (!read.numbers_only) {
        read.numbers = {};
        const std::uint64_t list_chunks = libvek::StandardChunkCount(n);
        libvek::ResizeOnHugePages(read.replacements, n);
        libvek::ParallelFor<std::size_t>(0, n, list_chunks, [&](std::size_t first, std::size_t last) {
            for (std::size_t k = first; k < last; ++k)
                read.replacements[k] = libvek::VariableReplacement{items[k].id, items[k].number, items[k].poly};
        });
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
