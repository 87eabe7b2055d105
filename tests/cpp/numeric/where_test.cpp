// The selection kernels of `where`: shape texts, broadcasting against a naive index loop, the
// error text for incompatible shapes, and the double copies of numeric views.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/numeric/where.hpp"

using libvek::NumArray;
using libvek::Poly;
using libvek::PolyArray;
using libvek::SharedArray;

namespace {

// Values go in by flat row-major position, and the loop runs over the values, so their number must
// equal the product of the shape. An empty shape holds one element and a shape of {0} holds none.
SharedArray<bool> Bools(const std::vector<std::size_t>& shape, const std::vector<bool>& values) {
    auto a = libvek::CreateOwnedArray<bool>(shape);
    for (std::size_t i = 0; i < values.size(); ++i) a.data()[i] = values[i];
    return a;
}

// Counts up from the first number in storage order, so an element's value tells its flat index:
// shape {2, 3} from 20 holds 20 to 25.
SharedArray<double> Doubles(const std::vector<std::size_t>& shape, double first) {
    auto a = libvek::CreateOwnedArray<double>(shape);
    for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] = first + static_cast<double>(i);
    return a;
}

double ConstantOf(const Poly& p) { return static_cast<double>(p); }

}  // namespace

TEST(Where, FormatShape) {
    EXPECT_EQ(libvek::FormatShape(std::vector<std::size_t>{}), "()");
    EXPECT_EQ(libvek::FormatShape(std::vector<std::size_t>{3}), "(3,)");
    EXPECT_EQ(libvek::FormatShape(std::vector<std::size_t>{2, 3}), "(2,3)");
    EXPECT_EQ(libvek::FormatShape(std::vector<std::size_t>{4, 1, 0}), "(4,1,0)");
}

TEST(Where, BroadcastsLikeAnIndexLoop) {
    // condition (2, 1), x (3,), y (2, 3) -> (2, 3)
    auto c = Bools({2, 1}, {true, false});
    auto x = Doubles({3}, 10.0);
    auto y = Doubles({2, 3}, 20.0);
    PolyArray r = libvek::Where(c, x, y);
    ASSERT_EQ(r.shape(), (std::vector<std::size_t>{2, 3}));
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            // Row 0 takes x, stretched over the rows: 10, 11, 12. Row 1 takes y at its own flat
            // index: 23, 24, 25. The two ranges do not overlap, so a pick from the wrong operand
            // shows.
            const double expected = i == 0 ? 10.0 + static_cast<double>(j) : 20.0 + static_cast<double>(3 * i + j);
            EXPECT_EQ(ConstantOf(r.data()[i * 3 + j]), expected);
        }
    }
}

TEST(Where, StridedBoolViewCondition) {
    // A reversed view of [true, false, false]: reads false, false, true.
    const bool memory[3] = {true, false, false};
    // The pointer names the view's first element, here the last in memory, and the stride of -1
    // walks back from it: element k is memory[2 - k].
    NumArray<bool> view(memory + 2, {3}, {-1});
    // Both choices are single polynomials, so the extent of 3 comes from the condition alone.
    PolyArray r = libvek::Where(view, libvek::CreatePolyArray(Poly(1.0)), libvek::CreatePolyArray(Poly(2.0)));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(ConstantOf(r.data()[0]), 2.0);
    EXPECT_EQ(ConstantOf(r.data()[1]), 2.0);
    EXPECT_EQ(ConstantOf(r.data()[2]), 1.0);
}

TEST(Where, IncompatibleShapesNameAllThree) {
    auto c = Bools({}, {true});
    try {
        libvek::Where(c, Doubles({3}, 0.0), Doubles({4}, 0.0));
        FAIL();
    } catch (const std::invalid_argument& e) {
        // The comparison is exact, including the blank at the end of the text.
        EXPECT_STREQ(e.what(), "operands could not be broadcast together with shapes () (3,) (4,) ");
    }
}

TEST(Where, ExtentOneAgainstZeroGivesZero) {
    PolyArray r = libvek::Where(Bools({0}, {}), Doubles({1}, 1.0), Doubles({}, 2.0));
    EXPECT_EQ(r.shape(), (std::vector<std::size_t>{0}));
    // Only an extent of 1 stretches to 0. An extent of 2 against 0 is refused, although there
    // would be nothing to select.
    EXPECT_THROW(libvek::Where(Bools({0}, {}), Doubles({2}, 1.0), Doubles({}, 2.0)), std::invalid_argument);
}

TEST(Where, ScalarsGiveZeroDimensionalResult) {
    PolyArray r = libvek::Where(Bools({}, {false}), Doubles({}, 1e-12), Doubles({}, 1e-12));
    EXPECT_EQ(r.dimension(), 0u);
    // A zero-dimensional result still holds one element. Both operands are 1e-12, so the outcome
    // does not depend on which one is picked.
    EXPECT_EQ(r.data()[0].size(), 0u);  // below the zero tolerance: no term
}

TEST(Where, CreateDoubleArrayConvertsEveryType) {
    const std::int8_t small[4] = {-1, 2, -3, 4};
    // With strides {1, 2} element (i, j) lies at small[i + 2 * j], so the rows read -1, -3 and 2,
    // 4.
    NumArray<std::int8_t> transposed(small, {2, 2}, {1, 2});
    auto d = libvek::CreateDoubleArray(transposed);
    EXPECT_EQ(std::vector<double>(d.data(), d.data() + 4), (std::vector<double>{-1, -3, 2, 4}));
    const std::uint64_t big[1] = {UINT64_MAX};
    auto u = libvek::CreateDoubleArray(NumArray<std::uint64_t>(big, {1}, {1}));
    // 2^64 - 1 has no exact double; the conversion rounds it up to 2^64.
    EXPECT_EQ(u.data()[0], 18446744073709551616.0);
}
