// The matrix and dot products: the entries of both families, the element kernel shared by all
// their members, and the split of a product over the worker pool.
//
// A member is a pair of factor kinds, one template instance each: whole polynomials, single
// linear terms (when every polynomial of the operand is one) and numbers of any element type
// (read through NumberArray, so the eleven element types share one instance).
#include "libvek/numeric/matmul.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "libvek/numeric/poly_operand.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/product.hpp"
#include "libvek/poly/quad_csr.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "matmul_plan.hpp"
#include "matmul_quadratic_form.hpp"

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

// The product of `linear`, held as a sparse form of degree at most 1, and `single`, one variable
// with a coefficient: the calls AddProductTerm makes for it, the form's terms in order, without
// decoding the form's keys. False, with nothing added, for other operands. IEEE products commute,
// so the coefficients are the same whichever operand stands first.
template <class Sink>
bool AddLinearFormTimesVariable(Sink& sink, const Poly& linear, const Poly& single) {
    if (single.size() != 1 || !linear.sparse_form || linear.sparse_form->row_variables.size() != 1) return false;
    const Term term = single.FirstTerm();
    if (term.first.size() != 1) return false;
    const IndexType v = term.first[0];
    const QuadCsr& form = *linear.sparse_form;
    for (std::uint64_t k = 0; k < form.size(); ++k) {
        const IndexType column = form.column_variables[k];
        const double c = form.values[k] * term.second;
        if (column == form.no_variable) {
            sink.AddLinearTerm(v, c);
        } else {
            sink.AddVariableProduct(column, v, c);
        }
    }
    return true;
}

// Every term of a times every term of b, a's terms outer.
template <class Sink>
void AddPair(Sink& sink, const Poly& a, const Poly& b, const Poly& types) {
    // The vector products of linear elements with single variables (the second product of
    // x @ Q @ x and of its mirror) straight from the form's arrays.
    if (AddLinearFormTimesVariable(sink, a, b) || AddLinearFormTimesVariable(sink, b, a)) return;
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
    // The highest degree a product term can have, when a product splits the pairs of its
    // elements (otherwise not needed, and left unknown).
    std::int32_t degree = 0;
};

// Reads the pairs of result elements: pair i of the element at (l, r) is
// (left[l + i * left_step], right[r + i * right_step]), a polynomial factor by reference.
template <class L, class R>
struct PairReader {
    const ProductContext& context;
    const L& left;
    const R& right;

    decltype(auto) Left(std::ptrdiff_t l, std::uint64_t i) const {
        return left[l + static_cast<std::ptrdiff_t>(i) * context.left_step];
    }
    decltype(auto) Right(std::ptrdiff_t r, std::uint64_t i) const {
        return right[r + static_cast<std::ptrdiff_t>(i) * context.right_step];
    }
    std::uint64_t PairTerms(std::ptrdiff_t l, std::ptrdiff_t r, std::uint64_t i) const {
        return TermCount(Left(l, i)) * TermCount(Right(r, i));
    }
    // What the builder of an element expects: every pair of terms, before any merging.
    std::uint64_t ExpectedTerms(std::ptrdiff_t l, std::ptrdiff_t r) const {
        if constexpr (kOneTermFactors<L> && kOneTermFactors<R>) {
            return context.depth;
        } else {
            std::uint64_t expected = 0;
            for (std::uint64_t i = 0; i < context.depth; ++i) expected += PairTerms(l, r, i);
            return expected;
        }
    }
};

// One result element, built by a PolyBuilder of its own. With `tasks` > 1 its pairs are split
// over the pool, but only when the builder keeps every term in its packed form: the chunks'
// terms then meet in the order of one pass, so the element does not depend on the split.
template <class L, class R>
Poly BuildMatMulElement(const PairReader<L, R>& pairs, std::ptrdiff_t l, std::ptrdiff_t r, std::uint64_t tasks) {
    const ProductContext& context = pairs.context;
    const std::uint64_t k = context.depth;
    PolyBuilder builder(context.allocator, pairs.ExpectedTerms(l, r));
    auto add_pairs = [&](auto& sink, std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) AddPair(sink, pairs.Left(l, i), pairs.Right(r, i), context.types);
    };
    if (tasks < 2 || k < 2 || !builder.SparseVariableCount() || context.degree > 2) {
        builder.AddChunked(k, 1, [](std::uint64_t, std::uint64_t) { return std::uint64_t{0}; }, add_pairs);
        return builder.Build();
    }
    std::vector<std::uint64_t> before(k + 1, 0);  // terms of the pairs before i
    for (std::uint64_t i = 0; i < k; ++i) before[i + 1] = before[i] + pairs.PairTerms(l, r, i);
    builder.AddChunked(
        k, tasks, [&](std::uint64_t begin, std::uint64_t end) { return before[end] - before[begin]; }, add_pairs);
    return builder.Build();
}

