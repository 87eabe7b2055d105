// The dense build of sum_i L[i] * x[i] for linear polynomials L[i] and distinct single variables
// x[i]: the products go straight into the upper triangle of the result's sparse form, laid out
// row by row over the variables of x in ascending id order, instead of through a builder's
// buffers of packed keys and the sort that turns them into a form.
//
// Pair i adds, for every term (v, w) of L[i], the product w * c_i to the key (v, x_i): with
// ranks p = rank(x_i) and q = rank(v), the cell (min(p, q), max(p, q)). Every cell meets at most
// one product of each kind, and two summands give the same sum in either order, so the triangle
// holds exactly what the builder's accumulator would. Workers own bands of rows. When every
// element holds a term of every variable of x (x @ Q for a Q without zeros), a cell is its two
// products summed and written once, a tile of columns at a time, reading the row's own element
// along and the columns' elements down. Otherwise a band's rows are first written from their own
// pairs (cells (p, q > p)), then the pairs above the band add their terms of ranks inside it
// (cells (q < p, p)), a tile of rows and a block of pairs at a time so that the cells stay in
// cache. The band then drops the sums that count as zero and writes the column ids.
#include "matmul_quadratic_form.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/quad_csr.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/parallel_for.hpp"

// Each cell sums its two products with one rounding each, as the builder's accumulator does; a
// fused multiply-add would round differently. (Restored at the end: the core compiles in unity
// batches.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

namespace libvek::detail {
namespace {

constexpr IndexType kNoRank = std::numeric_limits<IndexType>::max();

// What x * x is for a variable: x (Binary), 1 (Ising) or the quadratic term x x.
enum class SquareKind : std::uint8_t { Linear, Constant, Quadratic };

// The terms of one linear element: real variables in ascending id order, then its constant.
struct LinearRow {
    const IndexType* ids = nullptr;
    const double* values = nullptr;
    std::uint64_t count = 0;  // real variables
    bool has_constant = false;
    double constant = 0.0;
};

// The variables of x by rank, the rank of each of their ids, and the layout of the triangle.
// Row p holds the cells (p, q) for q > p, and (p, p) first when some variable's square stays
// quadratic (`diagonal`).
struct Triangle {
    std::uint64_t m = 0;
    IndexType lowest = 0;
    std::vector<IndexType> rank_of;  // id - lowest -> rank, kNoRank for ids not in x
    std::vector<IndexType> ids;      // by rank
    std::vector<std::uint64_t> pair_of;
    std::vector<SquareKind> squares;
    bool diagonal = false;
    std::vector<std::uint64_t> offsets;  // of each row's first cell, and the cell count last
    // Every element holds a term of every variable of x (and nothing else but its constant):
    // term q of each element is rank q.
    bool complete = false;

