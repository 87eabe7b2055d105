// The LP parser: token primitives, the expression rules and the sections of a file.
#include "libvek/loader/lp_parser.hpp"

#include <limits>
#include <optional>

#include <fmt/format.h>

namespace libvek::loader::lp {
namespace {

constexpr std::string_view LineBreak = "\n";

struct NameAndSpan {
    std::string_view name;
    Span span;
};

ParseError UnexpectedToken(const TokenStream& stream, std::string_view expecting) {
    return ParseError{fmt::format("unexpected token `{}`, expecting {}", stream.current(), expecting),
                      stream.current().span()};
}

std::optional<Span> AcceptKeyword(TokenStream& stream, KeywordId keyword) {
    if (!stream.current().IsKeyword(keyword)) return std::nullopt;
    const Span span = stream.current().span();
    stream.Advance();
    return span;
}

std::optional<Span> AcceptPunct(TokenStream& stream, std::string_view text) {
    if (!stream.current().IsPunct(text)) return std::nullopt;
    const Span span = stream.current().span();
    stream.Advance();
    return span;
}

std::optional<NameAndSpan> AcceptIdentifier(TokenStream& stream) {
    const Token& token = stream.current();
    if (token.kind != TokenKind::Ident) return std::nullopt;
    NameAndSpan result{token.text(), token.span()};
    stream.Advance();
    return result;
}

std::optional<NumberValue> AcceptNumber(TokenStream& stream) {
    const Token& token = stream.current();
    if (token.kind != TokenKind::NumLiteral) return std::nullopt;
    const NumberValue result{token.value, token.span()};
    stream.Advance();
    return result;
}

Parsed<NameAndSpan> ExpectIdentifier(TokenStream& stream) {
    if (auto ident = AcceptIdentifier(stream)) return *ident;
    return UnexpectedToken(stream, "identifier");
}

Parsed<Span> ExpectPunct(TokenStream& stream, std::string_view text) {
    if (auto span = AcceptPunct(stream, text)) return *span;
    return UnexpectedToken(stream, fmt::format("punctuator \"{}\"", text));
}

Parsed<NumberValue> ExpectNumber(TokenStream& stream) {
    if (auto number = AcceptNumber(stream)) return *number;
    return UnexpectedToken(stream, "number");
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
    const TokenStream snapshot = stream;
    if (auto name = AcceptIdentifier(stream); name && AcceptPunct(stream, ":")) return name;
    stream = snapshot;
    return std::nullopt;
}

// Whether an atom can start at the token: "[", an identifier or a number.
bool StartsAtom(const Token& token) {
    return token.kind == TokenKind::Ident || token.kind == TokenKind::NumLiteral || token.IsPunct("[");
}

// Whether a coefficient can stand before the token: an atom, but not a number written with its own
// minus sign, which goes on with the sum (2 -3 is 2 - 3, as peers write a constant after a term).
bool FollowsCoefficient(const Token& token) {
    return StartsAtom(token) && !token.IsSignedNumber();
}

Expr Boxed(Expr&& child, bool reciprocal) {
    const Span span = child.span();
    if (reciprocal) return Expr{Reciprocal{std::make_unique<Expr>(std::move(child)), span}};
    return Expr{Negate{std::make_unique<Expr>(std::move(child)), span}};
}

// The sum's "-" before an operand: a variable or a Term is negated in place.
Expr Negated(Expr&& operand) {
    if (auto* variable = std::get_if<Variable>(&operand.node)) {
        Term term;
        term.variables[0] = variable->span;
        term.variable_count = 1;
        term.span = variable->span;
        term.negated = true;
        return Expr{term};
    }
    if (auto* term = std::get_if<Term>(&operand.node); term != nullptr && !term->negated) {
        term->negated = true;
        return std::move(operand);
    }
    return Boxed(std::move(operand), false);
}

// Product(first, second) as a Term when it has a Term's form: first a variable or "c x", second a
// variable.
std::optional<Term> ProductTerm(const Expr& first, const Expr& second) {
    const auto* right = std::get_if<Variable>(&second.node);
    if (right == nullptr) return std::nullopt;
    Term term;
    if (const auto* left = std::get_if<Variable>(&first.node)) {
        term.variables[0] = left->span;
        term.span = left->span;
    } else if (const auto* left_term = std::get_if<Term>(&first.node);
               left_term != nullptr && left_term->has_coefficient && left_term->variable_count == 1 &&
               !left_term->negated) {
        term = *left_term;
    } else {
        return std::nullopt;
    }
    term.variables[1] = right->span;
    term.variable_count = 2;
    return term;
}

Parsed<Expr> ParseAtom(TokenStream& stream, std::uint32_t depth) {
    if (AcceptPunct(stream, "[")) {
        if (depth >= MaxBracketDepth)
            return ParseError{
                fmt::format("expression nesting is too deep, exceeding the maximum depth {}", MaxBracketDepth),
                stream.current().span()};
        Parsed<Expr> inner = ParseSum(stream, depth + 1);
        if (!inner.ok()) return inner;
        if (Parsed<Span> close = ExpectPunct(stream, "]"); !close.ok()) return std::move(close.error());
        return inner;
    }
    if (auto ident = AcceptIdentifier(stream)) return Expr{Variable{ident->name, ident->span}};
    if (auto number = AcceptNumber(stream)) return Expr{Number{number->value, number->span}};
    return UnexpectedToken(stream, "\"[\", identifier or number");
}

Parsed<Expr> ParsePower(TokenStream& stream, std::uint32_t depth) {
    // A number with its own minus sign before "^" is the power negated, as "- 2 ^ 2" is: -2 ^ 2 is
    // -4 wherever it stands, the same as when it continues a sum (x -2 ^ 2 is x - 4).
    if (stream.current().IsSignedNumber()) {
        TokenStream after = stream;
        after.Advance();
        if (after.current().IsPunct("^")) {
            stream.SplitLeadingMinus();
            Parsed<Expr> power = ParsePower(stream, depth);
            if (!power.ok()) return power;
            return Boxed(std::move(power.value()), false);
        }
    }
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
    const TokenStream snapshot = stream;
    const double sign = AcceptSign(stream);
    if (auto number = AcceptNumber(stream); number && FollowsCoefficient(stream.current())) {
        if (Parsed<Expr> power = ParsePower(stream, depth); power.ok()) {
            const Span span = number->span;
            if (const auto* variable = std::get_if<Variable>(&power.value().node)) {
                Term term;
                term.coefficient = sign * number->value;
                term.variables[0] = variable->span;
                term.variable_count = 1;
                term.has_coefficient = true;
                term.span = span;
                return Expr{term};
            }
            std::vector<Expr> children;
            children.reserve(2);
            children.push_back(Expr{Number{sign * number->value, span}});
            children.push_back(std::move(power.value()));
            return Expr{Product{std::move(children), span}};
        }
    }
    stream = snapshot;
    if (AcceptPunct(stream, "+")) return ParsePower(stream, depth);
    if (AcceptPunct(stream, "-")) {
        Parsed<Expr> power = ParsePower(stream, depth);
        if (!power.ok()) return power;
        return Boxed(std::move(power.value()), false);
    }
    return ParsePower(stream, depth);
}

// Operands joined by two operators, the second of which changes its operand (`wrap`); two or
// more operands make a node (`make`), one is the result itself. With `signed_numbers_subtract`
// (sums), a number written with its own minus sign continues the chain as "-" and the number,
// as peers write sums (x -2 y).
template <class Operand, class Wrap, class Make>
Parsed<Expr> ParseChain(TokenStream& stream, std::uint32_t depth, Operand operand, std::string_view plain,
                        std::string_view wrapping, Wrap wrap, Make make, bool signed_numbers_subtract = false) {
    Parsed<Expr> first = operand(stream, depth);
    if (!first.ok()) return first;
    std::vector<Expr> children;
    for (;;) {
        bool wrapped = false;
        if (AcceptPunct(stream, plain)) {
        } else if (AcceptPunct(stream, wrapping) || (signed_numbers_subtract && stream.SplitLeadingMinus())) {
            wrapped = true;
        } else {
            break;
        }
        Parsed<Expr> next = operand(stream, depth);
        if (!next.ok()) return next;
        if (children.empty()) children.push_back(std::move(first.value()));
        children.push_back(wrapped ? wrap(std::move(next.value())) : std::move(next.value()));
    }
    if (children.empty()) return first;
    return make(std::move(children));
}

// Factors joined by "*" and "/" (which wraps its factor in a Reciprocal); two factors of a Term's
// form make a Term.
Parsed<Expr> ParseProduct(TokenStream& stream, std::uint32_t depth) {
    return ParseChain(
        stream, depth, ParseSignedFactor, "*", "/", [](Expr&& factor) { return Boxed(std::move(factor), true); },
        [](std::vector<Expr>&& children) {
            if (children.size() == 2)
                if (auto term = ProductTerm(children[0], children[1])) return Expr{*term};
            const Span span = children.front().span();
            return Expr{Product{std::move(children), span}};
        });
}

// Whether `next` is a relation written right after the relation `relation` ("=>", "=<", "=="):
// together they are one relation that the format does not have.
bool GluedRelation(const Token& relation, const Token& next) {
    if (next.kind != TokenKind::Punct || next.data != relation.data + relation.size()) return false;
    for (std::string_view candidate : {"=", "<", "<=", ">", ">="})
        if (next.IsPunct(candidate)) return true;
    return false;
}

// One row of the constraint section; the stream is left wherever the row failed.
Parsed<ConstraintRow> ParseRow(TokenStream& stream) {
    std::string label;
    Span label_span;
    if (auto parsed_label = TryParseLabel(stream)) {
        label = parsed_label->name;
        label_span = parsed_label->span;
    }
    Parsed<Expr> lhs = ParseSum(stream, 0);
    if (!lhs.ok()) return std::move(lhs.error());
    std::string relation;
    const Token relation_token = stream.current();
    for (std::string_view candidate : {"=", "<", "<=", ">", ">="}) {
        if (AcceptPunct(stream, candidate)) {
            relation = candidate;
            break;
        }
    }
    if (relation.empty()) return UnexpectedToken(stream, "\"=\", \"<\", \"<=\", \">\" or \">=\"");
    if (const Token& next = stream.current(); GluedRelation(relation_token, next)) {
        const Span span{relation_token.size() + next.size(), relation_token.data};
        ParseError error{fmt::format(fmt::runtime(UnexpectedRelationMessage), span.view()), span};
        error.ends_parse = true;
        return error;
    }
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
        entry.name = leading->name;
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
        } else if (auto free = AcceptKeyword(stream, KeywordId::Free)) {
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
        entry.name = name.value().name;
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
    if (token.kind == TokenKind::Eof) return true;
    return token.kind == TokenKind::Keyword && !token.IsKeyword(KeywordId::Free);
}

void ParseTypeNames(TokenStream& stream, std::vector<TypeEntry>& entries, VariableKind kind) {
    while (auto name = AcceptIdentifier(stream)) entries.push_back(TypeEntry{std::string(name->name), kind});
}

// Whether the token ends a factor: anything but "^", "*" and "/", which would continue it.
bool EndsFactor(const Token& token) { return !token.IsPunct("^") && !token.IsPunct("*") && !token.IsPunct("/"); }

// The operand of a sum as ParseProduct reads it, found without the general rules when it has a
// Term's form, or is a lone variable, and nothing follows that would extend it: [sign] number
// name [* name], or name [* name]. Anything else is left to ParseProduct.
Parsed<Expr> ParseSumOperand(TokenStream& stream, std::uint32_t depth) {
    TokenStream look = stream;
    Term term;
    if (look.current().kind != TokenKind::Ident) {
        const double sign = AcceptSign(look);
        const Token& number = look.current();
        if (number.kind != TokenKind::NumLiteral) return ParseProduct(stream, depth);
        term.coefficient = sign * number.value;
        term.has_coefficient = true;
        term.span = number.span();
        look.Advance();
        if (look.current().kind != TokenKind::Ident) return ParseProduct(stream, depth);
    }
    term.variables[0] = look.current().span();
    if (!term.has_coefficient) term.span = term.variables[0];
    term.variable_count = 1;
    look.Advance();
    if (look.current().IsPunct("*")) {
        look.Advance();
        if (look.current().kind != TokenKind::Ident) return ParseProduct(stream, depth);
        term.variables[1] = look.current().span();
        term.variable_count = 2;
        look.Advance();
    }
    if (!EndsFactor(look.current())) return ParseProduct(stream, depth);
    stream = look;
    if (term.variable_count == 1 && !term.has_coefficient) return Expr{Variable{term.Name(0), term.span}};
    return Expr{term};
}

}  // namespace

Parsed<Expr> ParseSum(TokenStream& stream, std::uint32_t depth) {
    return ParseChain(
        stream, depth, ParseSumOperand, "+", "-", Negated,
        [](std::vector<Expr>&& children) {
            const Span span = children.front().span();
            return Expr{Sum{std::move(children), span}};
        },
        true);
}

Expr ExpandTerm(const Term& term) {
    auto variable = [&](std::size_t k) { return Expr{Variable{term.Name(k), term.variables[k]}}; };
    Expr tree = variable(0);
    if (term.has_coefficient) {
        std::vector<Expr> children;
        children.push_back(Expr{Number{term.coefficient, term.span}});
        children.push_back(std::move(tree));
        tree = Expr{Product{std::move(children), term.span}};
    }
    if (term.variable_count == 2) {
        std::vector<Expr> children;
        children.push_back(std::move(tree));
        children.push_back(variable(1));
        tree = Expr{Product{std::move(children), term.span}};
    }
    if (term.negated) return Boxed(std::move(tree), false);
    return tree;
}

Parsed<LpFile> Parse(TokenStream& stream) {
    LpFile file;

    // Objective.
    std::optional<ObjectiveSense> sense;
    Span keyword_span;
    if (auto span = AcceptKeyword(stream, KeywordId::Minimize)) {
        sense = ObjectiveSense::Minimize;
        keyword_span = *span;
    } else if (auto max_span = AcceptKeyword(stream, KeywordId::Maximize)) {
        sense = ObjectiveSense::Maximize;
        keyword_span = *max_span;
    }
    if (sense) {
        file.objective.sense = *sense;
        file.objective.span = keyword_span;
        if (auto label = TryParseLabel(stream)) file.objective.name = label->name;
        if (StartsSection(stream.current())) {
            // No term at all, as an objective of zero is written.
            file.objective.expression = Expr{Number{0.0, stream.current().span()}};
        } else {
            Parsed<Expr> expression = ParseSum(stream, 0);
            if (!expression.ok()) return std::move(expression.error());
            file.objective.expression = std::move(expression.value());
        }
    } else {
        const Span here = stream.current().span();
        file.objective.span = here;
        file.objective.expression = Expr{Number{0.0, here}};
    }

    // Constraints: rows until one cannot be read.
    if (auto span = AcceptKeyword(stream, KeywordId::SubjectTo)) {
        file.constraints.span = *span;
        for (;;) {
            const TokenStream snapshot = stream;
            Parsed<ConstraintRow> row = ParseRow(stream);
            if (!row.ok()) {
                if (row.error().ends_parse) return std::move(row.error());
                stream = snapshot;
                break;
            }
            file.constraints.rows.push_back(std::move(row.value()));
        }
    }

    // Bounds: lines until one cannot be read.
    if (auto span = AcceptKeyword(stream, KeywordId::Bounds)) {
        file.bounds.span = *span;
        if (Parsed<Span> end = ExpectPunct(stream, LineBreak); !end.ok()) return std::move(end.error());
        for (;;) {
            while (AcceptPunct(stream, LineBreak)) {
            }
            const TokenStream snapshot = stream;
            Parsed<BoundEntry> entry = ParseBoundLine(stream);
            if (!entry.ok()) {
                stream = snapshot;
                break;
            }
            file.bounds.entries.push_back(std::move(entry.value()));
        }
    }

    // Variable types, in any order and repeated.
    for (;;) {
        std::optional<Span> span;
        VariableKind kind = VariableKind::Binary;
        if ((span = AcceptKeyword(stream, KeywordId::Binaries))) {
            kind = VariableKind::Binary;
        } else if ((span = AcceptKeyword(stream, KeywordId::Generals))) {
            kind = VariableKind::General;
        } else if ((span = AcceptKeyword(stream, KeywordId::Semis))) {
            kind = VariableKind::SemiContinuous;
        } else {
            break;
        }
        if (file.types.span.length == 0 && file.types.span.data == nullptr) file.types.span = *span;
        ParseTypeNames(stream, file.types.entries, kind);
    }

    const bool has_end = AcceptKeyword(stream, KeywordId::End).has_value();
    if (!has_end && file.objective.span.length == 0 && file.constraints.span.length == 0 &&
        file.bounds.span.length == 0 && file.types.span.length == 0)
        return ParseError{"the file holds no section of the LP format", stream.current().span()};

    if (stream.current().kind != TokenKind::Eof) return UnexpectedToken(stream, "eof");
    file.span = file.objective.span;
    return file;
}

}  // namespace libvek::loader::lp
