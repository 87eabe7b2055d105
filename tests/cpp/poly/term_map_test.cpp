// libvek::detail::TermMap against a plain model of its rules (insertion order, the zero rule,
// erasure by moving the last entry into the hole), around the step from one entry without an
// index table to more with one.
#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/poly/term_map.hpp"

using libvek::IndexType;
using libvek::Symbols;
using libvek::Term;
using libvek::detail::IsZeroCoefficient;
using libvek::detail::TermMap;

namespace {

// The entries a term map must hold, in its order.
class ModelMap {
public:
    void Merge(const Symbols& key, double c) {
        if (IsZeroCoefficient(c)) return;
        const auto it = Position(key);
        if (it == entries.end()) {
            entries.emplace_back(key, c);
        } else if (IsZeroCoefficient(it->second + c)) {
            Erase(static_cast<std::size_t>(it - entries.begin()));
        } else {
            it->second += c;
        }
    }
    void Erase(std::size_t index) {
        entries[index] = entries.back();
        entries.pop_back();
    }
    std::vector<Term>::iterator Position(const Symbols& key) {
        return std::find_if(entries.begin(), entries.end(), [&](const Term& t) { return t.first == key; });
    }

    std::vector<Term> entries;
};

void ExpectSame(const TermMap& map, ModelMap& model, const std::vector<Symbols>& keys) {
    ASSERT_EQ(map.size(), model.entries.size());
    for (std::size_t i = 0; i < map.size(); ++i) {
        EXPECT_TRUE(map[i].first == model.entries[i].first) << "entry " << i;
        EXPECT_EQ(map[i].second, model.entries[i].second) << "entry " << i;
    }
    for (const Symbols& key : keys) {
        const auto it = model.Position(key);
        const Term* found = map.Find(key);
        if (it == model.entries.end()) {
            EXPECT_EQ(found, nullptr);
            EXPECT_EQ(map.IndexOf(key), map.size());
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(map.IndexOf(key), static_cast<std::size_t>(it - model.entries.begin()));
        }
    }
}

std::vector<Symbols> Keys() {
    // A constant, variables, a product and a key held on the heap.
    return {Symbols(), Symbols::One(0), Symbols::One(7), Symbols::Two(0, 7), Symbols{1, 2, 3, 4, 5}};
}

}  // namespace

TEST(TermMap, OneEntryFromEmptyHasNoIndexUntilASecondKey) {
    TermMap map;
    map.Merge(Symbols::One(3), 2.0);
    EXPECT_EQ(map.bucket_count(), 0u);
    ASSERT_NE(map.Find(Symbols::One(3)), nullptr);
    EXPECT_EQ(map.Find(Symbols::One(3))->second, 2.0);
    EXPECT_EQ(map.Find(Symbols::One(4)), nullptr);
    const TermMap copy = map;
    EXPECT_EQ(copy.bucket_count(), 0u);
    EXPECT_EQ(copy.Find(Symbols::One(3))->second, 2.0);
    // A sum into the one entry stays in place; a second key builds the index first.
    map.Merge(Symbols::One(3), 1.0);
    EXPECT_EQ(map.bucket_count(), 0u);
    EXPECT_EQ(map[0].second, 3.0);
    map.Merge(Symbols::One(5), 1.0);
    EXPECT_GT(map.bucket_count(), 0u);
    EXPECT_EQ(map.IndexOf(Symbols::One(3)), 0u);
    EXPECT_EQ(map.IndexOf(Symbols::One(5)), 1u);
    EXPECT_EQ(copy.size(), 1u);
}

// The entry held in place moves with its map, and a map that has an index gives a copy of one
// entry without one; either way the entry, its key on the heap included, is the same.
TEST(TermMap, OneEntryHeldInPlaceMovesAndCopies) {
    for (const Symbols& key : {Symbols(), Symbols::One(3), Symbols{1, 2, 3, 4, 5, 6}}) {
        TermMap map;
        map.Merge(key, 2.5);
        TermMap moved(std::move(map));
        EXPECT_TRUE(map.empty());  // NOLINT(bugprone-use-after-move)
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_TRUE(moved[0].first == key);
        EXPECT_EQ(moved.Find(key)->second, 2.5);
        EXPECT_EQ(&*moved.begin(), moved.Find(key));
        TermMap indexed = moved;
        indexed.Merge(Symbols::One(9), 1.0);
        indexed.EraseAt(1);
        ASSERT_GT(indexed.bucket_count(), 0u);
        const TermMap copy = indexed;
        EXPECT_EQ(copy.bucket_count(), 0u);
        ASSERT_EQ(copy.size(), 1u);
        EXPECT_TRUE(copy[0].first == key);
        EXPECT_EQ(copy[0].second, 2.5);
        TermMap scaled;
        ASSERT_TRUE(scaled.AssignScaled(indexed, -2.0));
        EXPECT_EQ(scaled.bucket_count(), 0u);
        EXPECT_EQ(scaled.Find(key)->second, -5.0);
        EXPECT_FALSE(scaled.AssignScaled(indexed, 1e-12));
        EXPECT_EQ(scaled.Find(key)->second, -5.0);
        moved = std::move(scaled);
        EXPECT_EQ(moved[0].second, -5.0);
        moved = copy;
        EXPECT_EQ(moved[0].second, 2.5);
        const auto taken = moved.TakeEntries();
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_TRUE(taken[0].first == key);
        EXPECT_TRUE(moved.empty());
    }
}

