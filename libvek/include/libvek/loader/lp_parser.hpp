// The parser of LP files: a recursive-descent parser with one token of look-ahead over the
// token stream, which backtracks by assigning back a copy of the stream. It builds the syntax
// tree of one file (objective, constraint rows, bound lines, type sections) and checks syntax
// only; every node keeps the span of the text it came from. It never throws for bad input: it
// returns the tree or a ParseError located at the token where parsing stopped.
//
// The terms of the coefficient form ("3 x", "- 2 x * y"), the bulk of large files, are held as
// Term nodes without nodes of their own; each stands for the tree that the general rules make of
// its text (ExpandTerm), and the reader builds the same polynomial from either.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "libvek/loader/lp_lexer.hpp"

namespace libvek::loader::lp {

struct ParseError {
    std::string message;
    Span span;  // empty for the end of input
    // A failure inside a row that no later section could read either: it ends the parse at
    // once instead of ending the section.
    bool ends_parse = false;
};

// The refusal of a relation that no row may hold ("=>", "=<", "=="), with the relation's text.
inline constexpr const char* UnexpectedRelationMessage =
    "unexpected relational operator \"{}\", expecting \"=\", \"<\", \"<=\", \">\" or \">=\"";

// A value or the error that prevented it.
template <class T>
class Parsed {
public:
    Parsed(T value) : value_(std::move(value)) {}
    Parsed(ParseError error) : value_(std::move(error)) {}

    bool ok() const noexcept { return value_.index() == 0; }
    T& value() { return std::get<0>(value_); }
    ParseError& error() { return std::get<1>(value_); }

private:
    std::variant<T, ParseError> value_;
};

// The deepest nesting of square brackets in an expression.
inline constexpr std::uint32_t MaxBracketDepth = 64;

struct Expr;
struct Sum {
    std::vector<Expr> children;  // two or more
    Span span;                   // of the first child
};
struct Product {
    std::vector<Expr> children;  // two or more
    Span span;
};
struct Negate {
    std::unique_ptr<Expr> child;
    Span span;  // of the child
};
// One divided by the child; only a child of a Product.
struct Reciprocal {
    std::unique_ptr<Expr> child;
    Span span;
};
// The base raised to the exponents, which associate to the right.
struct Power {
    std::vector<Expr> children;  // the base, then the exponents in written order
    Span span;                   // of the base
};
struct Variable {
    std::string_view name;  // into the source text
    Span span;
};
struct Number {
    double value;
    Span span;
};
// One or two variables, after the number `coefficient` when `has_coefficient`, negated when
// `negated`; it stands for
//   x           Variable(x)                   (only negated: a sum's "- x")
//   c x         Product(c, x)
//   x * y       Product(x, y)
//   c x * y     Product(Product(c, x), y)
// inside Negate(...) when negated. `span` is that tree's: the number's, else the first variable's.
struct Term {
    double coefficient = 1.0;
    std::array<Span, 2> variables;  // the identifiers, `variable_count` of them
    Span span;
    std::uint8_t variable_count = 0;
    bool has_coefficient = false;
    bool negated = false;

    std::string_view Name(std::size_t k) const noexcept { return variables[k].view(); }
};

struct Expr {
    std::variant<Sum, Product, Negate, Reciprocal, Power, Variable, Number, Term> node;

    Span span() const noexcept {
        return std::visit([](const auto& alternative) { return alternative.span; }, node);
    }
};

struct NumberValue {
    double value;  // the sign already applied
    Span span;     // of the number token alone
};

enum class ObjectiveSense : std::uint8_t { Minimize = 0, Maximize = 1 };

struct Objective {
    ObjectiveSense sense = ObjectiveSense::Minimize;
    std::string name;
    Expr expression;
    Span span;  // of the keyword, or of the token where it was sought
};

struct Comparison {
    std::string relation;  // "=", "<", "<=", ">", ">="
    Expr lhs;
    NumberValue rhs;
    Span span;  // of lhs
};

struct ConstraintRow {
    std::string label;
    Comparison comparison;
    Span span;
    Span label_span;  // empty without a label
};

struct ConstraintSection {
    std::vector<ConstraintRow> rows;
    Span span;  // of the "subject to" keyword; empty when absent
};

// Which sides a bound line states; the other side holds the line form's default value and
// leaves a bound set by an earlier line as it was.
enum class BoundSides : std::uint8_t { Lower = 1, Upper = 2, Both = 3 };

struct BoundEntry {
    std::string name;
    NumberValue lower;
    NumberValue upper;
    Span span;  // of the leading identifier, or of the leading number of the two-sided form
    BoundSides sides = BoundSides::Both;
    Span name_span;

    bool StatesLower() const noexcept { return static_cast<std::uint8_t>(sides) & 1; }
    bool StatesUpper() const noexcept { return static_cast<std::uint8_t>(sides) & 2; }
};

struct BoundSection {
    std::vector<BoundEntry> entries;
    Span span;
};

enum class VariableKind : std::uint8_t { Binary = 0, General = 1, SemiContinuous = 2 };

struct TypeEntry {
    std::string name;
    VariableKind kind;
};

struct TypeSection {
    std::vector<TypeEntry> entries;
    Span span;  // of the first type-section keyword
};

struct LpFile {
    Objective objective;
    ConstraintSection constraints;
    BoundSection bounds;
    TypeSection types;
    Span span;
};

// The syntax tree of the text behind the stream; on success the stream is at the end of input.
Parsed<LpFile> Parse(TokenStream& stream);

// The tree that a Term node stands for.
Expr ExpandTerm(const Term& term);

// The expression rules, for tests of single expressions.
Parsed<Expr> ParseSum(TokenStream& stream, std::uint32_t depth);

}  // namespace libvek::loader::lp
