// The docstring records of the members of `Poly`.
#pragma once

#include "docstring.hpp"

namespace orvane::docs {

inline const nanobind::docstring Add{
    .summary = "Add a polynomial, a number, an array, or a constraint to the polynomial.",
    .description = "The result is a :class:`~orvane.Poly` for a polynomial or a number, a :class:`~orvane.PolyArray` "
                   "for an array, and a :class:`~orvane.Model` for a :class:`~orvane.Constraint` or a "
                   ":class:`~orvane.ConstraintList`.",
};
inline const nanobind::docstring Sub{.summary = "Subtract a polynomial or a number from the polynomial."};
inline const nanobind::docstring RSub{.summary = "Subtract the polynomial from a number."};
inline const nanobind::docstring Mul{.summary = "Multiply the polynomial by a polynomial or by a number."};
inline const nanobind::docstring TrueDiv{.summary = "Divide the polynomial by a number."};
inline const nanobind::docstring Eq{
    .summary = "Tell whether the two sides are the same polynomial.",
    .description = "The comparison looks at the terms and gives a :class:`bool`, not a constraint. Use "
                   ":func:`~orvane.equal_to` to make a constraint that asks for equality.",
};
inline const nanobind::docstring Ne{
    .summary = "Tell whether the two sides are different polynomials.",
    .description = "It is the negation of ``==`` and gives a :class:`bool`, not a constraint.",
};
inline const nanobind::docstring Pos{.summary = "Give a copy of the polynomial."};
inline const nanobind::docstring Neg{.summary = "Give the polynomial in which every coefficient has the opposite sign."};
inline const nanobind::docstring And{
    .summary = "Logical AND of two polynomials. This is meaningful only for polynomials that take values 0 or 1.",
    .description = "``q_0 & q_1`` is equivalent to ``q_0 * q_1``.",
};
inline const nanobind::docstring Or{
    .summary = "Logical OR of two polynomials. This is meaningful only for polynomials that take values 0 or 1.",
    .description = "``q_0 | q_1`` is equivalent to ``-q_0 * q_1 + q_0 + q_1``.",
};
inline const nanobind::docstring Xor{
    .summary = "Logical XOR of two polynomials. This is meaningful only for polynomials that take values 0 or 1.",
    .description = "``q_0 ^ q_1`` is equivalent to ``-2 * q_0 * q_1 + q_0 + q_1``.",
};
inline const nanobind::docstring Invert{
    .summary = "Logical NOT of a polynomial. This is meaningful only for polynomials that take values 0 or 1.",
    .description = "``~q_0`` is equivalent to ``1 - q_0``.",
};
inline const nanobind::docstring Len{.summary = "Return the number of terms in the polynomial."};
inline const nanobind::docstring Pow{
    .summary = "Raise the polynomial to a power. The exponent must be an integer that is 0 or larger.",
    .raises = {{"ValueError", "The exponent is negative."}},
};
inline const nanobind::docstring IPow{
    .summary = "Raise the polynomial to a power in place. The exponent must be an integer that is 0 or larger.",
    .raises = {{"ValueError", "The exponent is negative."}},
};
inline const nanobind::docstring Int{
    .summary = "Cast a polynomial to an integer. Only valid for constant polynomials.",
    .raises = {{"ValueError", "The polynomial is not a constant."}},
};
inline const nanobind::docstring Index = Int;
inline const nanobind::docstring Float{
    .summary = "Cast a polynomial to a float value. Only valid for constant polynomials.",
    .raises = {{"ValueError", "The polynomial is not a constant."}},
};
inline const nanobind::docstring Bool{
    .summary = "Cast a polynomial to a boolean value. Only valid for constant polynomials that take values 0 or 1.",
};
inline const nanobind::docstring Iter{
    .summary = "Iterate over the terms in the polynomial.",
    .description = "Each term is given as a tuple of a tuple of variables and a coefficient. For example, the "
                   "polynomial ``3 * x_0 * x_1 - 2 * x_0 + 5`` is iterated as ``((Poly(x_0), Poly(x_1)), 3.0)``, "
                   "``((Poly(x_0),), -2.0)`` and ``((), 5.0)``.",
};

inline const std::pair<std::string, std::string> kNotSingleVariable{"RuntimeError",
                                                                    "The polynomial is not a single variable."};
inline const nanobind::docstring Id{
    .summary = "Variable ID. Only valid for polynomials that represent a single variable.",
    .raises = {kNotSingleVariable},
};
inline const nanobind::docstring Type{
    .summary = "Variable type. Only valid for polynomials that represent a single variable.",
    .raises = {kNotSingleVariable},
};
inline const nanobind::docstring Name{
    .summary = "Variable name. Only valid for polynomials that represent a single variable.",
    .raises = {kNotSingleVariable},
};
inline const nanobind::docstring LowerBound{
    .summary = "Lower bound of the variable. Only valid for polynomials that represent a single variable.",
    .raises = {kNotSingleVariable},
};
inline const nanobind::docstring UpperBound{
    .summary = "Upper bound of the variable. Only valid for polynomials that represent a single variable.",
    .raises = {kNotSingleVariable},
};
inline const nanobind::docstring AsVariable{
    .summary = "Return the variable representation of the polynomial. Only valid for polynomials that represent "
               "a single variable.",
    .raises = {kNotSingleVariable},
};
inline const nanobind::docstring Variables{.summary = "List of all variables in the polynomial."};
inline const nanobind::docstring Evaluate{
    .summary = "Evaluate the polynomial by substituting variables using the given values.",
    .description = "The method is usually used to obtain optimization results in array form. Without the keyword "
                   "argument ``default``, a variable that ``values`` does not contain takes the default value of its "
                   "type:\n\n"
                   "- a binary variable takes ``0``;\n"
                   "- an Ising variable takes ``-1``;\n"
                   "- an integer or a real variable takes ``0`` when its bounds contain ``0``, the upper bound when "
                   "they do not, and the lower bound when it has no upper bound.",
    .args = {"self", "Values obtained from optimization results, e.g. ``result.best.values``."},
    .raises = {{"ValueError", "``values`` comes from another :class:`~orvane.VariableGenerator` than the one that made "
                              "the variables of this polynomial."}},
};
inline const nanobind::docstring EvaluateWithDefault{
    .description = "When the keyword argument ``default`` is given as a float, variables that ``values`` does not "
                   "contain are substituted by that value.",
    .args = {"self", "Values that can be obtained from optimization results, e.g. ``result.best.values``.",
             "The default value for variables not specified in ``values``."},
};
inline const nanobind::docstring EvaluateSymbolic{
    .description = "When ``default`` is given as ``None``, variables that ``values`` does not contain remain "
                   "symbolic variables without substitution.",
    .args = {"self", "Values obtained from optimization results, e.g. ``result.best.values``.",
             "Set to ``None`` to keep variables not specified in ``values`` symbolic."},
};
inline const nanobind::docstring Decode{
    .summary = "Equivalent to :meth:`~orvane.Poly.evaluate`.",
    .description = "This method is deprecated since Orvane v1.0.0 and will be removed in a future version. See the "
                   "migration guide for details.",
};
inline const nanobind::docstring Substitute{
    .summary = "Assign numbers or other polynomials to variables in the polynomial.",
    .args = {"self", "Key-value pairs of variables and replacement values.\nEach value can be a number or another polynomial."},
};
inline const nanobind::docstring IsNumber{.summary = "Return ``True`` if the polynomial is a constant polynomial."};
inline const nanobind::docstring IsVariable{.summary = "Return ``True`` if the polynomial represents a single variable."};
inline const nanobind::docstring IsLinear{.summary = "Return ``True`` if the polynomial is linear."};
inline const nanobind::docstring IsQuadratic{.summary = "Return ``True`` if the polynomial is quadratic."};
inline const nanobind::docstring Degree{.summary = "Return the degree of the polynomial."};
inline const nanobind::docstring AsDict{
    .summary = "Return the dictionary representation of the polynomial.",
    .description = "The polynomial is given as a dictionary whose keys are tuples of variable indices and whose "
                   "values are coefficients. For example, ``3 * x_0 - 2 * x_0 * x_1 + 5`` is represented as "
                   "``{(): 5, (0,): 3, (0, 1): -2}``.",
};

}  // namespace orvane::docs
