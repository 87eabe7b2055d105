// The Binary/Ising change of a polynomial of degree above 2, on the worker pool.
//
// The term walk expands every term, in storage order, into one term per subset of its replaced
// variables (masks upward) and merges each into a term map under the zero rule. Here the terms are
// read in place, and every expanded term becomes a flat record: its key (ascending ids), its
// coefficient and its generation, the place at which the walk would merge it. Records are placed
// into partitions by the hash of their key (counted, offset, scattered: the terms are expanded
// twice, and a chunk writes into at most a few thousand places), each partition is sorted by
// (key, generation) and every key's coefficients are merged in generation order by the term
// map's own rule, so each sum is the walk's bit for bit. The order of the result is replayed from
// the generations at which keys enter the map and, rarely, leave it: an erasure moves the map's
// last entry into the hole, which the replay does too. Each merged key is then written straight to
// its place among the result's entries.
//
// Memory: every record is held at once (24 bytes for a key of three ids, eight records for a
// cubic term of replaced variables); expanding the terms again for each part of the records
// would cost more than they do. The tables by id, by record and by key are advised onto huge
// pages: at 10^7 terms they are freshly mapped, and 4 KiB pages would fault and miss the TLB.
#include "libvek/model/high_degree_type_change.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "libvek/poly/poly_builder.hpp"
#include "libvek/runtime/bit_count.hpp"
#include "libvek/runtime/huge_pages.hpp"
#include "libvek/runtime/mi_allocator.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "libvek/runtime/work_balance.hpp"

