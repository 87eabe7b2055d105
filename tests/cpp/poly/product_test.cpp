// Products: MultiplySymbols under the variable types, MultiplyPolys, Square and Pow against a
// naive reference on every thread count, and the task-count rules.
#include <algorithm>
#include <bit>
#include <future>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/poly/poly.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/product.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/settings.hpp"
#include "libvek/runtime/thread_pool.hpp"
#include "../poly_test_support.hpp"

using libvek::IndexType;
using libvek::Poly;
using libvek::Symbols;
using libvek::VariableAllocator;
using libvek::VariableType;

namespace {

using poly_test::TableOf;
using poly_test::TermTable;
using poly_test::ThreadCounts;

// The naive product: concatenate, sort, reduce repeated ids by type, sum in a std::map.
std::vector<IndexType> NaiveSymbols(std::vector<IndexType> ids, const VariableAllocator& allocator) {
    std::sort(ids.begin(), ids.end());
    std::vector<IndexType> out;
    for (std::size_t i = 0; i < ids.size();) {
        std::size_t j = i;
        while (j < ids.size() && ids[j] == ids[i]) ++j;
        std::size_t copies = j - i;
        if (copies >= 2) {
            const VariableType type = allocator.records[ids[i]].type;
            if (type == VariableType::Binary) copies = 1;
            if (type == VariableType::Ising) copies %= 2;
        }
        out.insert(out.end(), copies, ids[i]);
        i = j;
    }
    return out;
}

TermTable NaiveProduct(const Poly& a, const Poly& b, const VariableAllocator& allocator) {
    std::map<std::vector<IndexType>, double> sums;
    for (const auto& [x, c] : a) {
        for (const auto& [y, d] : b) {
            std::vector<IndexType> ids(x.begin(), x.end());
            ids.insert(ids.end(), y.begin(), y.end());
            sums[NaiveSymbols(ids, allocator)] += c * d;
        }
    }
    TermTable out;
    for (const auto& [key, c] : sums)
        if (!libvek::detail::IsZeroCoefficient(c)) out[key] = c;
    return out;
}

std::shared_ptr<VariableAllocator> MixedAllocator(std::size_t n) {
    auto allocator = std::make_shared<VariableAllocator>();
    const VariableType types[] = {VariableType::Binary, VariableType::Ising, VariableType::Integer, VariableType::Real};
    for (std::size_t i = 0; i < n; ++i) allocator->NewVariable(types[i % 4]);
    return allocator;
}

// Integer coefficients keep every sum exact, so tables compare with ==.
Poly RandomPoly(std::mt19937_64& rng, const std::shared_ptr<VariableAllocator>& allocator, std::size_t terms,
                int max_degree, IndexType span) {
    Poly p;
    p.allocator = allocator;
    for (std::size_t k = 0; k < terms; ++k) {
        std::vector<IndexType> ids;
        const int degree = static_cast<int>(rng() % static_cast<unsigned>(max_degree + 1));
        for (int d = 0; d < degree; ++d) ids.push_back(static_cast<IndexType>(rng() % span));
        Poly term(allocator, Symbols(NaiveSymbols(ids, *allocator)));
        term *= static_cast<double>(static_cast<int>(rng() % 9) - 4);
        p += term;
    }
    return p;
}

// RandomPoly grown term by term until it holds at least `size` terms.
Poly RandomPolyOfSize(std::mt19937_64& rng, const std::shared_ptr<VariableAllocator>& allocator, std::size_t size,
                      int max_degree, IndexType span) {
    Poly p;
    p.allocator = allocator;
    while (p.size() < size) p += RandomPoly(rng, allocator, 1, max_degree, span);
    return p;
}

TEST(MultiplySymbols, TypeRules) {
    auto allocator = std::make_shared<VariableAllocator>();
    const IndexType x = allocator->NewVariable(VariableType::Binary);
    const IndexType s = allocator->NewVariable(VariableType::Ising);
    const IndexType k = allocator->NewVariable(VariableType::Integer);
    Poly types;
    types.allocator = allocator;
    using libvek::detail::MultiplySymbols;
    EXPECT_TRUE(MultiplySymbols(Symbols{x}, Symbols{x}, types) == Symbols{x});
    EXPECT_TRUE(MultiplySymbols(Symbols{s}, Symbols{s}, types) == Symbols{});
    EXPECT_TRUE(MultiplySymbols(Symbols{s, s}, Symbols{s}, types) == Symbols{s});
    EXPECT_TRUE(MultiplySymbols(Symbols{s}, Symbols{}, types) == Symbols{s});
    EXPECT_TRUE(MultiplySymbols(Symbols{k}, Symbols{k}, types) == (Symbols{k, k}));
    EXPECT_TRUE(MultiplySymbols(Symbols{x}, Symbols{k}, types) == (Symbols{x, k}));
    EXPECT_TRUE(MultiplySymbols(Symbols{x, s, k}, Symbols{x, s, k}, types) == (Symbols{x, k, k}));
    const Symbols big = MultiplySymbols(Symbols{k, k, k}, Symbols{k, k}, types);
    EXPECT_TRUE(big == (Symbols{k, k, k, k, k}));
    EXPECT_EQ(big.capacity(), 5u);
}

TEST(Square, BinarySumSquaresToItselfPlusTwiceTheProduct) {
    auto allocator = std::make_shared<VariableAllocator>();
    const IndexType x = allocator->NewVariable(VariableType::Binary);
    const IndexType y = allocator->NewVariable(VariableType::Binary);
    const Poly p = Poly(allocator, Symbols{x}) + Poly(allocator, Symbols{y});
    EXPECT_EQ(TableOf(libvek::Square(p)), (TermTable{{{x}, 1.0}, {{y}, 1.0}, {{x, y}, 2.0}}));
}

// The square as the general kernel makes it: every product of rows i <= j merged through a
// builder's term map, in row order.
Poly SquareThroughBuilder(const Poly& p) {
    const std::vector<libvek::Term> t(p.begin(), p.end());
    libvek::PolyBuilder builder(p.allocator, t.size() * (t.size() + 1) / 2);
    for (std::size_t i = 0; i < t.size(); ++i) {
        libvek::detail::AddProductTerm(builder, t[i].first, t[i].first, t[i].second * t[i].second, p);
        for (std::size_t j = i + 1; j < t.size(); ++j)
            libvek::detail::AddProductTerm(builder, t[i].first, t[j].first, (t[i].second * 2) * t[j].second, p);
    }
    return builder.Build();
}

// Storage order, coefficients bit for bit.
void ExpectSameTerms(const Poly& actual, const Poly& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    ASSERT_FALSE(actual.sparse_form);
    auto b = expected.begin();
    for (const auto& [ids, c] : actual) {
        EXPECT_TRUE(ids == b->first);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(c), std::bit_cast<std::uint64_t>(b->second));
        ++b;
    }
}

