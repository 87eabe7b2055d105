// Evaluation, partial evaluation and substitution of polynomials, the domain test and fallback
// values of variables, their warnings, and the single-variable test.
#include "libvek/poly/evaluate.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/runtime/logging.hpp"
#include "../poly_test_support.hpp"

namespace {

using poly_test::MakePoly;
using poly_test::TableOf;
using poly_test::TermEntry;
using poly_test::TermTable;
using poly_test::WarningCapture;

using libvek::IndexType;
using libvek::Poly;
using libvek::PolyTable;
using libvek::Symbols;
using libvek::ValueTable;
using libvek::VariableAllocator;
using libvek::VariableRecord;
using libvek::VariableType;

using poly_test::Inf;
using poly_test::NaN;




// The value comes in as text because its formatting is under test too: 0 prints as "0", 1e-5 as
// "1e-05", and the special values as "nan" and "inf".
std::string OutOfBounds(const std::string& name, const std::string& value) {
    return "Substituting variable " + name + " with " + value + " is out of bounds.";
}

// A bound left out stays an empty optional, which stands for no bound on that side. The leading 0
// is a placeholder id, since these tables look only at type and bounds.
VariableRecord Record(VariableType type, std::optional<double> lower = {}, std::optional<double> upper = {}) {
    return VariableRecord{0, type, lower, upper};
}

// ---- domain and fallback values -------------------------------------------------------------

struct DomainCase {
    VariableRecord record;
    double x;
    // Whether x counts as a member of the record's domain, with the tolerance already taken into
    // account.
    bool inside;
};

class Domain : public testing::TestWithParam<DomainCase> {};

TEST_P(Domain, MatchesTable) {
    const auto& [record, x, inside] = GetParam();
    // The value is printed on failure because the cases carry no names.
    EXPECT_EQ(libvek::detail::IsValueInDomain(record, x), inside) << x;
}

// The tolerance is 1e-10, ends included. In doubles 1.0000000001 - 1 is slightly more than 1e-10,
// so a test on that difference would fail the row that expects true; comparing x with 1 + 1e-10
// passes it. An Integer needs to be near a whole number and also within its exact bounds: 2 -
// 1e-11 is near 2 but below the bound 2. Real bounds do get the tolerance. NaN belongs to an
// unbounded Real, but not to one in [0, 1].
INSTANTIATE_TEST_SUITE_P(
    Table, Domain,
    testing::Values(
        DomainCase{Record(VariableType::Binary), 0, true}, DomainCase{Record(VariableType::Binary), 1, true},
        DomainCase{Record(VariableType::Binary), 1e-10, true}, DomainCase{Record(VariableType::Binary), -1e-10, true},
        DomainCase{Record(VariableType::Binary), 2e-10, false}, DomainCase{Record(VariableType::Binary), 1.0000000001, true},
        DomainCase{Record(VariableType::Binary), 1.0000000003, false}, DomainCase{Record(VariableType::Binary), 0.5, false},
        DomainCase{Record(VariableType::Binary), -1, false}, DomainCase{Record(VariableType::Binary), Inf, false},
        DomainCase{Record(VariableType::Binary), NaN, false}, DomainCase{Record(VariableType::Ising), -1, true},
        DomainCase{Record(VariableType::Ising), 1, true}, DomainCase{Record(VariableType::Ising), 0, false},
        DomainCase{Record(VariableType::Ising), -0.99999999995, true}, DomainCase{Record(VariableType::Ising), -0.9999999, false},
        DomainCase{Record(VariableType::Ising), NaN, false}, DomainCase{Record(VariableType::Integer), 3, true},
        DomainCase{Record(VariableType::Integer), -7, true}, DomainCase{Record(VariableType::Integer), 3 + 5e-11, true},
        DomainCase{Record(VariableType::Integer), 3 - 5e-11, true}, DomainCase{Record(VariableType::Integer), 3.5, false},
        DomainCase{Record(VariableType::Integer), NaN, false}, DomainCase{Record(VariableType::Integer, 2.0, 5.0), 5, true},
        DomainCase{Record(VariableType::Integer, 2.0, 5.0), 6, false},
        // Integer bounds are compared exactly.
        DomainCase{Record(VariableType::Integer, 2.0, 5.0), 2 - 1e-11, false},
        DomainCase{Record(VariableType::Integer, 2.0, 5.0), 5 + 1e-11, false},
        DomainCase{Record(VariableType::Integer, {}, 5.0), -1000, true}, DomainCase{Record(VariableType::Real), NaN, true},
        DomainCase{Record(VariableType::Real), -Inf, true}, DomainCase{Record(VariableType::Real, 0.0, 1.0), NaN, false},
        DomainCase{Record(VariableType::Real, 0.0, 1.0), 1 + 5e-11, true},
        DomainCase{Record(VariableType::Real, 0.0, 1.0), -5e-11, true},
        DomainCase{Record(VariableType::Real, 0.0, 1.0), 1 + 2e-10, false},
        DomainCase{Record(VariableType::Real, 0.0, {}), 1e300, true}, DomainCase{Record(VariableType::Real, {}, 1.0), -2e-10 - 5, true}));

struct FallbackCase {
    VariableRecord record;
    // The value the variable takes when the caller gives neither a value nor a default.
    double value;
};

class Fallback : public testing::TestWithParam<FallbackCase> {};

TEST_P(Fallback, MatchesTable) {
    EXPECT_EQ(libvek::detail::DefaultVariableValue(GetParam().record), GetParam().value);
}

// For Integer and Real the rule is 0 if the bounds admit it, otherwise the upper bound if there is
// one, otherwise the lower. So [2, 5] gives 5 and not the nearer 2, while 2 without an upper bound
// gives 2. A Real bound of 1e-11 still admits 0 through the tolerance.
INSTANTIATE_TEST_SUITE_P(Table, Fallback,
                         testing::Values(FallbackCase{Record(VariableType::Binary), 0}, FallbackCase{Record(VariableType::Ising), -1},
                                         FallbackCase{Record(VariableType::Integer), 0},
                                         FallbackCase{Record(VariableType::Integer, 2.0, 5.0), 5},
                                         FallbackCase{Record(VariableType::Integer, 2.0, {}), 2},
                                         FallbackCase{Record(VariableType::Integer, {}, -3.0), -3},
                                         FallbackCase{Record(VariableType::Integer, -4.0, 7.0), 0},
                                         FallbackCase{Record(VariableType::Integer, -9.0, -3.0), -3},
                                         FallbackCase{Record(VariableType::Integer, 0.0, 3.0), 0},
                                         FallbackCase{Record(VariableType::Real, 1e-11, {}), 0},
                                         FallbackCase{Record(VariableType::Real, 0.5, {}), 0.5},
                                         FallbackCase{Record(VariableType::Real, 0.5, 2.0), 2},
                                         FallbackCase{Record(VariableType::Real, {}, -1e-11), 0},
                                         FallbackCase{Record(VariableType::Real, {}, -0.25), -0.25}));

// ---- full evaluation ------------------------------------------------------------------------

// q_0, q_1 binary (ids 0, 1); s_0 Ising (2); n_0 Integer in [2, 5] (3); n_1 Integer (4);
// x_0 Real (5); x_1 Real in [0, 1] (6).
std::shared_ptr<VariableAllocator> MixedAllocator() {
    // Ids follow the order of these calls, and the tests write them as literals. Inserting a
    // variable shifts the ids after it, and adding one at the end breaks the sparse forms that use
    // 7 as their "no variable" id.
    auto allocator = std::make_shared<VariableAllocator>();
    allocator->AddVariable(VariableType::Binary, -Inf, Inf);
    allocator->AddVariable(VariableType::Binary, -Inf, Inf);
    allocator->AddVariable(VariableType::Ising, -Inf, Inf);
    allocator->AddVariable(VariableType::Integer, 2, 5);
    allocator->AddVariable(VariableType::Integer, -Inf, Inf);
    allocator->AddVariable(VariableType::Real, -Inf, Inf);
    allocator->AddVariable(VariableType::Real, 0, 1);
    return allocator;
}

TEST(EvaluatePoly, ConstantsIgnoreTheValues) {
    const auto allocator = MixedAllocator();
    const std::vector<double> values{1, 1, 1};
    // A default-constructed polynomial has neither terms nor an allocator, and evaluates to 0.
    EXPECT_EQ(libvek::EvaluatePoly(Poly(), values, std::nullopt), 0.0);
    // The default of 3 applies to variables without a value, and a constant has none, so -2.5
    // comes back unchanged.
    EXPECT_EQ(libvek::EvaluatePoly(MakePoly(allocator, {{{}, -2.5}}), values, 3.0), -2.5);
    EXPECT_EQ(TableOf(libvek::EvaluatePolyPartially(MakePoly(allocator, {{{}, -2.5}}), values)), (TermTable{{{}, -2.5}}));
}

TEST(EvaluatePoly, MissingVariablesTakeTheFallbackOfTheirType) {
    const auto allocator = MixedAllocator();
    WarningCapture warnings;
    // -1 for s_0, 5 for n_0, 0 for the others.
    const Poly p = MakePoly(allocator, {{{2}, 1}, {{3}, 10}, {{0}, 100}, {{4}, 1000}, {{5, 6}, 1}, {{}, 0.5}});
    // s_0 gives -1 and n_0 gives 5 * 10. The terms in q_0, n_1 and x_0 x_1 vanish because their
    // fallbacks are 0, which leaves the constant 0.5.
    EXPECT_EQ(libvek::EvaluatePoly(p, {}, std::nullopt), -1 + 50 + 0.5);
    // Ids past the end and NaN entries have no value.
    const std::vector<double> some{1, NaN, NaN};
    // q_0 has the value 1 and gives 2. q_1 is NaN and falls back to 0, and s_0 falls back to -1,
    // which gives -7.
    EXPECT_EQ(libvek::EvaluatePoly(MakePoly(allocator, {{{0}, 2}, {{1}, 3}, {{2}, 7}}), some, std::nullopt), 2 - 7);
    // The fallbacks used here lie inside their variables' domains, so filling them in is silent.
    EXPECT_TRUE(warnings.texts.empty());
}

TEST(EvaluatePoly, DefaultReplacesTheFallbackAndIsChecked) {
    const auto allocator = MixedAllocator();
    WarningCapture warnings;
    // The default 0 is outside the domain of the Ising s_0, yet it is used as given: 3 * 0 + 0 =
    // 0. With the fallback of -1 the sum would be -3.
    EXPECT_EQ(libvek::EvaluatePoly(MakePoly(allocator, {{{2}, 3}, {{0}, 1}}), {}, 0.0), 0.0);
    // For the binary q_0 the same default is valid, so one warning is expected and not two.
    EXPECT_EQ(warnings.texts, std::vector<std::string>{OutOfBounds("s_0", "0")});
}

TEST(EvaluatePoly, NanDefaultWarnsOncePerVariableExceptUnboundedReal) {
    const auto allocator = MixedAllocator();
    WarningCapture warnings;
    // q_0 and n_1 each occur in two terms, to show that a repeated variable does not warn again
    // within one call.
    const Poly p = MakePoly(allocator, {{{0, 1}, 1}, {{0}, 2}, {{5}, 1}, {{3, 4}, 1}, {{4}, 1}});
    EXPECT_TRUE(std::isnan(libvek::EvaluatePoly(p, {}, NaN)));
    // The order is that of first occurrence in the terms. x_0 is missing from the list because NaN
    // is in the domain of an unbounded Real.
    EXPECT_EQ(warnings.texts, (std::vector<std::string>{OutOfBounds("q_0", "nan"), OutOfBounds("q_1", "nan"),
                                                        OutOfBounds("n_0", "nan"), OutOfBounds("n_1", "nan")}));
}

TEST(EvaluatePoly, OutOfDomainValuesAreUsedAndWarnedOncePerCall) {
    const auto allocator = MixedAllocator();
    WarningCapture warnings;
    // q_0 = 0.5 in three terms, n_0 = 7 above its bound, an infinite x_0 is fine.
    const Poly p = MakePoly(allocator, {{{0}, 1}, {{0, 1}, 2}, {{0, 3}, 4}, {{5}, 1}});
    const std::vector<double> values{0.5, 1, -1, 7, 0, 1.5};
    // Term by term: 1 * 0.5, 2 * 0.5 * 1, 4 * 0.5 * 7 and 1 * 1.5. The values outside their
    // domains enter the sum unrounded and unclamped.
    EXPECT_EQ(libvek::EvaluatePoly(p, values, std::nullopt), 0.5 + 1 + 14 + 1.5);
    EXPECT_EQ(warnings.texts, (std::vector<std::string>{OutOfBounds("q_0", "0.5"), OutOfBounds("n_0", "7")}));
    // Each call has its own memory.
    warnings.texts.clear();
    (void)libvek::EvaluatePoly(p, values, std::nullopt);
    // The second call repeats both warnings, so the record of variables already warned about does
    // not outlast a call.
    EXPECT_EQ(warnings.texts.size(), 2u);
    warnings.texts.clear();
    const std::vector<double> infinite{Inf};
    EXPECT_EQ(libvek::EvaluatePoly(MakePoly(allocator, {{{0}, 1}}), infinite, std::nullopt), Inf);
    EXPECT_EQ(warnings.texts, std::vector<std::string>{OutOfBounds("q_0", "inf")});
}

// 3 q_0 n_0 + 5 q_0 n_1 + 7 n_0^2 + 11 n_0 n_1 + 13 q_0 + 17 n_0 + 19 over n_0 in [2, 5] and n_1
// unbounded; `variable_count` is the form's "no variable" id.
Poly QuadraticForm(const std::shared_ptr<VariableAllocator>& allocator, IndexType variable_count) {
    // Row r owns the entries from row_offsets[r] up to but not including row_offsets[r + 1]. Row 0
    // holds the q_0 products 3 and 5, and row 3 holds the n_0 products 7 and 11, where column 3 in
    // row 3 is the square. The last row, under the "no variable" id, holds the linear terms 13 and
    // 17, and its entry in the "no variable" column is the constant 19.
    auto form = std::make_shared<libvek::detail::QuadCsr>();
    // This id must lie above the variable ids in use, here 0, 3 and 4. Otherwise a real variable
    // would be read as "no variable", and the ascending order of rows and columns would be lost.
    const IndexType v = variable_count;
    form->no_variable = v;
    form->row_variables = {0, 3, v};
    form->row_offsets = {0, 2, 4, 7};
    form->column_variables = {3, 4, 3, 4, 0, 3, v};
    form->values = {3, 5, 7, 11, 13, 17, 19};
    Poly p;
    p.allocator = allocator;
    p.sparse_form = form;
    return p;
}

TEST(EvaluatePoly, SparseFormsGiveTheSumOfTheirEntries) {
    auto allocator = MixedAllocator();
    WarningCapture warnings;
    const Poly same_terms =
        MakePoly(allocator, {{{0, 3}, 3}, {{0, 4}, 5}, {{3, 3}, 7}, {{3, 4}, 11}, {{0}, 13}, {{3}, 17}, {{}, 19}});
    // q_1 and s_0 are NaN, which is harmless because the polynomial does not contain them.
    const std::vector<double> values{0.5, NaN, NaN, 7, 2};
    // The parts are 10.5, 5, 343, 154, 6.5, 119 and 19, together 657. Each is exact in doubles, so
    // the paths can be compared with plain equality whatever their order of summation.
    const double expected = 3 * 0.5 * 7 + 5 * 0.5 * 2 + 7 * 49 + 11 * 7 * 2 + 13 * 0.5 + 17 * 7 + 19;
    // Seven entries over seven variables: the term path, warning in the order of first occurrence.
    EXPECT_EQ(libvek::EvaluatePoly(QuadraticForm(allocator, 7), values, std::nullopt), expected);
    // The same polynomial held as a list of terms must give the same number as the sparse form.
    EXPECT_EQ(libvek::EvaluatePoly(same_terms, values, std::nullopt), expected);
    // Seven entries over five variables: the dense path, each variable resolved once, ascending.
    auto narrow = std::make_shared<VariableAllocator>(*allocator);
    // Works on a copy, so the shared allocator keeps its seven variables. Ids 0 to 4 remain, which
    // still covers each id in the form, and seven entries now outnumber the variables.
    narrow->records.resize(5);
    warnings.texts.clear();
    EXPECT_EQ(libvek::EvaluatePoly(QuadraticForm(narrow, 5), values, std::nullopt), expected);
    EXPECT_EQ(warnings.texts, (std::vector<std::string>{OutOfBounds("q_0", "0.5"), OutOfBounds("n_0", "7")}));
    // Fallbacks and defaults on the dense path: n_0 takes 5, the rest 0; then everything 1.
    EXPECT_EQ(libvek::EvaluatePoly(QuadraticForm(narrow, 5), {}, std::nullopt), 7 * 25 + 17 * 5 + 19);
    // With each variable at 1 the sum is that of the coefficients, 75. The default 1 is below
    // n_0's lower bound of 2 and is used all the same.
    EXPECT_EQ(libvek::EvaluatePoly(QuadraticForm(narrow, 5), {}, 1.0), 3 + 5 + 7 + 11 + 13 + 17 + 19);
}

TEST(EvaluatePoly, TermPathWarnsInOrderOfFirstOccurrence) {
    const auto allocator = MixedAllocator();
    WarningCapture warnings;
    // n_0 comes first in the terms although q_0 has the smaller id. This tells the order of
    // occurrence apart from the ascending order of the dense path.
    const Poly p = MakePoly(allocator, {{{3}, 1}, {{0, 3}, 1}, {{0}, 1}});
    (void)libvek::EvaluatePoly(p, std::vector<double>{0.5, 0, 0, 9}, std::nullopt);
    EXPECT_EQ(warnings.texts, (std::vector<std::string>{OutOfBounds("n_0", "9"), OutOfBounds("q_0", "0.5")}));
}

// ---- random polynomials against a naive reference -------------------------------------------

// 4 Binary, 3 Ising, 3 Integer in [-3, 3], 2 Real variables.
std::shared_ptr<VariableAllocator> RandomAllocator() {
    // The ids come in blocks by type: 0 to 3 Binary, 4 to 6 Ising, 7 to 9 Integer, 10 and 11 Real.
    auto allocator = std::make_shared<VariableAllocator>();
    for (int i = 0; i < 4; ++i) allocator->AddVariable(VariableType::Binary, -Inf, Inf);
    for (int i = 0; i < 3; ++i) allocator->AddVariable(VariableType::Ising, -Inf, Inf);
    for (int i = 0; i < 3; ++i) allocator->AddVariable(VariableType::Integer, -3, 3);
    for (int i = 0; i < 2; ++i) allocator->AddVariable(VariableType::Real, -Inf, Inf);
    return allocator;
}

// Tells whether an id may stand more than once in a term. Powers of Integer and Real variables are
// kept, whereas a Binary square is the variable itself and an Ising square is 1, so a term with
// such an id twice would not be in reduced form. The id must be an index into the records.
bool MayRepeat(const VariableAllocator& allocator, IndexType id) {
    const VariableType type = allocator.records[id].type;
    return type == VariableType::Integer || type == VariableType::Real;
}

// Terms of degree 0 to 3 with small integer coefficients, so that every sum is exact.
Poly RandomPoly(const std::shared_ptr<VariableAllocator>& allocator, std::mt19937& rng, int max_terms) {
    std::uniform_int_distribution<int> term_count(0, max_terms), degree(0, 3), coefficient(-4, 4);
    // Both ends are included, hence the - 1. The allocator needs at least one variable, or the
    // subtraction would wrap.
    std::uniform_int_distribution<IndexType> id(0, IndexType(allocator->VariableCount() - 1));
    std::vector<TermEntry> terms;
    for (int t = term_count(rng); t > 0; --t) {
        std::vector<IndexType> ids;
        for (int d = degree(rng); d > 0; --d) {
            const IndexType v = id(rng);
            // A second draw of the same Binary or Ising id is dropped and not redrawn, so a term
            // can end up with a lower degree than the one drawn.
            if (MayRepeat(*allocator, v) || std::find(ids.begin(), ids.end(), v) == ids.end()) ids.push_back(v);
        }
        // The coefficient may be 0 and the same ids may be drawn for several terms, so the
        // polynomial can have fewer terms than were drawn.
        terms.push_back({ids, double(coefficient(rng))});
    }
    return MakePoly(allocator, terms);
}

// A value in each variable's domain: 0/1, -1/1, integers in [-3, 3], quarters for reals.
std::vector<double> RandomValues(const VariableAllocator& allocator, std::mt19937& rng) {
    std::vector<double> values;
    // Goes through the records in id order, so that values[id] belongs to the variable with that
    // id.
    for (const VariableRecord& record : allocator.records) {
        switch (record.type) {
            case VariableType::Binary: values.push_back(double(rng() % 2)); break;
            case VariableType::Ising: values.push_back(rng() % 2 == 0 ? -1.0 : 1.0); break;
            // The cast to int comes before the subtraction, because the generator returns unsigned
            // numbers and 0 - 3 would wrap. The remainders 0 to 6 become -3 to 3.
            case VariableType::Integer: values.push_back(double(int(rng() % 7) - 3)); break;
            // Gives -1 to 1 in steps of a quarter. A product of three such values is a multiple of
            // 1/64, so the sums stay exact and the tests can compare with equality.
            case VariableType::Real: values.push_back(double(int(rng() % 9) - 4) / 4); break;
        }
    }
    return values;
}

// The reference for full evaluation, with no domain check, fallback or warning. Each id needs an
// entry in the values. An id that stands twice in a term multiplies twice, which gives the square.
double NaiveEvaluate(const Poly& p, const std::vector<double>& values) {
    double sum = 0;
    p.ForEachTerm([&](const Symbols& ids, double c) {
        for (const IndexType id : ids) c *= values[id];
        sum += c;
    });
    return sum;
}

TEST(EvaluateRandom, FullAndPartialEvaluationAgreeWithTheNaiveSum) {
    const auto allocator = RandomAllocator();
    std::mt19937 rng(7);
    WarningCapture warnings;
    for (int round = 0; round < 300; ++round) {
        const Poly p = RandomPoly(allocator, rng, 12);
        const std::vector<double> values = RandomValues(*allocator, rng);
        EXPECT_EQ(libvek::EvaluatePoly(p, values, std::nullopt), NaiveEvaluate(p, values));
        // Half the values given first, the rest afterwards.
        std::vector<double> first = values, rest = values;
        // One coin per id blanks the value in one of the two vectors and leaves it in the other,
        // so each variable has its value in exactly one of them.
        for (std::size_t id = 0; id < values.size(); ++id) (rng() % 2 == 0 ? first : rest)[id] = NaN;
        for (std::size_t id = 0; id < values.size(); ++id) {
            if (std::isnan(first[id]) && std::isnan(rest[id])) rest[id] = values[id];
        }
        const Poly partial = libvek::EvaluatePolyPartially(p, first);
        // The allocator must survive even if no variable is left, since later arithmetic compares
        // it.
        EXPECT_EQ(partial.allocator, allocator);
        // A variable given in the first step is NaN in the second. Had it wrongly stayed in the
        // partial result, it would now take its fallback, and the sum would in general differ.
        EXPECT_EQ(libvek::EvaluatePoly(partial, rest, std::nullopt), NaiveEvaluate(p, values));
        // Substituting the same values through a table gives the same polynomial.
        ValueTable table;
        for (std::size_t id = 0; id < first.size(); ++id) {
            // NaN means "no value" in a vector, while a table says the same by having no entry.
            // Copying a NaN across would substitute it as a number.
            if (!std::isnan(first[id])) table[IndexType(id)] = first[id];
        }
        if (!table.empty()) {
            EXPECT_EQ(TableOf(libvek::SubstituteValues(p, table)), TableOf(partial));
        }
    }
    // The drawn values lie in their domains, and the blanked ones are left alone, so no step has a
    // reason to warn.
    EXPECT_TRUE(warnings.texts.empty());
}

// ---- partial evaluation ---------------------------------------------------------------------

TEST(EvaluatePolyPartially, KeepsVariablesWithoutValue) {
    const auto allocator = MixedAllocator();
    WarningCapture warnings;
    // x = q_0, y = q_1.
    EXPECT_EQ(TableOf(libvek::EvaluatePolyPartially(MakePoly(allocator, {{{0, 1}, 1}}), std::vector<double>{2})),
              (TermTable{{{1}, 2}}));
    // The coefficient becomes 1e-6 * 1e-5 = 1e-11, which is under the zero tolerance, so the whole
    // term goes.
    EXPECT_EQ(TableOf(libvek::EvaluatePolyPartially(MakePoly(allocator, {{{0, 1}, 1e-6}}), std::vector<double>{1e-5})),
              TermTable{});
    // Like terms merge; a zero value removes the term.
    const Poly p = MakePoly(allocator, {{{0, 1}, 3}, {{1}, -1}, {{0, 4}, 2}, {{}, 1}});
    // With q_0 = 1 the product 3 q_0 q_1 turns into 3 q_1 and joins -q_1 to make 2 q_1.
    EXPECT_EQ(TableOf(libvek::EvaluatePolyPartially(p, std::vector<double>{1})), (TermTable{{{1}, 2}, {{4}, 2}, {{}, 1}}));
    // With q_0 = 0 both products disappear, and -q_1 and the constant stay as they were.
    EXPECT_EQ(TableOf(libvek::EvaluatePolyPartially(p, std::vector<double>{0})), (TermTable{{{1}, -1}, {{}, 1}}));
    // q_0 took 2 and 1e-5, both outside its domain.
    EXPECT_EQ(warnings.texts, (std::vector<std::string>{OutOfBounds("q_0", "2"), OutOfBounds("q_0", "1e-05")}));
}

TEST(EvaluatePolyPartially, WarnsAtEveryOccurrence) {
    const auto allocator = MixedAllocator();
    WarningCapture warnings;
    const Poly p = MakePoly(allocator, {{{0}, 1}, {{0, 1}, 2}, {{0, 3}, 4}});
    const Poly result = libvek::EvaluatePolyPartially(p, std::vector<double>{0.5});
    EXPECT_EQ(TableOf(result), (TermTable{{{}, 0.5}, {{1}, 1}, {{3}, 2}}));
    // One warning for each of the three terms that hold q_0. Full evaluation of the same terms
    // would warn once, so the two must not share that bookkeeping.
    EXPECT_EQ(warnings.texts, std::vector<std::string>(3, OutOfBounds("q_0", "0.5")));
    // n_1 · n_1 at 7.5.
    warnings.texts.clear();
    const Poly square = MakePoly(allocator, {{{4, 4}, 1}});
    // The four NaN entries only bring the vector up to id 4. The result is 7.5 * 7.5 = 56.25.
    EXPECT_EQ(TableOf(libvek::EvaluatePolyPartially(square, std::vector<double>{NaN, NaN, NaN, NaN, 7.5})),
              (TermTable{{{}, 56.25}}));
    // The count goes by factor and not by term: the square holds n_1 twice and warns twice.
    EXPECT_EQ(warnings.texts, std::vector<std::string>(2, OutOfBounds("n_1", "7.5")));
}

TEST(EvaluatePolyPartially, EmptyValuesKeepTheStorageForm) {
    const auto allocator = MixedAllocator();
    const Poly form = QuadraticForm(allocator, 7);
    const Poly copy = libvek::EvaluatePolyPartially(form, {});
    // Compares pointers, so it shows that an empty list of values returns the stored form itself
    // and does not rebuild it.
    EXPECT_EQ(copy.sparse_form, form.sparse_form);
    // Three NaN entries give no value either, but the list is not empty, so the polynomial is
    // rebuilt as terms. The terms must match although the storage form is gone.
    const Poly rebuilt = libvek::EvaluatePolyPartially(form, std::vector<double>(3, NaN));
    EXPECT_EQ(rebuilt.sparse_form, nullptr);
    EXPECT_EQ(TableOf(rebuilt), TableOf(form));
    EXPECT_EQ(rebuilt.allocator, allocator);
}

// ---- substitution of values -----------------------------------------------------------------

TEST(SubstituteValues, ReplacesAndMergesTerms) {
    const auto allocator = MixedAllocator();
    WarningCapture warnings;
    // x = q_0, y = q_1.
    EXPECT_EQ(TableOf(libvek::SubstituteValues(MakePoly(allocator, {{{0, 1}, 1}, {{1}, 1}}), {{0, 1.0}})),
              (TermTable{{{1}, 2}}));
    // q_0 = 0 removes the product and leaves the constant 1.
    const Poly constant = libvek::SubstituteValues(MakePoly(allocator, {{{0, 1}, 1}, {{}, 1}}), {{0, 0.0}});
    EXPECT_EQ(TableOf(constant), (TermTable{{{}, 1}}));
    EXPECT_EQ(constant.allocator, allocator);
    // The table also names q_1, which the polynomial does not contain. Such an entry has no
    // effect.
    const Poly gone = libvek::SubstituteValues(MakePoly(allocator, {{{0}, 1}}), {{0, 0.0}, {1, 1.0}});
    EXPECT_EQ(TableOf(gone), TermTable{});
    // Even a result without terms keeps the allocator of its source.
    EXPECT_EQ(gone.allocator, allocator);
    EXPECT_TRUE(warnings.texts.empty());
}

TEST(SubstituteValues, EmptyTableCopies) {
    const auto allocator = MixedAllocator();
    const Poly form = QuadraticForm(allocator, 7);
    const Poly copy = libvek::SubstituteValues(form, {});
    // Equal pointers mean that the stored form is shared and not copied entry by entry.
    EXPECT_EQ(copy.sparse_form, form.sparse_form);
    const Poly map = MakePoly(allocator, {{{0}, 2}});
    EXPECT_EQ(TableOf(libvek::SubstituteValues(map, {})), TableOf(map));
}

TEST(SubstituteValues, WarnsAtEveryUseOfAnOutOfDomainValue) {
    const auto allocator = MixedAllocator();
    WarningCapture warnings;
    // The value 2 is outside q_0's domain but is still substituted: 3 * 2 = 6.
    EXPECT_EQ(TableOf(libvek::SubstituteValues(MakePoly(allocator, {{{0}, 3}}), {{0, 2.0}})), (TermTable{{{}, 6}}));
    EXPECT_EQ(warnings.texts, std::vector<std::string>{OutOfBounds("q_0", "2")});
    warnings.texts.clear();
    (void)libvek::SubstituteValues(MakePoly(allocator, {{{0}, 1}, {{0, 1}, 1}}), {{0, 2.0}});
    // q_0 stands in two terms, so its value is used, and warned about, twice.
    EXPECT_EQ(warnings.texts.size(), 2u);

    struct BoundCase {
        IndexType id;
        double value;
        bool warns;
    };
    // n_0 in [2, 5], x_0 unbounded real, q_0 binary.
    for (const auto& [id, value, warns] : std::vector<BoundCase>{
             {3, 5, false}, {3, 5.5, true}, {3, 6, true}, {3, 1, true}, {5, NaN, false}, {0, NaN, true}}) {
        // Clearing at the start of a round and not at its end leaves the last round's warning in
        // place. The check after the loop relies on that, and on {0, NaN} being the last case.
        warnings.texts.clear();
        (void)libvek::SubstituteValues(MakePoly(allocator, {{{id}, 1}}), {{id, value}});
        EXPECT_EQ(warnings.texts.size(), warns ? 1u : 0u) << id << " " << value;
    }
    EXPECT_EQ(warnings.texts, std::vector<std::string>{OutOfBounds("q_0", "nan")});
}

// ---- substitution of polynomials ------------------------------------------------------------

TEST(Substitute, SquareOfAReplacementFollowsTheVariableType) {
    // x = n_1 (Integer); y is q_1 (Binary), s_0 (Ising) or n_0 (Integer).
    const auto allocator = MixedAllocator();
    // Each replacement is y + 1, so the square expands to y^2 + 2 y + 1 before the rules of y's
    // type apply.
    const Poly square = MakePoly(allocator, {{{4, 4}, 1}});
    struct Case {
        IndexType y;
        TermTable expected;
    };
    // Integer keeps y^2. For Binary y^2 is y, which gives 3 y + 1. For Ising y^2 is 1, which gives
    // 2 y + 2.
    for (const auto& [y, expected] : std::vector<Case>{{3, {{{3, 3}, 1}, {{3}, 2}, {{}, 1}}},
                                                       {1, {{{1}, 3}, {{}, 1}}},
                                                       {2, {{{2}, 2}, {{}, 2}}}}) {
        const PolyTable table{{4, MakePoly(allocator, {{{y}, 1}, {{}, 1}})}};
        EXPECT_EQ(TableOf(libvek::Substitute(square, table)), expected) << y;
    }
}

TEST(Substitute, ZeroReplacementRemovesTheTerm) {
    const auto allocator = MixedAllocator();
    // w = q_0, x = q_1, y·z = n_0 n_1.
    const PolyTable table{{1, MakePoly(allocator, {{{3, 4}, 1}})}, {0, Poly()}};
    // q_0 is replaced by the zero polynomial, which removes the product q_0 q_1 whatever q_1
    // becomes. The term 2 q_1 turns into 2 n_0 n_1.
    const Poly result = libvek::Substitute(MakePoly(allocator, {{{0, 1}, 1}, {{1}, 2}}), table);
    EXPECT_EQ(TableOf(result), (TermTable{{{3, 4}, 2}}));
    EXPECT_EQ(result.allocator, allocator);
    const Poly nothing_left = libvek::Substitute(MakePoly(allocator, {{{0, 1}, 1}}), table);
    // With its only term gone the result is empty; no term with coefficient 0 is kept.
    EXPECT_EQ(TableOf(nothing_left), TermTable{});
}

TEST(Substitute, NumbersAsConstantPolynomialsAreNotChecked) {
    const auto allocator = MixedAllocator();
    WarningCapture warnings;
    // The constant 5 has no allocator, and this must not count as a different one. It also lies
    // outside the domain of the binary q_0, which would warn if it came through SubstituteValues.
    const PolyTable table{{0, MakePoly(nullptr, {{{}, 5}})}, {1, MakePoly(allocator, {{{3}, 1}})}};
    EXPECT_EQ(TableOf(libvek::Substitute(MakePoly(allocator, {{{0, 1}, 1}}), table)), (TermTable{{{3}, 5}}));
    EXPECT_TRUE(warnings.texts.empty());
}

TEST(Substitute, EmptyTableCopies) {
    const auto allocator = MixedAllocator();
    const Poly form = QuadraticForm(allocator, 7);
    // As with values, an empty table hands back the same stored form.
    EXPECT_EQ(libvek::Substitute(form, {}).sparse_form, form.sparse_form);
}

TEST(Substitute, RefusesOtherAllocators) {
    const auto allocator = MixedAllocator();
    // Holds the same variables as the first allocator but is a separate object. Allocators are
    // told apart by identity and not by content.
    const auto other = MixedAllocator();
    const Poly p = MakePoly(allocator, {{{0, 1}, 1}, {{2}, 1}});
    const std::string message = "arithmetic operation between polynomials with different variable allocator is invalid";
    // Runs a call that must throw std::invalid_argument with exactly this message. ADD_FAILURE
    // records the failure and goes on, so the later calls are still tried.
    auto expect_refused = [&](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), message);
        }
    };
    // A replacement of another allocator for a variable the polynomial holds.
    expect_refused([&] { (void)libvek::Substitute(p, {{1, MakePoly(other, {{{0}, 1}})}}); });
    // A result allocator other than the polynomial's, even for variables that stay.
    expect_refused([&] { (void)libvek::Substitute(p, {{1, MakePoly(other, {{{0}, 1}})}}, other); });
    // A replacement for a variable that does not occur is never compared.
    EXPECT_EQ(TableOf(libvek::Substitute(p, {{5, MakePoly(other, {{{0}, 1}})}})), TableOf(p));
}

