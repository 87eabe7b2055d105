// The parts of the D-Wave clients that need no Python: the plan of a constrained model (the strict
// relations that Python cannot make, the split of BW constraints, the folding of penalties), the
// trivial-model rule, the objective checks, topology names, the relay digest and the time limit.
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/client/client_json.hpp"
#include "libvek/client/dwave/parameters.hpp"
#include "libvek/client/dwave/request.hpp"
#include "libvek/client/dwave/relay.hpp"
#include "libvek/constraint/constraint.hpp"
#include "libvek/solve/solve_support.hpp"
#include "../poly_test_support.hpp"

namespace {

using libvek::Conditional;
using libvek::Constraint;
using libvek::ConstraintList;
using libvek::Poly;
using libvek::VariableAllocator;
using libvek::VariableType;
using Kind = Conditional::Kind;
using poly_test::MakePoly;
using poly_test::TableOf;
namespace dw = libvek::dwave;

using poly_test::Inf;

// The tests name variables by index, so they rely on the allocator numbering them from 0 in the
// order of the AddVariable calls.
std::shared_ptr<VariableAllocator> Binaries(int count) {
    auto allocator = std::make_shared<VariableAllocator>();
    for (int i = 0; i < count; ++i) allocator->AddVariable(VariableType::Binary, -Inf, Inf);
    return allocator;
}

// A constraint with a given penalty, so that no penalty is generated.
std::shared_ptr<Constraint> Make(const Poly& left, Kind kind, double lower, double bound, const Poly& penalty) {
    return std::make_shared<Constraint>(Conditional(left, kind, lower, bound), penalty, "", 0.0);
}

TEST(DWaveCqmPlan, StrictRelationsWithinTheLimitsAreRefused) {
    const auto allocator = Binaries(3);
    const Poly linear = MakePoly(allocator, {{{0}, 1.0}, {{1}, 1.0}});
    // The left side is linear, so a constrained model could hold it. That is why the strict
    // relation is refused here, while the next test lets a strict relation on a cubic pass into
    // the objective.
    for (const Kind kind : {Kind::LT, Kind::GT}) {
        const ConstraintList constraints{Make(linear, kind, 0.0, 1.0, linear)};
        try {
            dw::PlanCqm(MakePoly(allocator, {{{2}, 1.0}}), constraints, false);
            // FAIL returns from the test and throws nothing, so the handler below does not catch
            // it.
            FAIL() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), dw::kUnsupportedConstraintOperator);
        }
    }
}

TEST(DWaveCqmPlan, ConstraintsBeyondTheLimitsJoinTheObjectiveWeighted) {
    const auto allocator = Binaries(3);
    const Poly cubic = MakePoly(allocator, {{{0, 1, 2}, 1.0}});
    const Poly penalty = MakePoly(allocator, {{{0, 1}, 2.0}});
    const Poly linear = MakePoly(allocator, {{{0}, 1.0}, {{2}, 1.0}});
    auto strict = Make(cubic, Kind::LT, 0.0, 1.0, penalty);
    // The weight multiplies the penalty when it joins the objective: 3 times the coefficient 2
    // gives the 6 on x0 x1 expected below.
    strict->SetWeight(3.0);
    const ConstraintList constraints{strict, Make(linear, Kind::BW, 1.0, 2.0, linear),
                                     Make(linear, Kind::EQ, 0.0, 1.0, linear)};
    const Poly objective = MakePoly(allocator, {{{1}, -1.0}, {{}, 4.0}});
    const dw::CqmPlan plan = dw::PlanCqm(objective, constraints, false);
    // The cubic constraint yields no native entry, BW yields two and EQ one. The entries keep the
    // order of the list, with the lower side of BW ahead of its upper side, so 1 <= left <= 2
    // becomes ">= 1" and then "<= 2".
    ASSERT_EQ(plan.constraints.size(), 3u);
    EXPECT_STREQ(plan.constraints[0].sense, ">=");
    EXPECT_EQ(plan.constraints[0].rhs, 1.0);
    EXPECT_STREQ(plan.constraints[1].sense, "<=");
    EXPECT_EQ(plan.constraints[1].rhs, 2.0);
    EXPECT_STREQ(plan.constraints[2].sense, "==");
    for (const auto& native : plan.constraints) EXPECT_EQ(TableOf(*native.left), TableOf(linear));
    // The objective's own terms stay as they were, the constant 4 included. The cubic itself does
    // not appear; its penalty stands in for it.
    EXPECT_EQ(TableOf(plan.objective), (poly_test::TermTable{{{0, 1}, 6.0}, {{1}, -1.0}, {{}, 4.0}}));
}