// Linear elements of this many terms or more skip the builder when their variables ascend.
constexpr std::uint64_t kDirectSparseTerms = 256;

template <class L, class R>
inline constexpr bool kLinearTimesNumbers = (std::is_same_v<L, LinearFactors> && std::is_same_v<R, NumberFactors>) ||
                                            (std::is_same_v<L, NumberFactors> && std::is_same_v<R, LinearFactors>);

// The elements of a row of single linear terms times numbers (x @ Q) over strictly ascending
// variables, written straight into the sparse form instead of through a builder: each variable
// meets one number, so no two terms merge, the zero rule drops exactly the coefficients that a
// builder would drop, and the terms stand in the order a term map would keep them. False, with
// nothing emitted, when an element's variables do not ascend or the elements are small.
template <class L, class R, class Emit>
bool TryBuildLinearRow(const PairReader<L, R>& pairs, std::ptrdiff_t l, std::ptrdiff_t r, std::ptrdiff_t column,
                       std::size_t count, Emit&& emit) {
    const ProductContext& context = pairs.context;
    const std::uint64_t k = context.depth;
    if (k < kDirectSparseTerms || !context.allocator) return false;
    const std::uint64_t variable_count = context.allocator->records.size();
    if (variable_count > MaxSparseVariables) return false;
    auto right_of = [&](std::size_t j) { return r + static_cast<std::ptrdiff_t>(j) * column; };
    // The linear factor and the number of pair i of element j.
    auto pair = [&](std::size_t j, std::uint64_t i) -> std::pair<LinearTerm, double> {
        if constexpr (std::is_same_v<L, LinearFactors>) {
            return {pairs.Left(l, i), pairs.Right(right_of(j), i)};
        } else {
            return {pairs.Right(right_of(j), i), pairs.Left(l, i)};
        }
    };
    auto ascends = [&](std::size_t j) {
        for (std::uint64_t i = 1; i < k; ++i)
            if (!(pair(j, i - 1).first.variable < pair(j, i).first.variable)) return false;
        return true;
    };
    // A left row is shared by the run; a right column is checked for each element.
    const std::size_t checked = std::is_same_v<L, LinearFactors> ? 1 : count;
    for (std::size_t j = 0; j < checked; ++j)
        if (!ascends(j)) return false;

    // Elements are filled a block at a time, and the block a tile of pairs at a time: the numbers
    // of a tile, stored row by row, are read along whole cache lines of their rows (x @ Q reads Q
    // down its columns otherwise) and stay in cache while each element of the block writes its
    // pairs of the tile along its arrays. Each element still receives its pairs in ascending
    // order.
    constexpr std::size_t kBlockColumns = 64;
    constexpr std::uint64_t kTileRows = 256;
    const auto V = static_cast<IndexType>(variable_count);
    std::array<std::shared_ptr<QuadCsr>, kBlockColumns> forms;
    std::array<std::uint64_t, kBlockColumns> filled{};
    for (std::size_t first = 0; first < count; first += kBlockColumns) {
        const std::size_t width = std::min(kBlockColumns, count - first);
        for (std::size_t b = 0; b < width; ++b) {
            forms[b] = std::make_shared<QuadCsr>();
            forms[b]->no_variable = V;
            forms[b]->row_variables.push_back(V);
            forms[b]->column_variables.resize(k);
            forms[b]->values.resize(k);
            filled[b] = 0;
        }
        for (std::uint64_t top = 0; top < k; top += kTileRows) {
            const std::uint64_t bottom = std::min(top + kTileRows, k);
            for (std::size_t b = 0; b < width; ++b) {
                IndexType* ids = forms[b]->column_variables.data();
                double* values = forms[b]->values.data();
                std::uint64_t n = filled[b];
                for (std::uint64_t i = top; i < bottom; ++i) {
                    const auto [term, x] = pair(first + b, i);
                    if (IsZeroCoefficient(x)) continue;
                    const double c = x * term.coefficient;
                    if (IsZeroCoefficient(c)) continue;
                    ids[n] = term.variable;
                    values[n] = c;
                    ++n;
                }
                filled[b] = n;
            }
        }
        for (std::size_t b = 0; b < width; ++b) {
            const std::uint64_t n = filled[b];
            Poly element;
            element.allocator = context.allocator;
            if (n != 0) {
                forms[b]->column_variables.resize(n);
                forms[b]->values.resize(n);
                forms[b]->row_offsets = {0, n};
                element.sparse_form = std::move(forms[b]);
            }
            forms[b].reset();
            emit(std::move(element));
        }
    }
    return true;
}