TEST(Square, LinearTermsKeepTheOrderAndSumsOfTheGeneralKernel) {
    // Ids 0, 4, 8 Binary, 1, 5, 9 Ising, the others Integer and Real; enough variables that the
    // builder keeps its term map.
    auto allocator = MixedAllocator(40);
    using poly_test::MakePoly;
    const std::vector<std::vector<poly_test::TermEntry>> cases = {
        {{{3}, 1.5}, {{0}, -2.0}, {{9}, 0.25}, {{6}, 3.0}, {{4}, 1.0}},
        {{{}, -1.0}, {{0}, 1.0}, {{4}, 1.0}, {{8}, 1.0}},                    // constant first
        {{{8}, 1.0}, {{}, -1.0}, {{0}, 1.0}, {{4}, 1.0}},                    // constant between
        {{{0}, 1.0}, {{4}, 1.0}, {{8}, 1.0}, {{}, -0.5}},                    // x_i^2 + 2 c x_i = 0: erased
        {{{4}, 1.0}, {{}, -0.5}, {{0}, 1.0}, {{8}, 2.0}, {{1}, 1.0}},        // an erasure moves the last entry
        {{{1}, 1.0}, {{5}, 2.0}, {{9}, -1.0}, {{}, 3.0}},                    // Ising squares are constants
        {{{1}, 1.0}, {{5}, 1.0}, {{}, 1.0}},                                 // ... that cancel
        {{{0}, 1e-6}, {{4}, 1e-6}, {{2}, 3.0}, {{7}, 1e-6}},                 // pair products in the zero band
        {{{11}, 2.0}},
        {{{}, 4.0}},
    };
    for (const auto& terms : cases) {
        const Poly p = MakePoly(allocator, terms);
        ExpectSameTerms(libvek::Square(p), SquareThroughBuilder(p));
    }
    std::mt19937_64 rng(17);
    for (int round = 0; round < 20; ++round) {
        std::vector<IndexType> ids(12);
        std::iota(ids.begin(), ids.end(), 0);
        std::shuffle(ids.begin(), ids.end(), rng);
        std::vector<poly_test::TermEntry> terms;
        for (std::size_t k = 0; k < 1 + rng() % 12; ++k)
            terms.push_back({{ids[k]}, static_cast<double>(static_cast<int>(rng() % 7) - 3) * 0.5});
        if (rng() % 2 == 0) terms.insert(terms.begin() + static_cast<std::ptrdiff_t>(rng() % terms.size()), {{}, -0.5});
        const Poly p = MakePoly(allocator, terms);
        ExpectSameTerms(libvek::Square(p), SquareThroughBuilder(p));
    }
}

