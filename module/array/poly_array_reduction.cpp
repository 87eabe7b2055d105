// Reductions, evaluation, substitution and export of `PolyArray`, and the module function `where`.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/variant.h>

#include "array/axis_arguments.hpp"
#include "array/num_array_import.hpp"
#include "array/numpy_export.hpp"
#include "array/sequence_import.hpp"
#include "docstring.hpp"
#include "libvek/array/poly_array.hpp"
#include "libvek/array/poly_array_evaluate.hpp"
#include "libvek/array/poly_array_substitute.hpp"
#include "libvek/array/poly_array_sum.hpp"
#include "libvek/numeric/where.hpp"
#include "libvek/poly/values.hpp"
#include "libvek/runtime/array_size.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/mi_allocator.hpp"
#include "migration_guide.hpp"
#include "poly/mappings.hpp"
#include "poly_array_bindings.hpp"
#include "poly_array_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::Poly;
using libvek::PolyArray;

// --- sum -------------------------------------------------------------------------------------------

Poly SumAll(const PolyArray& self, nb::handle axis) {
    if (!axis.is_none()) throw nb::next_overload();
    return libvek::SumPolyArray(self);
}

nb::object SumAlong(const PolyArray& self, const std::variant<int, nb::tuple>& axis) {
    if (const int* single = std::get_if<int>(&axis)) return ReducedToPython(libvek::SumPolyArray(self, *single));
    const auto& tuple = std::get<nb::tuple>(axis);
    auto axes = TupleToInts(tuple);
    if (!axes) throw nb::type_error(fmt::format("argument {} cannot be interpreted as axes", nb::str(tuple).c_str()).c_str());
    return ReducedToPython(libvek::SumPolyArray(self, *axes));
}

// --- evaluate, decode ------------------------------------------------------------------------------

// A float64 array that numpy made, named in signatures as the arrays exported from buffers are.
class NumpyFloat64Array : public nb::object {
    static bool IsArray(PyObject*) noexcept { return true; }  // only ever returned, never accepted

public:
    NB_OBJECT_DEFAULT(NumpyFloat64Array, nb::object, "numpy.ndarray[dtype=float64]", IsArray)
};

// numpy's array object (the layout of `PyArrayObject_fields`, which numpy keeps for its binary
// interface): its data read there costs no buffer export, which builds and caches a format string
// per array, and an array whose data we allocate is given to numpy to own here.
struct NumpyArrayFields {
    PyObject_HEAD
    char* data;
    int nd;
    Py_ssize_t* dimensions;
    Py_ssize_t* strides;
    PyObject* base;
    PyObject* descr;
    int flags;
    PyObject* weakreflist;
    void* buffer_info;
    // The capsule of the handler that frees `data` when the array owns it.
    PyObject* mem_handler;
};

// numpy's record of a memory handler (`PyDataMem_Handler`, version 1), which an owning array
// calls to free or resize its data.
struct NumpyMemoryHandler {
    char name[127];
    std::uint8_t version;
    void* context;
    void* (*malloc)(void*, std::size_t);
    void* (*calloc)(void*, std::size_t, std::size_t);
    void* (*realloc)(void*, void*, std::size_t);
    void (*free)(void*, void*, std::size_t);
};

// The data of evaluation results comes from mimalloc, and numpy frees it through the handler the
// array holds. The C library's allocator spent more on each result of a few hundred numbers than
// the evaluation itself (its free lists consolidated at every batch of results freed), and gave
// the blocks of large results back to the system when they were freed: the next results, kept
// by the caller, faulted in every page again, which cost more than evaluating them. mimalloc
// keeps freed blocks for the next results.
void* HandlerMalloc(void*, std::size_t bytes) noexcept { return libvek::MimallocStorage::Realloc(nullptr, bytes); }
void* HandlerCalloc(void*, std::size_t count, std::size_t size) noexcept {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* data = libvek::MimallocStorage::Realloc(nullptr, count * size);
    if (data != nullptr) std::memset(data, 0, count * size);
    return data;
}
void* HandlerRealloc(void*, void* data, std::size_t bytes) noexcept { return libvek::MimallocStorage::Realloc(data, bytes); }
void HandlerFree(void*, void* data, std::size_t) noexcept { libvek::MimallocStorage::Free(data); }

NumpyMemoryHandler kResultMemory{"orvane_mimalloc", 1, nullptr, &HandlerMalloc, &HandlerCalloc, &HandlerRealloc, &HandlerFree};

