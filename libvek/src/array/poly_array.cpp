// Polynomial arrays: element buffers, arrays from one polynomial and from numeric arrays, and
// evaluation and substitution over their elements.
#include "libvek/array/poly_array.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "libvek/array/poly_array_create.hpp"
#include "libvek/array/poly_array_evaluate.hpp"
#include "libvek/array/poly_array_substitute.hpp"
#include "libvek/poly/evaluate.hpp"
#include "libvek/poly/substitution_table.hpp"
#include "libvek/runtime/huge_pages.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "libvek/runtime/work_balance.hpp"

namespace libvek {
namespace {

// Below this many elements one thread is faster than waking the pool.
constexpr std::size_t kParallelBufferElements = 1 << 16;

std::uint64_t BufferChunks(std::size_t n) {
    return n < kParallelBufferElements ? 1 : StandardChunkCount(n);
}

}  // namespace

namespace detail {

// The record kept with a buffer once it is needed: the count of changes in place, the element
// references open, and the copy of the elements' variable ids with the change count it was read at.
struct ElementIdCopy {
    static constexpr std::uint64_t kNeverRead = UINT64_MAX;
    std::uint64_t changes = 0;
    std::uint64_t references = 0;
    // The buffer, held while references are open.
    std::shared_ptr<Poly[]> held;
    std::uint64_t read_at = kNeverRead;
    // The elements' allocator, or null when they are not all single variables of one; their ids,
    // left empty when they run up by one from `first`.
    const VariableAllocator* allocator = nullptr;
    std::vector<IndexType> ids;
    IndexType first = 0;
    // The elements' terms in one flat copy, for elements of degree at most 2 held in term maps:
    // element i's terms are [term_starts[i], term_starts[i + 1]), each its two ids (kNoId for
    // none) and its coefficient. Made at the second evaluation after a change (`evaluated_at`
    // holds the change count of the first), valid while `terms_read_at` equals `changes`; an
    // element of its own allocation costs a read of its map, its entries and their index, and
    // a term of its entries 32 bytes, where the copy reads 16 bytes per term in one stream
    // (half the memory of the entries it copies, a long row's as a few terms' alike).
    static constexpr IndexType kNoId = std::numeric_limits<IndexType>::max();
    std::uint64_t evaluated_at = kNeverRead;
    std::uint64_t terms_read_at = kNeverRead;
    // The elements' one allocator (null when none has one); `terms_usable` false when the
    // elements do not fit the copy.
    const VariableAllocator* terms_allocator = nullptr;
    bool terms_usable = false;
    std::vector<std::uint64_t> term_starts;
    std::vector<std::array<IndexType, 2>> term_ids;
    std::vector<double> coefficients;
    // The callers' handles of the elements (`ElementHandleSlot`), by element: pages of
    // kHandlesPerPage, each made zeroed on first use; the page table is made with the first.
    static constexpr std::size_t kHandlePageBits = 9;
    static constexpr std::size_t kHandlesPerPage = std::size_t{1} << kHandlePageBits;
    std::unique_ptr<std::unique_ptr<void*[]>[]> handle_pages;
};

}  // namespace detail

namespace {

// The deleter is the one object that every share of a buffer reaches, views included, so the
// buffer's record lives in it, made on first use.
struct PolyBufferDeleter {
    std::size_t count;
    Poly* slots;
    detail::ElementIdCopy* record = nullptr;
    void operator()(Poly* elements) const noexcept {
        try {
            ParallelFor(std::size_t{0}, count, BufferChunks(count), [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) elements[i].~Poly();
            });
        } catch (...) {
            // The pool could not take the work: finish here (destructors do not throw).
            for (std::size_t i = 0; i < count; ++i) elements[i].~Poly();
        }
        detail::FreePolySlots(elements, count);
        delete record;
    }
};

}  // namespace

namespace detail {

namespace {

// Buffers large enough for huge pages are aligned to them and offered to the kernel as such,
// which saves most of the page faults of touching them the first time.
std::size_t SlotBytes(std::size_t n) { return (n == 0 ? 1 : n) * sizeof(Poly); }
std::align_val_t SlotAlignment(std::size_t bytes) {
    return std::align_val_t{bytes >= MinHugePageAdvice ? HugePageBytes : alignof(Poly)};
}

}  // namespace

Poly* AllocatePolySlots(std::size_t n) {
    // One slot even for an empty array, so that the buffer has an address.
    const std::size_t bytes = SlotBytes(n);
    void* slots = ::operator new(bytes, SlotAlignment(bytes));
    AdviseHugePages(slots, bytes);
    return static_cast<Poly*>(slots);
}

void FreePolySlots(Poly* slots, std::size_t n) noexcept {
    const std::size_t bytes = SlotBytes(n);
    ::operator delete(static_cast<void*>(slots), SlotAlignment(bytes));
}

std::shared_ptr<Poly[]> AdoptPolySlots(Poly* slots, std::size_t n) {
    try {
        return std::shared_ptr<Poly[]>(slots, PolyBufferDeleter{n, slots});
    } catch (...) {
        PolyBufferDeleter{n, slots}(slots);  // the owner could not be made: release now
        throw;
    }
}

}  // namespace detail