// The naive expansion: each term is the product of its factors, multiplied term by term; the ids
// of a product are reduced by counting powers (Binary: at most 1, Ising: modulo 2).
TermTable NaiveSubstitute(const Poly& p, const PolyTable& table, const VariableAllocator& allocator) {
    // Brings a list of ids to one fixed form, so that equal products share a key. The map sorts
    // the ids and counts them: a Binary id found twice is kept once, and an Ising id found twice
    // disappears.
    auto reduce = [&](const std::vector<IndexType>& ids) {
        std::map<IndexType, int> powers;
        for (const IndexType id : ids) ++powers[id];
        std::vector<IndexType> out;
        for (auto [id, power] : powers) {
            const VariableType type = allocator.records[id].type;
            if (type == VariableType::Binary) power = std::min(power, 1);
            if (type == VariableType::Ising) power %= 2;
            // Writes the id as many times as its power, so an Integer square comes out as the id
            // twice and a power of 0 adds nothing.
            out.insert(out.end(), power, id);
        }
        return out;
    };
    TermTable sum;
    p.ForEachTerm([&](const Symbols& ids, double c) {
        // Starts from the empty product carrying the term's coefficient. A constant term has no
        // ids, skips the loop below and passes through unchanged.
        TermTable product{{{}, c}};
        for (const IndexType id : ids) {
            const auto found = table.find(id);
            // A variable without a replacement acts as the polynomial 1 * itself. A zero
            // replacement has an empty table, which leaves the next product empty and so removes
            // the term.
            const TermTable factor = found != table.end() ? TableOf(found->second) : TermTable{{{id}, 1.0}};
            TermTable next;
            for (const auto& [a, x] : product) {
                for (const auto& [b, y] : factor) {
                    std::vector<IndexType> ids_ab = a;
                    ids_ab.insert(ids_ab.end(), b.begin(), b.end());
                    // Different pairs can reduce to the same ids, so the products are added up and
                    // not assigned.
                    next[reduce(ids_ab)] += x * y;
                }
            }
            product = std::move(next);
        }
        for (const auto& [key, x] : product) sum[key] += x;
    });
    // Follows the library's zero rule. Without it, terms that cancel would stay as keys with the
    // value 0, and the comparison with the library's result would fail.
    std::erase_if(sum, [](const auto& entry) { return std::fabs(entry.second) <= 1e-10; });
    return sum;
}

