// Einstein summation, second stage: the combination loops over the range table and the three
// evaluation branches (all operands scalar, full contraction into one builder, output array).
// Large work is split over the worker pool: the full contraction by its largest range, the array
// case by its first output dimension. Also the cheap product representations it uses: unmerged
// product term lists, flat monomial arrays of operands made of single linear terms, and the common
// allocator check.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

#include "einsum_evaluation.hpp"
#include "libvek/numeric/einsum.hpp"
#include "libvek/numeric/elementwise.hpp"
#include "libvek/poly/product.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek::detail {
namespace {

// Marks an operand dimension that is always read at position 0 (stretched, or of length 1).
constexpr std::size_t kFixedAtZero = std::numeric_limits<std::size_t>::max();

// How one operand is read: per dimension the range-table position of its label (or
// kFixedAtZero) and the element stride, plus the running offset of the current combination and
// its step along the innermost range of a walk.
struct OperandAccess {
    // Positions index the range table in the order it had when the access was made, so the table
    // must not be reordered afterwards.
    std::vector<std::size_t> positions;
    std::vector<std::ptrdiff_t> strides;
    // Offset and step count elements, not bytes, and are signed like the strides they are summed
    // from.
    std::ptrdiff_t offset = 0;
    std::ptrdiff_t step = 0;
};

// Resolves each label to its place in the range table once, so the loops need no label lookups.
// With ranges i, j an operand labelled "ji" gets positions {1, 0}.
OperandAccess MakeAccess(const std::vector<IndexRange>& ranges, const std::vector<char>& labels,
                         const std::vector<std::size_t>& shape, const std::vector<std::ptrdiff_t>& strides) {
    OperandAccess access;
    access.positions.resize(labels.size(), kFixedAtZero);
    access.strides = strides;
    for (std::size_t d = 0; d < labels.size(); ++d) {
        // A length-1 dimension is pinned to 0 even if its label's range is longer; following the
        // index there would read past the operand's only entry.
        if (labels[d] == StretchedLabel || shape[d] == 1) continue;
        for (std::size_t r = 0; r < ranges.size(); ++r) {
            if (ranges[r].label == labels[d]) {
                access.positions[d] = r;
                break;
            }
        }
    }
    return access;
}

// The operands of one task with their accesses, over the task's own copy of the range table.
// The loops visit index combinations like an odometer, the last range fastest; the innermost
// range is swept with constant offset steps.
class CombinationWalker {
public:
    // The accesses store positions into this walker's copy of the range table, so callers sort or
    // swap the ranges before constructing it. The table is taken by value because each walk moves
    // the indices in it, and parallel tasks must not share them.
    CombinationWalker(std::vector<IndexRange> ranges_, const std::vector<std::vector<char>>& numeric_labels,
                      const std::vector<std::vector<char>>& poly_labels,
                      const std::vector<NumArray<double>*>& numeric_operands,
                      const std::vector<PolyArray*>& poly_operands, const std::vector<MonomialArray>* monomials_)
        : ranges(std::move(ranges_)), numeric(numeric_operands), polys(poly_operands), monomials(monomials_) {
        for (std::size_t k = 0; k < numeric.size(); ++k)
            numeric_access.push_back(
                MakeAccess(ranges, numeric_labels[k], numeric[k]->shape(), numeric[k]->strides()));
        // A polynomial operand gets a second access when monomial arrays exist: the labels and
        // shape are the same, but the flat arrays have strides of their own.
        for (std::size_t k = 0; k < polys.size(); ++k) {
            poly_access.push_back(MakeAccess(ranges, poly_labels[k], polys[k]->shape(), polys[k]->strides()));
            if (monomials != nullptr)
                monomial_access.push_back(
                    MakeAccess(ranges, poly_labels[k], polys[k]->shape(), (*monomials)[k].strides));
        }
        numeric_data.reserve(numeric.size());
        for (const auto* array : numeric) numeric_data.push_back(array->data());
    }

    // Open to the caller, which sets the indices of ranges outside [lo, hi) to choose an output
    // element. Settle reads these indices, so they count in every offset although AddProducts does
    // not walk them.
    std::vector<IndexRange> ranges;

