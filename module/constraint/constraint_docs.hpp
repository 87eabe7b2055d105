// The docstring records of `Constraint`, `ConstraintList` and the constraint functions. Method
// records start their `args` with the placeholder "self"; records of later overloads keep only
// arguments, returns and raises.
#pragma once

#include "docstring.hpp"

namespace orvane::constraint_docs {

// --- Constraint ----------------------------------------------------------------------------------

inline const nanobind::docstring Init{
    .summary = "Construct a constraint from bounds and a penalty polynomial.",
    .args = {"self", "Left-hand side polynomial.", "Bounds as ``(lower, upper)``. At least one must be specified.",
             "Penalty polynomial.", "Constraint label.", "Satisfaction threshold."},
};
// Only the third argument differs from Init: one number replaces the pair of bounds. The record
// has no summary because it describes a further overload of the same constructor.
inline const nanobind::docstring InitEq = nanobind::docstring::make_alias(nanobind::docstring{
    .args = {"self", "Left-hand side polynomial.", "Right-hand side value for equality.", "Penalty polynomial.",
             "Constraint label.", "Satisfaction threshold."},
});
// The argument strings carry no parameter names, so they can be matched to parameters by position
// alone. A new constructor parameter needs its text at the same place in each of these records.
inline const nanobind::docstring InitLe = nanobind::docstring::make_alias(nanobind::docstring{
    .args = {"self", "Left-hand side polynomial.", "Upper bound value.", "Penalty polynomial.", "Constraint label.",
             "Satisfaction threshold."},
});
// Differs from InitLe in a single word of the third argument. Both records have the same type, so
// the compiler can't notice if the two are swapped at the binding.
inline const nanobind::docstring InitGe = nanobind::docstring::make_alias(nanobind::docstring{
    .args = {"self", "Left-hand side polynomial.", "Lower bound value.", "Penalty polynomial.", "Constraint label.",
             "Satisfaction threshold."},
});
// One record covers reading and writing the weight, which is why the text says that the setter is
// the one that refuses. A weight of zero is not negative and falls outside the refusal.
inline const nanobind::docstring Weight{
    .summary = "Constraint weight.",
    .description = "Larger values enforce this constraint more strongly when penalty methods are used. The setter "
                   "refuses a negative value.",
    .raises = {{"ValueError", "The setter received a negative weight."}},
};
inline const nanobind::docstring Label{.summary = "Constraint label used for identification."};
// The error needs all three conditions together: an inequality, an unknown range and a formulation
// that is no relaxation. The fields must stay in this order, because designated initializers have
// to follow the declaration order of the members.
inline const nanobind::docstring Penalty{
    .summary = "Penalty polynomial associated with this constraint.",
    .description = "The penalty function is zero when the constraint holds and positive otherwise. An inequality over "
                   "a left-hand side whose range is unknown has no exact penalty function, so it needs a relaxation "
                   "formulation.",
    .returns = "Penalty expression used for this constraint.",
    .returns_details = "The polynomial that the conversion adds to the objective function.",
    .raises = {{"RuntimeError", "The constraint is an inequality, the range of its left-hand side is unknown, and the "
                                "penalty formulation is not a relaxation."}},
};
inline const nanobind::docstring Conditional{
    .summary = "Constraint condition as ``(left, op, right)`` tuple.",
    .returns = "Left polynomial, operator literal, and right-hand side value(s).",
};
inline const nanobind::docstring IsSatisfied{
    .summary = "Check whether the constraint is satisfied.",
    .args = {"self", "Values for variables, typically ``result.best.values``."},
    .returns = "``True`` if the condition is satisfied.",
};
// Repeats the return text of IsSatisfied, since the record of a later overload brings its own
// arguments and returns. A change to that sentence belongs in both records.
inline const nanobind::docstring IsSatisfiedMapping = nanobind::docstring::make_alias(nanobind::docstring{
    .args = {"self", "Mapping from variable to numeric value."},
    .returns = "``True`` if the condition is satisfied.",
});
// Further terms go through the `+` of the list, so a + b + c gives one flat list of three
// constraints, not a nested one.
inline const nanobind::docstring Add{
    .summary = "Combine two constraints into a :class:`~orvane.ConstraintList`.",
    .returns = "A new :class:`~orvane.ConstraintList` containing both constraints.",
};
// This is equality by content. The search methods of the list go by object identity instead, so an
// equal but separate constraint is not found by `index`.
inline const nanobind::docstring Eq{
    .summary = "Tell whether the two constraints have the same condition, the same weight, and the same label."};
inline const nanobind::docstring Ne{.summary = "Tell whether the two constraints differ. This is the negation of ``==``."};
// With weight 2 and coefficient 3 the new constraint weighs 6 and the operand still weighs 2.
inline const nanobind::docstring Mul{
    .summary = "Give a new constraint whose weight is the weight of this one times the coefficient."};
// Changes the operand itself. A ConstraintList shares its constraints, so a list holding this one
// shows the new weight as well.
inline const nanobind::docstring IMul{.summary = "Multiply the weight of the constraint by the coefficient."};
inline const nanobind::docstring TrueDiv{
    .summary = "Give a new constraint whose weight is the weight of this one divided by the coefficient."};
inline const nanobind::docstring ITrueDiv{.summary = "Divide the weight of the constraint by the coefficient."};

// --- ConstraintList ------------------------------------------------------------------------------

inline const nanobind::docstring ListLen{.summary = "Number of constraints in the list."};
// Serves list + list and also the reflected constraint + list. The result holds the same
// constraint objects as the operands, not copies.
inline const nanobind::docstring ListAdd{.summary = "Give a new constraint list that holds the constraints of both sides."};
inline const nanobind::docstring ListIAdd{.summary = "Add the constraints of the right side to the constraint list."};
// Order counts: [a, b] equals [b, a] only if a == b. Lists of different length are unequal before
// any item is compared.
inline const nanobind::docstring ListEq{.summary = "Tell whether the two lists hold the same constraints in the same order."};
inline const nanobind::docstring ListNe{.summary = "Tell whether the two lists differ. This is the negation of ``==``."};
// Serves both list * x and x * list, which give the same result.
inline const nanobind::docstring ListMul{
    .summary = "Give a new list in which the weight of every constraint is multiplied by the coefficient."};
// The constraints are shared, so the new weights also show in other lists that hold them, such as
// one made by ListCopy.
inline const nanobind::docstring ListIMul{
    .summary = "Multiply the weight of every constraint in the list by the coefficient."};
// Serves one operator form, unlike ListMul: no operator is registered for a number divided by a
// list.
inline const nanobind::docstring ListTrueDiv{
    .summary = "Give a new list in which the weight of every constraint is divided by the coefficient."};
inline const nanobind::docstring ListITrueDiv{
    .summary = "Divide the weight of every constraint in the list by the coefficient."};
// In a list of three the accepted indices run from -3 to 2, where -1 gives the last item. An empty
// list accepts none.
inline const nanobind::docstring ListGetItem{
    .summary = "Give the constraint at the index. A negative index counts from the end.",
    .args = {"self", "Index of the constraint."},
    .raises = {{"IndexError", "The index is outside the list."}},
};
// Assignment can't grow the list: an index equal to the length raises, just as it does for
// ListGetItem.
inline const nanobind::docstring ListSetItem{
    .summary = "Replace the constraint at the index. A negative index counts from the end.",
    .args = {"self", "Index of the constraint.", "Constraint that takes its place."},
    .raises = {{"IndexError", "The index is outside the list."}},
};
// Appending to the copy leaves the original alone, but a weight changed through the copy shows in
// both, since the two lists share their constraints.
inline const nanobind::docstring ListCopy{.summary = "Return a shallow copy of the constraint list."};
// The dictionary is accepted because the protocol of `copy.deepcopy` passes one. The binding
// neither reads nor fills it.
inline const nanobind::docstring ListDeepCopy{
    .summary = "Give a copy of the list that holds a copy of every constraint.",
    .args = {"self", "Dictionary that :func:`copy.deepcopy` uses."},
};
inline const nanobind::docstring ListAppend{.summary = "Append a constraint to the end of the list."};
// The argument has to be a sequence. A generator is refused here, although the constructor takes
// one.
inline const nanobind::docstring ListExtend{.summary = "Extend the list with constraints from a sequence."};
// In a list of three, position 9 appends and position -1 inserts at the front: negative positions
// are not counted from the end.
inline const nanobind::docstring ListInsert{.summary = "Insert a constraint at a given position."};
// Matching means being the same object, not being equal by ``==``. A ValueError reports that the
// object is not in the list.
inline const nanobind::docstring ListRemove{.summary = "Remove the first matching constraint from the list."};
// A given index must lie between 0 and length - 1, so a negative one raises IndexError. Omitting
// the index on an empty list raises it too.
inline const nanobind::docstring ListPop{
    .summary = "Remove and return a constraint.",
    .args = {"self", "Index to pop. If omitted, pop the last item."},
    .returns = "Popped constraint.",
};
inline const nanobind::docstring ListClear{.summary = "Remove all constraints from the list."};
inline const nanobind::docstring ListCount{
    .summary = "Return the number of occurrences of a constraint in the list.",
    .args = {"self", "Constraint to count."},
    .returns = "Number of occurrences.",
};
inline const nanobind::docstring ListIndex{
    .summary = "Return the index of the first occurrence of a constraint.",
    .args = {"self", "Constraint to find."},
    .returns = "Index of the first match.",
};
// The end is exclusive: start 1 and end 3 look at positions 1 and 2. The result still counts from
// the beginning of the list, not from the start index.
inline const nanobind::docstring ListIndexRange = nanobind::docstring::make_alias(nanobind::docstring{
    .args = {"self", "Constraint to find.", "Start index.", "End index."},
    .returns = "Index of the first match.",
});
inline const nanobind::docstring ListReverse{.summary = "Reverse the constraint list in place."};

// --- constraint functions ------------------------------------------------------------------------

inline constexpr const char* AxisLine =
    "For an array with ``axis`` specified, reduce along the given axis or axes. Return a "
    ":class:`~orvane.Constraint` if all axes are reduced, or a :class:`~orvane.ConstraintList` with one constraint "
    "per remaining slice otherwise.";
// These shared texts are constexpr pointers, so they have their values before the records below,
// which may be initialized at run time, read them.
inline constexpr const char* ArrayReturns =
    "Single constraint when all axes are reduced; otherwise one constraint per remaining slice.";
inline constexpr const char* ArrayArg = "Array of polynomials to reduce.";
inline constexpr const char* PolyArg = "Left-hand side polynomial.";
inline constexpr const char* RightArg = "Right-hand side value.";
inline constexpr const char* LabelArg = "Constraint label.";
// Used by the records of less_equal, greater_equal and clamp. The equality functions take no
// formulation.
inline constexpr const char* FormulationArg = "Penalty formulation method.";
inline constexpr const char* AxisArg = "Axis or axes to reduce.";
inline constexpr const char* BoundsArg = "Bounds as ``(lower, upper)``.";
inline constexpr const char* ConstraintReturns = "Constraint object.";

// The std::string around the first literal makes `+` a string concatenation; two char pointers
// can't be added. The trailing line break keeps AxisLine from running on in the same line. There
// is no "self" entry, as this is a module function.
inline const nanobind::docstring EqualTo{
    .summary = "Create an equality constraint.",
    .description = std::string("For a single polynomial ``poly``, constrain ``poly == right``.\nFor an array with "
                               "``axis=None`` (default), constrain the sum of all elements of ``array`` to be equal to "
                               "right, returning a single :class:`~orvane.Constraint`.\n") +
                   AxisLine,
    .args = {PolyArg, RightArg, LabelArg},
    .returns = ConstraintReturns,
};
// Serves both array overloads, with `axis` None and with an axis given, so the return text has to
// cover a single constraint and a list.
inline const nanobind::docstring EqualToArray = nanobind::docstring::make_alias(nanobind::docstring{
    .args = {ArrayArg, RightArg, LabelArg, AxisArg},
    .returns = ArrayReturns,
});
// Has no entry for the right-hand side, which the binding fixes at 1.
inline const nanobind::docstring OneHot{
    .summary = "Create a one-hot constraint.",
    .description = std::string("Equivalent to :func:`~orvane.equal_to` with right-hand side ``1``.\nFor a single "
                               "polynomial ``poly``, constrain ``poly == 1``.\nFor an array with ``axis=None`` "
                               "(default), constrain the sum of all elements of ``array`` to be equal to 1, returning a "
                               "single :class:`~orvane.Constraint`.\n") +
                   AxisLine,
    .args = {PolyArg, LabelArg},
    .returns = ConstraintReturns,
};
inline const nanobind::docstring OneHotArray = nanobind::docstring::make_alias(nanobind::docstring{
    .args = {ArrayArg, LabelArg, AxisArg},
    .returns = ArrayReturns,
});
inline const nanobind::docstring LessEqual{
    .summary = "Create a less-than-or-equal constraint.",
    .description = std::string("For a single polynomial ``poly``, constrain ``poly <= right``.\nFor an array with "
                               "``axis=None`` (default), constrain the sum of all elements of ``array`` to be less "
                               "than or equal to right, returning a single :class:`~orvane.Constraint`.\n") +
                   AxisLine,
    .args = {PolyArg, RightArg, LabelArg, FormulationArg},
    .returns = ConstraintReturns,
};
// Shared by the array forms of less_equal and greater_equal, so its text must not name a
// direction.
inline const nanobind::docstring InequalityArray = nanobind::docstring::make_alias(nanobind::docstring{
    .args = {ArrayArg, RightArg, LabelArg, FormulationArg, AxisArg},
    .returns = ArrayReturns,
});
// Must keep the same argument list as LessEqual, because DefInequality registers both functions
// with the same parameters.
inline const nanobind::docstring GreaterEqual{
    .summary = "Create a greater-than-or-equal constraint.",
    .description = std::string("For a single polynomial ``poly``, constrain ``poly >= right``.\nFor an array with "
                               "``axis=None`` (default), constrain the sum of all elements of ``array`` to be greater "
                               "than or equal to right, returning a single :class:`~orvane.Constraint`.\n") +
                   AxisLine,
    .args = {PolyArg, RightArg, LabelArg, FormulationArg},
    .returns = ConstraintReturns,
};
// One missing bound is allowed: (None, 5) leaves the expression without a lower limit.
inline const nanobind::docstring Clamp{
    .summary = "Create a range constraint.",
    .description = std::string("Constrain the expression to lie within bounds. ``(None, upper)`` is equivalent to "
                               ":func:`~orvane.less_equal`, ``(lower, None)`` to :func:`~orvane.greater_equal`.\nFor a "
                               "single polynomial ``poly``, constrain ``lower <= poly <= upper``.\nFor an array with "
                               "``axis=None`` (default), constrain the sum of all elements of ``array`` to lie within "
                               "bounds, returning a single :class:`~orvane.Constraint`.\n") +
                   AxisLine,
    .args = {PolyArg, BoundsArg, LabelArg, FormulationArg},
    .returns = ConstraintReturns,
    .raises = {{"ValueError", "Both bounds are ``None``."}},
};
inline const nanobind::docstring ClampArray = nanobind::docstring::make_alias(nanobind::docstring{
    .args = {ArrayArg, BoundsArg, LabelArg, FormulationArg, AxisArg},
    .returns = ArrayReturns,
});
// An array of shape (3, 5) has three slices of five variables along its last axis. One of shape
// (3, 1) is refused, since its last axis is shorter than two.
inline const nanobind::docstring DomainWall{
    .summary = "Create domain wall constraints for a variable array.",
    .description = "For 1D arrays, return a single constraint. For higher-dimensional arrays, apply the same "
                   "construction to each slice of the last axis and return a constraint list.",
    .args = {"Array of binary or Ising variables.", "Base label for generated constraints.",
             "If ``True`` (default), the wall transitions from ``0`` to ``1``; if ``False``, from ``1`` to ``0``."},
    .returns = "Single constraint for 1D input; otherwise one constraint per slice on the last axis.",
    .raises = {{"ValueError", "The last axis of the array is shorter than two elements, or the array holds a variable "
                              "that is neither binary nor Ising."}},
};

}  // namespace orvane::constraint_docs