// The elements at (l, r + j * column) for j < count, one row of a result, handed to emit in
// order. They are built a block of columns at a time, pair i of every element of the block
// before pair i + 1: each left factor is read once per block, and a right operand stored row by
// row is read along its rows instead of down its columns. Every element still receives its
// pairs in ascending order.
template <class L, class R, class Emit>
void BuildRow(const PairReader<L, R>& pairs, std::ptrdiff_t l, std::ptrdiff_t r, std::ptrdiff_t column,
              std::size_t count, Emit&& emit) {
    constexpr std::size_t kBlockColumns = 16;
    // Bounds the buffers that one block holds at a time.
    constexpr std::uint64_t kBlockTerms = std::uint64_t{1} << 21;
    if constexpr (kLinearTimesNumbers<L, R>) {
        if (TryBuildLinearRow(pairs, l, r, column, count, emit)) return;
    }
    const ProductContext& context = pairs.context;
    const std::uint64_t k = context.depth;
    std::vector<PolyBuilder> builders;
    builders.reserve(kBlockColumns);
    for (std::size_t first = 0; first < count;) {
        builders.clear();
        std::uint64_t block_terms = 0;
        while (first + builders.size() < count && builders.size() < kBlockColumns) {
            const auto c = static_cast<std::ptrdiff_t>(first + builders.size());
            const std::uint64_t expected = pairs.ExpectedTerms(l, r + c * column);
            if (!builders.empty() && block_terms + expected > kBlockTerms) break;
            block_terms += expected;
            builders.emplace_back(context.allocator, expected, std::source_location::current());
        }
        const std::size_t width = builders.size();
        auto right_of = [&](std::size_t j) { return r + static_cast<std::ptrdiff_t>(first + j) * column; };
        auto add_block = [&](auto& sinks) {
            for (std::uint64_t i = 0; i < k; ++i) {
                decltype(auto) a = pairs.Left(l, i);
                for (std::size_t j = 0; j < width; ++j) AddPair(*sinks[j], a, pairs.Right(right_of(j), i), context.types);
            }
        };
        // Builders of equal expectations choose the same target; the block needs one kind of sink.
        std::array<PolyBuilder::Buffer*, kBlockColumns> buffers{};
        std::size_t buffered = 0;
        for (std::size_t j = 0; j < width; ++j) buffered += (buffers[j] = builders[j].AppendTarget()) != nullptr;
        if (buffered == width) {
            add_block(buffers);
        } else if (buffered == 0) {
            std::array<PolyBuilder*, kBlockColumns> direct{};
            for (std::size_t j = 0; j < width; ++j) direct[j] = &builders[j];
            add_block(direct);
        } else {
            for (std::size_t j = 0; j < width; ++j) {
                auto add_pairs = [&](auto& sink, std::uint64_t begin, std::uint64_t end) {
                    for (std::uint64_t i = begin; i < end; ++i)
                        AddPair(sink, pairs.Left(l, i), pairs.Right(right_of(j), i), context.types);
                };
                builders[j].AddChunked(k, 1, [](std::uint64_t, std::uint64_t) { return std::uint64_t{0}; }, add_pairs);
            }
        }
        for (PolyBuilder& builder : builders) emit(builder.Build());
        first += width;
    }
}