TEST(DWaveCqmPlan, ChecksComeFirstAndOnlyWhenAsked) {
    const auto allocator = Binaries(2);
    const Poly x = MakePoly(allocator, {{{0}, 1.0}});
    // The given range says that x lies in [0, 1], so x <= 5 holds over the whole range and the
    // constraint leaves nothing to decide.
    const ConstraintList satisfied{std::make_shared<Constraint>(Conditional(x, Kind::LE, 0.0, 5.0), std::make_optional(std::pair{0.0, 1.0}),
                                                                nullptr, "")};
    // With false as the last argument the checks run, and a constant objective with a satisfied
    // constraint is trivial. With true the same input gives a plan, which still carries the
    // constraint.
    EXPECT_THROW(dw::PlanCqm(Poly(3.0), satisfied, false), libvek::TrivialModelError);
    const dw::CqmPlan plan = dw::PlanCqm(Poly(3.0), satisfied, true);
    EXPECT_EQ(plan.constraints.size(), 1u);
    EXPECT_EQ(TableOf(plan.objective), (poly_test::TermTable{{{}, 3.0}}));
}

// The CQM client refuses a trivial model by the rule that every client and the solve driver share.
TEST(DWaveCqmPlan, TrivialModelRule) {
    const auto allocator = Binaries(1);
    const Poly x = MakePoly(allocator, {{{0}, 1.0}});
    // Passing the range of the left side directly lets a case use ends that a binary x would not
    // have, such as 1 + 5e-11.
    const auto ranged = [&](Kind kind, double lower, double bound, double min, double max) {
        return ConstraintList{std::make_shared<Constraint>(Conditional(x, kind, lower, bound), std::make_optional(std::pair{min, max}),
                                                           nullptr, "")};
    };
    EXPECT_TRUE(libvek::IsTrivialModel(Poly(), {}));
    // Both ends lie 5e-11 from the bound and pass as equal, while the end at 2e-10 in the next
    // case does not. The tolerance of EQ must stay between these two distances.
    EXPECT_TRUE(libvek::IsTrivialModel(Poly(2.0), ranged(Kind::EQ, 0.0, 1.0, 1.0 + 5e-11, 1.0 - 5e-11)));
    EXPECT_FALSE(libvek::IsTrivialModel(Poly(2.0), ranged(Kind::EQ, 0.0, 1.0, 1.0, 1.0 + 2e-10)));
    // A strict relation needs the far end of the range strictly inside the bound: a maximum of 1
    // satisfies < 1.5 but not < 1.
    EXPECT_TRUE(libvek::IsTrivialModel(Poly(2.0), ranged(Kind::LT, 0.0, 1.5, 0.0, 1.0)));
    EXPECT_FALSE(libvek::IsTrivialModel(Poly(2.0), ranged(Kind::LT, 0.0, 1.0, 0.0, 1.0)));
    EXPECT_TRUE(libvek::IsTrivialModel(Poly(2.0), ranged(Kind::GT, 0.0, -0.5, 0.0, 1.0)));
    // BW includes both of its ends, so the range [0, 1] fits the bounds [0, 1]. Raising the lower
    // bound to 0.5 leaves the minimum 0 outside.
    EXPECT_TRUE(libvek::IsTrivialModel(Poly(2.0), ranged(Kind::BW, 0.0, 1.0, 0.0, 1.0)));
    EXPECT_FALSE(libvek::IsTrivialModel(Poly(2.0), ranged(Kind::BW, 0.5, 1.0, 0.0, 1.0)));
    // Comparisons with NaN are false, so a NaN bound must count as not satisfied and must not make
    // the model trivial.
    EXPECT_FALSE(libvek::IsTrivialModel(Poly(2.0), ranged(Kind::LE, 0.0, std::nan(""), 0.0, 1.0)));
    // An objective with a variable is enough to make the model worth solving, even without
    // constraints.
    EXPECT_FALSE(libvek::IsTrivialModel(x, {}));
}

