// The images of a mapping table: user variable id -> image polynomial, in the order the images
// were made. Most images are linear (an Ising variable over its Binary partner, an encoded
// Integer variable), and a Poly each would cost four allocations and a shared allocator's
// reference count; they are kept flat instead, and a Poly is made only when one is asked for.
// The images of a type change are all factor * partner + constant with the two numbers of its
// direction: each is kept in its entry alone, the coefficients shared.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <concepts>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "libvek/model/id_index.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/runtime/mi_allocator.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "libvek/runtime/position_iterator.hpp"

namespace libvek::detail {

// Layout: `entries_` in insertion order, of three kinds:
//   - a linear entry (every term of degree at most one, no sparse form, over `allocator_`, which
//     all linear entries share) owns the range [first, first + count) of `term_ids_` and
//     `term_coefficients_`, its terms in the order the image polynomial stored them, ConstantTerm
//     standing for the constant term;
//   - a compact entry, a linear image of a variable and then the constant whose coefficients are
//     forms_[form], holds its two ids (the variable, ConstantTerm) in the entry itself;
//   - any other entry holds its Poly at side_[first].
// After them come the compact entries of `run_`, held by their rule and not written: entry
// entries_.size() + k (k < run_.count) is key run_.key + k, its variable run_.variable + k (a type
// change's images of ids met in order, over partners made in that order). Any change of an entry,
// and any append but one that continues the run, writes the run out first (never costing more
// than the entries cost written).
// The Poly made of a linear entry has the same terms, in the same order, with the same
// coefficients as the polynomial inserted. Ranges of replaced entries stay unused.
// Invariant: index_[KeyAt(k)] == k for every k < size(), and index_ has no other key; entries are
// never removed.
class ImageTable {
public:
    static constexpr IndexType ConstantTerm = std::numeric_limits<IndexType>::max();

    // The ids of a linear entry's terms, in order: where the table stores them, or the variable
    // and the constant of a compact image made by rule (whose data() is nullptr).
    class LinearIds {
    public:
        LinearIds(const IndexType* stored, std::size_t size) noexcept : stored_(stored), size_(size) {}
        explicit LinearIds(IndexType variable) noexcept : pair_{variable, ConstantTerm}, size_(2) {}
        std::size_t size() const noexcept { return size_; }
        IndexType operator[](std::size_t i) const noexcept { return stored_ != nullptr ? stored_[i] : pair_[i]; }
        const IndexType* data() const noexcept { return stored_; }

        using iterator = PositionIterator<LinearIds, IndexType>;
        iterator begin() const noexcept { return {this, 0}; }
        iterator end() const noexcept { return {this, size_}; }

    private:
        const IndexType* stored_ = nullptr;
        std::array<IndexType, 2> pair_{};
        std::size_t size_ = 0;
    };

    std::size_t size() const noexcept { return entries_.size() + run_.count; }
    bool empty() const noexcept { return size() == 0; }
    void reserve(std::size_t images, std::size_t linear_terms);

    IndexType KeyAt(std::size_t k) const noexcept { return EntryAt(k).key; }
    std::optional<std::size_t> Position(IndexType key) const {
        if (const auto k = index_.Find(key)) return *k;
        return std::nullopt;
    }
    bool Contains(IndexType key) const { return index_.Contains(key); }

    bool IsLinearAt(std::size_t k) const noexcept { return EntryAt(k).count != PolyEntry; }
    std::size_t TermCountAt(std::size_t k) const noexcept {
        const Entry entry = EntryAt(k);
        if (entry.count == PolyEntry) return side_[entry.First()].size();
        return entry.IsCompact() ? CompactTerms : entry.count;
    }
    // The terms of a linear entry.
    LinearIds LinearIdsAt(std::size_t k) const noexcept {
        if (k >= entries_.size()) return LinearIds(run_.variable + static_cast<IndexType>(k - entries_.size()));
        return IdsOf(entries_[k]);
    }
    std::span<const double> LinearCoefficientsAt(std::size_t k) const noexcept {
        const Entry entry = EntryAt(k);
        if (entry.IsCompact()) return forms_[entry.count - CompactCount];
        return {term_coefficients_.data() + entry.First(), entry.count};
    }
    // The polynomial of an entry that is not linear.
    const Poly& PolyAt(std::size_t k) const noexcept {
        assert(!IsLinearAt(k));
        return side_[entries_[k].First()];
    }
    const std::shared_ptr<VariableAllocator>& AllocatorAt(std::size_t k) const noexcept {
        return IsLinearAt(k) ? allocator_ : PolyAt(k).allocator;
    }
    // The image of entry k as a polynomial.
    Poly ImageAt(std::size_t k) const;
    // The image of `key`, if it has one.
    std::optional<Poly> Find(IndexType key) const {
        if (const auto k = Position(key)) return ImageAt(*k);
        return std::nullopt;
    }