std::shared_ptr<Poly[]> MakePolyBuffer(std::size_t n) {
    Poly* elements = detail::AllocatePolySlots(n);
    // Zero polynomials own nothing, so when the pool cannot take the work the memory is simply
    // given back.
    try {
        ParallelFor(std::size_t{0}, n, BufferChunks(n), [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) new (elements + i) Poly();
        });
    } catch (...) {
        detail::FreePolySlots(elements, n);
        throw;
    }
    return detail::AdoptPolySlots(elements, n);
}

namespace {

// Below this many elements an array does not make its buffer read its elements' ids.
constexpr std::size_t kMinElementIds = 64;

PolyBufferDeleter* BufferDeleter(const PolyArray& array) noexcept {
    return std::get_deleter<PolyBufferDeleter>(array.owner());
}

// Every slot's variable id, in one pass on the pool; the record's allocator stays null when a
// slot is not one variable (one term held in place, one id, coefficient exactly 1) of the first
// slot's allocator, and the ids are dropped when they run up by one.
void ReadElementIds(const PolyBufferDeleter& buffer, detail::ElementIdCopy& record) {
    record.read_at = record.changes;
    record.allocator = nullptr;
    // Swapped out, not assigned `{}`, which would keep the capacity.
    std::vector<IndexType>().swap(record.ids);
    const Poly* const slots = buffer.slots;
    const std::size_t count = buffer.count;
    const auto id_of = [slots](std::size_t k) -> const IndexType* {
        const Term* term = slots[k].terms.InPlaceEntry();
        if (term == nullptr || term->first.size() != 1 || term->second != 1.0) return nullptr;
        return term->first.data();
    };
    if (count == 0 || slots[0].allocator == nullptr || id_of(0) == nullptr) return;
    const VariableAllocator* const allocator = slots[0].allocator.get();
    const IndexType first = *id_of(0);
    record.ids.resize(count);
    IndexType* const ids = record.ids.data();
    enum Kind : std::uint8_t { kOther, kVariables, kRun };
    const std::vector<Kind> chunks =
        ParallelFor(std::size_t{0}, count, StandardChunkCount(count / 4), [&](std::size_t begin, std::size_t end) {
            bool run = true;
            for (std::size_t k = begin; k < end; ++k) {
                const IndexType* id = id_of(k);
                if (id == nullptr || slots[k].allocator.get() != allocator) return kOther;
                ids[k] = *id;
                run = run && *id == first + k;
            }
            return run ? kRun : kVariables;
        });
    if (std::any_of(chunks.begin(), chunks.end(), [](Kind kind) { return kind == kOther; })) {
        std::vector<IndexType>().swap(record.ids);
        return;
    }
    record.allocator = allocator;
    if (std::all_of(chunks.begin(), chunks.end(), [](Kind kind) { return kind == kRun; })) {
        std::vector<IndexType>().swap(record.ids);
        record.first = first;
    }
}

// The record's flat copy of every slot's terms (detail::ElementIdCopy), in two passes on the
// pool: the term counts, checked to fit, then, after their prefix sum, the terms themselves.
void ReadElementTerms(const PolyBufferDeleter& buffer, detail::ElementIdCopy& record) {
    constexpr IndexType kNoId = detail::ElementIdCopy::kNoId;
    record.terms_read_at = record.changes;
    record.terms_usable = false;
    record.terms_allocator = nullptr;
    // Swapped out, not assigned `{}`, which would keep the capacity.
    std::vector<std::uint64_t>().swap(record.term_starts);
    std::vector<std::array<IndexType, 2>>().swap(record.term_ids);
    std::vector<double>().swap(record.coefficients);
    const Poly* const slots = buffer.slots;
    const std::size_t count = buffer.count;
    struct Chunk {
        bool fits = true;
        const VariableAllocator* allocator = nullptr;
    };
    std::vector<std::uint64_t> starts(count + 1, 0);
    const std::uint64_t chunks = StandardChunkCount(count);
    const std::vector<Chunk> seen = ParallelFor(std::size_t{0}, count, chunks, [&](std::size_t begin, std::size_t end) {
        Chunk chunk;
        for (std::size_t i = begin; i < end; ++i) {
            const Poly& element = slots[i];
            if (element.sparse_form) return Chunk{false, nullptr};
            if (const VariableAllocator* allocator = element.allocator.get(); allocator != nullptr) {
                if (chunk.allocator != nullptr && allocator != chunk.allocator) return Chunk{false, nullptr};
                chunk.allocator = allocator;
            }
            const std::span<const Term> terms = element.terms.Entries();
            // An element that large is summed on the pool by itself (SumLargeMapTerms).
            if (terms.size() >= detail::LargeMapTerms) return Chunk{false, nullptr};
            for (const Term& term : terms) {
                if (term.first.size() > 2) return Chunk{false, nullptr};
            }
            starts[i + 1] = terms.size();
        }
        return chunk;
    });
    const VariableAllocator* allocator = nullptr;
    for (const Chunk& chunk : seen) {
        if (!chunk.fits || (chunk.allocator != nullptr && allocator != nullptr && chunk.allocator != allocator)) return;
        if (chunk.allocator != nullptr) allocator = chunk.allocator;
    }
    for (std::size_t i = 0; i < count; ++i) starts[i + 1] += starts[i];
    std::vector<std::array<IndexType, 2>> ids(starts[count]);
    std::vector<double> coefficients(starts[count]);
    ParallelFor(std::size_t{0}, count, chunks, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            std::uint64_t t = starts[i];
            for (const Term& term : slots[i].terms.Entries()) {
                const IndexType* const id = term.first.data();
                const std::uint32_t size = term.first.size();
                ids[t] = {size > 0 ? id[0] : kNoId, size > 1 ? id[1] : kNoId};
                coefficients[t] = term.second;
                ++t;
            }
        }
    });
    record.terms_allocator = allocator;
    record.terms_usable = true;
    record.term_starts = std::move(starts);
    record.term_ids = std::move(ids);
    record.coefficients = std::move(coefficients);
}

