// Huge-page advice for large scratch arrays: vectors resized through it hold what a plain resize
// gives, and advice over a range that holds data, aligned or not, leaves the data as it was.
#include "libvek/runtime/huge_pages.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/runtime/mi_allocator.hpp"

namespace {

using libvek::detail::AdviseHugePages;
using libvek::detail::HugePageBytes;
using libvek::detail::ResizeOnHugePages;

TEST(HugePages, ResizeFillsLikeAPlainResize) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{3}, 5 * HugePageBytes / sizeof(std::uint64_t) + 7}) {
        std::vector<std::uint64_t> filled;
        ResizeOnHugePages(filled, n, std::uint64_t{42});
        ASSERT_EQ(filled.size(), n);
        EXPECT_EQ(std::count(filled.begin(), filled.end(), 42u), static_cast<std::ptrdiff_t>(n));

        libvek::MiPodVector<std::uint32_t> unwritten;
        ResizeOnHugePages(unwritten, n);
        ASSERT_EQ(unwritten.size(), n);
        std::iota(unwritten.begin(), unwritten.end(), 0u);
        if (n > 0) EXPECT_EQ(unwritten[n - 1], n - 1);
    }
}

TEST(HugePages, AdviceKeepsTheData) {
    const std::size_t n = 9 * HugePageBytes / sizeof(std::uint32_t);
    std::vector<std::uint32_t> data(n);
    std::iota(data.begin(), data.end(), 1u);
    // Unaligned starts and ends, a range below the threshold and an empty one.
    AdviseHugePages(data.data() + 3, (n - 10) * sizeof(std::uint32_t));
    AdviseHugePages(data.data() + 1, HugePageBytes);
    AdviseHugePages(data.data(), 0);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(data[i], i + 1) << i;
}

// The public names the binding uses are the same advice.
TEST(HugePages, PublicNamesResizeAndAdvise) {
    struct Item {
        std::uint32_t id;
        double value;
    };
    const std::size_t n = 3 * HugePageBytes / sizeof(Item) + 5;
    libvek::MiVector<Item> items;
    libvek::ResizeOnHugePages(items, n);
    ASSERT_EQ(items.size(), n);
    for (std::size_t i = 0; i < n; ++i) items[i] = Item{static_cast<std::uint32_t>(i), 0.5 * static_cast<double>(i)};
    libvek::AdviseHugePages(items.data(), n * sizeof(Item));
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(items[i].id, i);
        ASSERT_EQ(items[i].value, 0.5 * static_cast<double>(i));
    }
}

}  // namespace
