// The LP and QPLIB writers on what Python cannot build directly: strict relations (their bounds
// moved by 1e-10), and the line writer's breaks at its limits, for single tokens and for whole
// terms.
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "libvek/loader/lp_writer.hpp"
#include "libvek/loader/qplib_writer.hpp"
#include "libvek/model/model.hpp"

namespace {

using libvek::Conditional;
using libvek::Constraint;
using libvek::ConstraintList;
using libvek::Model;
using libvek::Poly;
using libvek::VariableAllocator;
using libvek::VariableType;

// x + 1 < 3 labelled "lt" and x + 1 > 3 unlabelled, over one Real variable x.
Model StrictModel() {
    // Symbol 0 used just below is the variable added here, the first one in this fresh allocator.
    // The polynomials and the model share the allocator through its pointer.
    auto allocator = std::make_shared<VariableAllocator>();
    allocator->AddVariables(VariableType::Real, "x", {});
    Poly x(allocator, libvek::Symbols::One(0));
    // `left` is a separate polynomial, so adding 1 leaves `x` as it is for the objective below.
    Poly left = x;
    left += 1.0;
    ConstraintList constraints;
    // With the constant 1 taken over to the bound, x + 1 < 3 becomes x < 2, and the strict form is
    // written as 2 - 1e-10 = 1.9999999999.
    constraints.push_back(std::make_shared<Constraint>(Conditional(left, Conditional::Kind::LT, 0.0, 3.0),
                                                       std::shared_ptr<const Poly>(), "lt",
                                                       libvek::PenaltyFormulation::Default));
    // The mirrored case: x > 3 - 1 = 2 is written as 2 + 1e-10 = 2.0000000001. The empty label
    // makes the LP writer print the row without a "label:" prefix.
    constraints.push_back(std::make_shared<Constraint>(Conditional(left, Conditional::Kind::GT, 0.0, 3.0),
                                                       std::shared_ptr<const Poly>(), "",
                                                       libvek::PenaltyFormulation::Default));
    return Model(std::make_shared<Poly>(x), constraints);
}

TEST(LpWriter, StrictRelationsMoveTheirBound) {
    const Model model = StrictModel();
    const auto variables = libvek::detail::CollectModelVariables(model);
    std::ostringstream out;
    libvek::detail::WriteLp(model, variables, model.constraints, out);
    // The whole file is compared, so this also pins the layout: x has no bounds and is listed as
    // free, and the headings Binaries and Generals are printed even with nothing under them.
    EXPECT_EQ(out.str(),
              "Minimize\n1 x\nSubject To\nlt: 1 x <= 1.9999999999\n1 x >= 2.0000000001\nBounds\nx free\nBinaries\n"
              "Generals\nEnd\n");
}

TEST(QplibWriter, StrictRelationsMoveTheirBound) {
    const std::string text = libvek::loader::qplib::QplibText(StrictModel());
    // In both blocks the default value comes first, then the count of exceptions, then the
    // exception as row number and value. Rows count from 1: the lower bound belongs to row 2 (GT)
    // and the upper bound to row 1 (LT).
    EXPECT_NE(text.find("# lower bounds\n-2.0e+20\n1\n2 2.0000000001\n\n# upper bounds\n2.0e+20\n1\n1 1.9999999999\n"),
              std::string::npos)
        << text;
}

TEST(LpLineWriter, BreaksBetweenTokens) {
    std::ostringstream out;
    libvek::detail::LpLineWriter writer(out);
    const std::string token(400, 'a');
    writer.Append(token);
    writer.Space();
    writer.Append(token);
    writer.Space();
    writer.Append(token);  // 1202 characters: the first two tokens and their spaces go out
    writer.EndLine();
    // The break falls before the token that does not fit, so the space already written stays at
    // the end of the first line: 400 + 1 + 400 + 1 = 802 characters.
    EXPECT_EQ(out.str(), token + " " + token + " \n" + token + "\n");
}

// After 999 characters the line feed takes the place of the space, so the first line has no
// trailing blank, unlike a line broken by a token.
TEST(LpLineWriter, SpaceAtTheLimitEndsTheLine) {
    std::ostringstream out;
    libvek::detail::LpLineWriter writer(out);
    writer.Append(std::string(999, 'b'));
    writer.Space();
    writer.Append("c");
    writer.EndLine();
    EXPECT_EQ(out.str(), std::string(999, 'b') + "\nc\n");
}

TEST(LpLineWriter, ATokenLongerThanALineStandsAlone) {
    std::ostringstream out;
    libvek::detail::LpLineWriter writer(out);
    writer.Append("x");
    writer.Space();
    writer.Append(std::string(1200, 'd'));
    // No space was asked for before "e", yet it lands on a new line, because the token before it
    // already exceeds the limit. An overlong token is not split.
    writer.Append("e");
    writer.EndLine();
    EXPECT_EQ(out.str(), "x \n" + std::string(1200, 'd') + "\ne\n");
}

// A term written at once breaks its line exactly where its tokens, written one by one, would:
// for every length of the line before it, around the limit and far from it.
TEST(LpLineWriter, ATermBreaksAsItsTokens) {
    struct TermCase {
        std::string_view sign;
        std::string_view number;
        std::string_view name;
        std::optional<std::string_view> second_name;
    };
    // The signs cover a term that opens an expression ("" and "- "), one that continues it (" + "
    // and " - ") and a bare separating space. Two terms have a second name and print as a product.
    const TermCase terms[] = {{"", "2", "x", std::nullopt},
                              {"- ", "0.5", "long_name_of_a_variable", std::nullopt},
                              {" + ", "1.2345678901234567", "x", "y_{12}"},
                              {" - ", "3", "a", "b"},
                              {" ", "0", "z", std::nullopt}};
    for (const TermCase& term : terms) {
        for (std::size_t before = 0; before <= libvek::detail::LpLineWriter::MaxLineLength; ++before) {
            std::ostringstream whole;
            std::ostringstream tokens;
            libvek::detail::LpLineWriter at_once(whole);
            libvek::detail::LpLineWriter one_by_one(tokens);
            const std::string filler(before, 'f');
            at_once.Append(filler);
            one_by_one.Append(filler);
            at_once.AppendTerm(term.sign, term.number, term.name, term.second_name);
            // Blanks of the sign must go through Space(), because at the limit a space turns into
            // a line break; appended as part of a token it would not.
            for (char c : term.sign) {
                if (c == ' ') {
                    one_by_one.Space();
                } else {
                    one_by_one.Append(std::string(1, c));
                }
            }
            one_by_one.Append(term.number);
            one_by_one.Space();
            one_by_one.Append(term.name);
            if (term.second_name) {
                one_by_one.Space();
                one_by_one.Append("*");
                one_by_one.Space();
                one_by_one.Append(*term.second_name);
            }
            at_once.EndLine();
            one_by_one.EndLine();
            // The assertion stops at the first difference, and the message gives the filler length
            // and the name needed to reproduce it.
            ASSERT_EQ(whole.str(), tokens.str()) << before << " " << term.name;
        }
    }
}

}  // namespace