// The flat copy of the terms of `array` when it is a whole buffer whose copy is current, made at
// the second call after a change; null otherwise.
const detail::ElementIdCopy* ElementTermCopy(const PolyArray& array) {
    if (array.size() < kMinElementIds || !array.IsRowMajorContiguous()) return nullptr;
    PolyBufferDeleter* buffer = BufferDeleter(array);
    if (buffer == nullptr || array.data() != buffer->slots || array.size() != buffer->count) return nullptr;
    detail::ElementIdCopy* record = buffer->record;
    if (record != nullptr && record->references != 0) return nullptr;
    if (record == nullptr) record = buffer->record = new detail::ElementIdCopy;
    if (record->terms_read_at != record->changes) {
        // An array evaluated once does not pay for the copy.
        if (record->evaluated_at != record->changes) {
            record->evaluated_at = record->changes;
            return nullptr;
        }
        ReadElementTerms(*buffer, *record);
    }
    return record->terms_usable ? record : nullptr;
}

}  // namespace

void NoteElementsChange(const PolyArray& array) noexcept {
    if (PolyBufferDeleter* buffer = BufferDeleter(array); buffer != nullptr && buffer->record != nullptr)
        ++buffer->record->changes;
}

void* OpenElementReference(const PolyArray& array) {
    PolyBufferDeleter* buffer = BufferDeleter(array);
    if (buffer == nullptr) return nullptr;
    if (buffer->record == nullptr) buffer->record = new detail::ElementIdCopy;
    detail::ElementIdCopy* record = buffer->record;
    ++record->changes;
    if (record->references++ == 0) record->held = array.owner();
    return record;
}

void CloseElementReference(void* reference) noexcept {
    auto* record = static_cast<detail::ElementIdCopy*>(reference);
    ++record->changes;
    if (--record->references == 0) {
        // The last share may free the buffer, and the record with it.
        const std::shared_ptr<Poly[]> last = std::move(record->held);
    }
}

void** ElementHandleSlot(const PolyArray& array, const Poly* element) {
    PolyBufferDeleter* buffer = BufferDeleter(array);
    if (buffer == nullptr) return nullptr;
    if (buffer->record == nullptr) buffer->record = new detail::ElementIdCopy;
    detail::ElementIdCopy& record = *buffer->record;
    using Record = detail::ElementIdCopy;
    const auto k = static_cast<std::size_t>(element - buffer->slots);
    assert(k < buffer->count);
    if (record.handle_pages == nullptr)
        record.handle_pages = std::make_unique<std::unique_ptr<void*[]>[]>((buffer->count >> Record::kHandlePageBits) + 1);
    std::unique_ptr<void*[]>& page = record.handle_pages[k >> Record::kHandlePageBits];
    if (page == nullptr) page = std::make_unique<void*[]>(Record::kHandlesPerPage);
    return &page[k & (Record::kHandlesPerPage - 1)];
}