    // Adds the product of every combination of the ranges [lo, hi) to the sink (AddProduct),
    // range lo running over [first, last) and the others over their whole length; hi == lo is one
    // combination.
    template <class Sink>
    void AddProducts(std::size_t lo, std::size_t hi, std::size_t first, std::size_t last, Sink& sink) {
        // The sink's type picks the AddRun overload, for a builder or for a task's buffer.
        WalkRuns(lo, hi, first, last, [&](std::size_t count) { AddRun(sink, count); });
    }

private:
    // Visits the combinations of AddProducts in runs along the innermost range: run(count) takes
    // `count` combinations from the settled offsets, stepping after each. The indices of the
    // walked ranges are left at 0, range lo at `first`.
    template <class Run>
    void WalkRuns(std::size_t lo, std::size_t hi, std::size_t first, std::size_t last, Run&& run) {
        // With no range to walk there is still one product, at the indices already in the table.
        // Passing kFixedAtZero as the inner range matches no dimension, so the steps are 0. The
        // arguments first and last are ignored here.
        if (lo == hi) {
            Settle(kFixedAtZero);
            run(std::size_t{1});
            return;
        }
        if (first >= last) return;
        // One empty range leaves no combination at all. This has to be settled before the loop,
        // which visits index 0 of the middle ranges without testing their size.
        for (std::size_t r = lo + 1; r < hi; ++r)
            if (ranges[r].size == 0) return;
        ranges[lo].index = first;
        for (std::size_t r = lo + 1; r < hi; ++r) ranges[r].index = 0;
        const std::size_t inner = hi - 1;
        for (;;) {
            // The offsets are rebuilt from the indices before each run, because the previous run
            // has moved them past the end of its row.
            Settle(inner);
            // Begin is nonzero only if the innermost range is also range lo, which starts at
            // `first`; that single run then covers the whole slice and the loop ends.
            const std::size_t begin = ranges[inner].index;
            const std::size_t end = inner == lo ? last : ranges[inner].size;
            if (begin < end) run(end - begin);
            if (inner == lo) break;
            ranges[inner].index = 0;
            std::size_t r = inner - 1;
            bool done = false;
            // Carries like an odometer: a full range returns to 0 and the next one to the left
            // advances. For sizes 2, 3, 4 the inner range gives runs of 4, the middle one wraps
            // after three runs, and six runs visit all 24 combinations.
            for (;;) {
                ++ranges[r].index;
                // Range lo is held against `last`, not its size, so that a task stops at the end
                // of its slice. It never wraps here, which also keeps r from going below lo.
                if (r == lo) {
                    done = ranges[r].index >= last;
                    break;
                }
                if (ranges[r].index < ranges[r].size) break;
                ranges[r].index = 0;
                --r;
            }
            if (done) break;
        }
        ranges[lo].index = first;
    }

    // The product of the current combination, added to a builder or a buffer.
    template <class Sink>
    void AddProduct(Sink& sink) {
        double f = 1.0;
        for (std::size_t k = 0; k < numeric_access.size(); ++k) f *= numeric_data[k][numeric_access[k].offset];
        // Without polynomial operands the numeric product is itself the summand; f stays 1 if
        // there are no numeric operands either.
        if (polys.empty()) {
            sink.AddConstant(f);
            return;
        }
        if (monomials != nullptr) {
            // A zero factor ends the work before the monomial arrays are read.
            if (IsZeroCoefficient(f)) return;
            const MonomialArray& a = (*monomials)[0];
            const std::ptrdiff_t i = monomial_access[0].offset;
            // MakeMonomialArrays yields one or two arrays, so whatever is not a single array is a
            // pair, and the code below may read index 1.
            if (monomials->size() == 1) {
                sink.AddLinearTerm(a.variables[i], f * a.coefficients[i]);
                return;
            }
            const MonomialArray& b = (*monomials)[1];
            const std::ptrdiff_t j = monomial_access[1].offset;
            sink.AddVariableProduct(a.variables[i], b.variables[j], f * a.coefficients[i] * b.coefficients[j]);
            return;
        }
        // The numeric factor goes in with the first operand, so it is applied exactly once. An
        // empty list means the product is already zero, and the remaining operands are skipped.
        product.Assign(polys[0]->data()[poly_access[0].offset], f);
        for (std::size_t k = 1; k < polys.size() && !product.terms.empty(); ++k)
            product.MultiplyBy(polys[k]->data()[poly_access[k].offset], scratch);
        AddList(sink);
    }