TEST(SubstituteRandom, MatchesTheNaiveExpansion) {
    const auto allocator = RandomAllocator();
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        const Poly p = RandomPoly(allocator, rng, 8);
        PolyTable table;
        // The same id may be drawn twice, and the later polynomial then overwrites the earlier, so
        // the table holds between zero and three replacements. A drawn polynomial may also be
        // empty, which covers replacement by zero.
        for (int k = int(rng() % 4); k > 0; --k) table[IndexType(rng() % allocator->VariableCount())] = RandomPoly(allocator, rng, 4);
        const Poly result = libvek::Substitute(p, table);
        EXPECT_EQ(TableOf(result), table.empty() ? TableOf(p) : NaiveSubstitute(p, table, *allocator));
        // At values inside every domain, substitution and evaluation commute.
        std::vector<double> values = RandomValues(*allocator, rng);
        std::vector<double> replaced = values;
        // Each replacement is evaluated at the original values and not at those already replaced,
        // because the substitutions happen all at once: a replacement may itself mention a
        // replaced variable.
        for (const auto& [id, q] : table) replaced[id] = libvek::EvaluatePoly(q, values, std::nullopt);
        // A replaced value may fall outside its variable's domain, for instance 3 for a Binary
        // one. The naive sum takes it as it is.
        EXPECT_EQ(libvek::EvaluatePoly(result, values, std::nullopt), NaiveEvaluate(p, replaced));
    }
}

