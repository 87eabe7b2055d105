// Freeing a container's storage: the container is left empty with no allocation, where assigning
// `{}` keeps it, and stays usable.
#include "libvek/runtime/release_storage.hpp"

#include <cstdint>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <gtest/gtest.h>

#include "libvek/runtime/mi_allocator.hpp"

namespace {

using libvek::detail::ReleaseStorage;

TEST(ReleaseStorage, FreesWhatAssigningEmptyKeeps) {
    std::vector<std::uint64_t> kept(10000, 7);
    // Assigning an empty brace list replaces the elements but leaves the vector its buffer, so the
    // capacity stays at 10000 or more.
    kept = {};
    EXPECT_TRUE(kept.empty());
    EXPECT_GE(kept.capacity(), 10000u);

    std::vector<std::uint64_t> freed(10000, 7);
    ReleaseStorage(freed);
    EXPECT_TRUE(freed.empty());
    EXPECT_EQ(freed.capacity(), 0u);
    // The first push after the release has to allocate again, which shows that the emptied vector
    // still grows as a new one does.
    freed.push_back(3);
    EXPECT_EQ(freed.back(), 3u);
}

TEST(ReleaseStorage, FreesPodVectorsAndHashMaps) {
    libvek::MiPodVector<std::uint32_t> pod;
    pod.resize(5000);
    ReleaseStorage(pod);
    EXPECT_EQ(pod.size(), 0u);
    EXPECT_EQ(pod.capacity(), 0u);
    EXPECT_EQ(pod.data(), nullptr);

    boost::unordered_flat_map<std::uint32_t, std::uint32_t> map;
    for (std::uint32_t k = 0; k < 5000; ++k) map.emplace(k, k);
    ReleaseStorage(map);
    EXPECT_TRUE(map.empty());
    // A count of zero buckets shows that the table's array is gone too, not only its entries; the
    // emplace below then has to build a new one.
    EXPECT_EQ(map.bucket_count(), 0u);
    map.emplace(1, 2);
    EXPECT_EQ(map.at(1), 2u);
}

}  // namespace
