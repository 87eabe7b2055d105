// The element-wise engine behind elementwise.hpp: one broadcasting evaluator, one in-place
// routine, and the element operation of each operator family. Included only by the few sources
// that instantiate it (one per group of families), so each instance is compiled once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>
#include <vector>

#include "libvek/numeric/broadcast.hpp"
#include "libvek/numeric/elementwise.hpp"
#include "libvek/numeric/number_operators.hpp"
#include "libvek/poly/poly_logic.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek::detail {

inline constexpr const char* kUnsupportedOperands = "unsupported operands of an element-wise operation";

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
// Each family: the value form for two polynomials where it has one, the in-place forms `Assign`
// (element op= operand) and, for numbers on the left, `AssignReflected` (element = number op
// element), and the allocator rule of its polynomial pairs. A polynomial with a number is
// computed as a copy of the polynomial changed in place, which is what the value forms of
// number_operators.hpp do. A number of the logical families is a boolean: nonzero is true.

// The families whose number operand may stand on either side with the same result.
template <class Family>
struct Commutative {
    void AssignReflected(Poly& a, double x) const { static_cast<const Family&>(*this).Assign(a, x); }
};

struct AddElements : Commutative<AddElements> {
    static constexpr AllocatorCheck check = AllocatorCheck::BothCarry;
    Poly operator()(const Poly& a, const Poly& b) const { return a + b; }
    void Assign(Poly& a, const Poly& b) const { a += b; }
    void Assign(Poly& a, double x) const { a += x; }
};

struct SubtractElements {
    static constexpr AllocatorCheck check = AllocatorCheck::BothCarry;
    Poly operator()(const Poly& a, const Poly& b) const { return a - b; }
    void Assign(Poly& a, const Poly& b) const { a += -b; }
    void Assign(Poly& a, double x) const { a += -x; }
    void AssignReflected(Poly& a, double x) const {
        a = -std::move(a);
        a += x;
    }
};

struct MultiplyElements : Commutative<MultiplyElements> {
    static constexpr AllocatorCheck check = AllocatorCheck::BothVariable;
    Poly operator()(const Poly& a, const Poly& b) const { return a * b; }
    void Assign(Poly& a, const Poly& b) const { a *= b; }
    void Assign(Poly& a, double x) const { a *= x; }
};

// Numbers only, as divisors.
struct DivideElements {
    static constexpr AllocatorCheck check = AllocatorCheck::BothCarry;
    void Assign(Poly& a, double x) const { a /= x; }
};

struct AndElements : Commutative<AndElements> {
    static constexpr AllocatorCheck check = AllocatorCheck::BothVariable;
    Poly operator()(const Poly& a, const Poly& b) const { return a * b; }
    void Assign(Poly& a, const Poly& b) const { a *= b; }
    void Assign(Poly& a, double x) const {
        if (x == 0.0) a = a & false;
    }
};

struct OrElements : Commutative<OrElements> {
    static constexpr AllocatorCheck check = AllocatorCheck::BothCarry;
    Poly operator()(const Poly& a, const Poly& b) const { return a | b; }
    void Assign(Poly& a, const Poly& b) const { a |= b; }
    void Assign(Poly& a, double x) const { a |= (x != 0.0); }
};

struct XorElements : Commutative<XorElements> {
    static constexpr AllocatorCheck check = AllocatorCheck::BothCarry;
    Poly operator()(const Poly& a, const Poly& b) const { return a ^ b; }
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

// Copies polynomials for one chunk of an evaluation. A copy shares its source's variable
// allocator; copies of sources with the same allocator take their share through one holder made
// for the chunk, so that the threads of an evaluation do not all count references on the one
// allocator object (that shared count would serialize them).
class ChunkCopier {
public:
    Poly Copy(const Poly& p) {
        Poly copy;
        copy.allocator = Share(p.allocator);
        copy.terms = p.terms;
        copy.sparse_form = p.sparse_form;
        return copy;
    }

private:
    std::shared_ptr<VariableAllocator> Share(const std::shared_ptr<VariableAllocator>& allocator) {
        if (!allocator) return {};
        if (allocator.get() != cached_) {
            holder_ = std::make_shared<std::shared_ptr<VariableAllocator>>(allocator);
            cached_ = allocator.get();
        }
        return std::shared_ptr<VariableAllocator>(holder_, cached_);
    }

