// Item access and assignment, copies, the iterator, length, the shape properties and the shape
// operations of `PolyArray`. Arguments are converted here; the behaviour lives in
// libvek/array/poly_array_index.hpp and poly_array_shape.hpp.
//
// Overloads of one name are tried in registration order, first without and then with implicit
// conversions, so the order of the `def` calls below is part of the behaviour.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/variant.h>

#include "array/num_array_import.hpp"
#include "array/numpy_vector.hpp"
#include "array/sequence_import.hpp"
#include "docstring.hpp"
#include "integer_args.hpp"
#include "libvek/array/poly_array.hpp"
#include "libvek/array/poly_array_create.hpp"
#include "libvek/array/poly_array_index.hpp"
#include "libvek/array/poly_array_shape.hpp"
#include "nanobind_adapter.hpp"
#include "poly_array_bindings.hpp"
#include "poly_array_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::Poly;
using libvek::PolyArray;
namespace docs = array_docs;

using IndexKey = std::variant<std::nullptr_t, nb::tuple, nb::slice, nb::ellipsis, Int64Arg>;
using ItemValue = std::variant<Poly, double, std::int32_t, nb::list, NdArray, PolyArray>;
using FillValue = std::variant<Poly, double, std::int32_t>;
using IntOrList = std::variant<Int64Arg, nb::list>;

constexpr const char* kShapeTypeMessage = "shape must be int or tuple of ints";
constexpr const char* kAxesTypeMessage = "axes must be a tuple of ints";
constexpr const char* kRepeatsTypeMessage = "repeats must be int or list of ints";

// Converts the entries of a tuple key. The first slice whose unpacking fails keeps its Python
// error in `failure`; parsing raises it when it reaches that entry, so errors of entries to its
// left come first, as when the key is read entry by entry.
libvek::KeyEntry EntryOf(nb::handle entry, std::optional<nb::python_error>& failure) {
    if (entry.is_none()) return libvek::NewAxisItem{};
    if (entry.ptr() == Py_Ellipsis) return libvek::EllipsisItem{};
    if (PySlice_Check(entry.ptr())) {
        Py_ssize_t start = 0, stop = 0, step = 0;
        if (PySlice_Unpack(entry.ptr(), &start, &stop, &step) < 0) {
            if (failure) {
                PyErr_Clear();
            } else {
                failure.emplace();
            }
            return libvek::FailedSliceKey{};
        }
        return libvek::SliceKey{start, stop, step};
    }
    if (auto v = CastToInt64(entry)) return *v;
    return libvek::InvalidKey{};
}

libvek::ParsedIndex ParseKey(const PolyArray& array, const IndexKey& key) {
    std::optional<nb::python_error> failure;
    try {
        if (const auto* tuple = std::get_if<nb::tuple>(&key)) {
            std::vector<libvek::KeyEntry> entries;
            entries.reserve(tuple->size());
            for (nb::handle entry : *tuple) entries.push_back(EntryOf(entry, failure));
            return libvek::ParseIndexTuple(array.shape(), entries);
        }
        if (std::holds_alternative<std::nullptr_t>(key)) return libvek::ParseIndex(array.shape(), libvek::NewAxisItem{});
        if (std::holds_alternative<nb::ellipsis>(key)) return libvek::ParseIndex(array.shape(), libvek::EllipsisItem{});
        if (const auto* slice = std::get_if<nb::slice>(&key)) return libvek::ParseIndex(array.shape(), EntryOf(*slice, failure));
        return libvek::ParseIndex(array.shape(), std::get<Int64Arg>(key).value);
    } catch (const libvek::SliceUnpackFailure&) {
        throw std::move(*failure);
    }
}

// The Python object of `element`, an element of `array` (a reference into its buffer), as a new
// reference. While one object of an element lives, handing the element out again gives that
// object. An element keeps the buffer alive through an element reference of its own, which also
// tells the buffer that the element may change through it: an element instance holds it (no
// entry in the runtime's tables, whose insertions and erasures cost more than the rest), its
// place in the buffer's record finds it again. A buffer that keeps no record hands out the
// runtime's instance, which keeps `holder` (the array, or the iterator) alive.
PyObject* ElementObject(const PolyArray& array, Poly* element, PyObject* holder) {
    // Borrowed: the class lives as long as the module.
    static const nb::handle poly_type = nb::type<Poly>();
#if !defined(NB_FREE_THREADED)  // element instances hold their references outside the runtime
    if (void** place = libvek::ElementHandleSlot(array, element)) {
        if (*place != nullptr) return Py_NewRef(static_cast<PyObject*>(*place));
        void* reference = libvek::OpenElementReference(array);
        PyObject* made = instances::NewElement(poly_type, element, reference, place);
        if (made == nullptr) {
            libvek::CloseElementReference(reference);
            nb::raise_python_error();
        }
        return made;
    }
#endif
    instances::ReserveRoom(1, 1);
    nb::object made = nb::cast(element, nb::rv_policy::reference);
    if (void* reference = libvek::OpenElementReference(array)) {
        // Handed out again, the instance adds nothing, in constant time.
        if (!instances::KeepAliveOnce(made.ptr(), reference, &libvek::CloseElementReference))
            libvek::CloseElementReference(reference);
    } else {
        nb::detail::keep_alive(made.ptr(), holder);
    }
    return made.release().ptr();
}