namespace libvek::detail {
namespace {

// Below this many terms the walk costs less than the set-up.
constexpr std::uint64_t MinHighDegreeTerms = 256;
constexpr std::uint32_t MaxHighDegree = 8;
// Average records per partition: a partition's sort stays in cache.
constexpr std::uint64_t PartitionRecords = std::uint64_t{1} << 14;
// Partitions a chunk scatters into at most: each one's next place stays in cache.
constexpr std::uint64_t MaxPartitions = std::uint64_t{1} << 11;
// Records per sort: a larger partition is split by more bits of the hash first.
constexpr std::uint64_t SortRecords = 2048;
constexpr std::uint64_t MaxSubPartitions = 256;
// Tasks per thread for the sorts of the partitions, whose sizes differ.
constexpr std::uint64_t PartitionTasks = 4;
// Keys whose places in the result are fetched before any of them is written.
constexpr std::uint64_t WriteBlock = 32;
constexpr std::uint64_t NoGeneration = std::numeric_limits<std::uint64_t>::max();
constexpr IndexType Padding = std::numeric_limits<IndexType>::max();

enum class HighDegreeRole : std::uint8_t { Absent, Replaced, Kept, Refused };

// One expanded term, or once merged, one key of the result (value: the sum; generation: the first
// insertion). Ids ascend, Padding after the last. A generation takes 32 bits, so that a record of
// three ids takes 24 bytes: an expansion of 2^32 terms or more takes the walk.
template <std::uint32_t W>
struct Record {
    std::array<IndexType, W> ids;
    std::uint32_t generation;
    double value;
};
constexpr std::uint64_t MaxGenerations = std::uint64_t{1} << 32;

// The ids of a key as one integer in their lexicographic order, for keys of at most four ids.
__extension__ using PackedIds = unsigned __int128;
template <std::uint32_t W>
inline auto SortKey(const Record<W>& record) noexcept {
    if constexpr (W <= 4) {
        PackedIds key = 0;
        for (std::uint32_t i = 0; i < W; ++i) key = key << 32 | record.ids[i];
        return key;
    } else {
        return record.ids;
    }
}

// A change of a key's presence after its first insertion: an erasure, or an insertion again.
struct PresenceEvent {
    std::uint64_t generation;
    std::uint64_t first;  // the key's first insertion
    bool inserted;
};

// The term's replaced ids moved to its back by the walk's partition, in the walk's order.
// Returns the number of replaced ids; ids holds the term's ids.
inline std::uint32_t PartitionTerm(const Symbols& term, const HighDegreeRole* role, IndexType* ids) {
    const std::uint32_t n = term.size();
    std::copy(term.data(), term.data() + n, ids);
    IndexType* split = std::partition(ids, ids + n, [&](IndexType id) { return role[id] != HighDegreeRole::Replaced; });
    return static_cast<std::uint32_t>(ids + n - split);
}

struct Expansion {
    const Term* entries;
    const HighDegreeRole* role;
    const IndexType* partner;
    // |scale| and its sign by (k, picked).
    std::array<std::array<double, MaxHighDegree + 1>, MaxHighDegree + 1> magnitude;
    std::array<std::array<bool, MaxHighDegree + 1>, MaxHighDegree + 1> negative;
};

// Calls emit(record, hash) for every expanded term of terms [first, last), the first of
// generation `generation`, in the walk's order.
template <std::uint32_t W, class Emit>
void ExpandTerms(const Expansion& e, std::uint64_t first, std::uint64_t last, std::uint64_t generation, Emit&& emit) {
    IndexType ids[MaxHighDegree];
    IndexType mapped[MaxHighDegree];
    Record<W> record;
    for (std::uint64_t t = first; t < last; ++t) {
        const Symbols& term = e.entries[t].first;
        const double c = e.entries[t].second;
        const std::uint32_t n = term.size();
        const std::uint32_t k = PartitionTerm(term, e.role, ids);
        const std::uint32_t others = n - k;
        for (std::uint32_t i = 0; i < k; ++i) mapped[i] = e.partner[ids[others + i]];
        const std::uint64_t subsets = std::uint64_t{1} << k;
        for (std::uint64_t mask = 0; mask < subsets; ++mask) {
            std::uint32_t size = 0;
            auto place = [&](IndexType id) {
                // Insertion into the sorted prefix: a key has at most eight ids.
                std::uint32_t at = size++;
                while (at > 0 && record.ids[at - 1] > id) {
                    record.ids[at] = record.ids[at - 1];
                    --at;
                }
                record.ids[at] = id;
            };
            for (std::uint32_t i = 0; i < others; ++i) place(ids[i]);
            std::uint32_t picked = 0;
            for (std::uint32_t i = 0; i < k; ++i) {
                if ((mask >> i & 1u) == 0) continue;
                place(mapped[i]);
                ++picked;
            }
            for (std::uint32_t i = size; i < W; ++i) record.ids[i] = Padding;
            const double value = c * e.magnitude[k][picked];
            record.value = e.negative[k][picked] ? -value : value;
            record.generation = static_cast<std::uint32_t>(generation++);
            emit(record, HashIds(record.ids.data(), size));
        }
    }
}

inline std::uint32_t KeySize(const IndexType* ids, std::uint32_t width) noexcept {
    std::uint32_t n = 0;
    while (n < width && ids[n] != Padding) ++n;
    return n;
}

// A bitmap over generations that ranks its set bits: rank(g) = set bits below g.
class GenerationRanks {
public:
    explicit GenerationRanks(std::uint64_t generations) { ResizeOnHugePages(words_, (generations + 63) / 64, 0); }
    void Set(std::uint64_t g) noexcept {
        std::atomic_ref<std::uint64_t>(words_[g / 64]).fetch_or(std::uint64_t{1} << (g % 64), std::memory_order_relaxed);
    }
    void Index() {
        const std::uint64_t n = words_.size();
        ResizeOnHugePages(below_, n);
        const std::uint64_t chunks = StandardChunkCount(n);
        std::vector<std::uint64_t> chunk_total(chunks + 1, 0);
        auto bounds = [&](std::uint64_t c) { return std::pair{c * n / chunks, (c + 1) * n / chunks}; };
        ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t a, std::uint64_t b) {
            for (std::uint64_t c = a; c < b; ++c) {
                const auto [first, last] = bounds(c);
                std::uint64_t total = 0;
                for (std::uint64_t w = first; w < last; ++w) total += static_cast<std::uint64_t>(CountBits(words_[w]));
                chunk_total[c + 1] = total;
            }
        });
        for (std::uint64_t c = 0; c < chunks; ++c) chunk_total[c + 1] += chunk_total[c];
        ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t a, std::uint64_t b) {
            for (std::uint64_t c = a; c < b; ++c) {
                const auto [first, last] = bounds(c);
                std::uint64_t total = chunk_total[c];
                for (std::uint64_t w = first; w < last; ++w) {
                    below_[w] = total;
                    total += static_cast<std::uint64_t>(CountBits(words_[w]));
                }
            }
        });
    }
    // Calls f(g) for every set bit g, in ascending order.
    template <class F>
    void ForEachSet(F&& f) const {
        for (std::uint64_t w = 0; w < words_.size(); ++w) {
            for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1)
                f(64 * w + static_cast<std::uint64_t>(std::countr_zero(bits)));
        }
    }
    std::uint64_t Rank(std::uint64_t g) const noexcept {
        const std::uint64_t below_bit = (std::uint64_t{1} << (g % 64)) - 1;
        return below_[g / 64] + static_cast<std::uint64_t>(CountBits(words_[g / 64] & below_bit));
    }

