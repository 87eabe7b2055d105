// The LP parser: expression trees (coefficient forms, signs, products, quotients, powers,
// brackets and their depth limit), the sections of a file, the forms of bound lines and the
// messages of the failures that leave the parser.
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libvek/loader/lp_parser.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace {

namespace lp = libvek::loader::lp;

// Runs LP text through the token list, the token stream and the parser, and compares the result
// with what the text means. Expression trees are printed by `Show` and `ShowChildren`, which call
// each other, hence this declaration ahead of both. `ObjectiveOf` wraps an expression in a minimal
// file and returns either the printed tree or the error as a string, so accepted and rejected
// inputs share a table. Other tests take the parsed file or the error from `ParseText` and look at
// its fields and spans. Names and spans are views into the source text, which has to outlive the
// parsed result.
std::string Show(const lp::Expr& expression);

// Nodes with a list of children print as name(child, child, ...), recursing through `Show`. The
// order of the children is kept, so a test notices operands that are swapped or regrouped.
std::string ShowChildren(std::string_view name, const std::vector<lp::Expr>& children) {
    std::string out(name);
    out += '(';
    for (std::size_t k = 0; k < children.size(); ++k) {
        if (k != 0) out += ", ";
        out += Show(children[k]);
    }
    return out + ')';
}

// Sum(a, b), Product(...), Negate(x), Reciprocal(x), Power(...), the variable's name, the number.
std::string Show(const lp::Expr& expression) {
    // One overload for each kind of node. std::visit needs a match for every alternative, so a new
    // kind of node must get its own overload here before the tests compile.
    struct Printer {
        std::string operator()(const lp::Sum& e) const { return ShowChildren("Sum", e.children); }
        std::string operator()(const lp::Product& e) const { return ShowChildren("Product", e.children); }
        std::string operator()(const lp::Negate& e) const { return "Negate(" + Show(*e.child) + ")"; }
        std::string operator()(const lp::Reciprocal& e) const { return "Reciprocal(" + Show(*e.child) + ")"; }
        std::string operator()(const lp::Power& e) const { return ShowChildren("Power", e.children); }
        std::string operator()(const lp::Variable& e) const { return std::string(e.name); }
        std::string operator()(const lp::Number& e) const { return libvek::ShortestDoubleText(e.value); }
        // A term is expanded to the ordinary nodes it stands for before printing. The expected
        // trees therefore do not depend on whether the parser stored "3 x1" as a compact term or
        // as Product(3, x1).
        std::string operator()(const lp::Term& e) const { return Show(lp::ExpandTerm(e)); }
    };
    return std::visit(Printer{}, expression.node);
}

// The token list and the stream end with this call, while the result goes on pointing into `text`.
// Callers pass a literal or a string that they keep until they are done with the result.
lp::Parsed<lp::LpFile> ParseText(std::string_view text) {
    const lp::TokenList tokens(text);
    lp::TokenStream stream(tokens);
    return lp::Parse(stream);
}

// `text` is a named local because the parsed names point into it; the tree is turned into a string
// of its own before `text` is destroyed.
std::string ObjectiveOf(std::string_view expression) {
    const std::string text = fmt::format("minimize\n{}\n", expression);
    auto parsed = ParseText(text);
    if (!parsed.ok()) return "error: " + parsed.error().message;
    return Show(parsed.value().objective.expression);
}

// `tree` holds the printed tree or, for rejected input, "error: " followed by the parser's
// message.
struct ExpressionCase {
    std::string_view text;
    std::string_view tree;

    // Test names show the input.
    friend void PrintTo(const ExpressionCase& c, std::ostream* out) { *out << ::testing::PrintToString(std::string(c.text)); }
};

class ExpressionTable : public testing::TestWithParam<ExpressionCase> {};

TEST_P(ExpressionTable, Tree) { EXPECT_EQ(ObjectiveOf(GetParam().text), GetParam().tree); }

// The cases fix how operators group. A coefficient binds before a product, so 2 x * y is
// Product(Product(2, x), y). A quotient becomes a product with reciprocals, and a chain of powers
// stays one flat node: x ^ 2 ^ 3 is Power(x, 2, 3). A detached minus merges into a coefficient (-
// 3 x gives -3) but wraps a lone number (- 3 gives Negate(3)). Labels and brackets leave no node
// behind.
INSTANTIATE_TEST_SUITE_P(
    Lp, ExpressionTable,
    testing::Values(
        ExpressionCase{"obj: 3 x1 + 2 x2 - x3", "Sum(Product(3, x1), Product(2, x2), Negate(x3))"},
        ExpressionCase{"[ x ^ 2 + 2 x * y ] / 2", "Product(Sum(Power(x, 2), Product(Product(2, x), y)), Reciprocal(2))"},
        ExpressionCase{"2 ^ 3", "Power(2, 3)"}, ExpressionCase{"2 * x", "Product(2, x)"},
        ExpressionCase{"- x", "Negate(x)"}, ExpressionCase{"+ x", "x"}, ExpressionCase{"- 3 x", "Product(-3, x)"},
        ExpressionCase{"- 3", "Negate(3)"}, ExpressionCase{"x ^ 2 ^ 3", "Power(x, 2, 3)"},
        ExpressionCase{"x - 2 y", "Sum(x, Negate(Product(2, y)))"},
        ExpressionCase{"x / y / 2", "Product(x, Reciprocal(y), Reciprocal(2))"},
        ExpressionCase{"3 [ x + y ] ^ 2", "Product(3, Power(Sum(x, y), 2))"},
        ExpressionCase{"[[[x]]]", "x"},
        // A number with its own minus sign continues a sum as a subtraction, also before a power
        // and inside brackets; it stays a signed coefficient where it starts the sum.
        ExpressionCase{"x -2 y", "Sum(x, Negate(Product(2, y)))"},
        ExpressionCase{"x -2 ^ 2 -inf", "Sum(x, Negate(Power(2, 2)), Negate(inf))"},
        ExpressionCase{"-2 y -3 x * z", "Sum(Product(-2, y), Negate(Product(Product(3, x), z)))"},
        ExpressionCase{"[ x -2 x * y ] / 2", "Product(Sum(x, Negate(Product(Product(2, x), y))), Reciprocal(2))"},
        ExpressionCase{"x * -2 y", "Product(x, Product(-2, y))"},
        ExpressionCase{"[ x * y ] / 2 -3", "Sum(Product(Product(x, y), Reciprocal(2)), Negate(3))"},
        ExpressionCase{"2 -3", "Sum(2, Negate(3))"}, ExpressionCase{"2 3", "Product(2, 3)"},
        // Before "^" the sign of such a number negates the power wherever the number stands, as
        // "- 2 ^ 2" does; brackets keep it with the base.
        ExpressionCase{"-2 ^ 2 + x", "Sum(Negate(Power(2, 2)), x)"},
        ExpressionCase{"x + -2 ^ 2", "Sum(x, Negate(Power(2, 2)))"},
        ExpressionCase{"x - -2 ^ 2", "Sum(x, Negate(Negate(Power(2, 2))))"},
        ExpressionCase{"3 * -2 ^ 2 ^ 3", "Product(3, Negate(Power(2, 2, 3)))"},
        ExpressionCase{"[ -2 ^ 2 ]", "Negate(Power(2, 2))"}, ExpressionCase{"[ -2 ] ^ 2", "Power(-2, 2)"},
        ExpressionCase{"-2 x ^ 2", "Product(-2, Power(x, 2))"}, ExpressionCase{"x ^ -2", "Power(x, -2)"},
        ExpressionCase{"( x )", "error: unexpected token `Punct(\"(\")`, expecting \"[\", identifier or number"},
        ExpressionCase{"[ x + y", "error: unexpected token `Eof()`, expecting punctuator \"]\""}));

TEST(LpParser, BracketDepthLimit) {
    // nested(2) gives "[[x]]".
    auto nested = [](int depth) { return std::string(depth, '[') + "x" + std::string(depth, ']'); };
    // Depth 64 is the last one accepted, and the brackets vanish from the tree; one more level
    // gives the depth message instead of a tree.
    EXPECT_EQ(ObjectiveOf(nested(64)), "x");
    EXPECT_EQ(ObjectiveOf(nested(65)), "error: expression nesting is too deep, exceeding the maximum depth 64");
}

TEST(LpParser, Sections) {
    // The text mixes the awkward layouts: two rows on one line, a blank line among the bounds,
    // names on the same line as their heading, an empty semis section and a second binaries
    // section.
    auto parsed = ParseText(
        "max\n obj: x\nsubject to\n c1: x + y >= 2\n x - y = - 5 y <= + -5\nbounds\n x <= 5\n\n y >= -inf\n"
        " -inf <= z <= 10\n w free\n v = 3\nbinaries\n a\ngenerals b c\nsemis\nbinaries d\nend\n");
    // The streamed message is evaluated only when the assertion fails, so error() is read only
    // when there is an error.
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    const lp::LpFile& file = parsed.value();
    EXPECT_EQ(file.objective.sense, lp::ObjectiveSense::Maximize);
    EXPECT_EQ(file.objective.name, "obj");
    // Two lines give three rows: the second row is complete after "- 5", and the `y` that follows
    // starts the third.
    ASSERT_EQ(file.constraints.rows.size(), 3u);
    EXPECT_EQ(file.constraints.rows[0].label, "c1");
    EXPECT_EQ(file.constraints.rows[0].comparison.relation, ">=");
    EXPECT_EQ(file.constraints.rows[1].label, "");
    EXPECT_EQ(file.constraints.rows[1].comparison.rhs.value, -5);
    // The minus of "- 5" is a token of its own. It counts in the value, -5, but the span covers
    // just the numeral.
    EXPECT_EQ(file.constraints.rows[1].comparison.rhs.span.view(), "5");
    // In "+ -5" the minus belongs to the numeral and the plus changes nothing.
    EXPECT_EQ(file.constraints.rows[2].comparison.rhs.value, -5);

    const double inf = std::numeric_limits<double>::infinity();
    struct Expected {
        const char* name;
        double lower;
        double upper;
        lp::BoundSides sides;
    };
    // `sides` records which bounds the line set, which the values alone cannot tell: y >= -inf and
    // w free both end up as -inf to inf, but the first sets just the lower side. For x <= 5 the
    // lower value is the default 0.
    const Expected expected[] = {{"x", 0.0, 5, lp::BoundSides::Upper},
                                 {"y", -inf, inf, lp::BoundSides::Lower},
                                 {"z", -inf, 10, lp::BoundSides::Both},
                                 {"w", -inf, inf, lp::BoundSides::Both},
                                 {"v", 3, 3, lp::BoundSides::Both}};
    // The loop indexes the entries by position, so a wrong count has to stop the test here.
    ASSERT_EQ(file.bounds.entries.size(), std::size(expected));
    for (std::size_t k = 0; k < std::size(expected); ++k) {
        const lp::BoundEntry& entry = file.bounds.entries[k];
        EXPECT_EQ(entry.name, expected[k].name);
        EXPECT_EQ(entry.lower.value, expected[k].lower) << k;
        EXPECT_EQ(entry.upper.value, expected[k].upper) << k;
        EXPECT_EQ(entry.sides, expected[k].sides) << k;
    }
    // x has no lower bound in the text, so the span of its default 0 is that of the relation sign.
    EXPECT_EQ(file.bounds.entries[0].lower.span.view(), "<=");
    // The span of an entry is that of its first token, which in the two-sided form is the lower
    // bound and not the name.
    EXPECT_EQ(file.bounds.entries[2].span.view(), "-inf");

    // The entries are a, b, c and d; the empty semis section adds none.
    ASSERT_EQ(file.types.entries.size(), 4u);
    // Several type sections share one list, whose span is the first heading.
    EXPECT_EQ(file.types.span.view(), "binaries");
    // The entries keep the order of the file, so d from the second binaries section comes after
    // the generals.
    const lp::VariableKind kinds[] = {lp::VariableKind::Binary, lp::VariableKind::General, lp::VariableKind::General,
                                      lp::VariableKind::Binary};
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(file.types.entries[k].kind, kinds[k]);
}

struct FailureCase {
    std::string_view text;
    std::string_view message;
    std::string_view at;  // the text of the failing token's span

    // Test names show the input.
    friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << ::testing::PrintToString(std::string(c.text)); }
};

