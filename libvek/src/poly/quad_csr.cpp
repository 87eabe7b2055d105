// The sparse quadratic form: its bulk build from packed keys, the merge of several forms, the
// scaled copies, and the Poly operations that add, scale and negate a form.
#include "libvek/poly/quad_csr.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>
#include <functional>
#include <optional>
#include <queue>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "libvek/poly/poly.hpp"
#include "libvek/runtime/bit_count.hpp"
#include "libvek/runtime/huge_pages.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "libvek/runtime/work_balance.hpp"

namespace libvek::detail {
namespace {

constexpr std::uint64_t WorkPerChunk = 4096;

std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) noexcept { return b == 0 ? 0 : (a + b - 1) / b; }

// A set of ids in [0, V]: a bitset with per-word rank table (several threads may add at once),
// or the dense set of every id. With several slices, each slice of the input adds to a bitset of
// its own (AddIn, plain stores), and Finish unites them: a bitset that every thread writes at
// random stays in cache but moves its lines from core to core at nearly every id.
class IdRankSet {
public:
    static IdRankSet Bits(IndexType variable_count, std::uint64_t slices = 1) {
        IdRankSet set;
        set.slice_words_ = variable_count / 64 + 1;
        set.slices_ = slices;
        set.words_.assign(slices * set.slice_words_, 0);
        return set;
    }
    static IdRankSet Dense(IndexType variable_count) {
        IdRankSet set;
        set.dense_ = true;
        set.count_ = std::uint64_t{variable_count} + 1;
        return set;
    }

    void Add(IndexType id) noexcept {
        std::uint64_t& word = words_[id / 64];
        const std::uint64_t bit = std::uint64_t{1} << (id % 64);
        std::atomic_ref<std::uint64_t> shared(word);
        if ((shared.load(std::memory_order_relaxed) & bit) == 0) shared.fetch_or(bit, std::memory_order_relaxed);
    }
    // The words of input slice `slice`'s own bitset (with several slices; null in the dense set),
    // which no other thread writes.
    std::uint64_t* SliceWords(std::uint64_t slice) noexcept {
        return dense_ || slice >= slices_ ? nullptr : words_.data() + slice * slice_words_;
    }
    void AddIn(std::uint64_t slice, IndexType id) noexcept {
        SliceWords(slice)[id / 64] |= std::uint64_t{1} << (id % 64);
    }
    // Once every id is in (after the slices' threads are done).
    void Finish() {
        if (dense_) return;
        if (slices_ > 1) {
            ParallelFor<std::uint64_t>(0, slice_words_, StandardChunkCount(slice_words_ * slices_),
                                       [&](std::uint64_t first, std::uint64_t last) {
                                           for (std::uint64_t s = 1; s < slices_; ++s) {
                                               const std::uint64_t* from = words_.data() + s * slice_words_;
                                               for (std::uint64_t w = first; w < last; ++w) words_[w] |= from[w];
                                           }
                                       });
            words_.resize(slice_words_);
            slices_ = 1;
        }
        ranks_.resize(words_.size());
        std::uint64_t total = 0;
        for (std::size_t w = 0; w < words_.size(); ++w) {
            ranks_[w] = total;
            total += static_cast<std::uint64_t>(CountBits(words_[w]));
        }
        count_ = total;
    }
    std::uint64_t Count() const noexcept { return count_; }
    bool IsDense() const noexcept { return dense_; }
    std::uint64_t Rank(IndexType id) const noexcept {
        if (dense_) return id;
        const std::uint64_t word = words_[id / 64];
        const std::uint64_t below = word & ((std::uint64_t{1} << (id % 64)) - 1);
        return ranks_[id / 64] + static_cast<std::uint64_t>(CountBits(below));
    }
    template <class Out>
    void Members(Out& out) const {
        out.resize(count_);
        if (dense_) {
            for (std::uint64_t v = 0; v < count_; ++v) out[v] = static_cast<IndexType>(v);
            return;
        }
        std::uint64_t k = 0;
        for (std::size_t w = 0; w < words_.size(); ++w) {
            for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1)
                out[k++] = static_cast<IndexType>(w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits)));
        }
    }

private:
    std::vector<std::uint64_t> words_;
    std::vector<std::uint64_t> ranks_;
    std::uint64_t slice_words_ = 0;
    std::uint64_t slices_ = 1;
    std::uint64_t count_ = 0;
    bool dense_ = false;
};

// A bitset over [0, n) with summary levels (bit k of a word at level l + 1 says word k of level l
// is non-zero), so that listing the set bits costs time proportional to the set bits, not to n.
// Listing clears what it visits.
class LevelBitset {
public:
    explicit LevelBitset(std::uint64_t n) {
        std::uint64_t words = std::max<std::uint64_t>(1, CeilDiv(n, 64));
        levels_.emplace_back(words, 0);
        while (words > 1) {
            words = CeilDiv(words, 64);
            levels_.emplace_back(words, 0);
        }
    }
    void Set(std::uint64_t i) noexcept {
        for (auto& level : levels_) {
            std::uint64_t& word = level[i / 64];
            const bool was_empty = word == 0;
            word |= std::uint64_t{1} << (i % 64);
            if (!was_empty) return;
            i /= 64;
        }
    }
    // Calls f(index) for every set index in ascending order and empties the set.
    template <class F>
    void ListAndClear(F&& f) {
        Descend(levels_.size() - 1, 0, f);
    }

private:
    template <class F>
    void Descend(std::size_t level, std::uint64_t word_index, F& f) {
        std::uint64_t& word = levels_[level][word_index];
        std::uint64_t bits = word;
        word = 0;
        while (bits != 0) {
            const std::uint64_t index = word_index * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
            bits &= bits - 1;
            if (level == 0) {
                f(index);
            } else {
                Descend(level - 1, index, f);
            }
        }
    }
    std::vector<std::vector<std::uint64_t>> levels_;
};

// The input terms of a build, numbered across blocks.
class BlockTerms {
public:
    explicit BlockTerms(std::span<const QuadTermBlock> blocks) : blocks_(blocks), starts_(blocks.size() + 1, 0) {
        for (std::size_t b = 0; b < blocks.size(); ++b) starts_[b + 1] = starts_[b] + blocks[b].keys.size();
    }
    std::uint64_t Count() const noexcept { return starts_.back(); }

    // Calls f(key, value) for terms [first, last) in order.
    template <class F>
    void ForRange(std::uint64_t first, std::uint64_t last, F&& f) const {
        if (first >= last) return;
        std::size_t b = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), first) - starts_.begin()) - 1;
        std::uint64_t k = first;
        while (k < last) {
            const QuadTermBlock& block = blocks_[b];
            const std::uint64_t begin = k - starts_[b];
            const std::uint64_t end = std::min<std::uint64_t>(last, starts_[b + 1]) - starts_[b];
            const std::uint64_t* keys = block.keys.data();
            const double* values = block.values.data();
            for (std::uint64_t i = begin; i < end; ++i) f(keys[i], values[i]);
            k = starts_[b] + end;
            ++b;
        }
    }

private:
    std::span<const QuadTermBlock> blocks_;
    std::vector<std::uint64_t> starts_;
};