    std::uint64_t Width(std::uint64_t p) const noexcept { return offsets[p + 1] - offsets[p]; }
    std::uint64_t Offset(std::uint64_t p) const noexcept { return offsets[p]; }
    // The cell (q, p), q < p (or q == p on the diagonal).
    std::uint64_t Cell(std::uint64_t q, std::uint64_t p) const noexcept {
        return offsets[q] + p - q - (diagonal ? 0 : 1);
    }
    // The rank of an id, kNoRank when it is not a variable of x.
    IndexType RankOf(IndexType id) const noexcept {
        const std::uint64_t offset = std::uint64_t{id} - lowest;
        return id < lowest || offset >= rank_of.size() ? kNoRank : rank_of[offset];
    }
    // The position of the first of `count` ascending ids that is at least ids[rank]: rank itself
    // when the element holds every variable up to it.
    std::uint64_t PositionOf(const IndexType* row_ids, std::uint64_t count, std::uint64_t rank) const noexcept {
        const IndexType id = ids[rank];
        if (rank < count && row_ids[rank] == id) return rank;
        return static_cast<std::uint64_t>(std::lower_bound(row_ids, row_ids + count, id) - row_ids);
    }
};

// Ranks the variables of x; false when one repeats or their ids spread over more than the
// triangle's cells (the table of ranks would outgrow the triangle).
bool RankVariables(const MonomialArray& variables, const VariableAllocator& allocator, std::uint64_t cells,
                   Triangle& t) {
    const std::uint64_t m = variables.variables.size();
    const auto [low, high] = std::minmax_element(variables.variables.begin(), variables.variables.end());
    const std::uint64_t span = std::uint64_t{*high} - *low + 1;
    if (span > cells + 4096) return false;
    t.m = m;
    t.lowest = *low;
    t.rank_of.assign(span, kNoRank);
    for (std::uint64_t i = 0; i < m; ++i) {
        IndexType& slot = t.rank_of[variables.variables[i] - t.lowest];
        if (slot != kNoRank) return false;
        slot = static_cast<IndexType>(i);  // the pair for now, the rank below
    }
    t.ids.resize(m);
    t.pair_of.resize(m);
    t.squares.resize(m);
    IndexType rank = 0;
    for (std::uint64_t offset = 0; offset < span; ++offset) {
        IndexType& slot = t.rank_of[offset];
        if (slot == kNoRank) continue;
        const auto id = static_cast<IndexType>(t.lowest + offset);
        t.ids[rank] = id;
        t.pair_of[rank] = slot;
        const VariableType type = VariableTypeOf(&allocator, id);
        t.squares[rank] = type == VariableType::Binary  ? SquareKind::Linear
                          : type == VariableType::Ising ? SquareKind::Constant
                                                        : SquareKind::Quadratic;
        t.diagonal = t.diagonal || t.squares[rank] == SquareKind::Quadratic;
        slot = rank++;
    }
    t.offsets.resize(m + 1);
    t.offsets[0] = 0;
    for (std::uint64_t p = 0; p < m; ++p) t.offsets[p + 1] = t.offsets[p] + m - 1 - p + (t.diagonal ? 1 : 0);
    return true;
}

// The terms of the linear elements by pair; false when an element is not a linear sparse form or
// has a variable below all of x (those above are found by the rows that read them).
bool ReadLinearRows(const StridedView<const Poly>& linear, Triangle& t, std::vector<LinearRow>& rows,
                    std::uint64_t& terms) {
    const std::uint64_t m = linear.size();
    const std::ptrdiff_t stride = linear.strides()[0];
    rows.resize(m);
    terms = 0;
    for (std::uint64_t i = 0; i < m; ++i) {
        const Poly& p = linear.data()[static_cast<std::ptrdiff_t>(i) * stride];
        if (p.size() == 0) continue;
        if (!p.sparse_form || p.sparse_form->row_variables.size() != 1) return false;
        const QuadCsr& form = *p.sparse_form;
        LinearRow& row = rows[i];
        row.ids = form.column_variables.data();
        row.values = form.values.data();
        row.count = form.size();
        if (form.column_variables[row.count - 1] == form.no_variable) {
            row.has_constant = true;
            row.constant = form.values[row.count - 1];
            --row.count;
        }
        if (row.count != 0 && row.ids[0] < t.lowest) return false;
        terms += form.size();
    }
    // Ascending ids from x, as many as x has, are x's; between the lowest and the highest there is
    // no other id when x has them all.
    const bool contiguous = t.rank_of.size() == m;
    t.complete = std::all_of(rows.begin(), rows.end(), [&](const LinearRow& row) {
        if (row.count != m) return false;
        if (contiguous) return row.ids[0] == t.ids[0] && row.ids[m - 1] == t.ids[m - 1];
        return std::equal(row.ids, row.ids + m, t.ids.data());
    });
    return true;
}

// What the bands leave for the whole form, by rank p: the linear term of x_p, and the square
// x_p * x_p when it is a constant.
struct RankSums {
    std::vector<double> linear;
    std::vector<double> constant_squares;
    std::vector<std::uint8_t> has_constant_square;

    explicit RankSums(std::uint64_t m) : linear(m), constant_squares(m), has_constant_square(m) {}
};

// One worker's share: bands of rows claimed in turn, each filled and then compacted in place.
class BandFiller {
public:
    // When every element is complete: columns of a tile, whose pairs' terms are read down the
    // band's rows at once.
    static constexpr std::uint64_t kTileColumns = 64;
    // Otherwise: pairs read along at once, and rows of the band they add to at once.
    static constexpr std::uint64_t kBlockPairs = 32;
    static constexpr std::uint64_t kTileRows = 128;

    BandFiller(const Triangle& t, const std::vector<LinearRow>& rows, const std::vector<double>& coefficients,
               IndexType* columns, double* values, std::atomic<bool>& failed)
        : t_(t), rows_(rows), coefficients_(coefficients), columns_(columns), values_(values), failed_(failed) {}

