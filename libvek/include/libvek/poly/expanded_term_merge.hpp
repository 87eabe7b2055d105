// The merge of expanded terms by the term map's rule, on the worker pool, for passes that expand
// every term of a polynomial into several (a change of variable type, a substitution) and must
// give what the term walk gives: each expanded term merged into one term map, in storage order,
// under the zero rule.
//
// Every expanded term is a flat record: its key (ascending ids), its coefficient and its
// generation, the place at which the walk would merge it. The terms are expanded once, each chunk
// writing its records into partitions by the hash of their key, in blocks of its own; each
// partition is merged in generation order through a table of its keys that stays in cache, by the
// term map's own rule, so each sum is the walk's bit for bit. The order of the result is replayed
// from the generations at which keys enter the map and, rarely, leave it: an erasure moves the
// map's last entry into the hole, which the replay does too. The keys are ranked by ranges of
// generations, then written straight to their places among the result's entries partition by
// partition, each key's slot placed in the result's index as it is written: a partition's keys
// share the top bits of their hashes, which pick the slots, so that each task fills one part of
// the index without atomics, in cache.
//
// Memory: every record is held at once (24 bytes for a key of three ids); expanding the terms
// again for each part of the records would cost more than they do. The tables by record and by key
// are advised onto huge pages: at 10^7 terms they are freshly mapped, and 4 KiB pages would fault
// and miss the TLB.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "libvek/poly/poly.hpp"
#include "libvek/poly/symbols.hpp"
#include "libvek/poly/term_map.hpp"
#include "libvek/runtime/bit_count.hpp"
#include "libvek/runtime/huge_pages.hpp"
#include "libvek/runtime/mi_allocator.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "libvek/runtime/release_storage.hpp"

namespace libvek::detail::expanded_terms {

// Keys of at most this many ids.
inline constexpr std::uint32_t MaxWidth = 8;
// Average records per partition: the table of a partition's keys stays in cache.
inline constexpr std::uint64_t PartitionRecords = std::uint64_t{1} << 14;
// Partitions a chunk writes into at most: each one's open block stays in cache.
inline constexpr std::uint64_t MaxPartitions = std::uint64_t{1} << 11;
// Records per block of a chunk's records for one partition.
inline constexpr std::uint32_t BlockRecords = 64;
// Records whose hashes are taken, and homes fetched, before any of them is merged.
inline constexpr std::uint32_t HashGroup = 16;
// Tasks per thread for the merges of the partitions, whose sizes differ.
inline constexpr std::uint64_t PartitionTasks = 4;
// Ranges of generations for the ranks: at most this many, each of whole words.
inline constexpr std::uint64_t MaxRanges = 256;
inline constexpr int MinRangeBits = 12;
// Keys whose places in the result are fetched before any of them is written.
inline constexpr std::uint64_t WriteBlock = 32;
// Slots of the result's index that one task fills at least: a range's probe runs seldom leave it.
inline constexpr std::uint64_t IndexRangeSlots = 4096;
inline constexpr std::uint64_t NoGeneration = std::numeric_limits<std::uint64_t>::max();
inline constexpr IndexType Padding = std::numeric_limits<IndexType>::max();

// One expanded term, or once merged, one key of the result (value: the sum; generation: the first
// insertion). Ids ascend, Padding after the last. A generation takes 32 bits, so that a record of
// three ids takes 24 bytes: an expansion of 2^32 terms or more takes the walk.
template <std::uint32_t W>
struct Record {
    std::array<IndexType, W> ids;
    std::uint32_t generation;
    double value;
};
inline constexpr std::uint64_t MaxGenerations = std::uint64_t{1} << 32;

// A change of a key's presence after its first insertion: an erasure, or an insertion again.
struct PresenceEvent {
    std::uint64_t generation;
    std::uint64_t first;  // the key's first insertion
    bool inserted;
};

// The number of ids of a record's key, without a branch per id (the sizes of the records that
// follow one another are all but random).
template <std::uint32_t W>
inline std::uint32_t KeySize(const Record<W>& record) noexcept {
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < W; ++i) n += record.ids[i] != Padding ? 1u : 0u;
    return n;
}

