// The LP lexer: character classes, the skip loop of blanks, comments and line feeds, keywords,
// numerals, punctuators and identifiers, the token list lexed in pieces on the worker pool, the
// stream over it, and the printed form of a token.
#include "libvek/loader/lp_lexer.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "libvek/loader/decimal_text.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/ascii.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek::loader::lp {
namespace {

using libvek::detail::EqualsIgnoringAsciiCase;
using libvek::detail::LowerAscii;

constexpr std::string_view Punctuators = "+-*/^<>=()[],:";
// ASCII punctuation that ends an identifier.
constexpr std::string_view IdentifierBreakers = "+-*/^[]:";
constexpr std::size_t MaxIdentifierLength = 255;
constexpr std::size_t QuotedIdentifierPrefix = 32;

// Character classes, one bit each, looked up in one table per byte.
enum CharClass : std::uint8_t {
    Blank = 1,
    Letter = 2,
    Digit = 4,
    Punctuator = 8,
    IdentifierStart = 16,
    IdentifierContinuation = 32,
    NumeralStart = 64,  // a byte a numeral can start with: a digit, ".", "-", or the i and n of inf and nan
};

constexpr bool IsAsciiPunctuation(char c) noexcept {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

constexpr std::array<std::uint8_t, 256> MakeCharClasses() {
    std::array<std::uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const bool high = b >= 0x80;
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        const bool punctuator = Punctuators.find(c) != std::string_view::npos;
        const bool punctuation = IsAsciiPunctuation(c);
        std::uint8_t bits = 0;
        if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') bits |= Blank;
        if (letter) bits |= Letter;
        if (digit) bits |= Digit;
        if (punctuator) bits |= Punctuator;
        if (high || letter || (punctuation && !punctuator)) bits |= IdentifierStart;
        if (high || letter || digit || (punctuation && IdentifierBreakers.find(c) == std::string_view::npos))
            bits |= IdentifierContinuation;
        if (digit || c == '.' || c == '-' || LowerAscii(c) == 'i' || LowerAscii(c) == 'n') bits |= NumeralStart;
        table[static_cast<std::size_t>(b)] = bits;
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> CharClasses = MakeCharClasses();

bool Is(char c, CharClass cls) noexcept { return (CharClasses[static_cast<unsigned char>(c)] & cls) != 0; }

// The first n bytes of `text` (n <= its size), without substr's range check.
std::string_view Prefix(std::string_view text, std::size_t n) noexcept { return std::string_view(text.data(), n); }
std::string_view After(std::string_view text, std::size_t n) noexcept {
    return std::string_view(text.data() + n, text.size() - n);
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(Prefix(text, prefix.size()), prefix);
}

std::size_t IdentifierRun(std::string_view text) noexcept {
    std::size_t n = 1;
    while (n < text.size() && Is(text[n], IdentifierContinuation)) ++n;
    return n;
}

struct KeywordForm {
    std::string_view form;
    KeywordId keyword;
};

// Matched as a prefix of the source at line start, in this order, without a word boundary. All
// begin with "s", which rules most lines out at once.
constexpr std::array<KeywordForm, 6> PrefixKeywords{{
    {"subject to", KeywordId::SubjectTo},
    {"such that", KeywordId::SubjectTo},
    {"s.t.", KeywordId::SubjectTo},
    {"st.", KeywordId::SubjectTo},
    {"st", KeywordId::SubjectTo},
    {"semi-continuous", KeywordId::Semis},
}};

// Matched as a whole identifier at line start ("free" is a keyword anywhere).
constexpr std::array<KeywordForm, 16> WordKeywords{{
    {"minimize", KeywordId::Minimize}, {"minimum", KeywordId::Minimize},  {"min", KeywordId::Minimize},
    {"maximize", KeywordId::Maximize}, {"maximum", KeywordId::Maximize},  {"max", KeywordId::Maximize},
    {"binaries", KeywordId::Binaries}, {"binary", KeywordId::Binaries},   {"bin", KeywordId::Binaries},
    {"generals", KeywordId::Generals}, {"general", KeywordId::Generals},  {"gen", KeywordId::Generals},
    {"semis", KeywordId::Semis},       {"semi", KeywordId::Semis},        {"bounds", KeywordId::Bounds},
    {"end", KeywordId::End},
}};

constexpr std::array<std::string_view, 9> KeywordTexts{"subject to", "semis",  "minimize", "maximize", "binaries",
                                                       "generals",   "bounds", "end",      "free"};

Token KeywordToken(std::string_view text, KeywordId keyword) {
    return Token::Of(TokenKind::Keyword, text, static_cast<std::uint8_t>(keyword));
}

// The value of a numeral that ScanNumeral delimited: from_chars, which rounds as strtod does,
// and strtod itself for a value beyond the range of doubles (infinity, or a tiny value or zero).
detail::DecimalValue NumeralValue(std::string_view numeral) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(numeral.data(), numeral.data() + numeral.size(), value);
    if (error == std::errc() && end == numeral.data() + numeral.size()) return detail::DecimalValue{value, false};
    return detail::ReadDecimal(numeral);
}

// The next token with every run of line feeds as a token when `line_feeds`, else skipped.
std::pair<Token, std::string_view> LexToken(LexerState& state, std::string_view input, bool line_feeds) {
    std::string_view r = input;
    // Skip blanks, comments and line feeds.
    for (;;) {
        if (r.empty()) return {Token{}, std::string_view()};
        const char c = r[0];
        if (Is(c, Blank)) {
            std::size_t n = 1;
            while (n < r.size() && Is(r[n], Blank)) ++n;
            r.remove_prefix(n);
            state.at_line_start = false;
        } else if (c == '\\') {
            const std::size_t end = r.find('\n');
            r.remove_prefix(end == std::string_view::npos ? r.size() : end);
            state.at_line_start = false;
        } else if (c == '\n') {
            std::size_t n = 1;
            while (n < r.size() && r[n] == '\n') ++n;
            const std::string_view line_feed = Prefix(r, 1);
            r.remove_prefix(n);
            state.at_line_start = true;
            if (line_feeds) return {Token::Of(TokenKind::Punct, line_feed), r};
        } else {
            break;
        }
    }
    const char c = r[0];

    if (state.at_line_start && LowerAscii(c) == 's') {
        for (const KeywordForm& keyword : PrefixKeywords) {
            if (!StartsWithIgnoringCase(r, keyword.form)) continue;
            state.at_line_start = false;
            state.in_bounds = false;
            const std::string_view matched = Prefix(r, keyword.form.size());
            return {KeywordToken(matched, keyword.keyword), After(r, matched.size())};
        }
    }

    const bool letter = Is(c, Letter);
    // The identifier that starts here, when one does (computed once for the keyword test and the
    // identifier itself).
    const std::size_t run = Is(c, IdentifierStart) ? IdentifierRun(r) : 0;
    if (letter) {
        const std::string_view word = Prefix(r, run);
        if (EqualsIgnoringAsciiCase(word, "free")) {
            state.at_line_start = false;
            return {KeywordToken(word, KeywordId::Free), After(r, run)};
        }
        if (state.at_line_start) {
            for (const KeywordForm& keyword : WordKeywords) {
                if (!EqualsIgnoringAsciiCase(word, keyword.form)) continue;
                state.at_line_start = false;
                state.in_bounds = keyword.keyword == KeywordId::Bounds;
                return {KeywordToken(word, keyword.keyword), After(r, run)};
            }
        }
    }

    if (Is(c, NumeralStart)) {
        if (const Numeral numeral = ScanNumeral(r); numeral.length > 0 && numeral.in_range) {
            const bool glued_to_word = letter && numeral.length < r.size() && Is(r[numeral.length], IdentifierContinuation);
            if (!glued_to_word) {
                state.at_line_start = false;
                return {Token::Of(TokenKind::NumLiteral, Prefix(r, numeral.length), 0, numeral.value),
                        After(r, numeral.length)};
            }
        }
    }

    state.at_line_start = false;
    if (Is(c, Punctuator)) {
        const std::size_t n = (r.starts_with("<=") || r.starts_with(">=")) ? 2 : 1;
        return {Token::Of(TokenKind::Punct, Prefix(r, n)), After(r, n)};
    }
    if (run != 0) {
        const std::string_view identifier = Prefix(r, run);
        if (run <= MaxIdentifierLength) return {Token::Of(TokenKind::Ident, identifier), After(r, run)};
        return {Token::Of(TokenKind::Invalid, identifier, static_cast<std::uint8_t>(InvalidReason::LongIdentifier)),
                After(r, run)};
    }
    return {Token::Of(TokenKind::Invalid, Prefix(r, 1), static_cast<std::uint8_t>(InvalidReason::Character)),
            After(r, 1)};
}

// The starts of the pieces of `text`: 0, then starts of lines at least `piece_bytes` apart, each
// after a whole run of line feeds, so that the run stays one token in one piece.
std::vector<std::size_t> PieceStarts(std::string_view text, std::size_t piece_bytes) {
    std::vector<std::size_t> starts{0};
    std::size_t next = piece_bytes;
    while (next < text.size()) {
        std::size_t start = text.find('\n', next - 1);
        if (start == std::string_view::npos) break;
        while (start < text.size() && text[start] == '\n') ++start;
        if (start >= text.size()) break;
        starts.push_back(start);
        next = start + piece_bytes;
    }
    return starts;
}

void LexPiece(std::string_view piece, bool last, MiPodVector<Token>& tokens) {
    LexerState state;  // a piece starts at a line start
    std::string_view rest = piece;
    for (;;) {
        auto [token, after] = LexToken(state, rest, true);
        if (token.kind == TokenKind::Eof) {
            if (last) tokens.push_back(token);
            return;
        }
        tokens.push_back(token);
        rest = after;
    }
}

}  // namespace

std::string_view KeywordText(KeywordId keyword) noexcept { return KeywordTexts[static_cast<std::size_t>(keyword)]; }

std::string Token::InvalidMessage() const {
    const std::string_view bytes = text();
    if (code == static_cast<std::uint8_t>(InvalidReason::LongIdentifier))
        return fmt::format("identifier is too long ({} characters, max {}): \"{}...\"", bytes.size(), MaxIdentifierLength,
                           bytes.substr(0, QuotedIdentifierPrefix));
    return fmt::format("invalid character \"{}\"", bytes);
}

Numeral ScanNumeral(std::string_view text) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) i = 1;
    const std::string_view body = After(text, i);
    const char first = body.empty() ? '\0' : LowerAscii(body[0]);
    if (first == 'i' && (StartsWithIgnoringCase(body, "infinity") || StartsWithIgnoringCase(body, "inf"))) {
        const std::size_t word = StartsWithIgnoringCase(body, "infinity") ? 8 : 3;
        const double inf = std::numeric_limits<double>::infinity();
        return Numeral{i + word, true, negative ? -inf : inf};
    }
    if (first == 'n' && StartsWithIgnoringCase(body, "nan")) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return Numeral{i + 3, true, negative ? -nan : nan};
    }
    std::size_t digits = 0;
    while (i < text.size() && Is(text[i], Digit)) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && Is(text[i], Digit)) ++i, ++digits;
    }
    if (digits == 0) return Numeral{};
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && Is(text[j], Digit)) {
            while (j < text.size() && Is(text[j], Digit)) ++j;
            i = j;
        }
    }
    const detail::DecimalValue decimal = NumeralValue(Prefix(text, i));
    return Numeral{i, !decimal.overflow, decimal.value};
}