TEST(Pow, SmallExponents) {
    auto allocator = MixedAllocator(8);
    std::mt19937_64 rng(5);
    const Poly p = RandomPoly(rng, allocator, 6, 2, 8);
    const Poly one = libvek::Pow(p, 0);
    EXPECT_FALSE(one.allocator);
    EXPECT_TRUE(one == 1.0);
    EXPECT_TRUE(libvek::Pow(Poly(), 0) == 1.0);
    EXPECT_EQ(TableOf(libvek::Pow(p, 1)), TableOf(p));
    EXPECT_EQ(TableOf(libvek::Pow(p, 3)), NaiveProduct(p * p, p, *allocator));
}


TEST_P(ThreadCounts, ProductsMatchNaiveReference) {
    std::mt19937_64 rng(GetParam());
    auto allocator = MixedAllocator(300);
    struct Case {
        std::size_t a_terms, b_terms;
        int max_degree;
        IndexType span;
    };
    // Linear (sparse form), quadratic times quadratic (falls back to the term map), repeated ids.
    for (const Case c : {Case{150, 120, 1, 300}, Case{100, 90, 2, 40}, Case{80, 200, 3, 12}, Case{3, 5000, 1, 300}}) {
        const Poly a = RandomPoly(rng, allocator, c.a_terms, c.max_degree, c.span);
        const Poly b = RandomPoly(rng, allocator, c.b_terms, c.max_degree, c.span);
        const Poly product = a * b;
        EXPECT_EQ(TableOf(product), NaiveProduct(a, b, *allocator));
    }
}

TEST_P(ThreadCounts, SquaresMatchNaiveReference) {
    std::mt19937_64 rng(50 + GetParam());
    auto allocator = MixedAllocator(400);
    for (const auto& [terms, degree] : {std::pair{300, 1}, std::pair{140, 2}, std::pair{91, 1}}) {
        const Poly p = RandomPoly(rng, allocator, static_cast<std::size_t>(terms), degree, 400);
        const Poly square = libvek::Square(p);
        // The square doubles the mixed pairs; with integer coefficients it equals p * p exactly.
        EXPECT_EQ(TableOf(square), NaiveProduct(p, p, *allocator));
        EXPECT_TRUE(square == p * p);
    }
}

// The walk of a square: every product of rows i <= j merged into one term map, in row order.
Poly SquareByMerges(const Poly& p) {
    const std::vector<libvek::Term> t(p.begin(), p.end());
    Poly square;
    square.allocator = p.allocator;
    for (std::size_t i = 0; i < t.size(); ++i) {
        using libvek::detail::MultiplySymbols;
        square.Expression().Merge(MultiplySymbols(t[i].first, t[i].first, p), t[i].second * t[i].second);
        for (std::size_t j = i + 1; j < t.size(); ++j)
            square.Expression().Merge(MultiplySymbols(t[i].first, t[j].first, p), (t[i].second * 2) * t[j].second);
    }
    return square;
}

