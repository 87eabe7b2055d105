// The module functions `sum`, `einsum`, `matmul` and `dot`. `sum` adds lists and iterators of polynomials through
// one builder and gathers their constraints into one list, maps sequences and iterables through a
// callable, keeps the deprecated integer range forms, and hands everything else to Python's own
// `sum`. The registration order is part of the behaviour: overloads of one name are tried in it.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/function.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include "array/axis_arguments.hpp"
#include "array/num_array_import.hpp"
#include "bindings.hpp"
#include "docstring.hpp"
#include "libvek/array/poly_array.hpp"
#include "libvek/array/poly_array_sum.hpp"
#include "libvek/constraint/constraint.hpp"
#include "libvek/numeric/einsum.hpp"
#include "libvek/numeric/matmul.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/runtime/logging.hpp"
#include "migration_guide.hpp"
#include "number.hpp"
#include "numeric/array_operands.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::Poly;
using libvek::PolyArray;

// Binds the array functions to Python, with the choice of algorithm for `sum` left to overload
// resolution. A list or an iterator given alone is fed to a SequenceSum, which sorts elements by
// type into separate running totals and joins them once in Result. Mapped and range sums instead
// add the callable's results straight into a Poly. The einsum and product bindings turn their
// arguments into operands that refer to the callers' arrays and pass them to libvek.
// BindArrayFunctions at the end ties these together, and its order decides which form a call
// reaches.
constexpr const char* kNoEinsumOperand = "must specify the einstein sum subscripts string and at least one operand";
constexpr const char* kInvalidEinsumOperand = "invalid data type for einsum";
constexpr const char* kZeroStep = "'step' must not be zero";
constexpr const char* kNotAList = "failed to convert to list";

// --- docstring records ---------------------------------------------------------------------------

const nb::docstring SumArrayDoc{
    .summary = "Sum elements of a polynomial array, sequence, or iterator.",
    .description =
        "When the argument is a :class:`~orvane.PolyArray`, this function is equivalent to the "
        ":meth:`~orvane.PolyArray.sum` method of :class:`~orvane.PolyArray`.\nIf ``axis`` is ``None``, all elements "
        "are summed and a :class:`~orvane.Poly` is returned.\nIf ``axis`` is specified, reduction is applied along "
        "that axis and a :class:`~orvane.PolyArray` or :class:`~orvane.Poly` is returned depending on the result "
        "shape.",
    .args = {"Array, sequence, or iterator whose elements the function adds.",
             "Axis or axes to reduce. If ``None``, sum all elements."},
    .returns = "Summed polynomial or polynomial array.",
    .raises = {{"ValueError", "If ``axis`` is out of bounds or invalid."}},
};

const nb::docstring SumSequenceDoc{
    .summary = "Sum a sequence or iterator efficiently.",
    .description =
        "When the argument elements are :class:`~orvane.Poly`, :class:`~orvane.Constraint`, or "
        ":class:`~orvane.ConstraintList`, this function behaves like Python's built-in :func:`sum` but uses an "
        "algorithm that reduces intermediate growth during accumulation. In this context, built-in :func:`sum` can "
        "show :math:`O(n^2)`-like behavior, while this function is typically closer to :math:`O(n)`. Here, "
        ":math:`n` denotes the total number of terms in a :class:`~orvane.Poly` or the total number of elements in a "
        ":class:`~orvane.ConstraintList`.",
    .args = {"Input sequence or iterator to sum."},
    .returns = "Summed result.",
};

const nb::docstring SumConstraintsDoc{
    .summary = "Sum a sequence or iterator of constraints.",
    .args = {"Input sequence or iterator to sum."},
    .returns = "Sum of all elements.",
};

const nb::docstring SumDeprecatedDoc{
    .summary = "Deprecated overload of :func:`~orvane.sum`.",
    .description = "The overload that takes ``start``, ``stop``, ``func`` has been deprecated since Orvane v1.0.0 and "
                   "will be removed in a future release.\nUse ``orvane.sum(iterable, func)`` instead.",
};