    // Rows [r0, r1) with their entries moved down to the band's start (kept[p] counts row p's);
    // the band's entry count, or nothing when a term's variable is not in x.
    std::optional<std::uint64_t> Band(std::uint64_t r0, std::uint64_t r1, RankSums& sums,
                                      std::vector<std::uint64_t>& kept) {
        if (t_.complete) {
            for (std::uint64_t p = r0; p < r1; ++p) Squares(p, p, sums);
            // The diagonal cells of squares that are not quadratic are zeros to drop.
            if (FillComplete(r0, r1) == 0 && !t_.diagonal) return KeepAll(r0, r1, kept);
        } else {
            for (std::uint64_t p = r0; p < r1; ++p)
                if (!FillOwnRow(p, sums)) return std::nullopt;
            for (std::uint64_t first = r0 + 1; first < t_.m; first += kBlockPairs) {
                if (failed_.load(std::memory_order_relaxed)) return std::nullopt;
                if (!AddBlock(first, std::min(first + kBlockPairs, t_.m), r0, r1)) return std::nullopt;
            }
        }
        return Compact(r0, r1, kept);
    }

private:
    // The square x_p * x_p from term k of p's element, when that term is x_p's: into the diagonal
    // cell, the linear term or the constant's squares. Returns the position after it.
    std::uint64_t Squares(std::uint64_t p, std::uint64_t k, RankSums& sums) {
        const std::uint64_t pair = t_.pair_of[p];
        const LinearRow& row = rows_[pair];
        const double c = coefficients_[pair];
        const bool squared = k < row.count && row.ids[k] == t_.ids[p];
        const double square = squared ? row.values[k] * c : 0.0;
        const SquareKind kind = t_.squares[p];
        if (t_.diagonal) values_[t_.Cell(p, p)] = squared && kind == SquareKind::Quadratic ? square : 0.0;
        // The pair's products on x_p alone, in the order the pair adds them: the square, then the
        // element's constant times x_p.
        double sum = 0.0;
        if (squared && kind == SquareKind::Linear) sum += square;
        if (row.has_constant) sum += row.constant * c;
        sums.linear[p] = sum;
        sums.constant_squares[p] = square;
        sums.has_constant_square[p] = squared && kind == SquareKind::Constant;
        return squared ? k + 1 : k;
    }

    // Every element complete: cell (q, p) is A[q][p] + A[p][q], with A[i][j] = term j of i's
    // element times x_i's coefficient, written once. Returns how many cells count as zero.
    std::uint64_t FillComplete(std::uint64_t r0, std::uint64_t r1) {
        std::uint64_t zeros = 0;
        const double* down[kTileColumns];
        double down_c[kTileColumns];
        for (std::uint64_t p0 = r0 + 1; p0 < t_.m; p0 += kTileColumns) {
            const std::uint64_t width = std::min(kTileColumns, t_.m - p0);
            for (std::uint64_t j = 0; j < width; ++j) {
                const std::uint64_t pair = t_.pair_of[p0 + j];
                down[j] = rows_[pair].values;
                down_c[j] = coefficients_[pair];
            }
            const std::uint64_t last_row = std::min(r1, p0 + width - 1);
            for (std::uint64_t q = r0; q < last_row; ++q) {
                const std::uint64_t pair = t_.pair_of[q];
                const double c = coefficients_[pair];
                const std::uint64_t j0 = q + 1 > p0 ? q + 1 - p0 : 0;
                const double* along = rows_[pair].values + p0;
                double* out = values_ + t_.Cell(q, p0 + j0);
                for (std::uint64_t j = j0; j < width; ++j) {
                    const double v = along[j] * c + down[j][q] * down_c[j];
                    out[j - j0] = v;
                    zeros += IsZeroCoefficient(v) ? 1 : 0;
                }
            }
        }
        return zeros;
    }

    // Rows that keep every cell: their column ids are the ranks after the row's own.
    std::uint64_t KeepAll(std::uint64_t r0, std::uint64_t r1, std::vector<std::uint64_t>& kept) const {
        const std::uint64_t shift = t_.diagonal ? 0 : 1;
        for (std::uint64_t p = r0; p < r1; ++p) {
            const std::uint64_t width = t_.Width(p);
            std::copy_n(t_.ids.data() + p + shift, width, columns_ + t_.Offset(p));
            kept[p] = width;
        }
        return t_.Offset(r1) - t_.Offset(r0);
    }