// HashIds of a record's key; for keys of at most four ids both words are hashed and the answer
// chosen, rather than branched on.
template <std::uint32_t W>
inline std::uint64_t RecordHash(const Record<W>& record) noexcept {
    const std::uint32_t n = KeySize(record);
    if constexpr (W <= 4) {
        auto id = [&](std::uint32_t i) -> std::uint64_t { return i < W && i < n ? record.ids[i] : 0; };
        const std::uint64_t first = HashFold(id(0) | id(1) << 32);
        const std::uint64_t both = HashCombine(first, id(2) | id(3) << 32);
        const std::uint64_t hash = n == 0 ? 0 : n <= 2 ? first : both;
        assert(hash == HashIds(record.ids.data(), n));
        return hash;
    } else {
        return HashIds(record.ids.data(), n);
    }
}

template <std::uint32_t W>
inline bool SameIds(const Record<W>& x, const Record<W>& y) noexcept {
    bool same = true;
    for (std::uint32_t i = 0; i < W; ++i) same = same && x.ids[i] == y.ids[i];
    return same;
}

// A bitmap over generations that ranks its set bits: rank(g) = set bits below g. Its words are
// filled by ranges of generations, each range by one task (a range is whole words), so that no
// two tasks write one word.
class GenerationRanks {
public:
    explicit GenerationRanks(std::uint64_t generations) {
        const std::uint64_t words = (generations + 63) / 64;
        ResizeOnHugePages(words_, words);
        ResizeOnHugePages(below_, words);
    }
    // Clears the words [first, last), then sets the bits of the generations gens() calls f with,
    // all within those words, and ranks them from `base`, the set bits below the first word.
    template <class ForEachGeneration>
    void FillWords(std::uint64_t first, std::uint64_t last, std::uint64_t base, ForEachGeneration&& gens) {
        std::fill(words_.data() + first, words_.data() + last, std::uint64_t{0});
        gens([&](std::uint64_t g) { words_[g / 64] |= std::uint64_t{1} << (g % 64); });
        for (std::uint64_t w = first; w < last; ++w) {
            below_[w] = base;
            base += static_cast<std::uint64_t>(CountBits(words_[w]));
        }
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
    MiPodVector<std::uint64_t> words_;
    MiPodVector<std::uint64_t> below_;
};

// A partition's records as a list of blocks, each a run of records in generation order, and what
// its chunk adds to their generations (modulo 2^32) to close up the generations that chunks before
// it left unused.
struct BlockRun {
    std::uint32_t block;
    std::uint32_t count;
    std::uint32_t shift;
};
constexpr std::uint32_t NoBlock = std::numeric_limits<std::uint32_t>::max();

// A chunk's blocks for one partition while it expands: a list (head to tail, linked by the
// blocks' next) whose tail holds `fill` records.
struct OpenBlocks {
    std::uint32_t head = NoBlock;
    std::uint32_t tail = NoBlock;
    std::uint32_t fill = BlockRecords;
    std::uint32_t blocks = 0;
};

// The keys met in one partition, by the bits of their hash below the partition's: a slot holds
// the key's place among the partition's keys plus one (0: empty), whether the key is held (bit
// 32) and more bits of its hash (bits 33 to 63), so that most probes compare no ids.
class PartitionKeys {
public:
    void Reset(std::uint64_t records, int partition_bits) {
        partition_bits_ = partition_bits;
        const std::uint64_t count = std::bit_ceil(std::max<std::uint64_t>(64, std::min(records, MaxInitialSlots)));
        slots_.assign(count, 0);
        bits_ = std::countr_zero(count);
        keys_ = 0;
    }
    // The slot of the record's key (of this hash), or the empty one where it would go; key_at(place)
    // is the key at a place.
    template <std::uint32_t W, class KeyAt>
    std::uint64_t& Find(const Record<W>& record, std::uint64_t hash, KeyAt&& key_at) {
        const std::uint64_t tag = Tag(hash);
        const std::uint64_t mask = slots_.size() - 1;
        for (std::uint64_t pos = Home(hash);; pos = (pos + 1) & mask) {
            std::uint64_t& slot = slots_[pos];
            if (slot == 0) return slot;
            if ((slot & TagMask) == tag && SameIds(key_at(Place(slot)), record)) return slot;
        }
    }
    // Fills the empty slot that Find gave with a new key, held; the table may then grow, which
    // moves every slot. hash_at(place) is the hash of the key at a place.
    template <class HashAt>
    void Insert(std::uint64_t& slot, std::uint64_t hash, std::uint64_t place, HashAt&& hash_at) {
        slot = Tag(hash) | HeldBit | (place + 1);
        if (2 * ++keys_ > slots_.size()) Grow(hash_at);
    }
    static bool Held(std::uint64_t slot) noexcept { return (slot & HeldBit) != 0; }
    static void SetHeld(std::uint64_t& slot, bool held) noexcept { slot = held ? slot | HeldBit : slot & ~HeldBit; }
    static std::uint64_t Place(std::uint64_t slot) noexcept { return (slot & PlaceMask) - 1; }
    void Prefetch(std::uint64_t hash) const noexcept { __builtin_prefetch(slots_.data() + Home(hash)); }

private:
    static constexpr std::uint64_t PlaceMask = 0xffffffffULL;
    static constexpr std::uint64_t HeldBit = std::uint64_t{1} << 32;
    static constexpr std::uint64_t TagMask = ~(PlaceMask | HeldBit);
    // A partition of many records may hold few keys (a constant, a few linear terms): the table
    // starts small and doubles.
    static constexpr std::uint64_t MaxInitialSlots = std::uint64_t{1} << 15;

