// The matrix and dot products: the entries of both families, the element kernel shared by all
// their members, and the split of a product over the worker pool.
//
// A member is a pair of factor kinds, one template instance each: whole polynomials, single
// linear terms (when every polynomial of the operand is one) and numbers of any element type
// (read through NumberArray, so the eleven element types share one instance).
#include "libvek/numeric/matmul.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "libvek/numeric/poly_operand.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/product.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "matmul_plan.hpp"

namespace libvek {
namespace detail {
namespace {

// --- factors ----------------------------------------------------------------------------------------
// A factor source maps an element offset to the factor of a pair: a polynomial, a single linear
// term or a number.

struct LinearTerm {
    IndexType variable;
    double coefficient;
};

struct PolyFactors {
    const Poly* elements;
    const Poly& operator[](std::ptrdiff_t offset) const noexcept { return elements[offset]; }
};

struct LinearFactors {
    const IndexType* variables;
    const double* coefficients;
    LinearTerm operator[](std::ptrdiff_t offset) const noexcept { return {variables[offset], coefficients[offset]}; }
};

struct NumberFactors {
    const NumberArray* numbers;
    double operator[](std::ptrdiff_t offset) const noexcept { return numbers->At(offset); }
};

// Every factor of these sources is one term, so an element expects exactly k terms.
template <class F>
inline constexpr bool kOneTermFactors = !std::is_same_v<F, PolyFactors>;

std::uint64_t TermCount(const Poly& p) noexcept { return p.size(); }
constexpr std::uint64_t TermCount(LinearTerm) noexcept { return 1; }
constexpr std::uint64_t TermCount(double) noexcept { return 1; }

// --- pair steps ---------------------------------------------------------------------------------------
// Each adds the product of one pair to a sink (a builder buffer, or a builder that is not
// buffered). A number within 1e-10 of zero adds nothing, so its polynomial is not visited; a NaN
// is no zero. `types` carries the allocator whose records decide what x * x is.

const Symbols kNoVariables;

template <class Sink>
void AddPair(Sink& sink, LinearTerm a, LinearTerm b, const Poly&) {
    sink.AddVariableProduct(a.variable, b.variable, a.coefficient * b.coefficient);
}
template <class Sink>
void AddPair(Sink& sink, LinearTerm a, double x, const Poly&) {
    if (!IsZeroCoefficient(x)) sink.AddLinearTerm(a.variable, x * a.coefficient);
}
template <class Sink>
void AddPair(Sink& sink, double x, LinearTerm b, const Poly&) {
    if (!IsZeroCoefficient(x)) sink.AddLinearTerm(b.variable, x * b.coefficient);
}

// The terms of p, each with its coefficient times x and its monomial unchanged.
template <class Sink>
void AddScaled(Sink& sink, const Poly& p, double x, const Poly& types) {
    if (IsZeroCoefficient(x)) return;
    p.ForEachTerm([&](const Symbols& term, double c) { AddProductTerm(sink, term, kNoVariables, c * x, types); });
}
template <class Sink>
void AddPair(Sink& sink, const Poly& a, double x, const Poly& types) {
    AddScaled(sink, a, x, types);
}
template <class Sink>
void AddPair(Sink& sink, double x, const Poly& b, const Poly& types) {
    AddScaled(sink, b, x, types);
}

// Every term of a times every term of b, a's terms outer.
template <class Sink>
void AddPair(Sink& sink, const Poly& a, const Poly& b, const Poly& types) {
    if (b.size() == 1) {
        const Term single = b.FirstTerm();
        a.ForEachTerm([&](const Symbols& x, double c) { AddProductTerm(sink, x, single.first, c * single.second, types); });
        return;
    }
    a.ForEachTerm([&](const Symbols& x, double c) {
        b.ForEachTerm([&](const Symbols& y, double d) { AddProductTerm(sink, x, y, c * d, types); });
    });
}

// --- elements -----------------------------------------------------------------------------------------

// What every element of one product shares.
struct ProductContext {
    std::shared_ptr<VariableAllocator> allocator;
    Poly types;  // holds `allocator`
    std::size_t depth = 0;
    std::ptrdiff_t left_step = 0;
    std::ptrdiff_t right_step = 0;
    // The highest degree a product term can have.
    std::int32_t degree = 2;
};

// One result element: the sum of its k pairs (left[l + i * left_step], right[r + i * right_step]),
// built by a PolyBuilder that expects every pair of terms. With `tasks` > 1 the pairs are split
// over the pool, but only when the builder keeps every term in its packed form: the chunks' terms
// then meet in the order of one pass, so the element does not depend on the split.
template <class L, class R>
Poly BuildMatMulElement(const ProductContext& context, const L& left, std::ptrdiff_t l, const R& right,
                        std::ptrdiff_t r, std::uint64_t tasks) {
    const std::uint64_t k = context.depth;
    // A polynomial factor is returned by reference, never copied.
    auto left_at = [&](std::uint64_t i) -> decltype(auto) {
        return left[l + static_cast<std::ptrdiff_t>(i) * context.left_step];
    };
    auto right_at = [&](std::uint64_t i) -> decltype(auto) {
        return right[r + static_cast<std::ptrdiff_t>(i) * context.right_step];
    };
    auto pair_terms = [&](std::uint64_t i) { return TermCount(left_at(i)) * TermCount(right_at(i)); };

    std::uint64_t expected = k;
    if constexpr (!(kOneTermFactors<L> && kOneTermFactors<R>)) {
        expected = 0;
        for (std::uint64_t i = 0; i < k; ++i) expected += pair_terms(i);
    }
    PolyBuilder builder(context.allocator, expected);
    auto add_pairs = [&](auto& sink, std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) AddPair(sink, left_at(i), right_at(i), context.types);
    };
    if (tasks < 2 || k < 2 || !builder.SparseVariableCount() || context.degree > 2) {
        builder.AddChunked(k, 1, [](std::uint64_t, std::uint64_t) { return std::uint64_t{0}; }, add_pairs);
        return builder.Build();
    }
    std::vector<std::uint64_t> before(k + 1, 0);  // terms of the pairs before i
    for (std::uint64_t i = 0; i < k; ++i) before[i + 1] = before[i] + pair_terms(i);
    builder.AddChunked(
        k, tasks, [&](std::uint64_t begin, std::uint64_t end) { return before[end] - before[begin]; }, add_pairs);
    return builder.Build();
}

// Calls f(l, r) with the pair offsets of the result elements [begin, end), in order.
template <class F>
void ForEachElement(const ProductPlan& plan, std::size_t begin, std::size_t end, F&& f) {
    if (begin >= end) return;
    auto at = [](const std::vector<std::ptrdiff_t>& table, std::size_t i) { return table.empty() ? 0 : table[i]; };
    std::size_t c = begin % plan.columns;
    std::size_t q = begin / plan.columns % plan.inner;
    std::size_t p = begin / plan.columns / plan.inner;
    for (std::size_t e = begin; e < end;) {
        const std::ptrdiff_t l = at(plan.left_outer, p) + at(plan.left_inner, q);
        const std::ptrdiff_t r = at(plan.right_outer, p) + at(plan.right_inner, q);
        for (; c < plan.columns && e < end; ++c, ++e) f(l, r + static_cast<std::ptrdiff_t>(c) * plan.right_column);
        c = 0;
        if (++q == plan.inner) {
            q = 0;
            ++p;
        }
    }
}

// How a product uses the pool: `chunks` runs of elements, or, when there are fewer elements
// than threads, the pairs of each element in `pair_tasks` chunks.
struct WorkSplit {
    std::uint64_t chunks = 1;
    std::uint64_t pair_tasks = 1;
};

WorkSplit SplitWork(std::uint64_t elements, double element_terms) {
    const std::uint64_t usable = UsableThreads();
    if (usable < 2 || static_cast<double>(elements) * element_terms < 8192.0) return {};
    if (elements >= usable) return {std::min<std::uint64_t>({usable, elements, 16}), 1};
    const auto by_work = static_cast<std::uint64_t>(element_terms / 4096.0);
    return {1, std::max<std::uint64_t>(1, std::min<std::uint64_t>({usable, by_work, 16}))};
}

// `pair_terms`: the terms a pair contributes on average.
template <class L, class R>
std::variant<Poly, PolyArray> Evaluate(const ProductPlan& plan, const L& left, const R& right, ProductContext& context,
                                       double pair_terms) {
    context.depth = plan.depth;
    context.left_step = plan.left_step;
    context.right_step = plan.right_step;
    const WorkSplit split = SplitWork(plan.size(), static_cast<double>(plan.depth) * pair_terms);
    if (plan.scalar) return BuildMatMulElement(context, left, 0, right, 0, split.pair_tasks);
    return BuildPolyArray(plan.shape, split.chunks, [&](std::size_t begin, std::size_t end, auto&& emit) {
        ForEachElement(plan, begin, end, [&](std::ptrdiff_t l, std::ptrdiff_t r) {
            emit(BuildMatMulElement(context, left, l, right, r, split.pair_tasks));
        });
    });
}

// --- operands -----------------------------------------------------------------------------------------

using Planner = ProductPlan (*)(OperandLayout, OperandLayout);

OperandLayout LayoutOf(const PolyView& x) { return {x.shape(), x.strides()}; }
OperandLayout LayoutOf(const NumberArray& x) { return {x.shape(), x.strides()}; }

// What a product needs of one operand: for polynomials their flat linear form when there is one
// and their term statistics; numbers are their own factors.
struct PreparedOperand {
    std::optional<MonomialArray> linear;
    TermStatistics statistics{1, 0};