    // Drops the cells that count as zero and writes the column ids of the kept ones.
    std::uint64_t Compact(std::uint64_t r0, std::uint64_t r1, std::vector<std::uint64_t>& kept) const {
        const std::uint64_t start = t_.Offset(r0);
        std::uint64_t write = start;
        const std::uint64_t shift = t_.diagonal ? 0 : 1;
        for (std::uint64_t p = r0; p < r1; ++p) {
            const double* cells = values_ + t_.Offset(p);
            const std::uint64_t width = t_.Width(p);
            const IndexType* column_ids = t_.ids.data() + p + shift;
            const std::uint64_t row_start = write;
            for (std::uint64_t j = 0; j < width; ++j) {
                const double v = cells[j];
                if (IsZeroCoefficient(v)) continue;
                columns_[write] = column_ids[j];
                values_[write] = v;
                ++write;
            }
            kept[p] = write - row_start;
        }
        return write - start;
    }

    // Row p from its own pair: cells (p, q > p) are assigned, zeros first when the pair does not
    // cover every one.
    bool FillOwnRow(std::uint64_t p, RankSums& sums) {
        const std::uint64_t pair = t_.pair_of[p];
        const LinearRow& row = rows_[pair];
        const double c = coefficients_[pair];
        std::uint64_t k = Squares(p, t_.PositionOf(row.ids, row.count, p), sums);
        double* cells = values_ + t_.Cell(p, p + 1);  // cells[q - p - 1] is cell (p, q)
        if (row.count - k != t_.m - 1 - p) std::fill_n(cells, t_.m - 1 - p, 0.0);
        const IndexType* ids = row.ids;
        const double* values = row.values;
        for (; k < row.count; ++k) {
            const IndexType q = t_.RankOf(ids[k]);
            if (q == kNoRank) return false;
            cells[q - p - 1] = values[k] * c;
        }
        return true;
    }

    // The pairs of ranks [first, last) add their terms of ranks in [r0, min(r1, p)) to cells
    // (q, p), tile by tile of rows.
    bool AddBlock(std::uint64_t first, std::uint64_t last, std::uint64_t r0, std::uint64_t r1) {
        const std::uint64_t width = last - first;
        for (std::uint64_t b = 0; b < width; ++b) {
            const LinearRow& row = rows_[t_.pair_of[first + b]];
            cursors_[b] = t_.PositionOf(row.ids, row.count, r0);
        }
        const std::uint64_t end = std::min(r1, last - 1);
        for (std::uint64_t top = r0; top < end; top += kTileRows) {
            const std::uint64_t bottom = std::min(top + kTileRows, r1);
            for (std::uint64_t b = 0; b < width; ++b) {
                const std::uint64_t p = first + b;
                const std::uint64_t pair = t_.pair_of[p];
                const LinearRow& row = rows_[pair];
                const IndexType* ids = row.ids;
                const double* values = row.values;
                const std::uint64_t count = row.count;
                const double c = coefficients_[pair];
                const std::uint64_t limit = std::min(bottom, p);
                std::uint64_t k = cursors_[b];
                for (; k < count; ++k) {
                    const IndexType q = t_.RankOf(ids[k]);
                    if (q == kNoRank) return false;
                    if (q >= limit) break;
                    values_[t_.Cell(q, p)] += values[k] * c;
                }
                cursors_[b] = k;
            }
        }
        return true;
    }

