// Symbols (the key of a term), its hash, and the term map: zero rule, merge, erase order, and a
// map taken over from entries.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/poly/symbols.hpp"
#include "libvek/poly/term_map.hpp"

using libvek::IndexType;
using libvek::Symbols;
using libvek::SymbolsHash;
using libvek::detail::IsZeroCoefficient;
using libvek::detail::TermMap;

namespace {

struct HashCase {
    std::vector<IndexType> ids;
    std::uint64_t hash;
};

class SymbolsHashVectors : public testing::TestWithParam<HashCase> {};

TEST_P(SymbolsHashVectors, MatchesKnownValue) {
    const auto& c = GetParam();
    EXPECT_EQ(SymbolsHash{}(Symbols(std::span<const IndexType>(c.ids))), c.hash);
}

INSTANTIATE_TEST_SUITE_P(Table, SymbolsHashVectors,
                         testing::Values(HashCase{{}, 0}, HashCase{{0}, 0}, HashCase{{1}, 0x9e3779b97f4a7c15ULL},
                                         HashCase{{1, 2}, 0x9ccc71e243248f66ULL},
                                         HashCase{{1, 2, 3}, 0x1abeb20ebdcaf34aULL},
                                         HashCase{{1, 2, 3, 4}, 0x1f50c5a0c53515a0ULL},
                                         HashCase{{7, 7}, 0xce8db8a1288d3085ULL}));

TEST(Symbols, HashOfPairsAndSinglesUsesOneFold) {
    EXPECT_EQ(SymbolsHash{}(Symbols{5, 9}), libvek::detail::HashPair(5, 9));
    EXPECT_EQ(SymbolsHash{}(Symbols{5, 9}), libvek::detail::HashFold(5 + (std::uint64_t{9} << 32)));
    EXPECT_EQ(SymbolsHash{}(Symbols{42}), libvek::detail::HashSingle(42));
}

TEST(Symbols, EmptyAndVariableZeroShareHashButDiffer) {
    EXPECT_EQ(SymbolsHash{}(Symbols()), SymbolsHash{}(Symbols{0}));
    EXPECT_FALSE(Symbols() == Symbols{0});
}

TEST(Symbols, ConstructionSortsAndOrderMatters) {
    const Symbols a{3, 1, 2};
    EXPECT_EQ(std::vector<IndexType>(a.begin(), a.end()), (std::vector<IndexType>{1, 2, 3}));
    Symbols unsorted = Symbols::FromSorted(std::vector<IndexType>{1, 2}.data(), 2);
    Symbols swapped;
    swapped.push_back(2);
    swapped.push_back(1);
    EXPECT_FALSE(unsorted == swapped);
}

TEST(Symbols, CopyAllocatesExactly) {
    const Symbols four{1, 2, 3, 4};
    const Symbols five{1, 2, 3, 4, 5};
    EXPECT_TRUE(four.IsInline());
    EXPECT_EQ(Symbols(four).capacity(), 4u);
    const Symbols copy(five);
    EXPECT_FALSE(copy.IsInline());
    EXPECT_EQ(copy.capacity(), 5u);
    EXPECT_TRUE(copy == five);
}

TEST(Symbols, MoveLeavesSourceEmptyInline) {
    Symbols big{1, 2, 3, 4, 5, 6};
    Symbols taken(std::move(big));
    EXPECT_EQ(big.size(), 0u);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(big.capacity(), 4u);
    EXPECT_EQ(taken.size(), 6u);
    Symbols small{1, 2};
    Symbols moved(std::move(small));
    EXPECT_EQ(small.size(), 0u);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(moved == (Symbols{1, 2}));
}

TEST(Symbols, ReserveOverflowLeavesUnchanged) {
    Symbols s{1, 2};
    try {
        s.Reserve(std::uint64_t{1} << 32);
        FAIL() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "SmallVector size overflow");
    }
    EXPECT_TRUE(s == (Symbols{1, 2}));
    EXPECT_EQ(s.capacity(), 4u);
    s.Reserve(9);
    EXPECT_EQ(s.capacity(), 9u);
    EXPECT_TRUE(s == (Symbols{1, 2}));
}