std::pair<Token, std::string_view> Lex(LexerState& state, std::string_view input) {
    return LexToken(state, input, state.in_bounds);
}

TokenList::TokenList(std::string_view text, std::size_t piece_bytes) {
    const std::vector<std::size_t> starts = PieceStarts(text, std::max<std::size_t>(piece_bytes, 1));
    const std::size_t count = starts.size();
    // Room for a token per six bytes, reserved here: the storage then belongs to this thread's
    // heap, which takes it back for what the reader allocates next, instead of the workers'.
    std::vector<MiPodVector<Token>> lexed(count);
    for (std::size_t k = 0; k < count; ++k)
        lexed[k].reserve(((k + 1 < count ? starts[k + 1] : text.size()) - starts[k]) / 6 + 1);
    libvek::ParallelFor(std::size_t{0}, count, count, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            const std::size_t end = k + 1 < count ? starts[k + 1] : text.size();
            LexPiece(text.substr(starts[k], end - starts[k]), k + 1 == count, lexed[k]);
        }
    });
    pieces_.reserve(count);
    for (auto& piece : lexed)
        if (!piece.empty()) pieces_.push_back(std::move(piece));
}

TokenStream::TokenStream(const TokenList& tokens) noexcept : tokens_(&tokens) { Settle(); }