// Drops rows without entries (except the last) and moves the kept rows' entries down. When
// entries move and there are many, they move in place in chunks of rows on the pool. A row lands
// at or below its own entries, so within a chunk, rows moved in order read nothing that is
// already overwritten; only a chunk's first places, as many as the entries dropped before the
// chunk, may lie on entries of the chunk before it, which may not have been read yet: those
// are written to a buffer of the chunk and copied into place once every chunk is done.
void CompactRows(QuadCsr& form, std::span<const std::uint64_t> entry_counts) {
    const std::size_t rows = form.row_variables.size();
    std::vector<std::uint64_t> kept_rows;
    kept_rows.reserve(rows);
    bool moves = false;
    std::uint64_t write = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        const std::uint64_t count = entry_counts[i];
        if (count == 0 && i + 1 != rows) continue;
        moves = moves || (count != 0 && form.row_offsets[i] != write);
        kept_rows.push_back(i);
        write += count;
    }
    const std::uint64_t total = write;
    const std::uint64_t chunks = StandardChunkCount(total);
    if (moves && chunks > 1) {
        std::vector<std::uint64_t> targets(kept_rows.size());
        for (std::size_t k = 0, w = 0; k < kept_rows.size(); ++k) {
            targets[k] = w;
            w += entry_counts[kept_rows[k]];
        }
        IndexType* const columns = form.column_variables.data();
        double* const values = form.values.data();
        // The places of a chunk below its first entry: [first, first + columns.size()).
        struct Held {
            std::uint64_t first = 0;
            std::vector<IndexType> columns;
            std::vector<double> values;
        };
        std::vector<Held> held = ParallelFor<std::uint64_t>(0, kept_rows.size(), chunks, [&](std::uint64_t k_begin,
                                                                                            std::uint64_t k_end) {
            Held chunk;
            if (k_begin == k_end) return chunk;
            const std::uint64_t own = form.row_offsets[kept_rows[k_begin]];
            chunk.first = targets[k_begin];
            for (std::uint64_t k = k_begin; k < k_end; ++k) {
                const std::uint64_t begin = form.row_offsets[kept_rows[k]];
                const std::uint64_t count = entry_counts[kept_rows[k]];
                const std::uint64_t target = targets[k];
                if (begin == target || count == 0) continue;
                const std::uint64_t below = target < own ? std::min(count, own - target) : 0;
                chunk.columns.insert(chunk.columns.end(), columns + begin, columns + begin + below);
                chunk.values.insert(chunk.values.end(), values + begin, values + begin + below);
                std::memmove(columns + target + below, columns + begin + below, (count - below) * sizeof(IndexType));
                std::memmove(values + target + below, values + begin + below, (count - below) * sizeof(double));
            }
            return chunk;
        });
        for (const Held& chunk : held) {
            std::copy(chunk.columns.begin(), chunk.columns.end(), columns + chunk.first);
            std::copy(chunk.values.begin(), chunk.values.end(), values + chunk.first);
        }
        for (std::size_t k = 0; k < kept_rows.size(); ++k) {
            form.row_variables[k] = form.row_variables[kept_rows[k]];
            form.row_offsets[k] = targets[k];
        }
    } else {
        write = 0;
        for (std::size_t k = 0; k < kept_rows.size(); ++k) {
            const std::size_t i = kept_rows[k];
            const std::uint64_t count = entry_counts[i];
            const std::uint64_t begin = form.row_offsets[i];
            if (begin != write && count != 0) {
                std::memmove(form.column_variables.data() + write, form.column_variables.data() + begin,
                             count * sizeof(IndexType));
                std::memmove(form.values.data() + write, form.values.data() + begin, count * sizeof(double));
            }
            form.row_offsets[k] = write;
            form.row_variables[k] = form.row_variables[i];
            write += count;
        }
    }
    const std::size_t kept = kept_rows.size();
    form.row_offsets[kept] = total;
    form.row_variables.resize(kept);
    form.row_offsets.resize(kept + 1);
    form.column_variables.resize(total);
    form.values.resize(total);
}

// The form of few terms over many variables: the terms sorted by packed key, ties in input order,
// give the rows and their columns in order, and each key's values are summed in input order as
// the tables over every id would sum them, at a cost in the terms alone. With `merge_rule` each
// key's values are merged as a term map merges them instead.
QuadCsr BuildQuadCsrBySort(const BlockTerms& input, IndexType V, bool merge_rule = false) {
    const std::uint64_t n = input.Count();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> order(n);  // (key, input position)
    std::vector<double> inputs(n);
    std::uint64_t position = 0;
    input.ForRange(0, n, [&](std::uint64_t key, double value) {
        order[position] = {key, position};
        inputs[position++] = value;
    });
    std::sort(order.begin(), order.end());
    QuadCsr form;
    form.no_variable = V;
    form.column_variables.reserve(n);
    form.values.reserve(n);
    auto open_row = [&](IndexType row) {
        form.row_variables.push_back(row);
        form.row_offsets.push_back(form.values.size());
    };
    for (std::uint64_t i = 0; i < n;) {
        const std::uint64_t key = order[i].first;
        double sum = 0.0;
        bool held = false;
        if (merge_rule) {
            for (; i < n && order[i].first == key; ++i) {
                const double value = inputs[order[i].second];
                if (IsZeroCoefficient(value)) continue;
                sum = held ? sum + value : value;
                held = !IsZeroCoefficient(sum);
            }
            if (!held) continue;
        } else {
            sum = inputs[order[i].second];
            for (++i; i < n && order[i].first == key; ++i) sum += inputs[order[i].second];
            if (IsZeroCoefficient(sum)) continue;
        }
        const auto row = static_cast<IndexType>(key >> 32);
        if (form.row_variables.empty() || form.row_variables.back() != row) open_row(row);
        form.column_variables.push_back(static_cast<IndexType>(key));
        form.values.push_back(sum);
    }
    // The no-variable row comes last, with or without entries.
    if (form.row_variables.empty() || form.row_variables.back() != V) open_row(V);
    form.row_offsets.push_back(form.values.size());
    return form;
}

}  // namespace

QuadCsr QuadCsr::Empty(IndexType variable_count) {
    QuadCsr form;
    form.no_variable = variable_count;
    form.row_variables.push_back(variable_count);
    form.row_offsets.assign(2, 0);
    return form;
}

std::shared_ptr<const QuadCsr> QuadCsr::OfOrderedLinear(const TermMap& terms, IndexType variable_count) {
    const std::size_t n = terms.size();
    for (std::size_t k = 0; k < n; ++k) {
        const Symbols& ids = terms[k].first;
        if (ids.size() > 1 || (ids.empty() && k + 1 != n)) return nullptr;
        if (ids.size() == 1 && (ids[0] >= variable_count || (k > 0 && ids[0] <= terms[k - 1].first[0]))) return nullptr;
    }
    auto form = std::make_shared<QuadCsr>();
    form->no_variable = variable_count;
    form->in_term_order = true;
    form->row_variables.assign(1, variable_count);
    form->row_offsets = {0, n};
    form->column_variables.resize(n);
    form->values.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const Symbols& ids = terms[k].first;
        form->column_variables[k] = ids.empty() ? variable_count : ids[0];
        form->values[k] = terms[k].second;
    }
    return form;
}

QuadCsr BuildQuadCsrByMergeRule(std::span<const QuadTermBlock> blocks, IndexType variable_count) {
    return BuildQuadCsrBySort(BlockTerms(blocks), variable_count, true);
}

