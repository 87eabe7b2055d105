// Arrays between Python and the core: nested Python sequences read into arrays of polynomials or
// numbers, numpy arrays viewed in place, and arrays handed to numpy without a copy.
#include "array/sequence_import.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "array/num_array_import.hpp"
#include "array/numpy_export.hpp"
#include "integer_args.hpp"
#include "number.hpp"
#include "object_format.hpp"

namespace nb = nanobind;

namespace orvane {
namespace {

using libvek::ElementStore;
using libvek::Poly;

// The number conversions of a leaf: an exact float; with `convert` or `numeric` Python's float
// conversion; with `numeric` then a signed 64-bit integer (through __index__). Errors of the
// attempts are cleared.
bool NumberOf(PyObject* object, bool numeric, bool convert, double& out) noexcept {
    if (PyFloat_CheckExact(object)) {
        out = PyFloat_AS_DOUBLE(object);
        return true;
    }
    if (!numeric && !convert) return false;
    std::optional<double> value = FloatOf(object);
    if (!value && numeric) {
        if (auto integer = LoadInt64(object, true)) value = static_cast<double>(*integer);
    }
    if (value) out = *value;
    return value.has_value();
}

// Appends `element` to the store when it converts to the element type.
template <class T>
struct Leaf;

template <>
struct Leaf<Poly> {
    static constexpr const char* kName = "Poly";
    static bool Append(nb::handle element, ElementStore<Poly>& store) {
        PyObject* object = element.ptr();
        double value = 0.0;
        // Exact floats first: they are never Poly instances, and they are the common leaf.
        if (!PyFloat_CheckExact(object) && nb::isinstance<Poly>(element)) {
            store.push_back(nb::cast<const Poly&>(element));
            return true;
        }
        if (!NumberOf(object, true, true, value)) return false;
        store.emplace_back();
        store.back() = value;  // values within 1e-10 of zero leave the zero polynomial
        return true;
    }
};

template <>
struct Leaf<double> {
    static constexpr const char* kName = "double";
    static bool Append(nb::handle element, ElementStore<double>& store) {
        double value = 0.0;
        if (!NumberOf(element.ptr(), true, true, value)) return false;
        store.push_back(value);
        return true;
    }
};

template <>
struct Leaf<bool> {
    static constexpr const char* kName = "bool";
    // Only True and False: numbers are not truth values here.
    static bool Append(nb::handle element, ElementStore<bool>& store) {
        if (!PyBool_Check(element.ptr())) return false;
        store.push_back(element.ptr() == Py_True);
        return true;
    }
};

template <class T>
void VisitElement(nb::handle element, ElementStore<T>& store, NestedShape& shape, std::size_t depth) {
    auto mark = [&](NestedShape::Kind kind) {
        auto& level = shape.At(depth);
        if (level.kind == NestedShape::Kind::Unset) {
            level.kind = kind;
        } else if (level.kind != kind) {
            level.inhomogeneous = true;
        }
    };
    if (Leaf<T>::Append(element, store)) {
        mark(NestedShape::Kind::Leaves);
        return;
    }
    PyObject* object = element.ptr();
    if (PyTuple_Check(object)) {
        mark(NestedShape::Kind::Ranges);
        CollectNestedSequence<T>(nb::borrow<nb::tuple>(element), store, shape, depth + 1);
    } else if (PyList_Check(object)) {
        mark(NestedShape::Kind::Ranges);
        CollectNestedSequence<T>(nb::borrow<nb::list>(element), store, shape, depth + 1);
    } else if (PyIter_Check(object)) {
        mark(NestedShape::Kind::Ranges);
        CollectNestedSequence<T>(nb::borrow<nb::iterator>(element), store, shape, depth + 1);
    } else if (PySequence_Check(object) && !PyUnicode_Check(object)) {
        mark(NestedShape::Kind::Ranges);
        CollectNestedSequence<T>(nb::borrow<nb::sequence>(element), store, shape, depth + 1);
    } else {
        throw nb::type_error(fmt::format("cannot cast an element of sequence from {} to {} ", element, Leaf<T>::kName).c_str());
    }
}

// Visits every item of a Python iterator (consuming it).
template <class F>
void ForEachOfIterator(PyObject* iterator, F&& visit) {
    while (PyObject* item = PyIter_Next(iterator)) visit(nb::steal(item));
    if (PyErr_Occurred()) nb::raise_python_error();
}

}  // namespace

std::optional<Poly> TryCastToPoly(nb::handle object, bool numeric, bool) {
    if (nb::isinstance<Poly>(object)) return nb::cast<const Poly&>(object);
    double value = 0.0;
    if (numeric && NumberOf(object.ptr(), true, true, value)) return Poly(value);
    return std::nullopt;
}

std::optional<double> TryCastToDouble(nb::handle object, bool numeric, bool convert) {
    double value = 0.0;
    if (NumberOf(object.ptr(), numeric, convert, value)) return value;
    return std::nullopt;
}

template <class T, class R>
void CollectNestedSequence(const R& range, ElementStore<T>& store, NestedShape& shape, std::size_t depth) {
    if (depth >= kMaxSequenceDepth)
        throw std::invalid_argument(fmt::format(
            "maximum supported dimension for an array is {}, but the given sequence nests deeper", kMaxSequenceDepth));
    shape.At(depth);
    std::size_t count = 0;
    auto visit = [&](nb::handle element) {
        VisitElement<T>(element, store, shape, depth);
        ++count;
    };
    PyObject* object = range.ptr();
    if constexpr (std::is_same_v<R, nb::list>) {
        // The size is read anew each time: a conversion may run Python code that changes the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) visit(nb::borrow(PyList_GET_ITEM(object, i)));
    } else if constexpr (std::is_same_v<R, nb::tuple>) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(object); ++i) visit(nb::borrow(PyTuple_GET_ITEM(object, i)));
    } else if constexpr (std::is_same_v<R, nb::iterator>) {
        ForEachOfIterator(object, visit);
    } else {
        nb::object iterator = nb::steal(PyObject_GetIter(object));
        if (!iterator.is_valid()) nb::raise_python_error();
        ForEachOfIterator(iterator.ptr(), visit);
    }
    auto& level = shape.At(depth);
    if (!level.length) {
        level.length = count;
    } else if (*level.length != count) {
        level.inhomogeneous = true;
    }
}

