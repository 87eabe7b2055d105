// Index parsing, slice normalisation, broadcasting checks and the reshape view rule of
// polynomial arrays, checked without Python.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "libvek/array/poly_array_index.hpp"
#include "libvek/array/poly_array_shape.hpp"

namespace {

using libvek::IndexRange;
using libvek::OpenIndexRange;
using libvek::SliceKey;

// These limits stand for omitted slice bounds, and kMax also serves as a huge repeat count in the
// overflow check.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(NormalizeSlice, FollowsPythonSliceIndices) {
    // a[10:0:-1] on extent 3 selects 2 and 1
    auto item = libvek::NormalizeSlice(SliceKey{10, 0, -1}, 3);
    ASSERT_TRUE(std::holds_alternative<IndexRange>(item));
    // With a negative step a start past the end is clamped to the last position, 10 to 2. The stop
    // stays exclusive, so position 0 is not selected.
    EXPECT_EQ(std::get<IndexRange>(item).start, 2);
    EXPECT_EQ(std::get<IndexRange>(item).stop, 0);
    // a[::-1]: an open range from the last position
    item = libvek::NormalizeSlice(SliceKey{kMax, kMin, -1}, 3);
    // This walk includes position 0, so its stop would lie before the first element. The result is
    // therefore a range without a stop.
    ASSERT_TRUE(std::holds_alternative<OpenIndexRange>(item));
    EXPECT_EQ(std::get<OpenIndexRange>(item).start, 2);
    // a[2:1]: empty
    item = libvek::NormalizeSlice(SliceKey{2, 1, 1}, 3);
    // An empty selection is normalised to 0..0 and does not keep the given 2..1.
    EXPECT_EQ(std::get<IndexRange>(item).start, 0);
    EXPECT_EQ(std::get<IndexRange>(item).stop, 0);
}

TEST(ParseIndex, KindsAndErrors) {
    const std::vector<std::size_t> shape{3, 4};
    // One integer on a two-axis array leaves an axis over, so the result is a slice list and not
    // the position of an element.
    EXPECT_TRUE(std::holds_alternative<libvek::SliceList>(libvek::ParseIndex(shape, std::int64_t{-1})));
    const std::vector<libvek::KeyEntry> full{std::int64_t{1}, std::int64_t{-2}};
    const auto parsed = libvek::ParseIndexTuple(shape, full);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::int64_t>>(parsed));
    // Integers for all axes give plain positions, with negatives already resolved: -2 on extent 4
    // is 2.
    EXPECT_EQ(std::get<std::vector<std::int64_t>>(parsed), (std::vector<std::int64_t>{1, 2}));
    const std::vector<libvek::KeyEntry> bad{std::int64_t{1}, std::int64_t{9}};
    try {
        libvek::ParseIndexTuple(shape, bad);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "index 9 is out of bounds for axis 1 with size 4");
    }
    // Entries are checked from left to right, so the bad index 7 is reported before the failed
    // slice is reached. With the order swapped below, the slice failure comes first.
    const std::vector<libvek::KeyEntry> failed{std::int64_t{7}, libvek::FailedSliceKey{}};
    EXPECT_THROW(libvek::ParseIndexTuple(shape, failed), std::out_of_range);
    const std::vector<libvek::KeyEntry> failed_first{libvek::FailedSliceKey{}, std::int64_t{7}};
    EXPECT_THROW(libvek::ParseIndexTuple(shape, failed_first), libvek::SliceUnpackFailure);
}

TEST(CanBroadcastInto, NeverDropsLeadingAxes) {
    using V = std::vector<std::size_t>;
    EXPECT_TRUE(libvek::CanBroadcastInto(V{}, V{2, 3}));
    EXPECT_TRUE(libvek::CanBroadcastInto(V{3, 1}, V{3, 4}));
    // Shapes are aligned at their last axes. The extra leading axis is refused even though its
    // extent is 1.
    EXPECT_FALSE(libvek::CanBroadcastInto(V{1, 2, 4}, V{2, 4}));
    EXPECT_FALSE(libvek::CanBroadcastInto(V{3}, V{2, 4}));
}

TEST(Reshape, ViewRuleAndOverlap) {
    auto a = libvek::CreatePolyArray(std::vector<std::size_t>{3, 4});
    for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] = static_cast<double>(i + 1);
    const auto t = libvek::ReverseAxes(a);
    // The reversed view has shape (4, 3) and strides (1, 4). Its flat order steps by 4, 4, then
    // -7, which no single stride can express, so a reshape that may not copy has to throw.
    EXPECT_THROW(libvek::Reshape(t, std::vector<int>{12}, false), std::runtime_error);
    // Selects rows 0 and 2, which begin at elements 0 and 8 of `a`.
    const auto every_second = libvek::SelectView(a, libvek::SliceList{IndexRange{0, 4, 2}});
    EXPECT_TRUE(libvek::MayShareMemory(every_second, a));
    const auto r = libvek::Reshape(a, std::vector<int>{2, 6}, false);
    EXPECT_EQ(r.data(), a.data());
    // The negative extent -7 is inferred like -1 would be: 12 / 2 = 6. Two such extents, as in the
    // next check, would be ambiguous.
    EXPECT_EQ(libvek::ResolveShape({2, -7}, 12), (std::vector<int>{2, 6}));
    EXPECT_THROW(libvek::ResolveShape({-1, -1}, 12), std::invalid_argument);
    // The three counts add up to exactly 2^64, which wraps to 0 in 64 bits. Without the overflow
    // check the result would look like an empty array.
    EXPECT_THROW(libvek::Repeat(a, std::vector<std::uint64_t>{kMax, kMax, 2}, std::int64_t{0}), std::overflow_error);
}

}  // namespace