QuadCsr BuildQuadCsr(std::span<const QuadTermBlock> blocks, IndexType variable_count) {
    const IndexType V = variable_count;
    const BlockTerms input(blocks);
    const std::uint64_t n = input.Count();
    const std::uint64_t e = StandardChunkCount(n);
    // Tables over every id would cost more than sorting the terms.
    if (n < std::uint64_t{V} / 32) return BuildQuadCsrBySort(input, V);

    // Compressed mode (few terms for the variable count) ranks the ids that occur; dense mode
    // indexes rows and columns by id.
    const bool compressed = n < 4 * (std::uint64_t{V} + 1);
    // A bitset per slice while they cost at most a word per 8 terms.
    const std::uint64_t set_slices = e * (std::uint64_t{V} / 64 + 1) <= n / 8 ? e : 1;
    IdRankSet row_set = compressed ? IdRankSet::Bits(V, set_slices) : IdRankSet::Dense(V);
    IdRankSet column_set = compressed ? IdRankSet::Bits(V, set_slices) : IdRankSet::Dense(V);

    // Few rows with many terms each (the product of two dense vectors): every slice's counters for
    // all rows stay in cache, and the terms go straight to their rows, each slice at its own
    // cursors so that a row's entries stand in input order. Known before the ids are gathered in
    // dense mode, where every id is a row.
    auto goes_direct = [&](std::uint64_t rows) { return rows <= 32768 && n / (rows + 1) >= e; };

    // Otherwise the terms are staged by bucket. Row buckets: runs of 2^id_shift row ids, about one
    // per 16384 terms (at most 1024), so that a bucket's counters and entries stay in cache while
    // its rows are laid out and summed. The no-variable row (the linear terms and the constant,
    // often the longest row by far) is staged after the others, in buckets of its own by ranges of
    // 2^column_id_shift column ids, which are summed apart, each over its own range: no one worker
    // lays out the whole row, and no second pass groups it by column. The buckets go by id, not by
    // rank, so that the pass that gathers the ids also counts the terms of each bucket; the ranks
    // of a bucket's ids are a run all the same, since ranking keeps the order of the ids.
    // The constant (key V, V), which many an expansion writes once for nearly every term, is
    // staged as values alone, in a bucket after all the others, and summed on its own by the
    // first worker while the others lay out the rows, instead of filling one range of the
    // no-variable row that a single worker laid out and summed last.
    const std::uint64_t wanted = std::clamp<std::uint64_t>(n / 16384, 1, 1024);
    const std::uint64_t id_rows = V;  // the row ids of real rows: [0, V)
    const std::uint64_t id_columns = std::uint64_t{V} + 1;
    const int id_shift = std::bit_width(CeilDiv(std::max<std::uint64_t>(id_rows, 1), wanted) - 1);
    const std::uint64_t staged_row_buckets = CeilDiv(id_rows, std::uint64_t{1} << id_shift);
    const int column_id_shift = std::bit_width(CeilDiv(id_columns, wanted) - 1);
    const std::uint64_t column_buckets_by_id = CeilDiv(id_columns, std::uint64_t{1} << column_id_shift);
    const std::uint64_t constant_bucket = staged_row_buckets + column_buckets_by_id;
    const std::uint64_t staged_buckets = constant_bucket + 1;
    const std::uint64_t constant_key = PackKey(V, V);
    // The bucket of a key, its constants held by value: each pass copies it into its own frame,
    // where the compiler keeps them in registers instead of reloading them after every store
    // (which, through a pointer to words, might have changed them).
    struct StagedBucketOf {
        std::uint64_t constant_key;
        std::uint64_t constant_bucket;
        std::uint64_t staged_row_buckets;
        IndexType V;
        int column_id_shift;
        int id_shift;
        std::uint64_t operator()(std::uint64_t key) const noexcept {
            if (key == constant_key) return constant_bucket;
            const auto row = static_cast<IndexType>(key >> 32);
            return row == V ? staged_row_buckets + (static_cast<IndexType>(key) >> column_id_shift)
                            : std::uint64_t{row} >> id_shift;
        }
    };
    const StagedBucketOf staged_bucket{constant_key, constant_bucket, staged_row_buckets, V, column_id_shift, id_shift};
    const std::uint64_t slice = CeilDiv(n, e);
    const bool count_staged = compressed || !goes_direct(std::uint64_t{V} + 1);
    // By slice and staged bucket: the terms, then (SliceCursorsFromCounts) the slice's cursors.
    std::vector<std::uint64_t> cursors(count_staged ? e * staged_buckets : 0, 0);
    if (count_staged) {
        // `ids`: 0 gathers no ids (dense mode), 1 into the shared sets, 2 into the slice's own.
        auto count_slice = [&](auto ids, std::uint64_t s) {
            const StagedBucketOf bucket_of = staged_bucket;
            std::uint64_t* counts = cursors.data() + s * staged_buckets;
            std::uint64_t* row_bits = row_set.SliceWords(s);
            std::uint64_t* column_bits = column_set.SliceWords(s);
            input.ForRange(s * slice, std::min(n, (s + 1) * slice), [&](std::uint64_t key, double) {
                const auto row = static_cast<IndexType>(key >> 32);
                const auto column = static_cast<IndexType>(key);
                if constexpr (decltype(ids)::value == 1) {
                    row_set.Add(row);
                    column_set.Add(column);
                } else if constexpr (decltype(ids)::value == 2) {
                    row_bits[row / 64] |= std::uint64_t{1} << (row % 64);
                    column_bits[column / 64] |= std::uint64_t{1} << (column % 64);
                }
                ++counts[bucket_of(key)];
            });
        };
        ParallelFor<std::uint64_t>(0, e, e, [&](std::uint64_t s_begin, std::uint64_t s_end) {
            for (std::uint64_t s = s_begin; s < s_end; ++s) {
                if (!compressed) {
                    count_slice(std::integral_constant<int, 0>{}, s);
                } else if (set_slices > 1) {
                    count_slice(std::integral_constant<int, 2>{}, s);
                } else {
                    count_slice(std::integral_constant<int, 1>{}, s);
                }
            }
        });
    }
    if (compressed) {
        row_set.AddIn(0, V);
        row_set.Finish();
        column_set.Finish();
    }
    const std::uint64_t R = row_set.Count();
    const std::uint64_t Q = column_set.Count();

    QuadCsr form;
    form.no_variable = V;
    row_set.Members(form.row_variables);
    MiVector<IndexType> column_list;
    if (compressed) column_set.Members(column_list);

    // The arrays by term, freshly mapped at 10^7 terms, lie on huge pages, which fault once every
    // 2 MiB instead of every 4 KiB.
    ResizeOnHugePages(form.row_offsets, R + 1);
    form.row_offsets[R] = n;
    const bool direct = goes_direct(R);
    // Staged terms keep their values where the form's values will stand: each bucket's entries
    // are laid out over its own places (the staging's), so the form's values are written over the
    // staged ones, and hundreds of megabytes at 10^7 terms are neither mapped nor faulted twice.
    MiVector<std::uint64_t> staged_keys;
    MiVector<double> staged_values;
    ResizeOnHugePages(staged_keys, direct ? 0 : n);
    ResizeOnHugePages(staged_values, direct ? 0 : n);
    ResizeOnHugePages(form.column_variables, n);
    if (direct) ResizeOnHugePages(form.values, n);
    IndexType* columns = form.column_variables.data();
    double* values = direct ? form.values.data() : staged_values.data();

    // Direct rows go by bucket of 2^shift ranked rows, the whole form's, at the same density.
    const int shift = std::bit_width(CeilDiv(std::max<std::uint64_t>(R, 1), wanted) - 1);
    const std::uint64_t row_buckets = direct ? CeilDiv(R, std::uint64_t{1} << shift) : staged_row_buckets;
    const std::uint64_t column_buckets = direct ? 0 : column_buckets_by_id;
    // Staged, the constant's bucket comes last, after the column ranges, and is claimed first.
    const std::uint64_t buckets = row_buckets + column_buckets + (direct ? 0 : 1);
    const std::uint64_t real_rows = direct ? R : R - 1;  // the rows laid out by row bucket
    // The first ranked row of row bucket b.
    auto first_row_of = [&](std::uint64_t b) {
        if (direct) return std::min(real_rows, b << shift);
        return row_set.Rank(static_cast<IndexType>(std::min<std::uint64_t>(b << id_shift, V)));
    };
    const std::uint64_t column_width = std::min(id_columns, std::uint64_t{1} << column_id_shift);
    auto read_input = [&](std::uint64_t first, std::uint64_t last, auto&& f) { input.ForRange(first, last, f); };
    if (direct) {
        const std::vector<std::uint64_t> row_starts = PartitionStable(
            n, R, e, read_input,
            [&](std::uint64_t key) {
                const auto column = static_cast<IndexType>(key);
                return std::pair(row_set.Rank(static_cast<IndexType>(key >> 32)), column);
            },
            [&](std::uint64_t position, IndexType column, double value) {
                columns[position] = column;
                values[position] = value;
            });
        std::copy_n(row_starts.begin(), R, form.row_offsets.begin());
    }

    // Staging pass (unless the terms went straight to their rows): every term, grouped by bucket in
    // input order, each slice at its own cursors. Its ids stay ids: a bucket's rows are ranked as a
    // run, and the columns of a row keep the order of their codes. A term of the no-variable row
    // writes only its column, straight to its place in the form (a range is laid out over its own
    // places), and the constant only its value: their other stores go to spare words, without a
    // branch, so that the pages of their staged keys are never touched.
    std::vector<std::uint64_t> bucket_starts;
    if (!direct) {
        bucket_starts = SliceCursorsFromCounts(cursors, e, staged_buckets);
        ParallelFor<std::uint64_t>(0, e, e, [&](std::uint64_t s_begin, std::uint64_t s_end) {
            const StagedBucketOf bucket_of = staged_bucket;
            std::uint64_t* const keys_out = staged_keys.data();
            double* const values_out = staged_values.data();
            IndexType* const columns_out = columns;
            for (std::uint64_t s = s_begin; s < s_end; ++s) {
                std::uint64_t* cursor = cursors.data() + s * staged_buckets;
                std::uint64_t spare_key = 0;
                IndexType spare_column = 0;
                input.ForRange(s * slice, std::min(n, (s + 1) * slice), [&](std::uint64_t key, double value) {
                    const std::uint64_t position = cursor[bucket_of(key)]++;
                    const bool no_variable_row = static_cast<IndexType>(key >> 32) == bucket_of.V;
                    *(no_variable_row ? &spare_key : &keys_out[position]) = key;
                    *(no_variable_row && key != bucket_of.constant_key ? &columns_out[position] : &spare_column) =
                        static_cast<IndexType>(key);
                    values_out[position] = value;
                });
            }
        });
    }

    // Bucket pass: workers claim buckets; each counts its rows and writes their entries in input
    // order (unless they stand in their rows already), and sums them in place. A row whose columns already ascend strictly has one entry per column:
    // only its zeros go. Short rows are sorted by insertion (stable), longer ones summed in a table
    // over the columns; the longest are left for the column pass below. Every sum adds a column's
    // values in input order from 0.0.
    constexpr std::uint64_t LongRow = std::uint64_t{1} << 16;
    constexpr std::uint64_t Deferred = ~std::uint64_t{0};
    // Zero for a row without entries; zeroed on the pool.
    MiVector<std::uint64_t> entry_counts;
    ResizeOnHugePages(entry_counts, R);
    ParallelFor<std::uint64_t>(0, R, StandardChunkCount(R), [&](std::uint64_t first, std::uint64_t last) {
        std::fill(entry_counts.data() + first, entry_counts.data() + last, std::uint64_t{0});
    });
    // The entries' columns are ids; a table over the columns goes by code.
    auto same_id = [](IndexType id) { return id; };
    auto code_of = [&](IndexType id) { return compressed ? column_set.Rank(id) : std::uint64_t{id}; };
    auto column_id = [&](std::uint64_t code) { return compressed ? column_list[code] : static_cast<IndexType>(code); };
    std::atomic<std::uint64_t> next_bucket{0};
    const std::uint64_t workers = std::min(e, buckets);
    // By column range of the no-variable row: the entries it keeps, at the start of its range.
    std::vector<std::uint64_t> range_kept(column_buckets, 0);
    bool constant_kept = false;
    ParallelFor<std::uint64_t>(0, workers, workers, [&](std::uint64_t, std::uint64_t) {
        std::vector<std::uint64_t> offsets;
        std::vector<double> bucket_values;
        std::vector<double> accumulator;
        std::optional<LevelBitset> present;
        std::vector<double> range_sums;
        std::optional<LevelBitset> range_present;
        for (;;) {
            const std::uint64_t claim = next_bucket.fetch_add(1, std::memory_order_relaxed);
            if (claim >= buckets) break;
            const std::uint64_t b = direct ? claim : claim == 0 ? constant_bucket : claim - 1;
            if (b == constant_bucket && !direct) {
                // The constant: its values added in input order from 0.0, as a range sums a column.
                const std::uint64_t begin = bucket_starts[b];
                const std::uint64_t end = bucket_starts[b + 1];
                double sum = 0.0;
                for (std::uint64_t k = begin; k < end; ++k) sum += values[k];
                constant_kept = end > begin && !IsZeroCoefficient(sum);
                if (constant_kept) {
                    columns[begin] = V;
                    values[begin] = sum;
                }
                continue;
            }
            if (b >= row_buckets) {
                // A range of the no-variable row: staged where the row's entries end up.
                const std::uint64_t begin = bucket_starts[b];
                const std::uint64_t end = bucket_starts[b + 1];
                std::uint64_t write = begin;
                if (const std::optional<std::uint64_t> kept =
                        SumShortRow(columns + begin, values + begin, end - begin, same_id)) {
                    write += *kept;
                } else {
                    if (!range_present) {
                        range_sums.assign(column_width, 0.0);
                        range_present.emplace(column_width);
                    }
                    // Over the range's ids.
                    const std::uint64_t base = (b - row_buckets) << column_id_shift;
                    for (std::uint64_t k = begin; k < end; ++k) {
                        range_present->Set(columns[k] - base);
                        range_sums[columns[k] - base] += values[k];
                    }
                    range_present->ListAndClear([&](std::uint64_t c) {
                        const double x = range_sums[c];
                        range_sums[c] = 0.0;
                        if (IsZeroCoefficient(x)) return;
                        columns[write] = static_cast<IndexType>(base + c);
                        values[write++] = x;
                    });
                }
                range_kept[b - row_buckets] = write - begin;
                continue;
            }
            const std::uint64_t first_row = first_row_of(b);
            const std::uint64_t rows = (b + 1 == row_buckets ? real_rows : first_row_of(b + 1)) - first_row;
            const std::uint64_t begin = direct ? 0 : bucket_starts[b];
            const std::uint64_t end = direct ? 0 : bucket_starts[b + 1];
            if (!direct) {
                // Counted by id within the bucket: the ids with terms, in order, are the bucket's
                // ranked rows (in dense mode every id is), each of which gets its first place.
                const std::uint64_t first_id = b << id_shift;
                const std::uint64_t ids = std::min<std::uint64_t>(V, (b + 1) << id_shift) - first_id;
                offsets.assign(ids, 0);
                // Rows met in order (a chain, the rows of a matrix) stand in their places already.
                bool in_order = true;
                std::uint64_t previous = 0;
                for (std::uint64_t k = begin; k < end; ++k) {
                    const std::uint64_t row = staged_keys[k] >> 32;
                    ++offsets[row - first_id];
                    in_order = in_order && row >= previous;
                    previous = row;
                }
                std::uint64_t placed = begin;
                for (std::uint64_t r = 0, i = first_row; r < ids; ++r) {
                    const std::uint64_t count = offsets[r];
                    offsets[r] = placed;
                    if (count == 0 && compressed) continue;
                    form.row_offsets[i++] = placed;
                    placed += count;
                }
                if (in_order) {
                    for (std::uint64_t k = begin; k < end; ++k) columns[k] = static_cast<IndexType>(staged_keys[k]);
                } else {
                    // The values move within the bucket's own places: read from a copy.
                    bucket_values.assign(values + begin, values + end);
                    for (std::uint64_t k = begin; k < end; ++k) {
                        const std::uint64_t position = offsets[(staged_keys[k] >> 32) - first_id]++;
                        columns[position] = static_cast<IndexType>(staged_keys[k]);
                        values[position] = bucket_values[k - begin];
                    }
                }
            }
            for (std::uint64_t r = 0; r < rows; ++r) {
                const std::uint64_t i = first_row + r;
                const std::uint64_t row_begin = form.row_offsets[i];
                // A staged bucket's last row ends with the bucket (the next bucket's first offset
                // may not be written yet).
                const std::uint64_t row_end = direct || r + 1 < rows ? form.row_offsets[i + 1] : end;
                if (row_begin == row_end) continue;
                std::uint64_t write = row_begin;
                if (const std::optional<std::uint64_t> kept =
                        SumShortRow(columns + row_begin, values + row_begin, row_end - row_begin, same_id)) {
                    write += *kept;
                } else if (row_end - row_begin < LongRow) {
                    if (!present) {
                        accumulator.assign(Q, 0.0);
                        present.emplace(Q);
                    }
                    for (std::uint64_t k = row_begin; k < row_end; ++k) {
                        const std::uint64_t code = code_of(columns[k]);
                        present->Set(code);
                        accumulator[code] += values[k];
                    }
                    present->ListAndClear([&](std::uint64_t c) {
                        const double x = accumulator[c];
                        accumulator[c] = 0.0;
                        if (IsZeroCoefficient(x)) return;
                        columns[write] = column_id(c);
                        values[write++] = x;
                    });
                } else {
                    entry_counts[i] = Deferred;
                    continue;
                }
                entry_counts[i] = write - row_begin;
            }
        }
    });

    if (!direct) {
        // The no-variable row's ranges joined.
        const std::uint64_t row_begin = bucket_starts[row_buckets];
        form.row_offsets[real_rows] = row_begin;
        std::uint64_t write = row_begin;
        for (std::uint64_t g = 0; g < column_buckets; ++g) {
            const std::uint64_t from = bucket_starts[row_buckets + g];
            if (from != write && range_kept[g] != 0) {
                std::memmove(columns + write, columns + from, range_kept[g] * sizeof(IndexType));
                std::memmove(values + write, values + from, range_kept[g] * sizeof(double));
            }
            write += range_kept[g];
        }
        if (constant_kept) {
            columns[write] = V;
            values[write++] = values[bucket_starts[constant_bucket]];
        }
        entry_counts[real_rows] = write - row_begin;
    }

    // Column pass for the longest rows (a dense row, or the linear row of terms that went straight
    // to their rows): the row's entries are grouped by column range in input order, into the
    // staging arrays (free by now, or made for the row), and the ranges are summed in parallel in
    // small tables, then moved together.
    // Each worker slot keeps its table from row to row (left zero after every range), so the
    // tables cost no more than one pass over the columns.
    std::vector<std::vector<double>> range_tables(e);
    std::vector<std::optional<LevelBitset>> range_sets(e);
    MiVector<double> deferred_values;
    for (std::uint64_t i = 0; i < R; ++i) {
        if (entry_counts[i] != Deferred) continue;
        const std::uint64_t row_begin = form.row_offsets[i];
        const std::uint64_t length = form.row_offsets[i + 1] - row_begin;
        const std::uint64_t column_wanted = std::clamp<std::uint64_t>(length / 4096, 1, 1024);
        const int column_shift = std::bit_width(CeilDiv(Q, column_wanted) - 1);
        const std::uint64_t width = std::uint64_t{1} << column_shift;
        const std::uint64_t ranges = CeilDiv(Q, width);
        if (direct) staged_keys.resize(length);
        // The staged values hold the form's values: the row's are grouped apart.
        deferred_values.resize(length);
        std::uint64_t* range_keys = staged_keys.data() + (direct ? 0 : row_begin);
        double* range_values = deferred_values.data();
        const std::vector<std::uint64_t> range_starts = PartitionStable(
            length, ranges, StandardChunkCount(length),
            [&](std::uint64_t first, std::uint64_t last, auto&& f) {
                for (std::uint64_t k = row_begin + first; k < row_begin + last; ++k) f(code_of(columns[k]), values[k]);
            },
            [&](std::uint64_t column) { return std::pair(column >> column_shift, column); },
            [&](std::uint64_t position, std::uint64_t column, double value) {
                range_keys[position] = column;
                range_values[position] = value;
            });
        std::vector<std::uint64_t> range_counts(ranges, 0);
        std::atomic<std::uint64_t> next_range{0};
        const std::uint64_t range_workers = std::min({StandardChunkCount(length), ranges, e});
        ParallelFor<std::uint64_t>(0, range_workers, range_workers, [&](std::uint64_t slot, std::uint64_t) {
            std::vector<double>& accumulator = range_tables[slot];
            if (accumulator.size() < width) {
                accumulator.assign(width, 0.0);
                range_sets[slot].emplace(width);
            }
            LevelBitset& present = *range_sets[slot];
            for (;;) {
                const std::uint64_t g = next_range.fetch_add(1, std::memory_order_relaxed);
                if (g >= ranges) break;
                const std::uint64_t base = g << column_shift;
                for (std::uint64_t k = range_starts[g]; k < range_starts[g + 1]; ++k) {
                    const std::uint64_t c = range_keys[k] - base;
                    present.Set(c);
                    accumulator[c] += range_values[k];
                }
                std::uint64_t write = row_begin + range_starts[g];
                present.ListAndClear([&](std::uint64_t c) {
                    const double x = accumulator[c];
                    accumulator[c] = 0.0;
                    if (IsZeroCoefficient(x)) return;
                    columns[write] = column_id(base + c);
                    values[write++] = x;
                });
                range_counts[g] = write - row_begin - range_starts[g];
            }
        });
        std::uint64_t write = row_begin;
        for (std::uint64_t g = 0; g < ranges; ++g) {
            const std::uint64_t from = row_begin + range_starts[g];
            if (from != write && range_counts[g] != 0) {
                std::memmove(columns + write, columns + from, range_counts[g] * sizeof(IndexType));
                std::memmove(values + write, values + from, range_counts[g] * sizeof(double));
            }
            write += range_counts[g];
        }
        entry_counts[i] = write - row_begin;
    }
    staged_keys = {};
    deferred_values = {};
    if (!direct) form.values = std::move(staged_values);

    CompactRows(form, entry_counts);
    return form;
}