    double AverageTerms(std::size_t size) const {
        return size == 0 ? 1.0 : std::max(1.0, static_cast<double>(statistics.terms) / static_cast<double>(size));
    }
};

PreparedOperand Prepare(const PolyView& x) { return {MakeMonomialArray(x), CountTerms(x)}; }
PreparedOperand Prepare(const NumberArray&) { return {}; }

bool IsLinear(const PolyView&, const PreparedOperand& prepared) { return prepared.linear.has_value(); }
bool IsLinear(const NumberArray&, const PreparedOperand&) { return true; }

std::shared_ptr<VariableAllocator> AllocatorOf(const PolyView& x, std::shared_ptr<VariableAllocator> common) {
    return CommonVariableAllocator(x, std::move(common));
}
std::shared_ptr<VariableAllocator> AllocatorOf(const NumberArray&, std::shared_ptr<VariableAllocator> common) {
    return common;
}

// Linear form: the layout over the flat arrays and the factor source reading them.
OperandLayout LinearLayoutOf(const PolyView& x, const PreparedOperand& prepared) {
    return {x.shape(), prepared.linear->strides};
}
OperandLayout LinearLayoutOf(const NumberArray& x, const PreparedOperand&) { return LayoutOf(x); }
LinearFactors LinearFactorsOf(const PolyView&, const PreparedOperand& prepared) {
    return {prepared.linear->variables.data(), prepared.linear->coefficients.data()};
}
NumberFactors LinearFactorsOf(const NumberArray& x, const PreparedOperand&) { return {&x}; }

PolyFactors FactorsOf(const PolyView& x) { return {x.data()}; }
NumberFactors FactorsOf(const NumberArray& x) { return {&x}; }

std::int32_t DegreeOf(const PreparedOperand& prepared) { return std::max(prepared.statistics.degree, 0); }

// The product of two operands laid out by `plan_of`: shapes first, then the allocators of the
// polynomials, then the kernel over single linear terms or over whole polynomials.
template <class A, class B>
std::variant<Poly, PolyArray> Multiply(Planner plan_of, const A& a, const B& b) {
    if constexpr (std::is_same_v<A, NumberArray> && std::is_same_v<B, NumberArray>) {
        throw std::invalid_argument(kNumbersOnlyProduct);
    } else {
        const ProductPlan plan = plan_of(LayoutOf(a), LayoutOf(b));
        ProductContext context;
        context.allocator = AllocatorOf(b, AllocatorOf(a, {}));
        context.types.allocator = context.allocator;
        const PreparedOperand left = Prepare(a);
        const PreparedOperand right = Prepare(b);
        context.degree = DegreeOf(left) + DegreeOf(right);
        if (IsLinear(a, left) && IsLinear(b, right)) {
            const ProductPlan linear_plan = plan_of(LinearLayoutOf(a, left), LinearLayoutOf(b, right));
            return Evaluate(linear_plan, LinearFactorsOf(a, left), LinearFactorsOf(b, right), context, 1.0);
        }
        return Evaluate(plan, FactorsOf(a), FactorsOf(b), context, left.AverageTerms(a.size()) * right.AverageTerms(b.size()));
    }
}

std::variant<Poly, PolyArray> Multiply(Planner plan_of, const ProductOperand& a, const ProductOperand& b) {
    return std::visit([plan_of](const auto& x, const auto& y) { return Multiply(plan_of, x, y); }, a, b);
}

std::size_t DimensionOf(const ProductOperand& x) {
    return std::visit([](const auto& view) { return view.dimension(); }, x);
}
bool HoldsNumbers(const ProductOperand& x) { return std::holds_alternative<NumberArray>(x); }

}  // namespace
}  // namespace detail

std::variant<Poly, PolyArray> MatMul(const ProductOperand& a, const ProductOperand& b) {
    return detail::Multiply(&detail::PlanMatMul, a, b);
}

std::variant<Poly, PolyArray> Dot(const ProductOperand& a, const ProductOperand& b) {
    if (detail::HoldsNumbers(a) && detail::HoldsNumbers(b)) throw std::invalid_argument(detail::kNumbersOnlyProduct);
    const std::size_t na = detail::DimensionOf(a);
    const std::size_t nb = detail::DimensionOf(b);
    if (na == 0 || nb == 0) {
        PolyArray product = EvaluateToPolyArray(ElementwiseOp::Multiply, a, b);
        if (na == 0 && nb == 0) return std::move(*product.data());
        return product;
    }
    if (na == 1 && nb == 1) return detail::Multiply(&detail::PlanMatMul, a, b);
    return detail::Multiply(&detail::PlanDot, a, b);
}

}  // namespace libvek