ElementIds ElementVariableIds(const PolyArray& array) {
    if (array.size() == 0 || !array.IsRowMajorContiguous()) return {};
    PolyBufferDeleter* buffer = BufferDeleter(array);
    if (buffer == nullptr) return {};
    detail::ElementIdCopy* record = buffer->record;
    if (record != nullptr && record->references != 0) return {};
    if (record == nullptr || record->read_at != record->changes) {
        // A small array, or a small part of a large buffer, does not pay for reading the whole.
        if (array.size() < kMinElementIds || array.size() * 4 < buffer->count) return {};
        if (record == nullptr) record = buffer->record = new detail::ElementIdCopy;
        ReadElementIds(*buffer, *record);
    }
    if (record->allocator == nullptr) return {};
    const std::size_t offset = static_cast<std::size_t>(array.data() - buffer->slots);
    if (record->ids.empty()) return {record->allocator, nullptr, static_cast<IndexType>(record->first + offset)};
    return {record->allocator, record->ids.data() + offset, 0};
}

PolyArray CreatePolyArray(Poly p) {
    PolyArray result = CreatePolyArray(std::span<const std::size_t>());
    *result.data() = std::move(p);
    return result;
}

PolyArray CreatePolyArray(const NumArrayVariant& array) { return CreatePolyArray(ToNumberArray(array)); }

// Each element is assigned in place; a nonzero constant costs one term-map insertion, which
// dominates, so large arrays are filled in parallel chunks.
PolyArray CreatePolyArray(const NumberArray& array) {
    return MapToPolyArray(array, [](double x) { return Poly(x); });
}

namespace {

void CheckElementAllocator(const std::shared_ptr<VariableAllocator>& values_allocator, const Poly& element) {
    if (values_allocator && element.allocator && values_allocator != element.allocator)
        throw std::invalid_argument(DifferentAllocatorMessage);
}

}  // namespace

namespace {

// How many elements ahead of the one being summed the terms of a row-major array are asked for.
constexpr std::size_t kTermsAhead = 12;

// Calls f(i, element) for the elements at row-major positions [begin, end), in that order, until
// f returns false when it returns a bool. An element of more than one term keeps its terms in an
// allocation of its own, which a pass that reads each element once waits for at every element:
// in a row-major array they are asked for from memory kTermsAhead elements before their turn, so
// that they are on their way while the elements before them are summed (a one-term element holds
// its term in place). Other views are walked as they are.
template <class F>
void ForEachWithTermsAhead(const PolyArray& array, std::size_t begin, std::size_t end, F&& f) {
    constexpr bool stops = std::is_same_v<std::invoke_result_t<F&, std::size_t, const Poly&>, bool>;
    if (!array.IsRowMajorContiguous()) {
        bool stopped = false;
        array.ForEachInRange(begin, end, [&](std::size_t i, const Poly& element) {
            if constexpr (stops) {
                stopped = stopped || !f(i, element);
            } else {
                f(i, element);
            }
        });
        return;
    }
    const Poly* elements = array.data();
    for (std::size_t i = begin; i < end; ++i) {
        // Asked for while the elements have their terms elsewhere: a run of one-term elements
        // reads nothing ahead.
        if (elements[i].terms.InPlaceEntry() == nullptr && i + kTermsAhead < end)
            __builtin_prefetch(elements[i + kTermsAhead].terms.Entries().data());
        if constexpr (stops) {
            if (!f(i, elements[i])) return;
        } else {
            f(i, elements[i]);
        }
    }
}

// Up to this many elements the terms are counted before the pass, so that a few large elements
// still spread over the pool; beyond it the element count alone sets the chunks.
constexpr std::size_t kCountedElements = std::size_t{1} << 14;

// The chunks of an evaluation pass over `elements` elements that hold `terms` terms. Reading an
// element counts as a standard item of work, a term at resolved values as a quarter of one (a
// few nanoseconds, as a record in ResolveValues): a chunk then runs long enough to pay for waking
// a worker, and an array of 10^4 terms stays on the calling thread.
std::uint64_t EvaluationChunkCount(std::uint64_t elements, std::uint64_t terms) noexcept {
    return StandardChunkCount(elements + terms / 4);
}

// The work of an evaluation pass over the elements [0, k) of `array`, for every k up to `count`
// (count + 1 entries), an element counting as four terms as in EvaluationChunkCount. Filled by
// the pass that counts the terms; the terms are the last entry less four per element.
class ElementWork {
public:
    // Only the entries that Add writes are read, so none is zeroed but the first.
    explicit ElementWork(std::size_t count) : prefix_(std::make_unique_for_overwrite<std::uint64_t[]>(count + 1)) {
        prefix_[0] = 0;
    }
    void Add(std::size_t i, std::uint64_t terms) noexcept { prefix_[i + 1] = prefix_[i] + 4 + terms; }
    std::span<const std::uint64_t> Prefix(std::size_t count) const noexcept { return {prefix_.get(), count + 1}; }
    std::uint64_t Terms(std::size_t count) const noexcept { return prefix_[count] - 4 * count; }

private:
    std::unique_ptr<std::uint64_t[]> prefix_;
};

// Runs body(begin, end) over the elements [0, count) in EvaluationChunkCount chunks. With the
// elements' work (`prefix`, count + 1 entries) the chunks hold about equal work: the rows of a
// triangle, longest first, cut by count leave the first chunk a third of the terms at six
// chunks. Every chunk is handed out as ParallelFor hands out its own and none runs alone first,
// so a few large elements (a model in pieces) still share the pool as the count cut shares them.
// Without the work (more than kCountedElements elements) the elements are cut by count.
template <class F>
void ParallelForElements(std::span<const std::uint64_t> prefix, std::size_t count, std::uint64_t terms, F&& body) {
    const std::uint64_t chunks = EvaluationChunkCount(count, terms);
    if (chunks < 2 || prefix.size() != count + 1) {
        ParallelFor(std::size_t{0}, count, chunks, body);
        return;
    }
    const std::vector<std::size_t> bounds = WorkBalancedBounds(prefix, chunks);
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t c = first; c < last; ++c) body(bounds[c], bounds[c + 1]);
    });
}