    // Inserts unless the key is present (an existing entry stays); true when inserted. A linear
    // image over the table's allocator (or the first allocator met) is stored flat.
    bool TryEmplace(IndexType key, Poly image);
    // Inserts, or replaces the image of an existing entry in its place.
    void InsertOrAssign(IndexType key, Poly image);
    // The linear image of the terms (ids[i], coefficients[i]) over `allocator`, inserted or
    // replacing an existing image; the caller guarantees the ids are different and no coefficient
    // counts as zero. A variable and then the constant, with coefficients the table holds or has
    // room for, are kept compact.
    void InsertOrAssignLinear(IndexType key, const std::shared_ptr<VariableAllocator>& allocator,
                              std::span<const IndexType> ids, std::span<const double> coefficients);
    // Inserts entry k of `from` under `key` unless the key is present; true when inserted.
    bool TryEmplaceCopy(IndexType key, const ImageTable& from, std::size_t k);

    // For every k in order, the linear image that fill(k, ids, coefficients) writes (as
    // InsertOrAssignLinear would take them) is recorded for keys[k] (the keys all different), over
    // `allocator`; image k has begin_of(k + 1) - begin_of(k) terms (begin_of(0) == 0). The terms are
    // written on the pool; when no key is present they are appended without a replacement each.
    template <class BeginOf, class Fill>
        requires std::invocable<BeginOf&, std::size_t>
    void AppendLinearImages(std::span<const IndexType> keys, BeginOf&& begin_of,
                            const std::shared_ptr<VariableAllocator>& allocator, Fill&& fill);
    // The images variable + k and then the constant, with the coefficients given (neither zero),
    // for the keys first_key + k (none present), k < count, over `allocator`: held as a run by
    // their rule, with nothing written per image. False, with nothing changed, when the table
    // cannot keep them compact (another allocator, or no room for their coefficients).
    bool AppendCompactRun(IndexType first_key, std::size_t count, IndexType first_variable,
                          const std::shared_ptr<VariableAllocator>& allocator,
                          const std::array<double, 2>& coefficients);
    // The same with `terms_each` terms per image. Two-term images that are all a variable and then
    // the constant with the same coefficients (a type change's) are kept compact.
    template <class Fill>
    void AppendLinearImages(std::span<const IndexType> keys, std::size_t terms_each,
                            const std::shared_ptr<VariableAllocator>& allocator, Fill&& fill) {
        if (terms_each == CompactTerms && AppendCompactImages(keys, allocator, fill)) return;
        AppendLinearImages(keys, [terms_each](std::size_t k) { return k * terms_each; }, allocator,
                           std::forward<Fill>(fill));
    }