TEST(DWaveObjective, FormChoiceWithoutChecks) {
    auto allocator = Binaries(1);
    allocator->AddVariable(VariableType::Ising, -Inf, Inf);
    const Poly mixed = MakePoly(allocator, {{{0}, 1.0}, {{1}, 1.0}});
    // A binary and an Ising variable in one objective are refused while the checks run. With them
    // skipped a form must still be chosen: the mixed objective becomes Qubo, and a constant, which
    // has no variable to decide by, becomes Ising.
    EXPECT_THROW(dw::CheckObjective(mixed, dw::kDWaveSamplerTexts, false), std::invalid_argument);
    EXPECT_EQ(dw::FormOf(dw::CheckObjective(mixed, dw::kDWaveSamplerTexts, true)), dw::QuadraticForm::Qubo);
    EXPECT_EQ(dw::FormOf(dw::CheckObjective(Poly(3.0), dw::kDWaveSamplerTexts, true)), dw::QuadraticForm::Ising);
}

TEST(DWaveTopology, Names) {
    using libvek::GraphType;
    EXPECT_EQ(dw::ParseTopologyType("PeGaSuS"), GraphType::Pegasus);
    EXPECT_EQ(dw::ParseTopologyType("zephyr"), GraphType::Zephyr);
    EXPECT_EQ(dw::ParseTopologyType("Chimera"), GraphType::Chimera);
    EXPECT_EQ(dw::ParseTopologyType("KINGS"), GraphType::Kings);
    EXPECT_EQ(dw::ParseTopologyType("complete"), GraphType::Complete);
    // Case is ignored but spaces are not trimmed. A name that does not match gives Unknown and no
    // exception, so the caller has to test for it.
    EXPECT_EQ(dw::ParseTopologyType("pegasus "), GraphType::Unknown);
    EXPECT_EQ(dw::ParseTopologyType(""), GraphType::Unknown);
}

TEST(DWaveRelay, DigestOfSaltAndToken) {
    EXPECT_EQ(dw::Sha256Hex("abc", ""), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The second argument is hashed ahead of the first: "ab" followed by "c" gives "abc". The
    // opposite order would hash "cab" and fail here.
    EXPECT_EQ(dw::Sha256Hex("c", "ab"), dw::Sha256Hex("abc", ""));
    EXPECT_EQ(dw::RelaySalt().size(), 64u);
}

TEST(DWaveParameters, TimeLimitRange) {
    constexpr auto time_limit = libvek::dwave::kLeapHybridTimeLimitField;
    libvek::LeapHybridSamplerClientParameters parameters;
    time_limit.Set(parameters, 5.0);
    // NaN and values out of range raise different exception types, so callers can tell them apart.
    EXPECT_THROW(time_limit.Set(parameters, std::nan("")), std::invalid_argument);
    EXPECT_THROW(time_limit.Set(parameters, Inf), std::overflow_error);
    // The upper end is exclusive and itself refused, whereas the minimum is accepted further down.
    EXPECT_THROW(time_limit.Set(parameters, libvek::detail::kTimedeltaEndSeconds), std::overflow_error);
    // The three refused calls left the earlier value in place, so a check has to come before the
    // store.
    EXPECT_EQ(time_limit.Get(parameters), 5.0);
    time_limit.Set(parameters, libvek::detail::kTimedeltaMinSeconds);
    // An empty optional clears the limit, and Get then returns an empty one.
    time_limit.Set(parameters, std::nullopt);
    EXPECT_FALSE(time_limit.Get(parameters));
    // A copy holds its own value, checked as the original.
    libvek::LeapHybridSamplerClientParameters copy = parameters;
    time_limit.Set(copy, 1.0);
    EXPECT_THROW(time_limit.Set(copy, -Inf), std::overflow_error);
    EXPECT_EQ(time_limit.Get(copy), 1.0);
    EXPECT_FALSE(time_limit.Get(parameters));
}

}  // namespace