// Squares that come out as term maps, cut into chunks on the pool or made on a pool worker in one
// task: the walk's order and sums, bit for bit, on every thread count. Integer coefficients cancel
// (erasures and insertions again); a tenth of them round.
TEST_P(ThreadCounts, TermMapSquaresAreTheWalksOnEveryThread) {
    std::mt19937_64 rng(70 + GetParam());
    auto allocator = MixedAllocator(400);
    for (const auto& [terms, degree, span] : {std::tuple{260, 2, 400}, std::tuple{260, 2, 30}, std::tuple{260, 4, 40}}) {
        const Poly p = RandomPolyOfSize(rng, allocator, static_cast<std::size_t>(terms), degree, static_cast<IndexType>(span));
        ASSERT_GE(p.size() * (p.size() + 1) / 2, 1u << 15);  // merged on the pool from two threads on
        Poly tenth = p;
        tenth *= 0.1;
        for (const Poly* q : {&p, static_cast<const Poly*>(&tenth)}) {
            const Poly walk = SquareByMerges(*q);
            ExpectSameTerms(libvek::Square(*q), walk);
            ExpectSameTerms(libvek::GlobalThreadPool().submit([&] { return libvek::Square(*q); }).get(), walk);
        }
    }
}

// The walk of a product: a(i) b(j) for every i, then j, merged into one term map.
Poly ProductByMerges(const Poly& a, const Poly& b) {
    Poly product;
    product.allocator = a.allocator;
    for (const auto& [x, c] : a)
        for (const auto& [y, d] : b) product.Expression().Merge(libvek::detail::MultiplySymbols(x, y, a), c * d);
    return product;
}

// Products that come out as term maps, cut into chunks on the pool or made on a pool worker in one
// task: the walk's order and sums, bit for bit, on every thread count. A cubic times a linear sum,
// two quadratics over few variables (many cancel) and keys of up to seven ids; a tenth of the
// coefficients round.
TEST_P(ThreadCounts, TermMapProductsAreTheWalksOnEveryThread) {
    std::mt19937_64 rng(90 + GetParam());
    auto allocator = MixedAllocator(400);
    struct Case {
        std::size_t a_terms, b_terms;
        int a_degree, b_degree;
        IndexType span;
    };
    // The last: keys of up to ten ids, more than the merge's records hold, made by one task.
    for (const Case c : {Case{300, 120, 3, 1, 400}, Case{190, 190, 2, 2, 30}, Case{190, 190, 4, 3, 30},
                         Case{190, 190, 5, 5, 30}}) {
        const Poly a = RandomPolyOfSize(rng, allocator, c.a_terms, c.a_degree, c.span);
        Poly b = RandomPolyOfSize(rng, allocator, c.b_terms, c.b_degree, c.span);
        ASSERT_GE(a.size() * b.size(), 1u << 15);  // merged on the pool from two threads on
        for (int tenth = 0; tenth < 2; ++tenth) {
            if (tenth == 1) b *= 0.1;
            const Poly walk = ProductByMerges(a, b);
            ExpectSameTerms(a * b, walk);
            ExpectSameTerms(libvek::GlobalThreadPool().submit([&] { return a * b; }).get(), walk);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(OneToEight, ThreadCounts, testing::Range<std::uint32_t>(1, 9));

TEST(TaskCount, ProductRules) {
    libvek::SetNumThreads(8);
    using libvek::detail::ProductTaskCount;
    EXPECT_EQ(ProductTaskCount(4096, 2, 64), 1u);
    EXPECT_EQ(ProductTaskCount(8191, 2, 64), 1u);
    EXPECT_EQ(ProductTaskCount(8192, 2, 64), 2u);
    EXPECT_EQ(ProductTaskCount(100000, 2, 64), 8u);
    EXPECT_EQ(ProductTaskCount(100000, 4, 64), 2u);  // degree sum >= 3 below a limit of 12
    EXPECT_EQ(ProductTaskCount(100000, 2, 3), 3u);   // never more tasks than left terms
    // Nested: a call from inside a pool task runs in one task.
    auto nested = libvek::GlobalThreadPool().submit([] { return ProductTaskCount(100000, 2, 64); });
    EXPECT_EQ(nested.get(), 1u);
    libvek::SetNumThreads(0);
}

TEST(TaskCount, SquareRules) {
    libvek::SetNumThreads(8);
    using libvek::detail::SquareTaskCount;
    EXPECT_EQ(SquareTaskCount(90, 1), 1u);
    EXPECT_EQ(SquareTaskCount(91, 1), 1u);
    EXPECT_EQ(SquareTaskCount(128, 1), 2u);  // n(n + 1) = 16512
    EXPECT_EQ(SquareTaskCount(3000, 1), 8u);
    EXPECT_EQ(SquareTaskCount(3000, 2), 2u);
    libvek::SetNumThreads(0);
}

}  // namespace