const nb::docstring SumMappedDoc{
    .summary = "Map each element and sum the mapped values.",
    .description = "If a sequence (iterable or iterator) and a function are provided, this function maps each element "
                   "to a polynomial and sums the mapped polynomials.",
    .args = {"Sequence or iterator of elements to map and sum.", "Mapping function applied to each element."},
    .returns = "Sum of mapped elements.",
};

const nb::docstring EinsumDoc{
    .summary = "Einstein summation for polynomial arrays and NumPy arrays.",
    .description = "Compute the expression defined by ``subscripts`` using ``PolyArray`` and/or NumPy operands, "
                   "similar to ``numpy.einsum``.",
    .args = {"Subscript notation. For example, ``'ij,jk->ik'`` for matrix multiplication or ``'i,i->'`` for dot "
             "product.",
             "Operands (``PolyArray`` or ``numpy.ndarray``)."},
    .returns = "Computed result for ``subscripts``.",
    .raises = {{"TypeError", "If no operand is provided or an operand type is invalid."}},
};

const nb::docstring MatMulDoc{
    .summary = "Matrix multiplication for polynomial arrays and NumPy arrays.",
    .description = "If both operands are 2-D, perform matrix multiplication. If one operand is 1-D and the other is "
                   "2-D, perform vector-matrix or matrix-vector multiplication. If both operands are 1-D, perform dot "
                   "product. If either operand is a 3-D array or higher, perform batched matrix multiplication.",
    .returns = "Matrix multiplication result.",
};

const nb::docstring DotDoc{
    .summary = "Compute dot product for polynomial arrays and NumPy arrays.",
    .description =
        "Specifically,\n- If both operands are 1-D, perform an inner product and return a :class:`~orvane.Poly`.\n- If "
        "either operand is 0-D, perform element-wise multiplication.\n- If the left operand is 1-D or more and the "
        "right operand is 2-D or more, compute the product and sum over the last axis of the left operand and the "
        "second-to-last axis of the right operand.\n- If the right operand is 1-D, it is treated as a 2-D array with "
        "shape (N, 1).",
    .returns = "Dot-product result.",
};

// Result annotation shared by the matmul and dot overloads, since the shapes decide at run time
// whether a single polynomial or an array comes back.
constexpr const char* kProductResult = "orvane.Poly | orvane.PolyArray[Dim]";

// --- sum of a PolyArray ----------------------------------------------------------------------------

Poly SumArray(const PolyArray& array, nb::handle axis) {
    // The axis is an untyped handle, so a call such as sum(a, axis=0) matches this overload too.
    // Throwing next_overload hands it on to SumArrayAlong instead of failing the call.
    if (!axis.is_none()) throw nb::next_overload();
    return libvek::SumPolyArray(array);
}

nb::object SumArrayAlong(const PolyArray& array, const std::optional<std::variant<int, nb::tuple>>& given) {
    if (!given) return nb::cast(libvek::SumPolyArray(array));
    const auto& axis = *given;
    // ReducedToPython settles the Python type of the result: reducing one axis of a 2-D array
    // leaves an array, while reducing the axis of a 1-D array leaves a single polynomial.
    if (const int* single = std::get_if<int>(&axis)) return ReducedToPython(libvek::SumPolyArray(array, *single));
    return ReducedToPython(libvek::SumPolyArray(array, AxesOfTuple(std::get<nb::tuple>(axis))));
}

// --- sum of a list or an iterator ------------------------------------------------------------------

// Polynomials go through one builder (made when the second one arrives); constraints and
// constraint lists are gathered into one list of the same (shared) constraints; every other
// element is added at Python level from the int 0, as Python's own sum does.
class SequenceSum {
public:
    // `capacity` is the length of the input when known: the room the gathered constraints get
    // when the first one arrives.
    explicit SequenceSum(std::size_t capacity = 0) : capacity_(capacity) {}

