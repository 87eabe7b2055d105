// The lexer of LP files: it cuts the bytes of the text into identifiers, keywords, numbers and
// punctuators. It never throws on any input; bad input becomes an `Invalid` token that the parser
// reports. Tokens hold spans into the one source text, which must outlive them.
//
// Keywords other than "free" exist only at the very start of a line; inside the bounds section a
// run of line feeds is a token of its own, since a bound ends with its line.
//
// `Lex` reads one token; a TokenList holds the tokens of a whole text, lexed in pieces on the
// worker pool, and a TokenStream reads them back as the parser asks for them, exactly as `Lex` run
// from the start of the text would have cut them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libvek/runtime/mi_allocator.hpp"

namespace libvek::loader::lp {

// A run of bytes of the source text; the end of input has an empty span (no pointer).
struct Span {
    std::size_t length = 0;
    const char* data = nullptr;

    std::string_view view() const noexcept { return data == nullptr ? std::string_view() : std::string_view(data, length); }
};

enum class TokenKind : std::uint8_t { Ident, Keyword, NumLiteral, Punct, Eof, Invalid };

// The canonical keywords, whatever form the text uses ("st", "such that", "bin", "MINIMUM", ...).
enum class KeywordId : std::uint8_t { SubjectTo, Semis, Minimize, Maximize, Binaries, Generals, Bounds, End, Free };

// "subject to", "semis", "minimize", "maximize", "binaries", "generals", "bounds", "end", "free".
std::string_view KeywordText(KeywordId keyword) noexcept;

// Why a run of bytes is no token.
enum class InvalidReason : std::uint8_t { Character, LongIdentifier };

// One token: its kind, the bytes of the text it covers and, for a number, its value. The printed
// form (fmt) is Ident("x"), Keyword("minimize"), NumLiteral(2.5), Punct("\n") (escaped), Eof(),
// Invalid("..."), where an invalid token's message follows from its reason and its bytes.
struct Token {
    const char* data = nullptr;
    std::uint32_t length_low = 0;  // the length in 48 bits, low and high parts: a token may be
    std::uint16_t length_high = 0;  // a long run of bytes, and the token stays 24 bytes
    TokenKind kind = TokenKind::Eof;
    std::uint8_t code = 0;  // a KeywordId or an InvalidReason
    double value = 0.0;     // a number's value

    static Token Of(TokenKind kind, std::string_view text, std::uint8_t code = 0, double value = 0.0) noexcept {
        Token token;
        token.data = text.data();
        token.length_low = static_cast<std::uint32_t>(text.size());
        token.length_high = static_cast<std::uint16_t>(static_cast<std::uint64_t>(text.size()) >> 32);
        token.kind = kind;
        token.code = code;
        token.value = value;
        return token;
    }

    std::size_t size() const noexcept { return length_low | (static_cast<std::size_t>(length_high) << 32); }
    std::string_view text() const noexcept { return data == nullptr ? std::string_view() : std::string_view(data, size()); }
    Span span() const noexcept { return Span{size(), data}; }

    bool IsKeyword(KeywordId keyword) const noexcept {
        return kind == TokenKind::Keyword && code == static_cast<std::uint8_t>(keyword);
    }
    bool IsPunct(std::string_view punct) const noexcept {
        return kind == TokenKind::Punct && length_low == punct.size() && length_high == 0 &&
               std::memcmp(data, punct.data(), punct.size()) == 0;
    }
    // A number written with its own minus sign (-2).
    bool IsSignedNumber() const noexcept { return kind == TokenKind::NumLiteral && data[0] == '-'; }
    // The message of an invalid token.
    std::string InvalidMessage() const;
};

// The lexer's state between two tokens: lexing is a function of the rest of the text and these
// two flags.
struct LexerState {
    bool at_line_start = true;  // at the start of the text or right after a line feed
    bool in_bounds = false;     // inside the bounds section, where line feeds are tokens
};

// The next token of `input` under the state's flags (which it updates), and the input after it.
std::pair<Token, std::string_view> Lex(LexerState& state, std::string_view input);

// The tokens of a whole text. The text is cut into pieces at line starts (never inside a run of
// line feeds) and the pieces are lexed on the worker pool; each piece keeps every run of line
// feeds as a token, which the stream drops outside the bounds section. The last piece ends with
// the Eof token; no piece is empty.
class TokenList {
public:
    static constexpr std::size_t DefaultPieceBytes = std::size_t{1} << 18;

    // `piece_bytes` is the least length of a piece (a line may make it longer).
    explicit TokenList(std::string_view text, std::size_t piece_bytes = DefaultPieceBytes);

    const std::vector<MiPodVector<Token>>& pieces() const noexcept { return pieces_; }

private:
    std::vector<MiPodVector<Token>> pieces_;
};

// The parser's view of a TokenList: the current token and the section flag. A plain value,
// copied to take a snapshot and assigned back to rewind.
class TokenStream {
public:
    explicit TokenStream(const TokenList& tokens) noexcept;

    const Token& current() const noexcept { return split_ ? split_number_ : *current_; }
    // Moves to the next token; the end of input repeats.
    void Advance() noexcept;
    // When the current token is a number written with its own minus sign (-2 in x -2 y), reads
    // that sign as the operator "-": the number without it becomes the current token, and true
    // is returned. The tokens themselves stay as lexed.
    bool SplitLeadingMinus() noexcept;

private:
    // Makes the token at (piece_, index_) current, skipping line feeds outside the bounds section.
    void Settle() noexcept;

    const TokenList* tokens_;
    const Token* current_ = nullptr;
    std::uint32_t piece_ = 0;
    std::size_t index_ = 0;
    bool in_bounds_ = false;
    bool split_ = false;   // the current token is split_number_, the rest of *current_
    Token split_number_;
};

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
