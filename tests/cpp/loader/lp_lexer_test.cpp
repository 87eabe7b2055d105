// The LP lexer: the tokens of short texts (keywords at line start, numerals, identifiers,
// punctuators, comments, line breaks of the bounds section, invalid input), their spans and
// their printed forms; the token list lexed in pieces gives the tokens of the lexer run from the
// start of the text.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libvek/loader/lp_lexer.hpp"

namespace {

using libvek::loader::lp::Lex;
using libvek::loader::lp::LexerState;
using libvek::loader::lp::Token;
using libvek::loader::lp::TokenKind;
using libvek::loader::lp::TokenList;
using libvek::loader::lp::TokenStream;

// The printed tokens of the text up to the end of input, joined by single spaces, as Lex reads
// them one after the other; `in_bounds` starts the lexer inside the bounds section.
std::string Tokens(std::string_view text, bool in_bounds = false) {
    LexerState state;
    state.in_bounds = in_bounds;
    std::string out;
    std::string_view rest = text;
    for (int guard = 0; guard < 1000; ++guard) {
        auto [token, after] = Lex(state, rest);
        if (!out.empty()) out += ' ';
        out += fmt::format("{}", token);
        if (token.kind == TokenKind::Eof) break;
        rest = after;
    }
    return out;
}

// The same through a token list of pieces of at least `piece_bytes` and its stream (which starts
// outside the bounds section), with the span of every token.
std::string StreamTokens(std::string_view text, std::size_t piece_bytes) {
    const TokenList tokens(text, piece_bytes);
    TokenStream stream(tokens);
    std::string out;
    for (int guard = 0; guard < 1000000; ++guard) {
        if (!out.empty()) out += ' ';
        out += fmt::format("{}", stream.current());
        if (stream.current().kind == TokenKind::Eof) break;
        stream.Advance();
    }
    return out;
}

std::vector<const char*> SpanStarts(std::string_view text, std::size_t piece_bytes) {
    const TokenList tokens(text, piece_bytes);
    TokenStream stream(tokens);
    std::vector<const char*> starts;
    for (; stream.current().kind != TokenKind::Eof; stream.Advance()) starts.push_back(stream.current().data);
    return starts;
}

struct LexCase {
    std::string_view text;
    std::string expected;
    bool in_bounds = false;