// numpy.empty through numpy's table of C functions, whose entries keep their places across
// versions (the binary interface that compiled extensions rely on): the Python function parses
// its arguments and converts the shape at every call, which costs as much as evaluating a
// few hundred variables.
class NumpyEmpty {
public:
    NumpyEmpty() {
        const nb::object capsule = nb::module_::import_("numpy._core._multiarray_umath").attr("_ARRAY_API");
        table_ = static_cast<void**>(PyCapsule_GetPointer(capsule.ptr(), nullptr));
        if (table_ == nullptr) nb::raise_python_error();
        // The places above hold for numpy's binary interface 2 (numpy 2.x), as numpy's own import
        // of its table checks: another numpy is refused rather than called through wrong entries.
        using Version = unsigned int (*)();
        constexpr int kAbiVersion = 0;
        constexpr unsigned int kAbi2 = 0x02000000;
        if (const unsigned int abi = reinterpret_cast<Version>(table_[kAbiVersion])(); abi != kAbi2)
            throw std::runtime_error(fmt::format("orvane was built for numpy's binary interface {:#x}, and this numpy has {:#x}",
                                                 kAbi2, abi));
        handler_ = PyCapsule_New(&kResultMemory, "mem_handler", nullptr);
        if (handler_ == nullptr) nb::raise_python_error();
        // Python 3.13.0 declares the tracing call without C linkage, so it is looked up by its name.
        trace_ = reinterpret_cast<Trace>(dlsym(RTLD_DEFAULT, "PyTraceMalloc_Track"));
    }

    // A C-contiguous, aligned, writable float64 array of `shape` that owns its data, and the data,
    // with the flags and base that numpy.empty gives.
    std::pair<nb::object, double*> operator()(const std::vector<std::size_t>& shape) const {
        using New = PyObject* (*)(PyTypeObject*, int, const Py_ssize_t*, int, const Py_ssize_t*, void*, int, int, PyObject*);
        constexpr int kArrayType = 2, kNew = 93, kFloat64 = 12;
        constexpr int kCArray = 0x0001 | 0x0100 | 0x0400, kOwnData = 0x0004;  // contiguous, aligned, writable
        // numpy's domain of data allocations in tracemalloc.
        constexpr unsigned int kTraceDomain = 389047;
        // The extents read as numpy's signed sizes (the same width; an array's size fits them).
        static_assert(sizeof(Py_ssize_t) == sizeof(std::size_t));
        const auto* const extents = reinterpret_cast<const Py_ssize_t*>(shape.data());
        auto* const type = static_cast<PyTypeObject*>(table_[kArrayType]);
        const std::size_t bytes = libvek::CheckedArraySize(shape) * sizeof(double);
        const auto make = reinterpret_cast<New>(table_[kNew]);
        const int dimension = static_cast<int>(shape.size());
        if (bytes == 0) {
            // numpy gives an empty array of its own making zero strides.
            nb::object out = nb::steal(make(type, dimension, extents, kFloat64, nullptr, nullptr, 0, 0, nullptr));
            if (!out.is_valid()) nb::raise_python_error();
            return {std::move(out), reinterpret_cast<double*>(reinterpret_cast<NumpyArrayFields*>(out.ptr())->data)};
        }
        void* data = HandlerMalloc(nullptr, bytes);
        if (data == nullptr) throw std::bad_alloc();
        PyObject* made = make(type, dimension, extents, kFloat64, nullptr, data, 0, kCArray, nullptr);
        if (made == nullptr) {
            HandlerFree(nullptr, data, bytes);
            nb::raise_python_error();
        }
        auto* fields = reinterpret_cast<NumpyArrayFields*>(made);
        fields->flags |= kOwnData;
        fields->mem_handler = Py_NewRef(handler_);
        if (trace_ != nullptr) trace_(kTraceDomain, reinterpret_cast<std::uintptr_t>(data), bytes);
        return {nb::steal(made), static_cast<double*>(data)};
    }

private:
    void** table_ = nullptr;
    // The capsule of the handler under numpy's name for it, held for the life of the process (a
    // static object must not release a Python reference after the interpreter is gone).
    PyObject* handler_ = nullptr;
    // tracemalloc's record of a data allocation, which numpy makes for the data it allocates.
    using Trace = int (*)(unsigned int, std::uintptr_t, std::size_t);
    Trace trace_ = nullptr;
};

