// The constraint builders over one polynomial and the domain-wall constraint.
#include "libvek/constraint/builders.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "libvek/poly/evaluate.hpp"
#include "libvek/poly/poly_builder.hpp"

namespace libvek {
namespace {

using Kind = Conditional::Kind;

// The common last step of the one-sided, equality and two-sided builders. The null penalty leaves
// the constraint without one, to be planned when it is first asked for. Forwarding lets a
// temporary polynomial be moved into the Conditional instead of copied. The lower argument matters
// for BW alone, so the other kinds pass 0.0.
template <class Left>
Constraint Build(Left&& left, Kind kind, double lower, double bound, const std::string& label,
                 PenaltyFormulation formulation) {
    return Constraint(Conditional(std::forward<Left>(left), kind, lower, bound), nullptr, label, formulation);
}

template <class Left>
Constraint ClampImpl(Left&& left, std::optional<double> lower, std::optional<double> upper, const std::string& label,
                     PenaltyFormulation formulation) {
    if (lower && upper) {
        // Bounds that nearly coincide become an equality: 3 and 3 give EQ 3, not BW. EqualTo takes
        // no formulation, so the one asked for is not used here. Bounds in the wrong order, such
        // as 5 and 2, go on to Build, where the Conditional constructor throws.
        if (detail::NearlyEqual(*lower, *upper)) return EqualTo(std::forward<Left>(left), *lower, label);
        return Build(std::forward<Left>(left), Kind::BW, *lower, *upper, label, formulation);
    }
    // One bound: the one-sided constraint with the formulation asked for.
    if (lower) return GreaterEqual(std::forward<Left>(left), *lower, label, formulation);
    if (upper) return LessEqual(std::forward<Left>(left), *upper, label, formulation);
    throw std::invalid_argument(detail::InvalidBoundsMessage);
}

// Binary, Ising, or neither, for a run in which every element must be a single variable. The
// wall polynomial is built on the first element's allocator, so every element must share it.
std::optional<VariableType> RunType(const PolyRun& run) {
    std::optional<VariableType> type;
    for (std::size_t k = 0; k < run.size; ++k) {
        const Poly& element = run[k];
        // This test must come before AsVariable, which is meant for a single variable. An element
        // that doesn't qualify gives an empty result, for which the caller throws its own message,
        // while a foreign allocator throws at once.
        if (!IsVariable(element) || !element.allocator) return std::nullopt;
        if (element.allocator != run[0].allocator) throw std::invalid_argument(DifferentAllocatorMessage);
        const VariableType t = AsVariable(element).type;
        if (t != VariableType::Binary && t != VariableType::Ising) return std::nullopt;
        // A run that mixes binary and Ising variables has no common type, and DomainWall needs one
        // to choose its formula.
        if (type && *type != t) return std::nullopt;
        type = t;
    }
    return type;
}

IndexType VariableIdOf(const Poly& single) { return AsVariable(single).id; }

}  // namespace

Constraint EqualTo(const Poly& left, double right, const std::string& label) {
    return Build(left, Kind::EQ, 0.0, right, label, PenaltyFormulation::Default);
}
Constraint EqualTo(Poly&& left, double right, const std::string& label) {
    return Build(std::move(left), Kind::EQ, 0.0, right, label, PenaltyFormulation::Default);
}
Constraint LessEqual(const Poly& left, double right, const std::string& label, PenaltyFormulation formulation) {
    return Build(left, Kind::LE, 0.0, right, label, formulation);
}
Constraint LessEqual(Poly&& left, double right, const std::string& label, PenaltyFormulation formulation) {
    return Build(std::move(left), Kind::LE, 0.0, right, label, formulation);
}
Constraint GreaterEqual(const Poly& left, double right, const std::string& label, PenaltyFormulation formulation) {
    return Build(left, Kind::GE, 0.0, right, label, formulation);
}
Constraint GreaterEqual(Poly&& left, double right, const std::string& label, PenaltyFormulation formulation) {
    return Build(std::move(left), Kind::GE, 0.0, right, label, formulation);
}
Constraint Clamp(const Poly& left, std::optional<double> lower, std::optional<double> upper, const std::string& label,
                 PenaltyFormulation formulation) {
    return ClampImpl(left, lower, upper, label, formulation);
}
Constraint Clamp(Poly&& left, std::optional<double> lower, std::optional<double> upper, const std::string& label,
                 PenaltyFormulation formulation) {
    return ClampImpl(std::move(left), lower, upper, label, formulation);
}

// Builds a polynomial that counts the neighbouring pairs stepping the wrong way and requires it to
// be 0. At least two elements are needed, as a shorter run has no pair.
Constraint DomainWall(const PolyRun& run, const std::string& label, bool ascending) {
    const std::size_t n = run.size;
    if (n < 2) throw std::invalid_argument(detail::ShortRunMessage);
    const auto type = RunType(run);
    if (!type) throw std::invalid_argument(detail::DomainWallVariablesMessage);
    const auto& allocator = run[0].allocator;
    Poly wall;
    if (*type == VariableType::Binary) {
        // x[k] (1 - x[k+1]) ascending, x[k+1] (1 - x[k]) descending: a step the wrong way.
        PolyBuilder builder(allocator, 2 * n - 2);
        // Each of the n - 1 pairs adds two terms, hence the capacity of 2n - 2. Ascending values
        // 1, 0, 1 give (1 - 0) + (0 - 0) = 1, one wrong step; 0, 1, 1 give (0 - 0) + (1 - 1) = 0.
        for (std::size_t k = 0; k + 1 < n; ++k) {
            const IndexType here = VariableIdOf(run[k]);
            const IndexType next = VariableIdOf(run[k + 1]);
            builder.AddLinearTerm(ascending ? here : next, 1.0);
            builder.AddVariableProduct(here, next, -1.0);
        }
        wall = builder.Build();
    } else {
        // The constant less the neighbour products is twice the number of changes, and the end
        // terms add twice the wrong steps less the right ones. The sum is thus four times the
        // wrong steps, hence the division by 4. Ascending 1, -1, 1 gives (1 - 1 + 2 + 2) / 4 = 1.
        const double d = ascending ? 1.0 : -1.0;
        PolyBuilder builder(allocator, n + 2);
        builder.AddLinearTerm(VariableIdOf(run[0]), d);
        builder.AddLinearTerm(VariableIdOf(run[n - 1]), -d);
        builder.AddConstant(static_cast<double>(n - 1));
        for (std::size_t k = 0; k + 1 < n; ++k)
            builder.AddVariableProduct(VariableIdOf(run[k]), VariableIdOf(run[k + 1]), -1.0);
        wall = builder.Build() / 4.0;
    }
    // Each pair adds 0 or 1, so the range 0 to n - 1 is known and is passed in instead of being
    // estimated.
    return Constraint(Conditional(std::move(wall), Kind::EQ, 0.0, 0.0),
                      ValueRange(std::pair{0.0, static_cast<double>(n - 1)}), nullptr, label);
}

std::variant<Constraint, ConstraintList> DomainWalls(const PolyArray& array, const std::string& label, bool ascending) {
    const std::size_t dims = array.dimension();
    // An array without dimensions has no last axis, so it must be refused before back() is called.
    if (dims == 0) throw std::invalid_argument(detail::ShortRunMessage);
    const std::size_t length = array.shape().back();
    const std::ptrdiff_t stride = array.strides().back();
    if (dims == 1) return DomainWall(PolyRun{array.data(), length, stride}, label, ascending);

    // The slices along the last axis, in row-major order of the leading indices.
    const std::vector<std::size_t> leading(array.shape().begin(), array.shape().end() - 1);
    // Dropping the last axis leaves a view of the first element of each slice. Shape (2, 4) gives
    // two starts, and each becomes a run of length 4 that steps by the last axis's stride.
    const std::vector<std::ptrdiff_t> leading_strides(array.strides().begin(), array.strides().end() - 1);
    const StridedView<Poly> starts(array.data(), leading, leading_strides);
    ConstraintList list;
    list.reserve(starts.size());
    starts.ForEachInRange(0, starts.size(), [&](std::size_t k, Poly& first) {
        // The run reads the array's elements in place from the address of its first one. The slice
        // number k goes into the label, so the constraints can be told apart.
        list.push_back(std::make_shared<Constraint>(
            DomainWall(PolyRun{&first, length, stride}, detail::NumberedLabel(label, k), ascending)));
    });
    return list;
}

}  // namespace libvek