// The sums of one row while its columns lie in a narrow window: sums[c - first] for the columns
// [first, first + sums.size()), a column without terms holding 0.0. A sum that starts from 0.0
// and adds its values in input order never comes out -0.0, so a slot of 0.0 stands for a key
// without terms or with a sum of zero, and the zero rule drops both alike. `keys` is Hashed once
// the row's keys live in its class's table instead (for good).
struct RowWindow {
    static constexpr std::uint32_t Hashed = ~std::uint32_t{0};

    IndexType first = 0;
    std::uint32_t keys = 0;
    MiPodVector<double> sums;
};

struct QuadTermSum::Tables {
    std::vector<boost::unordered_flat_map<std::uint64_t, double>> sums;
    // Per row below the variable count, once the terms are as many as the rows (before that a
    // table by row would cost more than the terms): its window, or the mark that its class's
    // table holds it. Each row belongs to one class, so a class's task alone writes its rows.
    std::vector<RowWindow> windows;
    // Per block of a call, its terms grouped by range (kept from call to call, and sized on the
    // calling thread, so that their memory is reused).
    std::vector<std::vector<std::uint64_t>> starts;
    std::vector<MiPodVector<std::uint64_t>> keys;
    std::vector<MiPodVector<double>> values;
};

namespace {

// The entries of one source row with its input's no_variable read as V.
struct SourceRow {
    const IndexType* columns;
    const double* values;
    std::uint64_t length;
    IndexType own_no_variable;