    // Ids [first, first + count) renamed to id - first; any other id has no new one.
    struct IdShift {
        IndexType first = 0;
        std::size_t count = 0;
    };
    // The entries whose keys keep(key) accepts, in order, carried into a new table over
    // `allocator`: a linear entry whose ids rename(ids, renamed) writes renamed (returning true)
    // stays linear (compact if it was), with the same coefficients; every other entry is
    // carry(image) of its polynomial. Runs on the pool. With `consume` this table's images are
    // released as they are carried (the keys stay, and still answer Contains) unless the index
    // moves to the result. With `pair_shift` the caller vouches that rename renames a variable
    // and the constant by that shift: a compact entry (most of a type change's table) is then
    // shifted in place, without the call. With `kept_below` the caller vouches that keep(key) is
    // key < *kept_below: the run's keys ascend, so its last key tells whether it is kept whole.
    template <class Keep, class Rename, class Carry>
    ImageTable Carried(const std::shared_ptr<VariableAllocator>& allocator, bool consume, Keep&& keep,
                       Rename&& rename, Carry&& carry, std::optional<IdShift> pair_shift = std::nullopt,
                       std::optional<std::uint64_t> kept_below = std::nullopt);

private:
    static constexpr std::uint32_t PolyEntry = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t CompactTerms = 2;
    // The coefficient pairs kept compact: the type change has two, and two-term images that all
    // differ (an encoding's) stay linear entries.
    static constexpr std::uint32_t MaxForms = 4;
    // The counts of compact entries, CompactCount + form; a linear entry has fewer terms.
    static constexpr std::uint32_t CompactCount = PolyEntry - MaxForms;
    struct Entry {
        IndexType key;
        std::uint32_t count;  // PolyEntry for an entry in side_, CompactCount + form for a compact one
        // A compact entry's two ids; otherwise the two halves of `first`, low first.
        std::array<IndexType, CompactTerms> place;

        static Entry Ranged(IndexType key, std::uint32_t count, std::uint64_t first) noexcept {
            return Entry{key, count, {static_cast<IndexType>(first), static_cast<IndexType>(first >> 32)}};
        }
        bool IsCompact() const noexcept { return count >= CompactCount && count != PolyEntry; }
        std::uint64_t First() const noexcept { return std::uint64_t{place[0]} | std::uint64_t{place[1]} << 32; }
    };
    static_assert(sizeof(Entry) == 16);
    // The compact entries held by their rule after entries_.
    struct CompactRun {
        IndexType key = 0;
        IndexType variable = 0;
        std::size_t count = 0;
        std::uint32_t form = 0;

        Entry At(std::size_t k) const noexcept {
            return Entry{key + static_cast<IndexType>(k), CompactCount + form,
                         {variable + static_cast<IndexType>(k), ConstantTerm}};
        }
    };

    // Entry k, written or made by the run's rule.
    Entry EntryAt(std::size_t k) const noexcept {
        return k < entries_.size() ? entries_[k] : run_.At(k - entries_.size());
    }
    LinearIds IdsOf(const Entry& entry) const noexcept {
        if (entry.IsCompact()) return LinearIds(entry.place.data(), CompactTerms);
        return LinearIds(term_ids_.data() + entry.First(), entry.count);
    }
    // Writes the run's entries into entries_ (on the pool), so that any entry may change.
    void WriteOutRun();
    // The place in forms_ of the coefficients of a two-term image (a variable, then the
    // constant), added when there is room; nothing for any other image.
    std::optional<std::uint32_t> CompactForm(std::span<const IndexType> ids, std::span<const double> coefficients);
    // The compact images of AppendLinearImages with two terms each; false, with nothing changed,
    // unless every image is a variable and then the constant with the same coefficients, appended.
    template <class Fill>
    bool AppendCompactImages(std::span<const IndexType> keys, const std::shared_ptr<VariableAllocator>& allocator,
                             Fill& fill);
    // Whether the keys may be appended, without replacements, over `allocator`.
    bool Appends(std::span<const IndexType> keys, const std::shared_ptr<VariableAllocator>& allocator) const;
    // Records the positions of entries appended from `first` on.
    void IndexAppended(std::span<const IndexType> keys, std::size_t first);

    // Whether `image` may be stored flat in this table.
    bool TakesFlat(const Poly& image) const;
    // Entry k takes `image` (flat where it may); k == size() appends.
    void Place(std::size_t k, IndexType key, Poly&& image);
    // Entry k takes the linear terms, compact where `compact` allows it and they fit.
    void PlaceLinear(std::size_t k, IndexType key, std::span<const IndexType> ids, std::span<const double> coefficients,
                     bool compact);
    void AssignLinear(IndexType key, const std::shared_ptr<VariableAllocator>& allocator,
                      std::span<const IndexType> ids, std::span<const double> coefficients, bool compact);
    void SetEntry(std::size_t k, Entry entry);

