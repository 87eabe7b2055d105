// The element-wise engine behind elementwise.hpp: one broadcasting evaluator, one in-place
// routine, and the element operation of each operator family. Included only by the few sources
// that instantiate it (one per group of families), so each instance is compiled once.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>
#include <vector>

#include "libvek/numeric/broadcast.hpp"
#include "libvek/numeric/elementwise.hpp"
#include "libvek/poly/number_operators.hpp"
#include "libvek/poly/poly_logic.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek::detail {

// When an element operation of two polynomials refuses their variable allocators.
enum class AllocatorCheck {
    // Both carry an allocator and they differ (sums, and what is built on sums).
    BothCarry,
    // Both are non-constant and their allocators differ (products: a constant only scales).
    BothVariable,
};

inline bool AllocatorsConflict(AllocatorCheck check, const Poly& a, const Poly& b) noexcept {
    if (check == AllocatorCheck::BothCarry) return a.allocator && b.allocator && a.allocator != b.allocator;
    return !a.IsConstant() && !b.IsConstant() && a.allocator != b.allocator;
}

// --- element operations ---------------------------------------------------------------------------
// Each family: the value forms for (polynomial, polynomial), (polynomial, number) and (number,
// polynomial) where it has them, the in-place forms `Assign`, and the allocator rule of its
// polynomial pairs. A number of the logical families is a boolean: nonzero is true.

struct AddElements {
    static constexpr AllocatorCheck check = AllocatorCheck::BothCarry;
    Poly operator()(const Poly& a, const Poly& b) const { return a + b; }
    Poly operator()(const Poly& a, double x) const { return a + x; }
    Poly operator()(double x, const Poly& b) const { return x + b; }
    void Assign(Poly& a, const Poly& b) const { a += b; }
    void Assign(Poly& a, double x) const { a += x; }
};

struct SubtractElements {
    static constexpr AllocatorCheck check = AllocatorCheck::BothCarry;
    Poly operator()(const Poly& a, const Poly& b) const { return a - b; }
    Poly operator()(const Poly& a, double x) const { return a - x; }
    Poly operator()(double x, const Poly& b) const { return x - b; }
    void Assign(Poly& a, const Poly& b) const { a += -b; }
    void Assign(Poly& a, double x) const { a += -x; }
};

struct MultiplyElements {
    static constexpr AllocatorCheck check = AllocatorCheck::BothVariable;
    Poly operator()(const Poly& a, const Poly& b) const { return a * b; }
    Poly operator()(const Poly& a, double x) const { return a * x; }
    Poly operator()(double x, const Poly& b) const { return x * b; }
    void Assign(Poly& a, const Poly& b) const { a *= b; }
    void Assign(Poly& a, double x) const { a *= x; }
};

struct DivideElements {
    static constexpr AllocatorCheck check = AllocatorCheck::BothCarry;  // no polynomial divisors
    Poly operator()(const Poly& a, double x) const { return a / x; }
    void Assign(Poly& a, double x) const { a /= x; }
};

struct AndElements {
    static constexpr AllocatorCheck check = AllocatorCheck::BothVariable;
    Poly operator()(const Poly& a, const Poly& b) const { return a * b; }
    Poly operator()(const Poly& a, double x) const { return a & (x != 0.0); }
    Poly operator()(double x, const Poly& b) const { return (x != 0.0) & b; }
    void Assign(Poly& a, const Poly& b) const { a *= b; }
    void Assign(Poly& a, double x) const {
        if (x == 0.0) a = a & false;
    }
};

struct OrElements {
    static constexpr AllocatorCheck check = AllocatorCheck::BothCarry;
    Poly operator()(const Poly& a, const Poly& b) const { return a | b; }
    Poly operator()(const Poly& a, double x) const { return a | (x != 0.0); }
    Poly operator()(double x, const Poly& b) const { return (x != 0.0) | b; }
    void Assign(Poly& a, const Poly& b) const { a |= b; }
    void Assign(Poly& a, double x) const { a |= (x != 0.0); }
};