template <class T, class R>
libvek::SharedArray<T> nb_range_to_xtarray(const R& range) {
    auto store = std::make_shared<ElementStore<T>>();
    NestedShape shape;
    CollectNestedSequence<T>(range, *store, shape, 0);
    std::vector<std::size_t> extents;
    extents.reserve(shape.levels.size());
    for (const auto& level : shape.levels) {
        if (level.inhomogeneous) throw std::invalid_argument(kInhomogeneousShape);
        extents.push_back(level.length.value_or(0));
    }
    return libvek::AdoptElementStore<T>(std::move(store), std::move(extents));
}

template libvek::SharedArray<Poly> nb_range_to_xtarray<Poly, nb::list>(const nb::list&);
template libvek::SharedArray<double> nb_range_to_xtarray<double, nb::list>(const nb::list&);
template libvek::SharedArray<bool> nb_range_to_xtarray<bool, nb::list>(const nb::list&);

libvek::NumArrayVariant StridedViewOfNdArray(const NdArray& array) {
    if (array.dtype().lanes != 1 || array.device_type() != nb::device::cpu::value)
        throw std::invalid_argument(kNotCpuScalar);
    const auto dtype = array.dtype();
    const unsigned bits = dtype.bits;
    switch (static_cast<nb::dlpack::dtype_code>(dtype.code)) {
        case nb::dlpack::dtype_code::Int:
            switch (bits) {
                case 64: return ViewOfNdArray<std::int64_t>(array);
                case 32: return ViewOfNdArray<std::int32_t>(array);
                case 16: return ViewOfNdArray<std::int16_t>(array);
                case 8: return ViewOfNdArray<std::int8_t>(array);
            }
            throw std::invalid_argument(fmt::format("incompatible with int{} tensor", bits));
        case nb::dlpack::dtype_code::UInt:
            switch (bits) {
                case 64: return ViewOfNdArray<std::uint64_t>(array);
                case 32: return ViewOfNdArray<std::uint32_t>(array);
                case 16: return ViewOfNdArray<std::uint16_t>(array);
                case 8: return ViewOfNdArray<std::uint8_t>(array);
            }
            throw std::invalid_argument(fmt::format("incompatible with uint{} tensor", bits));
        case nb::dlpack::dtype_code::Float:
            switch (bits) {
                case 64: return ViewOfNdArray<double>(array);
                case 32: return ViewOfNdArray<float>(array);
            }
            throw std::invalid_argument(fmt::format("incompatible with float{} tensor", bits));
        case nb::dlpack::dtype_code::Bool:
            if (bits == 8) return ViewOfNdArray<bool>(array);
            break;
        default:
            break;
    }
    throw std::invalid_argument(fmt::format("incompatible with dtype code {} tensor", static_cast<unsigned>(dtype.code)));
}

libvek::NumArray<bool> StridedViewOfBoolNdArray(const BoolNdArray& array) {
    return ViewOfNdArray<bool>(array);
}

namespace {

// A numpy array of `shape` (row-major; stride 0 on axes of extent 1) over `data`, whose storage
// `storage` keeps alive: it moves into a capsule that the array holds.
template <class T, class Storage>
nb::ndarray<nb::numpy, T> Export(T* data, std::span<const std::size_t> shape, Storage&& storage) {
    auto held = std::make_unique<std::decay_t<Storage>>(std::forward<Storage>(storage));
    std::vector<std::size_t> extents(shape.begin(), shape.end());
    std::vector<std::int64_t> strides(shape.size());
    std::int64_t step = 1;
    for (std::size_t j = shape.size(); j-- > 0;) {
        strides[j] = shape[j] == 1 ? 0 : step;
        step *= static_cast<std::int64_t>(shape[j]);
    }
    // The capsule owns the storage from here on; a failure to make it raises the Python error and
    // the unique pointer still frees the storage.
    nb::capsule owner(held.get(), [](void* p) noexcept { delete static_cast<std::decay_t<Storage>*>(p); });
    held.release();
    return nb::ndarray<nb::numpy, T>(data, extents.size(), extents.data(), owner, strides.data());
}

}  // namespace

Float64Array ToNumpyArray(std::vector<double>&& values, std::span<const std::size_t> shape) {
    double* data = values.data();
    return Export(data, shape, std::move(values));
}

BoolArray ToNumpyArray(libvek::SharedArray<bool>&& array) {
    bool* data = array.data();
    const std::vector<std::size_t> shape = array.shape();
    return Export(data, shape, std::move(array));
}

}  // namespace orvane