// Slots of a run copied for one standard item of work.
constexpr std::size_t kCopiedPerItem = 16;

// The first id of the first two terms of an element that has variables (a sparse form's from the
// middle of its columns); returns how many it wrote.
int LeadingIds(const Poly& element, IndexType (&ids)[2]) {
    int found = 0;
    if (element.sparse_form) {
        const auto& columns = element.sparse_form->column_variables;
        const IndexType none = element.sparse_form->no_variable;
        for (std::size_t k = columns.size() / 2; k < columns.size() && found < 2; ++k) {
            if (columns[k] != none) ids[found++] = columns[k];
        }
        return found;
    }
    for (const Term& term : element.terms.Entries()) {
        if (term.first.size() != 0) ids[found++] = term.first.data()[0];
        if (found == 2) break;
    }
    return found;
}

// Whether the terms of the array's elements mostly meet their ids close together, as
// detail::MeetsIdsInOrder judges a polynomial: 64 elements sampled, each the first ids of two of
// its terms or, with one, its first and the next element's. Adds the terms of the sampled
// elements to `sampled_terms`.
bool ElementsMeetIdsInOrder(const PolyArray& array, std::uint64_t& sampled_terms) {
    constexpr std::uint64_t Samples = detail::NeighbourIdTally::Samples;
    const std::size_t size = array.size();
    detail::NeighbourIdTally tally;
    for (std::uint64_t s = 0; s < Samples; ++s) {
        const std::size_t i = static_cast<std::size_t>(s * size / Samples);
        IndexType ids[2];
        int found = 0;
        array.ForEachInRange(i, std::min(i + 2, size), [&](std::size_t k, const Poly& element) {
            if (k == i) {
                sampled_terms += element.size();
                found = LeadingIds(element, ids);
            } else if (found == 1) {
                IndexType next[2];
                if (LeadingIds(element, next) != 0) ids[found++] = next[0];
            }
        });
        if (found >= 2) tally.Add(ids[0], ids[1]);
    }
    return tally.InOrder();
}

// The record's slots packed (Values::PackedSlots) where the array's elements read them faster
// so, as a polynomial of their terms would (detail::PrefersPackedValues and the order of its
// ids); else null, and the elements read the doubles.
const detail::PackedValues* PackedSlotsForElements(const PolyArray& array, const Values& record) {
    const std::size_t variables = record.allocator->records.size();
    if (array.size() == 0 || !detail::PrefersPackedValues(std::max<std::uint64_t>(array.size(), variables), variables))
        return nullptr;
    std::uint64_t sampled_terms = 0;
    const bool in_order = ElementsMeetIdsInOrder(array, sampled_terms);
    const std::uint64_t sampled = std::min<std::uint64_t>(detail::NeighbourIdTally::Samples, array.size());
    const std::uint64_t terms = sampled_terms * array.size() / sampled;
    if (in_order || !detail::PrefersPackedValues(terms, variables)) return nullptr;
    return record.PackedSlots();
}