    IndexType Column(std::uint64_t k, IndexType V) const noexcept {
        return columns[k] == own_no_variable ? V : columns[k];
    }
};

// Merges two sorted rows; emit(column, value) receives, in column order, each column of one row
// alone as it is, and each column of both as a's value plus b's unless that falls into the zero band.
template <class Emit>
void MergeTwoRows(const SourceRow& a, const SourceRow& b, IndexType V, Emit& emit) {
    std::uint64_t i = 0;
    std::uint64_t j = 0;
    while (i < a.length && j < b.length) {
        const IndexType x = a.Column(i, V);
        const IndexType y = b.Column(j, V);
        if (x < y) {
            emit(x, a.values[i++]);
        } else if (y < x) {
            emit(y, b.values[j++]);
        } else {
            const double s = a.values[i++] + b.values[j++];
            if (!IsZeroCoefficient(s)) emit(x, s);
        }
    }
    for (; i < a.length; ++i) emit(a.Column(i, V), a.values[i]);
    for (; j < b.length; ++j) emit(b.Column(j, V), b.values[j]);
}

// A window at most this wide stays one, however few of its columns have terms; a wider one while
// at least a quarter of its columns have terms (8 bytes a column against about 32 a key in a table).
constexpr std::uint64_t NarrowRowWidth = 64;

// Adds `value` to the key (row, column) of a row summed in a window, widening the window to take
// the column, or moving the row into `table` when the window would be too wide for its keys.
void AddToWindow(RowWindow& window, IndexType row, IndexType column, double value,
                 boost::unordered_flat_map<std::uint64_t, double>& table) {
    auto& sums = window.sums;
    const std::uint64_t width = sums.size();
    if (column - std::uint64_t{window.first} < width) [[likely]] {
        sums[column - window.first] += value;
        return;
    }
    const IndexType low = width == 0 ? column : std::min(window.first, column);
    const IndexType high = width == 0 ? column : std::max<IndexType>(window.first + (width - 1), column);
    const std::uint64_t wanted = std::uint64_t{high} - low + 1;
    // The keys are counted only when the window needs more room, so a row that widens one
    // column at a time costs no count per column.
    if (wanted > sums.capacity() && wanted > NarrowRowWidth) {
        window.keys = static_cast<std::uint32_t>(
            std::count_if(sums.begin(), sums.end(), [](double x) { return x != 0.0; }));
        if (wanted > 4 * (std::uint64_t{window.keys} + 1)) {
            for (std::uint64_t k = 0; k < width; ++k)
                if (sums[k] != 0.0) table.emplace(PackKey(row, window.first + static_cast<IndexType>(k)), sums[k]);
            MiPodVector<double>().swap(sums);
            window.keys = RowWindow::Hashed;
            table[PackKey(row, column)] += value;
            return;
        }
    }
    if (wanted > sums.capacity()) sums.reserve(std::max<std::uint64_t>({wanted, sums.capacity() * 3 / 2, 8}));
    const std::uint64_t shift = width == 0 ? 0 : window.first - low;
    sums.resize(wanted);
    if (shift != 0) {
        std::memmove(sums.data() + shift, sums.data(), width * sizeof(double));
        std::fill_n(sums.data(), shift, 0.0);
    }
    std::fill(sums.data() + shift + width, sums.end(), 0.0);
    window.first = low;
    sums[column - low] += value;
}

}  // namespace

QuadTermSum::QuadTermSum(IndexType variable_count)
    : variable_count_(variable_count), tables_(std::make_unique<Tables>()) {
    tables_->sums.resize(2 * Ranges);
}

QuadTermSum::~QuadTermSum() = default;

