// The LP writer: the checks that refuse a model the LP format cannot hold or the LP reader would
// read back differently, and the text of a model as a minimisation objective of degree at most 2,
// constraint rows, variable bounds and the lists of binary and integer variables.
//
// The text is made in two passes: the polynomials are first prepared (terms in writer order, the
// texts of their coefficients, variable names), on the worker pool for long ones and for batches
// of rows; then the tokens go out in order through the line writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libvek/constraint/constraint.hpp"
#include "libvek/loader/model_checks.hpp"
#include "libvek/model/model.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/runtime/mi_allocator.hpp"

namespace libvek {
namespace loader {

// Runs every check of the LP writer (names, finite values, duplicate names, weights, the
// objective constant unless allowed, Ising variables, degrees), then writes the model's LP text
// to `path`. A refused model leaves the file as it was.
void SaveLp(const Model& model, const std::filesystem::path& path, bool allow_constant);

}  // namespace loader

namespace detail {

// Breaks long expressions and name lists between tokens into lines of at most 999 characters.
// Holds at most one line: a token that would make it longer starts the next one (after the
// line so far, trailing space included), and a token longer than a line stands alone.
class LpLineWriter {
public:
    static constexpr std::size_t MaxLineLength = 999;

    explicit LpLineWriter(std::ostream& out) : out_(&out) {}

    void Append(std::string_view token);
    void Space();
    void EndLine();
    // One term as its tokens: the sign text (its spaces as Space, "+" and "-" as tokens), the
    // number, a space, the name, and " * " and the second name for a quadratic term.
    void AppendTerm(std::string_view sign, std::string_view number, std::string_view name,
                    std::optional<std::string_view> second_name = std::nullopt);

private:
    std::ostream* out_;
    std::array<char, MaxLineLength + 1> line_;  // the line and room for its line feed
    std::size_t length_ = 0;
};

// The names of variables as the writer writes them, each made once: those of the model's
// variables up front, on the worker pool for many, any other on first use.
class LpNames {
public:
    explicit LpNames(const std::vector<VariableRef>& variables);

    // The name of variable `id` of the allocator; valid as long as the names.
    std::string_view Of(const VariableAllocator& allocator, IndexType id);

private:
    const VariableAllocator* allocator_ = nullptr;  // the one whose names the table holds
    std::vector<std::string> names_;                // by id
    std::vector<std::uint8_t> known_;               // whether names_[id] is made
    // The names of other variables, made on first use (nodes stay where they are).
    std::map<std::pair<const VariableAllocator*, IndexType>, std::string> others_;
};

// A polynomial of degree at most 2 ready to write, in the objective form (doubled quadratic block
// over 2, the constant written as the coefficient of the variable `constant_name`, nothing at all
// for no terms) or the row form (plain quadratic block, constant left out, "0" for no variable
// term). Its terms are in writer order (linear by id, quadratic by ids, the constant last), each
// with the shortest text of its written coefficient's magnitude, made on the worker pool for a
// long polynomial. std::runtime_error "The degree of the polynomial should be less than 3" for a
// term of degree 3 or more.
class LpExpression {
public:
    LpExpression(const Poly& poly, bool objective);

    void Write(LpLineWriter& writer, LpNames& names, std::string_view constant_name = LpObjectiveConstantName) const;

private:
    // A term as written: its variables (`degree` of them) and coefficient.
    struct WrittenTerm {
        IndexType first = 0;
        IndexType second = 0;
        std::uint32_t degree = 0;
        double coefficient = 0.0;
    };

    std::string_view Text(std::size_t k) const noexcept {
        return std::string_view(texts_.data() + k * TextSlot, text_lengths_[k]);
    }

    static constexpr std::size_t TextSlot = 32;  // room for the longest shortest text of a double

    const Poly* poly_;
    bool objective_;
    MiPodVector<WrittenTerm> terms_;
    MiPodVector<char> texts_;  // the text of term k at k * TextSlot
    MiPodVector<std::uint8_t> text_lengths_;
};

// The checks of SaveLp, in its order; throws or warns as it does.
void CheckLpModel(const Model& model, const std::vector<VariableRef>& variables, bool allow_constant);

// The LP text of a checked model.
void WriteLp(const Model& model, const std::vector<VariableRef>& variables, const ConstraintList& constraints,
             std::ostream& out);

// The name under which the objective constant is written: LpObjectiveConstantName, unless one of
// the variables has that name; then the first of "Constant_1", "Constant_2", ... that none has.
std::string LpObjectiveConstantNameFor(const std::vector<VariableRef>& variables);

}  // namespace detail
}  // namespace libvek
