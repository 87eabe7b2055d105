// The sparse quadratic form of a polynomial of degree at most 2: compressed sparse rows over
// variable ids, with one extra "no variable" row and column (id = the variable count V) that
// carry the linear terms and the constant. Made in bulk from packed term keys (BuildQuadCsr),
// combined from several forms (MergeQuadCsrMany), both in parallel on the worker pool, and never
// changed once a Poly shares it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "libvek/poly/symbols.hpp"
#include "libvek/poly/term_map.hpp"
#include "libvek/runtime/mi_allocator.hpp"

namespace libvek::detail {

// Whether every value of a form is finite: decided by the first evaluation that asks, and kept for
// later ones, since a form never changes once a Poly shares it. A copy or an assignment starts
// undecided, because the values it was made with may still change before it is shared. Read and
// written without a lock (threads that decide at once write the same answer).
class FiniteValuesRecord {
public:
    enum class State : std::uint8_t { Undecided, Finite, NotFinite };

    FiniteValuesRecord() noexcept = default;
    FiniteValuesRecord(const FiniteValuesRecord&) noexcept {}
    FiniteValuesRecord& operator=(const FiniteValuesRecord&) noexcept {
        Set(State::Undecided);
        return *this;
    }
    ~FiniteValuesRecord() = default;

    State Get() const noexcept { return std::atomic_ref<State>(state_).load(std::memory_order_relaxed); }
    void Set(State state) const noexcept { std::atomic_ref<State>(state_).store(state, std::memory_order_relaxed); }

private:
    alignas(std::atomic_ref<State>::required_alignment) mutable State state_ = State::Undecided;
};

// Invariants: row_variables strictly ascending, the last row is no_variable and always present,
// every other row has an entry; columns strictly ascending within a row; a real row holds only
// real columns (the upper triangle, row = smaller id); only the no_variable row holds the linear
// terms (ids ascending) and the constant, which comes last, or first with `constant_first`; every
// value is non-zero under the zero rule.
// `in_term_order`: the form stands for a term map whose insertion order is the form's own (a
// short linear left side held compactly): sums with it keep that order, as the map's would,
// instead of merging by id. `constant_first`: the constant stands before the linear terms, as in
// the term map of a square of Ising variables (its constant met with the products) plus a linear
// sum; set only on a form in term order that has products and linear terms after its constant
// (Poly::AddLowDegreeToSparseForm). `finite_values`: whether every value is finite, once an
// evaluation has asked (detail::FormValuesFinite).
struct QuadCsr {
    MiVector<IndexType> row_variables;
    MiVector<std::uint64_t> row_offsets;  // one more than row_variables; first 0, last the entry count
    MiVector<IndexType> column_variables;
    MiVector<double> values;
    IndexType no_variable = 0;
    bool in_term_order = false;
    bool constant_first = false;
    // How many sums of linear terms or a constant made this form from an earlier one by copying it
    // (Poly::AddLowDegreeToSparseForm), so that a loop of such sums leaves the form after a few.
    std::uint8_t low_degree_sums = 0;
    FiniteValuesRecord finite_values;

    std::size_t size() const noexcept { return values.size(); }

    // The term of an entry: () for the constant, (c) for a linear term, (r, c) for a quadratic one.
    Symbols TermOf(IndexType row, IndexType column) const noexcept {
        if (row == no_variable) return column == no_variable ? Symbols() : Symbols::One(column);
        return row <= column ? Symbols::Two(row, column) : Symbols::Two(column, row);
    }
    std::uint64_t HashOf(IndexType row, IndexType column) const noexcept {
        if (row == no_variable) return column == no_variable ? 0 : HashSingle(column);
        return row <= column ? HashPair(row, column) : HashPair(column, row);
    }
    // The entries of the linear terms, [LinearBegin(), LinearEnd()) within the no_variable row,
    // and the constant's entry (size() when there is none).
    std::uint64_t LinearBegin() const noexcept { return row_offsets[row_offsets.size() - 2] + (constant_first ? 1 : 0); }
    std::uint64_t LinearEnd() const noexcept {
        const std::uint64_t end = row_offsets.back();
        return !constant_first && end > row_offsets[row_offsets.size() - 2] && column_variables[end - 1] == no_variable
                   ? end - 1
                   : end;
    }
    std::uint64_t ConstantEntry() const noexcept {
        if (constant_first) return row_offsets[row_offsets.size() - 2];
        const std::uint64_t end = row_offsets.back();
        return end > row_offsets[row_offsets.size() - 2] && column_variables[end - 1] == no_variable ? end - 1 : size();
    }

    // Number of variables of the entry's term.
    int DegreeOf(IndexType row, IndexType column) const noexcept {
        return row != no_variable ? 2 : (column != no_variable ? 1 : 0);
    }

    // Calls f(row id, column id, value) for every entry in walk order: rows in order, entries of a
    // row in order.
    template <class F>
    void ForEachEntry(F&& f) const {
        const std::size_t rows = row_variables.size();
        for (std::size_t i = 0; i < rows; ++i) {
            const IndexType row = row_variables[i];
            for (std::uint64_t k = row_offsets[i]; k < row_offsets[i + 1]; ++k) f(row, column_variables[k], values[k]);
        }
    }