// The numbers go straight into an array that numpy makes itself: handing a filled buffer over
// through a capsule costs more than evaluating a small array. The slots that the evaluation will
// read are asked for first, so that they arrive while numpy makes the array.
NumpyFloat64Array EvaluateArray(const PolyArray& self, const libvek::Values& values, std::optional<double> default_value) {
    static const NumpyEmpty empty;
    libvek::PrefetchEvaluationValues(self, values);
    auto [out, data] = empty(self.shape());
    libvek::EvaluatePolyArray(self, values, default_value, std::span<double>(data, self.size()));
    return nb::steal<NumpyFloat64Array>(out.release());
}

PolyArray EvaluateArrayPartially(const PolyArray& self, const libvek::Values& values) {
    return libvek::EvaluatePolyArrayPartially(self, values.slots, values.allocator);
}

void WarnArrayDecode() {
    libvek::WarnDeprecation(fmt::format("PolyArray.decode is deprecated since orvane v1.0.0 and will no longer support "
                                        "in the near future.\nUse PolyArray.evaluate instead. Please see the migration "
                                        "guide for details: {}",
                                        kMigrationGuideUrl));
}

// --- substitute ------------------------------------------------------------------------------------

// The mapping is read once for all elements; a mapping to numbers takes the value path, which
// checks domains.
PolyArray SubstituteArray(const PolyArray& self, nb::handle mapping) {
    return WithVariableMapping(
        mapping,
        [&](std::span<const libvek::VariableValue> values, const std::shared_ptr<libvek::VariableAllocator>& keys) {
            return libvek::SubstituteValueList(self, values, keys);
        },
        [&](std::span<const libvek::VariableReplacement> replacements,
            const std::shared_ptr<libvek::VariableAllocator>& keys) {
            return libvek::SubstituteList(self, replacements, keys);
        });
}

// --- to_list, to_numpy -----------------------------------------------------------------------------

// Nested lists in the row-major order of the logical index; an axis of length 0 anywhere gives
// the empty list.
nb::object ToList(const PolyArray& array) {
    if (array.dimension() == 0) return nb::cast(Poly(*array.data()));
    if (array.size() == 0) return nb::list();
    instances::ReserveRoom(array.size());
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    auto build = [&](auto&& self, std::size_t axis, const Poly* base) -> nb::object {
        nb::list out;
        for (std::size_t i = 0; i < shape[axis]; ++i) {
            const Poly* element = base + static_cast<std::ptrdiff_t>(i) * strides[axis];
            if (axis + 1 == shape.size()) {
                out.append(nb::cast(Poly(*element)));
            } else {
                out.append(self(self, axis + 1, element));
            }
        }
        return out;
    };
    return build(build, 0, array.data());
}

// Constant elements only: any other element fails with std::bad_cast.
Float64Array ToNumpy(const PolyArray& array) {
    std::vector<double> values(array.size());
    array.ForEachInRange(0, array.size(), [&](std::size_t i, const Poly& p) { values[i] = static_cast<double>(p); });
    return ToNumpyArray(std::move(values), array.shape());
}

// --- where -----------------------------------------------------------------------------------------

using ConditionArg = std::variant<BoolNdArray, nb::list, bool>;
using OperandArg = std::variant<PolyArray, Poly, double, std::int32_t, NdArray, nb::list>;

libvek::WhereConditionVariant ToWhereCondition(const ConditionArg& condition) {
    if (const bool* value = std::get_if<bool>(&condition)) {
        auto array = libvek::CreateOwnedArray<bool>(std::span<const std::size_t>());
        *array.data() = *value;
        return array;
    }
    if (const auto* list = std::get_if<nb::list>(&condition)) return nb_range_to_xtarray<bool, nb::list>(*list);
    return StridedViewOfBoolNdArray(std::get<BoolNdArray>(condition));
}

libvek::WhereOperandVariant ToWhereOperand(const OperandArg& operand) {
    return std::visit(
        [](const auto& value) -> libvek::WhereOperandVariant {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, PolyArray>) {
                return value;  // shares the caller's elements
            } else if constexpr (std::is_same_v<T, Poly>) {
                return libvek::CreatePolyArray(Poly(value));
            } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::int32_t>) {
                return libvek::CreatePolyArray(Poly(static_cast<double>(value)));
            } else if constexpr (std::is_same_v<T, NdArray>) {
                return libvek::CreateDoubleArray(StridedViewOfNdArray(value));
            } else {
                return nb_range_to_xtarray<Poly, nb::list>(value);
            }
        },
        operand);
}

