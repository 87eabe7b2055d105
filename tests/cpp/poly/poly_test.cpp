// libvek::Poly: construction, queries, sums, scaling, products by numbers, equality, allocator
// rules, and the insertion pipeline (AddTerms, TermPipeline).
#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/poly/poly.hpp"
#include "libvek/poly/poly_queries.hpp"
#include "libvek/poly/variable_allocator.hpp"

using libvek::IndexType;
using libvek::Poly;
using libvek::Symbols;
using libvek::VariableAllocator;
using libvek::VariableType;
using libvek::Term;

namespace {

// Compared character by character with both the exception's what() and
// libvek::DifferentAllocatorMessage, so rewording the library's message means changing this copy
// too.
constexpr const char* kDifferentAllocators =
    "arithmetic operation between polynomials with different variable allocator is invalid";

// The tests name variables by ids from 0 to n - 1, so keep n above the largest id a test uses.
std::shared_ptr<VariableAllocator> MakeAllocator(std::size_t n, VariableType type = VariableType::Binary) {
    auto allocator = std::make_shared<VariableAllocator>();
    for (std::size_t i = 0; i < n; ++i) allocator->NewVariable(type);
    return allocator;
}

Poly Var(const std::shared_ptr<VariableAllocator>& allocator, IndexType id) { return Poly(allocator, Symbols{id}); }

// Keeps iteration order and leaves coefficients unrounded, so comparing two of these lists checks
// storage order as well as the terms. A refactoring that only reorders entries will fail such
// tests.
std::vector<std::pair<std::vector<IndexType>, double>> TermsOf(const Poly& p) {
    std::vector<std::pair<std::vector<IndexType>, double>> out;
    for (const auto& [key, c] : p) out.emplace_back(std::vector<IndexType>(key.begin(), key.end()), c);
    return out;
}

// Only std::invalid_argument is caught; an exception of another type leaves the helper and fails
// the calling test.
template <class F>
void ExpectThrowsMessage(F&& f, const char* message) {
    try {
        f();
        // FAIL() returns from the enclosing function, which is why this helper has to return void.
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

TEST(Poly, ConstantsFollowTheZeroRule) {
    // 1e-10 itself still counts as zero, so no term is stored.
    EXPECT_EQ(Poly(1e-10).size(), 0u);
    const Poly two(2.0);
    ASSERT_EQ(two.size(), 1u);
    // A constant is an ordinary term whose key is empty.
    EXPECT_TRUE(two.FirstTerm().first.empty());
    EXPECT_EQ(static_cast<double>(two), 2.0);
    EXPECT_EQ(static_cast<double>(Poly()), 0.0);
}

TEST(Poly, QueriesDegreeConstantAndValue) {
    auto a = MakeAllocator(3);
    const Poly x = Var(a, 0);
    const Poly y = Var(a, 1);
    // The empty polynomial reports -1, which tells it apart from a nonzero constant of degree 0.
    EXPECT_EQ(Poly().Degree(), -1);
    EXPECT_EQ(Poly(3.0).Degree(), 0);
    EXPECT_EQ((x * y).Degree(), 2);
    Poly x3 = x;
    x3 += 3.0;
    EXPECT_EQ(x3.ConstantTerm(), 3.0);
    EXPECT_EQ(x.ConstantTerm(), 0.0);
    // Conversion to double works for the empty polynomial and for a lone constant, but a term with
    // a variable makes it throw.
    EXPECT_THROW((void)static_cast<double>(x), std::bad_cast);
}

TEST(Poly, SumCancelsButKeepsAllocator) {
    auto a = MakeAllocator(2);
    const Poly x = Var(a, 0);
    const Poly sum = x + (-x);
    EXPECT_EQ(sum.size(), 0u);
    // This compares shared pointers: the empty sum must hold the very same allocator object, not
    // an equal one.
    EXPECT_EQ(sum.allocator, a);
}

TEST(Poly, DifferentAllocatorsAreRefusedBeforeAnyChange) {
    auto a = MakeAllocator(2);
    // Same count and types as a, so only the identity of the allocator object can cause the
    // refusals below.
    auto b = MakeAllocator(2);
    Poly x = Var(a, 0);
    const Poly y = Var(b, 0);
    ExpectThrowsMessage([&] { x += y; }, kDifferentAllocators);
    ExpectThrowsMessage([&] { (void)(x + y); }, kDifferentAllocators);
    ExpectThrowsMessage([&] { (void)(x * y); }, kDifferentAllocators);
    ExpectThrowsMessage([&] { x *= y; }, kDifferentAllocators);
    ExpectThrowsMessage([&] { (void)(x == y); }, kDifferentAllocators);
    EXPECT_STREQ(libvek::DifferentAllocatorMessage, kDifferentAllocators);
    // x was the left side of a refused += and a refused *=; it must still hold its one term with
    // coefficient 1.
    EXPECT_EQ(TermsOf(x), (TermsOf(Var(a, 0))));
    // A number combines with either.
    Poly with_number = x + Poly(2.0);
    EXPECT_EQ(with_number.allocator, a);
    EXPECT_EQ(with_number.size(), 2u);
}

TEST(Poly, ProductsWithNumbers) {
    auto a = MakeAllocator(2);
    const Poly x = Var(a, 0);
    const Poly zero_times_x = Poly() * x;
    EXPECT_EQ(zero_times_x.size(), 0u);
    EXPECT_EQ(zero_times_x.allocator, a);
    const Poly three_x = Poly(3.0) * x;
    ASSERT_EQ(three_x.size(), 1u);
    EXPECT_EQ(three_x.FirstTerm().second, 3.0);
    Poly tiny = x + Poly(1.0);
    // Both coefficients become 1e-11, inside the zero band, so the polynomial empties while its
    // allocator stays.
    tiny *= 1e-11;
    EXPECT_EQ(tiny.size(), 0u);
    EXPECT_EQ(tiny.allocator, a);
}

TEST(Poly, ScalingErasesInPlaceWithSwapOrder) {
    auto a = MakeAllocator(4);
    Poly p(a, Symbols{0});
    p += Var(a, 1) * Poly(1e-3);
    p += Var(a, 2);
    p += Var(a, 3) * Poly(1e-3);
    // Scaling by 1e-8 kills the 1e-3 terms; erase moves the last entry into the hole.
    p *= 1e-8;
    // Traced by variable, the entries start as 0, 1, 2, 3. Erasing 1 (1e-3 * 1e-8 = 1e-11) moves 3
    // into its place; 3 must then be tested in that same slot and erased too, which brings 2
    // there. Stepping on after an erase would leave 3 behind.
    EXPECT_EQ(TermsOf(p), (std::vector<std::pair<std::vector<IndexType>, double>>{{{0}, 1e-8}, {{2}, 1e-8}}));
}

TEST(Poly, DivisionByZeroGivesInfinity) {
    auto a = MakeAllocator(1);
    const Poly q = Var(a, 0) / 0.0;
    ASSERT_EQ(q.size(), 1u);
    // 1.0 / 0.0 is infinity in IEEE arithmetic, and the term stays in the polynomial.
    EXPECT_EQ(q.FirstTerm().second, std::numeric_limits<double>::infinity());
}

TEST(Poly, EqualityWithinTolerance) {
    auto a = MakeAllocator(2);
    EXPECT_TRUE(Poly() == 1e-10);
    EXPECT_TRUE(Poly(1.0) == 1.0 + 5e-11);
    EXPECT_FALSE(Poly(1.0) == 1.1);
    Poly p = Var(a, 0) + Var(a, 1);
    // The summands come in the opposite order to p, so equality must not depend on storage order.
    Poly q = Var(a, 1) + Var(a, 0);
    EXPECT_TRUE(p == q);
    q += Poly(1.0);
    EXPECT_FALSE(p == q);
}

// Sizes 8 and 9 add the other's terms in place; 8 and 10 copy the larger side. Either way the
// result holds the same terms; the order shows which side received them.
TEST(Poly, SumAddsSmallerIntoLarger) {
    // Ids 0 to 7 go to self and ids from 20 up to other. The key sets never meet, so nothing
    // cancels and the first id tells which side received the terms.
    auto a = MakeAllocator(40);
    auto run = [&](int m) {
        Poly self;
        for (IndexType v = 0; v < 8; ++v) self += Var(a, v);
        Poly other;
        for (IndexType v = 0; v < static_cast<IndexType>(m); ++v) other += Var(a, 20 + v);
        self += other;
        return TermsOf(self).front().first.front();
    };
    EXPECT_EQ(run(9), 0u);    // this polynomial's own first term stays first
    EXPECT_EQ(run(10), 20u);  // a copy of the other received this polynomial's terms
}

TEST(Poly, AddTermsSmallSourceMatchesOneByOne) {
    auto a = MakeAllocator(10);
    Poly target = Var(a, 3) + Var(a, 4);
    // The -1 cancels x4, the two {1, 2} entries add up to 3, and the constant 5 is new. With x3
    // untouched, three terms remain.
    std::vector<Term> source{{Symbols{4}, -1.0}, {Symbols{1, 2}, 2.0}, {Symbols{}, 5.0}, {Symbols{1, 2}, 1.0}};
    Poly expected = target;
    // Merging straight into the term map, one term at a time, gives the reference order and sums.
    for (const auto& [key, c] : source) expected.terms.Merge(key, c);
    target.AddTerms(source);
    EXPECT_EQ(TermsOf(target), TermsOf(expected));
    EXPECT_EQ(target.size(), 3u);  // x4 cancelled
}

TEST(Poly, AddTermsRandomAgainstMerge) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 20; ++round) {
        std::vector<Term> source;
        // n runs from 0 to 2999, so an empty source is possible too.
        const std::size_t n = rng() % 3000;
        for (std::size_t k = 0; k < n; ++k) {
            std::vector<IndexType> ids;
            const int degree = static_cast<int>(rng() % 6);
            for (int d = 0; d < degree; ++d) ids.push_back(static_cast<IndexType>(rng() % 30));
            // Coefficients are the integers -2 to 2: sums are exact, and both zero terms and
            // cancellations occur, so erasures reorder the map along the way.
            source.emplace_back(Symbols(std::span<const IndexType>(ids)), static_cast<double>(rng() % 5) - 2.0);
        }
        Poly expected;
        for (const auto& [key, c] : source) expected.terms.Merge(key, c);
        Poly pipelined;
        pipelined.AddTerms(source);
        EXPECT_EQ(TermsOf(pipelined), TermsOf(expected));
        Poly moved;
        // The temporary copy arrives as an rvalue and must give the same terms in the same order
        // as the lvalue call.
        moved.AddTerms(std::vector<Term>(source));
        EXPECT_EQ(TermsOf(moved), TermsOf(expected));
    }
}

TEST(TermPipeline, InsertsThirtyTwoPushesLater) {
    Poly target;
    {
        Poly::TermPipeline pipeline(target);
        for (IndexType v = 0; v < 33; ++v) pipeline.Push(Symbols{v}, 1.0);
        // The 33rd push (v = 32) is what inserts the first term; the other 32 are still queued.
        EXPECT_EQ(target.size(), 1u);
        EXPECT_TRUE(target.FirstTerm().first == Symbols{0});
        pipeline.Flush();
        EXPECT_EQ(target.size(), 33u);
        EXPECT_EQ(pipeline.Head(), 0u);
        EXPECT_EQ(pipeline.QueuedCount(), 0u);
        pipeline.Push(Symbols{100}, 0.0);  // takes a slot, never reaches the map
        pipeline.Push(Symbols{101}, 2.0);
    }
    // Leaving the scope inserts what was still queued: 33 terms plus key 101 make 34, while key
    // 100 with coefficient 0 adds none.
    EXPECT_EQ(target.size(), 34u);
    EXPECT_EQ(target.terms.Find(Symbols{100}), nullptr);
    EXPECT_EQ(target.terms.Find(Symbols{101})->second, 2.0);
}

TEST(TermPipeline, OppositeCoefficientRemovesKey) {
    Poly target(std::shared_ptr<VariableAllocator>(), Symbols{7});
    {
        // The target may be checked only after this scope ends, since the single push is still
        // queued until then. Then 1 + (-1) = 0 erases the key.
        Poly::TermPipeline pipeline(target);
        pipeline.Push(Symbols{7}, -1.0);
    }
    EXPECT_EQ(target.size(), 0u);
}

TEST(Poly, CollectVariableIdsInOrderOfFirstOccurrence) {
    auto a = MakeAllocator(4);
    Poly p = Var(a, 2) * Var(a, 0) + Poly(3.0) * Var(a, 3) + Var(a, 0) + Poly(1.0);
    std::vector<IndexType> ids;
    for (const libvek::VariableRecord* record : libvek::CollectVariableIds(p)) {
        // The pointers must lead to the allocator's own records, not to copies.
        EXPECT_EQ(record, &a->records.Expanded(record->id));
        ids.push_back(record->id);
    }
    // The oracle: the distinct ids of the terms walked in storage order.
    std::vector<IndexType> expected;
    for (const auto& [key, c] : TermsOf(p)) {
        for (IndexType id : key) {
            if (std::find(expected.begin(), expected.end(), id) == expected.end()) expected.push_back(id);
        }
    }
    EXPECT_EQ(ids, expected);
    std::sort(ids.begin(), ids.end());
    // Sorting has to wait until the order check above is done. Variable 1 exists in the allocator
    // but occurs in no term, so it must be absent.
    EXPECT_EQ(ids, (std::vector<IndexType>{0, 2, 3}));
    EXPECT_TRUE(libvek::CollectVariableIds(Poly(5.0)).empty());
}

}  // namespace