// Every element of `array` up to the first one of another allocator than `values_allocator`
// evaluated at the record's own slots, which are its resolved values, in one pass on the pool;
// returns the index of that first refused element (the size when there is none). An element
// that meets a NaN is evaluated again afterwards on this thread, in element order, with its
// warnings.
std::size_t EvaluateAtResolvedSlots(const PolyArray& array, const Values& record, std::optional<double> default_value,
                                    std::span<double> result) {
    const double* x = record.slots.data();
    const std::shared_ptr<VariableAllocator>& values_allocator = record.allocator;
    const std::size_t size = array.size();
    // An array of single variables reads its ids from its buffer's copy: 0.0 + 1·x[id], as the
    // kernel forms it (a resolved slot is never NaN).
    if (const ElementIds known = ElementVariableIds(array); known.allocator != nullptr && known.allocator == values_allocator.get()) {
        double* const out = result.data();
        const IndexType* const ids = known.ids;
        const double* const run = x + known.first;
        // A copy of a run streams at memory speed on one thread: a helper adds bandwidth only to
        // a long run, and one that waits for a busy core holds the caller up on a short one.
        const std::size_t work = ids == nullptr ? size / kCopiedPerItem : size / 4;
        ParallelFor(std::size_t{0}, size, StandardChunkCount(work), [ids, x, run, out](std::size_t begin, std::size_t end) {
            if (ids == nullptr) {
                // Eight at a time: the copy of a row of slots runs at a few instructions per call.
                std::size_t i = begin;
                for (; i + 8 <= end; i += 8) {
#pragma GCC unroll 8
                    for (std::size_t k = 0; k < 8; ++k) out[i + k] = 0.0 + run[i + k];
                }
                for (; i < end; ++i) out[i] = 0.0 + run[i];
            } else {
                for (std::size_t i = begin; i < end; ++i) out[i] = 0.0 + x[ids[i]];
            }
        });
        return size;
    }
    std::atomic<bool> any_nan{false};
    // Elements that meet a NaN, evaluated again in element order with their warnings.
    const auto warn_again = [&](std::size_t checked) {
        if (!any_nan.load()) return;
        array.ForEachInRange(0, checked, [&](std::size_t i, const Poly& element) {
            if (std::isnan(result[i])) result[i] = EvaluatePoly(element, record.slots.Vector(), default_value);
        });
    };
    // Large arrays whose elements meet their ids in no order read the slots packed, a byte a
    // variable, which stay in a core's cache where the doubles do not: the same doubles multiply,
    // so the bits are the same.
    const detail::PackedValues* const packed = PackedSlotsForElements(array, record);
    // From the flat copy of the terms, each product and sum formed as the kernel forms them
    // (TermValue, SumMapTerms): c·x[id]·x[id'] in id order, added one after another from 0.0.
    if (const detail::ElementIdCopy* copy = ElementTermCopy(array);
        copy != nullptr && (copy->terms_allocator == nullptr || copy->terms_allocator == values_allocator.get())) {
        constexpr IndexType kNoId = detail::ElementIdCopy::kNoId;
        const std::uint64_t* const starts = copy->term_starts.data();
        const std::array<IndexType, 2>* const ids = copy->term_ids.data();
        const double* const coefficients = copy->coefficients.data();
        auto sum_copy = [&](auto value_of) {
            ParallelFor(std::size_t{0}, size, EvaluationChunkCount(size, copy->coefficients.size()),
                        [&any_nan, starts, ids, coefficients, value_of, out = result.data()](std::size_t begin,
                                                                                            std::size_t end) {
                            bool own_nan = false;
                            for (std::size_t i = begin; i < end; ++i) {
                                double sum = 0.0;
                                for (std::uint64_t t = starts[i]; t < starts[i + 1]; ++t) {
                                    double product = coefficients[t];
                                    if (ids[t][0] != kNoId) product *= value_of(ids[t][0]);
                                    if (ids[t][1] != kNoId) product *= value_of(ids[t][1]);
                                    sum += product;
                                }
                                out[i] = sum;
                                own_nan |= std::isnan(sum);
                            }
                            if (own_nan) any_nan.store(true, std::memory_order_relaxed);
                        });
        };
        if (packed != nullptr) {
            sum_copy(packed->Reader());
        } else {
            sum_copy([x](IndexType id) { return x[id]; });
        }
        warn_again(size);
        return size;
    }
    const bool counted = size <= kCountedElements;
    ElementWork work(counted ? size : 0);
    if (counted) array.ForEachInRange(0, size, [&](std::size_t i, const Poly& element) { work.Add(i, element.size()); });
    std::atomic<std::size_t> refused{size};
    const std::span<const std::uint64_t> prefix = counted ? work.Prefix(size) : std::span<const std::uint64_t>{};
    // The element loop is made once for each way of reading the values, so that the loop that
    // reads the doubles is the one it was before packed values, with no test an element.
    auto evaluate_elements = [&](auto reads_packed) {
        ParallelForElements(prefix, size, counted ? work.Terms(size) : 0, [&](std::size_t begin, std::size_t end) {
            // Everything the element loop reads besides the elements in locals of its own, so
            // that no store of a result makes it read them again.
            const VariableAllocator* const own_allocator = values_allocator.get();
            double* const out = result.data();
            bool own_nan = false;
            std::size_t own_refused = size;
            ForEachWithTermsAhead(array, begin, end, [&own_nan, &own_refused, own_allocator, out, x, packed](
                                                         std::size_t i, const Poly& element) {
                const VariableAllocator* const allocator = element.allocator.get();
                if (allocator != nullptr && allocator != own_allocator) [[unlikely]] {
                    own_refused = i;
                    return false;
                }
                // Resolved slots are values of Binary and Ising variables, all finite.
                double sum;
                if constexpr (decltype(reads_packed)::value) {
                    sum = detail::EvaluatePackedElement(element, *packed);
                } else {
                    sum = detail::EvaluateResolved(element, x, true);
                }
                out[i] = sum;
                own_nan |= std::isnan(sum);
                return true;
            });
            std::size_t seen = refused.load(std::memory_order_relaxed);
            while (own_refused < seen &&
                   !refused.compare_exchange_weak(seen, own_refused, std::memory_order_relaxed)) {
            }
            if (own_nan) any_nan.store(true, std::memory_order_relaxed);
        });
    };
    if (packed != nullptr) {
        evaluate_elements(std::true_type{});
    } else {
        evaluate_elements(std::false_type{});
    }
    const std::size_t checked = refused.load();
    warn_again(checked);
    return checked;
}

}  // namespace