PolyArray Where(const ConditionArg& condition, const OperandArg& x, const OperandArg& y) {
    // Converted in argument order, so the first bad argument is the one reported.
    auto c = ToWhereCondition(condition);
    auto a = ToWhereOperand(x);
    auto b = ToWhereOperand(y);
    return libvek::Where(c, a, b);
}

constexpr const char* kOperandType = "PolyArray | Poly | float | int | numpy.ndarray | list";

}  // namespace

void BindPolyArrayReduction(nb::module_& m, PolyArrayClass& cls) {
    cls.def("sum", &SumAll, "axis"_a.none() = nb::none(), nb::sig("def sum(self, axis: None = None) -> Poly"),
            Doc(array_docs::Sum))
        .def("sum", &SumAlong, "axis"_a, nb::sig("def sum(self, axis: int | tuple[int, ...]) -> Poly | PolyArray[Dim]"),
             Doc(array_docs::SumWithAxis, "Poly | PolyArray[Dim]"));

    // `default` has no default value: leaving it out selects the first overload. `decode` warns on
    // every call and then does exactly what `evaluate` does.
    constexpr const char* kNumericResult = "numpy.ndarray[dtype=float64]";
    cls.def("evaluate", [](const PolyArray& self, const libvek::Values& values) {
            return EvaluateArray(self, values, std::nullopt);
        }, "values"_a, Doc(array_docs::Evaluate, kNumericResult))
        .def("evaluate", [](const PolyArray& self, const libvek::Values& values, double default_value) {
            return EvaluateArray(self, values, default_value);
        }, "values"_a, "default"_a, Doc(array_docs::EvaluateWithDefault, kNumericResult))
        .def("evaluate", [](const PolyArray& self, const libvek::Values& values, std::nullptr_t) {
            return EvaluateArrayPartially(self, values);
        }, "values"_a, "default"_a.none(), Doc(array_docs::EvaluateSymbolic, "orvane.PolyArray[_Dim]"));
    cls.def("decode", [](const PolyArray& self, const libvek::Values& values) {
            WarnArrayDecode();
            return EvaluateArray(self, values, std::nullopt);
        }, "values"_a, Doc(array_docs::Decode, kNumericResult))
        .def("decode", [](const PolyArray& self, const libvek::Values& values, double default_value) {
            WarnArrayDecode();
            return EvaluateArray(self, values, default_value);
        }, "values"_a, "default"_a, Doc(array_docs::DecodeWithDefault, kNumericResult))
        .def("decode", [](const PolyArray& self, const libvek::Values& values, std::nullptr_t) {
            WarnArrayDecode();
            return EvaluateArrayPartially(self, values);
        }, "values"_a, "default"_a.none(), Doc(array_docs::DecodeSymbolic, "orvane.PolyArray[_Dim]"));

    cls.def("substitute", &SubstituteArray, "mapping"_a,
            nb::sig("def substitute(self, mapping: collections.abc.Mapping[Poly, Poly | float | int] | "
                    "collections.abc.Mapping[Variable, Poly | float | int]) -> orvane.PolyArray[_Dim]"),
            Doc(array_docs::Substitute, "orvane.PolyArray[_Dim]"));

    cls.def("to_list", &ToList, nb::sig("def to_list(self) -> Poly | list"), Doc(array_docs::ToList))
        .def("tolist", &ToList, nb::sig("def tolist(self) -> Poly | list"), Doc(array_docs::ToListAlias));
    cls.def("to_numpy", &ToNumpy, nb::sig("def to_numpy(self) -> numpy.ndarray[dtype=float64]"),
            Doc(array_docs::ToNumpy))
        .def("tonumpy", &ToNumpy, nb::sig("def tonumpy(self) -> numpy.ndarray[dtype=float64]"),
             Doc(array_docs::ToNumpyAlias));

    m.def("where", &Where, "condition"_a, "x"_a, "y"_a,
          nb::sig(fmt::format("def where(condition: numpy.ndarray[dtype=bool] | list | bool, x: {0}, y: {0}) -> "
                              "orvane.PolyArray[Dim]",
                              kOperandType)
                      .c_str()),
          Doc(array_docs::Where, "orvane.PolyArray[Dim]"));
}

}  // namespace orvane