TEST(SubstituteRandom, LargeExpansionsThroughTheBuilder) {
    // 120 binary variables: a quadratic polynomial of 300 terms, 10 variables replaced by linear
    // polynomials of 40 terms, so that the builder expects thousands of terms.
    auto allocator = std::make_shared<VariableAllocator>();
    for (int i = 0; i < 120; ++i) allocator->AddVariable(VariableType::Binary, -Inf, Inf);
    std::mt19937 rng(5);
    std::uniform_int_distribution<IndexType> id(0, 119);
    std::uniform_int_distribution<int> coefficient(-4, 4);
    for (int round = 0; round < 5; ++round) {
        std::vector<TermEntry> terms;
        for (int t = 0; t < 300; ++t) {
            // If both draws agree, the id goes in once, because the square of a Binary variable is
            // the variable itself.
            const IndexType a = id(rng), b = id(rng);
            terms.push_back({a == b ? std::vector<IndexType>{a} : std::vector<IndexType>{a, b}, double(coefficient(rng))});
        }
        const Poly p = MakePoly(allocator, terms);
        PolyTable table;
        for (int k = 0; k < 10; ++k) {
            std::vector<TermEntry> linear;
            for (int t = 0; t < 40; ++t) linear.push_back({{id(rng)}, double(coefficient(rng))});
            // A repeated draw overwrites an earlier replacement, so a round has at most ten. Some
            // of them may be for variables that the polynomial does not contain.
            table[id(rng)] = MakePoly(allocator, linear);
        }
        const Poly result = libvek::Substitute(p, table);
        EXPECT_EQ(TableOf(result), NaiveSubstitute(p, table, *allocator));
        EXPECT_EQ(result.allocator, allocator);
    }
}

