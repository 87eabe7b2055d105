// The LP lexer: character classes, the skip loop of blanks, comments and line feeds, keywords,
// numerals, punctuators and identifiers, and the printed form of a token.
#include "libvek/loader/lp_lexer.hpp"

#include <array>
#include <limits>

#include "libvek/loader/decimal_text.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/ascii.hpp"

namespace libvek::loader::lp {
namespace {

using libvek::detail::EqualsIgnoringAsciiCase;
using libvek::detail::IsAsciiDigit;

constexpr std::string_view Punctuators = "+-*/^<>=()[],:";
// ASCII punctuation that ends an identifier.
constexpr std::string_view IdentifierBreakers = "+-*/^[]:";
constexpr std::size_t MaxIdentifierLength = 255;
constexpr std::size_t QuotedIdentifierPrefix = 32;

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool IsLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHighByte(char c) noexcept { return static_cast<unsigned char>(c) >= 0x80; }
bool IsAsciiPunctuation(char c) noexcept {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}
bool IsPunctuator(char c) noexcept { return Punctuators.find(c) != std::string_view::npos; }
bool IsIdentifierStart(char c) noexcept {
    return IsHighByte(c) || IsLetter(c) || (IsAsciiPunctuation(c) && !IsPunctuator(c));
}
bool IsIdentifierContinuation(char c) noexcept {
    return IsHighByte(c) || IsLetter(c) || IsAsciiDigit(c) ||
           (IsAsciiPunctuation(c) && IdentifierBreakers.find(c) == std::string_view::npos);
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

std::size_t IdentifierRun(std::string_view text) noexcept {
    std::size_t n = 1;
    while (n < text.size() && IsIdentifierContinuation(text[n])) ++n;
    return n;
}

Span SpanOfView(std::string_view text) noexcept { return Span{text.size(), text.data()}; }

struct KeywordForm {
    std::string_view form;
    std::string_view canonical;
};

// Matched as a prefix of the source at line start, in this order, without a word boundary.
constexpr std::array<KeywordForm, 6> PrefixKeywords{{
    {"subject to", "subject to"},
    {"such that", "subject to"},
    {"s.t.", "subject to"},
    {"st.", "subject to"},
    {"st", "subject to"},
    {"semi-continuous", "semis"},
}};

// Matched as a whole identifier at line start ("free" is a keyword anywhere).
constexpr std::array<KeywordForm, 16> WordKeywords{{
    {"minimize", "minimize"}, {"minimum", "minimize"},  {"min", "minimize"},      {"maximize", "maximize"},
    {"maximum", "maximize"},  {"max", "maximize"},      {"binaries", "binaries"}, {"binary", "binaries"},
    {"bin", "binaries"},      {"generals", "generals"}, {"general", "generals"},  {"gen", "generals"},
    {"semis", "semis"},       {"semi", "semis"},        {"bounds", "bounds"},     {"end", "end"},
}};

}  // namespace

Span SpanOf(const Token& token) noexcept {
    return std::visit([](const auto& alternative) { return alternative.span; }, token);
}

Numeral ScanNumeral(std::string_view text) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) i = 1;
    const std::string_view body = text.substr(i);
    if (StartsWithIgnoringCase(body, "infinity") || StartsWithIgnoringCase(body, "inf")) {
        const std::size_t word = StartsWithIgnoringCase(body, "infinity") ? 8 : 3;
        const double inf = std::numeric_limits<double>::infinity();
        return Numeral{i + word, true, negative ? -inf : inf};
    }
    if (StartsWithIgnoringCase(body, "nan")) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return Numeral{i + 3, true, negative ? -nan : nan};
    }
    std::size_t digits = 0;
    while (i < text.size() && IsAsciiDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && IsAsciiDigit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return Numeral{};
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && IsAsciiDigit(text[j])) {
            while (j < text.size() && IsAsciiDigit(text[j])) ++j;
            i = j;
        }
    }
    const detail::DecimalValue decimal = detail::ReadDecimal(text.substr(0, i));
    return Numeral{i, !decimal.overflow, decimal.value};
}

TokenStream TokenStream::Open(std::string_view text) {
    TokenStream stream;
    stream.rest = text;
    stream.Advance();
    return stream;
}

void TokenStream::Advance() {
    auto [token, remainder] = Lex(*this, rest);
    current = std::move(token);
    rest = remainder;
}