struct XorElements {
    static constexpr AllocatorCheck check = AllocatorCheck::BothCarry;
    Poly operator()(const Poly& a, const Poly& b) const { return a ^ b; }
    Poly operator()(const Poly& a, double x) const { return a ^ (x != 0.0); }
    Poly operator()(double x, const Poly& b) const { return (x != 0.0) ^ b; }
    void Assign(Poly& a, const Poly& b) const { a ^= b; }
    void Assign(Poly& a, double x) const { a ^= (x != 0.0); }
};

template <bool Equal>
struct CompareElements {
    bool operator()(const Poly& a, const Poly& b) const { return (a == b) == Equal; }
    bool operator()(const Poly& a, double x) const { return (a == x) == Equal; }
};

// --- operands -------------------------------------------------------------------------------------

inline const Poly& ElementAt(const PolyView& v, std::ptrdiff_t offset) noexcept { return v.data()[offset]; }
inline double ElementAt(const NumberArray& v, std::ptrdiff_t offset) noexcept { return v.At(offset); }

template <class A>
using ElementOf = decltype(ElementAt(std::declval<const A&>(), 0));

// The work of one element in terms, for the parallel split: a polynomial operand costs about as
// much as its (first) element has terms.
inline std::size_t ElementCost(const PolyView& v) noexcept { return v.size() == 0 ? 1 : 1 + v.data()->size(); }
inline std::size_t ElementCost(const NumberArray&) noexcept { return 1; }

inline std::uint64_t ChunksFor(std::size_t n, std::size_t cost) noexcept {
    return StandardChunkCount(static_cast<std::uint64_t>(n) * cost);
}

// A new row-major array of a shape, every element default (the zero polynomial, false).
template <class Out>
SharedArray<Out> NewArray(std::span<const std::size_t> shape) {
    if constexpr (std::is_same_v<Out, Poly>) {
        return CreatePolyArray(shape);
    } else {
        return CreateOwnedArray<Out>(shape);
    }
}

// Throws the allocator error for the first pair in row-major order of `shape` that the family
// refuses; `strides` are the two operands' strides over `shape`.
template <class Op>
void CheckAllocators(const PolyView& a, const PolyView& b, std::span<const std::size_t> shape,
                     const std::array<std::span<const std::ptrdiff_t>, 2>& strides) {
    const std::size_t n = CheckedArraySize(shape);
    ParallelFor(std::size_t{0}, n, StandardChunkCount(n), [&](std::size_t begin, std::size_t end) {
        ForEachBroadcastPosition<2>(shape, strides, begin, end, [&](std::size_t, const auto& offsets) {
            if (AllocatorsConflict(Op::check, ElementAt(a, offsets[0]), ElementAt(b, offsets[1])))
                throw std::invalid_argument(DifferentAllocatorMessage);
        });
    });
}

// --- the evaluator ------------------------------------------------------------------------------

// op(left element, right element) at every position of the broadcast shape, into a new array.
template <class Out, class A, class B, class Op>
SharedArray<Out> Evaluate(const A& a, const B& b, const Op& op) {
    const std::vector<std::size_t> shape = BroadcastShapes(a.shape(), b.shape());
    SharedArray<Out> result = NewArray<Out>(shape);
    const std::size_t n = result.size();
    if (n == 0) return result;
    const auto a_strides = BroadcastStrides(a.shape(), a.strides(), shape.size());
    const auto b_strides = BroadcastStrides(b.shape(), b.strides(), shape.size());
    const std::array<std::span<const std::ptrdiff_t>, 2> strides{a_strides, b_strides};
    Out* out = result.data();
    ParallelFor(std::size_t{0}, n, ChunksFor(n, std::max(ElementCost(a), ElementCost(b))),
                [&](std::size_t begin, std::size_t end) {
                    ForEachBroadcastPosition<2>(shape, strides, begin, end, [&](std::size_t k, const auto& offsets) {
                        out[k] = op(ElementAt(a, offsets[0]), ElementAt(b, offsets[1]));
                    });
                });
    return result;
}