    // Sorts one element into the polynomial, constraint or Python total. The totals are kept
    // apart, so the order between elements of different kinds is lost: [x, 1, y, 2] becomes x + y
    // in the builder and 3 in running_, joined only in Result.
    void Visit(nb::handle element) {
        if (nb::isinstance<Poly>(element)) {
            const Poly& p = nb::cast<const Poly&>(element);
            poly_seen_ = true;
            if (builder_) {
                builder_->AddPoly(p);
            } else if (first_ == nullptr) {
                // The first polynomial is only remembered, so a sum with a single polynomial never
                // needs a builder. The holder takes a reference because an iterator may yield a
                // temporary that would otherwise die after this call, leaving first_ dangling.
                first_holder_ = nb::borrow(element);
                first_ = &p;
            } else {
                // A second polynomial has arrived: the builder starts with the remembered one,
                // then takes the new one. The remembered one must be added before its holder is
                // cleared, as that may destroy the object first_ points to.
                builder_.emplace(first_->allocator, std::source_location::current());
                builder_->AddPoly(*first_);
                first_ = nullptr;
                first_holder_ = nb::object();
                builder_->AddPoly(p);
            }
            return;
        }
        if (nb::isinstance<libvek::Constraint>(element)) {
            // Room is reserved on the first constraint only, so sums of polynomials or numbers
            // allocate nothing here. For an iterator the capacity is 0 and the list grows as
            // needed.
            if (!constraint_seen_) constraints_.reserve(capacity_);
            constraint_seen_ = true;
            constraints_.push_back(nb::cast<std::shared_ptr<libvek::Constraint>>(element));
            return;
        }
        if (nb::isinstance<libvek::ConstraintList>(element)) {
            const auto& list = nb::cast<const libvek::ConstraintList&>(element);
            // An empty ConstraintList still sets the flag, so summing [ConstraintList()] gives an
            // empty list rather than the int 0.
            constraint_seen_ = true;
            constraints_.reserve(constraints_.size() + list.size());
            constraints_.insert(constraints_.end(), list.begin(), list.end());
            return;
        }
        nb::object sum = nb::steal(PyNumber_InPlaceAdd(running_.ptr(), element.ptr()));
        // A null result means that the addition raised; python_error carries that exception on to
        // the caller, and running_ keeps its former value.
        if (!sum.is_valid()) throw nb::python_error();
        running_ = std::move(sum);
        python_seen_ = true;
    }

    // Joins the totals. It may be called once, after the last Visit, because the gathered
    // constraints are moved out. With no elements it returns the int 0, as Python's own sum does.
    nb::object Result() {
        if (!poly_seen_) {
            if (!constraint_seen_) return running_;
            nb::object list = nb::cast(std::move(constraints_));
            // The initial 0 is not added unless some element took the Python route, so a sum of
            // constraints alone stays a plain ConstraintList.
            return python_seen_ ? list + running_ : list;
        }
        Poly result;
        if (builder_) {
            result = builder_->Build();
        } else if (first_ != nullptr) {
            // Exactly one polynomial was seen, and it is copied so that the caller's object is not
            // shared with the result.
            result = *first_;
        }
        if (python_seen_) {
            // A total that reads as a float joins the polynomial as a constant before any
            // constraints are attached: [x, 1, 2.5] gives x + 3.5. FloatOf clears the Python error
            // of a failed conversion, so the other branch starts with none pending.
            if (const auto constant = FloatOf(running_.ptr())) {
                result += *constant;
            } else {
                // The total is some other Python object, so its own addition decides the result,
                // after the constraints have been attached.
                return WithConstraints(std::move(result)) + running_;
            }
        }
        return WithConstraints(std::move(result));
    }

private:
    // The polynomial, or the polynomial plus the gathered constraints by the Python addition of
    // a Poly and a ConstraintList (which makes the model).
    nb::object WithConstraints(Poly&& result) {
        nb::object poly = nb::cast(std::move(result));
        if (!constraint_seen_) return poly;
        return poly + nb::cast(std::move(constraints_));
    }

    // A hint for the constraint list, not a limit; 0 means that the length is unknown.
    std::size_t capacity_;
    // Total of the elements that are neither polynomials nor constraints, starting from 0.
    nb::object running_ = nb::int_(0);
    // Needed besides running_, since elements that add up to 0 cannot be told from no elements by
    // the value alone.
    bool python_seen_ = false;
    bool poly_seen_ = false;
    bool constraint_seen_ = false;
    nb::object first_holder_;
    // Points into the object that first_holder_ owns. It is set only between the first and second
    // polynomial; from then on it is null and builder_ is engaged, so at most one of the two is in
    // use.
    const Poly* first_ = nullptr;
    std::optional<libvek::PolyBuilder> builder_;
    libvek::ConstraintList constraints_;
};