    // `count` combinations from the settled offsets into the sink.
    void AddRun(PolyBuilder::Buffer& buffer, std::size_t count) {
        if (monomials != nullptr && !polys.empty()) {
            const bool pair = monomials->size() == 2;
            // Turns the operand counts into template arguments for the common small cases, so the
            // inner loop has fixed bounds. Three or more numeric operands leave the switch and
            // take the general loop below, which forms the same products one at a time.
            switch (numeric_access.size()) {
                case 0:
                    return pair ? AddMonomialRun<0, 2>(buffer, count) : AddMonomialRun<0, 1>(buffer, count);
                case 1:
                    return pair ? AddMonomialRun<1, 2>(buffer, count) : AddMonomialRun<1, 1>(buffer, count);
                case 2:
                    return pair ? AddMonomialRun<2, 2>(buffer, count) : AddMonomialRun<2, 1>(buffer, count);
                default:
                    break;
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            AddProduct(buffer);
            Step();
        }
    }
    void AddRun(PolyBuilder& builder, std::size_t count) {
        // The builder hands every product to its current buffer when it has one.
        if (monomials != nullptr) {
            // Asking for the buffer once per run gives access to the faster monomial loops. If
            // there is none, the products go to the builder singly through the loop below.
            if (PolyBuilder::Buffer* buffer = builder.AppendTarget()) return AddRun(*buffer, count);
        }
        for (std::size_t i = 0; i < count; ++i) {
            AddProduct(builder);
            Step();
        }
    }

    // AddProduct and Step `count` times for N numeric operands and M monomial operands, with the
    // offsets in locals.
    template <std::size_t N, std::size_t M>
    void AddMonomialRun(PolyBuilder::Buffer& buffer, std::size_t count) {
        // The extra slot keeps these arrays non-empty when N is 0.
        std::array<const double*, N + 1> data{};
        std::array<std::ptrdiff_t, N + 1> at{};
        std::array<std::ptrdiff_t, N + 1> step{};
        for (std::size_t k = 0; k < N; ++k) {
            data[k] = numeric_data[k];
            at[k] = numeric_access[k].offset;
            step[k] = numeric_access[k].step;
        }
        std::array<const IndexType*, M> variables{};
        std::array<const double*, M> coefficients{};
        std::array<std::ptrdiff_t, M> term{};
        std::array<std::ptrdiff_t, M> term_step{};
        for (std::size_t k = 0; k < M; ++k) {
            variables[k] = (*monomials)[k].variables.data();
            coefficients[k] = (*monomials)[k].coefficients.data();
            term[k] = monomial_access[k].offset;
            term_step[k] = monomial_access[k].step;
        }
        for (std::size_t i = 0; i < count; ++i) {
            double f = 1.0;
            for (std::size_t k = 0; k < N; ++k) f *= data[k][at[k]];
            // Only the addition is skipped for a zero factor. The offsets below must still
            // advance, or the later combinations of the run would read the wrong elements.
            if (!IsZeroCoefficient(f)) {
                if constexpr (M == 1) {
                    buffer.AddLinearTerm(variables[0][term[0]], f * coefficients[0][term[0]]);
                } else {
                    buffer.AddVariableProduct(variables[0][term[0]], variables[1][term[1]],
                                              f * coefficients[0][term[0]] * coefficients[1][term[1]]);
                }
            }
            for (std::size_t k = 0; k < N; ++k) at[k] += step[k];
            for (std::size_t k = 0; k < M; ++k) term[k] += term_step[k];
        }
        // The loop moved only its local offsets, so the members are brought forward here to where
        // `count` calls of Step would leave them: offset 3 with step 2 and count 5 becomes 13.
        const auto steps = static_cast<std::ptrdiff_t>(count);
        for (auto& access : numeric_access) access.offset += access.step * steps;
        for (auto& access : poly_access) access.offset += access.step * steps;
        for (auto& access : monomial_access) access.offset += access.step * steps;
    }

    // Both overloads may move the keys out of `product`. That is fine because the next AddProduct
    // starts with Assign, which clears the list.
    void AddList(PolyBuilder::Buffer& buffer) { AddTerms(buffer, product); }
    void AddList(PolyBuilder& builder) {
        if (PolyBuilder::Buffer* buffer = builder.AppendTarget()) {
            AddTerms(*buffer, product);
            return;
        }
        for (auto& [key, c] : product.terms) builder.AddTerm(std::move(key), c);
    }

    // Computes the offset afresh from the indices, and the step as the sum of the strides of every
    // dimension that follows the inner range. A repeated label thus walks the diagonal: "ii" over
    // a 4 by 4 row-major array has strides 4 and 1, hence step 5.
    static void SettleOne(OperandAccess& access, const std::vector<IndexRange>& ranges, std::size_t inner) {
        access.offset = 0;
        access.step = 0;
        for (std::size_t d = 0; d < access.positions.size(); ++d) {
            const std::size_t r = access.positions[d];
            if (r == kFixedAtZero) continue;
            access.offset += access.strides[d] * static_cast<std::ptrdiff_t>(ranges[r].index);
            if (r == inner) access.step += access.strides[d];
        }
    }
    void Settle(std::size_t inner) {
        for (auto& access : numeric_access) SettleOne(access, ranges, inner);
        for (auto& access : poly_access) SettleOne(access, ranges, inner);
        for (auto& access : monomial_access) SettleOne(access, ranges, inner);
    }
    // Valid only within a run: it moves along the inner range given to the last Settle and does
    // not touch the indices in the table.
    void Step() {
        for (auto& access : numeric_access) access.offset += access.step;
        for (auto& access : poly_access) access.offset += access.step;
        for (auto& access : monomial_access) access.offset += access.step;
    }

    // The operand lists are references and the monomial arrays a pointer, so the caller's plan and
    // arrays must outlive the walker.
    const std::vector<NumArray<double>*>& numeric;
    const std::vector<PolyArray*>& polys;
    // Null if the operands cannot be read as one or two arrays of single linear terms; AddProduct
    // then multiplies whole term lists.
    const std::vector<MonomialArray>* monomials;
    std::vector<const double*> numeric_data;
    std::vector<OperandAccess> numeric_access;
    std::vector<OperandAccess> poly_access;
    std::vector<OperandAccess> monomial_access;
    // Kept as members so that their storage is reused from one combination to the next.
    ProductTerms product;
    ProductTerms scratch;
};

// One operand without elements is enough to leave the sum with no combinations.
bool AnyOperandEmpty(const EinsumPlan& plan) {
    for (const auto* array : plan.numeric_operands)
        if (array->size() == 0) return true;
    for (const auto* array : plan.poly_operands)
        if (array->size() == 0) return true;
    return false;
}

// The largest term count among an operand's elements, at least 1.
std::size_t MaxTermCount(const PolyArray& array) {
    // Starting at 1 keeps an operand of zero polynomials, which have no terms, from turning the
    // caller's estimate into 0.
    std::size_t most = 1;
    array.ForEach([&](const Poly& p) { most = std::max(most, p.size()); });
    return most;
}

// Tests by division before multiplying, since an unsigned product would wrap silently to a small
// number. With a 64-bit size_t, 2^33 times 2^31 gives the maximum instead of 0. The test a != 0
// guards the division.
std::size_t SaturatingProduct(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
    return a * b;
}

}  // namespace

// Multiplies the first element of each operand without consulting the range table, so every
// operand must hold an element. The numeric factors are gathered in f and applied to the
// polynomial once, at the end.
Poly EinsumScalar(const EinsumPlan& plan) {
    double f = 1.0;
    for (const auto* array : plan.numeric_operands) f *= *array->data();
    if (plan.poly_operands.empty()) {
        // A purely numeric product still has to come back as a polynomial, so it starts from the
        // constant 1.
        Poly result(1.0);
        result *= f;
        return result;
    }
    Poly result = *plan.poly_operands[0]->data();
    for (std::size_t k = 1; k < plan.poly_operands.size(); ++k) result *= *plan.poly_operands[k]->data();
    result *= f;
    return result;
}

Poly EinsumFullContraction(EinsumPlan& plan) {
    if (AnyOperandEmpty(plan)) return Poly();
    auto& ranges = plan.ranges;
    // Puts the largest range first, because the tasks divide range 0 and the longest one gives the
    // most even slices. The sort is stable, so ranges of equal size keep their order.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const IndexRange& a, const IndexRange& b) { return a.size > b.size; });
    std::size_t total = 1;
    for (const auto& r : ranges) total = SaturatingProduct(total, r.size);

    std::uint64_t tasks = 1;
    const std::uint64_t usable = UsableThreads();
    // Allows one task per 4096 combinations, up to 16 and the usable threads. A total of 10000
    // permits two tasks; anything below 8192 still comes out as one.
    if (usable >= 2 && total >= 4097) tasks = std::min<std::uint64_t>({usable, total / 4096, 16});
    const std::size_t n = ranges.front().size;
    // Leaves each task about four or more indices of the split range: n = 20 allows at most five
    // tasks, and n below 8 stays serial.
    tasks = n >= 8 ? std::min<std::uint64_t>(tasks, n / 4) : 1;

    const std::shared_ptr<VariableAllocator> allocator = CommonVariableAllocator(plan.poly_operands);
    PolyBuilder builder(allocator, total, std::source_location::current());
    const auto monomials = MakeMonomialArrays(plan.poly_operands);
    // Points into the optional above, which must stay alive until the last walker is done.
    const std::vector<MonomialArray>* monomial_list = monomials ? &*monomials : nullptr;

    if (tasks <= 1) {
        CombinationWalker walker(ranges, plan.numeric_labels, plan.poly_labels, plan.numeric_operands,
                                 plan.poly_operands, monomial_list);
        walker.AddProducts(0, ranges.size(), 0, n, builder);
        return builder.Build();
    }
    // Combinations per index of the split range: a total of 12000 with n = 100 gives 120.
    const std::size_t rest = n == 0 ? 0 : total / n;
    // Each task fills its own buffer through its own walker, so tasks share no indices, offsets or
    // partial products. The buffers are merged into the builder only after ParallelFor has
    // returned them.
    auto buffers = ParallelFor<std::size_t>(0, n, tasks, [&](std::size_t first, std::size_t last) {
        const std::size_t rows = first == 0 ? n : last - first;
        PolyBuilder::Buffer buffer = builder.MakeBuffer(SaturatingProduct(rows, rest));
        CombinationWalker walker(ranges, plan.numeric_labels, plan.poly_labels, plan.numeric_operands,
                                 plan.poly_operands, monomial_list);
        walker.AddProducts(0, ranges.size(), first, last, buffer);
        return buffer;
    });
    builder.MergeBuffers(std::move(buffers));
    return builder.Build();
}

void EinsumIntoArray(EinsumPlan& plan, PolyArray& output, const std::vector<std::size_t>& output_shape) {
    auto& ranges = plan.ranges;
    const std::size_t m = plan.output.size();
    // Swaps the ranges so that the first m stand in output order and the summed ones follow. For
    // ranges i, j, k and output "ki" the table becomes k, j, i and then k, i, j. The search result
    // is used unchecked, so each output label needs a range of its own.
    for (std::size_t i = 0; i < m; ++i) {
        const auto entry = std::find_if(ranges.begin() + static_cast<std::ptrdiff_t>(i), ranges.end(),
                                        [&](const IndexRange& r) { return r.label == plan.output[i]; });
        std::iter_swap(ranges.begin() + static_cast<std::ptrdiff_t>(i), entry);
    }
    const std::shared_ptr<VariableAllocator> allocator = CommonVariableAllocator(plan.poly_operands);
    // Bounds the terms of one output element before merging: the summed combinations times the
    // largest term count of each operand. Ten combinations of operands with at most 3 and 2 terms
    // give 60.
    std::size_t expected = 1;
    for (std::size_t r = m; r < ranges.size(); ++r) expected = SaturatingProduct(expected, ranges[r].size);
    for (const auto* array : plan.poly_operands) expected = SaturatingProduct(expected, MaxTermCount(*array));
    const auto monomials = MakeMonomialArrays(plan.poly_operands);
    const std::vector<MonomialArray>* monomial_list = monomials ? &*monomials : nullptr;

    // Reads the first dimension directly, so the output must have at least one; a scalar result
    // belongs to the other two branches.
    const std::size_t n = output_shape.front();
    const std::uint64_t usable = UsableThreads();
    const std::uint64_t tasks = usable < 2 || n < 8 ? 1 : std::min<std::uint64_t>({usable, n / 4, 16});
    // A task owns the output rows [first, last), so no two tasks write the same element. The
    // ranges are passed by value, giving each task its own indices.
    ParallelFor<std::size_t>(0, n, tasks, [&](std::size_t first, std::size_t last) {
        LoopForOutputPolyArray(output, first, last, ranges, plan.numeric_labels, plan.poly_labels,
                               plan.numeric_operands, plan.poly_operands, output_shape, allocator, expected,
                               monomial_list);
    });
}

// Runs two nested odometers over one table: this function moves the m output indices, and for each
// setting the walker sums over the ranges after them. It relies on those output ranges standing
// first and in output order.
void LoopForOutputPolyArray(PolyArray& output, const std::size_t first, const std::size_t last,
                            std::vector<IndexRange> ranges, const std::vector<std::vector<char>>& numeric_labels,
                            const std::vector<std::vector<char>>& poly_labels,
                            const std::vector<NumArray<double>*>& numeric_operands,
                            const std::vector<PolyArray*>& poly_operands, const std::vector<std::size_t>& output_shape,
                            const std::shared_ptr<VariableAllocator>& allocator, const std::size_t expected_terms,
                            const std::vector<MonomialArray>* monomials) {
    if (first >= last) return;
    const std::size_t m = output_shape.size();
    std::size_t row_elements = 1;
    for (std::size_t i = 1; i < m; ++i) row_elements *= output_shape[i];
    // The loop below writes an element before it tests for the end, so an output without elements
    // must return here, as must an empty slice above.
    if (row_elements == 0) return;
    CombinationWalker walker(std::move(ranges), numeric_labels, poly_labels, numeric_operands, poly_operands,
                             monomials);
    // A reference, not a copy: index changes made here are what the walker sees when it settles
    // its offsets.
    auto& table = walker.ranges;
    for (std::size_t i = 0; i < m; ++i) table[i].index = 0;
    table[0].index = first;
    for (std::size_t r = m; r < table.size(); ++r) table[r].index = 0;
    // The output is new and row-major, so its elements are visited in storage order.
    Poly* element = output.data() + first * row_elements;
    for (;;) {
        // Every element gets a fresh builder, so no terms carry over from the previous one.
        PolyBuilder builder(allocator, expected_terms, std::source_location::current());
        // If no range is left to sum, lo equals hi and exactly one product is added. If a summed
        // range has length 0, nothing is added and the element is built from an empty builder.
        walker.AddProducts(m, table.size(), 0, m < table.size() ? table[m].size : 0, builder);
        *element++ = builder.Build();
        // Advances the last output dimension first, in step with the element pointer. For an
        // output of shape {2, 3} the indices run (0,0), (0,1), (0,2), (1,0); dimension 0 stops at
        // `last` instead of wrapping.
        std::size_t r = m - 1;
        bool done = false;
        for (;;) {
            ++table[r].index;
            if (r == 0) {
                done = table[0].index >= last;
                break;
            }
            if (table[r].index < table[r].size) break;
            table[r].index = 0;
            --r;
        }
        if (done) break;
    }
}

}  // namespace libvek::detail