TEST(Substitute, SparseSourceGivesTheSameTerms) {
    const auto allocator = MixedAllocator();
    const Poly form = QuadraticForm(allocator, 7);
    const Poly map =
        MakePoly(allocator, {{{0, 3}, 3}, {{0, 4}, 5}, {{3, 3}, 7}, {{3, 4}, 11}, {{0}, 13}, {{3}, 17}, {{}, 19}});
    // n_0 becomes 2 q_1 - 1, whose square is 1 because q_1 is Binary. The term 7 n_0^2 therefore
    // adds just 7, and the constant of the result is 7 - 17 + 19 = 9.
    const PolyTable table{{3, MakePoly(allocator, {{{1}, 2}, {{}, -1}})}};
    EXPECT_EQ(TableOf(libvek::Substitute(form, table)), TableOf(libvek::Substitute(map, table)));
    // Agreement between the two storage forms would not reveal an error common to both, so the
    // result is also set against the naive expansion.
    EXPECT_EQ(TableOf(libvek::Substitute(form, table)), NaiveSubstitute(map, table, *allocator));
    const ValueTable values{{3, 2.0}, {4, -1.0}};
    EXPECT_EQ(TableOf(libvek::SubstituteValues(form, values)), TableOf(libvek::SubstituteValues(map, values)));
}