private:
    std::vector<std::uint64_t> words_;
    std::vector<std::uint64_t> below_;
};

// Merges the records [first, last), sorted by (key, generation), key by key under the term map's
// rule; the merged keys ever held are written to out[0], out[1], ... (which may be records + first:
// a key is written no later than its records are read). Returns their count; the presence
// changes of keys that were erased go to `events`.
template <std::uint32_t W>
std::uint64_t MergeSorted(const Record<W>* records, std::uint64_t first, std::uint64_t last, Record<W>* out,
                          std::vector<PresenceEvent>& events) {
    std::uint64_t written = 0;
    for (std::uint64_t r = first; r < last;) {
        std::uint64_t end = r + 1;
        const auto key = SortKey(records[r]);
        while (end < last && SortKey(records[end]) == key) ++end;
        double sum = 0.0;
        bool held = false;
        std::uint64_t first_insertion = NoGeneration;
        const std::size_t events_before = events.size();
        bool erased = false;
        for (std::uint64_t j = r; j < end; ++j) {
            const double c = records[j].value;
            if (IsZeroCoefficient(c)) continue;
            if (!held) {
                sum = c;
                held = true;
                if (first_insertion == NoGeneration) {
                    first_insertion = records[j].generation;
                } else {
                    events.push_back({records[j].generation, first_insertion, true});
                }
                continue;
            }
            const double merged = sum + c;
            if (IsZeroCoefficient(merged)) {
                held = false;
                erased = true;
                events.push_back({records[j].generation, first_insertion, false});
            } else {
                sum = merged;
            }
        }
        if (!erased) events.resize(events_before);
        if (first_insertion != NoGeneration) {
            Record<W>& merged = out[written++];
            merged.ids = records[r].ids;
            merged.value = sum;
            merged.generation = static_cast<std::uint32_t>(first_insertion);
        }
        r = end;
    }
    return written;
}

