// The lexer of LP files: it cuts the bytes of the text into identifiers, keywords, numbers and
// punctuators, one token at a time on the parser's demand. It never throws on any input; bad
// input becomes an `Invalid` token that the parser reports. Tokens hold spans into the one source
// text, which must outlive them.
//
// Keywords other than "free" exist only at the very start of a line; inside the bounds section a
// run of line feeds is a token of its own, since a bound ends with its line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace libvek::loader::lp {

// A run of bytes of the source text; the end of input has an empty span (no pointer).
struct Span {
    std::size_t length = 0;
    const char* data = nullptr;

    std::string_view view() const noexcept { return data == nullptr ? std::string_view() : std::string_view(data, length); }
};

struct Ident {
    std::string name;  // as written
    Span span;
};
struct Keyword {
    std::string text;  // canonical: "subject to", "semis", "minimize", "maximize", "binaries", ...
    Span span;
};
struct NumLiteral {
    double value;
    Span span;
};
struct Punct {
    std::string_view text;  // "+", "<=", "\n" (the line break of the bounds section), ...
    Span span;
};
struct Eof {
    Span span;
};
struct Invalid {
    std::string message;
    Span span;
};

// The alternatives in tag order 0 to 5.
using Token = std::variant<Ident, Keyword, NumLiteral, Punct, Eof, Invalid>;

Span SpanOf(const Token& token) noexcept;

// The lexer's state as the parser reads it: a plain value, copied to take a snapshot and
// assigned back to rewind (lexing is a function of `rest` and the two flags alone).
struct TokenStream {
    Token current = Eof{};
    std::string_view rest;
    bool at_line_start = true;  // at the start of the text or right after a line feed
    bool in_bounds = false;     // inside the bounds section, where line feeds are tokens

    // A stream over the whole text with its first token lexed.
    static TokenStream Open(std::string_view text);

    // Lexes the next token from `rest` into `current`.
    void Advance();
};

// The next token of `input` under the stream's flags (which it updates), and the input after it.
std::pair<Token, std::string_view> Lex(TokenStream& stream, std::string_view input);

// The longest prefix of `text` that is a numeral (optional minus sign; digits with an optional
// decimal point, then an optional exponent; or the words inf, infinity and nan in any case), as
// its length (0 for none), with its value when the numeral fits a double.
struct Numeral {
    std::size_t length = 0;
    bool in_range = false;
    double value = 0.0;
};
Numeral ScanNumeral(std::string_view text);

}  // namespace libvek::loader::lp

// Ident("x"), Keyword("minimize"), NumLiteral(2.5), Punct("\n") (escaped), Eof(), Invalid("...").
// Only the empty format spec is accepted.
template <>
struct fmt::formatter<libvek::loader::lp::Token> {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format");
        return it;
    }
    fmt::format_context::iterator format(const libvek::loader::lp::Token& token, fmt::format_context& ctx) const;
};
