// Text forms of Poly: term order, signs, coefficients, powers, names, truncation, precision,
// the repr and LaTeX forms, format-spec errors and independence from the storage form.
#include "libvek/poly/poly_format.hpp"

#include <cmath>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/settings.hpp"
#include "../poly_test_support.hpp"

namespace {

using poly_test::MakePoly;
using poly_test::TermEntry;

using libvek::IndexType;
using libvek::Poly;
using libvek::Symbols;
using libvek::VariableAllocator;
using libvek::VariableType;

using poly_test::Inf;



// Restores the process-wide print options after a test changes them.
class PrintOptionsGuard {
public:
    // Copies the whole record, so a test may change several options and still leave none behind,
    // even when a failed assertion ends it early. Create the guard before the first assignment.
    PrintOptionsGuard() : saved_(libvek::PrintOptions) {}
    ~PrintOptionsGuard() { libvek::PrintOptions = saved_; }

private:
    libvek::PrintOptionsRecord saved_;
};

// q_0, q_1, q_2 binary (ids 0-2), n_0, n_1 integer (ids 3, 4).
std::shared_ptr<VariableAllocator> SmallAllocator() {
    // Ids follow the order of insertion, while the numbers in the names restart for each type: id
    // 3 is n_0, not n_3. The tables below depend on this order.
    auto allocator = std::make_shared<VariableAllocator>();
    for (int i = 0; i < 3; ++i) allocator->AddVariable(VariableType::Binary, -Inf, Inf);
    for (int i = 0; i < 2; ++i) allocator->AddVariable(VariableType::Integer, -Inf, Inf);
    return allocator;
}

struct TextCase {
    std::vector<TermEntry> terms;
    std::string plain;
};

class PlainText : public testing::TestWithParam<TextCase> {};

TEST_P(PlainText, MatchesTable) {
    const auto allocator = SmallAllocator();
    EXPECT_EQ(fmt::format("{}", MakePoly(allocator, GetParam().terms)), GetParam().plain);
}

// A leading minus is set off by a space before a variable term ("- 3 q_0") but not when the
// constant stands alone ("-3"). A coefficient very close to one is left out: 1.00000000001 prints
// as q_0, whereas 1.0000000002 is written in full. The sign is handled apart from this, so
// -0.99999999999 gives "- q_0".
INSTANTIATE_TEST_SUITE_P(
    Table, PlainText,
    testing::Values(
        TextCase{{}, "0"}, TextCase{{{{}, -2.5}}, "-2.5"}, TextCase{{{{}, -3}}, "-3"}, TextCase{{{{}, 3}}, "3"},
        TextCase{{{{}, 1.0 / 3}}, "0.333333333333333"}, TextCase{{{{}, 1e-7}}, "1e-07"},
        TextCase{{{{}, 1e20}}, "1e+20"},
        TextCase{{{{}, 3}, {{2}, -1}, {{0, 1}, 2}}, "2 q_0 q_1 - q_2 + 3"},
        TextCase{{{{1}, 1}, {{0, 2}, 1}, {{0}, 1}}, "q_0 q_2 + q_0 + q_1"},
        TextCase{{{{}, 1}, {{0}, -1}}, "- q_0 + 1"}, TextCase{{{{}, -0.5}, {{1}, -2}}, "- 2 q_1 - 0.5"},
        TextCase{{{{0}, -3}}, "- 3 q_0"}, TextCase{{{{0}, 3}}, "3 q_0"},
        TextCase{{{{0}, 1.00000000001}}, "q_0"}, TextCase{{{{0}, -0.99999999999}}, "- q_0"},
        TextCase{{{{0}, 1.0000000002}}, "1.0000000002 q_0"}, TextCase{{{{0}, 0.9999999998}}, "0.9999999998 q_0"},
        TextCase{{{{3, 3}, 1}}, "n_0^2"},
        TextCase{{{{3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, 1}}, "n_0^10"},
        TextCase{{{{0, 3, 3, 4, 4, 4}, -0.25}}, "- 0.25 q_0 n_0^2 n_1^3"},
        // Degree first, then ids position by position; the constant last.
        TextCase{{{{}, 7}, {{4}, 1}, {{0}, 1}, {{1, 2}, 1}, {{0, 3}, 1}, {{3, 3, 4}, 1}},
                 "n_0^2 n_1 + q_0 n_0 + q_1 q_2 + q_0 + n_1 + 7"},
        TextCase{{{{1}, -2}, {{0}, -2}}, "- 2 q_0 - 2 q_1"},
        TextCase{{{{0}, 2.5}, {{}, -1e-7}}, "2.5 q_0 - 1e-07"}));

TEST(PolyText, ReprWrapsThePlainForm) {
    const auto allocator = SmallAllocator();
    EXPECT_EQ(fmt::format("{:r}", MakePoly(allocator, {{{0, 1}, 2}, {{2}, -1}, {{}, 3}})),
              "Poly(2 q_0 q_1 - q_2 + 3)");
    EXPECT_EQ(fmt::format("{:r}", Poly()), "Poly(0)");
    // A constant needs no variable names, so it can be printed without an allocator.
    EXPECT_EQ(fmt::format("{:r}", MakePoly(nullptr, {{{}, -3}})), "Poly(-3)");
}

TEST(PolyText, LatexWritesNamesPowersAndNumbersAsPlain) {
    const auto allocator = SmallAllocator();
    EXPECT_EQ(fmt::format("{:l}", Poly()), "0");
    // The ten repeated ids become one power, and the exponent 10 is written without braces, just
    // as in the plain form.
    EXPECT_EQ(fmt::format("{:l}", MakePoly(allocator, {{{3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, -1}, {{0}, 0.5}})),
              "- n_0^10 + 0.5 q_0");
    // The l form adds no dollar signs of its own; the caller supplies the math delimiters around
    // it.
    EXPECT_EQ(fmt::format("$\\displaystyle {:l}$", MakePoly(allocator, {{{0, 1}, 2}, {{}, 3}})),
              "$\\displaystyle 2 q_0 q_1 + 3$");
}

TEST(PolyText, BadFormatSpecsAreRefused) {
    const Poly p = MakePoly(nullptr, {{{}, 2}});
    // Only a single lower-case r or l, or nothing, is a valid spec. Combinations, trailing
    // characters, widths, precisions and capitals must all end in the same error.
    for (const char* spec : {"{:x}", "{:rl}", "{:r }", "{:l0}", "{:.3}", "{: }", "{:R}", "{:L}"}) {
        try {
            (void)fmt::format(fmt::runtime(spec), p);
            // A non-fatal failure, so the remaining specs are still tried; the spec is passed at
            // run time because the loop variable cannot be checked during compilation.
            ADD_FAILURE() << spec << " was accepted";
        } catch (const fmt::format_error& error) {
            EXPECT_STREQ(error.what(), "invalid format") << spec;
        }
    }
}

TEST(PolyText, TermsAreOrderedByIdNotByName) {
    auto allocator = std::make_shared<VariableAllocator>();
    const std::vector<std::string> names{"e", "d", "c", "y", "b", "x"};
    for (const auto& name : names) allocator->AddVariables(VariableType::Binary, name, {});
    // Id 3 is y and id 5 is x, so sorting by name would have given "x + y". The empty shape used
    // above yields one variable with the bare name.
    EXPECT_EQ(fmt::format("{}", MakePoly(allocator, {{{5}, 1}, {{3}, 1}})), "y + x");
}

TEST(PolyText, NamesComeFromTheAllocator) {
    auto allocator = std::make_shared<VariableAllocator>();
    allocator->AddVariables(VariableType::Binary, "x", {2, 3});
    allocator->AddVariables(VariableType::Integer, "y", {12});
    for (int i = 0; i < 11; ++i) allocator->AddVariable(VariableType::Binary, -Inf, Inf);
    // Ids so far: x takes 0 to 5 row by row, y takes 6 to 17, and the eleven default-named
    // variables take 18 to 28 as q_0 to q_{10}. NewVariable adds id 29 without a name. Id 5 is
    // thus x_{1,2} and id 17 is y_{11}; an index of several digits or parts gets braces.
    const IndexType unnamed = allocator->NewVariable(VariableType::Binary);
    EXPECT_EQ(fmt::format("{}", MakePoly(allocator, {{{1, 5}, 1}, {{6, 17}, 1}})), "x_{0,1} x_{1,2} + y_0 y_{11}");
    EXPECT_EQ(fmt::format("{}", MakePoly(allocator, {{{27}, 1}, {{28}, 1}})), "q_9 + q_{10}");
    // A variable without a name leaves only its separators.
    EXPECT_EQ(fmt::format("{}", MakePoly(allocator, {{{0, unnamed}, 2}, {{unnamed}, 1}})), "2 x_{0,0}  + ");
}

TEST(PolyText, TextDoesNotDependOnTheStorageForm) {
    const auto allocator = SmallAllocator();
    // 2 q_0 q_1 + 4 q_1 q_2 - q_2 + q_0 + 3 as a sparse form over 5 variables.
    auto form = std::make_shared<libvek::detail::QuadCsr>();
    // The variable count 5 marks an empty slot. As a row it holds the linear terms, and as row and
    // column together it holds the constant.
    form->no_variable = 5;
    form->row_variables = {0, 1, 5};
    // Entries offsets[r] up to, but not including, offsets[r + 1] belong to row r, so there is one
    // offset more than there are rows. Row 0 has entry 0 (q_0 q_1), row 1 has entry 1 (q_1 q_2),
    // and the last row has entries 2 to 4: q_0, q_2 and the constant.
    form->row_offsets = {0, 1, 2, 5};
    form->column_variables = {1, 2, 0, 2, 5};
    form->values = {2, 4, 1, -1, 3};
    Poly sparse;
    sparse.allocator = allocator;
    sparse.sparse_form = form;
    // The same terms are listed in a different order, so equal text also shows that insertion
    // order has no effect.
    const Poly map = MakePoly(allocator, {{{}, 3}, {{0}, 1}, {{2}, -1}, {{1, 2}, 4}, {{0, 1}, 2}});
    EXPECT_EQ(fmt::format("{}", sparse), "2 q_0 q_1 + 4 q_1 q_2 + q_0 - q_2 + 3");
    EXPECT_EQ(fmt::format("{}", map), fmt::format("{}", sparse));
    EXPECT_EQ(fmt::format("{:r}", map), fmt::format("{:r}", sparse));
    EXPECT_EQ(libvek::detail::SortedTerms(sparse).size(), 5u);
}

// n binary variables and the sum of all of them with coefficient k + 1 for the k-th, plus the
// text of each term in print order.
struct LongSum {
    Poly poly;
    std::vector<std::string> texts;
};

LongSum MakeLongSum(std::size_t n) {
    auto allocator = std::make_shared<VariableAllocator>();
    LongSum sum;
    std::vector<TermEntry> terms;
    for (std::size_t k = 0; k < n; ++k) {
        allocator->AddVariable(VariableType::Binary, -Inf, Inf);
        // Stored in reverse so that the printer has to sort.
        terms.insert(terms.begin(), TermEntry{{IndexType(k)}, double(k + 1)});
        // The first coefficient is 1, which the printer leaves out, hence the bare name. All
        // coefficients are positive, so the texts carry no sign and can be joined with plus signs.
        sum.texts.push_back(k == 0 ? "q_0" : fmt::format("{} {}", k + 1, allocator->GetName(IndexType(k))));
    }
    sum.poly = MakePoly(allocator, terms);
    return sum;
}

// Joins the half-open range from first to last. A range that starts at 0 opens without a
// separator; a later one opens with " + " so that it can follow the ellipsis directly. For
// example, 3 to 5 gives " + 4 q_3 + 5 q_4".
std::string Joined(const std::vector<std::string>& texts, std::size_t first, std::size_t last) {
    std::string out;
    for (std::size_t k = first; k < last; ++k) out += (out.empty() && first == 0 ? "" : " + ") + texts[k];
    return out;
}

struct TruncationCase {
    std::uint32_t threshold;
    std::size_t terms;
    std::size_t shown_each_side;  // 0: all terms shown
};

class Truncation : public testing::TestWithParam<TruncationCase> {};

TEST_P(Truncation, ShowsFirstAndLastTerms) {
    const auto [threshold, n, edge] = GetParam();
    PrintOptionsGuard guard;
    libvek::PrintOptions.poly_threshold = threshold;
    const LongSum sum = MakeLongSum(n);
    const std::string expected = edge == 0 ? Joined(sum.texts, 0, n)
                                           : Joined(sum.texts, 0, edge) + " + ..." + Joined(sum.texts, n - edge, n);
    EXPECT_EQ(fmt::format("{}", sum.poly), expected);
    EXPECT_EQ(fmt::format("{:r}", sum.poly), "Poly(" + expected + ")");
    // The LaTeX form keeps its own threshold (10 by default).
    libvek::PrintOptions.full_print = true;
    // full_print overrides both thresholds. The row with 1001 terms would otherwise be cut in the
    // plain form and in the LaTeX form alike.
    EXPECT_EQ(fmt::format("{}", sum.poly), Joined(sum.texts, 0, n));
    EXPECT_EQ(fmt::format("{:l}", sum.poly), Joined(sum.texts, 0, n));
}

// Each side shows half the threshold, rounded down but at least one term: 5 gives 2, and 0 gives
// 1. Two terms are shown in full even with threshold 0, since one on each side already covers
// them; cutting starts at the third.
INSTANTIATE_TEST_SUITE_P(Table, Truncation,
                         testing::Values(TruncationCase{4, 5, 2}, TruncationCase{4, 4, 0}, TruncationCase{0, 3, 1},
                                         TruncationCase{1, 3, 1}, TruncationCase{0, 2, 0}, TruncationCase{1, 2, 0},
                                         TruncationCase{0, 1, 0}, TruncationCase{5, 6, 2}, TruncationCase{5, 5, 0},
                                         TruncationCase{2, 3, 1}, TruncationCase{3, 4, 1},
                                         TruncationCase{1000, 1000, 0}, TruncationCase{1000, 1001, 500}));

TEST(PolyText, LatexThresholdAndEllipsis) {
    PrintOptionsGuard guard;
    const LongSum eleven = MakeLongSum(11);
    // Eleven terms exceed the LaTeX threshold of 10, so five are kept on each side and only the
    // one at index 5 is dropped. Ten terms, tested below, just fit.
    EXPECT_EQ(fmt::format("{:l}", eleven.poly),
              Joined(eleven.texts, 0, 5) + " + \\cdots" + Joined(eleven.texts, 6, 11));
    EXPECT_EQ(fmt::format("{}", eleven.poly), Joined(eleven.texts, 0, 11));
    const LongSum ten = MakeLongSum(10);
    EXPECT_EQ(fmt::format("{:l}", ten.poly), Joined(ten.texts, 0, 10));
    // Different values for the two options show that each form reads its own; both still come down
    // to one term per side.
    libvek::PrintOptions.poly_latex_threshold = 2;
    libvek::PrintOptions.poly_threshold = 0;
    EXPECT_EQ(fmt::format("{:l}", ten.poly), "q_0 + \\cdots + 10 q_9");
    EXPECT_EQ(fmt::format("{}", ten.poly), "q_0 + ... + 10 q_9");
}

TEST(PolyText, NegativeTermAfterTheEllipsis) {
    PrintOptionsGuard guard;
    libvek::PrintOptions.poly_threshold = 2;
    const auto allocator = SmallAllocator();
    // The sign of the term after the ellipsis replaces the plus. MakeLongSum has positive
    // coefficients only and cannot reach this case.
    EXPECT_EQ(fmt::format("{}", MakePoly(allocator, {{{0}, -1}, {{1}, 2}, {{2}, -3}})), "- q_0 + ... - 3 q_2");
}

struct PrecisionCase {
    std::uint32_t precision;
    double value;
    std::string text;
};

class Precision : public testing::TestWithParam<PrecisionCase> {};

TEST_P(Precision, AppliesToEveryCoefficient) {
    const auto [precision, value, text] = GetParam();
    PrintOptionsGuard guard;
    libvek::PrintOptions.precision = precision;
    const auto allocator = SmallAllocator();
    EXPECT_EQ(fmt::format("{}", MakePoly(nullptr, {{{}, value}})), text);
    // The expected text puts a fixed plus before the constant and always writes the coefficient,
    // so table values must be positive and must not print as 1.
    EXPECT_EQ(fmt::format("{}", MakePoly(allocator, {{{0}, value}, {{}, value}})),
              fmt::format("{} q_0 + {}", text, text));
}

// Precision counts significant digits, not decimals, and 0 acts like 1: 37 becomes 4e+01. The tie
// 2.5 rounds to the even digit 2. Exponent form starts when the digits before the point outnumber
// the precision, so 100000 needs 6. The largest settings do not fit a signed 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Table, Precision,
    testing::Values(PrecisionCase{15, 2.5, "2.5"}, PrecisionCase{15, 1.0 / 3, "0.333333333333333"},
                    PrecisionCase{3, 1.0 / 3, "0.333"}, PrecisionCase{3, 1234.5, "1.23e+03"},
                    PrecisionCase{3, 0.0001234, "0.000123"}, PrecisionCase{3, 0.00001234, "1.23e-05"},
                    PrecisionCase{1, 2.5, "2"}, PrecisionCase{0, 2.5, "2"}, PrecisionCase{0, 37.0, "4e+01"},
                    PrecisionCase{17, 0.1, "0.10000000000000001"}, PrecisionCase{5, 100000.0, "1e+05"},
                    PrecisionCase{6, 100000.0, "100000"},
                    // Settings far beyond a double's digits write its exact decimal expansion.
                    PrecisionCase{4000000000u, 0.5, "0.5"}, PrecisionCase{4000000000u, 1e20, "100000000000000000000"},
                    PrecisionCase{2147483648u, 0.1, "0.1000000000000000055511151231257827021181583404541015625"}));

TEST(PolyText, StreamInsertionPadsTheWholeText) {
    const auto allocator = SmallAllocator();
    std::ostringstream out;
    // The text "q_0 + 1" has 7 characters, so 5 fill characters come first. Writing it to the
    // stream in pieces would spend the width on the first piece alone.
    out << std::setw(12) << std::setfill('*') << MakePoly(allocator, {{{0}, 1}, {{}, 1}});
    EXPECT_EQ(out.str(), "*****q_0 + 1");
}

TEST(PolyText, NonFiniteCoefficients) {
    const auto allocator = SmallAllocator();
    EXPECT_EQ(fmt::format("{}", MakePoly(allocator, {{{}, NAN}})), "nan");
    // The sign is split off an infinite coefficient as from a finite one, leaving "inf" as the
    // magnitude.
    EXPECT_EQ(fmt::format("{}", MakePoly(allocator, {{{0}, -Inf}, {{1}, Inf}})), "- inf q_0 + inf q_1");
}

}  // namespace
