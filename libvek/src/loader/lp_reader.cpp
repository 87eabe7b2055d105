// LoadLp: the model of an LP text, built from the parse result in the order types, objective,
// bounds, constraint rows; and the positioned failure messages.
//
// Terms, variables and numbers are built as Monomials, which follow the arithmetic of one-term
// polynomials step by step (the zero rule, which operand keeps the allocator, the expansion
// budget), so a sum of them is the same polynomial, in the same term order, as when each was a
// polynomial of its own, without making one per term.
#include "libvek/loader/lp_reader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "libvek/constraint/builders.hpp"
#include "libvek/loader/model_checks.hpp"
#include "libvek/loader/reader_variables.hpp"
#include "libvek/poly/product.hpp"
#include "libvek/runtime/utf8.hpp"

namespace libvek::loader::lp {
namespace {

// Expansion allowed to every text, and in addition per byte of text.
constexpr std::uint64_t BaseExpansionBudget = std::uint64_t{1} << 22;
constexpr std::uint64_t ExpansionBudgetPerByte = 16;
constexpr double PowerLimit = 18446744073709551616.0;  // 2^64

ParseError At(Span span, std::string message) { return ParseError{std::move(message), span}; }

// The value of a polynomial without variables: 0 without terms, else its one constant term.
std::optional<double> ConstantValue(const Poly& p) {
    if (!p.IsConstant()) return std::nullopt;
    return p.ConstantTerm();
}

// Takes `cost` from what the builder may still expand, or the failure at `span` when it exceeds that.
std::optional<ParseError> ChargeExpansion(ModelBuilder& builder, double cost, Span span) {
    if (cost > static_cast<double>(builder.expansion_budget)) return At(span, "the expression is too large to expand");
    builder.expansion_budget -= std::min(builder.expansion_budget, static_cast<std::uint64_t>(cost));
    return std::nullopt;
}

// a · b, refused when both are polynomials in variables whose product would exceed what the
// builder may still expand (a product by a number only scales and is never refused).
Parsed<Poly> Multiply(Poly&& a, const Poly& b, ModelBuilder& builder, Span span) {
    if (!a.IsConstant() && !b.IsConstant()) {
        // Counted in doubles, which cannot overflow here.
        const double degree = std::max(a.Degree(), 0) + std::max(b.Degree(), 0);
        const double cost = static_cast<double>(a.size()) * static_cast<double>(b.size()) * degree;
        if (auto failure = ChargeExpansion(builder, cost, span)) return std::move(*failure);
    }
    a *= b;
    return std::move(a);
}

// base^n by repeated squaring, each product within the expansion budget.
Parsed<Poly> BoundedPow(const Poly& base, std::uint64_t n, ModelBuilder& builder, Span span) {
    if (n == 0) return Poly(1.0);
    std::optional<Poly> result;
    Poly square = base;
    for (;;) {
        if (n & 1) {
            if (!result) {
                result = square;
            } else {
                Parsed<Poly> product = Multiply(std::move(*result), square, builder, span);
                if (!product.ok()) return product;
                result = std::move(product.value());
            }
        }
        n >>= 1;
        if (n == 0) return std::move(*result);
        Parsed<Poly> squared = Multiply(Poly(square), square, builder, span);
        if (!squared.ok()) return squared;
        square = std::move(squared.value());
    }
}

// The children built in order and combined from the left; the first failure ends the fold.
template <class Combine>
Parsed<Poly> Fold(const std::vector<Expr>& children, ModelBuilder& builder, Combine&& combine) {
    Parsed<Poly> total = BuildPoly(children.front(), builder);
    for (std::size_t k = 1; k < children.size() && total.ok(); ++k) {
        Parsed<Poly> next = BuildPoly(children[k], builder);
        if (!next.ok()) return next;
        total = combine(std::move(total.value()), std::move(next.value()));
    }
    return total;
}

// The polynomial of a number, a variable or a Term while it has at most one term: `present`
// when it holds the term `key` with `coefficient`, `with_allocator` when it carries the
// builder's allocator. `cost` is what its product of two variables takes of the expansion budget
// (a Term has at most one, its last step).
struct Monomial {
    bool with_allocator = false;
    bool present = false;
    Symbols key;
    double coefficient = 0.0;
    std::uint64_t cost = 0;

