// The constraint core: range estimation and degree profiles, the square kernel of the penalties,
// penalties of the strict relations, the penalty caches (also under concurrent first use), the
// parallel penalty pass, the left-side summary, equality, the text forms, the constructor from
// bounds and the copy of a list.
#include <cmath>
#include <latch>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libvek/constraint/builders.hpp"
#include "libvek/constraint/constraint.hpp"
#include "libvek/constraint/penalty.hpp"
#include "libvek/constraint/range.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "../poly_test_support.hpp"

namespace {

using poly_test::MakePoly;
using poly_test::TableOf;
using poly_test::TermEntry;
using poly_test::TermTable;
using poly_test::WarningCapture;

using libvek::Conditional;
using libvek::Constraint;
using libvek::IndexType;
using libvek::PenaltyFormulation;
using libvek::Poly;
using libvek::VariableAllocator;
using libvek::VariableType;
using Kind = Conditional::Kind;
using Range = std::optional<std::pair<double, double>>;

using poly_test::Inf;
using poly_test::NaN;

// Unnamed scalars without bounds: q_0, q_1, ... for Binary, s_0, ... for Ising, and so on.
std::shared_ptr<VariableAllocator> Allocator(const std::vector<VariableType>& types) {
    // Ids follow the order of the list, so the variable at position k has id k. The tests rely on
    // this when they write ids into their term lists.
    auto allocator = std::make_shared<VariableAllocator>();
    for (const VariableType type : types) allocator->AddVariable(type, -Inf, Inf);
    return allocator;
}

void ExpectSameTable(const TermTable& actual, const TermTable& expected, double tolerance = 1e-9) {
    // Equal sizes plus a lookup of each expected key prove that the key sets agree, so an extra
    // term in the actual table fails here too. The tolerance is relative above 1 and absolute
    // below it: a coefficient of 400 may differ by 4e-7, one of 0.01 by 1e-9.
    ASSERT_EQ(actual.size(), expected.size());
    for (const auto& [ids, c] : expected) {
        const auto found = actual.find(ids);
        ASSERT_NE(found, actual.end()) << fmt::format("{}", ids);
        EXPECT_NEAR(found->second, c, tolerance * std::max(1.0, std::abs(c))) << fmt::format("{}", ids);
    }
}

// --- range estimation ------------------------------------------------------------------------------

struct RangeCase {
    // A position in this list is the variable id that the terms refer to. A term without ids is
    // the constant.
    std::vector<VariableType> types;
    std::vector<TermEntry> terms;
    // An empty optional means that no estimate can be given, which differs from a range with
    // infinite ends.
    Range expected;
};

class EstimateRangeTest : public testing::TestWithParam<RangeCase> {};

TEST_P(EstimateRangeTest, GivesTheEstimate) {
    const RangeCase& c = GetParam();
    auto allocator = Allocator(c.types);
    // Bounds of the Integer and Real cases are set below by type.
    for (std::size_t id = 0; id < allocator->records.size(); ++id) {
        // The bounds must be in place before the polynomial's range is read below, since the
        // allocator starts with unbounded variables.
        libvek::VariableRecord& record = allocator->records.Expanded(id);
        if (record.type == VariableType::Integer) {
            // The bounds are fractional on purpose. An integer between 0.5 and 3.7 is 1, 2 or 3,
            // so 2n - 1 runs from 1 to 5, not from 0 to 6.4.
            record.SetLowerBound(0.5);
            record.SetUpperBound(3.7);
        } else if (record.type == VariableType::Real) {
            // The interval spans zero, so the square of the variable has its minimum inside: 0 to
            // 9, where the squares of the two ends alone would give 4 to 9.
            record.SetLowerBound(-2.0);
            record.SetUpperBound(3.0);
        }
    }
    EXPECT_EQ(libvek::detail::EstimateRange(MakePoly(allocator, c.terms)), c.expected);
}

const auto B = VariableType::Binary;
const auto S = VariableType::Ising;
const auto N = VariableType::Integer;
const auto R = VariableType::Real;

// The third case shows shared variables being considered together: x0 x1 - x0 - x1 is 0 at (0, 0)
// and -1 elsewhere, while separate term bounds would give -2 to 1. For the spins, 3 s0 s1 - 2 s2 +
// 1 reaches 1 - 5 = -4 and 1 + 5 = 6. The empty polynomial has the range 0 to 0, and a NaN
// coefficient removes the estimate even when another term is sound.
INSTANTIATE_TEST_SUITE_P(
    Cases, EstimateRangeTest,
    testing::Values(
        RangeCase{{B, B}, {{{0}, 2}, {{1}, 3}, {{}, -5}}, std::pair{-5.0, 0.0}},
        RangeCase{{B, B}, {{{0}, -1}, {{1}, 1}}, std::pair{-1.0, 1.0}},
        RangeCase{{B, B}, {{{0, 1}, 1}, {{0}, -1}, {{1}, -1}}, std::pair{-1.0, 0.0}},
        RangeCase{{S, S, S}, {{{0, 1}, 3}, {{2}, -2}, {{}, 1}}, std::pair{-4.0, 6.0}},
        RangeCase{{S, S, S}, {{{0, 1, 2}, -2}, {{0}, 1}}, std::pair{-3.0, 3.0}},
        RangeCase{{N}, {{{0}, 2}, {{}, -1}}, std::pair{1.0, 5.0}},
        RangeCase{{R}, {{{0, 0}, 1}}, std::pair{0.0, 9.0}},
        RangeCase{{R}, {{{0, 0}, -1}}, std::pair{-9.0, 0.0}},
        RangeCase{{R, B}, {{{0, 1}, 1}}, std::pair{-2.0, 3.0}},
        RangeCase{{B, B, B}, {{{0, 1, 2}, 1}, {{0}, -1}}, std::pair{-1.0, 0.0}},
        RangeCase{{}, {}, std::pair{0.0, 0.0}},
        RangeCase{{}, {{{}, 2.5}}, std::pair{2.5, 2.5}},
        RangeCase{{B}, {{{0}, NaN}}, std::nullopt},
        RangeCase{{N, R}, {{{0}, NaN}, {{1}, 1}}, std::nullopt}));

TEST(EstimateRange, UnboundedIntegersGiveInfiniteEnds) {
    auto allocator = Allocator({B, N});
    // Only the lower end is set. It rounds up to 1, so 2n - 1 starts at 1 while the missing upper
    // bound gives an infinite end.
    allocator->records.Expanded(1).SetLowerBound(0.5);
    EXPECT_EQ(libvek::detail::EstimateRange(MakePoly(allocator, {{{1}, 2}, {{}, -1}})), (std::pair{1.0, Inf}));
    // A fresh allocator is needed because the integer of the first one now has a lower bound.
    auto free = Allocator({B, N});
    EXPECT_EQ(libvek::detail::EstimateRange(MakePoly(free, {{{0}, 1}, {{1}, -1}})), (std::pair{-Inf, Inf}));
    // x = 0 makes a corner 0 even against an infinite bound.
    EXPECT_EQ(libvek::detail::EstimateRange(MakePoly(free, {{{0, 1}, 1}})), (std::pair{-Inf, Inf}));
}

TEST(EstimateRange, HighOrderIntegerTermsHaveNoEstimate) {
    auto allocator = Allocator({N, N, N, B});
    // The second polynomial multiplies two integers by a binary. Its third-order term is refused
    // as well, although a cubic term of binaries alone has an estimate in the cases above.
    for (const auto& terms : std::vector<std::vector<TermEntry>>{{{{0, 1, 2}, 1}}, {{{0, 1, 3}, 1}, {{3}, 1}}}) {
        // The capture lives for one pass of the loop, so the comparison below demands exactly one
        // warning for each polynomial.
        WarningCapture warnings;
        EXPECT_EQ(libvek::detail::EstimateRange(MakePoly(allocator, terms)), std::nullopt);
        EXPECT_EQ(warnings.texts, std::vector<std::string>{libvek::detail::HighOrderRangeWarning});
    }
}

// The beam keeps the ten lowest partial sums. Here x0's own positive term drops out of every
// candidate before the large negative product with x0 arrives; the candidates that then take the
// product do not match the polynomial's value, and the search ends on one of them: -5.2, a value
// the polynomial never takes (its minimum is -4.4).
TEST(EstimateRange, QuadraticLeftSideThatDefeatsTheBeam) {
    auto allocator = Allocator({B, B, B, B, B, B});
    // With x0 = 0 the four small terms give sixteen partial sums from -0.4 to 0. With x0 = 1 the
    // lowest is 1 - 0.4 = 0.6, so none of those is among the ten lowest when the product arrives.
    // The true minimum takes everything: 1 - 0.4 - 5 = -4.4.
    const Poly p = MakePoly(allocator, {{{0}, 1}, {{1}, -0.1}, {{2}, -0.1}, {{3}, -0.1}, {{4}, -0.1}, {{0, 5}, -5}});
    double true_min = Inf;
    // Tries all 2^6 assignments, with bit number id holding the value of variable id.
    for (unsigned bits = 0; bits < 64; ++bits) {
        double value = 0.0;
        p.ForEachTerm([&](const libvek::Symbols& ids, double c) {
            bool all = true;
            // A product counts only if each of its variables is 1. A term without ids would leave
            // the flag true and so count in every assignment.
            for (const IndexType id : ids) all = all && ((bits >> id) & 1u) != 0;
            if (all) value += c;
        });
        true_min = std::min(true_min, value);
    }
    EXPECT_NEAR(true_min, -4.4, 1e-12);
    const double estimate = libvek::detail::EstimateBinaryMin(p, libvek::detail::RangeBeamWidth);
    EXPECT_NEAR(estimate, -5.2, 1e-12);
    const auto range = libvek::detail::EstimateRange(p);
    ASSERT_TRUE(range.has_value());
    // Exact equality is intended: the lower end of the range is the beam's own result, passed on
    // without a correction, even where the beam is wrong.
    EXPECT_EQ(range->first, estimate);
    // With a wide enough beam every subset survives and the search is exact.
    EXPECT_NEAR(libvek::detail::EstimateBinaryMin(p, 64), -4.4, 1e-12);
}

TEST(DegreeProfile, SparseForm) {
    auto allocator = Allocator({B, B, N});
    libvek::PolyBuilder builder(allocator, 64);
    builder.AddVariableProduct(0, 1, 1.0);
    builder.AddLinearTerm(2, 1.0);
    const Poly p = builder.Build();
    // Without this check the test could pass on a polynomial that holds no sparse form, and the
    // function under test would have nothing to read.
    ASSERT_TRUE(p.sparse_form);
    EXPECT_EQ(libvek::detail::SparseFormDegreeByVariableType(p), (libvek::DegreeProfile{2, 0, 1, 0}));
    // The same polynomial built as a term map must give the same profile, so that callers need not
    // care which form they hold.
    EXPECT_EQ(libvek::detail::DegreeByVariableType(MakePoly(allocator, {{{0, 1}, 1}, {{2}, 1}})),
              (libvek::DegreeProfile{2, 0, 1, 0}));

    // A form with a constant and no variables still has to be readable, and its degrees are all
    // zero.
    libvek::PolyBuilder constant(allocator, 64);
    constant.AddConstant(3.0);
    const Poly c = constant.Build();
    ASSERT_TRUE(c.sparse_form);
    EXPECT_EQ(libvek::detail::SparseFormDegreeByVariableType(c), (libvek::DegreeProfile{0, 0, 0, 0}));
    // Each type gets the full degree of the terms it occurs in, not the number of its own factors:
    // x0 x1 n has one integer factor, yet its integer entry is 3.
    EXPECT_EQ(libvek::detail::DegreeByVariableType(MakePoly(allocator, {{{0, 1, 2}, 1}})),
              (libvek::DegreeProfile{3, 0, 3, 0}));
}

// A large form read in chunks on the pool, over an allocator that also holds types the form lacks
// (as after an earlier conversion): the profile is the term map's, whichever chunk meets a type.
class LargeSparseFormProfile : public poly_test::ThreadCounts {};

TEST_P(LargeSparseFormProfile, MatchesTheTermMap) {
    constexpr IndexType Binaries = 6000;
    constexpr IndexType Integers = 50;
    std::vector<VariableType> types(Binaries, B);
    types.insert(types.end(), Integers, N);
    // These Ising variables take ids 6050 to 6089 and occur in no term. The Ising entry of the
    // profile must therefore stay 0, although the allocator knows the type.
    types.insert(types.end(), 40, S);
    auto allocator = Allocator(types);
    // The fixed seed makes each run build the same terms.
    std::mt19937_64 rng(7);
    for (const bool integer_product : {false, true}) {
        libvek::PolyBuilder builder(allocator, 40000);
        std::vector<poly_test::TermEntry> terms;
        for (int k = 0; k < 30000; ++k) {
            const auto i = static_cast<IndexType>(rng() % Binaries);
            const auto j = static_cast<IndexType>(rng() % Binaries);
            // A pair of equal ids would not be a product of two variables, so the draw is skipped
            // in both the builder and the term list.
            if (i == j) continue;
            builder.AddVariableProduct(i, j, 1.0);
            // The ids are put in ascending order for the term list. The same pair may be drawn
            // more than once, which can change a coefficient but not a degree here, as the weights
            // are positive.
            terms.push_back({{std::min(i, j), std::max(i, j)}, 1.0});
        }
        for (IndexType k = 0; k < Integers; ++k) {
            builder.AddLinearTerm(Binaries + k, 0.5);
            terms.push_back({{Binaries + k}, 0.5});
        }
        // The one product of integer variables is the form's last real row.
        if (integer_product) {
            // A single late product must raise the integer degree from 1 to 2. A reader that
            // missed the last rows, or lost one chunk's result when merging, would still report 1.
            builder.AddVariableProduct(Binaries + Integers - 2, Binaries + Integers - 1, 2.0);
            terms.push_back({{Binaries + Integers - 2, Binaries + Integers - 1}, 2.0});
        }
        // The constant is left out of the term list because it has degree 0 and cannot change the
        // profile.
        builder.AddConstant(1.0);
        const Poly p = builder.Build();
        ASSERT_TRUE(p.sparse_form);
        const libvek::DegreeProfile expected{2, 0, integer_product ? 2 : 1, 0};
        EXPECT_EQ(libvek::detail::SparseFormDegreeByVariableType(p), expected);
        EXPECT_EQ(libvek::detail::DegreeByVariableType(MakePoly(allocator, terms)), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, LargeSparseFormProfile, testing::Values(1u, 8u));

// --- the square kernel ------------------------------------------------------------------------------

class SquareKernel : public poly_test::ThreadCounts {};

TEST_P(SquareKernel, MatchesPolynomialArithmetic) {
    std::mt19937_64 rng(7);
    std::vector<VariableType> types;
    // Cycling through the four type values mixes variables whose squares simplify differently: a
    // binary's square is the variable, a spin's is 1, and the others keep a true square.
    for (int k = 0; k < 100; ++k) types.push_back(static_cast<VariableType>(k % 4));
    auto allocator = Allocator(types);
    std::uniform_real_distribution<double> coefficient(-3.0, 3.0);
    for (const double smallest : {0.5, 1e-6}) {
        // The constant is the first entry, which puts the term of variable 0 at index 1.
        std::vector<TermEntry> terms{{{}, coefficient(rng)}};
        // Steps of one or two leave gaps in the ids, so the kernel cannot assume that its
        // variables are consecutive.
        for (IndexType id = 0; id < 100; id += 1 + static_cast<IndexType>(rng() % 2)) {
            double c = coefficient(rng);
            // Keeps each magnitude at or above the chosen minimum. With 0.5 no product of two
            // coefficients is smaller than 0.25, well away from zero.
            if (std::abs(c) < smallest) c = smallest;
            terms.push_back({{id}, c});
        }
        // Forces at least one coefficient to equal the minimum; the random draws would hardly ever
        // produce 1e-6 by themselves.
        terms[1].coefficient = smallest;
        const Poly g = MakePoly(allocator, terms);
        // The result to match is scale * h^2 + linear * h with h = g + shift. The middle triple
        // gives h(h - 1) / 2, a product of neighbouring factors: at g = 1.5, h is 2 and the value
        // is 2 - 1 = 1.
        for (const auto& [shift, scale, linear] : {std::tuple{-1.0, 1.0, 0.0}, std::tuple{0.5, 0.5, -0.5},
                                                   std::tuple{2.0, 4.0, 0.0}}) {
            Poly h = g;
            h += shift;
            Poly expected = libvek::Square(h);
            expected *= scale;
            Poly linear_part = h;
            linear_part *= linear;
            expected += linear_part;
            const Poly actual = libvek::detail::ScaledShiftedSquare(g, shift, scale, linear);
            // Coefficients of 1e-6 make pair products that could round into the zero band: the
            // kernel then leaves the work to the general square, with the same result.
            ExpectSameTable(TableOf(actual), TableOf(expected));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, SquareKernel, testing::Values(1u, 8u));

// --- penalties that Python cannot reach -----------------------------------------------------------------

Constraint Strict(const Poly& f, Kind kind, double bound, PenaltyFormulation formulation = PenaltyFormulation::Default) {
    // The null pointer means that no penalty is supplied, so it is generated on demand. The 0.0 is
    // the lower value of the condition, which plays no part in a one-sided relation.
    return Constraint(Conditional(f, kind, 0.0, bound), nullptr, "", formulation);
}

TEST(Penalty, StrictRelationsTakeTheIntegersThatSatisfyThem) {
    auto allocator = Allocator({B, B});
    const Poly f = MakePoly(allocator, {{{0}, 1}, {{1}, 1}});
    // A sum of two binaries below 1 must be 0, so f itself serves as the penalty: 0 when
    // satisfied, then 1 and 2.
    EXPECT_EQ(TableOf(*Strict(f, Kind::LT, 1.0).Penalty()), (TermTable{{{0}, 1}, {{1}, 1}}));
    // Above 1 means at least 2, which is also the maximum, so the penalty is the shortfall 2 - f.
    EXPECT_EQ(TableOf(*Strict(f, Kind::GT, 1.0).Penalty()), (TermTable{{{0}, -1}, {{1}, -1}, {{}, 2}}));
    // Strictly below 2 is at most 1: (f - 0)(f - 1) / 2.
    EXPECT_EQ(TableOf(*Strict(f, Kind::LT, 2.0).Penalty()), (TermTable{{{0, 1}, 1}}));
    // A fractional bound allows the same integers as 2 does: 0 and 1. With f = q_0 + q_1, f(f - 1)
    // / 2 reduces to q_0 q_1 because a binary equals its square.
    EXPECT_EQ(TableOf(*Strict(f, Kind::LT, 1.5).Penalty()), (TermTable{{{0, 1}, 1}}));
    // The sum cannot exceed 2, and such an infeasible relation gives an empty polynomial rather
    // than an exception.
    EXPECT_EQ(Strict(f, Kind::GT, 2.0).Penalty()->size(), 0u);
}

TEST(Penalty, StrictRelationsWarnAtConstructionOnTheirOwnTerms) {
    auto allocator = Allocator({B, B});
    const Poly f = MakePoly(allocator, {{{0}, 1}, {{1}, 1}});
    WarningCapture warnings;
    // No penalty is requested in this test, so the texts can come only from construction. The
    // relation <= 0 in between is feasible at (0, 0) and must add no warning, although it shares
    // its bound with the infeasible < 0.
    Strict(f, Kind::LT, 0.0);
    Strict(f, Kind::LE, 0.0);
    Strict(f, Kind::GT, 2.0);
    EXPECT_EQ(warnings.texts,
              (std::vector<std::string>{"infeasible constraint q_0 + q_1 < 0: The possible left-hand-side value is 0 "
                                        "<= LHS <= 2, and the penalty function will be 0 if generated",
                                        "infeasible constraint q_0 + q_1 > 2: The possible left-hand-side value is 0 "
                                        "<= LHS <= 2, and the penalty function will be 0 if generated"}));
}

TEST(Penalty, WithoutRange) {
    auto allocator = Allocator({N, N, N});
    // A product of three integers has no range estimate, so these penalties must be formed without
    // knowing the least or greatest value of the left side.
    const Poly cube = MakePoly(allocator, {{{0, 1, 2}, 1}});
    WarningCapture warnings;
    const Constraint between(Conditional(cube, Kind::BW, 1.0, 3.0), nullptr, "", PenaltyFormulation::Relaxation);
    ASSERT_FALSE(between.LeftMinMax().has_value());
    // (f - 2)^2, the centre of [1, 3], without normalisation.
    Poly shifted = cube;
    shifted += -2.0;
    ExpectSameTable(TableOf(*between.Penalty()), TableOf(libvek::Square(shifted)));
    // With no range to measure against, the linear form keeps only the direction: -f falls as f
    // grows, which favours large values, and the bound 1 does not appear in it.
    EXPECT_EQ(TableOf(*Strict(cube, Kind::GT, 1.0, PenaltyFormulation::Relaxation).Penalty()), (TermTable{{{0, 1, 2}, -1}}));
    EXPECT_EQ(TableOf(*Strict(cube, Kind::LT, 1.0, PenaltyFormulation::LinearRelaxation).Penalty()),
              (TermTable{{{0, 1, 2}, 1}}));
    // The default formulation cannot do without a range. Construction still succeeds, the error
    // comes when the penalty is requested, and the failed attempt leaves nothing stored.
    const Constraint exact = Strict(cube, Kind::LT, 1.0);
    EXPECT_THROW(exact.Penalty(), std::runtime_error);
    EXPECT_FALSE(exact.HasPenalty());
    std::size_t inaccurate = 0;
    // Counts just this text, because estimating the range of the cube can add a warning of its own
    // to the same capture.
    for (const auto& text : warnings.texts) inaccurate += text == libvek::detail::InaccurateRelaxationWarning;
    EXPECT_EQ(inaccurate, 3u);
}

TEST(Penalty, UnboundedRealRangeGivesRealAuxiliary) {
    auto allocator = Allocator({R});
    const Poly r = MakePoly(allocator, {{{0}, 1}});
    const Constraint c = Strict(r, Kind::LT, 1.0);
    // The range exists here although both ends are infinite, unlike the cube's missing range, so
    // the default formulation can continue.
    ASSERT_TRUE(c.LeftMinMax().has_value());
    // Called for its side effect: generating the penalty issues the auxiliary variable that the
    // lines below inspect.
    c.Penalty();
    ASSERT_EQ(allocator->VariableCount(), 2u);
    EXPECT_EQ(allocator->records[1].type, VariableType::Real);
    EXPECT_FALSE(allocator->records[1].lower_bound.has_value());
    // A real value has no next lower integer to step to, so the strict bound is moved down by
    // 1e-10. The lower bound stays absent because the left side has no finite minimum.
    EXPECT_DOUBLE_EQ(*allocator->records[1].upper_bound, 1.0 - 1e-10);
}

TEST(Penalty, NanRangeIsRefusedAndNothingIsStored) {
    auto allocator = Allocator({B});
    // The range is handed in, not estimated, which is how a NaN end can reach the penalty code.
    // The result is invalid_argument, while a missing range leads to runtime_error.
    const Constraint c(Conditional(MakePoly(allocator, {{{0}, 1}}), Kind::LE, 0.0, 0.5),
                       std::pair{0.0, NaN}, nullptr, "");
    EXPECT_THROW(c.Penalty(), std::invalid_argument);
    EXPECT_FALSE(c.HasPenalty());
}

// --- caches -----------------------------------------------------------------------------------------

TEST(PenaltyCache, WeightedPenaltySharesThePenaltyAtWeightOne) {
    auto allocator = Allocator({B, B, B});
    Constraint c = libvek::EqualTo(MakePoly(allocator, {{{0}, 1}, {{1}, 1}, {{2}, 1}}), 1.0, "");
    // Holding the pointer keeps the polynomial alive. Otherwise a freed address could be used
    // again and the pointer comparisons below would mean nothing.
    const auto penalty = c.Penalty();
    EXPECT_EQ(c.WeightedPenalty().get(), penalty.get());
    // A weight within a tiny distance of 1 is stored as exactly 1, so the shared polynomial is
    // used and no scaled copy is made.
    c.SetWeight(1.0 + 5e-11);
    EXPECT_EQ(c.Weight(), 1.0);
    EXPECT_EQ(c.WeightedPenalty().get(), penalty.get());
    c.SetWeight(2.0);
    const auto doubled = c.WeightedPenalty();
    EXPECT_NE(doubled.get(), penalty.get());
    // A second call at the same weight returns the stored object. Changing the weight must drop
    // it, or the old factor would remain in use.
    EXPECT_EQ(c.WeightedPenalty().get(), doubled.get());
    for (const auto& [ids, v] : TableOf(*doubled)) EXPECT_DOUBLE_EQ(v, 2 * TableOf(*penalty).at(ids));
    c.SetWeight(3.0);
    EXPECT_NE(c.WeightedPenalty().get(), doubled.get());
    // Weight changes affect only the scaled polynomial; the plain penalty remains the same object.
    EXPECT_EQ(c.Penalty().get(), penalty.get());
    // A negative weight is refused before anything changes, so the weight is still 3.
    EXPECT_THROW(c.SetWeight(-1.0), std::invalid_argument);
    EXPECT_EQ(c.Weight(), 3.0);
}

TEST(PenaltyCache, ConcurrentFirstUseGeneratesOnce) {
    auto allocator = Allocator(std::vector<VariableType>(6, B));
    std::vector<TermEntry> terms;
    for (IndexType id = 0; id < 6; ++id) terms.push_back({{id}, 1.0});
    // <= 3 over six binary variables issues one auxiliary Integer variable.
    const Constraint c = libvek::LessEqual(MakePoly(allocator, terms), 3.0, "", PenaltyFormulation::Default);
    ASSERT_TRUE(c.MayIssueAuxiliaryVariable());
    constexpr int threads = 8;
    // The latch releases the threads together, which makes their first calls likely to overlap.
    // Without it the first thread could finish before the last one starts.
    std::latch start(threads);
    // The slots exist before the threads start, and each thread writes only its own, so no lock is
    // needed.
    std::vector<std::shared_ptr<const Poly>> seen(threads);
    std::vector<const Constraint::LeftVariableSummary*> summaries(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            // Both entry points race for the same generation. At the initial weight of 1 they must
            // return one shared object.
            seen[t] = t % 2 == 0 ? c.WeightedPenalty() : c.Penalty();
            summaries[t] = &c.LeftVariables();
        });
    }
    for (auto& worker : workers) worker.join();
    // Six variables plus one auxiliary. A second generation would issue another and leave eight.
    EXPECT_EQ(allocator->VariableCount(), 7u);
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(seen[t].get(), seen[0].get());
        EXPECT_EQ(summaries[t], summaries[0]);
    }
    EXPECT_TRUE(summaries[0]->is_binary_sum);
}

TEST(PenaltyCache, ParallelPassMatchesOneByOne) {
    auto allocator = Allocator(std::vector<VariableType>(40, B));
    libvek::ConstraintList constraints;
    std::vector<Poly> lefts;
    for (IndexType row = 0; row < 8; ++row) {
        std::vector<TermEntry> terms;
        // Row r uses variables 5r to 5r + 4 with coefficients 1 to 5, so rows share no variables.
        // Each row adds an equality at an even index and an inequality at the odd index after it.
        for (IndexType k = 0; k < 5; ++k) terms.push_back({{row * 5 + k}, 1.0 + k});
        lefts.push_back(MakePoly(allocator, terms));
        constraints.push_back(std::make_shared<Constraint>(libvek::EqualTo(lefts.back(), 3.0, "")));
        constraints.push_back(
            std::make_shared<Constraint>(libvek::LessEqual(lefts.back(), 6.0, "", PenaltyFormulation::Default)));
    }
    constraints[3]->SetWeight(2.5);
    // The same pointer now stands in the list twice, and the pass must cope with that. The
    // comparison loop below stops before this last entry.
    constraints.push_back(constraints[0]);
    libvek::GenerateWeightedPenalties(constraints);
    // The 40 variables plus one auxiliary for each of the eight inequalities; the equalities issue
    // none.
    EXPECT_EQ(allocator->VariableCount(), 48u);
    for (std::size_t k = 0; k + 1 < constraints.size(); ++k) {
        const Constraint& c = *constraints[k];
        ASSERT_TRUE(c.HasPenalty());
        Poly expected = *c.Penalty();
        expected *= c.Weight();
        ExpectSameTable(TableOf(*c.WeightedPenalty()), TableOf(expected));
        Poly shifted = c.Condition().Left();
        if (c.Condition().kind == Kind::EQ) {
            shifted += -3.0;
        } else {
            // (f - n)^2 with the row's auxiliary variable n, bounded by [0, 6].
            const IndexType n = 40 + static_cast<IndexType>(k / 2);
            // The auxiliary ids must follow the list order however the work is divided: index 3
            // belongs to row 1 and so to variable 41. Its upper end is the bound 6, although the
            // left side can reach 15.
            EXPECT_EQ(allocator->records[n].upper_bound, 6.0);
            shifted += -Poly(allocator, libvek::Symbols::One(n));
        }
        ExpectSameTable(TableOf(*c.Penalty()), TableOf(libvek::Square(shifted)));
    }
}

// --- left-side summary -------------------------------------------------------------------------------

TEST(LeftVariables, BinarySumsOnly) {
    auto allocator = Allocator({B, B, N});
    auto summary = [&](const std::vector<TermEntry>& terms) {
        // The lambda returns by value, so the summary is copied out before the temporary
        // constraint that owns it is destroyed.
        return libvek::EqualTo(MakePoly(allocator, terms), 1.0, "").LeftVariables();
    };
    EXPECT_EQ(summary({{{1}, 1}, {{0}, 1}, {{}, 2}}), (Constraint::LeftVariableSummary{2.0, {0, 1}, true}));
    // A coefficient within a small tolerance of 1 counts as 1.
    EXPECT_EQ(summary({{{1}, 1 + 5e-11}}), (Constraint::LeftVariableSummary{0.0, {1}, true}));
    // One coefficient other than 1 rules out the whole sum, and the summary is then the default
    // one, not a partial list. A product, an integer variable or a lone constant has the same
    // effect.
    EXPECT_EQ(summary({{{0}, 2}, {{1}, 1}}), Constraint::LeftVariableSummary{});
    EXPECT_EQ(summary({{{0, 1}, 1}}), Constraint::LeftVariableSummary{});
    EXPECT_EQ(summary({{{2}, 1}}), Constraint::LeftVariableSummary{});
    EXPECT_EQ(summary({{{}, 1}}), Constraint::LeftVariableSummary{});
}

// --- construction, equality, text ----------------------------------------------------------------------

TEST(Constraint, ThresholdByFormulation) {
    auto allocator = Allocator({B, B});
    const Poly f = MakePoly(allocator, {{{0}, 1}, {{1}, 1}});
    EXPECT_EQ(libvek::LessEqual(f, 1.0, "", PenaltyFormulation::QuadraticRelaxation).Threshold(), 1.0);
    EXPECT_EQ(libvek::LessEqual(f, 1.0, "", PenaltyFormulation::IntegerVariable).Threshold(), 0.0);
    EXPECT_EQ(libvek::Clamp(f, 0.0, std::nullopt, "", PenaltyFormulation::Relaxation).Threshold(), 1.0);
    EXPECT_EQ(libvek::Clamp(f, 0.0, std::nullopt, "", PenaltyFormulation::Relaxation).Formulation(),
              PenaltyFormulation::Relaxation);
    // Equal ends no longer describe an interval, so the requested relaxation is replaced by the
    // default formulation.
    EXPECT_EQ(libvek::Clamp(f, 1.0, 1.0, "", PenaltyFormulation::Relaxation).Formulation(), PenaltyFormulation::Default);
    // An explicitly empty range is kept as it is: none is estimated, although this left side would
    // allow it. The given threshold also stands.
    const Constraint given(Conditional(f, Kind::LE, 0.0, 1.0), std::nullopt, nullptr, "", 0.5);
    EXPECT_EQ(given.Threshold(), 0.5);
    EXPECT_FALSE(given.LeftMinMax().has_value());
}

TEST(Constraint, EqualityAndCopies) {
    auto allocator = Allocator({B});
    const Poly f = MakePoly(allocator, {{{0}, 1}});
    const Constraint a = libvek::EqualTo(f, 1.0, "a");
    Constraint copy(a);
    EXPECT_TRUE(copy == a);
    copy.SetWeight(2.0);
    EXPECT_TRUE(copy != a);
    // The same polynomial, bound and label are not enough for equality. A copy qualifies because
    // it shares the condition object, as the address check below shows, and it stops being equal
    // once its weight differs.
    EXPECT_FALSE(libvek::EqualTo(f, 1.0, "a") == a);
    EXPECT_EQ(&copy.Condition(), &a.Condition());
}

TEST(Constraint, BwBounds) {
    auto allocator = Allocator({B});
    const Poly f = MakePoly(allocator, {{{0}, 1}});
    EXPECT_NO_THROW(Conditional(f, Kind::BW, 0.0, 0.0));
    EXPECT_THROW(Conditional(f, Kind::BW, 1.0, 0.0), std::invalid_argument);
    // The order of the two values is checked for the between relation only. The same reversed pair
    // is accepted here.
    EXPECT_NO_THROW(Conditional(f, Kind::LE, 1.0, 0.0));
}

TEST(ConditionalFormat, SpecLettersLastOneDecides) {
    auto allocator = Allocator({B});
    const Conditional c(MakePoly(allocator, {{{0}, 1}}), Kind::GE, 0.0, 3.0);
    EXPECT_EQ(fmt::format("{}", c), "q_0 >= 3");
    EXPECT_EQ(fmt::format("{:lr}", c), "q_0 >= 3");
    EXPECT_EQ(fmt::format("{:rl}", c), "q_0 \\ge 3");
    // The runtime wrapper delays the check of the format string. A literal with a bad letter could
    // otherwise be rejected at compile time, and no exception would be seen.
    EXPECT_THROW((void) fmt::format(fmt::runtime("{:x}"), c), fmt::format_error);
    // The letters belong to the condition's format; a whole constraint refuses them.
    EXPECT_THROW((void) fmt::format(fmt::runtime("{:rl}"), libvek::EqualTo(c.Left(), 1.0, "")), fmt::format_error);
    EXPECT_EQ(fmt::format("{:l}", Conditional(c.Left(), Kind::LT, 0.0, 0.5)), "q_0 \\lt 0.5");
}

TEST(EscapeLatex, BracesFollowTheWordCommands) {
    // Without the empty braces the command name would run into the following letter c.
    EXPECT_EQ(libvek::detail::EscapeLatex("a_b^c"), "a\\_b\\textasciicircum{}c");
    // The backslashes and braces that the escaping inserts must not be escaped again, so the text
    // cannot simply go through one replacement after another in any order.
    EXPECT_EQ(libvek::detail::EscapeLatex("x\\y~{z}"), "x\\textbackslash{}y\\textasciitilde{}\\{z\\}");
    EXPECT_EQ(libvek::detail::EscapeLatex("#$%&"), "\\#\\$\\%\\&");
}

TEST(EnumFromString, CaseInsensitiveWholeNames) {
    EXPECT_EQ(libvek::EnumFromString<PenaltyFormulation>("quadraticrelaxation"), PenaltyFormulation::QuadraticRelaxation);
    EXPECT_EQ(libvek::EnumFromString<PenaltyFormulation>("DEFAULT"), PenaltyFormulation::Default);
    EXPECT_EQ(libvek::EnumFromString<VariableType>("iSiNg"), VariableType::Ising);
    try {
        (void) libvek::EnumFromString<PenaltyFormulation>("ReLaxation_");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "conversion from string ReLaxation_ to enum type PenaltyFormulation failed");
    }
    // A prefix of a name is no match, and this variant reports that with an empty optional where
    // the other throws.
    EXPECT_FALSE(libvek::MatchEnumName<PenaltyFormulation>("relax").has_value());
    // A value outside the enumerators prints as empty text and raises no error.
    EXPECT_EQ(fmt::format("{}", static_cast<PenaltyFormulation>(9)), "");
}

TEST(ConstraintFromBounds, TheBoundsGiveTheRelation) {
    auto a = Allocator({VariableType::Binary, VariableType::Binary});
    const Poly left = MakePoly(a, {{{0}, 1.0}, {{1}, 2.0}});
    const Poly penalty = MakePoly(a, {{{0}, 1.0}});
    struct Case {
        std::optional<double> lower, upper;
        Kind kind;
        // The lower value is expected to be 0 except for the between relation. For >= the given
        // lower limit ends up in the bound.
        double condition_lower, bound;
    };
    // Limits that differ by 1e-11 count as equal, and the equality takes the lower one, exactly
    // 1.0, as its bound.
    for (const Case& c : {Case{std::nullopt, 2.0, Kind::LE, 0.0, 2.0}, Case{1.0, std::nullopt, Kind::GE, 0.0, 1.0},
                          Case{1.0, 1.0 + 1e-11, Kind::EQ, 0.0, 1.0}, Case{1.0, 2.0, Kind::BW, 1.0, 2.0}}) {
        const Constraint constraint = libvek::ConstraintFromBounds(left, c.lower, c.upper, penalty, "label", 0.5);
        EXPECT_EQ(constraint.Condition().kind, c.kind);
        EXPECT_EQ(constraint.Condition().lower, c.condition_lower);
        EXPECT_EQ(constraint.Condition().bound, c.bound);
        EXPECT_TRUE(constraint.Condition().Left() == left);
        // The supplied polynomial comes back as it was given, with no penalty generated from the
        // condition.
        EXPECT_TRUE(*constraint.Penalty() == penalty);
        EXPECT_EQ(constraint.Label(), "label");
        EXPECT_EQ(constraint.Threshold(), 0.5);
    }
    try {
        (void)libvek::ConstraintFromBounds(left, std::nullopt, std::nullopt, penalty, "", 0.0);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "at least one of lower or upper must not be None");
    }
}

