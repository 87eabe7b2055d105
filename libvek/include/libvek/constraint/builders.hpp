// The constraint builders behind equal_to, one_hot, less_equal, greater_equal, clamp and
// domain_wall: over one polynomial, over the sum of an array (whole or along axes, one
// constraint per element of the summed array), and the domain-wall constraint over runs of
// binary or Ising variables. No builder computes a penalty; each is generated on first use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "libvek/array/poly_array.hpp"
#include "libvek/array/poly_array_sum.hpp"
#include "libvek/constraint/constraint.hpp"
#include "libvek/constraint/penalty_formulation.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek {

// left == right, formulation Default.
Constraint EqualTo(const Poly& left, double right, const std::string& label);
Constraint EqualTo(Poly&& left, double right, const std::string& label);
// left <= right.
Constraint LessEqual(const Poly& left, double right, const std::string& label, PenaltyFormulation formulation);
Constraint LessEqual(Poly&& left, double right, const std::string& label, PenaltyFormulation formulation);
// left >= right.
Constraint GreaterEqual(const Poly& left, double right, const std::string& label, PenaltyFormulation formulation);
Constraint GreaterEqual(Poly&& left, double right, const std::string& label, PenaltyFormulation formulation);
// lower <= left <= upper: an equality when the bounds are within 1e-10 of each other, LE or GE
// (with the given formulation) when only one is given. Neither: std::invalid_argument "the given
// bounds are not valid"; lower > upper: the BW bounds message.
Constraint Clamp(const Poly& left, std::optional<double> lower, std::optional<double> upper, const std::string& label,
                 PenaltyFormulation formulation);
Constraint Clamp(Poly&& left, std::optional<double> lower, std::optional<double> upper, const std::string& label,
                 PenaltyFormulation formulation);

// A one-dimensional run of polynomials inside an array: n elements `stride` apart.
struct PolyRun {
    const Poly* data = nullptr;
    std::size_t size = 0;
    std::ptrdiff_t stride = 1;

    const Poly& operator[](std::size_t k) const noexcept { return data[static_cast<std::ptrdiff_t>(k) * stride]; }
};

// The constraint that the run of single binary (or single Ising) variables has at most one wall:
// 0...01...1 when ascending, 1...10...0 otherwise. Its left side counts the adjacent pairs that
// step the wrong way, with the range (0, n - 1).
Constraint DomainWall(const PolyRun& run, const std::string& label, bool ascending);
// One constraint for an array of at most one dimension, else one per slice along the last axis,
// labelled label0, label1, ... (unlabelled for an empty label).
std::variant<Constraint, ConstraintList> DomainWalls(const PolyArray& array, const std::string& label, bool ascending);

// Which axes an array is summed along: all (monostate), one, or several.
using AxisSelection = std::variant<std::monostate, int, std::vector<int>>;

// The constraints build(sum, label) over the array summed along `axes`: one Constraint when a
// single polynomial remains, labelled `label`; otherwise a list with one constraint per element
// of the summed array in row-major order, labelled label0, label1, ... (all empty for an empty
// label). The summed elements are moved into the builder.
template <class Build>
std::variant<Constraint, ConstraintList> ConstraintsAlongAxes(const PolyArray& array, const AxisSelection& axes,
                                                            const std::string& label, Build&& build);

namespace detail {

inline constexpr const char* InvalidBoundsMessage = "the given bounds are not valid";
inline constexpr const char* ShortRunMessage = "length of polynomial array must be >= 2";
inline constexpr const char* DomainWallVariablesMessage = "domain wall constraint supports only binary or Ising variables";

// The label of the k-th constraint of a list made from one label.
inline std::string NumberedLabel(const std::string& label, std::size_t k) {
    return label.empty() ? std::string() : fmt::format("{}{}", label, k);
}

}  // namespace detail

// ---- implementation ---------------------------------------------------------------------------

template <class Build>
std::variant<Constraint, ConstraintList> ConstraintsAlongAxes(const PolyArray& array, const AxisSelection& axes,
                                                            const std::string& label, Build&& build) {
    if (std::holds_alternative<std::monostate>(axes)) return build(SumPolyArray(array), label);
    PolyArray summed = std::holds_alternative<int>(axes) ? SumPolyArray(array, std::get<int>(axes))
                                                         : SumPolyArray(array, std::get<std::vector<int>>(axes));
    if (summed.dimension() == 0) return build(std::move(*summed.data()), label);
    ConstraintList list;
    list.reserve(summed.size());
    summed.ForEachInRange(0, summed.size(), [&](std::size_t k, Poly& element) {
        list.push_back(std::make_shared<Constraint>(build(std::move(element), detail::NumberedLabel(label, k))));
    });
    return list;
}

}  // namespace libvek