// At most this many bytes are asked for ahead: a longer run streams in behind the first lines.
constexpr std::size_t kPrefetchedBytes = std::size_t{32} << 10;

void PrefetchEvaluationValues(const PolyArray& array, const Values& record) {
    if (!record.allocator || !record.SlotsAreResolvedValues()) return;
    const ElementIds known = ElementVariableIds(array);
    if (known.allocator != record.allocator.get() || known.ids != nullptr) return;
    const std::size_t slots = record.slots.size();
    if (known.first >= slots) return;
    const std::size_t count = std::min({array.size(), slots - known.first, kPrefetchedBytes / sizeof(double)});
    const char* begin = reinterpret_cast<const char*>(record.slots.data() + known.first);
    const char* const end = begin + count * sizeof(double);
    for (; begin < end; begin += 64) __builtin_prefetch(begin, 0, 3);
    __builtin_prefetch(end - 1, 0, 3);
}

std::vector<double> EvaluatePolyArray(const PolyArray& array, const Values& record, std::optional<double> default_value) {
    std::vector<double> result(array.size());
    EvaluatePolyArray(array, record, default_value, result);
    return result;
}

void EvaluatePolyArray(const PolyArray& array, const Values& record, std::optional<double> default_value,
                       std::span<double> result) {
    const std::span<const double> values = record.slots.Vector();
    const std::shared_ptr<VariableAllocator>& values_allocator = record.allocator;
    const std::size_t size = array.size();
    assert(result.size() == size);
    // The common case, a solution's values of Binary or Ising variables, needs no resolving and
    // checks the elements' allocators in the same pass.
    if (values_allocator && record.SlotsAreResolvedValues()) {
        if (EvaluateAtResolvedSlots(array, record, default_value, result) != size)
            throw std::invalid_argument(DifferentAllocatorMessage);
        return;
    }
    // The elements up to the first one of another allocator are evaluated; that one is refused.
    std::size_t checked = size;
    std::shared_ptr<VariableAllocator> allocator = values_allocator;
    std::uint64_t terms = 0;
    ElementWork work(std::min(size, kCountedElements));
    array.ForEachInRange(0, size, [&](std::size_t i, const Poly& element) {
        if (checked != size) return;
        if (values_allocator && element.allocator && values_allocator != element.allocator) {
            checked = i;
            return;
        }
        if (!allocator) allocator = element.allocator;
        terms += element.size();
        if (i < kCountedElements) work.Add(i, element.size());
    });
    // Every value read once for the whole array, then the elements on the pool; an element that
    // meets a value outside its domain (NaN), or belongs to another allocator, is evaluated again
    // afterwards on this thread, in element order, with its warnings.
    std::vector<std::uint8_t> again(checked, 1);
    std::atomic<std::size_t> again_count{checked};
    if (allocator && checked > 0 && detail::PrefersResolvedValues(terms, allocator->records.size())) {
        detail::ResolvedValues resolved;
        const bool finite = detail::ResolveValues(*allocator, values, default_value, resolved.Vector());
        const std::span<const double> value = resolved.Vector();
        again_count = 0;
        const std::span<const std::uint64_t> prefix =
            checked <= kCountedElements ? work.Prefix(checked) : std::span<const std::uint64_t>{};
        ParallelForElements(prefix, checked, terms, [&](std::size_t begin, std::size_t end) {
            std::size_t own_again = 0;
            ForEachWithTermsAhead(array, begin, end, [&](std::size_t i, const Poly& element) {
                if (!element.allocator || element.allocator == allocator) {
                    result[i] = detail::EvaluateResolved(element, value.data(), finite);
                    if (!std::isnan(result[i])) {
                        again[i] = 0;
                        return;
                    }
                }
                ++own_again;
            });
            again_count += own_again;
        });
    }
    if (again_count != 0) {
        array.ForEachInRange(0, checked, [&](std::size_t i, const Poly& element) {
            if (again[i] != 0) result[i] = EvaluatePoly(element, values, default_value);
        });
    }
    if (checked != size) throw std::invalid_argument(DifferentAllocatorMessage);
}