std::size_t QuadTermSum::RangeOf(std::uint64_t key) const noexcept {
    const std::uint64_t row = key >> 32;
    if (row < variable_count_) return static_cast<std::size_t>(row & (Ranges - 1));
    return static_cast<std::size_t>(Ranges + (key & (Ranges - 1)));
}

void QuadTermSum::Add(std::span<const QuadTermBlock> blocks) {
    const std::size_t ranges = tables_->sums.size();
    auto& starts = tables_->starts;
    auto& keys = tables_->keys;
    auto& values = tables_->values;
    auto& windows = tables_->windows;
    std::uint64_t incoming = 0;
    for (const QuadTermBlock& block : blocks) incoming += block.keys.size();
    if (windows.empty() && variable_count_ > 0 && count_ + incoming >= variable_count_) {
        // The rows that the tables hold already stay there.
        windows.resize(variable_count_);
        for (std::size_t r = 0; r < Ranges; ++r)
            for (const auto& [key, sum] : tables_->sums[r]) windows[key >> 32].keys = RowWindow::Hashed;
    }
    if (starts.size() < blocks.size()) {
        starts.resize(blocks.size());
        keys.resize(blocks.size());
        values.resize(blocks.size());
    }
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        starts[b].assign(ranges + 1, 0);
        keys[b].resize(blocks[b].keys.size());
        values[b].resize(blocks[b].keys.size());
    }
    ParallelFor<std::size_t>(0, blocks.size(), blocks.size(), [&](std::size_t first, std::size_t last) {
        for (std::size_t b = first; b < last; ++b) {
            const QuadTermBlock& block = blocks[b];
            std::vector<std::uint64_t>& offsets = starts[b];
            for (const std::uint64_t key : block.keys) ++offsets[RangeOf(key) + 1];
            for (std::size_t r = 0; r < ranges; ++r) offsets[r + 1] += offsets[r];
            std::vector<std::uint64_t> cursors(offsets.begin(), offsets.end() - 1);
            for (std::size_t k = 0; k < block.keys.size(); ++k) {
                const std::uint64_t position = cursors[RangeOf(block.keys[k])]++;
                keys[b][position] = block.keys[k];
                values[b][position] = block.values[k];
            }
        }
    });
    ParallelFor<std::size_t>(0, ranges, ranges, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            auto& sums = tables_->sums[r];
            const bool by_row = r < Ranges && !windows.empty();
            for (std::size_t b = 0; b < blocks.size(); ++b) {
                for (std::uint64_t k = starts[b][r]; k < starts[b][r + 1]; ++k) {
                    const std::uint64_t key = keys[b][k];
                    const auto row = static_cast<IndexType>(key >> 32);
                    if (by_row && windows[row].keys != RowWindow::Hashed) {
                        AddToWindow(windows[row], row, static_cast<IndexType>(key), values[b][k], sums);
                    } else {
                        sums[key] += values[b][k];
                    }
                }
            }
        }
    });
    count_ += incoming;
}

QuadCsr QuadTermSum::Build(const QuadCsr* earlier) {
    assert(earlier == nullptr || !earlier->constant_first);
    const IndexType V = variable_count_;
    const std::size_t ranges = tables_->sums.size();
    auto& windows = tables_->windows;
    tables_->keys = {};
    tables_->values = {};
    // Each range's kept sums in key order: its rows ascend, each row's columns ascend; with the
    // kept sums of its rows' windows counted.
    std::vector<std::vector<std::pair<std::uint64_t, double>>> entries(ranges);
    std::vector<std::uint64_t> window_sums(ranges, 0);
    ParallelFor<std::size_t>(0, ranges, ranges, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            auto& sums = tables_->sums[r];
            entries[r].reserve(sums.size());
            for (const auto& [key, sum] : sums)
                if (!IsZeroCoefficient(sum)) entries[r].emplace_back(key, sum);
            sums = {};
            std::sort(entries[r].begin(), entries[r].end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            if (r >= Ranges) continue;
            for (std::size_t row = r; row < windows.size(); row += Ranges)
                for (const double x : windows[row].sums) window_sums[r] += !IsZeroCoefficient(x);
        }
    });
    std::uint64_t total = earlier ? earlier->size() : 0;
    for (const auto& range : entries) total += range.size();
    for (const std::uint64_t count : window_sums) total += count;
    QuadCsr form;
    form.no_variable = V;
    form.column_variables.reserve(total);
    form.values.reserve(total);
    // One row of the sums (columns ascending) into the form, merged with the earlier form's row
    // of the same id by the merge that MergeQuadCsrMany gives two rows: a column of both adds the
    // earlier value and the sum once, and leaves when that falls into the zero band.
    std::vector<IndexType> row_columns;
    std::vector<double> row_values;
    std::size_t earlier_row = 0;
    auto emit = [&](IndexType column, double value) {
        form.column_variables.push_back(column);
        form.values.push_back(value);
    };
    auto put_row = [&](IndexType row) {
        const std::uint64_t start = form.values.size();
        const SourceRow sums{row_columns.data(), row_values.data(), row_columns.size(), V};
        SourceRow before{nullptr, nullptr, 0, V};
        if (earlier && earlier_row < earlier->row_variables.size()) {
            const IndexType own = earlier->row_variables[earlier_row];
            if ((own == earlier->no_variable ? V : own) == row) {
                const std::uint64_t begin = earlier->row_offsets[earlier_row];
                before = SourceRow{earlier->column_variables.data() + begin, earlier->values.data() + begin,
                                   earlier->row_offsets[earlier_row + 1] - begin, earlier->no_variable};
                ++earlier_row;
            }
        }
        MergeTwoRows(before, sums, V, emit);
        row_columns.clear();
        row_values.clear();
        if (form.values.size() == start && row != V) return;
        form.row_variables.push_back(row);
        form.row_offsets.push_back(start);
    };
    // Row by row in id order, each from its window (let go of once read) or the front of its
    // range; then the no-variable row, column by column, which comes last with or without entries.
    std::vector<std::size_t> cursors(ranges, 0);
    auto take = [&](std::size_t r, auto&& belongs) {
        const auto& range = entries[r];
        std::size_t& k = cursors[r];
        for (; k < range.size() && belongs(range[k].first); ++k) {
            row_columns.push_back(static_cast<IndexType>(range[k].first));
            row_values.push_back(range[k].second);
        }
    };
    for (IndexType row = 0; row < V; ++row) {
        if (row < windows.size() && windows[row].keys != RowWindow::Hashed) {
            RowWindow& window = windows[row];
            for (std::uint64_t k = 0; k < window.sums.size(); ++k) {
                if (IsZeroCoefficient(window.sums[k])) continue;
                row_columns.push_back(window.first + static_cast<IndexType>(k));
                row_values.push_back(window.sums[k]);
            }
            MiPodVector<double>().swap(window.sums);
        } else {
            take(row & (Ranges - 1), [&](std::uint64_t key) { return (key >> 32) == row; });
        }
        put_row(row);
    }
    std::vector<RowWindow>().swap(windows);
    for (std::uint64_t column = 0; column <= V; ++column)
        take(Ranges + (column & (Ranges - 1)), [&](std::uint64_t key) { return (key & 0xffffffffULL) == column; });
    put_row(V);
    form.row_offsets.push_back(form.values.size());
    return form;
}

namespace {

// Merges k >= 2 sorted source rows; emit(column, value) receives the sums that are non-zero, in
// column order. The counting and writing passes both run it, so they agree exactly.
class RowMerger {
public:
    template <class Emit>
    void Merge(std::span<const SourceRow> sources, IndexType V, Emit&& emit) {
        if (sources.size() == 2) {
            MergeTwoRows(sources[0], sources[1], V, emit);
        } else if (sources.size() >= DenseMinSources && EntryCount(sources) * DenseEntriesPerId >= V) {
            MergeDense(sources, V, emit);
        } else {
            MergeScan(sources, V, emit);
        }
    }

private:
    // A row of many sources with entries for a good share of the ids (the no-variable row, where
    // every summand's linear terms meet) is summed in a table over all ids instead of a heap.
    static constexpr std::uint64_t DenseMinSources = 16;
    static constexpr std::uint64_t DenseEntriesPerId = 16;

    static std::uint64_t EntryCount(std::span<const SourceRow> sources) noexcept {
        std::uint64_t count = 0;
        for (const SourceRow& row : sources) count += row.length;
        return count;
    }