TEST(TermMap, OneEntryFromEmptyErasedAndRefilled) {
    TermMap map;
    map.Merge(Symbols::One(3), 2.0);
    map.Merge(Symbols::One(3), -2.0);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.Find(Symbols::One(3)), nullptr);
    EXPECT_TRUE(map.TryEmplace(Symbols::One(4), 1.5, libvek::SymbolsHash{}(Symbols::One(4))).second);
    EXPECT_FALSE(map.TryEmplace(Symbols::One(4), 9.0, libvek::SymbolsHash{}(Symbols::One(4))).second);
    EXPECT_EQ(map[0].second, 1.5);
    map.EraseAt(0);
    EXPECT_TRUE(map.empty());
    map.EmplaceUnique(Symbols::One(6), 1.0, libvek::SymbolsHash{}(Symbols::One(6)));
    map.reserve(4);
    EXPECT_GT(map.bucket_count(), 0u);
    EXPECT_EQ(map.IndexOf(Symbols::One(6)), 0u);
    TermMap scaled;
    ASSERT_TRUE(scaled.AssignScaled(map, 2.0));
    EXPECT_EQ(scaled.Find(Symbols::One(6))->second, 2.0);
}

// Random operations over a handful of keys keep the map at a few entries, so that it crosses
// from no index to an index and back to empty many times.
TEST(TermMap, RandomOperationsMatchTheModel) {
    const std::vector<Symbols> keys = Keys();
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
        std::mt19937 rng(seed);
        TermMap map;
        ModelMap model;
        for (int step = 0; step < 200; ++step) {
            const Symbols& key = keys[rng() % keys.size()];
            const double c = static_cast<double>(static_cast<int>(rng() % 7) - 3);
            switch (rng() % 8) {
                case 0:
                case 1:
                case 2:
                    map.Merge(key, c);
                    model.Merge(key, c);
                    break;
                case 3:
                    if (model.Position(key) == model.entries.end()) {
                        map.TryEmplace(key, c, libvek::SymbolsHash{}(key));
                        model.entries.emplace_back(key, c);
                    }
                    break;
                case 4:
                    if (model.Position(key) == model.entries.end()) {
                        map.EmplaceUnique(key, c, libvek::SymbolsHash{}(key));
                        model.entries.emplace_back(key, c);
                    }
                    break;
                case 5:
                    if (!model.entries.empty()) {
                        const std::size_t index = rng() % model.entries.size();
                        map.EraseAt(index);
                        model.Erase(index);
                    }
                    break;
                case 6: {
                    TermMap copy = map;
                    map = std::move(copy);
                    break;
                }
                default:
                    if (rng() % 4 == 0) {
                        map.clear();
                        model.entries.clear();
                    } else {
                        map.reserve(rng() % 3);
                    }
                    break;
            }
            ASSERT_NO_FATAL_FAILURE(ExpectSame(map, model, keys)) << "seed " << seed << " step " << step;
        }
    }
}

// A map whose index table is large enough for huge pages (grown by insertion, then built at once
// by reserve) holds, finds and erases as a small one: the order is checked against a replay of the
// appends and the erasures, each moving the last entry into the hole.
TEST(TermMap, LargeIndexTableMatchesTheReplayedOrder) {
    constexpr IndexType n = IndexType{1} << 20;
    for (const bool reserved : {false, true}) {
        TermMap map;
        if (reserved) map.reserve(n);
        libvek::detail::EntryOrderReplay<IndexType> order(n, n);
        for (IndexType id = 0; id < n; ++id) {
            map.Merge(Symbols::One(id), 1.0 + id);
            order.Append(id);
        }
        EXPECT_GE(map.bucket_count() * sizeof(std::uint64_t), libvek::detail::MinHugePageAdvice);
        for (IndexType id = 0; id < n; id += 3) {
            map.Merge(Symbols::One(id), -(1.0 + id));
            order.Erase(id);
        }
        const std::vector<IndexType> expected = std::move(order).Take();
        ASSERT_EQ(map.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_TRUE(map[i].first == Symbols::One(expected[i])) << "entry " << i;
            ASSERT_EQ(map[i].second, 1.0 + expected[i]) << "entry " << i;
        }
        for (IndexType id = 0; id < n; ++id) {
            const Term* found = map.Find(Symbols::One(id));
            ASSERT_EQ(found == nullptr, id % 3 == 0) << "id " << id;
        }
    }
}

// A map of a few entries keeps them in the smallest index table, where probe runs wrap around
// its end; every key is found after each merge and cancellation, and a fourth key grows the
// table without changing the order.
TEST(TermMap, SmallestIndexTableFindsEveryKeyAroundTheGrowth) {
    std::vector<Symbols> keys;
    for (IndexType id = 0; id < 8; ++id) keys.push_back(Symbols::One(id));
    std::mt19937_64 rng(11);
    for (int round = 0; round < 2000; ++round) {
        TermMap map;
        ModelMap model;
        std::size_t most = 0;
        for (int step = 0; step < 8; ++step) {
            const Symbols& key = keys[rng() % keys.size()];
            const Term* found = map.Find(key);
            const double c = found != nullptr && rng() % 3 == 0 ? -found->second : 1.0 + step;
            map.Merge(key, c);
            model.Merge(key, c);
            // The table never shrinks: it stays at four slots while the map has held two keys at most.
            most = std::max(most, map.size());
            if (most == 2) EXPECT_EQ(map.bucket_count(), 4u);
            ExpectSame(map, model, keys);
            if (testing::Test::HasFailure()) return;
        }
    }
}