TEST(Symbols, ResizeWithinCapacityTakesInWrittenIdsAndCuts) {
    Symbols s;
    s.Reserve(6);
    for (IndexType k = 0; k < 6; ++k) s.data()[k] = 10 + k;
    s.ResizeWithinCapacity(6);
    EXPECT_TRUE(s == (Symbols{10, 11, 12, 13, 14, 15}));
    s.ResizeWithinCapacity(2);
    EXPECT_TRUE(s == (Symbols{10, 11}));
    EXPECT_EQ(s.capacity(), 6u);
}

#ifndef NDEBUG
TEST(SymbolsDeathTest, ResizeBeyondCapacityIsCaught) {
    Symbols s{1, 2};
    EXPECT_DEATH(s.ResizeWithinCapacity(5), "n <= capacity_");
}
#endif

struct ZeroCase {
    double value;
    bool zero;
};
class ZeroRule : public testing::TestWithParam<ZeroCase> {};
TEST_P(ZeroRule, ClosedBandWithoutNaN) { EXPECT_EQ(IsZeroCoefficient(GetParam().value), GetParam().zero); }
INSTANTIATE_TEST_SUITE_P(Table, ZeroRule,
                         testing::Values(ZeroCase{0.0, true}, ZeroCase{-0.0, true}, ZeroCase{1e-10, true},
                                         ZeroCase{-1e-10, true},
                                         ZeroCase{std::nextafter(1e-10, 1.0), false},
                                         ZeroCase{std::nextafter(-1e-10, -1.0), false},
                                         ZeroCase{std::numeric_limits<double>::quiet_NaN(), false},
                                         ZeroCase{1.0, false}));

template <class Entries>
std::vector<Symbols> Keys(const Entries& m) {
    std::vector<Symbols> keys;
    for (const auto& [key, c] : m) keys.push_back(key);
    return keys;
}

// A runner for TermMap::AssignUnique: each part on a thread of its own, all at once.
void RunPartsOnThreads(std::uint64_t parts, const std::function<void(std::uint64_t)>& fill) {
    std::vector<std::thread> threads;
    for (std::uint64_t part = 0; part < parts; ++part) threads.emplace_back([&, part] { fill(part); });
    for (std::thread& thread : threads) thread.join();
}