    // On mimalloc, which leaves what a resize adds unwritten: the type change and the encodings
    // resize these and fill them on the pool.
    MiVector<Entry> entries_;
    MiVector<IndexType> term_ids_;
    MiVector<double> term_coefficients_;
    std::vector<std::array<double, CompactTerms>> forms_;
    std::vector<Poly> side_;
    std::shared_ptr<VariableAllocator> allocator_;
    IdIndex index_;
    CompactRun run_;
};

// Whether keys[k] == keys[0] + k for every k (ids listed in ascending order, each once), with room
// for the run below ConstantTerm: the keys AppendCompactRun can hold as one run. Read on the
// pool for a long list, in one loop on the calling thread for a short one.
bool KeysRunUpByOne(std::span<const IndexType> keys);

inline bool ImageTable::Appends(std::span<const IndexType> keys,
                                const std::shared_ptr<VariableAllocator>& allocator) const {
    bool appended = allocator && (!allocator_ || allocator_ == allocator);
    // The run's keys count too: a table may hold nothing but its run.
    if (!empty())
        for (const IndexType key : keys) appended = appended && !Contains(key);
    return appended;
}

template <class Fill>
bool ImageTable::AppendCompactImages(std::span<const IndexType> keys,
                                     const std::shared_ptr<VariableAllocator>& allocator, Fill& fill) {
    if (keys.empty() || !Appends(keys, allocator)) return false;
    WriteOutRun();
    // The first image sets the coefficients that every other one must have.
    std::array<IndexType, CompactTerms> ids;
    std::array<double, CompactTerms> coefficients;
    fill(std::size_t{0}, ids.data(), coefficients.data());
    const std::optional<std::uint32_t> form = CompactForm(ids, coefficients);
    if (!form) return false;
    const std::array<double, CompactTerms> shared = forms_[*form];
    const std::size_t first_entry = entries_.size();
    entries_.resize(first_entry + keys.size());
    std::atomic<bool> uniform{true};
    ParallelFor<std::size_t>(0, keys.size(), StandardChunkCount(CompactTerms * keys.size()), [&](std::size_t first, std::size_t last) {
        bool same = true;
        for (std::size_t k = first; k < last; ++k) {
            Entry& entry = entries_[first_entry + k];
            entry.key = keys[k];
            entry.count = CompactCount + *form;
            std::array<double, CompactTerms> image_coefficients;
            fill(k, entry.place.data(), image_coefficients.data());
            same = same & (entry.place[0] != ConstantTerm) & (entry.place[1] == ConstantTerm) &
                   (std::bit_cast<std::uint64_t>(image_coefficients[0]) == std::bit_cast<std::uint64_t>(shared[0])) &
                   (std::bit_cast<std::uint64_t>(image_coefficients[1]) == std::bit_cast<std::uint64_t>(shared[1]));
        }
        if (!same) uniform.store(false, std::memory_order_relaxed);
    });
    if (!uniform.load()) {
        entries_.resize(first_entry);
        return false;
    }
    allocator_ = allocator;
    IndexAppended(keys, first_entry);
    return true;
}

template <class BeginOf, class Fill>
    requires std::invocable<BeginOf&, std::size_t>
void ImageTable::AppendLinearImages(std::span<const IndexType> keys, BeginOf&& begin_of,
                                    const std::shared_ptr<VariableAllocator>& allocator, Fill&& fill) {
    if (keys.empty()) return;
    WriteOutRun();
    if (!Appends(keys, allocator)) {
        std::vector<IndexType> ids;
        std::vector<double> coefficients;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const std::size_t count = begin_of(k + 1) - begin_of(k);
            ids.resize(count);
            coefficients.resize(count);
            fill(k, ids.data(), coefficients.data());
            InsertOrAssignLinear(keys[k], allocator, ids, coefficients);
        }
        return;
    }
    allocator_ = allocator;
    const std::uint64_t base = term_ids_.size();
    const std::size_t first_entry = entries_.size();
    const std::uint64_t terms = begin_of(keys.size());
    term_ids_.resize(base + terms);
    term_coefficients_.resize(base + terms);
    entries_.resize(first_entry + keys.size());
    ParallelFor<std::size_t>(0, keys.size(), StandardChunkCount(terms + keys.size()), [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            const std::uint64_t begin = base + begin_of(k);
            const auto count = static_cast<std::uint32_t>(base + begin_of(k + 1) - begin);
            assert(count < CompactCount);
            entries_[first_entry + k] = Entry::Ranged(keys[k], count, begin);
            fill(k, term_ids_.data() + begin, term_coefficients_.data() + begin);
        }
    });
    IndexAppended(keys, first_entry);
}