// Sums a list by index rather than through an iterator. The length is read once, so elements
// appended by an addition that runs Python code are not visited.
nb::object SumList(nb::list list) {
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    SequenceSum sum(static_cast<std::size_t>(n));
    // An element's addition may shrink the list: never read past its current end.
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list.ptr()); ++i)
        sum.Visit(nb::borrow(PyList_GET_ITEM(list.ptr(), i)));
    return sum.Result();
}

// Calls f(element) for every element the iterator yields; an exception of the iterator
// propagates.
template <class F>
void ForEachOfIterator(nb::handle iterator, F&& f) {
    for (;;) {
        // PyIter_Next returns a new reference, which is released after each round, so a callback
        // that needs the element for longer must take its own reference.
        nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
        if (!item.is_valid()) {
            // A null item means either the end or an exception in the iterator, and only the error
            // indicator tells them apart.
            if (PyErr_Occurred() != nullptr) throw nb::python_error();
            return;
        }
        f(item);
    }
}

// An iterator has no known length, so no capacity is given. Elements are consumed one at a time,
// and an exception midway leaves the iterator partly used.
nb::object SumIterator(nb::iterator iterator) {
    SequenceSum sum;
    ForEachOfIterator(iterator, [&](nb::handle item) { sum.Visit(item); });
    return sum.Result();
}

// --- mapped sums and the deprecated range forms -------------------------------------------------------

using IntMapping = std::function<Poly(std::int64_t)>;
using ElementMapping = std::function<Poly(nb::object)>;

// The deprecated forms add func(base + i * step) for i in [0, count); a range that runs against
// its step is empty.
Poly SumRange(const char* form, std::int64_t start, std::int64_t stop, std::int64_t step, const IntMapping& func) {
    // The warning comes before the checks, so a call with a zero step or an empty range is
    // reported as deprecated too.
    libvek::WarnDeprecation(fmt::format(
        "{} is deprecated since orvane v1.0.0 and will no longer support in the near future.\nUse "
        "orvane.sum(iterable, func) instead. Please see the migration guide for details: {}",
        form, kMigrationGuideUrl));
    // Must come before the count, which divides by the step.
    if (step == 0) throw std::invalid_argument(kZeroStep);
    // 128 bits, because the distance between two int64 values can exceed int64: from -2^63 to 2^63
    // - 1 it is 2^64 - 1.
    const __int128 span = static_cast<__int128>(stop) - start;
    // Rounds the division up in the direction of the step. From 0 to 10 by 3 this is (10 + 2) / 3
    // = 4, for 0, 3, 6 and 9; from 10 to 0 by -3 it is (-10 - 2) / -3 = 4, for 10, 7, 4 and 1. A
    // range against its step gives zero or less, so the loop does not run.
    const __int128 count = step > 0 ? (span + step - 1) / step : (span + step + 1) / step;
    Poly result;
    // The product is computed in 128 bits, and each value passed lies from start up to but not
    // including stop, so the cast back to int64 loses nothing.
    for (__int128 i = 0; i < count; ++i) result += func(static_cast<std::int64_t>(start + i * step));
    return result;
}

// Calls the function in item order; with no items the result is the default Poly, and func is
// never called.
Poly SumMappedObjects(const std::vector<nb::object>& items, const ElementMapping& func) {
    Poly result;
    for (const nb::object& item : items) result += func(item);
    return result;
}

// Takes a snapshot before the first call of func, so a function that changes the sequence does not
// alter which elements are summed.
Poly SumMappedSequence(nb::sequence sequence, const ElementMapping& func) {
    std::vector<nb::object> items;
    {
        nb::object list = nb::steal(PySequence_List(sequence.ptr()));
        if (!list.is_valid()) {
            // The Python error is dropped and replaced by invalid_argument, which Python sees as
            // ValueError.
            PyErr_Clear();
            throw std::invalid_argument(kNotAList);
        }
        const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
        items.reserve(static_cast<std::size_t>(n));
        // The list lends its items, so each is borrowed into an owning object that outlives the
        // list at the end of this block.
        for (Py_ssize_t i = 0; i < n; ++i) items.push_back(nb::borrow(PyList_GET_ITEM(list.ptr(), i)));
    }
    return SumMappedObjects(items, func);
}

