// The docstring records of the `PolyArray` API: its operators, methods and properties, the
// `__next__` of its iterator and the module function `where`. One record may be attached to
// several entries; each attachment copies it.
//
// Method records start their `args` with the placeholder "self"; `where` starts with
// `condition`.
#pragma once

#include <string>
#include <utility>

#include "docstring.hpp"

namespace orvane::array_docs {

// --- shared operator records (the first overload of each name carries them) --------------------

inline const nanobind::docstring Arithmetic{
    .summary = "Perform element-wise arithmetic between two polynomial arrays, or between a polynomial array and a "
               "scalar, using broadcasting rules.",
};
// Separate from Arithmetic because an in-place operator changes its left operand, and the text has
// to say so. It lists no args, so that one record fits both an array and a scalar on the right.
inline const nanobind::docstring InPlaceArithmetic{
    .summary = "Perform element-wise arithmetic in place between two polynomial arrays, or between a polynomial "
               "array and a scalar, using broadcasting rules.",
};
inline const nanobind::docstring Unary{.summary = "Perform an element-wise arithmetic operation."};
// The restriction to 0 and 1 concerns the values a polynomial can take, not its form: a binary q
// qualifies, while q + 1 can reach 2 and does not.
inline const nanobind::docstring Logical{
    .summary = "Perform an element-wise logical operation between two polynomial arrays, or between a polynomial "
               "array and a boolean, using broadcasting rules. This is meaningful only for polynomials that take "
               "values 0 or 1.",
};
inline const nanobind::docstring InPlaceLogical{
    .summary = "Perform an element-wise logical operation in place between two polynomial arrays, or between a "
               "polynomial array and a boolean, using broadcasting rules. This is meaningful only for polynomials "
               "that take values 0 or 1.",
};
// Shapes (5, 1, 2, 3) and (4, 3, 6) show the rule: the matrices (2, 3) and (3, 6) give (2, 6), the
// batch parts (5, 1) and (4,) broadcast to (5, 4), and the result has shape (5, 4, 2, 6).
inline const nanobind::docstring MatrixProduct{
    .summary = "Perform matrix multiplication on two polynomial arrays. For arrays with three or more dimensions, "
               "the last two dimensions are treated as matrices and the remaining dimensions as batch dimensions. "
               "Broadcasting is applied to the batch dimensions.",
};
inline const nanobind::docstring Comparison{
    .summary = "Perform element-wise comparisons between two polynomial arrays, or between a polynomial array and a "
               "scalar, using broadcasting rules.",
};
// The element count decides, not the dimension: shape (1, 1) holding the constant 3 converts,
// while two constants or a single variable do not.
inline const nanobind::docstring ScalarConversion{
    .summary = "Cast a polynomial array to a number. This is valid only when the array has exactly one element and "
               "that element is a constant polynomial.",
};

// --- item access --------------------------------------------------------------------------------

inline const std::string kIndexArg = "An index specified as an integer, slice, ellipsis, or newaxis.";
// Shared by GetItem and SetItem, whose keys go through the same ParseKey. The records copy this
// string while they are initialized, so it has to be defined above them; the same order holds for
// the other shared strings and pairs below.
inline const std::string kIndexingDescription =
    "Supports indexing with integers, slices, ellipsis, and newaxis. Advanced indexing with arrays of indices is "
    "not supported.";
// The exception name comes first and its condition second, the layout of each entry in `raises`.
inline const std::pair<std::string, std::string> kIndexOutOfBounds{"IndexError", "If any index is out of bounds."};

// In the example each integer removes one axis of the (3, 4) array: [1, 2] leaves an element, [0]
// leaves shape (4,), [:, 0] leaves (3,), and [1, newaxis] removes one axis and adds another,
// giving (1, 4). Results with axes are views made by SelectView, so writing to them changes the
// source array. The fields must keep this order, as designated initializers follow the declaration
// order of the members.
inline const nanobind::docstring GetItem{
    .summary = "Return a polynomial or a polynomial subarray.",
    .description = kIndexingDescription,
    .args = {"self", kIndexArg},
    .returns = "Selected element or slice, depending on the index.",
    .raises = {kIndexOutOfBounds, {"TypeError", "If index type is invalid."}},
    .example = ".. code-block:: python\n"
               "\n"
               "    from orvane import VariableGenerator, newaxis\n"
               "\n"
               "    q = VariableGenerator().array(\"Binary\", (3, 4))\n"
               "    print(q[1, 2])  # Output: Poly(q_{1,2})\n"
               "    print(q[0])  # Output: PolyArray([q_{0,0}, q_{0,1}, q_{0,2}, q_{0,3}])\n"
               "    print(q[:, 0])   # Output: PolyArray([q_{0,0}, q_{1,0}, q_{2,0}])\n"
               "    print(q[..., 0])  # Output: PolyArray([q_{0,0}, q_{1,0}, q_{2,0}])\n"
               "    print(q[1, newaxis])  # Output: PolyArray([[q_{1,0}, q_{1,1}, q_{1,2}, q_{1,3}]])",
};
// Has no `returns`, as an assignment yields nothing. A polynomial or number fills the whole
// selection, while an array or list is broadcast to it, so a (4,) row can be assigned to all rows
// of a (3, 4) array at once.
inline const nanobind::docstring SetItem{
    .summary = "Assign a polynomial or a polynomial subarray.",
    .description = kIndexingDescription,
    .args = {"self", kIndexArg, "Value to assign, compatible with the indexed shape."},
    .raises = {kIndexOutOfBounds, {"TypeError", "If index type is invalid or value shape is incompatible."}},
};

// --- iteration, length, text ----------------------------------------------------------------------

inline const nanobind::docstring IteratorNext{.summary = "Return the next element along the first axis of the array."};
// A (3, 4) array yields three views of shape (4,), and a (4,) array yields four polynomials. The
// items refer to the array's own elements, so an in-place change of an item changes the array.
inline const nanobind::docstring Iter{
    .summary = "Iterate over the first axis of the polynomial array.",
    .description = "If the array has one or fewer dimensions, each yielded item is a polynomial.\n"
                   "If the array has two or more dimensions, each yielded item is a subarray with one fewer dimension.",
};
// A 0-d array has no first axis; the binding answers 0 for it instead of raising, although the
// array holds one polynomial.
inline const nanobind::docstring Len{.summary = "Return the number of elements along the first axis."};
inline const nanobind::docstring ReprLatex{.summary = "Return a LaTeX string for rich display in IPython."};

// --- properties -----------------------------------------------------------------------------------

inline const nanobind::docstring Size{.summary = "The total number of elements in the array."};
inline const nanobind::docstring Ndim{.summary = "The number of dimensions of the array."};
// The binding reshapes to the single extent `size()`, so shape (3, 4) reads as (12,). The view
// keeps the source array alive, which a flattened copy has no need to do.
inline const nanobind::docstring Flat{
    .summary = "A 1D view of the array.",
    .description = "Unlike :meth:`~orvane.PolyArray.flatten`, this property is a view.",
};
// Attached to both the getter and the setter, so the description has to cover reading and writing.
// The setter also takes a bare integer: an array of 12 elements accepts (3, 4) as well as 12.
inline const nanobind::docstring Shape{
    .summary = "The shape of the array.",
    .description = "Read this property to get the current shape as a tuple. Set this property to reshape the array "
                   "in-place if the requested shape is compatible with the current size.",
};
// Uses the same ReverseAxes call as `transpose()` without axes: shape (2, 3, 4) becomes (4, 3, 2).
inline const nanobind::docstring T{
    .summary = "A transposed view of the array.",
    .description = "Equivalent to :meth:`~orvane.PolyArray.transpose` with default axis order.",
};

// --- copies and views -----------------------------------------------------------------------------

inline const nanobind::docstring Copy{
    .summary = "Return a copy of the array.",
    .description = "Each polynomial in the array is copied as well.",
    .args = {"self"},
    .returns = "Copy of the array.",
};
// Carried by both `__copy__` and `__deepcopy__` (the latter has one dict argument).
inline const nanobind::docstring CopyProtocol{
    .summary = "Copy the array.",
    .description = "Each polynomial in the array is copied as well. Equivalent to :meth:`~orvane.PolyArray.copy`.",
    .args = {"self"},
};
// Only the array object is new. The elements are shared, so an assignment through the view shows
// in the source; Copy describes the independent result.
inline const nanobind::docstring View{
    .summary = "Return a view of the same underlying data.",
    .args = {"self"},
    .returns = "View of the same underlying data.",
};

// --- shape operations -----------------------------------------------------------------------------

inline const std::pair<std::string, std::string> kTransposeValueError{
    "ValueError", "If any axis is out of bounds or permutation is invalid."};
// A list is rejected too: `transpose([1, 0])` does not fit the tuple overload, falls to the
// positional one as a single argument, and fails there because a list is not an integer.
inline const std::pair<std::string, std::string> kTransposeTypeError{"TypeError", "If axes is not a tuple of integers."};

// For shape (2, 3, 4) the axes (1, 0, -1) mean (1, 0, 2) and give (3, 2, 4). This overload is
// registered first and also serves the call without arguments, since `axes` defaults to None.
inline const nanobind::docstring Transpose{
    .summary = "Permute axes and return a transposed view.",
    .description = "If ``axes`` is not specified, the axis order is reversed. Negative axes are supported and are "
                   "normalized using the array dimension.",
    .args = {"self", "Axis permutation. If ``None``, the axis order is reversed."},
    .returns = "Array with permuted axes.",
    .raises = {kTransposeValueError, kTransposeTypeError},
};
// Serves calls such as `transpose(1, 0)`. The integers arrive as the one parameter `*axes`, hence
// a single entry after "self". The summary is left to the first overload, as in the other records
// without one.
inline const nanobind::docstring TransposePositional{
    .args = {"self", "Axis permutation specified as positional arguments."},
    .returns = "Array with permuted axes.",
    .raises = {kTransposeValueError, kTransposeTypeError},
};
// Swapping axes 0 and 2 of shape (2, 3, 4) gives (4, 3, 2); the remaining axis stays in place.
inline const nanobind::docstring SwapAxes{
    .summary = "Return a view with two axes swapped.",
    .args = {"self", "The first axis.", "The second axis."},
    .returns = "Array with the two axes swapped.",
    .raises = {{"ValueError", "If either axis is out of bounds."}},
};
// The result is a copy, so the binding ties no lifetime to the source, and writing to the diagonal
// leaves the array unchanged. The defaults are offset 0 and axes 0 and 1.
inline const nanobind::docstring Diagonal{
    .summary = "Return a diagonal extracted from the array.",
    .description = "Take the diagonal along ``axis1`` and ``axis2`` with optional ``offset``. Unlike NumPy, return a "
                   "copy.",
    .args = {"self", "Offset of the diagonal.", "First axis.", "Second axis."},
    .returns = "Diagonal extracted along the specified axes.",
    .raises = {{"ValueError", "If axes are out of bounds or identical."}},
};
// A number is first turned into a constant polynomial. The elements are overwritten in place, so
// views of the same data show the new value too.
inline const nanobind::docstring Fill{
    .summary = "Fill all elements with a single polynomial or scalar value.",
    .args = {"self", "The value to assign to all elements."},
};
inline const nanobind::docstring Flatten{
    .summary = "Return a flattened 1D copy of the array.",
    .args = {"self"},
    .returns = "Flattened copy.",
};
// The binding makes the same Reshape call as `flat` and keeps the source alive. A caller who must
// have independent elements needs Flatten instead.
inline const nanobind::docstring Ravel{
    .summary = "Return a flattened 1D view when possible.",
    .args = {"self"},
    .returns = "Flattened view when possible.",
};
// Rolling [[a, b], [c, d]] by 1 without an axis gives [[d, a], [b, c]]: the last element wraps to
// the front and the shape is kept. With axis 1 each row wraps by itself, giving [[b, a], [d, c]].
inline const nanobind::docstring Roll{
    .summary = "Roll array elements along an axis.",
    .description = "If ``axis`` is ``None``, the array is rolled in flattened order. Unlike NumPy, ``roll`` is "
                   "provided as a method, and cannot roll multiple axes simultaneously.",
    .args = {"self", "The shift amount.", "Axis to roll. If ``None``, the array is rolled as a flattened array."},
    .returns = "Array with rolled elements.",
    .raises = {{"ValueError", "If axis is out of bounds."}},
};
// One count applies to each element, so [a, b] repeated 2 times is [a, a, b, b]; the list [1, 2]
// gives [a, b, b]. The counts are converted before the array is touched, so a wrong item in the
// list raises before any repetition.
inline const nanobind::docstring Repeat{
    .summary = "Repeat elements of the array.",
    .description = "When ``axis`` is ``None``, repetitions are applied to the flattened array, and a 1D array is "
                   "returned.",
    .args = {"self", "The number of repetitions for each element, or a list of repetitions.",
             "Axis along which to repeat. If ``None``, the array is repeated as a flattened array."},
    .returns = "Array with repeated elements.",
    .raises = {{"ValueError", "If repeats contains negative values, axis is out of bounds, or shapes are incompatible."},
               {"TypeError", "If repeats is not an integer or list of integers."}},
};
// Belongs to the overload with an integer axis. It is built from Repeat and therefore has to stay
// below it.
inline const nanobind::docstring RepeatWithAxis = nanobind::docstring::make_alias(Repeat);

inline const std::pair<std::string, std::string> kReshapeValueError{"ValueError",
                                                                    "If shape is incompatible with current size."};
// Also raised by the positional form for an entry outside the range of a 32-bit integer, because
// shape entries are handled as `int`.
inline const std::pair<std::string, std::string> kReshapeTypeError{"TypeError", "If shape is not int/tuple of ints."};

// With 12 elements, (3, -1) resolves to (3, 4), while (5, -1) fails because 12 is not divisible by
// 5. A single integer is taken by this overload, not by the positional one.
inline const nanobind::docstring Reshape{
    .summary = "Return a reshaped view of the array.",
    .description = "The new shape must be compatible with the current size. At most one ``-1`` is allowed to infer an "
                   "unknown dimension.",
    .args = {"self", "The new shape specified as a tuple."},
    .returns = "Reshaped array.",
    .raises = {kReshapeValueError, kReshapeTypeError},
};
// Serves calls such as `reshape(3, 4)`, which the one-argument overload cannot take. Both forms
// end in the same ReshapeTo, so they share the errors.
inline const nanobind::docstring ReshapePositional{
    .args = {"self", "The new shape given as one integer for each axis."},
    .returns = "Reshaped array.",
    .raises = {kReshapeValueError, kReshapeTypeError},
};
// Along axis 1 of a (3, 4) array, the index 2 drops the axis and gives (3,), while the list [0, 2]
// keeps it and gives (3, 2). The axis is checked before the list is read, so a call with both
// wrong raises ValueError rather than TypeError.
inline const nanobind::docstring Take{
    .summary = "Take elements from the array along an axis.",
    .description = "If ``axis`` is ``None``, indices are interpreted on the flattened array. Elements are always "
                   "copied, even when a view could be returned.",
    .args = {"self", "A single index or a list of indices.",
             "Axis to take from. If ``None``, flattened indexing is used."},
    .returns = "Selected elements. Shape depends on ``indices`` and ``axis``.",
    .raises = {{"IndexError", "If any index is out of bounds."},
               {"ValueError", "If axis is out of bounds."},
               {"TypeError", "If indices is not int or list of ints."}},
};
// The arrays run in parallel, one position per non-zero element: [[0, q], [1, 0]] gives the rows
// [0, 1] and the columns [1, 0].
inline const nanobind::docstring Nonzero{
    .summary = "Return the indices of non-zero elements.",
    .args = {"self"},
    .returns = "Tuple of index arrays, one for each dimension.",
};

// --- reduction, evaluation, export ----------------------------------------------------------------

inline const nanobind::docstring Sum{
    .summary = "Sum array elements over the specified axis or axes.",
    .description = "Without ``axis``, all elements are summed into a single polynomial. With ``axis``, the output "
                   "type depends on the reduced dimensions.",
    .args = {"self", "The axis or axes to reduce."},
    .returns = "Summation result. Shape depends on ``axis``.",
};
// Initialized from Sum, so it has to follow it. Over axis 0 a (2, 3) array leaves shape (3,),
// whereas the call without an axis leaves one polynomial.
inline const nanobind::docstring SumWithAxis = nanobind::docstring::make_alias(Sum);

// Used by the evaluate and decode records alike, so the two names cannot drift apart in how they
// describe `values`.
inline const std::string kValuesArg = "Values from optimization results, such as ``result.best.values``.";
inline const std::string kDefaultArg = "The default numeric value used for variables not present in ``values``.";
// Describes the same parameter as kDefaultArg, but for the overloads where None changes the result
// from numbers to polynomials.
inline const std::string kDefaultNoneArg = "Set to ``None`` to keep unassigned variables symbolic.";
inline const std::string kEvaluatedReturns = "Evaluated numeric values with the same shape.";
inline const std::string kSubstitutedReturns = "Array with substitutions applied.";

// First of three records, one for each way to treat unassigned variables: no `default`, a number,
// or None. Only this one carries the summary.
inline const nanobind::docstring Evaluate{
    .summary = "Evaluate each element by substituting variable values.",
    .description = "Pass optimization result values to get a NumPy array with the same shape. The behavior for "
                   "unassigned variables can be controlled by ``default``.",
    .args = {"self", kValuesArg},
    .returns = kEvaluatedReturns,
};
// With q0 = 1 given and q1 absent, the element q0 + q1 evaluates to 1 for a default of 0, and to 2
// for a default of 1.
inline const nanobind::docstring EvaluateWithDefault{
    .args = {"self", kValuesArg, kDefaultArg},
    .returns = kEvaluatedReturns,
};
// The same q0 + q1 with only q0 = 1 given stays a polynomial, q1 + 1. The return text therefore
// differs from the numeric forms.
inline const nanobind::docstring EvaluateSymbolic{
    .description = "When ``default=None``, keep variables not present in ``values`` symbolic and return a "
                   ":class:`~orvane.PolyArray`.",
    .args = {"self", kValuesArg, kDefaultNoneArg},
    .returns = kSubstitutedReturns,
};
// Mirrors the three evaluate records. The deprecation notice stands only here, on the first form,
// and the other two describe just their arguments and result.
inline const nanobind::docstring Decode{
    .summary = "Deprecated alias of :meth:`~orvane.PolyArray.evaluate`.",
    .description = "This method is deprecated since Orvane v1.0.0 and will be removed in a future version.",
    .args = {"self", kValuesArg},
    .returns = kEvaluatedReturns,
};
inline const nanobind::docstring DecodeWithDefault{
    .args = {"self", kValuesArg, kDefaultArg},
    .returns = kEvaluatedReturns,
};
inline const nanobind::docstring DecodeSymbolic{
    .args = {"self", kValuesArg, kDefaultNoneArg},
    .returns = kSubstitutedReturns,
};
// Unlike evaluation, the mapping may contain polynomials, so the elements remain polynomials:
// replacing q0 by 1 - q1 in q0 + 2 gives 3 - q1.
inline const nanobind::docstring Substitute{
    .summary = "Substitute variables in all elements of the array.",
    .args = {"self", "A mapping from variables to numeric values or polynomials."},
    .returns = "Array after substitution.",
};

// Shared by ToList and its alias, which therefore state the same special case for 0-d arrays.
inline const std::string kListReturns =
    "Nested representation of elements, or the scalar polynomial itself for 0D arrays.";
// A (2, 3) array becomes two lists of three polynomials. Code that expects a list has to handle a
// 0-d array separately, as it gets a bare polynomial.
inline const nanobind::docstring ToList{
    .summary = "Convert the polynomial array to nested Python lists.",
    .description = "For 0D arrays, return the scalar polynomial itself.",
    .args = {"self"},
    .returns = kListReturns,
};
inline const nanobind::docstring ToListAlias{
    .summary = "Alias of :meth:`~orvane.PolyArray.to_list`.",
    .args = {"self"},
    .returns = kListReturns,
};
inline const nanobind::docstring ToNumpy{
    .summary = "Convert the polynomial array to a NumPy ``float64`` ndarray.",
    .args = {"self"},
    .returns = "Converted NumPy array.",
};
// Written out rather than derived from ToNumpy, because its summary points to the main name; a
// change to the `returns` text has to be made in both.
inline const nanobind::docstring ToNumpyAlias{
    .summary = "Alias of :meth:`~orvane.PolyArray.to_numpy`.",
    .args = {"self"},
    .returns = "Converted NumPy array.",
};

// The module function: no placeholder, the first argument is `condition`.
inline const nanobind::docstring Where{
    .summary = "Select elements from x or y depending on condition.",
    .description = "Return a :class:`~orvane.PolyArray` broadcast-compatible with ``x`` and ``y``, where each element "
                   "is ``x[i]`` if ``condition[i]`` is ``True``, otherwise ``y[i]``.\n"
                   "All of ``condition``, ``x``, and ``y`` are broadcast to a common shape.",
    .args = {"Condition array or scalar (``ndarray``, ``list`` of ``bool``, or ``bool``). If ``condition`` is an "
             "``ndarray`` with a numeric (``int``/``float``) dtype, it is implicitly converted to ``bool`` (non-zero "
             "elements are treated as ``True``, matching NumPy). If ``condition`` is a ``list``, its elements must be "
             "``bool``-like; numeric elements are not supported.",
             "Array or scalar (``PolyArray``, ``Poly``, ``ndarray``, ``list``, ``float``, or ``int``) from which to "
             "select elements where the condition is ``True``.",
             "Array or scalar (``PolyArray``, ``Poly``, ``ndarray``, ``list``, ``float``, or ``int``) from which to "
             "select elements where the condition is ``False``."},
    .returns = "Result :class:`~orvane.PolyArray`. Shape depends on broadcasting of ``condition``, ``x``, and ``y``.",
};

}  // namespace orvane::array_docs