class FailureTable : public testing::TestWithParam<FailureCase> {};

// The span is compared as well as the message, since it is what locates the failure in the text.
// The text is a literal, so the span is still valid here.
TEST_P(FailureTable, Message) {
    auto parsed = ParseText(GetParam().text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, GetParam().message);
    EXPECT_EQ(parsed.error().span.view(), GetParam().at);
}

// Many cases report the first token of a line and not the spot where reading stopped: a row or
// bound that does not match as a whole is left unread, the section ends before it, and the end
// check finds its first token. So "x < 1" fails at x, as bounds take no strict relation, and "5 <=
// x" fails at 5. Text without a section gets its own message only when it holds no tokens; "x + y"
// fails at x.
INSTANTIATE_TEST_SUITE_P(
    Lp, FailureTable,
    testing::Values(
        FailureCase{"", "the file holds no section of the LP format", ""},
        FailureCase{"\\ only a comment\n", "the file holds no section of the LP format", ""},
        FailureCase{"x + y\n", "unexpected token `Ident(\"x\")`, expecting eof", "x"},
        FailureCase{"minimize\n x +\nsubject to\n",
                    "unexpected token `Keyword(\"subject to\")`, expecting \"[\", identifier or number", "subject to"},
        FailureCase{"minimize\nfree\n", "unexpected token `Keyword(\"free\")`, expecting \"[\", identifier or number", "free"},
        // A row that cannot be read ends the section; its first token fails the end check.
        FailureCase{"min\nx\nst\n x + y >= z\n", "unexpected token `Ident(\"x\")`, expecting eof", "x"},
        FailureCase{"min\nx\nbounds x <= 1\n", "unexpected token `Ident(\"x\")`, expecting punctuator \"\n\"", "x"},
        FailureCase{"min\nx\nbounds\n x < 1\n", "unexpected token `Ident(\"x\")`, expecting eof", "x"},
        FailureCase{"min\nx\nbounds\n 5 <= x\n", "unexpected token `NumLiteral(5)`, expecting eof", "5"},
        // A bound line must end with its line feed.
        FailureCase{"min\nx\nbounds\n x <= 1", "unexpected token `Ident(\"x\")`, expecting eof", "x"},
        FailureCase{"end\nx\n", "unexpected token `Ident(\"x\")`, expecting eof", "x"}));

// The word "end" is enough for a valid file, while empty text is an error. The objective is then
// the number 0 and the lists are empty.
TEST(LpParser, EndAloneIsAFile) {
    auto parsed = ParseText("end\n");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(Show(parsed.value().objective.expression), "0");
    EXPECT_TRUE(parsed.value().constraints.rows.empty());
    EXPECT_TRUE(parsed.value().bounds.entries.empty());
    EXPECT_TRUE(parsed.value().types.entries.empty());
}

// An objective without terms is the number 0, whatever section or the end follows it.
TEST(LpParser, ObjectiveWithoutTerms) {
    // The objective is followed in turn by constraints, bounds, "end", the end of input and a type
    // section. The third text has a label with nothing after it, which is accepted too.
    for (std::string_view text : {"minimize\nsubject to\n x >= 1\n", "minimize\n\nbounds\n x <= 1\n",
                                  "maximize\n obj:\nend\n", "minimize\n", "min\nbinaries\n x\n"}) {
        auto parsed = ParseText(text);
        ASSERT_TRUE(parsed.ok()) << text << parsed.error().message;
        EXPECT_EQ(Show(parsed.value().objective.expression), "0") << text;
    }
}

// A row ends with the number on its right side, not with the line feed, so `y` opens a second row.
TEST(LpParser, TwoRowsOnOneLine) {
    auto parsed = ParseText("min\nx\nst\n x >= 1 y <= 2\n");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value().constraints.rows.size(), 2u);
}

}  // namespace