TEST(CopyConstraints, NewConstraintsEqualToTheirSourcesInOrder) {
    auto a = Allocator({VariableType::Binary, VariableType::Binary});
    libvek::ConstraintList sources;
    for (double bound : {1.0, 2.0, 3.0}) {
        // The bound also appears in the polynomial, the penalty and the label, so a copy in the
        // wrong position would be noticed.
        sources.push_back(std::make_shared<Constraint>(
            Conditional(MakePoly(a, {{{0}, 1.0}, {{1}, bound}}), Kind::LE, 0.0, bound), MakePoly(a, {{{1}, bound}}),
            fmt::format("c{}", bound), 0.0));
    }
    sources[1]->SetWeight(4.0);
    const libvek::ConstraintList copies = libvek::CopyConstraints(sources);
    ASSERT_EQ(copies.size(), sources.size());
    for (std::size_t i = 0; i < copies.size(); ++i) {
        // This compares the pointers: each copy is a new object, while the condition behind it is
        // shared with the source.
        EXPECT_NE(copies[i], sources[i]);
        EXPECT_TRUE(*copies[i] == *sources[i]);
        EXPECT_EQ(copies[i]->SharedCondition(), sources[i]->SharedCondition());
        EXPECT_EQ(copies[i]->Label(), sources[i]->Label());
        EXPECT_EQ(copies[i]->Weight(), sources[i]->Weight());
    }
    // A copy's weight is its own.
    copies[0]->SetWeight(7.0);
    EXPECT_EQ(sources[0]->Weight(), 1.0);
    EXPECT_TRUE(libvek::CopyConstraints({}).empty());
}

}  // namespace