template <std::uint32_t W>
Poly ChangeWithWidth(const Poly& p, const Expansion& e, std::uint64_t T, std::uint64_t chunks,
                     const std::vector<std::uint64_t>& chunk_generation) {
    const std::uint64_t G = chunk_generation[chunks];
    auto chunk_terms = [&](std::uint64_t c) { return std::pair{c * T / chunks, (c + 1) * T / chunks}; };

    // Partitions by the top bits of the key's hash, and one more, the last, for the constant: every
    // term of replaced variables alone gives it a record, and its records need no sort. A chunk
    // writes into few enough partitions that each has its place in cache.
    const std::uint64_t hashed = std::min(MaxPartitions, std::bit_ceil(std::max<std::uint64_t>(1, G / PartitionRecords)));
    const std::uint64_t P = hashed + 1;
    const int shift = 64 - std::countr_zero(hashed);
    auto partition_of = [&](const Record<W>& record, std::uint64_t hash) {
        if (record.ids[0] == Padding) return hashed;
        return hashed == 1 ? std::uint64_t{0} : hash >> shift;
    };

    // Counted per chunk, offset (partition by partition, chunks in order, so that each partition
    // holds its records in generation order) and scattered: the terms are expanded twice.
    std::vector<std::uint64_t> cursor(chunks * P, 0);
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t a, std::uint64_t b) {
        for (std::uint64_t c = a; c < b; ++c) {
            const auto [first, last] = chunk_terms(c);
            std::uint64_t* count = cursor.data() + c * P;
            ExpandTerms<W>(e, first, last, chunk_generation[c],
                           [&](const Record<W>& record, std::uint64_t hash) { ++count[partition_of(record, hash)]; });
        }
    });
    std::vector<std::uint64_t> partition_start(P + 1);
    std::uint64_t offset = 0;
    for (std::uint64_t part = 0; part < P; ++part) {
        partition_start[part] = offset;
        for (std::uint64_t c = 0; c < chunks; ++c) offset += std::exchange(cursor[c * P + part], offset);
    }
    partition_start[P] = offset;
    MiPodVector<Record<W>> records;
    ResizeOnHugePages(records, G);
    Record<W>* placed = records.data();
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t a, std::uint64_t b) {
        for (std::uint64_t c = a; c < b; ++c) {
            const auto [first, last] = chunk_terms(c);
            std::uint64_t* next = cursor.data() + c * P;
            ExpandTerms<W>(e, first, last, chunk_generation[c], [&](const Record<W>& record, std::uint64_t hash) {
                placed[next[partition_of(record, hash)]++] = record;
            });
        }
    });
    cursor = {};

    // Each partition sorted by (key, generation) and merged: its merged keys from its start on. A
    // large partition is first split by the next bits of the hash into a buffer of the task's own
    // (its records keep their order), so that each sort is of a part that stays in cache.
    std::vector<std::uint64_t> unique_count(P);
    const int partition_bits = std::countr_zero(hashed);
    auto by_key = [](const Record<W>& x, const Record<W>& y) {
        const auto kx = SortKey(x);
        const auto ky = SortKey(y);
        return kx != ky ? kx < ky : x.generation < y.generation;
    };
    auto chunk_events = ParallelFor<std::uint64_t>(0, P, std::min(P, PartitionTasks * UsableThreads()),
                                                   [&](std::uint64_t a, std::uint64_t b) {
        std::vector<PresenceEvent> found;
        MiPodVector<Record<W>> split;
        std::vector<std::uint64_t> sub_start;
        for (std::uint64_t part = a; part < b; ++part) {
            Record<W>* begin = placed + partition_start[part];
            const std::uint64_t n = partition_start[part + 1] - partition_start[part];
            if (part == hashed) {
                unique_count[part] = MergeSorted(begin, 0, n, begin, found);
                continue;
            }
            if (n <= 2 * SortRecords) {
                std::sort(begin, begin + n, by_key);
                unique_count[part] = MergeSorted(begin, 0, n, begin, found);
                continue;
            }
            const std::uint64_t subs = std::min(MaxSubPartitions, std::bit_ceil(n / SortRecords));
            const int sub_shift = 64 - std::countr_zero(subs);
            auto sub_of = [&](const Record<W>& record) {
                return (HashIds(record.ids.data(), KeySize(record.ids.data(), W)) << partition_bits) >> sub_shift;
            };
            sub_start.assign(subs + 1, 0);
            for (std::uint64_t r = 0; r < n; ++r) ++sub_start[sub_of(begin[r]) + 1];
            for (std::uint64_t s = 0; s < subs; ++s) sub_start[s + 1] += sub_start[s];
            split.resize(n);
            for (std::uint64_t r = 0; r < n; ++r) split[sub_start[sub_of(begin[r])]++] = begin[r];
            // sub_start[s] is now the end of part s.
            std::uint64_t written = 0;
            std::uint64_t from = 0;
            for (std::uint64_t s = 0; s < subs; ++s) {
                std::sort(split.data() + from, split.data() + sub_start[s], by_key);
                written += MergeSorted(split.data(), from, sub_start[s], begin + written, found);
                from = sub_start[s];
            }
            unique_count[part] = written;
        }
        return found;
    });
    std::vector<PresenceEvent> events;
    for (auto& found : chunk_events) events.insert(events.end(), found.begin(), found.end());
    chunk_events = {};
    const Record<W>* store = records.data();

    // Keys in the order of their first insertion (by their place in `store`).
    std::uint64_t U = 0;
    for (std::uint64_t part = 0; part < P; ++part) U += unique_count[part];
    GenerationRanks ranks(G);
    const std::uint64_t partition_chunks = std::min(StandardChunkCount(U), P);
    ParallelFor<std::uint64_t>(0, P, partition_chunks, [&](std::uint64_t a, std::uint64_t b) {
        for (std::uint64_t part = a; part < b; ++part)
            for (std::uint64_t i = partition_start[part]; i < partition_start[part] + unique_count[part]; ++i)
                ranks.Set(store[i].generation);
    });
    ranks.Index();
    // Each key's place in the result: its rank in the order of first insertion when nothing was
    // erased; otherwise the map's insertions and erasures are replayed in generation order (an
    // erasure moving the last entry into the hole), and a key erased for good has none.
    std::vector<std::uint64_t> place;
    std::uint64_t size = U;
    if (!events.empty()) {
        std::sort(events.begin(), events.end(),
                  [](const PresenceEvent& x, const PresenceEvent& y) { return x.generation < y.generation; });
        EntryOrderReplay<std::uint64_t> entries(U, U);
        std::size_t next_event = 0;
        auto replay = [&](const PresenceEvent& event) {
            const std::uint64_t key = ranks.Rank(event.first);
            if (event.inserted) {
                entries.Append(key);
            } else {
                entries.Erase(key);
            }
        };
        ranks.ForEachSet([&](std::uint64_t g) {
            while (next_event < events.size() && events[next_event].generation < g) replay(events[next_event++]);
            replay({g, g, true});
        });
        while (next_event < events.size()) replay(events[next_event++]);
        const std::vector<std::uint64_t> order = std::move(entries).Take();
        size = order.size();
        place.assign(U, NoGeneration);
        for (std::uint64_t j = 0; j < size; ++j) place[order[j]] = j;
    }

    // The result's term map: its keys and their hashes written at their places, in the order in
    // which the partitions hold them, and its index table made on the pool.
    TermMap::EntryVector terms;
    ResizeOnHugePages(terms, size);
    MiVector<std::uint64_t> hashes;
    ResizeOnHugePages(hashes, size);
    // The places are unrelated to the order of the keys: a block of keys finds its places first and
    // fetches them, then writes them.
    ParallelFor<std::uint64_t>(0, P, partition_chunks, [&](std::uint64_t a, std::uint64_t b) {
        std::uint64_t at[WriteBlock];
        for (std::uint64_t part = a; part < b; ++part) {
            const std::uint64_t end = partition_start[part] + unique_count[part];
            for (std::uint64_t first = partition_start[part]; first < end; first += WriteBlock) {
                const std::uint64_t n = std::min(WriteBlock, end - first);
                for (std::uint64_t k = 0; k < n; ++k) {
                    const std::uint64_t rank = ranks.Rank(store[first + k].generation);
                    at[k] = place.empty() ? rank : place[rank];
                    if (at[k] == NoGeneration) continue;
                    __builtin_prefetch(terms.data() + at[k], 1);
                    __builtin_prefetch(hashes.data() + at[k], 1);
                }
                for (std::uint64_t k = 0; k < n; ++k) {
                    if (at[k] == NoGeneration) continue;
                    const Record<W>& key = store[first + k];
                    const std::uint32_t ids = KeySize(key.ids.data(), W);
                    terms[at[k]] = Term{Symbols::FromSorted(key.ids.data(), ids), key.value};
                    hashes[at[k]] = HashIds(key.ids.data(), ids);
                }
            }
        }
    });
    records = {};
    place = {};
    Poly result;
    result.allocator = p.allocator;
    result.terms.AssignUnique(std::move(terms), hashes.data(), StandardChunkCount(size), RunPartsOnPool);
    return result;
}

}  // namespace