// ---- the single-variable test ---------------------------------------------------------------

TEST(IsVariable, OneTermOfOneIdWithUnitCoefficient) {
    const auto allocator = MixedAllocator();
    struct Case {
        std::vector<TermEntry> terms;
        bool variable;
    };
    // The coefficient may differ from 1 by the zero tolerance: 5e-11 passes and 2e-10 does not. A
    // single term is not enough either: a constant, a product of two variables and a square are
    // all refused.
    for (const auto& [terms, variable] : std::vector<Case>{{{{{0}, 1}}, true},
                                                           {{{{0}, 1 + 5e-11}}, true},
                                                           {{{{0}, 1 - 5e-11}}, true},
                                                           {{{{0}, 1 + 2e-10}}, false},
                                                           {{{{0}, -1}}, false},
                                                           {{{{0}, 2}}, false},
                                                           {{}, false},
                                                           {{{{}, 1}}, false},
                                                           {{{{0}, 1}, {{}, 1}}, false},
                                                           {{{{0, 1}, 1}}, false},
                                                           {{{{4, 4}, 1}}, false}}) {
        const Poly p = MakePoly(allocator, terms);
        EXPECT_EQ(libvek::IsVariable(p), variable) << fmt::format("{}", terms.size());
        // The accepted cases all use id 0, which is why the expected id is fixed. The others must
        // give an empty optional and not throw, unlike AsVariable below.
        EXPECT_EQ(libvek::VariableId(p), variable ? std::optional<libvek::IndexType>(0) : std::nullopt);
        if (variable) {
            EXPECT_EQ(libvek::AsVariable(p).id, 0u);
            EXPECT_EQ(libvek::AsVariable(p).type, allocator->records[0].type);
        } else {
            // AsVariable reports a polynomial that is not a single variable by throwing, so a
            // normal return is recorded as a failure.
            try {
                (void)libvek::AsVariable(p);
                ADD_FAILURE() << "AsVariable accepted a non-variable";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Not a single variable but a polynomial or constant");
            }
        }
    }
    // A sparse form of one linear entry is a variable too.
    auto form = std::make_shared<libvek::detail::QuadCsr>();
    // The one row belongs to the "no variable" id 7, which makes its entry in column 3 a linear
    // term: 1 * n_0.
    form->no_variable = 7;
    form->row_variables = {7};
    form->row_offsets = {0, 1};
    form->column_variables = {3};
    form->values = {1};
    Poly sparse;
    sparse.allocator = allocator;
    sparse.sparse_form = form;
    EXPECT_TRUE(libvek::IsVariable(sparse));
    // The id must be read from the column, since the row carries only the "no variable" id.
    EXPECT_EQ(libvek::VariableId(sparse), std::optional<libvek::IndexType>(3));
    EXPECT_EQ(libvek::AsVariable(sparse).id, 3u);
    EXPECT_EQ(libvek::AsVariable(sparse).type, allocator->records[3].type);
}

TEST(MakeTermPoly, AppliesTheZeroRule) {
    const auto allocator = MixedAllocator();
    const Poly term = libvek::MakeTermPoly(allocator, {Symbols{3, 4}, 2.5});
    EXPECT_EQ(TableOf(term), (TermTable{{{3, 4}, 2.5}}));
    EXPECT_EQ(term.allocator, allocator);
    // The limit itself counts as zero: a coefficient of exactly 1e-10, with either sign, leaves no
    // term, whereas 2e-10 is kept.
    EXPECT_EQ(libvek::MakeTermPoly(allocator, {Symbols{0}, 1e-10}).size(), 0u);
    EXPECT_EQ(libvek::MakeTermPoly(allocator, {Symbols{0}, -1e-10}).size(), 0u);
    EXPECT_EQ(libvek::MakeTermPoly(allocator, {Symbols{0}, 2e-10}).size(), 1u);
}

}  // namespace
