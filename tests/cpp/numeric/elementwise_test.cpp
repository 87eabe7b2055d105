// The element-wise engine: the one reading of numbers of every element type, numpy
// broadcasting, evaluation into new arrays, the in-place routine and the construction of
// arrays in parallel chunks.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/array/poly_array_create.hpp"
#include "libvek/array/poly_array_format.hpp"
#include "libvek/numeric/broadcast.hpp"
#include "libvek/numeric/elementwise.hpp"
#include "libvek/numeric/number_operators.hpp"
#include "../poly_test_support.hpp"

namespace {

using libvek::ElementwiseOp;
using libvek::NumberArray;
using libvek::NumberKind;
using libvek::Poly;
using libvek::PolyArray;

// Passes the bytes of the local copy together with the kind deduced from T, so each call exercises
// the same run-time dispatch that array elements go through. Every kind comes back as a double.
template <class T>
double Read(T x) {
    return libvek::ReadNumber(libvek::NumberKindOf<T>(), reinterpret_cast<const std::byte*>(&x));
}

TEST(ReadNumber, EveryKind) {
    EXPECT_EQ(Read<std::int64_t>(std::numeric_limits<std::int64_t>::min()), -9223372036854775808.0);
    // 2^53 + 1 has no double of its own; it lies halfway between 2^53 and 2^53 + 2 and rounds to
    // the even neighbour, 2^53.
    EXPECT_EQ(Read<std::int64_t>((std::int64_t{1} << 53) + 1), 9007199254740992.0);
    EXPECT_EQ(Read<std::int32_t>(-7), -7.0);
    EXPECT_EQ(Read<std::int16_t>(-32768), -32768.0);
    EXPECT_EQ(Read<std::int8_t>(-128), -128.0);
    // 2^64 - 1 rounds up to 2^64. The next line sets only the top bit, which would come out
    // negative if the value were read as signed.
    EXPECT_EQ(Read<std::uint64_t>(std::numeric_limits<std::uint64_t>::max()), 18446744073709551616.0);
    EXPECT_EQ(Read<std::uint64_t>(std::uint64_t{1} << 63), 9223372036854775808.0);
    EXPECT_EQ(Read<std::uint32_t>(4294967295u), 4294967295.0);
    EXPECT_EQ(Read<std::uint16_t>(65535), 65535.0);
    EXPECT_EQ(Read<std::uint8_t>(255), 255.0);
    EXPECT_EQ(Read<double>(0.1), 0.1);
    // Widening is exact, so the result is the float nearest to 0.1 and not the double 0.1.
    EXPECT_EQ(Read<float>(0.1f), 0.10000000149011612);
    EXPECT_EQ(Read<bool>(true), 1.0);
    EXPECT_EQ(Read<bool>(false), 0.0);
}

TEST(ReadNumber, AnyNonzeroBoolByteIsTrue) {
    const std::uint8_t bytes[] = {0, 1, 2, 255};
    // The raw bytes are tagged as Bool, so 2 and 255 must read as 1.0 rather than as their integer
    // values.
    NumberArray view(bytes, NumberKind::Bool, {4}, {1});
    std::vector<double> values;
    view.ForEachInRange(0, 4, [&](std::size_t, double x) { values.push_back(x); });
    EXPECT_EQ(values, (std::vector<double>{0, 1, 1, 1}));
    EXPECT_TRUE(libvek::TruthOf(*reinterpret_cast<const bool*>(&bytes[2])));
}

TEST(NumberArray, StridedView) {
    const std::int16_t data[] = {1, 2, 3, 4, 5, 6};
    // The transpose of a 2 x 3 array, read through negative strides along the first axis.
    NumberArray view(data + 2, NumberKind::Int16, {3, 2}, {-1, 3});
    std::vector<double> values;
    // Strides count elements, not bytes: entry (i, j) lies at data[2 - i + 3j]. The last axis runs
    // fastest, so the offsets visited are 2, 5, 1, 4, 0, 3, giving 3, 6, 2, 5, 1, 4.
    view.ForEachInRange(0, view.size(), [&](std::size_t, double x) { values.push_back(x); });
    EXPECT_EQ(values, (std::vector<double>{3, 6, 2, 5, 1, 4}));
}

// One row of the broadcasting table. When fails is set, expected is not looked at and stays empty.
struct BroadcastCase {
    std::vector<std::size_t> a, b, expected;
    bool fails;
};

class Broadcast : public testing::TestWithParam<BroadcastCase> {};

TEST_P(Broadcast, NumpyRule) {
    const auto& c = GetParam();
    if (c.fails) {
        EXPECT_THROW(libvek::BroadcastShapes(c.a, c.b), libvek::BroadcastError);
        // The same rule has two entry points: one reports a mismatch by throwing, the other by an
        // empty optional.
        EXPECT_FALSE(libvek::TryBroadcastShapes({c.a, c.b}).has_value());
    } else {
        EXPECT_EQ(libvek::BroadcastShapes(c.a, c.b), c.expected);
        // Swapping the operands must not change the shape, so each successful row is checked both
        // ways.
        EXPECT_EQ(libvek::BroadcastShapes(c.b, c.a), c.expected);
    }
}

// Shapes are aligned at their last axis, and an axis of length 1 stretches to the other length.
// Hence {2, 1} with {3} gives {2, 3}, and {0} with {1} gives {0}; {3} with {0} fails because 0 is
// not a unit axis, and {2, 3} with {2} fails because 3 meets 2.
INSTANTIATE_TEST_SUITE_P(Table, Broadcast,
                         testing::Values(BroadcastCase{{2, 1}, {3}, {2, 3}, false}, BroadcastCase{{}, {4, 5}, {4, 5}, false},
                                         BroadcastCase{{0}, {1}, {0}, false}, BroadcastCase{{3}, {0}, {}, true},
                                         BroadcastCase{{3, 1}, {1, 4}, {3, 4}, false}, BroadcastCase{{2, 3}, {2}, {}, true},
                                         BroadcastCase{{}, {}, {}, false}));

// Makes an array of constant polynomials and hands the filled store over to it. The values are in
// row-major order, and their count must equal the product of the shape, 1 for an empty shape.
PolyArray Numbers(std::vector<double> numbers, std::vector<std::size_t> shape) {
    auto store = std::make_shared<libvek::ElementStore<Poly>>();
    for (double x : numbers) store->emplace_back(x);
    return libvek::AdoptElementStore<Poly>(std::move(store), std::move(shape));
}

// Tests compare the printed form, so the padding that aligns a column, as in "[ 1.5,  2.5, -2.5]",
// is part of the expected value.
std::string Text(const PolyArray& a) { return fmt::format("{}", a); }

TEST(EvaluateToPolyArray, ScalarOperands) {
    const auto a = Numbers({1, 2, -3}, {3});
    const double three = 3, half = 0.5, zero = 0;
    auto add = [&](const libvek::ElementwiseOperand& x) { return libvek::EvaluateToPolyArray(ElementwiseOp::Add, libvek::ViewOf(a), x); };
    EXPECT_EQ(Text(add(NumberArray::Scalar(three))), "[4, 5, 0]");
    // -3 + 3 must leave a polynomial without terms, not one holding a zero constant.
    EXPECT_EQ(add(NumberArray::Scalar(three)).data()[2].size(), 0u);
    EXPECT_EQ(Text(add(NumberArray::Scalar(half))), "[ 1.5,  2.5, -2.5]");
    const Poly p(10.0);
    EXPECT_EQ(Text(add(libvek::ViewOf(p))), "[11, 12,  7]");
    // Adding zero still produces separate storage, so changing the result cannot alter a.
    EXPECT_NE(add(NumberArray::Scalar(zero)).data(), a.data());
    // Reflected: the number on the left.
    EXPECT_EQ(Text(libvek::EvaluateToPolyArray(ElementwiseOp::Subtract, NumberArray::Scalar(three), libvek::ViewOf(a))),
              "[2, 1, 6]");
}

TEST(EvaluateToPolyArray, RefusesPairsWithoutElementOperation) {
    // The element is the constant 1, which could be divided by, yet a polynomial divisor is
    // refused: the decision rests on the operand kinds, not the values. Two plain numbers are
    // refused because neither side is a polynomial.
    const auto a = Numbers({1}, {1});
    const double two = 2;
    EXPECT_THROW(libvek::EvaluateToPolyArray(ElementwiseOp::Add, NumberArray::Scalar(two), NumberArray::Scalar(two)),
                 std::invalid_argument);
    EXPECT_THROW(libvek::EvaluateToPolyArray(ElementwiseOp::Divide, libvek::ViewOf(a), libvek::ViewOf(a)), std::invalid_argument);
    EXPECT_THROW(libvek::EvaluateToPolyArray(ElementwiseOp::Divide, NumberArray::Scalar(two), libvek::ViewOf(a)),
                 std::invalid_argument);
}

TEST(NumberOperators, MatchTheEngine) {
    auto allocator = std::make_shared<libvek::VariableAllocator>();
    // A constant that still carries an allocator, which makes it possible to check below that a
    // product with zero drops the term but keeps the allocator.
    const Poly x = poly_test::MakePoly(allocator, {{{}, 1.5}});
    EXPECT_EQ(poly_test::TableOf(x + std::uint8_t{2}), poly_test::TableOf(x + 2.0));
    EXPECT_EQ(poly_test::TableOf(std::int64_t{-3} - x), poly_test::TableOf(-4.5 + Poly()));
    EXPECT_EQ((x * 0.0f).size(), 0u);
    EXPECT_EQ((x * 0.0f).allocator, allocator);
    // false is read as 0.0, and the division follows floating-point rules: 1.5 / 0 is infinity and
    // no exception is raised.
    EXPECT_TRUE(std::isinf(poly_test::TableOf(x / false).begin()->second));
}

class InPlace : public poly_test::ThreadCounts {};

TEST_P(InPlace, OverlappingOperandIsReadBeforeTheCall) {
    auto a = Numbers({1, 2, 3, 4}, {4});
    // The view starts at the last element and steps backwards, so a is multiplied by its own
    // reverse: 1*4, 2*3, 3*2, 4*1. This reference result has to be computed first because the
    // in-place call overwrites a. Reading the operand late would give 3*6 = 18 at index 2.
    const auto expected = libvek::EvaluateToPolyArray(ElementwiseOp::Multiply, libvek::ViewOf(a),
                                                      libvek::PolyView(a.data() + 3, {4}, {-1}));
    libvek::EvaluateInPlace(ElementwiseOp::Multiply, a, libvek::PolyView(a.data() + 3, {4}, {-1}));
    EXPECT_EQ(Text(a), Text(expected));
    EXPECT_EQ(Text(a), "[4, 6, 6, 4]");
    // The scalar operand is a's own first element, 4. If it were read again after becoming 8, the
    // second element would be 6 + 8 = 14 instead of 10.
    libvek::EvaluateInPlace(ElementwiseOp::Add, a, libvek::ViewOf(a.data()[0]));
    EXPECT_EQ(Text(a), "[ 8, 10, 10,  8]");
}

TEST_P(InPlace, FailureLeavesTheTargetUnchanged) {
    auto a = Numbers({1, 2, 3}, {3});
    auto other = std::make_shared<libvek::VariableAllocator>();
    // Only the last element conflicts with the foreign operand's allocator. The first two could be
    // added without trouble, so the text check afterwards would expose a partial update.
    a.data()[2].allocator = std::make_shared<libvek::VariableAllocator>();
    const Poly foreign = poly_test::MakePoly(other, {{{}, 5.0}});
    EXPECT_THROW(libvek::EvaluateInPlace(ElementwiseOp::Add, a, libvek::ViewOf(foreign)), std::invalid_argument);
    EXPECT_EQ(Text(a), "[1, 2, 3]");
    const auto wide = Numbers({1, 2, 3, 4, 5, 6}, {2, 3});
    auto b = Numbers({1, 2, 3}, {3});
    try {
        // The shapes {3} and {2, 3} broadcast to {2, 3}, which needs six elements where the target
        // has three. An in-place target cannot grow, so both its shape and its values must survive
        // the error.
        libvek::EvaluateInPlace(ElementwiseOp::Add, b, libvek::ViewOf(wide));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), libvek::kNotResizeableMessage);
    }
    EXPECT_EQ(b.shape(), (std::vector<std::size_t>{3}));
    EXPECT_EQ(Text(b), "[1, 2, 3]");
}