TEST(TermMap, MergeCancelsAndSkipsZero) {
    TermMap m;
    m.Merge(Symbols{1}, 0.5);
    m.Merge(Symbols{1}, -0.5);
    EXPECT_EQ(m.size(), 0u);
    m.Merge(Symbols{2}, 1e-10);
    EXPECT_EQ(m.size(), 0u);
    m.Merge(Symbols{2}, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(m.size(), 1u);
}

TEST(TermMap, EraseMovesLastIntoPlace) {
    TermMap m;
    m.Merge(Symbols{1}, 1.0);
    m.Merge(Symbols{2}, 2.0);
    m.Merge(Symbols{3}, 3.0);
    m.EraseAt(0);
    EXPECT_EQ(Keys(m), (std::vector<Symbols>{Symbols{3}, Symbols{2}}));
    EXPECT_EQ(m.Find(Symbols{3})->second, 3.0);
    EXPECT_EQ(m.Find(Symbols{1}), nullptr);
}

TEST(TermMap, CopyKeepsOrder) {
    TermMap m;
    for (IndexType v : {5u, 3u, 9u, 1u}) m.Merge(Symbols{v}, v);
    TermMap copy(m);
    EXPECT_EQ(Keys(copy), Keys(m));
    TermMap moved(std::move(m));
    EXPECT_EQ(Keys(moved), Keys(copy));
    EXPECT_EQ(m.size(), 0u);  // NOLINT(bugprone-use-after-move)
}

// Entries handed over whole keep their order and answer lookups, merges and erasures as entries
// merged one at a time would; a heap key among them is freed with the map.
TEST(TermMap, AssignUniqueTakesEntriesInOrder) {
    TermMap::EntryVector entries;
    std::vector<std::uint64_t> hashes;
    for (IndexType v = 0; v < 1000; ++v) {
        const Symbols key = v % 7 == 0 ? Symbols{v, v + 1, v + 2, v + 3, v + 4} : Symbols{(v * 37) % 1000, 2000};
        entries.emplace_back(key, 1.0 + v);
        hashes.push_back(SymbolsHash{}(key));
    }
    const std::vector<Symbols> keys = Keys(entries);
    TermMap m;
    m.Merge(Symbols{5}, 1.0);
    m.AssignUnique(std::move(entries), hashes.data(), 1, [](std::uint64_t, auto&& fill) { fill(0); });
    EXPECT_EQ(Keys(m), keys);
    EXPECT_EQ(m.Find(Symbols{5}), nullptr);
    for (std::size_t k = 0; k < keys.size(); ++k) EXPECT_EQ(m.IndexOf(keys[k]), k);
    m.Merge(keys[3], -4.0);  // cancels: the last entry moves into its place
    EXPECT_EQ(m.size(), keys.size() - 1);
    EXPECT_EQ(m[3].first, keys.back());
    m.Merge(Symbols{7}, 2.0);
    EXPECT_EQ(m.IndexOf(Symbols{7}), keys.size() - 1);
    m.AssignUnique({}, nullptr, 1, [](std::uint64_t, auto&& fill) { fill(0); });
    EXPECT_TRUE(m.empty());
}

// A map taken over from entries with different keys, its index table filled by parts on several
// threads at once (a small table, so that the parts' probe runs meet), finds every key, keeps the
// entries' order and merges and erases as a map built one merge at a time.
TEST(TermMap, AssignUniqueFromPartsOnThreads) {
    TermMap::EntryVector entries;
    std::vector<std::uint64_t> hashes;
    TermMap merged;
    for (IndexType v = 0; v < 5000; ++v) {
        const Symbols key = v % 3 == 0 ? Symbols{v, v + 1, v + 2, v + 3, v + 4} : Symbols{v, 2 * v + 1};
        entries.emplace_back(key, 1.0 + v);
        hashes.push_back(SymbolsHash{}(key));
        merged.Merge(Symbols(key), 1.0 + v);
    }
    TermMap m;
    m.Merge(Symbols{1}, 1.0);  // replaced
    m.AssignUnique(std::move(entries), hashes.data(), 4,
                   [](std::uint64_t parts, auto&& fill) { RunPartsOnThreads(parts, fill); });
    ASSERT_EQ(Keys(m), Keys(merged));
    for (const auto& [key, c] : merged) ASSERT_EQ(m.Find(key)->second, c);
    EXPECT_EQ(m.Find(Symbols{1}), nullptr);
    for (IndexType v = 0; v < 5000; v += 7) {
        const Symbols key = v % 3 == 0 ? Symbols{v, v + 1, v + 2, v + 3, v + 4} : Symbols{v, 2 * v + 1};
        m.Merge(Symbols(key), -(1.0 + v));
        merged.Merge(Symbols(key), -(1.0 + v));
    }
    EXPECT_EQ(Keys(m), Keys(merged));
}

// Entries with different keys are taken as AssignUnique takes them; a key given twice, in one part
// or in two parts on different threads (heap keys among them, freed with the refused entries),
// is found and leaves the map empty.
TEST(TermMap, AssignDistinctRefusesARepeatedKey) {
    auto key_of = [](IndexType v) { return v % 3 == 0 ? Symbols{v, v + 1, v + 2, v + 3, v + 4} : Symbols{v, 2 * v + 1}; };
    auto on_threads = [](std::uint64_t parts, auto&& fill) { RunPartsOnThreads(parts, fill); };
    for (const IndexType repeated : {IndexType{0}, IndexType{1}, IndexType{2500}, IndexType{4998}}) {
        for (const std::uint64_t parts : {1, 4}) {
            for (const bool distinct : {true, false}) {
                TermMap::EntryVector entries;
                std::vector<std::uint64_t> hashes;
                for (IndexType v = 0; v < 5000; ++v) {
                    // The copy sits in the last part, the original in the first or in the same one.
                    const Symbols key = !distinct && v == 4999 ? key_of(repeated) : key_of(v);
                    entries.emplace_back(key, 1.0 + v);
                    hashes.push_back(SymbolsHash{}(key));
                }
                const std::vector<Symbols> keys = Keys(entries);
                TermMap m;
                m.Merge(Symbols{1}, 1.0);
                const bool taken = m.AssignDistinct(std::move(entries), hashes.data(), parts, on_threads);
                EXPECT_EQ(taken, distinct) << repeated << " " << parts;
                if (taken) {
                    EXPECT_EQ(Keys(m), keys);
                    for (std::size_t k = 0; k < keys.size(); ++k) EXPECT_EQ(m.IndexOf(keys[k]), k);
                } else {
                    EXPECT_TRUE(m.empty());
                    EXPECT_EQ(m.Find(keys.front()), nullptr);
                }
            }
        }
    }
}

// Entries written by the map's owner, their slots placed by four threads at once, each within its
// quarter of the table (a probe run that would leave it is placed after, on one thread): the map
// keeps the written order, finds every key and merges and erases as a map built one merge at a
// time. One entry is held in place, none leaves the map empty.
TEST(TermMap, AssignWrittenTakesEntriesAndSlotsAsWritten) {
    auto key_of = [](IndexType v) { return v % 3 == 0 ? Symbols{v, v + 1, v + 2, v + 3, v + 4} : Symbols{v, 2 * v + 1}; };
    for (const IndexType n : {IndexType{0}, IndexType{1}, IndexType{5000}}) {
        TermMap merged;
        for (IndexType v = 0; v < n; ++v) merged.Merge(key_of(v), 1.0 + v);
        TermMap m;
        m.Merge(Symbols{1}, 1.0);  // replaced
        m.AssignWritten(TermMap::EntryVector(n), [&](Term* entries, TermMap::WrittenIndex& index) {
            constexpr std::size_t Quarters = 4;
            const std::size_t quarter = index.SlotCount() / Quarters;
            std::vector<std::vector<IndexType>> leftovers(Quarters);
            std::vector<std::thread> threads;
            for (std::size_t q = 0; q < Quarters; ++q) {
                threads.emplace_back([&, q] {
                    for (IndexType v = 0; v < n; ++v) {
                        const std::uint64_t hash = SymbolsHash{}(key_of(v));
                        if (index.Home(hash) / quarter != q) continue;
                        entries[v] = Term(key_of(v), 1.0 + v);
                        if (!index.PlaceBefore(hash, v, (q + 1) * quarter)) leftovers[q].push_back(v);
                    }
                });
            }
            for (std::thread& thread : threads) thread.join();
            for (const auto& left : leftovers)
                for (const IndexType v : left) index.Place(SymbolsHash{}(key_of(v)), v);
            return n > 0;
        });
        ASSERT_EQ(Keys(m), Keys(merged));
        for (const auto& [key, c] : merged) ASSERT_EQ(m.Find(key)->second, c);
        EXPECT_EQ(m.Find(Symbols{1}), nullptr);
        for (IndexType v = 0; v < n; v += 7) {
            m.Merge(key_of(v), -(1.0 + v));
            merged.Merge(key_of(v), -(1.0 + v));
        }
        EXPECT_EQ(Keys(m), Keys(merged));
    }
}

// A key of more than four ids lives on the heap. A map that held one destroys its entries one by
// one, so that such keys are freed (the checked build's leak detector watches this), whichever
// way they arrived: merged, copied, moved, scaled, erased last or taken out; a map of inline keys
// frees its storage in one call.
TEST(TermMap, KeysOnTheHeapAreFreedWithTheirMap) {
    const Symbols long_key{1, 2, 3, 4, 5, 6};
    ASSERT_FALSE(long_key.IsInline());
    TermMap m;
    m.Merge(Symbols{7}, 1.0);
    m.Merge(long_key, 2.0);
    TermMap copy(m);
    TermMap moved(std::move(copy));
    TermMap scaled;
    ASSERT_TRUE(scaled.AssignScaled(moved, 3.0));
    EXPECT_EQ(Keys(scaled), (std::vector<Symbols>{Symbols{7}, long_key}));
    EXPECT_EQ(scaled.Find(long_key)->second, 6.0);
    TermMap assigned;
    assigned.Merge(Symbols{1, 2, 3, 4, 5}, 1.0);
    assigned = moved;
    EXPECT_EQ(Keys(assigned), Keys(moved));
    TermMap erased(m);
    erased.EraseAt(1);
    EXPECT_EQ(Keys(erased), (std::vector<Symbols>{Symbols{7}}));
    TermMap taken(m);
    const auto entries = taken.TakeEntries();
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(taken.size(), 0u);
    TermMap cleared(m);
    cleared.clear();
    cleared.Merge(Symbols{1, 2}, 1.0);
    EXPECT_EQ(Keys(cleared), (std::vector<Symbols>{Symbols{1, 2}}));
    TermMap inline_only;
    for (IndexType v = 0; v < 1000; ++v) inline_only.Merge(Symbols{v, v + 1}, 1.0);
    EXPECT_EQ(inline_only.size(), 1000u);
}

// Random merges and erasures against std::map, checking insertion order with swap-with-last.
TEST(TermMap, RandomAgainstReference) {
    std::mt19937_64 rng(7);
    TermMap m;
    std::map<std::vector<IndexType>, double> reference;
    std::vector<std::vector<IndexType>> order;  // expected iteration order
    auto erase_from_order = [&](const std::vector<IndexType>& key) {
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (order[i] == key) {
                order[i] = order.back();
                order.pop_back();
                return;
            }
        }
    };
    for (int step = 0; step < 200000; ++step) {
        std::vector<IndexType> ids;
        const int degree = static_cast<int>(rng() % 4);
        for (int d = 0; d < degree; ++d) ids.push_back(static_cast<IndexType>(rng() % 40));
        std::sort(ids.begin(), ids.end());
        const double c = (rng() % 2 == 0) ? 1.0 : -1.0;
        Symbols key{std::span<const IndexType>(ids)};
        if (rng() % 7 == 0 && m.size() > 0) {
            const std::size_t index = rng() % m.size();
            const auto& entry = m[index];
            std::vector<IndexType> erased(entry.first.begin(), entry.first.end());
            m.EraseAt(index);
            reference.erase(erased);
            erase_from_order(erased);
            continue;
        }
        m.Merge(key, c);
        auto it = reference.find(ids);
        if (it == reference.end()) {
            reference[ids] = c;
            order.push_back(ids);
        } else if (IsZeroCoefficient(it->second + c)) {
            reference.erase(it);
            erase_from_order(ids);
        } else {
            it->second += c;
        }
    }
    ASSERT_EQ(m.size(), reference.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(std::vector<IndexType>(m[i].first.begin(), m[i].first.end()), order[i]);
        EXPECT_EQ(m[i].second, reference[order[i]]);
        EXPECT_EQ(m.Find(m[i].first), &m[i]);
    }
}

}  // namespace