    // Each column's values are added in source order from 0.0, as the scan and the heap add them
    // (a source row holds a column once), so the sums are the same to the bit.
    template <class Emit>
    void MergeDense(std::span<const SourceRow> sources, IndexType V, Emit& emit) {
        if (sums_.size() != std::uint64_t{V} + 1) {
            sums_.assign(std::uint64_t{V} + 1, 0.0);
            present_.emplace(std::uint64_t{V} + 1);
        }
        for (const SourceRow& row : sources) {
            for (std::uint64_t i = 0; i < row.length; ++i) {
                const IndexType column = row.Column(i, V);
                present_->Set(column);
                sums_[column] += row.values[i];
            }
        }
        present_->ListAndClear([&](std::uint64_t column) {
            const double sum = sums_[column];
            sums_[column] = 0.0;
            if (!IsZeroCoefficient(sum)) emit(static_cast<IndexType>(column), sum);
        });
    }

    // Scans for the smallest current column; switches to a heap once the scan has done more
    // comparisons than a heap would.
    template <class Emit>
    void MergeScan(std::span<const SourceRow> sources, IndexType V, Emit& emit) {
        const std::uint64_t k = sources.size();
        positions_.assign(k, 0);
        const std::uint64_t w = 2 * static_cast<std::uint64_t>(std::bit_width(k));
        std::uint64_t consumed = 0;
        std::uint64_t handled = 0;
        std::uint64_t checkpoint = 32;
        for (;;) {
            IndexType m = 0;
            bool any = false;
            for (std::uint64_t s = 0; s < k; ++s) {
                if (positions_[s] >= sources[s].length) continue;
                const IndexType c = sources[s].Column(positions_[s], V);
                if (!any || c < m) {
                    m = c;
                    any = true;
                }
            }
            if (!any) return;
            double sum = 0.0;
            for (std::uint64_t s = 0; s < k; ++s) {
                if (positions_[s] < sources[s].length && sources[s].Column(positions_[s], V) == m) {
                    sum += sources[s].values[positions_[s]];
                    ++positions_[s];
                    ++consumed;
                }
            }
            if (!IsZeroCoefficient(sum)) emit(m, sum);
            ++handled;
            if (w < k && handled == checkpoint) {
                if (consumed * w < k * handled) {
                    MergeHeap(sources, V, emit);
                    return;
                }
                checkpoint *= 2;
            }
        }
    }

    template <class Emit>
    void MergeHeap(std::span<const SourceRow> sources, IndexType V, Emit& emit) {
        using Item = std::pair<IndexType, std::uint64_t>;  // (column, source number)
        heap_.clear();
        for (std::uint64_t s = 0; s < sources.size(); ++s)
            if (positions_[s] < sources[s].length) heap_.emplace_back(sources[s].Column(positions_[s], V), s);
        auto greater = std::greater<Item>();
        std::make_heap(heap_.begin(), heap_.end(), greater);
        while (!heap_.empty()) {
            const IndexType m = heap_.front().first;
            double sum = 0.0;
            while (!heap_.empty() && heap_.front().first == m) {
                std::pop_heap(heap_.begin(), heap_.end(), greater);
                const std::uint64_t s = heap_.back().second;
                heap_.pop_back();
                sum += sources[s].values[positions_[s]];
                if (++positions_[s] < sources[s].length) {
                    heap_.emplace_back(sources[s].Column(positions_[s], V), s);
                    std::push_heap(heap_.begin(), heap_.end(), greater);
                }
            }
            if (!IsZeroCoefficient(sum)) emit(m, sum);
        }
    }

    std::vector<std::uint64_t> positions_;
    std::vector<std::pair<IndexType, std::uint64_t>> heap_;
    // MergeDense's table over the ids and its set of touched columns, made on first use; both
    // are left cleared after each row.
    std::vector<double> sums_;
    std::optional<LevelBitset> present_;
};

}  // namespace

QuadCsr MergeQuadCsrMany(std::span<const QuadCsr* const> forms, IndexType variable_count) {
    const IndexType V = variable_count;
    IdRankSet row_set = IdRankSet::Bits(V);
    std::uint64_t n = 0;
    for (const QuadCsr* input : forms) {
        // Rows merge by column: a constant first in its row would merge out of place.
        assert(!input->constant_first);
        for (const IndexType r : input->row_variables) row_set.Add(r == input->no_variable ? V : r);
        n += input->size();
    }
    row_set.Finish();
    const std::uint64_t R = row_set.Count();

    QuadCsr form;
    form.no_variable = V;
    row_set.Members(form.row_variables);

    // For each merged row, its source rows in input order.
    std::vector<std::uint64_t> source_offsets(R + 1, 0);
    for (const QuadCsr* input : forms)
        for (const IndexType r : input->row_variables) ++source_offsets[row_set.Rank(r == input->no_variable ? V : r) + 1];
    for (std::uint64_t i = 0; i < R; ++i) source_offsets[i + 1] += source_offsets[i];
    std::vector<SourceRow> sources(source_offsets[R]);
    {
        std::vector<std::uint64_t> fill(source_offsets.begin(), source_offsets.end() - 1);
        for (const QuadCsr* input : forms) {
            for (std::size_t i = 0; i < input->row_variables.size(); ++i) {
                const IndexType r = input->row_variables[i];
                const std::uint64_t begin = input->row_offsets[i];
                sources[fill[row_set.Rank(r == input->no_variable ? V : r)]++] =
                    SourceRow{input->column_variables.data() + begin, input->values.data() + begin,
                              input->row_offsets[i + 1] - begin, input->no_variable};
            }
        }
    }
    auto sources_of = [&](std::uint64_t k) {
        return std::span<const SourceRow>(sources.data() + source_offsets[k], source_offsets[k + 1] - source_offsets[k]);
    };

    const std::uint64_t threads = UsableThreads();
    const std::uint64_t u =
        (threads < 2 || n < 4097 || n / WorkPerChunk == 1) ? 1 : 4 * std::min<std::uint64_t>({threads, n / WorkPerChunk, 16});
    const auto rows32 = static_cast<std::uint32_t>(R);

    form.row_offsets.assign(R + 1, 0);
    ParallelFor<std::uint32_t>(0, rows32, u, [&](std::uint32_t begin, std::uint32_t end) {
        RowMerger merger;
        for (std::uint32_t k = begin; k < end; ++k) {
            const auto rows = sources_of(k);
            std::uint64_t count = 0;
            if (rows.size() == 1) {
                count = rows[0].length;
            } else {
                merger.Merge(rows, V, [&](IndexType, double) { ++count; });
            }
            form.row_offsets[k + 1] = count;
        }
    });
    for (std::uint64_t i = 0; i < R; ++i) form.row_offsets[i + 1] += form.row_offsets[i];
    const std::uint64_t D = form.row_offsets[R];

    form.column_variables.resize(D);
    form.values.resize(D);
    ParallelFor<std::uint32_t>(0, rows32, u, [&](std::uint32_t begin, std::uint32_t end) {
        RowMerger merger;
        for (std::uint32_t k = begin; k < end; ++k) {
            const auto rows = sources_of(k);
            std::uint64_t write = form.row_offsets[k];
            if (rows.size() == 1) {
                for (std::uint64_t i = 0; i < rows[0].length; ++i) {
                    form.column_variables[write] = rows[0].Column(i, V);
                    form.values[write++] = rows[0].values[i];
                }
            } else {
                merger.Merge(rows, V, [&](IndexType column, double value) {
                    form.column_variables[write] = column;
                    form.values[write++] = value;
                });
            }
        }
    });

    std::vector<std::uint64_t> entry_counts(R);
    for (std::uint64_t i = 0; i < R; ++i) entry_counts[i] = form.row_offsets[i + 1] - form.row_offsets[i];
    CompactRows(form, entry_counts);
    return form;
}

namespace {
template <class Transform>
std::shared_ptr<const QuadCsr> TransformValues(const QuadCsr& form, Transform&& transform) {
    MiVector<double> values(form.values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        values[k] = transform(form.values[k]);
        if (IsZeroCoefficient(values[k])) return nullptr;
    }
    auto copy = std::make_shared<QuadCsr>();
    copy->row_variables = form.row_variables;
    copy->row_offsets = form.row_offsets;
    copy->column_variables = form.column_variables;
    copy->values = std::move(values);
    copy->no_variable = form.no_variable;
    copy->in_term_order = form.in_term_order;
    copy->constant_first = form.constant_first;
    copy->low_degree_sums = form.low_degree_sums;
    return copy;
}
}  // namespace

