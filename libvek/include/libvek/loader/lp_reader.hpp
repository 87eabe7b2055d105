// The LP reader: LoadLp lexes and parses an LP text and builds the Model and the variable
// allocator it describes (variable types, objective, bounds, constraint rows), or returns one
// message that names the file, the line and the column and quotes the offending line with a
// marker under the offending text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "libvek/constraint/penalty_formulation.hpp"
#include "libvek/loader/lp_parser.hpp"
#include "libvek/model/model.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek::loader::lp {

// A name lookup that takes a std::string_view as it is (the names of the tree point into the text).
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};
struct NameEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
template <class Value>
using NameMap = boost::unordered_flat_map<std::string, Value, NameHash, NameEqual>;

// The state of one model build.
struct ModelBuilder {
    std::shared_ptr<VariableAllocator> allocator = std::make_shared<VariableAllocator>();
    // The id of each variable made by name.
    NameMap<IndexType> variables;
    // Filled from the type sections before any variable is made.
    NameMap<VariableType> types;
    // What products and powers may still expand, counted in variable ids of the product terms
    // they make; it grows with the length of the text, so a short text cannot describe an
    // expansion that exhausts memory.
    std::uint64_t expansion_budget = 0;
    // The name that stands for the number 1, the objective constant's variable (empty for none).
    std::string_view constant_name;

    // The id of the variable of that name, made on first use (Real unless declared, lower bound 0).
    IndexType GetVariable(std::string_view name);
    // The same, or the failure at `span` when the variable would be made with a name that is not
    // UTF-8.
    Parsed<IndexType> NamedVariable(std::string_view name, Span span);
    // A variable as its monomial with coefficient 1.
    Poly VariablePoly(IndexType id) const { return Poly(allocator, Symbols::One(id)); }
};

// The name of the variable that may hold the objective constant: the one that the LP writer's first
// line names (nothing for LpNoObjectiveConstant), else LpObjectiveConstantName, as Gurobi writes it.
std::optional<std::string_view> ObjectiveConstantName(std::string_view text);

// Whether the file holds an objective constant as the variable `name`: the bounds fix it to 1, and
// no row and no type section names it. That variable is then the number 1 wherever the objective
// names it, and no variable is made for it.
bool HoldsObjectiveConstant(const LpFile& file, std::string_view name);

// The success alternative of LoadLp.
using LoadedModel = std::pair<Model, std::shared_ptr<VariableAllocator>>;

// The model of an LP text that ends with a line feed, or the positioned message of the first
// failure. `file_name` prefixes the positions; inequality rows take `formulation`.
std::variant<LoadedModel, ParseError> LoadLp(std::string_view text, const std::string& file_name,
                                             PenaltyFormulation formulation);

Parsed<Poly> BuildPoly(const Expr& expression, ModelBuilder& builder);

// The value of a chain of exponents, which associate to the right.
Parsed<double> EvaluateExponent(std::span<const Expr> exponents, ModelBuilder& builder);

// The complete message of a failure at `span` of `text`:
// "{file}:{line}:{column}:\n{message}\n{source line}\n{marker}", or "{file}:?:?:\n{message}" for an
// empty span.
std::string PositionedMessage(std::string_view text, const std::string& file_name, std::string_view message,
                              Span span);

}  // namespace libvek::loader::lp