// Dispatch on the kinds of the two operands; a pair the family has no element operation for is
// refused.
template <class Out, class Op>
SharedArray<Out> EvaluateOperands(const ElementwiseOperand& left, const ElementwiseOperand& right, const Op& op) {
    return std::visit(
        [&](const auto& a, const auto& b) -> SharedArray<Out> {
            using A = std::decay_t<decltype(a)>;
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_invocable_r_v<Out, const Op&, ElementOf<A>, ElementOf<B>>) {
                return Evaluate<Out>(a, b, op);
            } else {
                throw std::invalid_argument("unsupported operands of an element-wise operation");
            }
        },
        left, right);
}

// --- the in-place routine -------------------------------------------------------------------------

template <class A, class Op>
void AssignInPlace(PolyArray& target, const A& operand, const Op& op) {
    const std::vector<std::size_t> shape = BroadcastShapes(target.shape(), operand.shape());
    const bool same_shape = shape == target.shape();
    const std::size_t n = CheckedArraySize(shape);

    const auto t_strides = BroadcastStrides(target.shape(), target.strides(), shape.size());
    auto s_strides = BroadcastStrides(operand.shape(), operand.strides(), shape.size());
    // Element failures come first, as the out-of-place evaluation would meet them.
    if constexpr (std::is_same_v<A, PolyView>) {
        if (n > 0 && target.size() > 0) CheckAllocators<Op>(ViewOf(target), operand, shape, {t_strides, s_strides});
    }
    if (!same_shape && n != target.size()) throw std::runtime_error(kNotResizeableMessage);

    // An operand sharing memory with the target is read as it was before the call.
    std::optional<PolyArray> copy;
    std::optional<PolyView> copy_view;
    const A* source = &operand;
    if constexpr (std::is_same_v<A, PolyView>) {
        if (n > 0 && MayShareMemory(target, operand)) {
            copy.emplace(MapToPolyArray(operand, [](const Poly& p) { return p; }));
            copy_view.emplace(ViewOf(*copy));
            source = &*copy_view;
            s_strides = BroadcastStrides(source->shape(), source->strides(), shape.size());
        }
    }
    const std::array<std::span<const std::ptrdiff_t>, 2> strides{t_strides, s_strides};

    // From here only exhausted memory can interrupt. The shape is the target's, maybe with
    // leading axes of extent 1, so every target element is visited exactly once.
    Poly* data = target.data();
    ParallelFor(std::size_t{0}, n, ChunksFor(n, std::max(ElementCost(ViewOf(target)), ElementCost(*source))),
                [&](std::size_t begin, std::size_t end) {
                    ForEachBroadcastPosition<2>(shape, strides, begin, end, [&](std::size_t, const auto& offsets) {
                        op.Assign(data[offsets[0]], ElementAt(*source, offsets[1]));
                    });
                });
    if (!same_shape) {
        std::vector<std::ptrdiff_t> new_strides =
            target.size() == 0 ? PolyArray::RowMajorStrides(shape) : t_strides;
        target = PolyArray(target.owner(), target.data(), shape, std::move(new_strides));
    }
}

template <class Op>
void AssignOperand(PolyArray& target, const ElementwiseOperand& operand, const Op& op) {
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (requires(Poly& p) { op.Assign(p, std::declval<ElementOf<A>>()); }) {
                AssignInPlace(target, a, op);
            } else {
                throw std::invalid_argument("unsupported operands of an element-wise operation");
            }
        },
        operand);
}

}  // namespace libvek::detail

namespace libvek::detail {

// The logical families, instantiated in a source of their own.
PolyArray EvaluateLogical(ElementwiseOp op, const ElementwiseOperand& left, const ElementwiseOperand& right);

}  // namespace libvek::detail