// Calls f(l, r, count) for the runs of result elements [begin, end) that share their left row:
// the elements at (l, r + j * right_column) for j < count, in order.
template <class F>
void ForEachRun(const ProductPlan& plan, std::size_t begin, std::size_t end, F&& f) {
    if (begin >= end) return;
    auto at = [](const std::vector<std::ptrdiff_t>& table, std::size_t i) { return table.empty() ? 0 : table[i]; };
    std::size_t c = begin % plan.columns;
    std::size_t q = begin / plan.columns % plan.inner;
    std::size_t p = begin / plan.columns / plan.inner;
    for (std::size_t e = begin; e < end;) {
        const std::size_t count = std::min(plan.columns - c, end - e);
        const std::ptrdiff_t l = at(plan.left_outer, p) + at(plan.left_inner, q);
        const std::ptrdiff_t r = at(plan.right_outer, p) + at(plan.right_inner, q);
        f(l, r + static_cast<std::ptrdiff_t>(c) * plan.right_column, count);
        e += count;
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

// `pair_terms`: the terms a pair contributes on average; `degree()`: the highest degree of a
// product term, asked only when the product splits the pairs of its elements.
template <class L, class R, class Degree>
std::variant<Poly, PolyArray> Evaluate(const ProductPlan& plan, const L& left, const R& right, ProductContext& context,
                                       double pair_terms, Degree&& degree) {
    context.depth = plan.depth;
    context.left_step = plan.left_step;
    context.right_step = plan.right_step;
    const WorkSplit split = SplitWork(plan.size(), static_cast<double>(plan.depth) * pair_terms);
    if (split.pair_tasks > 1) context.degree = degree();
    const PairReader<L, R> pairs{context, left, right};
    if (plan.scalar) return BuildMatMulElement(pairs, 0, 0, split.pair_tasks);
    return BuildPolyArray(plan.shape, split.chunks, [&](std::size_t begin, std::size_t end, auto&& emit) {
        ForEachRun(plan, begin, end, [&](std::ptrdiff_t l, std::ptrdiff_t r, std::size_t count) {
            if (split.pair_tasks < 2) {
                BuildRow(pairs, l, r, plan.right_column, count, emit);
                return;
            }
            for (std::size_t j = 0; j < count; ++j)
                emit(BuildMatMulElement(pairs, l, r + static_cast<std::ptrdiff_t>(j) * plan.right_column, split.pair_tasks));
        });
    });
}

// --- operands -----------------------------------------------------------------------------------------

using Planner = ProductPlan (*)(OperandLayout, OperandLayout);

OperandLayout LayoutOf(const PolyView& x) { return {x.shape(), x.strides()}; }
OperandLayout LayoutOf(const NumberArray& x) { return {x.shape(), x.strides()}; }

// What a product needs of one operand: for polynomials their flat linear form when there is one
// and their average term count; numbers are their own factors, of one term and degree 0.
struct PreparedOperand {
    std::optional<MonomialArray> linear;
    double average_terms = 1.0;
};

PreparedOperand Prepare(const PolyView& x) {
    const double terms = static_cast<double>(CountTerms(x));
    return {MakeMonomialArray(x), x.size() == 0 ? 1.0 : std::max(1.0, terms / static_cast<double>(x.size()))};
}
PreparedOperand Prepare(const NumberArray&) { return {}; }

bool IsLinear(const PolyView&, const PreparedOperand& prepared) { return prepared.linear.has_value(); }
bool IsLinear(const NumberArray&, const PreparedOperand&) { return true; }

std::int32_t DegreeOf(const PolyView& x) { return std::max(HighestDegree(x), 0); }
std::int32_t DegreeOf(const NumberArray&) { return 0; }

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
        if constexpr (std::is_same_v<A, PolyView> && std::is_same_v<B, PolyView>) {
            // Linear elements times distinct single variables (the second product of x @ Q @ x):
            // the quadratic form in place, when it is dense enough.
            if (plan.scalar && left.linear.has_value() != right.linear.has_value()) {
                auto form = left.linear ? TryDenseQuadraticForm(b, *left.linear, context.allocator)
                                        : TryDenseQuadraticForm(a, *right.linear, context.allocator);
                if (form) return std::move(*form);
            }
        }
        if (IsLinear(a, left) && IsLinear(b, right)) {
            const ProductPlan linear_plan = plan_of(LinearLayoutOf(a, left), LinearLayoutOf(b, right));
            return Evaluate(linear_plan, LinearFactorsOf(a, left), LinearFactorsOf(b, right), context, 1.0,
                            [] { return 2; });
        }
        return Evaluate(plan, FactorsOf(a), FactorsOf(b), context, left.average_terms * right.average_terms,
                        [&] { return DegreeOf(a) + DegreeOf(b); });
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