// Unlike the sequence form, this maps elements as they are produced and keeps no copy of the
// input, so func runs between steps of the iterator and can affect what it yields next.
Poly SumMappedIterator(nb::handle iterable, const ElementMapping& func) {
    nb::object iterator = nb::steal(PyObject_GetIter(iterable.ptr()));
    // An exception raised while making the iterator reaches the caller unchanged.
    if (!iterator.is_valid()) throw nb::python_error();
    Poly result;
    ForEachOfIterator(iterator, [&](nb::handle item) { result += func(nb::borrow(item)); });
    return result;
}

// Fallback for what the earlier overloads do not take, such as a tuple given alone or a list with
// a numeric start: sum([1, 2], 10) is 13.
nb::object BuiltinSum(nb::iterable iterable, nb::object start) {
    return nb::module_::import_("builtins").attr("sum")(iterable, "start"_a = start);
}

// --- einsum ----------------------------------------------------------------------------------------

using Float64Array = nb::ndarray<const double>;

// Builds one reference per operand in argument order, which is what pairs operands with the
// subscripts. For a PolyArray, a NumPy array and another PolyArray, references holds three entries
// while handles and views hold one each.
std::variant<Poly, PolyArray> Einsum(const std::string& subscripts, nb::args operands) {
    const std::size_t n = operands.size();
    if (n == 0) throw nb::type_error(kNoEinsumOperand);
    // Reserved up front: references point into `views`, which must not move.
    std::vector<Float64Array> handles;
    std::vector<libvek::NumArray<double>> views;
    std::vector<libvek::EinsumOperand> references;
    handles.reserve(n);
    views.reserve(n);
    references.reserve(n);
    for (nb::handle operand : operands) {
        if (nb::isinstance<PolyArray>(operand)) {
            // Points at the caller's array without a copy; the argument tuple keeps it alive
            // during the call.
            references.emplace_back(nb::inst_ptr<PolyArray>(operand));
            continue;
        }
        Float64Array array;
        // Conversion is allowed, so an integer array is accepted by way of a temporary array of
        // doubles. What cannot become one raises TypeError.
        if (!nb::try_cast(operand, array, true)) throw nb::type_error(kInvalidEinsumOperand);
        // The handle keeps the data alive, possibly the sole reference to a converted temporary,
        // until the sum below has been computed.
        handles.push_back(std::move(array));
        views.push_back(ViewOfNdArray<double>(handles.back()));
        references.emplace_back(&views.back());
    }
    return libvek::EinSumPolyArray(subscripts, references);
}

}  // namespace