    std::shared_ptr<std::shared_ptr<VariableAllocator>> holder_;
    VariableAllocator* cached_ = nullptr;
};

// Whether a family computes an element from a left element of type L and a right one of type R
// into an element of type Out.
template <class Out, class Op, class L, class R>
constexpr bool Computes() {
    if constexpr (!std::is_same_v<Out, Poly>) {
        return std::is_invocable_r_v<Out, const Op&, L, R>;
    } else if constexpr (std::is_same_v<L, double> && std::is_same_v<R, double>) {
        return false;
    } else if constexpr (std::is_same_v<R, double>) {
        return requires(const Op& op, Poly& p) { op.Assign(p, 0.0); };
    } else if constexpr (std::is_same_v<L, double>) {
        return requires(const Op& op, Poly& p) { op.AssignReflected(p, 0.0); };
    } else {
        return std::is_invocable_r_v<Out, const Op&, L, R>;
    }
}

// One element from a left and a right element.
template <class Out, class Op, class L, class R>
Out ComputeElement(const Op& op, ChunkCopier& copier, const L& a, const R& b) {
    if constexpr (std::is_same_v<Out, Poly> && std::is_same_v<R, double>) {
        Poly r = copier.Copy(a);
        op.Assign(r, b);
        return r;
    } else if constexpr (std::is_same_v<Out, Poly> && std::is_same_v<L, double>) {
        Poly r = copier.Copy(b);
        op.AssignReflected(r, a);
        return r;
    } else {
        return op(a, b);
    }
}

// --- the evaluator ------------------------------------------------------------------------------

// op(left element, right element) at every position of the broadcast shape, into a new array.
template <class Out, class A, class B, class Op>
SharedArray<Out> Evaluate(const A& a, const B& b, const Op& op) {
    using L = std::decay_t<ElementOf<A>>;
    using R = std::decay_t<ElementOf<B>>;
    const std::vector<std::size_t> shape = BroadcastShapes(a.shape(), b.shape());
    const std::size_t n = CheckedArraySize(shape);
    const auto a_strides = BroadcastStrides(a.shape(), a.strides(), shape.size());
    const auto b_strides = BroadcastStrides(b.shape(), b.strides(), shape.size());
    const std::array<std::span<const std::ptrdiff_t>, 2> strides{a_strides, b_strides};
    const auto chunks = ChunksFor(n, std::max(ElementCost(a), ElementCost(b)));
    auto compute = [&](std::size_t begin, std::size_t end, auto&& emit) {
        ChunkCopier copier;
        ForEachBroadcastPosition<2>(shape, strides, begin, end, [&](std::size_t, const auto& offsets) {
            emit(ComputeElement<Out, Op, L, R>(op, copier, ElementAt(a, offsets[0]), ElementAt(b, offsets[1])));
        });
    };
    if constexpr (std::is_same_v<Out, Poly>) {
        return BuildPolyArray(shape, chunks, compute);
    } else {
        SharedArray<Out> result = CreateOwnedArray<Out>(shape);
        Out* out = result.data();
        ParallelFor(std::size_t{0}, n, chunks, [&](std::size_t begin, std::size_t end) {
            std::size_t k = begin;
            compute(begin, end, [&](Out value) { out[k++] = value; });
        });
        return result;
    }
}

// Dispatch on the kinds of the two operands; a pair the family has no element operation for is
// refused.
template <class Out, class Op>
SharedArray<Out> EvaluateOperands(const ElementwiseOperand& left, const ElementwiseOperand& right, const Op& op) {
    return std::visit(
        [&](const auto& a, const auto& b) -> SharedArray<Out> {
            using A = std::decay_t<decltype(a)>;
            using B = std::decay_t<decltype(b)>;
            if constexpr (Computes<Out, Op, std::decay_t<ElementOf<A>>, std::decay_t<ElementOf<B>>>()) {
                return Evaluate<Out>(a, b, op);
            } else {
                throw std::invalid_argument(kUnsupportedOperands);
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
                throw std::invalid_argument(kUnsupportedOperands);
            }
        },
        operand);
}

// The logical families, instantiated in a source of their own.
PolyArray EvaluateLogical(ElementwiseOp op, const ElementwiseOperand& left, const ElementwiseOperand& right);

}  // namespace libvek::detail