    const Triangle& t_;
    const std::vector<LinearRow>& rows_;
    const std::vector<double>& coefficients_;
    IndexType* columns_;
    double* values_;
    std::atomic<bool>& failed_;
    std::uint64_t cursors_[kBlockPairs] = {};
};

// Row bands of about equal cell counts, at least one per usable thread.
std::vector<std::uint64_t> BandBounds(const Triangle& t, std::uint64_t cells, std::uint64_t bands) {
    std::vector<std::uint64_t> bounds(bands + 1, t.m);
    bounds[0] = 0;
    std::uint64_t p = 0;
    for (std::uint64_t b = 1; b < bands; ++b) {
        const std::uint64_t target = cells / bands * b;
        while (p < t.m && t.Offset(p) < target) ++p;
        bounds[b] = p;
    }
    return bounds;
}

}  // namespace

std::optional<Poly> TryDenseQuadraticForm(const StridedView<const Poly>& linear, const MonomialArray& variables,
                                          const std::shared_ptr<VariableAllocator>& allocator) {
    const std::uint64_t m = variables.variables.size();
    if (!allocator || m < 2 || linear.size() != m || linear.dimension() != 1) return std::nullopt;
    const std::uint64_t variable_count = allocator->records.size();
    // More pairs than variables repeat one.
    if (variable_count > MaxSparseVariables || m > variable_count) return std::nullopt;

    Triangle t;
    const std::uint64_t strict_cells = m * (m - 1) / 2;
    if (!RankVariables(variables, *allocator, strict_cells, t)) return std::nullopt;
    const std::uint64_t cells = t.Offset(m);
    std::vector<LinearRow> rows;
    std::uint64_t terms = 0;
    if (!ReadLinearRows(linear, t, rows, terms)) return std::nullopt;
    // The builder of the same products keeps the sparse form from this many terms on. The
    // triangle takes 12 bytes a cell, the builder 28 bytes a term (its packed keys and the form
    // they are sorted into): with the terms filling half the cells or more, the triangle is
    // faster and never larger.
    if (terms < std::min<std::uint64_t>(4 * variable_count, 2048) || 2 * terms < cells) return std::nullopt;

    const std::vector<double>& coefficients = variables.coefficients;
    QuadCsr form;
    const auto V = static_cast<IndexType>(variable_count);
    form.no_variable = V;
    form.column_variables.resize(cells + m + 1);
    form.values.resize(cells + m + 1);

    RankSums sums(m);
    std::vector<std::uint64_t> kept(m, 0);
    const std::uint64_t workers = std::max<std::uint64_t>(1, std::min<std::uint64_t>(UsableThreads(), cells / 16384));
    const std::uint64_t band_count = workers == 1 ? 1 : 4 * workers;
    const std::vector<std::uint64_t> bounds = BandBounds(t, cells, band_count);
    std::vector<std::uint64_t> band_entries(band_count, 0);
    std::atomic<std::uint64_t> next_band{0};
    std::atomic<bool> failed{false};
    ParallelFor<std::uint64_t>(0, workers, workers, [&](std::uint64_t, std::uint64_t) {
        BandFiller filler(t, rows, coefficients, form.column_variables.data(), form.values.data(), failed);
        for (;;) {
            const std::uint64_t band = next_band.fetch_add(1, std::memory_order_relaxed);
            if (band >= band_count || failed.load(std::memory_order_relaxed)) return;
            if (bounds[band] == bounds[band + 1]) continue;
            const auto entries = filler.Band(bounds[band], bounds[band + 1], sums, kept);
            if (!entries) {
                failed.store(true, std::memory_order_relaxed);
                return;
            }
            band_entries[band] = *entries;
        }
    });
    if (failed.load()) return std::nullopt;

    // The bands' entries moved together (each band lies at or after its place, so in band order
    // no move overwrites entries not yet moved), the rows that keep an entry, then the linear
    // terms and the constant: the squares that are 1, summed in pair order.
    std::uint64_t write = 0;
    for (std::uint64_t band = 0; band < band_count; ++band) {
        const std::uint64_t start = t.Offset(bounds[band]);
        const std::uint64_t count = band_entries[band];
        if (start != write && count != 0) {
            std::memmove(form.column_variables.data() + write, form.column_variables.data() + start,
                         count * sizeof(IndexType));
            std::memmove(form.values.data() + write, form.values.data() + start, count * sizeof(double));
        }
        write += count;
    }
    std::uint64_t offset = 0;
    for (std::uint64_t p = 0; p < m; ++p) {
        if (kept[p] == 0) continue;
        form.row_variables.push_back(t.ids[p]);
        form.row_offsets.push_back(offset);
        offset += kept[p];
    }
    form.row_variables.push_back(V);
    form.row_offsets.push_back(write);
    for (std::uint64_t p = 0; p < m; ++p) {
        if (IsZeroCoefficient(sums.linear[p])) continue;
        form.column_variables[write] = t.ids[p];
        form.values[write] = sums.linear[p];
        ++write;
    }
    bool has_constant = false;
    double constant = 0.0;
    for (std::uint64_t i = 0; i < m; ++i) {
        const IndexType p = t.rank_of[variables.variables[i] - t.lowest];
        if (!sums.has_constant_square[p]) continue;
        constant += sums.constant_squares[p];
        has_constant = true;
    }
    if (has_constant && !IsZeroCoefficient(constant)) {
        form.column_variables[write] = V;
        form.values[write] = constant;
        ++write;
    }
    form.row_offsets.push_back(write);
    form.column_variables.resize(write);
    form.values.resize(write);
    // A triangle that lost most of its cells to zero sums gives its room back.
    if (2 * write < cells) {
        form.column_variables.shrink_to_fit();
        form.values.shrink_to_fit();
    }

    Poly result;
    result.allocator = allocator;
    result.sparse_form = std::make_shared<QuadCsr>(std::move(form));
    return result;
}

}  // namespace libvek::detail

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif
