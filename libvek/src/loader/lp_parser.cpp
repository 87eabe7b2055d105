// The LP parser: token primitives, the expression rules and the sections of a file.
#include "libvek/loader/lp_parser.hpp"

#include <limits>
#include <optional>

#include <fmt/format.h>

namespace libvek::loader::lp {
namespace {

constexpr std::string_view LineBreak = "\n";

struct NameAndSpan {
    std::string name;
    Span span;
};

ParseError UnexpectedToken(const TokenStream& stream, std::string_view expecting) {
    return ParseError{fmt::format("unexpected token `{}`, expecting {}", stream.current, expecting),
                      SpanOf(stream.current)};
}

std::optional<Span> AcceptKeyword(TokenStream& stream, std::string_view text) {
    const auto* keyword = std::get_if<Keyword>(&stream.current);
    if (keyword == nullptr || keyword->text != text) return std::nullopt;
    const Span span = keyword->span;
    stream.Advance();
    return span;
}

std::optional<Span> AcceptPunct(TokenStream& stream, std::string_view text) {
    const auto* punct = std::get_if<Punct>(&stream.current);
    if (punct == nullptr || punct->text != text) return std::nullopt;
    const Span span = punct->span;
    stream.Advance();
    return span;
}

std::optional<NameAndSpan> AcceptIdentifier(TokenStream& stream) {
    auto* ident = std::get_if<Ident>(&stream.current);
    if (ident == nullptr) return std::nullopt;
    NameAndSpan result{std::move(ident->name), ident->span};
    stream.Advance();
    return result;
}

Parsed<NameAndSpan> ExpectIdentifier(TokenStream& stream) {
    if (auto ident = AcceptIdentifier(stream)) return std::move(*ident);
    return UnexpectedToken(stream, "identifier");
}

Parsed<Span> ExpectPunct(TokenStream& stream, std::string_view text) {
    if (auto span = AcceptPunct(stream, text)) return *span;
    return UnexpectedToken(stream, fmt::format("punctuator \"{}\"", text));
}

Parsed<NumberValue> ExpectNumber(TokenStream& stream) {
    const auto* number = std::get_if<NumLiteral>(&stream.current);
    if (number == nullptr) return UnexpectedToken(stream, "number");
    const NumberValue result{number->value, number->span};
    stream.Advance();
    return result;
}

// At most one sign token: -1 after "-", else 1.
double AcceptSign(TokenStream& stream) {
    if (AcceptPunct(stream, "+")) return 1.0;
    return AcceptPunct(stream, "-") ? -1.0 : 1.0;
}

// At most one sign token, then a number: the value with the sign applied.
Parsed<NumberValue> ExpectSignedNumber(TokenStream& stream) {
    const double sign = AcceptSign(stream);
    Parsed<NumberValue> number = ExpectNumber(stream);
    if (number.ok()) number.value().value *= sign;
    return number;
}

// An identifier followed by ":"; nothing (and the stream as it was) otherwise.
std::optional<NameAndSpan> TryParseLabel(TokenStream& stream) {
    TokenStream snapshot = stream;
    Parsed<NameAndSpan> name = ExpectIdentifier(stream);
    if (name.ok() && ExpectPunct(stream, ":").ok()) return std::move(name.value());
    stream = std::move(snapshot);
    return std::nullopt;
}

Expr Boxed(Expr&& child, bool reciprocal) {
    const Span span = child.span();
    if (reciprocal) return Expr{Reciprocal{std::make_unique<Expr>(std::move(child)), span}};
    return Expr{Negate{std::make_unique<Expr>(std::move(child)), span}};
}

Parsed<Expr> ParseAtom(TokenStream& stream, std::uint32_t depth) {
    if (AcceptPunct(stream, "[")) {
        if (depth >= MaxBracketDepth)
            return ParseError{
                fmt::format("expression nesting is too deep, exceeding the maximum depth {}", MaxBracketDepth),
                SpanOf(stream.current)};
        Parsed<Expr> inner = ParseSum(stream, depth + 1);
        if (!inner.ok()) return inner;
        if (Parsed<Span> close = ExpectPunct(stream, "]"); !close.ok()) return std::move(close.error());
        return inner;
    }
    if (auto ident = AcceptIdentifier(stream)) return Expr{Variable{std::move(ident->name), ident->span}};
    if (const auto* number = std::get_if<NumLiteral>(&stream.current)) {
        Expr atom{Number{number->value, number->span}};
        stream.Advance();
        return atom;
    }
    return UnexpectedToken(stream, "\"[\", identifier or number");
}

Parsed<Expr> ParsePower(TokenStream& stream, std::uint32_t depth) {
    Parsed<Expr> base = ParseAtom(stream, depth);
    if (!base.ok()) return base;
    std::vector<Expr> atoms;
    while (AcceptPunct(stream, "^")) {
        if (atoms.empty()) atoms.push_back(std::move(base.value()));
        Parsed<Expr> exponent = ParseAtom(stream, depth);
        if (!exponent.ok()) return exponent;
        atoms.push_back(std::move(exponent.value()));
    }
    if (atoms.empty()) return base;
    const Span span = atoms.front().span();
    return Expr{Power{std::move(atoms), span}};
}

Parsed<Expr> ParseSignedFactor(TokenStream& stream, std::uint32_t depth) {
    // The coefficient form: a number, with or without a sign, before a power.
    TokenStream snapshot = stream;
    const double sign = AcceptSign(stream);
    if (Parsed<NumberValue> number = ExpectNumber(stream); number.ok()) {
        if (Parsed<Expr> power = ParsePower(stream, depth); power.ok()) {
            const Span span = number.value().span;
            std::vector<Expr> children;
            children.reserve(2);
            children.push_back(Expr{Number{sign * number.value().value, span}});
            children.push_back(std::move(power.value()));
            return Expr{Product{std::move(children), span}};
        }
    }
    stream = std::move(snapshot);
    if (AcceptPunct(stream, "+")) return ParsePower(stream, depth);
    if (AcceptPunct(stream, "-")) {
        Parsed<Expr> power = ParsePower(stream, depth);
        if (!power.ok()) return power;
        return Boxed(std::move(power.value()), false);
    }
    return ParsePower(stream, depth);
}

// Operands joined by two operators, the second of which wraps its operand (Negate, Reciprocal).
template <class Node, class Operand>
Parsed<Expr> ParseChain(TokenStream& stream, std::uint32_t depth, Operand operand, std::string_view plain,
                        std::string_view wrapping, bool reciprocal) {
    Parsed<Expr> first = operand(stream, depth);
    if (!first.ok()) return first;
    std::vector<Expr> children;
    for (;;) {
        bool wrap = false;
        if (AcceptPunct(stream, plain)) {
        } else if (AcceptPunct(stream, wrapping)) {
            wrap = true;
        } else {
            break;
        }
        Parsed<Expr> next = operand(stream, depth);
        if (!next.ok()) return next;
        if (children.empty()) children.push_back(std::move(first.value()));
        children.push_back(wrap ? Boxed(std::move(next.value()), reciprocal) : std::move(next.value()));
    }
    if (children.empty()) return first;
    const Span span = children.front().span();
    return Expr{Node{std::move(children), span}};
}

Parsed<Expr> ParseProduct(TokenStream& stream, std::uint32_t depth) {
    return ParseChain<Product>(stream, depth, ParseSignedFactor, "*", "/", true);
}

// One row of the constraint section; the stream is left wherever the row failed.
Parsed<ConstraintRow> ParseRow(TokenStream& stream) {
    std::string label;
    Span label_span;
    if (auto parsed_label = TryParseLabel(stream)) {
        label = std::move(parsed_label->name);
        label_span = parsed_label->span;
    }
    Parsed<Expr> lhs = ParseSum(stream, 0);
    if (!lhs.ok()) return std::move(lhs.error());
    std::string relation;
    for (std::string_view candidate : {"=", "<", "<=", ">", ">="}) {
        if (AcceptPunct(stream, candidate)) {
            relation = candidate;
            break;
        }
    }
    if (relation.empty()) return UnexpectedToken(stream, "\"=\", \"<\", \"<=\", \">\" or \">=\"");
    Parsed<NumberValue> rhs = ExpectSignedNumber(stream);
    if (!rhs.ok()) return std::move(rhs.error());
    const Span span = lhs.value().span();
    return ConstraintRow{std::move(label),
                         Comparison{std::move(relation), std::move(lhs.value()), rhs.value(), span}, span, label_span};
}

// One line of the bounds section, line break included.
Parsed<BoundEntry> ParseBoundLine(TokenStream& stream) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    BoundEntry entry;
    if (auto leading = AcceptIdentifier(stream)) {
        entry.name = std::move(leading->name);
        entry.span = leading->span;
        entry.name_span = leading->span;
        if (AcceptPunct(stream, "=")) {
            Parsed<NumberValue> value = ExpectSignedNumber(stream);
            if (!value.ok()) return std::move(value.error());
            entry.lower = entry.upper = value.value();
            entry.sides = BoundSides::Both;
        } else if (auto le = AcceptPunct(stream, "<=")) {
            Parsed<NumberValue> value = ExpectSignedNumber(stream);
            if (!value.ok()) return std::move(value.error());
            entry.lower = NumberValue{0.0, *le};
            entry.upper = value.value();
            entry.sides = BoundSides::Upper;
        } else if (auto ge = AcceptPunct(stream, ">=")) {
            Parsed<NumberValue> value = ExpectSignedNumber(stream);
            if (!value.ok()) return std::move(value.error());
            entry.lower = value.value();
            entry.upper = NumberValue{inf, *ge};
            entry.sides = BoundSides::Lower;
        } else if (auto free = AcceptKeyword(stream, "free")) {
            entry.lower = NumberValue{-inf, *free};
            entry.upper = NumberValue{inf, *free};
            entry.sides = BoundSides::Both;
        } else {
            return UnexpectedToken(stream, "\"<=\", \">=\", \"=\" or \"free\"");
        }
    } else {
        Parsed<NumberValue> lower = ExpectSignedNumber(stream);
        if (!lower.ok()) return std::move(lower.error());
        if (Parsed<Span> le = ExpectPunct(stream, "<="); !le.ok()) return std::move(le.error());
        Parsed<NameAndSpan> name = ExpectIdentifier(stream);
        if (!name.ok()) return std::move(name.error());
        if (Parsed<Span> le = ExpectPunct(stream, "<="); !le.ok()) return std::move(le.error());
        Parsed<NumberValue> upper = ExpectSignedNumber(stream);
        if (!upper.ok()) return std::move(upper.error());
        entry.name = std::move(name.value().name);
        entry.name_span = name.value().span;
        entry.lower = lower.value();
        entry.upper = upper.value();
        entry.span = lower.value().span;
        entry.sides = BoundSides::Both;
    }
    if (Parsed<Span> end = ExpectPunct(stream, LineBreak); !end.ok()) return std::move(end.error());
    return entry;
}

// The keyword of a section, or the end of input: what follows an objective without terms.
bool StartsSection(const Token& token) {
    if (std::holds_alternative<Eof>(token)) return true;
    const auto* keyword = std::get_if<Keyword>(&token);
    return keyword != nullptr && keyword->text != "free";
}

void ParseTypeNames(TokenStream& stream, std::vector<TypeEntry>& entries, VariableKind kind) {
    while (auto name = AcceptIdentifier(stream)) entries.push_back(TypeEntry{std::move(name->name), kind});
}

}  // namespace

Parsed<Expr> ParseSum(TokenStream& stream, std::uint32_t depth) {
    return ParseChain<Sum>(stream, depth, ParseProduct, "+", "-", false);
}

Parsed<LpFile> Parse(TokenStream& stream) {
    LpFile file;

    // Objective.
    std::optional<ObjectiveSense> sense;
    Span keyword_span;
    if (auto span = AcceptKeyword(stream, "minimize")) {
        sense = ObjectiveSense::Minimize;
        keyword_span = *span;
    } else if (auto max_span = AcceptKeyword(stream, "maximize")) {
        sense = ObjectiveSense::Maximize;
        keyword_span = *max_span;
    }
    if (sense) {
        file.objective.sense = *sense;
        file.objective.span = keyword_span;
        if (auto label = TryParseLabel(stream)) file.objective.name = std::move(label->name);
        if (StartsSection(stream.current)) {
            // No term at all, as an objective of zero is written.
            file.objective.expression = Expr{Number{0.0, SpanOf(stream.current)}};
        } else {
            Parsed<Expr> expression = ParseSum(stream, 0);
            if (!expression.ok()) return std::move(expression.error());
            file.objective.expression = std::move(expression.value());
        }
    } else {
        const Span here = SpanOf(stream.current);
        file.objective.span = here;
        file.objective.expression = Expr{Number{0.0, here}};
    }

    // Constraints: rows until one cannot be read.
    if (auto span = AcceptKeyword(stream, "subject to")) {
        file.constraints.span = *span;
        for (;;) {
            TokenStream snapshot = stream;
            Parsed<ConstraintRow> row = ParseRow(stream);
            if (!row.ok()) {
                stream = std::move(snapshot);
                break;
            }
            file.constraints.rows.push_back(std::move(row.value()));
        }
    }

    // Bounds: lines until one cannot be read.
    if (auto span = AcceptKeyword(stream, "bounds")) {
        file.bounds.span = *span;
        if (Parsed<Span> end = ExpectPunct(stream, LineBreak); !end.ok()) return std::move(end.error());
        for (;;) {
            while (AcceptPunct(stream, LineBreak)) {
            }
            TokenStream snapshot = stream;
            Parsed<BoundEntry> entry = ParseBoundLine(stream);
            if (!entry.ok()) {
                stream = std::move(snapshot);
                break;
            }
            file.bounds.entries.push_back(std::move(entry.value()));
        }
    }

    // Variable types, in any order and repeated.
    for (;;) {
        std::optional<Span> span;
        VariableKind kind = VariableKind::Binary;
        if ((span = AcceptKeyword(stream, "binaries"))) {
            kind = VariableKind::Binary;
        } else if ((span = AcceptKeyword(stream, "generals"))) {
            kind = VariableKind::General;
        } else if ((span = AcceptKeyword(stream, "semis"))) {
            kind = VariableKind::SemiContinuous;
        } else {
            break;
        }
        if (file.types.span.length == 0 && file.types.span.data == nullptr) file.types.span = *span;
        ParseTypeNames(stream, file.types.entries, kind);
    }

    const bool has_end = AcceptKeyword(stream, "end").has_value();
    if (!has_end && file.objective.span.length == 0 && file.constraints.span.length == 0 &&
        file.bounds.span.length == 0 && file.types.span.length == 0)
        return ParseError{"the file holds no section of the LP format", SpanOf(stream.current)};

    if (!std::holds_alternative<Eof>(stream.current)) return UnexpectedToken(stream, "eof");
    stream.Advance();
    file.span = file.objective.span;
    return file;
}

}  // namespace libvek::loader::lp