template <class Keep, class Rename, class Carry>
ImageTable ImageTable::Carried(const std::shared_ptr<VariableAllocator>& allocator, bool consume, Keep&& keep,
                               Rename&& rename, Carry&& carry, std::optional<IdShift> pair_shift,
                               std::optional<std::uint64_t> kept_below) {
    // The run is shifted whole when every key of it is kept and the shift renames its variables;
    // otherwise it is written out and carried entry by entry.
    std::optional<CompactRun> shifted_run;
    if (run_.count > 0) {
        const IndexType to = run_.variable - (pair_shift ? pair_shift->first : 0);  // below the range wraps past it
        auto run_kept = [&] {
            const CompactRun run = run_;
            if (kept_below) return std::uint64_t{run.key} + run.count <= *kept_below;
            bool kept = true;
            for (const std::uint8_t part : ParallelFor<std::size_t>(0, run.count, StandardChunkCount(run.count / 16),
                                                                     [&](std::size_t first, std::size_t last) {
                                                                         bool all = true;
                                                                         for (std::size_t k = first; k < last; ++k)
                                                                             all = all & keep(run.key + static_cast<IndexType>(k));
                                                                         return static_cast<std::uint8_t>(all);
                                                                     }))
                kept = kept && part != 0;
            return kept;
        };
        if (pair_shift && std::uint64_t{to} + run_.count <= pair_shift->count && run_kept()) {
            shifted_run = run_;
            shifted_run->variable = to;
        } else if (consume) {
            WriteOutRun();
        } else {
            // A table that is not consumed is not written: a copy with the run written out is.
            ImageTable written = *this;
            written.WriteOutRun();
            return written.Carried(allocator, true, keep, rename, carry, pair_shift, kept_below);
        }
    }
    // Per entry: 0 dropped, 1 renamed in place (result range = this entry's range), 2 carried.
    // Renamed is the rule, so it is the start; the chunks tell whether any entry was otherwise.
    std::vector<std::uint8_t> status(entries_.size(), 1);
    std::atomic<bool> any_dropped{false};
    std::atomic<bool> any_carried{false};
    // Renamed ids go to copies of the id array and of the entries (which hold the ids of compact
    // ones), or, when this table is consumed, over its own (each entry's ids are written by one
    // task, once its renaming has succeeded).
    MiVector<IndexType> renamed(consume ? 0 : term_ids_.size(), 0);
    MiVector<Entry> renamed_entries;
    if (!consume) renamed_entries = entries_;
    IndexType* renamed_ids = consume ? term_ids_.data() : renamed.data();
    Entry* renamed_in = consume ? entries_.data() : renamed_entries.data();
    std::vector<Poly> carried_side(side_.size());
    // Carried linear entries (the rare ones a stage does not rename), by position.
    std::vector<std::pair<std::size_t, Poly>> carried_linear;
    std::mutex carried_linear_mutex;
    std::uint64_t work = term_ids_.size() + entries_.size();
    for (const Poly& image : side_) work += image.size();
    ParallelFor<std::size_t>(0, entries_.size(), StandardChunkCount(work), [&](std::size_t first, std::size_t last) {
        boost::container::small_vector<IndexType, 8> buffer;
        bool dropped = false;
        bool carried = false;
        for (std::size_t k = first; k < last; ++k) {
            const Entry& entry = entries_[k];
            if (!keep(entry.key)) {
                status[k] = 0;
                dropped = true;
                continue;
            }
            if (entry.count == PolyEntry) {
                carried_side[entry.First()] = carry(std::as_const(side_[entry.First()]));
                if (consume) side_[entry.First()] = Poly();
                status[k] = 2;
                carried = true;
                continue;
            }
            // A compact entry's constant stays; its variable is never the constant.
            if (pair_shift && entry.IsCompact()) {
                const IndexType to = entry.place[0] - pair_shift->first;  // below the range wraps past it
                if (to < pair_shift->count) {
                    renamed_in[k].place[0] = to;
                    continue;
                }
            }
            const LinearIds stored = IdsOf(entry);
            const std::span<const IndexType> ids(stored.data(), stored.size());
            buffer.resize(ids.size());
            if (rename(ids, std::span<IndexType>(buffer.data(), ids.size()))) {
                IndexType* to = entry.IsCompact() ? renamed_in[k].place.data() : renamed_ids + entry.First();
                std::copy(buffer.begin(), buffer.end(), to);
                continue;
            }
            const Poly image = ImageAt(k);
            Poly made = carry(image);
            status[k] = 2;
            carried = true;
            std::lock_guard lock(carried_linear_mutex);
            carried_linear.emplace_back(k, std::move(made));
        }
        if (dropped) any_dropped.store(true, std::memory_order_relaxed);
        if (carried) any_carried.store(true, std::memory_order_relaxed);
    });
    std::sort(carried_linear.begin(), carried_linear.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    ImageTable result;
    result.allocator_ = allocator;
    result.forms_ = forms_;
    if (shifted_run) result.run_ = *shifted_run;
    if (consume) {
        result.term_ids_ = std::move(term_ids_);
        result.term_coefficients_ = std::move(term_coefficients_);
        term_ids_ = {};
        term_coefficients_ = {};
    } else {
        result.term_ids_ = std::move(renamed);
        result.term_coefficients_ = term_coefficients_;
    }
    const bool all_kept = !any_dropped.load();
    const bool all_renamed = all_kept && !any_carried.load();
    // Every entry kept: the positions, and so the index, stay as they are.
    if (all_kept) {
        if (consume) {
            result.index_ = std::move(index_);
            index_.clear();
        } else {
            result.index_ = index_;
        }
    } else {
        result.index_.reserve(entries_.size());
    }
    // Every entry renamed in place: the entries stay as they are, taken over whole when consumed
    // (a copy would hold two lists of entries at once).
    if (all_renamed && consume) {
        result.entries_ = std::move(entries_);
        entries_ = {};
    } else if (all_renamed) {
        result.entries_ = std::move(renamed_entries);
    } else {
        result.entries_.reserve(entries_.size());
    }
    auto next_linear = carried_linear.begin();
    // The run follows the written entries: its positions move with those dropped before it.
    if (shifted_run && !all_kept) {
        std::size_t position = 0;
        for (std::size_t k = 0; k < entries_.size(); ++k) position += status[k] != 0;
        if (!result.index_.TryEmplaceRun(shifted_run->key, shifted_run->count, static_cast<std::uint32_t>(position))) {
            for (std::size_t k = 0; k < shifted_run->count; ++k)
                result.index_.TryEmplace(shifted_run->key + static_cast<IndexType>(k), static_cast<std::uint32_t>(position + k));
        }
    }
    for (std::size_t k = 0; k < (all_renamed ? 0 : entries_.size()); ++k) {
        const Entry& entry = renamed_in[k];
        if (status[k] == 0) continue;
        const std::size_t position = result.entries_.size();
        if (!all_kept) result.index_.TryEmplace(entry.key, static_cast<std::uint32_t>(position));
        if (status[k] == 1) {
            result.entries_.push_back(entry);
            continue;
        }
        Poly* made = nullptr;
        if (entry.count == PolyEntry) {
            made = &carried_side[entry.First()];
        } else {
            assert(next_linear != carried_linear.end() && next_linear->first == k);
            made = &(next_linear++)->second;
        }
        result.entries_.push_back(Entry::Ranged(entry.key, 0, 0));
        result.Place(position, entry.key, std::move(*made));
    }
    if (consume) {
        // What is left: the keys with empty images, or nothing once the index has moved.
        side_ = {};
        if (all_kept) {
            entries_ = {};
            run_ = {};
        } else {
            WriteOutRun();
            for (Entry& entry : entries_) entry = Entry::Ranged(entry.key, 0, 0);
        }
    }
    return result;
}

}  // namespace libvek::detail