void TokenStream::Advance() noexcept {
    split_ = false;
    if (current_->kind == TokenKind::Eof) return;
    ++index_;
    Settle();
}

bool TokenStream::SplitLeadingMinus() noexcept {
    const Token& token = current();
    if (!token.IsSignedNumber()) return false;
    split_number_ = Token::Of(TokenKind::NumLiteral, token.text().substr(1), 0, -token.value);
    split_ = true;
    return true;
}

void TokenStream::Settle() noexcept {
    const auto& pieces = tokens_->pieces();
    for (;;) {
        if (index_ == pieces[piece_].size()) {
            ++piece_;
            index_ = 0;
        }
        const Token& token = pieces[piece_][index_];
        // A run of line feeds is a token only in the bounds section, as when lexed from the start.
        if (!in_bounds_ && token.kind == TokenKind::Punct && token.data[0] == '\n') {
            ++index_;
            continue;
        }
        current_ = &token;
        if (token.kind == TokenKind::Keyword && token.code != static_cast<std::uint8_t>(KeywordId::Free))
            in_bounds_ = token.code == static_cast<std::uint8_t>(KeywordId::Bounds);
        return;
    }
}

}  // namespace libvek::loader::lp

fmt::format_context::iterator fmt::formatter<libvek::loader::lp::Token>::format(const libvek::loader::lp::Token& token,
                                                                             fmt::format_context& ctx) const {
    namespace lp = libvek::loader::lp;
    auto out = ctx.out();
    switch (token.kind) {
        case lp::TokenKind::Ident: return fmt::format_to(out, "Ident(\"{}\")", token.text());
        case lp::TokenKind::Keyword:
            return fmt::format_to(out, "Keyword(\"{}\")", lp::KeywordText(static_cast<lp::KeywordId>(token.code)));
        case lp::TokenKind::NumLiteral:
            return fmt::format_to(out, "NumLiteral({})", libvek::ShortestDoubleText(token.value));
        case lp::TokenKind::Punct:
            out = fmt::format_to(out, "Punct(\"");
            for (char c : token.text()) {
                switch (c) {
                    case '\t': out = fmt::format_to(out, "\\t"); break;
                    case '\n': out = fmt::format_to(out, "\\n"); break;
                    case '"': out = fmt::format_to(out, "\\\""); break;
                    case '\\': out = fmt::format_to(out, "\\\\"); break;
                    default: *out++ = c;
                }
            }
            return fmt::format_to(out, "\")");
        case lp::TokenKind::Eof: return fmt::format_to(out, "Eof()");
        case lp::TokenKind::Invalid: return fmt::format_to(out, "Invalid(\"{}\")", token.InvalidMessage());
    }
    return out;
}
