// PolyBuilder: the choice of the sparse form, buffer appends and fall-backs with their trace
// lines, range addition on every thread count, and the allocator rule.
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/product.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/settings.hpp"
#include "../poly_test_support.hpp"

using libvek::IndexType;
using libvek::Poly;
using libvek::PolyBuilder;
using libvek::Symbols;
using libvek::VariableAllocator;
using libvek::VariableType;
using libvek::detail::PackKey;

namespace {

using poly_test::TableOf;
using poly_test::TermTable;
using poly_test::ThreadCounts;

// Tracing is read once, at the first trace point; switch it on before any test runs.
const bool trace_switched_on = [] { return setenv("ORVANE_TRACE_POLY", "1", 1) == 0; }();


// Collects the debug lines of the polynomial trace while alive.
class TraceCapture {
public:
    // The handler captures this, so it must be unregistered before the object dies. The destructor
    // puts back the default output, not whatever was set before, so two captures must not overlap
    // in time.
    TraceCapture() {
        libvek::SetLoggingOutput([this](libvek::LogLevel level, const std::string& text) {
            if (level == libvek::LogLevel::Debug) {
                std::lock_guard lock(mutex_);
                lines_.push_back(text);
            }
            return true;
        });
    }
    ~TraceCapture() { libvek::SetLoggingOutput(libvek::detail::DefaultLoggingOutput); }
    // Looks for a substring within one line, so a test can give just the fixed part of a message:
    // "no variable (" leaves out what follows the bracket.
    bool Contains(const std::string& part) {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Fills a fresh allocator, which lets the tests write the ids 0 to n - 1 as literals. With n of 0
// the result is an allocator without variables, not a null pointer.
std::shared_ptr<VariableAllocator> MakeAllocator(std::size_t n, VariableType type = VariableType::Binary) {
    auto allocator = std::make_shared<VariableAllocator>();
    for (std::size_t i = 0; i < n; ++i) allocator->NewVariable(type);
    return allocator;
}

struct ChoiceCase {
    std::size_t variables;
    std::uint64_t expected;
    bool sparse;
    const char* reason;  // trace reason when declined
};

class ConstructorChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ConstructorChoice, SparseFormByVariablesAndTerms) {
    ASSERT_TRUE(trace_switched_on);
    const auto& c = GetParam();
    // The capture has to exist before the builder, because the constructor itself writes the line
    // that says why the sparse form was declined.
    TraceCapture trace;
    PolyBuilder builder(MakeAllocator(c.variables), c.expected);
    EXPECT_EQ(builder.SparseVariableCount().has_value(), c.sparse);
    if (!c.sparse) {
        EXPECT_TRUE(trace.Contains(std::string("PolyBuilder declined the sparse form: ") + c.reason));
    }
}

// The rows sit on both sides of the limit. For 100 variables it lies at 400 expected terms, four
// per variable; for 1000 variables it is already reached at 2048, well below four per variable.
// Without variables even 5000 terms do not help.
INSTANTIATE_TEST_SUITE_P(Table, ConstructorChoice,
                         testing::Values(ChoiceCase{0, 5000, false, "no variable ("},
                                         ChoiceCase{100, 399, false, "too few terms for the variable count"},
                                         ChoiceCase{100, 400, true, ""},
                                         ChoiceCase{1000, 2047, false, "too few terms for the variable count"},
                                         ChoiceCase{1000, 2048, true, ""}));

TEST(PolyBuilder, BufferingThreshold) {
    // Neither builder has an allocator, so the expected term count alone decides on buffering,
    // with 65536 as the first buffered value. A null AppendTarget tells the caller that there is
    // no buffer to append to.
    PolyBuilder small(nullptr, 65535);
    EXPECT_FALSE(small.IsBuffered());
    EXPECT_EQ(small.AppendTarget(), nullptr);
    PolyBuilder large(nullptr, 65536);
    EXPECT_TRUE(large.IsBuffered());
    EXPECT_NE(large.AppendTarget(), nullptr);
}

// With three variables the ids are 0 to 2, and the count 3 fills a key slot that holds no
// variable. The square of a binary variable is the variable itself, giving the linear key (3, x);
// the square of an Ising variable is 1, giving the constant key (3, 3); an integer square stays
// (k, k).
TEST(PolyBuilder, KeysOfConstantAndSquaresByType) {
    auto allocator = std::make_shared<VariableAllocator>();
    const IndexType x = allocator->NewVariable(VariableType::Binary);
    const IndexType s = allocator->NewVariable(VariableType::Ising);
    const IndexType k = allocator->NewVariable(VariableType::Integer);
    PolyBuilder builder(allocator, 100);
    ASSERT_TRUE(builder.SparseVariableCount());
    PolyBuilder::Buffer buffer = builder.MakeBuffer(4);
    buffer.AddConstant(1.5);
    buffer.AddVariableProduct(x, x, 2.0);
    buffer.AddVariableProduct(s, s, 3.0);
    buffer.AddVariableProduct(k, k, 4.0);
    // The keys are copied out before the buffer is moved away. Both constants are still separate
    // entries here; they are summed after the merge, 1.5 + 3.0 = 4.5.
    const std::vector<std::uint64_t> keys(buffer.keys.begin(), buffer.keys.end());
    EXPECT_EQ(keys, (std::vector<std::uint64_t>{PackKey(3, 3), PackKey(3, x), PackKey(3, 3), PackKey(k, k)}));
    std::vector<PolyBuilder::Buffer> buffers;
    buffers.push_back(std::move(buffer));
    builder.MergeBuffers(std::move(buffers));
    const Poly p = builder.Build();
    EXPECT_TRUE(p.sparse_form);
    EXPECT_EQ(TableOf(p), (TermTable{{{}, 4.5}, {{x}, 2.0}, {{k, k}, 4.0}}));
}

TEST(PolyBuilder, CancellingTermsLeaveNothingInEitherMode) {
    auto allocator = MakeAllocator(10);
    for (const std::uint64_t expected : {40ull, 10ull}) {  // sparse form on, then declined
        PolyBuilder builder(allocator, expected);
        builder.AddVariableProduct(1, 2, 1.0);
        // The swapped ids must land on the same term as (1, 2). The sum is about 1e-11 rather than
        // exactly zero, so this also checks that a tiny remainder is dropped in both modes.
        builder.AddVariableProduct(2, 1, -1.0 + 1e-11);
        builder.AddLinearTerm(3, 2.0);
        const Poly p = builder.Build();
        EXPECT_EQ(TableOf(p), (TermTable{{{3}, 2.0}})) << expected;
    }
}

TEST(PolyBuilder, CubicTermMovesToTheHashMap) {
    // Integer variables keep their powers, so a quadratic term times a linear one always has
    // degree three. With binary variables a repeated factor would lower the degree.
    auto allocator = MakeAllocator(30, VariableType::Integer);
    std::mt19937_64 rng(9);
    Poly a;
    Poly b;
    for (int k = 0; k < 40; ++k) {
        a += Poly(allocator, Symbols{static_cast<IndexType>(rng() % 30), static_cast<IndexType>(rng() % 30)});
        b += Poly(allocator, Symbols{static_cast<IndexType>(rng() % 30)});
        b += Poly(allocator, Symbols{static_cast<IndexType>(rng() % 30), static_cast<IndexType>(rng() % 30)});
    }
    TraceCapture trace;
    const Poly product = libvek::detail::MultiplyPolys(a, b);
    EXPECT_TRUE(trace.Contains("PolyBuilder moved to the hash map: a buffer holds a term of degree three or higher"));
    EXPECT_FALSE(product.sparse_form);
    // Against the product expanded term by term.
    Poly expected;
    expected.allocator = allocator;
    // The expected value is built pair by pair straight into the term map, without going through a
    // PolyBuilder in this test.
    for (const auto& [x, c] : a)
        for (const auto& [y, d] : b) expected.terms.Merge(libvek::detail::MultiplySymbols(x, y, a), c * d);
    EXPECT_EQ(TableOf(product), TableOf(expected));
}

TEST(PolyBuilder, SpeculationGivenUpWithFewTerms) {
    auto allocator = MakeAllocator(1000);
    TraceCapture trace;
    // No expected count is given, so the builder starts in the sparse form on trial. By the end of
    // Build it has seen 100 terms for 1000 variables and must hand over a term map instead, with
    // all 100 terms intact.
    PolyBuilder builder(allocator);
    ASSERT_TRUE(builder.SparseVariableCount());
    for (IndexType v = 0; v < 100; ++v) builder.AddPoly(Poly(allocator, Symbols{v}));
    const Poly p = builder.Build();
    EXPECT_TRUE(trace.Contains("PolyBuilder gave up the speculative sparse form: too few terms for the variable count (100 terms, 1000 variables)"));
    EXPECT_FALSE(p.sparse_form);
    EXPECT_EQ(p.size(), 100u);
}

TEST(PolyBuilder, SpeculationKeptWithEnoughTerms) {
    auto allocator = MakeAllocator(100);
    PolyBuilder builder(allocator);
    // Adds 5 * 99 = 495 terms, but only 99 distinct ones. The form is kept although 99 is below
    // the 400 that a declared count would need for 100 variables, so repeated additions count too.
    // Each coefficient ends at 5, whichever term comes first.
    for (int round = 0; round < 5; ++round)
        for (IndexType v = 0; v < 99; ++v) builder.AddPoly(Poly(allocator, Symbols{v, static_cast<IndexType>(v + 1)}));
    const Poly p = builder.Build();
    ASSERT_TRUE(p.sparse_form);
    EXPECT_EQ(p.size(), 99u);
    EXPECT_EQ(p.FirstTerm().second, 5.0);
}

TEST(PolyBuilder, DifferentAllocatorsRefusedAndBuilderUnchanged) {
    // Both allocators have the same size and types, so only their identity can tell them apart.
    auto a = MakeAllocator(5);
    auto b = MakeAllocator(5);
    PolyBuilder builder(a);
    builder.AddPoly(Poly(a, Symbols{1}));
    const Poly foreign(b, Symbols{1});
    try {
        builder.AddPoly(foreign);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "arithmetic operation between polynomials with different variable allocator is invalid");
    }
    // The acceptable polynomial comes first on purpose: if the range were added piece by piece
    // until the error, q with id 2 would remain in the builder and the final table would show it.
    std::vector<Poly> mixed{Poly(a, Symbols{2}), foreign};
    EXPECT_THROW(builder.Add(mixed), std::invalid_argument);
    EXPECT_EQ(TableOf(builder.Build()), (TermTable{{{1}, 1.0}}));
}

TEST(PolyBuilder, VariableCountGrowthAbandonsSparseForm) {
    auto allocator = MakeAllocator(10);
    TraceCapture trace;
    PolyBuilder builder(allocator, 1000);
    builder.AddPoly(Poly(allocator, Symbols{1, 2}));
    // The new variable gets id 10, the very number that filled empty key slots while the count was
    // 10. Keys packed earlier would become ambiguous, so the builder has to leave the sparse form
    // and carry the term {1, 2} over.
    const IndexType fresh = allocator->NewVariable(VariableType::Binary);
    builder.AddPoly(Poly(allocator, Symbols{fresh}));
    EXPECT_TRUE(trace.Contains("PolyBuilder moved to the hash map: the variable count grew"));
    EXPECT_EQ(TableOf(builder.Build()), (TermTable{{{1, 2}, 1.0}, {{fresh}, 1.0}}));
}

// Terms that reached the builder before it had an allocator are checked before they would be
// packed: an id the variable count does not cover, or a cubic term, keeps the term map.
TEST(PolyBuilder, LazySparseFormChecksTermsAlreadyHeld) {
    auto allocator = MakeAllocator(4);
    for (const Symbols& held : {Symbols{1, 9}, Symbols{0, 1, 2}}) {
        // A new capture for each round keeps the line logged in the first round from satisfying
        // the check in the second.
        TraceCapture trace;
        PolyBuilder builder(nullptr);
        builder.AddPoly(Poly(nullptr, Symbols(held)));
        // This is the first polynomial with an allocator; the builder takes it over and only now
        // can decide on the sparse form.
        builder.AddPoly(Poly(allocator, Symbols{3}));
        EXPECT_TRUE(trace.Contains("PolyBuilder declined the sparse form: a term is already on the hash map"));
        EXPECT_FALSE(builder.SparseVariableCount());
        const Poly p = builder.Build();
        EXPECT_EQ(TableOf(p), (TermTable{{std::vector<IndexType>(held.begin(), held.end()), 1.0}, {{3}, 1.0}}));
        EXPECT_EQ(p.allocator, allocator);
    }
    // Constants held before the allocator are fine to pack.
    PolyBuilder builder(nullptr);
    builder.AddPoly(Poly(2.0));
    builder.AddPoly(Poly(allocator, Symbols{3}));
    EXPECT_TRUE(builder.SparseVariableCount());
    EXPECT_EQ(TableOf(builder.Build()), (TermTable{{{}, 2.0}, {{3}, 1.0}}));
}


TEST_P(ThreadCounts, RangeAdditionMatchesSum) {
    std::mt19937_64 rng(GetParam());
    auto allocator = MakeAllocator(500, VariableType::Integer);
    std::vector<Poly> addends;
    for (int k = 0; k < 300; ++k) {
        Poly p;
        // The count can be 0, which leaves an addend that is empty or, for some k, just a
        // constant.
        const int terms = static_cast<int>(rng() % 80);
        for (int t = 0; t < terms; ++t) {
            IndexType i = static_cast<IndexType>(rng() % 500);
            IndexType j = static_cast<IndexType>(rng() % 500);
            // Coefficients are whole numbers from 1 to 5, so nothing cancels and the sums are
            // exact in whatever order the threads combine them.
            p += Poly(allocator, rng() % 3 == 0 ? Symbols{i} : Symbols{i, j}) * Poly(static_cast<double>(rng() % 5) + 1.0);
        }
        if (k % 50 == 7) p += Poly(3.0);
        addends.push_back(std::move(p));
    }
    // One addend already in the sparse form, held whole.
    PolyBuilder inner(allocator, 4000);
    for (IndexType v = 0; v + 1 < 500; ++v) inner.AddVariableProduct(v, v + 1, 1.0);
    addends.push_back(inner.Build());
    ASSERT_TRUE(addends.back().sparse_form);

    Poly expected;
    for (const Poly& p : addends) expected += p;
    // For 500 variables 20000 is enough for the sparse form, yet below the 65536 at which a
    // builder starts out buffered.
    PolyBuilder builder(allocator, 20000);
    builder.Add(addends);
    const Poly built = builder.Build();
    EXPECT_TRUE(built.sparse_form);
    EXPECT_EQ(TableOf(built), TableOf(expected));
}

// The end of Range is exclusive, so this runs 1 to 8; the test also uses the value as its random
// seed.
INSTANTIATE_TEST_SUITE_P(OneToEight, ThreadCounts, testing::Range<std::uint32_t>(1, 9));

}  // namespace