TEST_P(InPlace, LeadingUnitAxesReshapeTheTarget) {
    auto a = Numbers({1, 2, 3}, {3});
    // Broadcasting gives {1, 3}, still three elements, so the target can take the new shape
    // without gaining any; this is what separates it from the refused case above.
    const auto row = Numbers({1, 1, 1}, {1, 3});
    libvek::EvaluateInPlace(ElementwiseOp::Subtract, a, libvek::ViewOf(row));
    EXPECT_EQ(a.shape(), (std::vector<std::size_t>{1, 3}));
    EXPECT_EQ(Text(a), "[[0, 1, 2]]");
}

// Each in-place test runs once per value, so results and failure behaviour must agree for 1 and 4.
INSTANTIATE_TEST_SUITE_P(Threads, InPlace, testing::Values(1u, 4u));

class Build : public poly_test::ThreadCounts {};

TEST_P(Build, FailureDestroysWhatWasMade) {
    const std::vector<std::size_t> shape{100000};
    EXPECT_THROW(libvek::BuildPolyArray(shape, libvek::StandardChunkCount(100000),
                                        [](std::size_t begin, std::size_t end, auto&& emit) {
                                            for (std::size_t i = begin; i < end; ++i) {
                                                // The error arises partway through the range, after
                                                // other elements may already have been emitted, and
                                                // must reach the caller of BuildPolyArray with its
                                                // type intact.
                                                if (i == 77777) throw std::runtime_error("element");
                                                emit(Poly(static_cast<double>(i)));
                                            }
                                        }),
                 std::runtime_error);
    // A second build of the same size must succeed after the failed one. The callback emits
    // exactly one element per index of its range, in ascending order.
    const auto a = libvek::BuildPolyArray(shape, libvek::StandardChunkCount(100000),
                                          [](std::size_t begin, std::size_t end, auto&& emit) {
                                              for (std::size_t i = begin; i < end; ++i) emit(Poly(static_cast<double>(i)));
                                          });
    // Samples eleven positions from 0 to 99990. Each element equals its index, so a chunk written
    // at the wrong offset would show.
    for (std::size_t i = 0; i < 100000; i += 9999) EXPECT_EQ(static_cast<double>(a.data()[i]), static_cast<double>(i));
}

INSTANTIATE_TEST_SUITE_P(Threads, Build, testing::Values(1u, 8u));

}  // namespace
