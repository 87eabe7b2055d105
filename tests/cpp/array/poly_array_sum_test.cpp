// Sums of polynomial arrays: axis sums of strided views against a naive loop, the chunk count
// of the parallel split, and identical results (term order included) for every thread count.
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/array/poly_array_sum.hpp"
#include "libvek/array/row_major_range.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/settings.hpp"
#include "libvek/runtime/thread_pool.hpp"

using libvek::IndexType;
using libvek::Poly;
using libvek::PolyArray;
using libvek::Symbols;
using libvek::VariableAllocator;
using libvek::VariableType;

namespace {

using Terms = std::vector<std::pair<std::vector<IndexType>, double>>;

// Terms in storage order.
Terms OrderedTerms(const Poly& p) {
    Terms out;
    // Copies each key, so the lists can be compared after the polynomial is gone. Comparing two
    // lists also detects a different term order.
    for (const auto& [key, c] : p) out.emplace_back(std::vector<IndexType>(key.begin(), key.end()), c);
    return out;
}

// The map sorts by key, so two polynomials compare equal here even if their terms were stored in a
// different order.
std::map<std::vector<IndexType>, double> TermTable(const Poly& p) {
    std::map<std::vector<IndexType>, double> table;
    for (const auto& [key, c] : p) table[std::vector<IndexType>(key.begin(), key.end())] = c;
    return table;
}

// A row-major array whose element i is 2·x_i + x_i·x_{i+1} + i (two or three terms each).
PolyArray MakeArray(const std::vector<std::size_t>& shape, std::shared_ptr<VariableAllocator>& allocator) {
    PolyArray a = libvek::CreatePolyArray(shape);
    const std::size_t n = a.size();
    allocator = std::make_shared<VariableAllocator>();
    // One variable more than there are elements, because the last element also uses its successor
    // x_n.
    for (std::size_t i = 0; i <= n; ++i) allocator->NewVariable(VariableType::Binary);
    for (std::size_t i = 0; i < n; ++i) {
        Poly x(allocator, Symbols{static_cast<IndexType>(i)});
        Poly y(allocator, Symbols{static_cast<IndexType>(i + 1)});
        // x + x merges into one term with coefficient 2. For i = 0 the constant is zero and adds
        // no term, which leaves two.
        a.data()[i] = x + x + x * y + Poly(static_cast<double>(i));
    }
    return a;
}

// A transposed view of a 2-D array.
PolyArray Transposed(const PolyArray& a) {
    // Only shape and strides are swapped. The view shares the owner and the elements, so a (3, 5)
    // array with strides (5, 1) becomes (5, 3) with strides (1, 5).
    return PolyArray(a.owner(), a.data(), {a.shape()[1], a.shape()[0]}, {a.strides()[1], a.strides()[0]});
}

}  // namespace

TEST(AxisSum, TransposedViewMatchesNaiveLoop) {
    std::shared_ptr<VariableAllocator> allocator;
    PolyArray a = MakeArray({3, 5}, allocator);
    PolyArray t = Transposed(a);  // shape (5, 3)
    // Axis 0 of the view runs along a row of `a`, so result j adds the five adjacent elements from
    // j * 5 on.
    PolyArray along0 = libvek::SumPolyArray(t, 0);
    ASSERT_EQ(along0.shape(), (std::vector<std::size_t>{3}));
    for (std::size_t j = 0; j < 3; ++j) {
        Poly expected;
        for (std::size_t i = 0; i < 5; ++i) expected += a.data()[j * 5 + i];
        EXPECT_EQ(OrderedTerms(along0.data()[j]), OrderedTerms(expected));
    }
    // Axis -1 is the last one, which steps through `a` in strides of 5: result i adds elements i,
    // i + 5 and i + 10.
    PolyArray along1 = libvek::SumPolyArray(t, std::vector<int>{-1});
    ASSERT_EQ(along1.shape(), (std::vector<std::size_t>{5}));
    for (std::size_t i = 0; i < 5; ++i) {
        Poly expected;
        for (std::size_t j = 0; j < 3; ++j) expected += a.data()[j * 5 + i];
        EXPECT_EQ(OrderedTerms(along1.data()[i]), OrderedTerms(expected));
    }
    // The two full sums meet the elements in different orders, so only the terms and coefficients
    // are compared, not their order.
    EXPECT_EQ(TermTable(libvek::SumPolyArray(t)), TermTable(libvek::SumPolyArray(a)));
}

TEST(AxisSum, AxisErrors) {
    std::shared_ptr<VariableAllocator> allocator;
    PolyArray a = MakeArray({2, 3}, allocator);
    EXPECT_THROW(libvek::SumPolyArray(a, 2), std::out_of_range);
    // This list is both out of range and repeated; the range error takes precedence.
    EXPECT_THROW(libvek::SumPolyArray(a, std::vector<int>{0, 5, 5}), std::out_of_range);
    // On two axes, 1 and -1 name the same axis, which counts as a repeat.
    EXPECT_THROW(libvek::SumPolyArray(a, std::vector<int>{1, -1}), std::invalid_argument);
    try {
        libvek::SumPolyArray(a, -3);
        FAIL();
    } catch (const std::out_of_range& e) {
        // The message quotes the axis as it was passed, not a value shifted by the dimension.
        EXPECT_STREQ(e.what(), "axis -3 is out of bounds for array of dimension 2");
    }
}