    // Poly::IsConstant, static_cast<double> and Degree of that polynomial.
    bool IsConstant() const noexcept { return !present || key.size() == 0; }
    double Value() const noexcept { return present ? coefficient : 0.0; }
    std::int32_t Degree() const noexcept { return present ? static_cast<std::int32_t>(key.size()) : -1; }

    // Poly::operator*=(double).
    void Scale(double f) noexcept {
        if (libvek::detail::IsZeroCoefficient(f)) {
            present = false;
        } else if (present) {
            coefficient *= f;
            present = !libvek::detail::IsZeroCoefficient(coefficient);
        }
    }

    Poly ToPoly(const ModelBuilder& builder) && {
        Poly poly;
        if (with_allocator) poly.allocator = builder.allocator;
        if (present) poly.terms.Merge(std::move(key), coefficient);
        return poly;
    }
};

// Poly(value).
Monomial NumberMonomial(double value) {
    Monomial m;
    m.present = !libvek::detail::IsZeroCoefficient(value);
    m.coefficient = value;
    return m;
}

// Multiply(a, b) for one-term polynomials: a number on either side scales the other (as
// Poly::operator*= does), else the product of the two terms under the type rules; returns the
// expansion it costs, which is none when either side is a number.
std::uint64_t MultiplyMonomials(Monomial& a, Monomial&& b, const Poly& types) {
    if (b.IsConstant()) {
        a.Scale(b.Value());
        return 0;
    }
    if (a.IsConstant()) {
        const double value = a.Value();
        a = std::move(b);
        a.Scale(value);
        return 0;
    }
    const auto cost = static_cast<std::uint64_t>(std::max(a.Degree(), 0) + std::max(b.Degree(), 0));
    a.key = libvek::detail::MultiplySymbols(a.key, b.key, types);
    a.coefficient *= b.coefficient;
    a.present = !libvek::detail::IsZeroCoefficient(a.coefficient);
    return cost;
}

bool IsMonomialNode(const Expr& expression) {
    return std::holds_alternative<Term>(expression.node) || std::holds_alternative<Variable>(expression.node) ||
           std::holds_alternative<Number>(expression.node);
}

// The variable of a name as a monomial, made on first use (ModelBuilder::NamedVariable); the
// number 1 for the folded objective constant.
std::optional<ParseError> NameMonomial(std::string_view name, Span span, ModelBuilder& builder, Monomial& out) {
    if (!builder.constant_name.empty() && name == builder.constant_name) {
        out = NumberMonomial(1.0);
        return std::nullopt;
    }
    Parsed<IndexType> id = builder.NamedVariable(name, span);
    if (!id.ok()) return std::move(id.error());
    out = Monomial{true, true, Symbols::One(id.value()), 1.0, 0};
    return std::nullopt;
}

// The polynomial of a Term, variable or number node. A Term is built as its tree would be: the
// number, the first variable and their product, the second variable and the product with it,
// the negation.
std::optional<ParseError> NodeMonomial(const Expr& node, ModelBuilder& builder, const Poly& types, Monomial& out) {
    if (const auto* number = std::get_if<Number>(&node.node)) {
        out = NumberMonomial(number->value);
        return std::nullopt;
    }
    if (const auto* variable = std::get_if<Variable>(&node.node))
        return NameMonomial(variable->name, variable->span, builder, out);
    const Term& term = std::get<Term>(node.node);
    if (auto failure = NameMonomial(term.Name(0), term.variables[0], builder, out)) return failure;
    if (term.has_coefficient) {
        // Poly(c) times the first factor (a variable or the folded constant, both of coefficient
        // 1) is that factor scaled by c: coefficient 1 * c, which is c, kept unless it counts as
        // zero.
        out.coefficient = term.coefficient;
        out.present = !libvek::detail::IsZeroCoefficient(term.coefficient);
    }
    if (term.variable_count == 2) {
        Monomial second;
        if (auto failure = NameMonomial(term.Name(1), term.variables[1], builder, second)) return failure;
        out.cost = MultiplyMonomials(out, std::move(second), types);
    }
    if (term.negated) out.coefficient = -out.coefficient;
    return std::nullopt;
}

// poly += each node of the run in turn, as Poly::operator+=(Poly&&) adds a polynomial of at most
// one term: it takes the allocator, leaves the sparse form, charges the expansion budget and
// merges the term, if any, through a pipeline that hashes ahead and merges in the same order.
std::optional<ParseError> AddMonomials(Poly& poly, std::span<const Expr> run, ModelBuilder& builder) {
    Poly types;
    types.allocator = builder.allocator;
    Poly::TermPipeline pipeline(poly);
    for (const Expr& node : run) {
        Monomial m;
        if (auto failure = NodeMonomial(node, builder, types, m)) return failure;
        if (auto failure = ChargeExpansion(builder, static_cast<double>(m.cost), node.span())) return failure;
        if (m.with_allocator && !poly.allocator) poly.allocator = builder.allocator;
        if (m.present) pipeline.Push(std::move(m.key), m.coefficient);
    }
    return std::nullopt;
}

// A Term or variable node as a polynomial of one term.
Parsed<Poly> BuildMonomialNode(const Expr& node, ModelBuilder& builder) {
    Poly types;
    types.allocator = builder.allocator;
    Monomial m;
    if (auto failure = NodeMonomial(node, builder, types, m)) return std::move(*failure);
    if (auto failure = ChargeExpansion(builder, static_cast<double>(m.cost), node.span())) return std::move(*failure);
    return std::move(m).ToPoly(builder);
}

Parsed<Poly> BuildSum(const Sum& sum, ModelBuilder& builder) {
    Parsed<Poly> total = BuildPoly(sum.children.front(), builder);
    if (!total.ok()) return total;
    std::span<const Expr> rest = std::span<const Expr>(sum.children).subspan(1);
    while (!rest.empty()) {
        const auto generic = std::find_if_not(rest.begin(), rest.end(), IsMonomialNode);
        if (generic != rest.begin()) {
            const auto run = static_cast<std::size_t>(generic - rest.begin());
            if (auto failure = AddMonomials(total.value(), rest.first(run), builder)) return std::move(*failure);
            rest = rest.subspan(run);
            continue;
        }
        Parsed<Poly> next = BuildPoly(rest.front(), builder);
        if (!next.ok()) return next;
        total.value() += std::move(next.value());
        rest = rest.subspan(1);
    }
    return total;
}

Parsed<Poly> BuildProduct(const Product& product, ModelBuilder& builder) {
    return Fold(product.children, builder, [&](Poly&& total, Poly&& factor) {
        return Multiply(std::move(total), factor, builder, product.span);
    });
}

Parsed<Poly> BuildReciprocal(const Reciprocal& reciprocal, ModelBuilder& builder) {
    Parsed<Poly> divisor = BuildPoly(*reciprocal.child, builder);
    if (!divisor.ok()) return divisor;
    const Span span = reciprocal.child->span();
    const std::optional<double> value = ConstantValue(divisor.value());
    if (!value) return At(span, "rhs of division must be a number");
    if (std::fabs(*value) <= 1e-10) return At(span, "division by zero");
    return Poly(1.0 / *value);
}

Parsed<Poly> BuildPower(const Power& power, ModelBuilder& builder) {
    Parsed<Poly> base = BuildPoly(power.children.front(), builder);
    if (!base.ok()) return base;
    Parsed<double> n = EvaluateExponent(std::span<const Expr>(power.children).subspan(1), builder);
    if (!n.ok()) return std::move(n.error());
    if (n.value() >= PowerLimit) return At(power.span, "rhs of exponent is too large");
    return BoundedPow(base.value(), static_cast<std::uint64_t>(n.value()), builder, power.span);
}

// "the upper bound (U) should not be less than the lower bound (L)".
std::string UpperBelowLowerMessage(double upper, double lower) {
    return fmt::format("the upper bound ({}) should not be less than the lower bound ({})",
                       ShortestDoubleText(upper), ShortestDoubleText(lower));
}

// Applies one bound line; Binary variables collect constraints in `bound_constraints`.
std::optional<ParseError> ApplyBound(const BoundEntry& entry, ModelBuilder& builder,
                                     std::vector<std::shared_ptr<Constraint>>& bound_constraints) {
    Parsed<IndexType> id = builder.NamedVariable(entry.name, entry.name_span);
    if (!id.ok()) return std::move(id.error());
    VariableRecord& record = builder.allocator->records.Expanded(id.value());
    const double lower = entry.lower.value;
    const double upper = entry.upper.value;
    const double inf = std::numeric_limits<double>::infinity();
    if (std::isnan(lower))
        return At(entry.lower.span, fmt::format("lower bound of the variable \"{}\" must not be NaN", entry.name));
    if (std::isnan(upper))
        return At(entry.upper.span, fmt::format("upper bound of the variable \"{}\" must not be NaN", entry.name));
    const bool binary = record.type == VariableType::Binary;

    // Lower side. A Binary variable's lines are read one at a time, each with both of its sides;
    // an Integer or Real variable keeps the side that a line does not state.
    if (lower == inf)
        return At(entry.lower.span, fmt::format("lower bound of the variable \"{}\" must not be inf", entry.name));
    const bool has_lower = lower > -inf;
    if (!binary && entry.StatesLower()) record.SetLowerBound(has_lower ? std::optional<double>(lower) : std::nullopt);

    // Upper side.
    if (upper == -inf)
        return At(entry.upper.span,
                  fmt::format("upper bound of the variable \"{}\" must not be negative inf", entry.name));
    if (binary) {
        const bool has_upper = upper < inf;
        if (has_upper && has_lower && lower > upper) return At(entry.upper.span, UpperBelowLowerMessage(upper, lower));
        auto constraints =
            MakeBoundConstraints(builder.VariablePoly(id.value()), has_lower, has_upper, lower, has_upper ? upper : 0.0);
        for (auto& constraint : constraints) bound_constraints.push_back(std::move(constraint));
        return std::nullopt;
    }
    if (!entry.StatesUpper()) return std::nullopt;
    if (upper == inf) {
        record.SetUpperBound(std::nullopt);
        return std::nullopt;
    }
    if (record.lower_bound && upper < *record.lower_bound) {
        std::string message = UpperBelowLowerMessage(upper, *record.lower_bound);
        if (std::fabs(*record.lower_bound) <= 1e-10) message += "\nnote: the lower bound is set to zero by default";
        return At(entry.upper.span, std::move(message));
    }
    record.SetUpperBound(upper);
    return std::nullopt;
}

bool Mentions(const Expr& expression, std::string_view name) {
    return std::visit(
        [&](const auto& node) {
            using Node = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<Node, Variable>) {
                return node.name == name;
            } else if constexpr (std::is_same_v<Node, Term>) {
                return node.Name(0) == name || (node.variable_count == 2 && node.Name(1) == name);
            } else if constexpr (std::is_same_v<Node, Number>) {
                return false;
            } else if constexpr (std::is_same_v<Node, Negate> || std::is_same_v<Node, Reciprocal>) {
                return Mentions(*node.child, name);
            } else {
                return std::any_of(node.children.begin(), node.children.end(),
                                   [&](const Expr& child) { return Mentions(child, name); });
            }
        },
        expression.node);
}

// The span of the first number of the expression that is NaN or infinite as written, if any.
std::optional<Span> FirstNonFiniteNumber(const Expr& expression) {
    return std::visit(
        [](const auto& node) -> std::optional<Span> {
            using Node = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<Node, Number>) {
                if (!std::isfinite(node.value)) return node.span;
                return std::nullopt;
            } else if constexpr (std::is_same_v<Node, Term>) {
                if (!std::isfinite(node.coefficient)) return node.span;
                return std::nullopt;
            } else if constexpr (std::is_same_v<Node, Variable>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<Node, Negate> || std::is_same_v<Node, Reciprocal>) {
                return FirstNonFiniteNumber(*node.child);
            } else {
                for (const Expr& child : node.children)
                    if (auto span = FirstNonFiniteNumber(child)) return span;
                return std::nullopt;
            }
        },
        expression.node);
}

// Where the first value that the NaN/infinity report names stands in the text: a NaN or infinite
// number of the objective or of a row's left side, else the start of that expression (its value
// overflowed), or the row's right-hand side. Rows make the first constraints, in their order.
Span NonFiniteSpan(const LpFile& file, const Model& model) {
    auto in = [](const Expr& expression) { return FirstNonFiniteNumber(expression).value_or(expression.span()); };
    if (libvek::detail::HasNonFiniteCoefficient(*model.objective)) return in(file.objective.expression);
    const auto& rows = file.constraints.rows;
    for (std::size_t k = 0; k < rows.size() && k < model.constraints.size(); ++k) {
        const Conditional& condition = model.constraints[k]->Condition();
        if (libvek::detail::HasNonFiniteCoefficient(condition.Left())) return in(rows[k].comparison.lhs);
        if (!std::isfinite(condition.bound)) return rows[k].comparison.rhs.span;
    }
    return Span{};
}

Parsed<Constraint> BuildRow(const ConstraintRow& row, ModelBuilder& builder, PenaltyFormulation formulation) {
    if (!libvek::detail::IsValidUtf8(row.label))
        return At(row.label_span, fmt::format(libvek::detail::NotUtf8NameMessage, "constraint label", row.label));
    const Comparison& comparison = row.comparison;
    Parsed<Poly> lhs = BuildPoly(comparison.lhs, builder);
    if (!lhs.ok()) return std::move(lhs.error());
    const double rhs = comparison.rhs.value;
    const std::string& relation = comparison.relation;
    if (relation == "=") return EqualTo(std::move(lhs.value()), rhs, row.label);
    if (relation == "<" || relation == "<=") return LessEqual(std::move(lhs.value()), rhs, row.label, formulation);
    if (relation == ">" || relation == ">=") return GreaterEqual(std::move(lhs.value()), rhs, row.label, formulation);
    return At(comparison.span, fmt::format(fmt::runtime(UnexpectedRelationMessage), relation));
}

}  // namespace