void FindOrMakePartners(std::span<const IndexType> order, VariableType to, VariableTypeImages& partners,
                        VariableAllocator& allocator, std::span<IndexType> out) {
    const auto first_partner = static_cast<IndexType>(allocator.records.size());
    // Each chunk counts the ids that have no partner yet, then gives them the next ids from the
    // count before it; found partners are only read, so the chunks may look them up at once.
    const std::uint64_t made = CountThenWrite(
        order.size(), StandardChunkCount(order.size()),
        [&](std::size_t low, std::size_t high) {
            std::uint64_t unpaired = 0;
            for (std::size_t k = low; k < high; ++k) unpaired += !partners.HasPartner(order[k]);
            return unpaired;
        },
        [&](std::size_t low, std::size_t high, std::uint64_t next) {
            for (std::size_t k = low; k < high; ++k) {
                const IndexType id = order[k];
                if (!partners.HasPartner(id)) {
                    out[k] = first_partner + static_cast<IndexType>(next++);
                } else {
                    out[k] = to == VariableType::Binary ? partners.BinaryPartnerOf(id, allocator)
                                                        : partners.IsingPartnerOf(id, allocator);
                }
            }
        });
    if (made == 0) return;
    [[maybe_unused]] const IndexType appended = allocator.AppendVariables(to, made);
    assert(appended == first_partner);
    if (made == order.size()) {
        partners.AddPairs(order, first_partner, to);
        return;
    }
    // The made partners ascend in order.
    std::vector<IndexType> unpaired;
    unpaired.reserve(made);
    for (std::size_t k = 0; k < order.size(); ++k)
        if (out[k] >= first_partner) unpaired.push_back(order[k]);
    partners.AddPairs(unpaired, first_partner, to);
}