    // The empty form with only the no_variable row.
    static QuadCsr Empty(IndexType variable_count);
    // The form of a term map whose terms are linear, with ids ascending and the constant (if any)
    // last, so that the form's order is the map's; null for any other map. Marked in_term_order.
    static std::shared_ptr<const QuadCsr> OfOrderedLinear(const TermMap& terms, IndexType variable_count);
};

// One block of input for BuildQuadCsr: packed keys (row id << 32 | column id, V for "no
// variable") and their coefficients. Keys may repeat and values may be zero.
struct QuadTermBlock {
    std::span<const std::uint64_t> keys;
    std::span<const double> values;
};

inline constexpr std::uint64_t PackKey(IndexType row, IndexType column) noexcept {
    return (std::uint64_t{row} << 32) | column;
}

// The sums of one row of entries whose columns are sorted (equal ones in input order), in place:
// each column's values added in order from 0.0, a sum that counts as zero dropped, each column
// kept written as column_id(column). Returns the number of entries kept.
template <class ColumnId>
std::uint64_t SumSortedRow(IndexType* columns, double* values, std::uint64_t length, ColumnId&& column_id) {
    std::uint64_t write = 0;
    for (std::uint64_t k = 0; k < length;) {
        const IndexType c = columns[k];
        double sum = 0.0;
        for (; k < length && columns[k] == c; ++k) sum += values[k];
        if (IsZeroCoefficient(sum)) continue;
        columns[write] = column_id(c);
        values[write++] = sum;
    }
    return write;
}

// Sorts entries [0, length) of a row by column, stably, by insertion, the first `sorted` of them
// ascending already: for the short rows where that beats a sort with a table.
inline void InsertionSortRow(IndexType* columns, double* values, std::uint64_t sorted,
                             std::uint64_t length) {
    for (std::uint64_t k = sorted; k < length; ++k) {
        const IndexType column = columns[k];
        const double value = values[k];
        std::uint64_t j = k;
        for (; j > 0 && columns[j - 1] > column; --j) {
            columns[j] = columns[j - 1];
            values[j] = values[j - 1];
        }
        columns[j] = column;
        values[j] = value;
    }
}

// Rows of at most this many entries are sorted by insertion.
inline constexpr std::uint64_t ShortRowEntries = 32;

// The sums of one row of entries in input order, in place, as SumSortedRow gives them once the
// entries are sorted by column, stably, when that costs no table: a row whose columns already
// ascend strictly keeps its entries (only its zeros go), and a short one is sorted by insertion.
// Nothing, and the row as it was, for a longer row whose columns do not ascend.
template <class ColumnId>
std::optional<std::uint64_t> SumShortRow(IndexType* columns, double* values, std::uint64_t length,
                                         ColumnId&& column_id) {
    std::uint64_t sorted = 1;
    while (sorted < length && columns[sorted - 1] < columns[sorted]) ++sorted;
    if (sorted >= length) {
        std::uint64_t write = 0;
        for (std::uint64_t k = 0; k < length; ++k) {
            if (IsZeroCoefficient(values[k])) continue;
            columns[write] = column_id(columns[k]);
            values[write++] = values[k];
        }
        return write;
    }
    if (length > ShortRowEntries) return std::nullopt;
    InsertionSortRow(columns, values, sorted, length);
    return SumSortedRow(columns, values, length, column_id);
}

// The form of the sum of all (key, value) pairs of all blocks; every id in the keys is at most V.
QuadCsr BuildQuadCsr(std::span<const QuadTermBlock> blocks, IndexType variable_count);
// The form that BuildQuadCsr makes of all blocks ever added, summed as they come, so that the
// blocks need not be held together: the keys are parted into classes (rows by id modulo Ranges,
// the no-variable row by column modulo Ranges, so that terms of neighbouring rows, as a stream of
// penalties gives them, spread over all classes), each class sums its keys, adding each key's
// values in input order from 0.0 as the bulk build does, and the zero rule is applied to the sums
// at the end. A row whose columns lie close together (a band, a dense row) is summed in a dense
// window of its columns, others in a table of their class. The classes of a call are summed on
// the pool.
class QuadTermSum {
public:
    explicit QuadTermSum(IndexType variable_count);
    QuadTermSum(const QuadTermSum&) = delete;
    QuadTermSum& operator=(const QuadTermSum&) = delete;
    ~QuadTermSum();

    // Adds the blocks' terms, in block order, after every term added before.
    void Add(std::span<const QuadTermBlock> blocks);
    // The terms added.
    std::uint64_t Count() const noexcept { return count_; }
    // The form of the sums; the last operation. With `earlier`, the form that MergeQuadCsrMany
    // makes of `earlier` and the sums, in that order (bit for bit), without the sums' own form.
    QuadCsr Build(const QuadCsr* earlier = nullptr);

private:
    struct Tables;

    static constexpr std::uint64_t Ranges = 64;

    std::size_t RangeOf(std::uint64_t key) const noexcept;

    IndexType variable_count_;
    std::unique_ptr<Tables> tables_;
    std::uint64_t count_ = 0;
};

// The form of the terms that a term map holds after merging the same pairs one by one in order:
// a value that counts as zero is skipped, a sum that counts as zero removes its key and a later
// value starts it again. Built by sorting, at a cost in the terms alone.
QuadCsr BuildQuadCsrByMergeRule(std::span<const QuadTermBlock> blocks, IndexType variable_count);

// The form of the sum of two or more forms; each input's no_variable stands for V, and every real
// id of every input is below V.
QuadCsr MergeQuadCsrMany(std::span<const QuadCsr* const> forms, IndexType variable_count);

// Copies with every value multiplied by (divided by, negated) the factor; empty when a result
// counts as zero.
std::shared_ptr<const QuadCsr> ScaleQuadCsr(const QuadCsr& form, double factor);
std::shared_ptr<const QuadCsr> DivideQuadCsr(const QuadCsr& form, double divisor);
std::shared_ptr<const QuadCsr> NegateQuadCsr(const QuadCsr& form);

}  // namespace libvek::detail