// The expected count is the smallest of elements / 16384 (rounded down), outputs, workers and 16,
// but at least 1. For 40000 elements and 200 outputs the division gives 2.
TEST(AxisSum, ChunkCount) {
    libvek::SetNumThreads(0);
    const std::uint64_t workers = std::min<std::uint64_t>(libvek::HardwareThreadCount(),
                                                          libvek::GlobalThreadPool().thread_count());
    // A single worker never splits, so the expectations of 2 below could not hold.
    if (workers < 2) GTEST_SKIP() << "one worker";
    EXPECT_EQ(libvek::detail::AxisSumChunkCount(16384, 100), 1u);
    EXPECT_EQ(libvek::detail::AxisSumChunkCount(16385, 100), 1u);  // 16385 / 16384 = 1
    EXPECT_EQ(libvek::detail::AxisSumChunkCount(40000, 200), 2u);  // a (200, 200) array
    EXPECT_EQ(libvek::detail::AxisSumChunkCount(40000, 1), 1u);    // limited by the output count
    // 2^30 / 16384 is 65536 and there are 1000 outputs, so only the worker count and the cap of 16
    // decide.
    EXPECT_EQ(libvek::detail::AxisSumChunkCount(1u << 30, 1000), std::min<std::uint64_t>(workers, 16));
    libvek::SetNumThreads(1);
    EXPECT_EQ(libvek::detail::AxisSumChunkCount(1u << 30, 1000), 1u);
    libvek::SetNumThreads(0);
    // Inside a pool task every split runs inline.
    auto futures = libvek::GlobalThreadPool().submit_chunks(
        std::uint64_t{0}, std::uint64_t{1},
        [](std::uint64_t, std::uint64_t) { EXPECT_EQ(libvek::detail::AxisSumChunkCount(40000, 200), 1u); }, 1);
    // Waits for the task, so that its expectation is evaluated before this test ends, and rethrows
    // an exception from it.
    for (auto& f : futures) f.get();
}

class AxisSumThreads : public testing::TestWithParam<std::uint32_t> {
protected:
    // The thread setting is global. Resetting it here also covers a test that stops early at a
    // failed ASSERT, so later tests do not inherit the limit.
    void TearDown() override { libvek::SetNumThreads(0); }
};

TEST_P(AxisSumThreads, SameTermsInSameOrder) {
    std::shared_ptr<VariableAllocator> allocator;
    // 40000 elements with 200 outputs are enough for two chunks, so the axis sums can really run
    // in parallel when there are two workers.
    PolyArray a = MakeArray({200, 200}, allocator);
    PolyArray t = Transposed(a);
    // The references come from a single thread, where no split takes place. They must be computed
    // before the limit is changed to the parameter.
    libvek::SetNumThreads(1);
    const auto reference0 = libvek::SumPolyArray(t, 0);
    const auto reference1 = libvek::SumPolyArray(t, 1);
    const auto reference_all = libvek::SumPolyArray(t);
    libvek::SetNumThreads(GetParam());
    const auto sum0 = libvek::SumPolyArray(t, 0);
    const auto sum1 = libvek::SumPolyArray(t, 1);
    for (std::size_t i = 0; i < 200; ++i) {
        // ASSERT stops at the first differing element instead of printing up to 200 long term
        // lists.
        ASSERT_EQ(OrderedTerms(sum0.data()[i]), OrderedTerms(reference0.data()[i]));
        ASSERT_EQ(OrderedTerms(sum1.data()[i]), OrderedTerms(reference1.data()[i]));
    }
    EXPECT_EQ(OrderedTerms(libvek::SumPolyArray(t)), OrderedTerms(reference_all));
}

INSTANTIATE_TEST_SUITE_P(Threads, AxisSumThreads, testing::Values(2u, 3u, 8u, 0u));

TEST(RowMajorRange, VisitsViewsInLogicalOrder) {
    std::shared_ptr<VariableAllocator> allocator;
    PolyArray a = MakeArray({2, 3}, allocator);
    std::vector<const Poly*> visited;
    const PolyArray t = Transposed(a);
    for (const Poly& p : libvek::RowMajorRange<Poly>(t)) visited.push_back(&p);
    const Poly* base = a.data();
    // Comparing addresses shows that the range yields the stored elements themselves. The view has
    // shape (3, 2) and strides (1, 3), so its rows start at base, base + 1 and base + 2, each
    // followed by the element 3 further on.
    EXPECT_EQ(visited, (std::vector<const Poly*>{base, base + 3, base + 1, base + 4, base + 2, base + 5}));
}