namespace libvek {

// Replaces the list by p's terms scaled by the factor; a zero factor leaves it empty. Only p's
// address is kept as origin, so p must outlive the use of the list. Origin is set before the early
// return, so even an empty list has one.
void ProductTerms::Assign(const Poly& p, double factor) {
    terms.clear();
    origin = &p;
    if (detail::IsZeroCoefficient(factor)) return;
    terms.reserve(p.size());
    if (p.sparse_form) {
        p.ForEachTerm([&](const Symbols& key, double c) { terms.emplace_back(key, c * factor); });
    } else {
        for (const auto& [key, c] : p.terms) terms.emplace_back(key, c * factor);
    }
}

// Multiplies in place where it can and otherwise through scratch, without merging equal keys. The
// cases for constants come first because they need neither key products nor a common allocator.
void ProductTerms::MultiplyBy(const Poly& b, ProductTerms& scratch) {
    if (terms.empty()) return;
    if (b.size() == 0) {
        terms.clear();
        return;
    }
    if (terms.size() == 1 && terms.front().first.empty()) {
        // The coefficient is copied out first, since Assign clears the list that holds it. The
        // list then takes b as its origin: the constant 3 times x + 2y becomes 3x + 6y.
        const double c = terms.front().second;
        Assign(b, c);
        return;
    }
    if (b.size() == 1) {
        const Term first = b.FirstTerm();
        if (first.first.empty()) {
            for (auto& term : terms) term.second *= first.second;
            return;
        }
        if (origin->allocator != b.allocator) throw std::invalid_argument(DifferentAllocatorMessage);
        // A single term on the other side keeps the number of entries, so keys and coefficients
        // are updated where they stand.
        for (auto& [key, c] : terms) {
            key = detail::MultiplySymbols(key, first.first, *origin);
            c *= first.second;
        }
        return;
    }
    if (origin->allocator != b.allocator) throw std::invalid_argument(DifferentAllocatorMessage);
    scratch.terms.clear();
    scratch.origin = origin;
    // Every pair of terms gets its own entry, so two terms times three reserve and fill exactly
    // six.
    scratch.terms.reserve(terms.size() * b.size());
    for (const auto& [key, c] : terms) {
        b.ForEachTerm([&](const Symbols& other, double d) {
            scratch.terms.emplace_back(detail::MultiplySymbols(key, other, *origin), c * d);
        });
    }
    // Swapping hands the old storage to scratch for the next multiplication instead of freeing it.
    terms.swap(scratch.terms);
}

namespace detail {

// Folds over the operands, passing the allocator found so far into each check. With no operands
// the result is a null pointer.
std::shared_ptr<VariableAllocator> CommonVariableAllocator(const std::vector<PolyArray*>& operands) {
    std::shared_ptr<VariableAllocator> common;
    for (const PolyArray* array : operands) common = CommonVariableAllocator(ViewOf(*array), std::move(common));
    return common;
}

std::optional<std::vector<MonomialArray>> MakeMonomialArrays(const std::vector<PolyArray*>& operands) {
    // The limit of two matches the sinks' AddLinearTerm and AddVariableProduct, which take one or
    // two variables. One operand that does not convert makes the whole result nullopt, so callers
    // never mix the two representations.
    if (operands.empty() || operands.size() > 2) return std::nullopt;
    std::vector<MonomialArray> arrays;
    arrays.reserve(operands.size());
    for (const PolyArray* array : operands) {
        auto flat = MakeMonomialArray(ViewOf(*array));
        if (!flat) return std::nullopt;
        arrays.push_back(std::move(*flat));
    }
    return arrays;
}

void AddTerms(Poly& target, const ProductTerms& list) {
    // A list never assigned has no origin and nothing to unify. Otherwise the allocator is settled
    // before the terms go in, as their keys refer to the origin's variables.
    if (list.origin != nullptr) target.UnifyAllocator(*list.origin);
    target.AddTerms(list.terms);
}

// Moves the keys out and leaves the entries behind, so the list must be assigned again before its
// next use.
void AddTerms(PolyBuilder::Buffer& buffer, ProductTerms& list) {
    for (auto& [key, c] : list.terms) buffer.AddTerm(std::move(key), c);
}

}  // namespace detail
}  // namespace libvek