PolyArray EvaluatePolyArrayPartially(const PolyArray& array, std::span<const double> values,
                                     const std::shared_ptr<VariableAllocator>& values_allocator) {
    PolyArray result = CreatePolyArray(array.shape());
    Poly* out = result.data();
    array.ForEachInRange(0, array.size(), [&](std::size_t i, const Poly& element) {
        CheckElementAllocator(values_allocator, element);
        out[i] = EvaluatePolyPartially(element, values);
    });
    return result;
}

namespace {

// Every element substituted over one table, each result made in its place in the new array.
// Elements go in chunks on the pool unless the table warns (warnings keep their order on one
// thread); the first element refused, in element order within a chunk, fails the call.
PolyArray SubstituteEach(const PolyArray& array, const std::shared_ptr<VariableAllocator>& keys,
                         const detail::SubstitutionTable& table) {
    const std::size_t size = array.size();
    std::uint64_t work = size;
    if (size <= kCountedElements) array.ForEachInRange(0, size, [&](std::size_t, const Poly& element) { work += element.size(); });
    const std::uint64_t chunks = table.Warns() ? 1 : StandardChunkCount(work);
    // The elements meet their variables in no order, and a large table's numbers are not in
    // cache: those of an element's first terms are asked for a few elements before its turn, after
    // ForEachWithTermsAhead has asked for the terms of an element that holds them elsewhere.
    constexpr std::size_t NumbersAhead = 8;
    const Poly* elements = array.IsRowMajorContiguous() && table.WorthLookingAhead() ? array.data() : nullptr;
    return BuildPolyArray(array.shape(), chunks, [&](std::size_t begin, std::size_t end, auto&& emit) {
        ForEachWithTermsAhead(array, begin, end, [&](std::size_t i, const Poly& element) {
            if (elements != nullptr && i + NumbersAhead < end) table.PrefetchNumbersOf(elements[i + NumbersAhead]);
            CheckElementAllocator(keys, element);
            emit(table.Empty() ? Poly(element) : detail::SubstituteWithTable(element, table, element.allocator));
        });
    });
}

}  // namespace

PolyArray SubstituteValues(const PolyArray& array, const ValueTable& values,
                           const std::shared_ptr<VariableAllocator>& keys) {
    return SubstituteEach(array, keys, detail::SubstitutionTable(values, keys, array.size()));
}

PolyArray Substitute(const PolyArray& array, const PolyTable& polys, const std::shared_ptr<VariableAllocator>& keys) {
    return SubstituteEach(array, keys, detail::SubstitutionTable(polys, keys, array.size()));
}

PolyArray SubstituteValueList(const PolyArray& array, std::span<const VariableValue> values,
                              const std::shared_ptr<VariableAllocator>& keys) {
    return SubstituteEach(array, keys, detail::SubstitutionTable(values, keys, array.size()));
}

PolyArray SubstituteList(const PolyArray& array, std::span<const VariableReplacement> replacements,
                         const std::shared_ptr<VariableAllocator>& keys) {
    return SubstituteEach(array, keys, detail::SubstitutionTable(replacements, keys, array.size()));
}

}  // namespace libvek