// A view handed out by item access or iteration keeps `holder` (the array, or the iterator) alive.
nb::object ViewObject(PolyArray&& view, nb::handle holder) {
    nb::object made = nb::cast(std::move(view));
    nb::detail::keep_alive(made.ptr(), holder.ptr());
    return made;
}

nb::object GetItem(nb::pointer_and_handle<PolyArray> self, const IndexKey& key) {
    const PolyArray& array = *self.p;
    const auto index = ParseKey(array, key);
    if (const auto* items = std::get_if<libvek::SliceList>(&index)) return ViewObject(libvek::SelectView(array, *items), self.h);
    return nb::steal(ElementObject(array, &libvek::ElementAt(array, index), self.h.ptr()));
}

Poly ConstantPoly(double value) {
    Poly p;
    p += value;
    return p;
}

// The number of elements of a numpy value; a 0-d array counts as one when it has data.
std::size_t ElementCount(const NdArray& array) {
    std::size_t n = 1;
    for (std::size_t k = 0; k < array.ndim(); ++k) n *= array.shape(k);
    if (array.ndim() == 0 && array.data() == nullptr) return 0;
    return n;
}

void SetItem(const PolyArray& self, const IndexKey& key, const ItemValue& value) {
    const auto index = ParseKey(self, key);
    libvek::NoteElementsChange(self);
    if (!std::holds_alternative<libvek::SliceList>(index)) {
        Poly& element = libvek::ElementAt(self, index);
        if (const auto* p = std::get_if<Poly>(&value)) {
            element = *p;
        } else if (const auto* d = std::get_if<double>(&value)) {
            element = *d;
        } else if (const auto* i = std::get_if<std::int32_t>(&value)) {
            element = static_cast<double>(*i);
        } else if (const auto* a = std::get_if<NdArray>(&value); a && ElementCount(*a) == 1) {
            const auto view = StridedViewOfNdArray(*a);
            element = std::visit([](const auto& v) { return static_cast<double>(*v.data()); }, view);
        } else {
            throw nb::value_error(libvek::kSequenceToElementMessage);
        }
        return;
    }
    const PolyArray target = libvek::SelectView(self, std::get<libvek::SliceList>(index));
    if (const auto* p = std::get_if<Poly>(&value)) {
        libvek::FillArray(target, *p);
    } else if (const auto* d = std::get_if<double>(&value)) {
        libvek::FillArray(target, ConstantPoly(*d));
    } else if (const auto* i = std::get_if<std::int32_t>(&value)) {
        libvek::FillArray(target, ConstantPoly(static_cast<double>(*i)));
    } else {
        PolyArray source;
        if (const auto* list = std::get_if<nb::list>(&value)) {
            source = nb_range_to_xtarray<Poly, nb::list>(*list);
        } else if (const auto* a = std::get_if<NdArray>(&value)) {
            source = libvek::CreatePolyArray(StridedViewOfNdArray(*a));
        } else {
            source = std::get<PolyArray>(value);
        }
        try {
            libvek::AssignBroadcast(target, source);
        } catch (const std::invalid_argument& e) {
            throw nb::value_error(e.what());
        }
    }
}

// Signed 64-bit entries of a list, empty when an item is not an integer.
std::optional<std::vector<std::int64_t>> ListToInts(const nb::list& list) {
    std::vector<std::int64_t> result;
    result.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {  // re-reads the length: __index__ may shrink the list
        auto v = CastToInt64(list[i]);
        if (!v) return std::nullopt;
        result.push_back(*v);
    }
    return result;
}

std::vector<int> ShapeFromVariant(const std::variant<Int32Arg, nb::tuple>& shape) {
    if (const auto* v = std::get_if<Int32Arg>(&shape)) return {v->value};
    auto entries = TupleToInts(std::get<nb::tuple>(shape));
    if (!entries) throw nb::type_error(kShapeTypeMessage);
    return *entries;
}