std::shared_ptr<const QuadCsr> ScaleQuadCsr(const QuadCsr& form, double factor) {
    return TransformValues(form, [factor](double x) { return x * factor; });
}
std::shared_ptr<const QuadCsr> DivideQuadCsr(const QuadCsr& form, double divisor) {
    return TransformValues(form, [divisor](double x) { return x / divisor; });
}
std::shared_ptr<const QuadCsr> NegateQuadCsr(const QuadCsr& form) {
    // A stored value within the zero band (never made by the producers) refuses the copy too.
    return TransformValues(form, [](double x) { return -x; });
}

}  // namespace libvek::detail

namespace libvek {

bool Poly::AddSparseForm(const Poly& other) {
    if (!other.sparse_form) return false;
    if (other.sparse_form->size() == 0) return true;
    // A form that stands for a term map adds as the map would: through the terms, in order.
    const bool in_term_order = other.sparse_form->in_term_order || (sparse_form && sparse_form->in_term_order);
    if (in_term_order && size() != 0) return false;
    if (sparse_form && sparse_form->size() != 0) {
        const detail::QuadCsr* inputs[2] = {sparse_form.get(), other.sparse_form.get()};
        const IndexType V = std::max(sparse_form->no_variable, other.sparse_form->no_variable);
        auto merged = std::make_shared<const detail::QuadCsr>(detail::MergeQuadCsrMany(inputs, V));
        sparse_form = std::move(merged);
        return true;
    }
    if (sparse_form || terms.empty()) {
        sparse_form = other.sparse_form;
        return true;
    }
    return false;
}

bool Poly::AddLowDegreeToSparseForm(const Term* entries, std::size_t count) {
    // Each sum copies the form: a loop of small sums leaves it after a few, as it always did.
    constexpr std::uint8_t MaxLowDegreeSums = 4;
    if (!sparse_form) return false;
    const detail::QuadCsr& form = *sparse_form;
    // A form that already stands for a term map of a sum like this one is summed again; another
    // (a short linear left side held compactly) keeps to its map.
    if ((form.in_term_order && form.low_degree_sums == 0) || form.low_degree_sums >= MaxLowDegreeSums) return false;
    const IndexType V = form.no_variable;
    const std::size_t last_row = form.row_variables.size() - 1;
    const std::uint64_t row_begin = form.row_offsets[last_row];
    const std::uint64_t row_end = form.row_offsets[last_row + 1];
    const IndexType* columns = form.column_variables.data();
    const std::uint64_t constant_entry = form.ConstantEntry();
    const bool has_constant = constant_entry < form.size();
    const std::uint64_t linear_begin = form.LinearBegin();
    const std::uint64_t linear_end = form.LinearEnd();
    // The position of a linear key of the form's own, or row_end for an id above them all; nothing
    // for an id between them, which the merge would append out of the form's order. A cursor
    // gallops forward from the key found before, so that a source of ascending ids (as a sum's
    // usually are) is merged with the form's keys in one pass over both; an id below the one before
    // starts it again from the row's first key.
    std::uint64_t cursor = linear_begin;
    const auto position_of = [&](IndexType id) -> std::optional<std::uint64_t> {
        if (linear_end == linear_begin || id > columns[linear_end - 1]) return row_end;
        if (cursor > linear_begin && columns[cursor - 1] >= id) cursor = linear_begin;
        // [from, to) holds the first key at or above id: every key before `from` is below it, the
        // key before `to` is not.
        std::uint64_t from = cursor;
        std::uint64_t step = 1;
        for (; columns[std::min(from + step, linear_end) - 1] < id; step *= 2) from += step;
        const std::uint64_t to = std::min(from + step, linear_end);
        const auto at = static_cast<std::uint64_t>(std::lower_bound(columns + from, columns + to, id) - columns);
        if (columns[at] != id) return std::nullopt;
        cursor = at + 1;
        return at;
    };
    // The term map that leaving the form makes holds its entries in the form's order; the merge
    // then sums each key it has in place and appends the others in the source's order. That map
    // is in a form's order when the appended keys are linear ids ascending above the form's, and
    // the constant comes after every linear term or, in a form with products, before them all;
    // and no sum cancels (a cancelled entry takes the map's last one's place). `leads`: the
    // constant, the form's or one appended, comes before every linear term so far.
    std::uint64_t appended = 0;
    bool new_constant = false;
    bool leads = has_constant && linear_begin == linear_end;
    IndexType last_appended = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const auto& [key, c] = entries[k];
        if (detail::IsZeroCoefficient(c)) continue;
        if (key.size() > 1) return false;
        if (key.empty()) {
            if (has_constant) {
                if (detail::IsZeroCoefficient(form.values[constant_entry] + c)) return false;
            } else {
                new_constant = true;
                leads = linear_begin == linear_end && appended == 0;
            }
            continue;
        }
        const IndexType id = key[0];
        if (id >= V) return false;
        const auto position = position_of(id);
        if (!position) return false;
        if (*position != row_end) {
            if (detail::IsZeroCoefficient(form.values[*position] + c)) return false;
            continue;
        }
        if (appended != 0 && id <= last_appended) return false;
        if ((has_constant || new_constant) && !(form.constant_first || (leads && last_row != 0))) return false;
        last_appended = id;
        ++appended;
    }
    const bool any_constant = has_constant || new_constant;
    const bool constant_first = form.constant_first || (any_constant && leads && appended != 0);

    cursor = linear_begin;
    auto sum = std::make_shared<detail::QuadCsr>();
    const std::uint64_t extra = appended + (new_constant ? 1 : 0);
    sum->row_variables = form.row_variables;
    sum->row_offsets = form.row_offsets;
    sum->row_offsets.back() += extra;
    sum->column_variables.reserve(form.size() + extra);
    sum->values.reserve(form.size() + extra);
    sum->column_variables.assign(columns, columns + row_begin);
    sum->values.assign(form.values.begin(), form.values.begin() + static_cast<std::ptrdiff_t>(row_begin));
    double constant = 0.0;
    if (any_constant) {
        constant = has_constant ? form.values[constant_entry] : 0.0;
        bool first = !has_constant;
        for (std::size_t k = 0; k < count; ++k) {
            const auto& [key, c] = entries[k];
            if (!key.empty() || detail::IsZeroCoefficient(c)) continue;
            // A new constant is the source's value itself, as the map appends it.
            constant = first ? c : constant + c;
            first = false;
        }
    }
    if (constant_first) {
        sum->column_variables.push_back(V);
        sum->values.push_back(constant);
    }
    // The form's own linear terms sit in the sum from `linear_at` on.
    const std::uint64_t linear_at = sum->values.size();
    sum->column_variables.insert(sum->column_variables.end(), columns + linear_begin, columns + linear_end);
    sum->values.insert(sum->values.end(), form.values.begin() + static_cast<std::ptrdiff_t>(linear_begin),
                       form.values.begin() + static_cast<std::ptrdiff_t>(linear_end));
    for (std::size_t k = 0; k < count; ++k) {
        const auto& [key, c] = entries[k];
        if (detail::IsZeroCoefficient(c) || key.empty()) continue;
        const std::uint64_t position = *position_of(key[0]);
        if (position != row_end) {
            sum->values[linear_at + (position - linear_begin)] = form.values[position] + c;
        } else {
            sum->column_variables.push_back(key[0]);
            sum->values.push_back(c);
        }
    }
    if (any_constant && !constant_first) {
        sum->column_variables.push_back(V);
        sum->values.push_back(constant);
    }
    sum->no_variable = V;
    // The sum stands for the term map it replaces: later sums with it keep that map's order.
    sum->in_term_order = true;
    sum->constant_first = constant_first;
    sum->low_degree_sums = static_cast<std::uint8_t>(form.low_degree_sums + 1);
    sparse_form = std::move(sum);
    return true;
}

bool Poly::ScaleSparseForm(double factor) {
    if (!sparse_form) return false;
    auto scaled = detail::ScaleQuadCsr(*sparse_form, factor);
    if (!scaled) return false;
    sparse_form = std::move(scaled);
    return true;
}

bool Poly::DivideSparseForm(double divisor) {
    if (!sparse_form) return false;
    auto divided = detail::DivideQuadCsr(*sparse_form, divisor);
    if (!divided) return false;
    sparse_form = std::move(divided);
    return true;
}

bool Poly::NegateSparseForm() {
    if (!sparse_form) return false;
    auto negated = detail::NegateQuadCsr(*sparse_form);
    if (!negated) return false;
    sparse_form = std::move(negated);
    return true;
}

}  // namespace libvek