// Registers the overloads. For `sum`, narrow forms must precede broad ones, because the first
// overload that accepts the arguments wins.
void BindArrayFunctions(nb::module_& m) {
    m.def("sum", &SumArray, "array"_a, "axis"_a.none() = nb::none(),
          nb::sig("def sum(array: orvane.PolyArray[_Dim], axis: None = None) -> orvane.Poly"), Doc(SumArrayDoc));
    // The axis has no default here, so a call without one belongs to SumArray.
    m.def("sum", &SumArrayAlong, "array"_a, "axis"_a.none(),
          nb::sig("def sum(array: orvane.PolyArray[_Dim], axis: int | tuple[int, ...]) -> "
                  "orvane.Poly | orvane.PolyArray[Dim]"),
          Doc(nb::docstring::make_alias(SumArrayDoc)));
    // Takes Python lists only; a tuple given alone goes on to the built-in sum.
    m.def("sum", &SumList,
          nb::sig("def sum(arg: collections.abc.Sequence[orvane.Poly | float] | "
                  "collections.abc.Iterator[orvane.Poly | float]) -> orvane.Poly"),
          Doc(SumSequenceDoc));
    // Chosen for an iterator of any elements, polynomials included, although the displayed
    // signature speaks of constraints.
    m.def("sum", &SumIterator,
          nb::sig("def sum(arg: collections.abc.Sequence[orvane.Constraint | orvane.ConstraintList] | "
                  "collections.abc.Iterator[orvane.Constraint | orvane.ConstraintList]) -> orvane.ConstraintList"),
          Doc(SumConstraintsDoc));
    // Counts from 0, so sum(4, func) adds func(0) to func(3).
    m.def(
        "sum",
        [](std::int64_t stop, const IntMapping& func) { return SumRange("orvane.sum(start, func)", 0, stop, 1, func); },
        "stop"_a, "func"_a.none(), Doc(SumDeprecatedDoc));
    // The stop is excluded: sum(2, 5, func) adds func(2), func(3) and func(4).
    m.def(
        "sum",
        [](std::int64_t start, std::int64_t stop, const IntMapping& func) {
            return SumRange("orvane.sum(start, stop, func)", start, stop, 1, func);
        },
        "start"_a, "stop"_a, "func"_a.none());
    m.def(
        "sum",
        [](std::int64_t start, std::int64_t stop, std::int64_t step, const IntMapping& func) {
            return SumRange("orvane.sum(start, stop, step, func)", start, stop, step, func);
        },
        "start"_a, "stop"_a, "step"_a, "func"_a.none());
    // Comes before the iterable form, which a sequence would also satisfy, so that sequences get
    // the snapshot.
    m.def("sum", &SumMappedSequence, "sequence"_a, "func"_a.none(),
          nb::sig("def sum(sequence: collections.abc.Sequence[_T], func: collections.abc.Callable[[_T], Poly]) -> "
                  "orvane.Poly"),
          Doc(SumMappedDoc));
    // Serves iterables that are not sequences, such as sets and generators.
    m.def(
        "sum", [](nb::iterable iterable, const ElementMapping& func) { return SumMappedIterator(iterable, func); },
        "iterable"_a, "func"_a.none(),
        nb::sig("def sum(iterable: collections.abc.Iterable[_T], func: collections.abc.Callable[[_T], Poly]) -> "
                "orvane.Poly"),
        Doc(nb::docstring::make_alias(SumMappedDoc)));
    m.def(
        "sum", [](nb::iterator iterator, const ElementMapping& func) { return SumMappedIterator(iterator, func); },
        "iterator"_a, "func"_a.none(),
        nb::sig("def sum(iterator: collections.abc.Iterator[_T], func: collections.abc.Callable[[_T], Poly]) -> "
                "orvane.Poly"),
        Doc(nb::docstring::make_alias(SumMappedDoc)));
    // Must stay last: registered earlier, its broad iterable parameter would capture the lists and
    // iterators meant for SequenceSum.
    m.def("sum", &BuiltinSum, "iterable"_a, "start"_a = nb::int_(0),
          nb::sig("def sum(iterable: Iterable, /, start: object = 0) -> typing.Any"));

    m.def("einsum", &Einsum, "subscripts"_a, "operands"_a,
          nb::sig("def einsum(subscripts: str, *operands: orvane.PolyArray | numpy.ndarray) -> "
                  "orvane.Poly | orvane.PolyArray[Dim]"),
          Doc(EinsumDoc));

    // Both operand orders; the first operand decides the overload, the second may be either kind.
    m.def("matmul", [](const PolyArray& a, const PolyArrayOrArray& b) {
        return libvek::MatMul(libvek::ViewOf(a), ProductOperandOf(b));
    }, Doc(MatMulDoc, kProductResult));
    // Covers a NumPy array on the left, keeping the operand order, which matters because a matrix
    // product does not commute.
    m.def("matmul", [](const NdArray& a, const PolyArray& b) {
        return libvek::MatMul(ProductOperandOf(a), libvek::ViewOf(b));
    }, Doc(nb::docstring{}, kProductResult));
    m.def("dot", [](const PolyArray& a, const PolyArrayOrArray& b) {
        return libvek::Dot(libvek::ViewOf(a), ProductOperandOf(b));
    }, Doc(DotDoc, kProductResult));
    m.def("dot", [](const NdArray& a, const PolyArray& b) {
        return libvek::Dot(ProductOperandOf(a), libvek::ViewOf(b));
    }, Doc(nb::docstring::make_alias(DotDoc), kProductResult));
}

}  // namespace orvane