std::vector<int> ShapeFromArgs(const nb::args& args) {
    std::vector<int> entries;
    for (nb::handle item : args) {
        auto v = LoadInt64(item.ptr(), true);
        if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) throw nb::type_error(kShapeTypeMessage);
        entries.push_back(static_cast<int>(*v));
    }
    return entries;
}

PolyArray ReshapeTo(const PolyArray& self, const std::vector<int>& requested) {
    return libvek::Reshape(self, libvek::ResolveShape(requested, self.size()), true);
}

std::vector<std::int64_t> AxesFromTuple(const nb::tuple& tuple) {
    std::vector<std::int64_t> axes;
    for (nb::handle item : tuple) {
        auto v = CastToInt64(item);
        if (!v) throw nb::type_error(kAxesTypeMessage);
        axes.push_back(*v);
    }
    return axes;
}

libvek::RepeatCounts CountsOf(const IntOrList& repeats) {
    if (const auto* r = std::get_if<Int64Arg>(&repeats)) return libvek::CheckedRepeatCount(r->value);
    const auto& list = std::get<nb::list>(repeats);
    const std::size_t n = list.size();
    std::vector<std::uint64_t> counts;
    counts.reserve(n);
    for (std::size_t i = 0; i < n && i < list.size(); ++i) {
        auto v = CastToInt64(list[i]);
        if (!v) throw nb::type_error(kRepeatsTypeMessage);
        counts.push_back(libvek::CheckedRepeatCount(*v));
    }
    return counts;
}

nb::tuple Nonzero(const PolyArray& self) {
    auto positions = libvek::NonzeroPositions(self);
    nb::list arrays;
    for (auto& axis : positions) arrays.append(ToNumpyVector(std::move(axis)));
    return nb::tuple(arrays);
}

const PolyArray& ArrayOfSelf(PyObject* self) { return *nb::inst_ptr<PolyArray>(self); }

// The next item of an iterator that is not exhausted: an element of a 0-d or 1-d array, a view
// otherwise. A new reference.
PyObject* IteratorItem(libvek::PolyArrayIterator& it, nb::handle self) {
    if (it.YieldsElements()) return ElementObject(it.Array(), it.NextElement(), self.ptr());
    return ViewObject(std::get<PolyArray>(it.Next()), self).release().ptr();
}

// The iterator's own next slot: `list()`, `for`, `zip` and `next()` call it directly, without
// looking up `__next__` and going through the binding's dispatch for every element, and the end
// is a bare NULL instead of a StopIteration thrown through C++.
PyObject* IteratorNext(PyObject* self) noexcept {
    auto& it = *nb::inst_ptr<libvek::PolyArrayIterator>(self);
    if (it.Exhausted()) return nullptr;
    return slots::Answer([&] { return IteratorItem(it, self); });
}

binaryfunc runtime_subscript = nullptr;

// `array[i]` for an int `i` inside a one-dimensional array: the element, handed out as
// `__getitem__` hands it out; every other key (and the errors) goes through `__getitem__`.
PyObject* Subscript(PyObject* self, PyObject* key) noexcept {
    if (PyLong_CheckExact(key) && nb::inst_ready(self)) {
        const PolyArray& array = ArrayOfSelf(self);
        if (array.dimension() == 1) {
            int overflow = 0;
            const long long i = PyLong_AsLongLongAndOverflow(key, &overflow);
            const auto n = static_cast<long long>(array.shape()[0]);
            if (overflow == 0 && i >= -n && i < n) {
                return slots::Answer([&] {
                    const libvek::ParsedIndex position{static_cast<std::int64_t>(i < 0 ? i + n : i)};
                    return ElementObject(array, &libvek::ElementAt(array, position), self);
                });
            }
        }
    }
    return runtime_subscript(self, key);
}

}  // namespace

