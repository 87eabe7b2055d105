// The flat table of a mapping's images: insertion, replacement and the polynomial of an entry.
#include "libvek/model/image_table.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace libvek::detail {
namespace {

// The polynomial of linear terms (ids[i], coefficients[i]), distinct, in their order.
template <class Ids>
Poly LinearPoly(const std::shared_ptr<VariableAllocator>& allocator, const Ids& ids, std::span<const double> coefficients) {
    // The ids must be distinct, since each term goes in through EmplaceUnique and nothing here
    // merges equal ones. An empty list gives a polynomial without terms that still carries the
    // allocator.
    Poly image;
    image.allocator = allocator;
    image.terms.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Symbols term = ids[i] == ImageTable::ConstantTerm ? Symbols() : Symbols::One(ids[i]);
        // Hashed in a statement of its own, before the next line moves the term away.
        const std::uint64_t hash = SymbolsHash{}(term);
        image.terms.EmplaceUnique(std::move(term), coefficients[i], hash);
    }
    return image;
}

// Bits are compared rather than values, so 0.0 and -0.0 differ, and a NaN matches a NaN of the
// same bits.
bool SameBits(double a, double b) noexcept { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace

// Turns the pending run into ordinary entries at the end of entries_. The index needs no change,
// because the run's keys were indexed at these same positions when it was appended. Without a
// pending run it does nothing, so methods that edit entries_ can call it first.
void ImageTable::WriteOutRun() {
    if (run_.count == 0) return;
    const std::size_t first = entries_.size();
    const CompactRun run = run_;
    entries_.resize(first + run.count);
    Entry* written = entries_.data() + first;
    ParallelFor<std::size_t>(0, run.count, StandardChunkCount(run.count), [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) written[k] = run.At(k);
    });
    run_ = {};
}

// Maps first_key + k to coefficients[0] times variable first_variable + k, plus coefficients[1],
// for k below count. The refusals come before allocator_, run_ and the index are touched, so false
// leaves the images as they were.
bool ImageTable::AppendCompactRun(IndexType first_key, std::size_t count, IndexType first_variable,
                                  const std::shared_ptr<VariableAllocator>& allocator,
                                  const std::array<double, 2>& coefficients) {
    const std::array<IndexType, CompactTerms> ids{first_variable, ConstantTerm};
    // The sums are widened to 64 bits before adding, and they keep the last key and the last
    // variable below ConstantTerm.
    if (count == 0 || !allocator || (allocator_ && allocator_ != allocator) || first_variable == ConstantTerm ||
        std::uint64_t{first_key} + count > ConstantTerm || std::uint64_t{first_variable} + count > ConstantTerm)
        return false;
    if (!empty()) {
        for (std::size_t k = 0; k < count; ++k)
            if (Contains(first_key + static_cast<IndexType>(k))) return false;
    }
    const std::optional<std::uint32_t> form = CompactForm(ids, coefficients);
    if (!form) return false;
    allocator_ = allocator;
    // A run that continues this one extends it; any other is held alone, after the written entries.
    const bool continues = run_.count > 0 && *form == run_.form && std::uint64_t{run_.key} + run_.count == first_key &&
                           std::uint64_t{run_.variable} + run_.count == first_variable;
    // With keys 10 to 14 on variables 100 to 104 pending, a run at key 15 and variable 105 of the
    // same form extends them; key 15 with variable 200 has those five written out first.
    if (!continues) {
        WriteOutRun();
        run_ = CompactRun{first_key, first_variable, 0, *form};
    }
    // Read before run_.count grows, since this is the position of the first new image.
    const std::size_t position = size();
    run_.count += count;
    if (!index_.TryEmplaceRun(first_key, count, static_cast<std::uint32_t>(position))) {
        index_.reserve(position + count);
        for (std::size_t k = 0; k < count; ++k)
            index_.TryEmplace(first_key + static_cast<IndexType>(k), static_cast<std::uint32_t>(position + k));
    }
    return true;
}

bool KeysRunUpByOne(std::span<const IndexType> keys) {
    if (keys.empty() || std::uint64_t{keys[0]} + keys.size() > std::numeric_limits<IndexType>::max()) return false;
    const IndexType base = keys[0];
    // Each key is compared with base + k, not with its neighbour, so chunks can be tested apart
    // and a break at a chunk border is still seen. The bound above keeps base + k from wrapping.
    auto runs = [&](std::size_t first, std::size_t last) {
        bool same = true;
        for (std::size_t k = first; k < last; ++k) same = same & (keys[k] == base + static_cast<IndexType>(k));
        return same;
    };
    // One chunk a 2^16 keys: a pass on the pool costs tens of microseconds before any work.
    const std::uint64_t chunks = StandardChunkCount(keys.size() / 16);
    if (chunks <= 1) return runs(0, keys.size());
    bool run = true;
    for (const std::uint8_t part : ParallelFor<std::size_t>(0, keys.size(), chunks, [&](std::size_t first, std::size_t last) {
             return static_cast<std::uint8_t>(runs(first, last));
         }))
        run = run && part != 0;
    return run;
}

void ImageTable::reserve(std::size_t images, std::size_t linear_terms) {
    entries_.reserve(images);
    index_.reserve(images);
    term_ids_.reserve(linear_terms);
    term_coefficients_.reserve(linear_terms);
}

Poly ImageTable::ImageAt(std::size_t k) const {
    if (!IsLinearAt(k)) return PolyAt(k);
    // The terms are in the stored order of the image, which insertion keeps.
    return LinearPoly(allocator_, LinearIdsAt(k), LinearCoefficientsAt(k));
}

// Returns the index of the coefficient pair in forms_, adding a new pair at the end. Entries store
// this index, so pairs must keep their places. Starting empty, (2, 1) gets 0, (2, -1) gets 1 and a
// second (2, 1) gets 0 again.
std::optional<std::uint32_t> ImageTable::CompactForm(std::span<const IndexType> ids,
                                                     std::span<const double> coefficients) {
    if (ids.size() != CompactTerms || ids[0] == ConstantTerm || ids[1] != ConstantTerm) return std::nullopt;
    for (std::size_t f = 0; f < forms_.size(); ++f)
        if (SameBits(forms_[f][0], coefficients[0]) && SameBits(forms_[f][1], coefficients[1]))
            return static_cast<std::uint32_t>(f);
    // With the list full, PlaceLinear stores the terms as a range instead.
    if (forms_.size() == MaxForms) return std::nullopt;
    forms_.push_back({coefficients[0], coefficients[1]});
    return static_cast<std::uint32_t>(forms_.size() - 1);
}

// The entries for keys must stand at positions first, first + 1 and so on, and the keys must be
// new and distinct.
void ImageTable::IndexAppended(std::span<const IndexType> keys, std::size_t first) {
    index_.reserve(first + keys.size());
    // Keys that run up by one (a type change's over ids met in order) are indexed as a run.
    if (!keys.empty() && std::uint64_t{keys[0]} + keys.size() <= ConstantTerm) {
        bool run = true;
        for (std::size_t k = 0; k < keys.size(); ++k) run = run & (keys[k] == keys[0] + static_cast<IndexType>(k));
        if (run && index_.TryEmplaceRun(keys[0], keys.size(), static_cast<std::uint32_t>(first))) return;
    }
    [[maybe_unused]] const std::size_t before = index_.size();
    index_.TryEmplaceEach(keys, static_cast<std::uint32_t>(first));
    // Every key was new.
    assert(index_.size() == before + keys.size());
}

bool ImageTable::TakesFlat(const Poly& image) const {
    if (image.sparse_form || !image.allocator) return false;
    if (allocator_ && allocator_ != image.allocator) return false;
    // Values from CompactCount up mark compact entries in the count field, so a plain term count
    // must stay below them.
    if (image.terms.size() >= CompactCount) return false;
    for (const auto& [term, c] : image.terms)
        if (term.size() > 1) return false;
    return true;
}

// k is the next free position or one already held. In the second case the index is not touched, so
// entry.key must be the key already there.
void ImageTable::SetEntry(std::size_t k, Entry entry) {
    // k counts the run's images too, so the run has to be written out before k is compared with
    // entries_.size().
    WriteOutRun();
    if (k == entries_.size()) {
        index_.TryEmplace(entry.key, static_cast<std::uint32_t>(k));
        entries_.push_back(entry);
    } else {
        entries_[k] = entry;
    }
}

void ImageTable::PlaceLinear(std::size_t k, IndexType key, std::span<const IndexType> ids,
                             std::span<const double> coefficients, bool compact) {
    WriteOutRun();
    if (compact) {
        // The form is packed into the count field: form 3 is stored as CompactCount + 3, with both
        // ids inside the entry and nothing added to the term vectors.
        if (const std::optional<std::uint32_t> form = CompactForm(ids, coefficients))
            return SetEntry(k, Entry{key, CompactCount + *form, {ids[0], ids[1]}});
    }
    // A replaced linear entry of the same length is written over; otherwise the terms go at the end.
    std::uint64_t first = term_ids_.size();
    // Three terms over three reuse the old range; two over three are appended, which leaves the
    // ranges of other entries where they are.
    if (k < entries_.size() && entries_[k].count == ids.size()) {
        first = entries_[k].First();
        std::copy(ids.begin(), ids.end(), term_ids_.begin() + static_cast<std::ptrdiff_t>(first));
        std::copy(coefficients.begin(), coefficients.end(), term_coefficients_.begin() + static_cast<std::ptrdiff_t>(first));
    } else {
        term_ids_.insert(term_ids_.end(), ids.begin(), ids.end());
        term_coefficients_.insert(term_coefficients_.end(), coefficients.begin(), coefficients.end());
    }
    SetEntry(k, Entry::Ranged(key, static_cast<std::uint32_t>(ids.size()), first));
}

void ImageTable::Place(std::size_t k, IndexType key, Poly&& image) {
    WriteOutRun();
    if (TakesFlat(image)) {
        if (!allocator_) allocator_ = image.allocator;
        const std::size_t count = image.terms.size();
        std::uint64_t first = term_ids_.size();
        if (k < entries_.size() && entries_[k].count == count) {
            first = entries_[k].First();
        } else {
            term_ids_.resize(first + count);
            term_coefficients_.resize(first + count);
        }
        std::uint64_t at = first;
        for (const auto& [term, c] : image.terms) {
            term_ids_[at] = term.size() == 0 ? ConstantTerm : term[0];
            term_coefficients_[at] = c;
            ++at;
        }
        SetEntry(k, Entry::Ranged(key, static_cast<std::uint32_t>(count), first));
        return;
    }
    // A polynomial that replaces a polynomial takes over its slot in side_, so the entry's key and
    // slot number stay valid.
    if (k < entries_.size() && entries_[k].count == PolyEntry) {
        side_[entries_[k].First()] = std::move(image);
        return;
    }
    side_.push_back(std::move(image));
    SetEntry(k, Entry::Ranged(key, PolyEntry, side_.size() - 1));
}

bool ImageTable::TryEmplace(IndexType key, Poly image) {
    if (Contains(key)) return false;
    Place(size(), key, std::move(image));
    return true;
}

void ImageTable::InsertOrAssign(IndexType key, Poly image) {
    const auto k = Position(key);
    Place(k ? *k : size(), key, std::move(image));
}

void ImageTable::AssignLinear(IndexType key, const std::shared_ptr<VariableAllocator>& allocator,
                              std::span<const IndexType> ids, std::span<const double> coefficients, bool compact) {
    const auto k = Position(key);
    const std::size_t position = k ? *k : size();
    // A null allocator skips this branch like a foreign one, and its polynomial ends in side_
    // because TakesFlat refuses it too.
    if (allocator && (!allocator_ || allocator_ == allocator)) {
        allocator_ = allocator;
        return PlaceLinear(position, key, ids, coefficients, compact);
    }
    // Over another allocator: the polynomial, in the side vector.
    Place(position, key, LinearPoly(allocator, ids, coefficients));
}

void ImageTable::InsertOrAssignLinear(IndexType key, const std::shared_ptr<VariableAllocator>& allocator,
                                      std::span<const IndexType> ids, std::span<const double> coefficients) {
    AssignLinear(key, allocator, ids, coefficients, true);
}

bool ImageTable::TryEmplaceCopy(IndexType key, const ImageTable& from, std::size_t k) {
    if (Contains(key)) return false;
    if (from.IsLinearAt(k)) {
        // A copy keeps the kind of its entry.
        const LinearIds ids = from.LinearIdsAt(k);
        // AssignLinear takes the ids as one contiguous span, so they are copied out; up to 8 fit
        // without a heap allocation.
        boost::container::small_vector<IndexType, 8> copied(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) copied[i] = ids[i];
        AssignLinear(key, from.allocator_, copied, from.LinearCoefficientsAt(k), from.EntryAt(k).IsCompact());
    } else {
        Place(size(), key, Poly(from.PolyAt(k)));
    }
    return true;
}

}  // namespace libvek::detail