    // Test names show the input.
    friend void PrintTo(const LexCase& c, std::ostream* out) { *out << ::testing::PrintToString(std::string(c.text)); }
};

class LexTable : public testing::TestWithParam<LexCase> {};

TEST_P(LexTable, Tokens) { EXPECT_EQ(Tokens(GetParam().text, GetParam().in_bounds), GetParam().expected); }

// Cut into pieces of every size, down to a piece per line, the text gives the same tokens with
// the same spans.
TEST_P(LexTable, TokenListInPieces) {
    if (GetParam().in_bounds) return;  // a token list starts outside the bounds section
    const std::string_view text = GetParam().text;
    const std::string whole = StreamTokens(text, text.size() + 1);
    EXPECT_EQ(whole, GetParam().expected);
    for (std::size_t piece_bytes : {1, 2, 3, 5, 8}) {
        EXPECT_EQ(StreamTokens(text, piece_bytes), whole) << piece_bytes;
        EXPECT_EQ(SpanStarts(text, piece_bytes), SpanStarts(text, text.size() + 1)) << piece_bytes;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lp, LexTable,
    testing::Values(
        LexCase{"", "Eof()"}, LexCase{"  \\ comment only\n\n\t\n", "Eof()"},
        LexCase{"MiNiMiZe", "Keyword(\"minimize\") Eof()"},
        LexCase{" minimize", "Ident(\"minimize\") Eof()"},
        LexCase{"minimize.", "Ident(\"minimize.\") Eof()"},
        LexCase{"max\nmin\nmaximum\nminimum", "Keyword(\"maximize\") Keyword(\"minimize\") Keyword(\"maximize\") "
                                              "Keyword(\"minimize\") Eof()"},
        LexCase{"stock: x", "Keyword(\"subject to\") Ident(\"ock\") Punct(\":\") Ident(\"x\") Eof()"},
        LexCase{"ST", "Keyword(\"subject to\") Eof()"},
        LexCase{"subject to\nsuch that\ns.t.\nst.", "Keyword(\"subject to\") Keyword(\"subject to\") "
                                                    "Keyword(\"subject to\") Keyword(\"subject to\") Eof()"},
        LexCase{"subject  to", "Ident(\"subject\") Ident(\"to\") Eof()"},
        LexCase{"Semi-Continuous x", "Keyword(\"semis\") Ident(\"x\") Eof()"},
        LexCase{"semi\nsemis\nbin\nbinary\nbinaries\ngen\ngeneral\ngenerals",
                "Keyword(\"semis\") Keyword(\"semis\") Keyword(\"binaries\") Keyword(\"binaries\") "
                "Keyword(\"binaries\") Keyword(\"generals\") Keyword(\"generals\") Keyword(\"generals\") Eof()"},
        LexCase{"x FREE y free", "Ident(\"x\") Keyword(\"free\") Ident(\"y\") Keyword(\"free\") Eof()"},
        LexCase{"inf -inf Infinity -INFINITY nan NaN", "NumLiteral(inf) NumLiteral(-inf) NumLiteral(inf) "
                                                      "NumLiteral(-inf) NumLiteral(nan) NumLiteral(nan) Eof()"},
        LexCase{"info nan2 inf_x", "Ident(\"info\") Ident(\"nan2\") Ident(\"inf_x\") Eof()"},
        LexCase{"2x 1e5 1e .5 1.", "NumLiteral(2) Ident(\"x\") NumLiteral(1e+05) NumLiteral(1) Ident(\"e\") "
                                   "NumLiteral(0.5) NumLiteral(1) Eof()"},
        LexCase{"1e+20 2.5E-3 -3 - 3 +3", "NumLiteral(1e+20) NumLiteral(0.0025) NumLiteral(-3) Punct(\"-\") "
                                          "NumLiteral(3) Punct(\"+\") NumLiteral(3) Eof()"},
        LexCase{"x<=3 x <= 3", "Ident(\"x<=3\") Ident(\"x\") Punct(\"<=\") NumLiteral(3) Eof()"},
        LexCase{"=< => <= >= < > = ( ) [ ] , : ^ * /",
                "Punct(\"=\") Punct(\"<\") Punct(\"=\") Punct(\">\") Punct(\"<=\") Punct(\">=\") Punct(\"<\") "
                "Punct(\">\") Punct(\"=\") Punct(\"(\") Punct(\")\") Punct(\"[\") Punct(\"]\") Punct(\",\") "
                "Punct(\":\") Punct(\"^\") Punct(\"*\") Punct(\"/\") Eof()"},
        LexCase{"a\\b \\ rest of line\nc", "Ident(\"a\\b\") Ident(\"c\") Eof()"},
        LexCase{"_x .y $z #w", "Ident(\"_x\") Ident(\".y\") Ident(\"$z\") Ident(\"#w\") Eof()"},
        LexCase{"a(b),c", "Ident(\"a(b),c\") Eof()"},
        LexCase{"x+y-z", "Ident(\"x\") Punct(\"+\") Ident(\"y\") Punct(\"-\") Ident(\"z\") Eof()"},
        LexCase{"1e999 x", "Invalid(\"invalid character \"1\"\") Ident(\"e999\") Ident(\"x\") Eof()"},
        LexCase{".5e999", "Ident(\".5e999\") Eof()"},
        LexCase{"\x01 x", "Invalid(\"invalid character \"\x01\"\") Ident(\"x\") Eof()"},
        LexCase{"\xc3\xa9t\xc3\xa9", "Ident(\"\xc3\xa9t\xc3\xa9\") Eof()"},
        LexCase{"x\r\ny\r\n", "Ident(\"x\") Ident(\"y\") Eof()"},
        // The bounds section: a run of line feeds is one line-break token, a blank splits runs.
        LexCase{"bounds\nx <= 1\n\n\ny free\n \nend\n",
                "Keyword(\"bounds\") Punct(\"\\n\") Ident(\"x\") Punct(\"<=\") NumLiteral(1) Punct(\"\\n\") "
                "Ident(\"y\") Keyword(\"free\") Punct(\"\\n\") Punct(\"\\n\") Keyword(\"end\") Eof()"},
        LexCase{"x\ny\n", "Ident(\"x\") Punct(\"\\n\") Ident(\"y\") Punct(\"\\n\") Eof()", true},
        LexCase{"x \"q\"\t", "Ident(\"x\") Ident(\"\"q\"\") Eof()"}));

TEST(LpLexer, NumeralFollowedByAnotherStart) {
    // -1e999 is out of range: its minus sign is a punctuator, the digits lex on from there.
    EXPECT_EQ(Tokens("-1e999"), "Punct(\"-\") Invalid(\"invalid character \"1\"\") Ident(\"e999\") Eof()");
}

TEST(LpLexer, IdentifierLengthLimit) {
    const std::string longest(255, 'a');
    EXPECT_EQ(Tokens(longest), fmt::format("Ident(\"{}\") Eof()", longest));
    const std::string too_long = "b" + std::string(255, 'a');
    EXPECT_EQ(Tokens(too_long + " x"),
              fmt::format("Invalid(\"identifier is too long (256 characters, max 255): \"b{}...\"\") Ident(\"x\") "
                          "Eof()",
                          std::string(31, 'a')));
}

TEST(LpLexer, SpansPointIntoTheText) {
    const std::string_view text = "min\n 2 x1";
    const TokenList tokens(text);
    TokenStream stream(tokens);
    EXPECT_EQ(stream.current().span().view(), "min");
    stream.Advance();
    EXPECT_EQ(stream.current().span().data, text.data() + 5);
    EXPECT_EQ(stream.current().span().length, 1u);
    stream.Advance();
    EXPECT_EQ(stream.current().span().view(), "x1");
    stream.Advance();
    EXPECT_EQ(stream.current().span().length, 0u);
    EXPECT_EQ(stream.current().span().data, nullptr);
    // The end of input repeats.
    stream.Advance();
    EXPECT_EQ(stream.current().kind, TokenKind::Eof);
}

// A section keyword in one piece decides whether the line feeds of the next pieces are tokens.
TEST(LpLexer, BoundsSectionAcrossPieces) {
    const std::string_view text = "min\nx\nbounds\nx <= 1\n\n\ny >= 2\nbinaries\nx\ny\nend\n";
    const std::string expected =
        "Keyword(\"minimize\") Ident(\"x\") Keyword(\"bounds\") Punct(\"\\n\") Ident(\"x\") Punct(\"<=\") "
        "NumLiteral(1) Punct(\"\\n\") Ident(\"y\") Punct(\">=\") NumLiteral(2) Punct(\"\\n\") "
        "Keyword(\"binaries\") Ident(\"x\") Ident(\"y\") Keyword(\"end\") Eof()";
    EXPECT_EQ(Tokens(text), expected);
    for (std::size_t piece_bytes = 1; piece_bytes <= text.size(); ++piece_bytes)
        EXPECT_EQ(StreamTokens(text, piece_bytes), expected) << piece_bytes;
}

// Long enough for the pieces to be lexed on the worker pool.
TEST(LpLexer, ManyPiecesOnThePool) {
    std::string text = "minimize\n";
    for (int k = 0; k < 20000; ++k) text += fmt::format(" + {}.5 x{} * y{}\n", k, k % 97, k % 89);
    text += "bounds\n x <= 1\nend\n";
    EXPECT_EQ(StreamTokens(text, 4096), StreamTokens(text, text.size() + 1));
}

TEST(LpLexer, LexIsAFunctionOfItsInputAndFlags) {
    LexerState flags;
    flags.at_line_start = false;
    auto [token, rest] = Lex(flags, "min x");
    EXPECT_EQ(fmt::format("{}", token), "Ident(\"min\")");
    EXPECT_EQ(rest, " x");
    flags.at_line_start = true;
    auto [keyword, after] = Lex(flags, "min x");
    EXPECT_EQ(fmt::format("{}", keyword), "Keyword(\"minimize\")");
    EXPECT_FALSE(flags.at_line_start);
    EXPECT_EQ(after, " x");
}

TEST(LpLexer, PunctPrintsEscapes) {
    const Token tab = Token::Of(TokenKind::Punct, "\t\"\\");
    EXPECT_EQ(fmt::format("{}", tab), "Punct(\"\\t\\\"\\\\\")");
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:x}"), tab), fmt::format_error);
}

}  // namespace