void BindPolyArrayIndexing(PolyArrayClass& cls) {
    constexpr auto keep = nb::keep_alive<0, 1>();

    cls.def("__getitem__", &GetItem, "arg"_a.none(),
            nb::sig("def __getitem__(self: orvane.PolyArray[Dim], arg: tuple | slice | types.EllipsisType | int | None) "
                    "-> orvane.PolyArray[Dim]"),
            Doc(docs::GetItem))
        .def("__setitem__", &SetItem, "arg"_a.none(), "value"_a,
             nb::sig("def __setitem__(self, arg: tuple | slice | types.EllipsisType | int | None, "
                     "value: orvane.Poly | float | int | list | ndarray | orvane.PolyArray) -> None"),
             Doc(docs::SetItem))
        .def("__copy__", [](const PolyArray& self) { return libvek::CopyPolyArray(self, false); },
             Doc(docs::CopyProtocol, "orvane.PolyArray[_Dim]"))
        .def("__deepcopy__", [](const PolyArray& self, const nb::dict&) { return libvek::CopyPolyArray(self, false); },
             Doc(docs::CopyProtocol, "orvane.PolyArray[_Dim]"));
    runtime_subscript = slots::ReplaceSubscript(cls, &Subscript);

    nb::class_<libvek::PolyArrayIterator>(cls, "Iterator", nb::sig("class Iterator(typing.Generic[__Dim])"), nb::is_generic())
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); }, nb::sig("def __iter__(self) -> typing.Self"))
        .def("__next__", [](nb::pointer_and_handle<libvek::PolyArrayIterator> it) {
            if (it.p->Exhausted()) throw nb::stop_iteration();
            return nb::steal(IteratorItem(*it.p, it.h));
        }, nb::sig("def __next__(self) -> orvane.Poly | orvane.PolyArray"), Doc(docs::IteratorNext, "Poly | PolyArray[Dim]"));
    slots::ReplaceIterNext(cls.attr("Iterator"), &IteratorNext);
    instances::AllowUnlisted(nb::type<Poly>());
    instances::AllowElements(nb::type<Poly>(), &libvek::CloseElementReference);

    cls.def("__iter__", [](const PolyArray& self) { return libvek::PolyArrayIterator(self); }, keep,
            Doc(docs::Iter, "orvane.PolyArray.Iterator[_Dim]"))
        .def("__len__", [](const PolyArray& self) { return self.dimension() == 0 ? std::size_t{0} : self.shape()[0]; },
             Doc(docs::Len));

    cls.def_prop_ro("size", [](const PolyArray& self) { return self.size(); }, Doc(docs::Size))
        .def_prop_ro("ndim", [](const PolyArray& self) { return self.dimension(); }, Doc(docs::Ndim))
        .def_prop_ro("flat", [](const PolyArray& self) {
            const std::size_t shape[1] = {self.size()};
            return libvek::Reshape(self, std::span<const std::size_t>(shape));
        }, keep, Doc(docs::Flat, "orvane.PolyArray[Dim1]"))
        .def_prop_rw("shape", [](const PolyArray& self) {
            nb::list extents;
            for (std::size_t e : self.shape()) extents.append(e);
            return nb::tuple(extents);
        }, [](PolyArray& self, const std::variant<Int32Arg, nb::tuple>& shape) {
            const auto resolved = libvek::ResolveShape(ShapeFromVariant(shape), self.size());
            self = libvek::Reshape(self, resolved, false);
        }, nb::for_getter(nb::sig("def shape(self) -> tuple[int, ...]")),
           nb::for_setter(nb::sig("def shape(self, arg: int | tuple[int, ...], /) -> None")),
           nb::for_getter(Doc(docs::Shape)), nb::for_setter(Doc(docs::Shape)))
        .def_prop_ro("T", [](const PolyArray& self) { return libvek::ReverseAxes(self); }, keep,
                     Doc(docs::T, "orvane.PolyArray[_Dim]"));

    cls.def("copy", [](const PolyArray& self) { return libvek::CopyPolyArray(self, false); }, Doc(docs::Copy, "orvane.PolyArray[_Dim]"))
        .def("view", [](const PolyArray& self) { return libvek::CreatePolyArrayView(self); }, keep,
             Doc(docs::View, "orvane.PolyArray[_Dim]"))
        .def("transpose", [](const PolyArray& self, const std::optional<nb::tuple>& axes) {
            if (!axes) return libvek::ReverseAxes(self);
            return libvek::TransposeAxes(self, AxesFromTuple(*axes));
        }, "axes"_a.none() = nb::none(), keep,
           nb::sig("def transpose(self, axes: tuple[int, ...] | None = None) -> orvane.PolyArray[_Dim]"), Doc(docs::Transpose))
        .def("transpose", [](const PolyArray& self, const nb::args& axes) {
            return libvek::TransposeAxes(self, AxesFromTuple(axes));
        }, "axes"_a, keep, nb::sig("def transpose(self, *axes: int) -> orvane.PolyArray[_Dim]"), Doc(docs::TransposePositional))
        .def("swapaxes", [](const PolyArray& self, Int64Arg axis1, Int64Arg axis2) {
            return libvek::SwapAxes(self, axis1.value, axis2.value);
        }, "axis1"_a, "axis2"_a, keep, Doc(docs::SwapAxes, "orvane.PolyArray[_Dim]"))
        .def("diagonal", [](const PolyArray& self, Int32Arg offset, Int32Arg axis1, Int32Arg axis2) {
            return libvek::Diagonal(self, offset.value, axis1.value, axis2.value);
        }, "offset"_a = 0, "axis1"_a = 0, "axis2"_a = 1,
           nb::sig("def diagonal(self: orvane.PolyArray[Dim], offset: int = 0, axis1: int = 0, axis2: int = 1) -> "
                   "orvane.PolyArray[Dim]"),
           Doc(docs::Diagonal))
        .def("fill", [](const PolyArray& self, const FillValue& value) {
            libvek::NoteElementsChange(self);
            if (const auto* p = std::get_if<Poly>(&value)) {
                libvek::FillArray(self, *p);
            } else {
                const double x = std::holds_alternative<double>(value) ? std::get<double>(value) : std::get<std::int32_t>(value);
                libvek::FillArray(self, ConstantPoly(x));
            }
        }, "value"_a, Doc(docs::Fill))
        .def("flatten", [](const PolyArray& self) { return libvek::CopyPolyArray(self, true); },
             Doc(docs::Flatten, "orvane.PolyArray[Dim1]"))
        .def("ravel", [](const PolyArray& self) {
            const std::size_t shape[1] = {self.size()};
            return libvek::Reshape(self, std::span<const std::size_t>(shape));
        }, keep, Doc(docs::Ravel, "orvane.PolyArray[Dim1]"))
        .def("roll", [](const PolyArray& self, Int32Arg shift, std::optional<Int32Arg> axis) {
            return libvek::Roll(self, shift.value, axis ? std::optional<int>(axis->value) : std::nullopt);
        }, "shift"_a, "axis"_a.none() = nb::none(), Doc(docs::Roll, "orvane.PolyArray[_Dim]"))
        .def("repeat", [](const PolyArray& self, const IntOrList& repeats, std::nullptr_t) {
            return libvek::Repeat(self, CountsOf(repeats), std::nullopt);
        }, "repeats"_a, "axis"_a.none() = nb::none(),
           nb::sig("def repeat(self, repeats: int | list[int], axis: None = None) -> orvane.PolyArray[Dim1]"), Doc(docs::Repeat))
        .def("repeat", [](const PolyArray& self, const IntOrList& repeats, Int64Arg axis) {
            return libvek::Repeat(self, CountsOf(repeats), axis.value);
        }, "repeats"_a, "axis"_a,
           nb::sig("def repeat(self, repeats: int | list[int], axis: int) -> orvane.PolyArray[_Dim]"), Doc(docs::RepeatWithAxis))
        .def("reshape", [](const PolyArray& self, const std::variant<Int32Arg, nb::tuple>& shape) {
            return ReshapeTo(self, ShapeFromVariant(shape));
        }, "shape"_a, keep, nb::sig("def reshape(self, shape: int | tuple[int, ...]) -> orvane.PolyArray[Dim]"),
           Doc(docs::Reshape))
        .def("reshape", [](const PolyArray& self, const nb::args& shape) {
            return ReshapeTo(self, ShapeFromArgs(shape));
        }, "shape"_a, keep, nb::sig("def reshape(self, *shape: int) -> orvane.PolyArray[Dim]"), Doc(docs::ReshapePositional))
        .def("take", [](const PolyArray& self, const IntOrList& indices, std::optional<Int64Arg> axis) -> std::variant<PolyArray, Poly> {
            if (!axis) {
                if (const auto* i = std::get_if<Int64Arg>(&indices)) return libvek::TakeFlat(self, i->value);
                auto list = ListToInts(std::get<nb::list>(indices));
                if (!list) throw nb::type_error("indices must be an int or list of ints");
                return libvek::TakeFlat(self, *list);
            }
            libvek::NormalizedAxis(axis->value, self.dimension());  // the axis is checked before the list is read
            if (const auto* i = std::get_if<Int64Arg>(&indices)) return libvek::TakeAlongAxis(self, i->value, axis->value);
            auto list = ListToInts(std::get<nb::list>(indices));
            if (!list) throw nb::type_error("indices must be int or list of ints");
            return libvek::TakeAlongAxis(self, std::move(*list), axis->value);
        }, "indices"_a, "axis"_a.none() = nb::none(),
           nb::sig("def take(self: orvane.PolyArray[Dim], indices: int | list[int], axis: int | None = None) -> "
                   "orvane.PolyArray[Dim]"),
           Doc(docs::Take))
        .def("nonzero", &Nonzero, nb::sig("def nonzero(self) -> tuple[numpy.ndarray[dtype=uint64], ...]"), Doc(docs::Nonzero));
}

}  // namespace orvane