    // The home takes the top bits below the partition's; the tag the low bits.
    std::uint64_t Home(std::uint64_t hash) const noexcept { return (hash << partition_bits_) >> (64 - bits_); }
    static std::uint64_t Tag(std::uint64_t hash) noexcept { return hash << 33; }

    template <class HashAt>
    void Grow(HashAt&& hash_at) {
        std::vector<std::uint64_t> old = std::exchange(slots_, std::vector<std::uint64_t>(2 * slots_.size(), 0));
        ++bits_;
        const std::uint64_t mask = slots_.size() - 1;
        for (const std::uint64_t slot : old) {
            if (slot == 0) continue;
            std::uint64_t pos = Home(hash_at(Place(slot)));
            while (slots_[pos] != 0) pos = (pos + 1) & mask;
            slots_[pos] = slot;
        }
    }

    std::vector<std::uint64_t> slots_;
    int partition_bits_ = 0;
    int bits_ = 0;
    std::uint64_t keys_ = 0;
};

// The polynomial over `allocator` of the walk's merge of the expanded terms of `chunks` chunks,
// chunk c holding at most the generations [chunk_generation[c], chunk_generation[c + 1]) (at most
// MaxGenerations in all), numbered one after another from chunk_generation[c]: expand_chunk(c, emit)
// calls emit(hash, write) for each expanded term of chunk c in the walk's order, hash being its
// key's HashIds and write(record) filling in its record where it goes (its ids, Padding after the
// last, its generation and its coefficient). A chunk that emits fewer records than its range (a
// range from a bound, where counting the records first would cost a pass as long as the expansion)
// leaves the rest of its record storage untouched, and the generations are closed up before the
// merge reads them. expanded() is called once every chunk is expanded, to free what the expansion
// read; where it returns false the records are dropped, and so is the result. `expected_records`,
// where not 0, is what the chunks are reckoned to emit, for ranges from a bound.
template <std::uint32_t W, class ExpandChunk, class Expanded>
std::optional<Poly> Merge(std::shared_ptr<VariableAllocator> allocator, std::uint64_t chunks,
                          const std::vector<std::uint64_t>& chunk_generation, ExpandChunk&& expand_chunk,
                          Expanded&& expanded, std::uint64_t expected_records = 0) {
    // Partition 0 holds the constant: every term of replaced variables alone gives it a record, so
    // it is the largest, and its merge starts first. The others go by the top bits of the key's
    // hash. They are as many as the records expected fill: a bound may reserve several times the
    // records the chunks emit, and partitions of few records spread each chunk's open blocks
    // beyond its cache.
    const std::uint64_t records_expected =
        expected_records == 0 ? chunk_generation[chunks] : std::min(expected_records, chunk_generation[chunks]);
    const std::uint64_t hashed =
        std::min(MaxPartitions, std::bit_ceil(std::max<std::uint64_t>(1, records_expected / PartitionRecords)));
    const std::uint64_t P = hashed + 1;
    const int partition_bits = std::countr_zero(hashed);
    // The empty key hashes to 0; another key that does merely shares partition 0 with it.
    auto partition_of = [&](std::uint64_t hash) {
        if (hash == 0) return std::uint64_t{0};
        return hashed == 1 ? std::uint64_t{1} : 1 + (hash >> (64 - partition_bits));
    };

    // The terms are expanded once: each chunk writes every partition's records into blocks of its
    // own, taken in turn from its part of the record array (at most one block per partition is not
    // full), so that the chunk writes close to where it wrote last.
    std::vector<std::uint64_t> block_base(chunks + 1, 0);
    for (std::uint64_t c = 0; c < chunks; ++c)
        block_base[c + 1] = block_base[c] + (chunk_generation[c + 1] - chunk_generation[c] + BlockRecords - 1) / BlockRecords + P;
    MiPodVector<Record<W>> records;
    ResizeOnHugePages(records, block_base[chunks] * BlockRecords);
    Record<W>* const placed = records.data();
    MiPodVector<std::uint32_t> block_next;
    block_next.resize(block_base[chunks]);
    std::vector<OpenBlocks> open(chunks * P);
    std::vector<std::uint64_t> first_generation(chunks + 1, 0);
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t a, std::uint64_t b) {
        for (std::uint64_t c = a; c < b; ++c) {
            OpenBlocks* lists = open.data() + c * P;
            auto next = static_cast<std::uint32_t>(block_base[c]);
            expand_chunk(c, [&](std::uint64_t hash, auto&& write) {
                OpenBlocks& list = lists[partition_of(hash)];
                if (list.fill == BlockRecords) {
                    (list.tail == NoBlock ? list.head : block_next[list.tail]) = next;
                    list.tail = next++;
                    list.fill = 0;
                    ++list.blocks;
                }
                write(placed[std::uint64_t{list.tail} * BlockRecords + list.fill++]);
            });
            std::uint64_t emitted = 0;
            for (std::uint64_t part = 0; part < P; ++part)
                emitted += lists[part].blocks == 0 ? 0 : std::uint64_t{lists[part].blocks - 1} * BlockRecords + lists[part].fill;
            first_generation[c + 1] = emitted;
        }
    });
    if (!expanded()) return std::nullopt;
    bool closes_up = false;
    for (std::uint64_t c = 0; c < chunks; ++c) {
        first_generation[c + 1] += first_generation[c];
        closes_up = closes_up || first_generation[c + 1] != chunk_generation[c + 1];
    }
    const std::uint64_t G = first_generation[chunks];

    // Each partition's blocks in generation order: the chunks in order, each chunk's in its order.
    std::vector<std::uint64_t> list_start(P + 1, 0);
    for (std::uint64_t part = 0; part < P; ++part) {
        std::uint64_t blocks = 0;
        for (std::uint64_t c = 0; c < chunks; ++c) blocks += open[c * P + part].blocks;
        list_start[part + 1] = list_start[part] + blocks;
    }
    MiPodVector<BlockRun> runs;
    runs.resize(list_start[P]);
    ParallelFor<std::uint64_t>(0, P, StandardChunkCount(list_start[P]), [&](std::uint64_t a, std::uint64_t b) {
        for (std::uint64_t part = a; part < b; ++part) {
            BlockRun* run = runs.data() + list_start[part];
            for (std::uint64_t c = 0; c < chunks; ++c) {
                const OpenBlocks& list = open[c * P + part];
                const auto shift = static_cast<std::uint32_t>(first_generation[c] - chunk_generation[c]);
                std::uint32_t block = list.head;
                for (std::uint32_t i = 0; i < list.blocks; ++i) {
                    *run++ = {block, i + 1 == list.blocks ? list.fill : BlockRecords, shift};
                    if (i + 1 < list.blocks) block = block_next[block];
                }
            }
        }
    });
    ReleaseStorage(block_next);
    ReleaseStorage(open);
    // A partition's merged keys are written over its record places in order (the places of its
    // blocks in order, counted as if every block were full), once its records are read.
    auto key_of = [&](std::uint64_t part, std::uint64_t k) -> Record<W>& {
        return placed[std::uint64_t{runs[list_start[part] + k / BlockRecords].block} * BlockRecords + k % BlockRecords];
    };

    // The generations are cut into ranges of whole words, a few hundred in all; the keys are ranked
    // range by range, so that each task writes to one part of the ranks.
    const int range_bits = std::max(MinRangeBits, static_cast<int>(std::bit_width((G + MaxRanges - 1) / MaxRanges)));
    const std::uint64_t L = (G + (std::uint64_t{1} << range_bits) - 1) >> range_bits;

    // Each partition merged: its records in generation order, each into the table of its keys by
    // the term map's rule. The merged keys, in the order of their first insertion, are gathered
    // in a buffer of the task's own and then written over the partition's first record places;
    // each partition's keys are counted by range (then turned into each range's first key).
    MiPodVector<std::uint32_t> range_keys;
    range_keys.resize(P * (L + 1));
    // Compiled with and without the generations' shifts, which exact ranges do not need.
    auto merge_partitions = [&](auto shifted) {
        return ParallelFor<std::uint64_t>(0, P, std::min(P, PartitionTasks * UsableThreads()),
                                          [&](std::uint64_t a, std::uint64_t b) {
        std::vector<PresenceEvent> found;
        PartitionKeys keys;
        MiPodVector<Record<W>> merged;
        auto key_at = [&](std::uint64_t k) -> const Record<W>& { return merged[k]; };
        auto hash_at = [&](std::uint64_t k) { return RecordHash(merged[k]); };
        for (std::uint64_t part = a; part < b; ++part) {
            std::uint32_t* counts = range_keys.data() + part * (L + 1);
            std::fill(counts, counts + L + 1, 0u);
            keys.Reset(BlockRecords * (list_start[part + 1] - list_start[part]), part == 0 ? 0 : partition_bits);
            merged.clear();
            for (std::uint64_t j = list_start[part]; j < list_start[part + 1]; ++j) {
                const Record<W>* block = placed + std::uint64_t{runs[j].block} * BlockRecords;
                if (j + 1 < list_start[part + 1]) __builtin_prefetch(placed + std::uint64_t{runs[j + 1].block} * BlockRecords);
                // The hashes of a group of records first, and their homes fetched.
                for (std::uint32_t group = 0; group < runs[j].count; group += HashGroup) {
                    const std::uint32_t n = std::min(HashGroup, runs[j].count - group);
                    std::uint64_t hash[HashGroup];
                    for (std::uint32_t i = 0; i < n; ++i) {
                        const Record<W>& record = block[group + i];
                        hash[i] = RecordHash(record);
                        keys.Prefetch(hash[i]);
                        if (group + i + HashGroup < runs[j].count) __builtin_prefetch(block + group + i + HashGroup);
                    }
                    for (std::uint32_t i = 0; i < n; ++i) {
                        const Record<W>& record = block[group + i];
                        if (IsZeroCoefficient(record.value)) continue;
                        std::uint32_t generation = record.generation;
                        if constexpr (decltype(shifted)::value) generation += runs[j].shift;
                        std::uint64_t& slot = keys.Find(record, hash[i], key_at);
                        if (slot == 0) {
                            ++counts[generation >> range_bits];
                            merged.push_back(record);
                            if constexpr (decltype(shifted)::value) merged.back().generation = generation;
                            keys.Insert(slot, hash[i], merged.size() - 1, hash_at);
                            continue;
                        }
                        Record<W>& key = merged[PartitionKeys::Place(slot)];
                        if (!PartitionKeys::Held(slot)) {
                            key.value = record.value;
                            PartitionKeys::SetHeld(slot, true);
                            found.push_back({generation, key.generation, true});
                            continue;
                        }
                        const double sum = key.value + record.value;
                        if (IsZeroCoefficient(sum)) {
                            PartitionKeys::SetHeld(slot, false);
                            found.push_back({generation, key.generation, false});
                        } else {
                            key.value = sum;
                        }
                    }
                }
            }
            for (std::uint64_t k = 0; k < merged.size(); ++k) key_of(part, k) = merged[k];
            std::uint32_t start = 0;
            for (std::uint64_t r = 0; r <= L; ++r) start += std::exchange(counts[r], start);
        }
        return found;
        });
    };
    auto chunk_events = closes_up ? merge_partitions(std::true_type{}) : merge_partitions(std::false_type{});
    std::vector<PresenceEvent> events;
    for (auto& found : chunk_events) events.insert(events.end(), found.begin(), found.end());
    ReleaseStorage(chunk_events);

    // Calls f(key) for the keys of every partition whose first insertion lies in range r.
    auto for_range = [&](std::uint64_t r, auto&& f) {
        for (std::uint64_t part = 0; part < P; ++part) {
            const std::uint32_t* counts = range_keys.data() + part * (L + 1);
            for (std::uint64_t k = counts[r]; k < counts[r + 1]; ++k) f(key_of(part, k));
        }
    };
    // Keys in the order of their first insertion: ranked range by range.
    std::vector<std::uint64_t> range_base(L + 1, 0);
    ParallelFor<std::uint64_t>(0, L, StandardChunkCount(L * P), [&](std::uint64_t a, std::uint64_t b) {
        for (std::uint64_t r = a; r < b; ++r) {
            std::uint64_t total = 0;
            for (std::uint64_t part = 0; part < P; ++part) {
                const std::uint32_t* counts = range_keys.data() + part * (L + 1);
                total += counts[r + 1] - counts[r];
            }
            range_base[r + 1] = total;
        }
    });
    for (std::uint64_t r = 0; r < L; ++r) range_base[r + 1] += range_base[r];
    const std::uint64_t U = range_base[L];
    GenerationRanks ranks(G);
    const int range_word_bits = range_bits - 6;
    ParallelFor<std::uint64_t>(0, L, L, [&](std::uint64_t a, std::uint64_t b) {
        for (std::uint64_t r = a; r < b; ++r) {
            const std::uint64_t first_word = r << range_word_bits;
            const std::uint64_t last_word = std::min((r + 1) << range_word_bits, (G + 63) / 64);
            ranks.FillWords(first_word, last_word, range_base[r],
                            [&](auto&& set) { for_range(r, [&](const Record<W>& key) { set(key.generation); }); });
        }
    });
    // Each key's place in the result: its rank in the order of first insertion when nothing was
    // erased; otherwise the map's insertions and erasures are replayed in generation order (an
    // erasure moving the last entry into the hole), and a key erased for good has none.
    std::vector<std::uint64_t> place;
    std::uint64_t size = U;
    if (!events.empty()) {
        std::sort(events.begin(), events.end(),
                  [](const PresenceEvent& x, const PresenceEvent& y) { return x.generation < y.generation; });
        // The keys first inserted between two events enter the map in rank order: each such run
        // is appended as a block, and only the events move single keys. A key lies where its
        // block put it unless an event has moved it (or erased it: NoGeneration).
        struct Block {
            std::uint64_t rank;   // of its first key
            std::uint64_t place;  // of its first key in the map's order
        };
        std::vector<Block> blocks;
        boost::unordered_flat_map<std::uint64_t, std::uint64_t> moved;
        auto place_of = [&](std::uint64_t key) {
            if (const auto found = moved.find(key); found != moved.end()) return found->second;
            const auto block = std::prev(std::upper_bound(
                blocks.begin(), blocks.end(), key, [](std::uint64_t r, const Block& b) { return r < b.rank; }));
            return block->place + (key - block->rank);
        };
        // The map's order is not laid out, so that the replay costs a step an event rather than
        // one a key: a place holds the key an event wrote there (in `written` until the place is
        // popped), or else the key that the last block appended over it put there. The blocks
        // that may still hold places ascend by place: a block appended at a place takes over
        // every place from it on, so the blocks from that place on leave the list.
        boost::unordered_flat_map<std::uint64_t, std::uint64_t> written;
        std::vector<Block> live;
        std::uint64_t entries = 0;
        auto key_at = [&](std::uint64_t at) {
            if (const auto found = written.find(at); found != written.end()) return found->second;
            const auto block = std::prev(std::upper_bound(
                live.begin(), live.end(), at, [](std::uint64_t p, const Block& b) { return p < b.place; }));
            assert(block->place <= at);
            return block->rank + (at - block->place);
        };
        std::uint64_t appended = 0;
        auto append_until = [&](std::uint64_t end) {
            if (end <= appended) return;
            const Block block{appended, entries};
            blocks.push_back(block);
            while (!live.empty() && live.back().place >= entries) live.pop_back();
            live.push_back(block);
            entries += end - appended;
            appended = end;
        };
        for (const PresenceEvent& event : events) {
            append_until(ranks.Rank(event.generation));
            const std::uint64_t key = ranks.Rank(event.first);
            if (event.inserted) {
                moved[key] = entries;
                written[entries++] = key;
                continue;
            }
            const std::uint64_t hole = place_of(key);
            const std::uint64_t last = key_at(entries - 1);
            written[hole] = last;
            moved[last] = hole;
            written.erase(--entries);
            moved[key] = NoGeneration;
        }
        append_until(U);
        size = entries;
        ReleaseStorage(written);
        ReleaseStorage(live);
        // Every key's place by its block on the pool, then the few the events moved.
        ResizeOnHugePages(place, U);
        ParallelFor<std::uint64_t>(0, U, StandardChunkCount(U), [&](std::uint64_t first, std::uint64_t last) {
            auto block = std::prev(std::upper_bound(blocks.begin(), blocks.end(), first,
                                                    [](std::uint64_t r, const Block& b) { return r < b.rank; }));
            for (std::uint64_t key = first; key < last; ++key) {
                if (std::next(block) != blocks.end() && std::next(block)->rank == key) ++block;
                place[key] = block->place + (key - block->rank);
            }
        });
        for (const auto& [key, at] : moved) place[key] = at;
    }
    ReleaseStorage(events);

    // The result's term map: each key written at its place and its slot placed in the index, in
    // one pass. The index is cut into ranges of slots by the top bits of the hash, as the
    // partitions are, each range filled from its partitions by one task with plain stores; a key
    // whose probe run would leave its range, and the keys of partition 0, are placed after, on
    // this thread. The entries' pages are faulted on the pool first, a store to each: the
    // vector's own resize constructs every entry on this thread.
    TermMap::EntryVector terms;
    ResizeWithPagesFaultedOnPool(terms, size);
    Poly result;
    result.allocator = std::move(allocator);
    result.terms.AssignWritten(std::move(terms), [&](Term* entries, TermMap::WrittenIndex& index) {
        // As many slot ranges as hashed partitions, but no range under IndexRangeSlots slots.
        const std::uint64_t slot_ranges =
            std::max<std::uint64_t>(1, std::min<std::uint64_t>(hashed, index.SlotCount() / IndexRangeSlots));
        const std::uint64_t parts_per_range = hashed / slot_ranges;
        struct Leftover {
            std::uint64_t hash;
            std::uint64_t at;
        };
        struct RangeResult {
            std::vector<Leftover> leftovers;
            bool heap = false;
        };
        // The keys of partitions [first_part, last_part), their slots before `limit`.
        auto fill_range = [&](std::uint64_t first_part, std::uint64_t last_part, std::size_t limit, RangeResult& out) {
            const Record<W>* pending[WriteBlock];
            std::uint64_t at[WriteBlock];
            std::uint64_t hash[WriteBlock];
            std::uint64_t n = 0;
            auto write = [&] {
                for (std::uint64_t k = 0; k < n; ++k) {
                    const Record<W>& key = *pending[k];
                    Term& entry = entries[at[k]];
                    entry.first = Symbols::FromSorted(key.ids.data(), KeySize(key));
                    entry.second = key.value;
                    out.heap = out.heap || !entry.first.IsInline();
                    if (!index.PlaceBefore(hash[k], at[k], limit)) out.leftovers.push_back({hash[k], at[k]});
                }
                n = 0;
            };
            for (std::uint64_t part = first_part; part < last_part; ++part) {
                const std::uint32_t keys = range_keys[part * (L + 1) + L];
                for (std::uint64_t k = 0; k < keys; ++k) {
                    const Record<W>& key = key_of(part, k);
                    const std::uint64_t rank = ranks.Rank(key.generation);
                    const std::uint64_t target = place.empty() ? rank : place[rank];
                    if (target == NoGeneration) continue;
                    pending[n] = &key;
                    at[n] = target;
                    hash[n] = RecordHash(key);
                    __builtin_prefetch(entries + target, 1);
                    index.Prefetch(hash[n]);
                    if (++n == WriteBlock) write();
                }
            }
            write();
        };
        auto filled = ParallelFor<std::uint64_t>(
            0, slot_ranges, std::min(slot_ranges, PartitionTasks * UsableThreads()), [&](std::uint64_t a, std::uint64_t b) {
                RangeResult out;
                for (std::uint64_t range = a; range < b; ++range) {
                    const std::size_t limit = (range + 1) * (index.SlotCount() / slot_ranges);
                    fill_range(1 + range * parts_per_range, 1 + (range + 1) * parts_per_range, limit, out);
                }
                return out;
            });
        // Partition 0 and the probe runs that left their range, on this thread.
        RangeResult rest;
        fill_range(0, 1, 0, rest);
        bool heap = rest.heap;
        for (const RangeResult& out : filled) {
            heap = heap || out.heap;
            for (const Leftover& left : out.leftovers) index.Place(left.hash, left.at);
        }
        for (const Leftover& left : rest.leftovers) index.Place(left.hash, left.at);
        return heap;
    });
    ReleaseStorage(records);
    ReleaseStorage(runs);
    ReleaseStorage(place);
    return result;
}

}  // namespace libvek::detail::expanded_terms
