// The index by variable id of the conversion's ordered tables: an array by id while the keys are
// dense, a hash map once they scatter, answering exactly as a hash map of the same insertions.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/model/id_index.hpp"
#include "libvek/model/ordered_map.hpp"

namespace {

using libvek::IndexType;
using libvek::detail::IdIndex;
using libvek::detail::OrderedMap;

// Inserts the keys in order (position = insertion count, repeats refused) into an IdIndex and a
// plain hash map, and checks every answer, for the keys and for ids around them, against it.
void ExpectSameAsHashMap(const std::vector<IndexType>& keys, std::size_t reserved, bool dense) {
    IdIndex index;
    index.reserve(reserved);
    std::unordered_map<IndexType, std::uint32_t> oracle;
    IndexType largest = 0;
    for (const IndexType key : keys) {
        const auto position = static_cast<std::uint32_t>(oracle.size());
        const bool expected = oracle.try_emplace(key, position).second;
        EXPECT_EQ(index.TryEmplace(key, position), expected) << "key " << key;
        largest = std::max(largest, key);
    }
    EXPECT_EQ(index.IsDense(), dense);
    EXPECT_EQ(index.size(), oracle.size());
    for (IndexType id = 0; id <= largest + 70; ++id) {
        const auto it = oracle.find(id);
        const std::optional<std::uint32_t> found = index.Find(id);
        ASSERT_EQ(found.has_value(), it != oracle.end()) << "id " << id;
        if (found) EXPECT_EQ(*found, it->second) << "id " << id;
        EXPECT_EQ(index.Contains(id), found.has_value());
    }
    EXPECT_FALSE(index.Contains(0xfffffffeu));
}

std::vector<IndexType> Shuffled(std::vector<IndexType> keys, unsigned seed) {
    std::mt19937 rng(seed);
    std::shuffle(keys.begin(), keys.end(), rng);
    return keys;
}

std::vector<IndexType> IdRange(IndexType first, IndexType count, IndexType step = 1) {
    std::vector<IndexType> keys;
    for (IndexType k = 0; k < count; ++k) keys.push_back(first + k * step);
    return keys;
}

TEST(IdIndex, DenseKeysStayInTheArray) {
    ExpectSameAsHashMap(IdRange(0, 5000), 0, true);
    // Out of order: the reserved count lets the array reach the ids that many keys span.
    ExpectSameAsHashMap(Shuffled(IdRange(0, 5000), 1), 5000, true);
    // Every other id, and a block that starts late but is reserved for.
    ExpectSameAsHashMap(Shuffled(IdRange(1, 3000, 2), 2), 3000, true);
    ExpectSameAsHashMap(IdRange(30000, 20000), 20000, true);
}

TEST(IdIndex, RepeatedKeysKeepTheirFirstPosition) {
    std::vector<IndexType> keys = IdRange(0, 300);
    const std::vector<IndexType> again = Shuffled(IdRange(0, 300), 3);
    keys.insert(keys.end(), again.begin(), again.end());
    ExpectSameAsHashMap(keys, 0, true);
}

TEST(IdIndex, ScatteredKeysMoveToTheHashMap) {
    // A few large ids (Integer variables among many others), a jump after a dense start, and
    // random ids over the whole range.
    ExpectSameAsHashMap({4000000u, 12u, 3999999u, 7u}, 0, false);
    std::vector<IndexType> keys = IdRange(0, 2000);
    keys.push_back(5000000);
    const std::vector<IndexType> more = IdRange(2000, 500);
    keys.insert(keys.end(), more.begin(), more.end());
    ExpectSameAsHashMap(keys, 0, false);
    std::mt19937 rng(4);
    std::uniform_int_distribution<IndexType> id(0, 1u << 20);
    std::vector<IndexType> random(3000);
    for (IndexType& key : random) key = id(rng);
    IdIndex index;
    for (std::size_t k = 0; k < random.size(); ++k) index.TryEmplace(random[k], static_cast<std::uint32_t>(k));
    EXPECT_FALSE(index.IsDense());
}

// A run of keys is indexed as the keys one by one would be, after other keys or before them: the
// first run (and one that continues it) is held by its rule wherever its keys lie, and another
// run is written, or refused (nothing changed) where the keys leave the dense bound or the index
// is hashed.
TEST(IdIndex, RunsOfKeysAsTheKeysOneByOne) {
    constexpr std::size_t PriorCount = 10;
    constexpr IndexType NoPrior = std::numeric_limits<IndexType>::max();
    struct RunCase {
        std::vector<IndexType> before;
        IndexType prior;  // the first of a run of PriorCount keys indexed before, or NoPrior
        IndexType first;
        std::size_t count;
        bool taken;
        bool dense_one_by_one;  // whether the same keys one by one stay in the array
    };
    for (const RunCase& c : {RunCase{{}, NoPrior, 0, 5000, true, true}, RunCase{{3, 9000}, NoPrior, 10000, 3000, true, true},
                             RunCase{{1}, NoPrior, 2, 0, true, true}, RunCase{{}, NoPrior, 4000000, 10, true, false},
                             RunCase{{8000000}, NoPrior, 0, 100, true, false}, RunCase{{}, 0, 10, 100, true, true},
                             RunCase{{200}, 100, 0, 50, true, true}, RunCase{{}, 0, 4000000, 10, false, false},
                             RunCase{{8000000}, 0, 20, 100, false, false}}) {
        IdIndex index;
        index.reserve(c.before.size() + c.count);
        std::vector<IndexType> keys = c.before;
        for (std::size_t k = 0; k < c.before.size(); ++k) index.TryEmplace(c.before[k], static_cast<std::uint32_t>(k));
        if (c.prior != NoPrior) {
            ASSERT_TRUE(index.TryEmplaceRun(c.prior, PriorCount, static_cast<std::uint32_t>(keys.size())));
            const std::vector<IndexType> prior = IdRange(c.prior, PriorCount);
            keys.insert(keys.end(), prior.begin(), prior.end());
        }
        const bool dense = index.IsDense();
        const std::size_t size = index.size();
        const auto position = static_cast<std::uint32_t>(keys.size());
        EXPECT_EQ(index.TryEmplaceRun(c.first, c.count, position), c.taken) << c.first;
        if (!c.taken) {
            EXPECT_EQ(index.size(), size);
            EXPECT_EQ(index.IsDense(), dense);
            EXPECT_FALSE(index.Contains(c.first));
            continue;
        }
        const std::vector<IndexType> run = IdRange(c.first, static_cast<IndexType>(c.count));
        keys.insert(keys.end(), run.begin(), run.end());
        ExpectSameAsHashMap(keys, keys.size(), c.dense_one_by_one);
        EXPECT_EQ(index.size(), keys.size());
        for (std::size_t k = 0; k < keys.size(); ++k) EXPECT_EQ(index.Find(keys[k]), std::optional(static_cast<std::uint32_t>(k)));
        for (const IndexType key : keys) EXPECT_FALSE(index.TryEmplace(key, 0)) << key;
        EXPECT_FALSE(index.Contains(c.first + static_cast<IndexType>(c.count)));
        // A key after the run is indexed one by one, beside it.
        const IndexType after = c.first + static_cast<IndexType>(c.count) + 1;
        if (std::find(keys.begin(), keys.end(), after) == keys.end()) {
            EXPECT_TRUE(index.TryEmplace(after, position + static_cast<std::uint32_t>(c.count)));
            EXPECT_EQ(index.Find(after), std::optional(position + static_cast<std::uint32_t>(c.count)));
        }
    }
}

TEST(IdIndex, ClearStartsOver) {
    IdIndex index;
    index.TryEmplace(9000000, 0);
    ASSERT_FALSE(index.IsDense());
    index.clear();
    EXPECT_TRUE(index.empty());
    EXPECT_TRUE(index.IsDense());
    EXPECT_FALSE(index.Contains(9000000));
    EXPECT_TRUE(index.TryEmplace(3, 0));
    EXPECT_EQ(index.Find(3), std::optional<std::uint32_t>(0));
}

// An id map keeps its insertion order and lookups whichever way its index holds the keys, as a map
// keyed by strings (hashed always) does for the same keys.
TEST(OrderedMap, IdMapOrderAndLookupsAsTheHashedMap) {
    for (const bool scattered : {false, true}) {
        std::vector<IndexType> keys = Shuffled(IdRange(0, 4000), 5);
        if (scattered) keys.insert(keys.begin() + 100, 3000000000u);
        OrderedMap<IndexType, IndexType> by_id;
        OrderedMap<std::string, IndexType> by_text;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            EXPECT_TRUE(by_id.TryEmplace(keys[k], static_cast<IndexType>(k)));
            by_text.TryEmplace(std::to_string(keys[k]), static_cast<IndexType>(k));
        }
        EXPECT_FALSE(by_id.TryEmplace(keys[7], 1));
        by_id.InsertOrAssign(keys[9], 77);
        by_text.InsertOrAssign(std::to_string(keys[9]), 77);
        by_id.InsertOrAssign(4001, 88);
        by_text.InsertOrAssign("4001", 88);
        ASSERT_EQ(by_id.size(), by_text.size());
        auto text = by_text.begin();
        for (const auto& [key, value] : by_id) {
            EXPECT_EQ(std::to_string(key), text->first);
            EXPECT_EQ(value, text->second);
            ++text;
        }
        for (IndexType id = 0; id < 4100; ++id) {
            const IndexType* found = by_id.Find(id);
            const IndexType* expected = by_text.Find(std::to_string(id));
            ASSERT_EQ(found == nullptr, expected == nullptr) << "id " << id;
            if (found) EXPECT_EQ(*found, *expected);
        }
    }
}

}  // namespace