std::optional<Poly> ChangeHighDegree(const Poly& p, VariableType from, VariableType to,
                                     const VariableTypeImages& partners,
                                     const std::function<double(std::uint32_t, std::uint32_t)>& scale,
                                     const std::function<void(std::span<const IndexType>, std::span<IndexType>)>& partners_of) {
    const std::uint64_t T = p.size();
    if (!p.allocator || p.sparse_form || T < MinHighDegreeTerms) return std::nullopt;
    const VariableAllocator& allocator = *p.allocator;
    const std::uint64_t M = allocator.records.size();
    // Tables by id cost no more than the terms.
    if (M > 16 * T) return std::nullopt;
    const Term* entries = p.terms.Entries().data();

    // Roles by id.
    std::vector<HighDegreeRole> role;
    ResizeOnHugePages(role, M, HighDegreeRole::Absent);
    ParallelFor<std::uint64_t>(0, M, StandardChunkCount(M), [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t id = first; id < last; ++id) {
            const VariableType type = allocator.records[id].type;
            const auto i = static_cast<IndexType>(id);
            role[id] = type == from                                  ? HighDegreeRole::Replaced
                       : type == to && !partners.HasPartner(i) ? HighDegreeRole::Kept
                                                                     : HighDegreeRole::Refused;
        }
    });

    // Each term checked (ascending ids of accepted roles, degree at most 8), the first need of each
    // replaced id (8 * term + its place among the term's replaced ids) and the generations per chunk.
    const std::uint64_t chunks = StandardChunkCount(T);
    auto chunk_terms = [&](std::uint64_t c) { return std::pair{c * T / chunks, (c + 1) * T / chunks}; };
    std::vector<std::uint64_t> first_need;
    ResizeOnHugePages(first_need, M, NoGeneration);
    std::vector<std::uint64_t> chunk_generation(chunks + 1, 0);
    std::atomic<bool> fits{true};
    std::atomic<std::uint32_t> degree{0};
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t a, std::uint64_t b) {
        for (std::uint64_t c = a; c < b; ++c) {
            const auto [first, last] = chunk_terms(c);
            bool ok = true;
            std::uint32_t largest = 0;
            std::uint64_t generations = 0;
            IndexType ids[MaxHighDegree];
            for (std::uint64_t t = first; t < last && ok; ++t) {
                const Symbols& term = entries[t].first;
                const std::uint32_t n = term.size();
                if (n > MaxHighDegree) {
                    ok = false;
                    break;
                }
                largest = std::max(largest, n);
                for (std::uint32_t i = 0; i < n; ++i) {
                    const IndexType id = term[i];
                    ok = ok && id < M && (i == 0 || term[i - 1] < id) &&
                         (role[id] == HighDegreeRole::Replaced || role[id] == HighDegreeRole::Kept);
                }
                if (!ok) break;
                const std::uint32_t k = PartitionTerm(term, role.data(), ids);
                for (std::uint32_t i = 0; i < k; ++i) {
                    std::atomic_ref<std::uint64_t> slot(first_need[ids[n - k + i]]);
                    const std::uint64_t position = MaxHighDegree * t + i;
                    std::uint64_t seen = slot.load(std::memory_order_relaxed);
                    while (position < seen && !slot.compare_exchange_weak(seen, position, std::memory_order_relaxed)) {
                    }
                }
                generations += std::uint64_t{1} << k;
            }
            if (!ok) fits.store(false, std::memory_order_relaxed);
            chunk_generation[c + 1] = generations;
            std::uint32_t seen = degree.load(std::memory_order_relaxed);
            while (largest > seen && !degree.compare_exchange_weak(seen, largest, std::memory_order_relaxed)) {
            }
        }
    });
    const std::uint32_t D = degree.load();
    if (!fits.load() || D < 3) return std::nullopt;
    for (std::uint64_t c = 0; c < chunks; ++c) chunk_generation[c + 1] += chunk_generation[c];
    if (chunk_generation[chunks] > MaxGenerations) return std::nullopt;

    // The replaced ids in the order of their first need (each need marks its place), and their
    // partners.
    std::vector<std::uint64_t> needed;
    ResizeOnHugePages(needed, (MaxHighDegree * T + 63) / 64, 0);
    std::uint64_t replaced = 0;
    for (std::uint64_t id = 0; id < M; ++id) {
        if (first_need[id] == NoGeneration) continue;
        needed[first_need[id] / 64] |= std::uint64_t{1} << (first_need[id] % 64);
        ++replaced;
    }
    first_need = {};
    std::vector<IndexType> order;
    order.reserve(replaced);
    AdviseHugePages(order.data(), replaced * sizeof(IndexType));
    for (std::uint64_t w = 0; w < needed.size(); ++w) {
        for (std::uint64_t bits = needed[w]; bits != 0; bits &= bits - 1) {
            const std::uint64_t position = 64 * w + static_cast<std::uint64_t>(std::countr_zero(bits));
            IndexType ids[MaxHighDegree];
            const Symbols& term = entries[position / MaxHighDegree].first;
            const std::uint32_t k = PartitionTerm(term, role.data(), ids);
            order.push_back(ids[term.size() - k + position % MaxHighDegree]);
        }
    }
    needed = {};
    std::vector<IndexType> found;
    ResizeOnHugePages(found, order.size());
    partners_of(order, found);
    std::vector<IndexType> partner;
    ResizeOnHugePages(partner, M, 0);
    for (std::size_t k = 0; k < order.size(); ++k) partner[order[k]] = found[k];

    Expansion e{entries, role.data(), partner.data(), {}, {}};
    for (std::uint32_t k = 0; k <= MaxHighDegree; ++k) {
        for (std::uint32_t picked = 0; picked <= k; ++picked) {
            const double s = scale(k, picked);
            e.magnitude[k][picked] = std::fabs(s);
            e.negative[k][picked] = std::signbit(s);
        }
    }
    if (D == 3) return ChangeWithWidth<3>(p, e, T, chunks, chunk_generation);
    if (D == 4) return ChangeWithWidth<4>(p, e, T, chunks, chunk_generation);
    return ChangeWithWidth<MaxHighDegree>(p, e, T, chunks, chunk_generation);
}

}  // namespace libvek::detail