std::pair<Token, std::string_view> Lex(TokenStream& stream, std::string_view input) {
    const bool entered_in_bounds = stream.in_bounds;
    std::string_view r = input;
    // Skip blanks, comments and line feeds; in the bounds section a run of line feeds is a token.
    for (;;) {
        if (r.empty()) return {Eof{}, std::string_view()};
        const char c = r[0];
        if (IsBlank(c)) {
            std::size_t n = 1;
            while (n < r.size() && IsBlank(r[n])) ++n;
            r.remove_prefix(n);
            stream.at_line_start = false;
        } else if (c == '\\') {
            const std::size_t end = r.find('\n');
            r.remove_prefix(end == std::string_view::npos ? r.size() : end);
            stream.at_line_start = false;
        } else if (c == '\n') {
            std::size_t n = 1;
            while (n < r.size() && r[n] == '\n') ++n;
            const std::string_view line_feed = r.substr(0, 1);
            r.remove_prefix(n);
            stream.at_line_start = true;
            if (entered_in_bounds) return {Punct{line_feed, SpanOfView(line_feed)}, r};
        } else {
            break;
        }
    }
    const char c = r[0];

    if (stream.at_line_start) {
        for (const KeywordForm& keyword : PrefixKeywords) {
            if (!StartsWithIgnoringCase(r, keyword.form)) continue;
            stream.at_line_start = false;
            stream.in_bounds = false;
            const std::string_view matched = r.substr(0, keyword.form.size());
            return {Keyword{std::string(keyword.canonical), SpanOfView(matched)}, r.substr(matched.size())};
        }
    }

    if (IsLetter(c)) {
        const std::string_view run = r.substr(0, IdentifierRun(r));
        if (EqualsIgnoringAsciiCase(run, "free")) {
            stream.at_line_start = false;
            return {Keyword{"free", SpanOfView(run)}, r.substr(run.size())};
        }
        if (stream.at_line_start) {
            for (const KeywordForm& keyword : WordKeywords) {
                if (!EqualsIgnoringAsciiCase(run, keyword.form)) continue;
                stream.at_line_start = false;
                stream.in_bounds = keyword.canonical == "bounds";
                return {Keyword{std::string(keyword.canonical), SpanOfView(run)}, r.substr(run.size())};
            }
        }
    }

    if (const Numeral numeral = ScanNumeral(r); numeral.length > 0 && numeral.in_range) {
        const bool glued_to_word =
            IsLetter(c) && numeral.length < r.size() && IsIdentifierContinuation(r[numeral.length]);
        if (!glued_to_word) {
            stream.at_line_start = false;
            const std::string_view text = r.substr(0, numeral.length);
            return {NumLiteral{numeral.value, SpanOfView(text)}, r.substr(numeral.length)};
        }
    }

    stream.at_line_start = false;
    if (IsPunctuator(c)) {
        const std::size_t n = (r.starts_with("<=") || r.starts_with(">=")) ? 2 : 1;
        const std::string_view text = r.substr(0, n);
        return {Punct{text, SpanOfView(text)}, r.substr(n)};
    }
    if (IsIdentifierStart(c)) {
        const std::string_view run = r.substr(0, IdentifierRun(r));
        if (run.size() <= MaxIdentifierLength) return {Ident{std::string(run), SpanOfView(run)}, r.substr(run.size())};
        return {Invalid{fmt::format("identifier is too long ({} characters, max {}): \"{}...\"", run.size(),
                                    MaxIdentifierLength, run.substr(0, QuotedIdentifierPrefix)),
                        SpanOfView(run)},
                r.substr(run.size())};
    }
    const std::string_view byte = r.substr(0, 1);
    return {Invalid{fmt::format("invalid character \"{}\"", byte), SpanOfView(byte)}, r.substr(1)};
}

}  // namespace libvek::loader::lp

fmt::format_context::iterator fmt::formatter<libvek::loader::lp::Token>::format(const libvek::loader::lp::Token& token,
                                                                             fmt::format_context& ctx) const {
    namespace lp = libvek::loader::lp;
    auto out = ctx.out();
    struct Printer {
        fmt::format_context::iterator& out;
        void operator()(const lp::Ident& t) const { out = fmt::format_to(out, "Ident(\"{}\")", t.name); }
        void operator()(const lp::Keyword& t) const { out = fmt::format_to(out, "Keyword(\"{}\")", t.text); }
        void operator()(const lp::NumLiteral& t) const {
            out = fmt::format_to(out, "NumLiteral({})", libvek::detail::ShortestDoubleText(t.value));
        }
        void operator()(const lp::Punct& t) const {
            out = fmt::format_to(out, "Punct(\"");
            for (char c : t.text) {
                switch (c) {
                    case '\t': out = fmt::format_to(out, "\\t"); break;
                    case '\n': out = fmt::format_to(out, "\\n"); break;
                    case '"': out = fmt::format_to(out, "\\\""); break;
                    case '\\': out = fmt::format_to(out, "\\\\"); break;
                    default: *out++ = c;
                }
            }
            out = fmt::format_to(out, "\")");
        }
        void operator()(const lp::Eof&) const { out = fmt::format_to(out, "Eof()"); }
        void operator()(const lp::Invalid& t) const { out = fmt::format_to(out, "Invalid(\"{}\")", t.message); }
    };
    std::visit(Printer{out}, token);
    return out;
}