std::optional<std::string_view> ObjectiveConstantName(std::string_view text) {
    constexpr std::string_view marker = libvek::detail::LpObjectiveConstantMarker;
    if (!text.starts_with(marker)) return libvek::detail::LpObjectiveConstantName;
    std::string_view name = text.substr(marker.size());
    name = name.substr(0, name.find('\n'));
    while (!name.empty() && (name.back() == '\r' || name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name == libvek::detail::LpNoObjectiveConstant) return std::nullopt;
    return name;
}

bool HoldsObjectiveConstant(const LpFile& file, std::string_view name) {
    // The bounds as the lines leave them, from the defaults of a variable that no line names.
    bool named = false;
    double lower = 0.0;
    double upper = std::numeric_limits<double>::infinity();
    for (const BoundEntry& entry : file.bounds.entries) {
        if (entry.name != name) continue;
        named = true;
        if (entry.StatesLower()) lower = entry.lower.value;
        if (entry.StatesUpper()) upper = entry.upper.value;
    }
    if (!named || lower != 1.0 || upper != 1.0) return false;
    const auto& types = file.types.entries;
    if (std::any_of(types.begin(), types.end(), [&](const TypeEntry& entry) { return entry.name == name; }))
        return false;
    const auto& rows = file.constraints.rows;
    return std::none_of(rows.begin(), rows.end(),
                        [&](const ConstraintRow& row) { return Mentions(row.comparison.lhs, name); });
}

Parsed<IndexType> ModelBuilder::NamedVariable(std::string_view name, Span span) {
    if (auto it = variables.find(name); it != variables.end()) return it->second;
    if (!libvek::detail::IsValidUtf8(name)) return At(span, fmt::format(libvek::detail::NotUtf8NameMessage, "variable name", name));
    return GetVariable(name);
}

IndexType ModelBuilder::GetVariable(std::string_view name) {
    if (auto it = variables.find(name); it != variables.end()) return it->second;
    const auto declared = types.find(name);
    const VariableType type = declared != types.end() ? declared->second : VariableType::Real;
    IndexType id = 0;
    if (name.empty()) {
        id = NewScalarVariable(allocator, type).FirstTerm().first[0];
    } else {
        id = allocator->NewVariable(type);
        allocator->SetName(id, std::string(name));
    }
    allocator->records.Expanded(id).SetLowerBound(0.0);
    variables.emplace(std::string(name), id);
    return id;
}

Parsed<Poly> BuildPoly(const Expr& expression, ModelBuilder& builder) {
    struct Builder {
        ModelBuilder& builder;
        Parsed<Poly> operator()(const Sum& sum) const { return BuildSum(sum, builder); }
        Parsed<Poly> operator()(const Product& product) const { return BuildProduct(product, builder); }
        Parsed<Poly> operator()(const Negate& negate) const {
            Parsed<Poly> child = BuildPoly(*negate.child, builder);
            if (!child.ok()) return child;
            return -std::move(child.value());
        }
        Parsed<Poly> operator()(const Reciprocal& reciprocal) const { return BuildReciprocal(reciprocal, builder); }
        Parsed<Poly> operator()(const Power& power) const { return BuildPower(power, builder); }
        Parsed<Poly> operator()(const Variable&) const { return BuildMonomialNode(expression, builder); }
        Parsed<Poly> operator()(const Term&) const { return BuildMonomialNode(expression, builder); }
        Parsed<Poly> operator()(const Number& number) const { return Poly(number.value); }
        const Expr& expression;
    };
    return std::visit(Builder{builder, expression}, expression.node);
}

Parsed<double> EvaluateExponent(std::span<const Expr> exponents, ModelBuilder& builder) {
    // Each exponent is checked left to right; the chain folds from the right, starting at 1.
    std::vector<double> values;
    values.reserve(exponents.size());
    for (const Expr& exponent : exponents) {
        Parsed<Poly> poly = BuildPoly(exponent, builder);
        if (!poly.ok()) return std::move(poly.error());
        const Span span = exponent.span();
        const std::optional<double> value = ConstantValue(poly.value());
        if (!value) return At(span, "rhs of exponentiation must be a number");
        if (*value < 0) return At(span, "rhs of exponentiation must be positive");
        const double rounded = std::round(*value);
        if (std::isnan(*value) || std::fabs(*value - rounded) > 1e-10)
            return At(span, "rhs of exponentiation must be an integer");
        values.push_back(rounded);
    }
    double result = 1.0;
    for (auto it = values.rbegin(); it != values.rend(); ++it) result = std::round(std::pow(*it, result));
    return result;
}

std::string PositionedMessage(std::string_view text, const std::string& file_name, std::string_view message,
                              Span span) {
    if (span.length == 0) return fmt::format("{}:?:?:\n{}", file_name, message);
    const auto offset = std::min(static_cast<std::size_t>(span.data - text.data()), text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_line_feed = before.rfind('\n');
    const std::size_t line_start = last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
    const std::size_t column = 1 + offset - line_start;
    const std::size_t line_end = std::min(text.find('\n', offset), text.size());
    return fmt::format("{}:{}:{}:\n{}\n{}\n{}{}", file_name, line, column, message,
                       text.substr(line_start, line_end - line_start), std::string(column - 1, ' '),
                       std::string(span.length, '^'));
}

std::variant<LoadedModel, ParseError> LoadLp(std::string_view text, const std::string& file_name,
                                             PenaltyFormulation formulation) {
    auto fail = [&](ParseError&& error) {
        return ParseError{PositionedMessage(text, file_name, error.message, error.span), error.span};
    };
    Parsed<LpFile> parsed = [&] {
        const TokenList tokens(text);
        TokenStream stream(tokens);
        return Parse(stream);
    }();
    if (!parsed.ok()) return fail(std::move(parsed.error()));
    const LpFile& file = parsed.value();

    ModelBuilder builder;
    builder.expansion_budget = BaseExpansionBudget + ExpansionBudgetPerByte * text.size();
    if (const auto constant = ObjectiveConstantName(text); constant && HoldsObjectiveConstant(file, *constant))
        builder.constant_name = *constant;
    for (const TypeEntry& entry : file.types.entries) {
        if (entry.kind == VariableKind::SemiContinuous)
            return fail(At(file.types.span, "semi-conti section must be empty"));
        builder.types[entry.name] = entry.kind == VariableKind::Binary ? VariableType::Binary : VariableType::Integer;
    }

    Parsed<Poly> objective = BuildPoly(file.objective.expression, builder);
    if (!objective.ok()) return fail(std::move(objective.error()));
    if (file.objective.sense == ObjectiveSense::Maximize) objective = -std::move(objective.value());

    std::vector<std::shared_ptr<Constraint>> bound_constraints;
    for (const BoundEntry& entry : file.bounds.entries) {
        if (!builder.constant_name.empty() && entry.name == builder.constant_name) continue;
        if (auto error = ApplyBound(entry, builder, bound_constraints)) return fail(std::move(*error));
    }

    ConstraintList constraints;
    constraints.reserve(file.constraints.rows.size() + bound_constraints.size());
    for (const ConstraintRow& row : file.constraints.rows) {
        Parsed<Constraint> constraint = BuildRow(row, builder, formulation);
        if (!constraint.ok()) return fail(std::move(constraint.error()));
        constraints.push_back(std::make_shared<Constraint>(std::move(constraint.value())));
    }
    for (auto& constraint : bound_constraints) constraints.push_back(std::move(constraint));

    Model model(std::make_shared<Poly>(std::move(objective.value())), constraints);
    if (auto report = libvek::detail::ReportNonFiniteValues(model, libvek::detail::NonFiniteFileHeader("LP")))
        return fail(At(NonFiniteSpan(file, model), std::move(*report)));
    return LoadedModel{std::move(model), std::move(builder.allocator)};
}

}  // namespace libvek::loader::lp
