// save_lp: the checks of the LP writer and the LP text of a model.
#include "libvek/loader/lp_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "libvek/loader/model_file.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek {
namespace detail {
namespace {

// Turns a model into LP text in two stages: SaveLp collects the variables and runs the checks that
// can refuse the model, and only then lets WriteLp produce output. WriteLp shares one LpNames and
// one LpLineWriter among its sections. Each polynomial becomes an LpExpression, which sorts its
// terms and renders their numbers up front, so that the later Write only joins ready pieces.
// Workers do the sorting and number rendering, while text reaches the stream from the calling
// thread alone, in model order. Some lines go straight to the stream, which works only while the
// line writer holds no unfinished line.
std::string Number(double value) { return ShortestDoubleText(value); }

// The rank of a term in writer order: linear terms first, then quadratic ones, the constant last.
std::uint32_t WriterRank(std::uint32_t degree) noexcept { return degree == 0 ? 2 : degree - 1; }

// Sorts the items: chunks sorted on the worker pool, then merged pairwise, each round on the pool.
template <class T, class Less>
void SortOnPool(std::span<T> items, Less less) {
    // With fewer than two chunks there is nothing to merge, so a plain sort does the whole job
    // without the second buffer.
    const std::uint64_t chunks = StandardChunkCount(items.size());
    if (chunks < 2) {
        std::sort(items.begin(), items.end(), less);
        return;
    }
    std::vector<std::size_t> bounds(chunks + 1);
    // Multiplying before dividing spreads the remainder over the chunks and makes the last bound
    // exactly the size: 10 items in 3 chunks give bounds 0, 3, 6, 10.
    for (std::size_t c = 0; c <= chunks; ++c) bounds[c] = items.size() * c / chunks;
    ParallelFor(std::size_t{0}, chunks, chunks, [&](std::size_t first, std::size_t last) {
        for (std::size_t c = first; c < last; ++c) std::sort(items.begin() + bounds[c], items.begin() + bounds[c + 1], less);
    });
    // std::merge cannot work in place, so each round reads one array and writes the other, and the
    // two swap roles afterwards.
    MiPodVector<T> buffer;
    buffer.resize(items.size());
    T* from = items.data();
    T* to = buffer.data();
    for (std::size_t width = 1; width < chunks; width *= 2) {
        // This is chunks / (2 * width) rounded up, so that a leftover run still gets a pair: 3
        // chunks make 2 pairs at width 1 and 1 pair at width 2.
        const std::size_t pairs = (chunks + 2 * width - 1) / (2 * width);
        ParallelFor(std::size_t{0}, pairs, pairs, [&](std::size_t first, std::size_t last) {
            for (std::size_t pair = first; pair < last; ++pair) {
                const std::size_t low = bounds[pair * 2 * width];
                // The clamping to chunks covers a last pair with a short or absent second run.
                // With 3 chunks at width 1, pair 1 has low = bounds[2] and middle = high =
                // bounds[3], so the merge just copies the lone run across.
                const std::size_t middle = bounds[std::min(pair * 2 * width + width, chunks)];
                const std::size_t high = bounds[std::min(pair * 2 * width + 2 * width, chunks)];
                std::merge(from + low, from + middle, from + middle, from + high, to + low, less);
            }
        });
        std::swap(from, to);
    }
    // After an odd number of rounds the sorted items lie in the buffer and must be copied back,
    // since the caller looks only at its own span.
    if (from != items.data()) std::copy(from, from + items.size(), items.data());
}

// The sign of a term as the writer puts it before the number: a leading "-" for the first, else
// " +" or " -", each followed by a space ("- ", " + ", " - ", or " " and nothing for no sign).
std::string_view SignText(double coefficient, bool first) {
    // A positive first term gets no sign at all, so an expression starts with its number.
    if (first) return coefficient < 0 ? "- " : "";
    if (coefficient > 0) return " + ";
    return coefficient < 0 ? " - " : " ";
}

// The objective constant c as the term c·Constant (the variable that the bounds fix to 1), with
// the sign of a linear term at its place.
void WriteConstantTerm(LpLineWriter& writer, double c, bool first, std::string_view name) {
    // The sign is already in the text from SignText, so the number is written as a magnitude: -2.5
    // after other terms gives " - 2.5 " and the name.
    writer.AppendTerm(SignText(c, first), Number(std::fabs(c)), name);
}

// Writes one row as label, left side, relation and number. The suffix carries the colon, so a row
// without a label gets neither: label "c1" with suffix "_l:" starts the row with "c1_l: ".
void WriteRow(LpLineWriter& writer, LpNames& names, const std::string& label, std::string_view suffix,
              const LpExpression& left, std::string_view relation, double rhs) {
    if (!label.empty()) {
        writer.Append(fmt::format("{}{}", label, suffix));
        writer.Space();
    }
    left.Write(writer, names);
    writer.Space();
    writer.Append(relation);
    writer.Space();
    writer.Append(Number(rhs));
    writer.EndLine();
}

// The left side is written without its constant, so every relation subtracts that constant from
// its bound instead: x + 3 <= 5 becomes "1 x <= 2".
void WriteConstraint(LpLineWriter& writer, LpNames& names, const Constraint& constraint, const LpExpression& left) {
    const Conditional& condition = constraint.Condition();
    const double c = condition.Left().ConstantTerm();
    const std::string& label = constraint.Label();
    const std::string_view colon = ":";
    switch (condition.kind) {
        case Conditional::Kind::EQ: WriteRow(writer, names, label, colon, left, "=", condition.bound - c); break;
        case Conditional::Kind::LE: WriteRow(writer, names, label, colon, left, "<=", condition.bound - c); break;
        case Conditional::Kind::GE: WriteRow(writer, names, label, colon, left, ">=", condition.bound - c); break;
        // The strict relations are written as non-strict ones with the bound moved inwards by
        // 1e-10: x < 5 becomes "1 x <= 4.9999999999".
        case Conditional::Kind::LT:
            WriteRow(writer, names, label, colon, left, "<=", condition.bound - c - 1e-10);
            break;
        case Conditional::Kind::GT:
            WriteRow(writer, names, label, colon, left, ">=", condition.bound - c + 1e-10);
            break;
        // A two-sided condition becomes two rows over the same prepared left side, the lower one
        // first. The suffixes keep the two labels distinct; without a label both rows go
        // unlabelled.
        case Conditional::Kind::BW:
            WriteRow(writer, names, label, "_l:", left, ">=", condition.lower - c);
            WriteRow(writer, names, label, "_r:", left, "<=", condition.bound - c);
            break;
    }
}

// The rows of the constraints, prepared on the worker pool in batches of about this many terms
// (and at most this many rows), and written in order.
constexpr std::size_t RowBatchTerms = std::size_t{1} << 20;
// The row limit is needed beside the term limit because rows with very few terms would hardly move
// the term count and could pile up in one batch.
constexpr std::size_t RowBatchRows = std::size_t{1} << 16;

// Workers only build the expressions. The rows are written one after another because the writer
// holds the current line and LpNames::Of may add to its cache, neither of which is guarded for
// concurrent use.
void WriteConstraints(LpLineWriter& writer, LpNames& names, const ConstraintList& constraints) {
    for (std::size_t first = 0; first < constraints.size();) {
        std::size_t last = first;
        std::uint64_t terms = 0;
        // The first row is taken whatever its size, so a single huge row cannot stall the loop.
        // The term count is tested before a row is added, so a batch may end above the limit by
        // the terms of its last row.
        while (last < constraints.size() && (last == first || (terms < RowBatchTerms && last - first < RowBatchRows)))
            terms += constraints[last++]->Condition().Left().size();
        // The optionals give each worker a slot in which to build its own row, at the index k -
        // first.
        std::vector<std::optional<LpExpression>> rows(last - first);
        // The work is split by the number of terms rather than rows, as the terms are what cost
        // time.
        ParallelFor(first, last, StandardChunkCount(terms), [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) rows[k - first].emplace(constraints[k]->Condition().Left(), false);
        });
        for (std::size_t k = first; k < last; ++k) WriteConstraint(writer, names, *constraints[k], *rows[k - first]);
        first = last;
    }
}

// Gives the line that states a variable's range. LP readers assume a lower bound of 0 where none
// is given, which is why a missing lower bound has to be spelled out as "-inf" or "free".
std::string BoundLine(const VariableRef& variable, std::string_view name) {
    const VariableRecord& record = variable.Record();
    // The type alone decides the range here; bounds stored in the record are not consulted.
    if (record.type == VariableType::Binary) return fmt::format("0 <= {} <= 1", name);
    if (record.lower_bound && record.upper_bound)
        return fmt::format("{} <= {} <= {}", Number(*record.lower_bound), name, Number(*record.upper_bound));
    if (record.lower_bound) return fmt::format("{} >= {}", name, Number(*record.lower_bound));
    if (record.upper_bound) return fmt::format("-inf <= {} <= {}", name, Number(*record.upper_bound));
    return fmt::format("{} free", name);
}

// The header is written even if no variable has the type; the line of names is then left out.
// Names are separated through Space, so a long list wraps between names and never inside one.
void WriteNameList(LpLineWriter& writer, LpNames& names, std::string_view header,
                   const std::vector<VariableRef>& variables, VariableType type) {
    writer.Append(header);
    writer.EndLine();
    bool written = false;
    for (const VariableRef& variable : variables) {
        if (variable.Record().type != type) continue;
        if (written) writer.Space();
        writer.Append(names.Of(*variable.allocator, variable.id));
        written = true;
    }
    if (written) writer.EndLine();
}

}  // namespace

// Adds a token that must not be split. If it does not fit, the line is ended first, and a token
// longer than a whole line goes straight to the stream on a line of its own. On return length_ is
// at most MaxLineLength.
void LpLineWriter::Append(std::string_view token) {
    if (length_ + token.size() <= MaxLineLength) {
        std::memcpy(line_.data() + length_, token.data(), token.size());
        length_ += token.size();
        return;
    }
    EndLine();
    if (token.size() > MaxLineLength) {
        *out_ << token << '\n';
        return;
    }
    std::memcpy(line_.data(), token.data(), token.size());
    length_ = token.size();
}

// Takes the term in one go if it fits, which spares a length check per token; otherwise it falls
// back to single tokens. Both ways give the same text apart from line breaks.
void LpLineWriter::AppendTerm(std::string_view sign, std::string_view number, std::string_view name,
                              std::optional<std::string_view> second_name) {
    // Counts the space after the number and, for a second name, the three characters of " * ": the
    // pieces " + ", "2", "x" and "y" need 3 + 1 + 1 + 1 + 3 + 1 = 10, the length of " + 2 x * y".
    const std::size_t length =
        sign.size() + number.size() + 1 + name.size() + (second_name ? 3 + second_name->size() : 0);
    if (length_ + length <= MaxLineLength) {
        // The whole term fits the line: no break can fall inside it.
        auto put = [&](std::string_view text) {
            std::memcpy(line_.data() + length_, text.data(), text.size());
            length_ += text.size();
        };
        put(sign);
        put(number);
        put(" ");
        put(name);
        if (second_name) {
            put(" * ");
            put(*second_name);
        }
        return;
    }
    // The sign text goes in character by character so that its blanks pass through Space and can
    // turn into a line break.
    for (char c : sign) {
        if (c == ' ') {
            Space();
        } else {
            Append(std::string_view(&c, 1));
        }
    }
    Append(number);
    Space();
    Append(name);
    if (second_name) {
        Space();
        Append("*");
        Space();
        Append(*second_name);
    }
}

// On a full line the line break takes the place of the blank, since either one separates tokens.
void LpLineWriter::Space() {
    if (length_ < MaxLineLength) {
        line_[length_++] = ' ';
        return;
    }
    EndLine();
}

// The newline is stored behind the text and written with it in one call, so line_ needs room for
// one character beyond the longest line. Called on an empty line, it writes a blank one.
void LpLineWriter::EndLine() {
    line_[length_] = '\n';
    out_->write(line_.data(), static_cast<std::streamsize>(length_ + 1));
    length_ = 0;
}

// Fills a table indexed by id for the allocator of the first variable, which makes the usual
// lookup a plain array access. The ids within that allocator must be distinct, because the workers
// write the entries without locks.
LpNames::LpNames(const std::vector<VariableRef>& variables) {
    if (variables.empty()) return;
    allocator_ = variables.front().allocator;
    IndexType largest = 0;
    for (const VariableRef& variable : variables) largest = std::max(largest, variable.id);
    // Adding a size_t keeps the sum from being computed in a narrower index type, where the
    // largest id could wrap to 0.
    names_.resize(largest + std::size_t{1});
    // The flags tell an id that was not in the list from a variable whose name is empty.
    known_.assign(names_.size(), 0);
    ParallelFor(std::size_t{0}, variables.size(), StandardChunkCount(variables.size()),
                [&](std::size_t first, std::size_t last) {
                    for (std::size_t k = first; k < last; ++k) {
                        const VariableRef& variable = variables[k];
                        // Ids of another allocator may coincide with those in the table, so they
                        // are left to the lookup in Of.
                        if (variable.allocator != allocator_) continue;
                        names_[variable.id] = variable.Name();
                        known_[variable.id] = 1;
                    }
                });
}

// Names outside the table are fetched once and kept under the pair of allocator and id. This adds
// to others_, so calls must not run concurrently. The view refers to a string that this object
// owns.
std::string_view LpNames::Of(const VariableAllocator& allocator, IndexType id) {
    if (&allocator == allocator_ && id < known_.size() && known_[id]) return names_[id];
    auto [it, made] = others_.try_emplace(std::make_pair(&allocator, id));
    if (made) it->second = allocator.GetName(id);
    return it->second;
}

// Keeps a pointer to the polynomial, which must therefore outlive this object; Write still needs
// its allocator for the names.
LpExpression::LpExpression(const Poly& poly, bool objective) : poly_(&poly), objective_(objective) {
    terms_.reserve(poly.size());
    poly.ForEachTerm([&](const Symbols& ids, double c) {
        if (ids.size() >= 3) throw std::runtime_error(DegreeTooHighMessage);
        WrittenTerm term;
        term.degree = ids.size();
        if (ids.size() >= 1) term.first = ids[0];
        if (ids.size() == 2) term.second = ids[1];
        // Quadratic coefficients are written doubled in the objective's block over 2.
        term.coefficient = objective && ids.size() == 2 ? 2.0 * c : c;
        terms_.push_back(term);
    });
    // Writer order, into which the terms go by rank, keeping their order, and then by ids where a
    // rank's terms are not in order yet (keys are distinct, so any sort gives the one order).
    // Polynomials from matrices and from LP files have each rank in order already.
    std::array<std::size_t, 4> starts{};
    // A counting sort by rank: counts go in one place to the right, so the running sum turns them
    // into start positions. With 3 linear terms, 2 quadratic ones and a constant, {0, 3, 2, 1}
    // becomes {0, 3, 5, 6}.
    for (const WrittenTerm& term : terms_) ++starts[WriterRank(term.degree) + 1];
    for (std::size_t rank = 1; rank < starts.size(); ++rank) starts[rank] += starts[rank - 1];
    MiPodVector<WrittenTerm> ranked;
    ranked.resize(terms_.size());
    // The write positions are a copy because starts is needed unchanged below to cut out the run
    // of each rank.
    std::array<std::size_t, 3> next{starts[0], starts[1], starts[2]};
    for (const WrittenTerm& term : terms_) ranked[next[WriterRank(term.degree)]++] = term;
    terms_ = std::move(ranked);
    auto by_ids = [](const WrittenTerm& a, const WrittenTerm& b) {
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    };
    for (std::size_t rank = 0; rank < 3; ++rank) {
        const std::span<WrittenTerm> run(terms_.data() + starts[rank], starts[rank + 1] - starts[rank]);
        // The linear-time test spares input that is already ordered the cost of a sort.
        if (!std::is_sorted(run.begin(), run.end(), by_ids)) SortOnPool(run, by_ids);
    }

    // Every term has a slot of fixed size, so a worker can find its place without knowing how long
    // the other numbers are.
    texts_.resize(terms_.size() * TextSlot);
    text_lengths_.resize(terms_.size());
    ParallelFor(std::size_t{0}, terms_.size(), StandardChunkCount(terms_.size()), [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            char* slot = texts_.data() + k * TextSlot;
            // Only the magnitude is rendered, as Write puts the sign in front. std::to_chars adds
            // no terminating zero, hence the separate length.
            const auto result = std::to_chars(slot, slot + TextSlot, std::fabs(terms_[k].coefficient));
            text_lengths_[k] = static_cast<std::uint8_t>(result.ptr - slot);
        }
    });
}

// Relies on the order made by the constructor: each loop runs until the degree changes, and
// whatever remains is the constant. With constant name K, the objective x + 3xy + 5 comes out as
// "1 x + [ 6 x * y ] / 2 + 5 K".
void LpExpression::Write(LpLineWriter& writer, LpNames& names, std::string_view constant_name) const {
    // An empty objective is written as nothing: a number alone would read as a variable of that
    // name in Gurobi.
    if (terms_.empty()) {
        if (!objective_) writer.Append("0");
        return;
    }
    // The constant sorts last, so a single term of degree 0 means there are no variables. A
    // constraint still needs something on its left side and gets "0", its constant being part of
    // the right-hand number.
    if (terms_.size() == 1 && terms_[0].degree == 0) {
        if (objective_) {
            WriteConstantTerm(writer, terms_[0].coefficient, true, constant_name);
        } else {
            writer.Append("0");
        }
        return;
    }
    std::size_t k = 0;
    for (; k < terms_.size() && terms_[k].degree == 1; ++k) {
        writer.AppendTerm(SignText(terms_[k].coefficient, k == 0), Text(k), names.Of(*poly_->allocator, terms_[k].first));
    }
    const bool linear_written = k != 0;
    if (k < terms_.size() && terms_[k].degree == 2) {
        // The plus joins the bracket to the linear terms. Signs of quadratic terms stay inside the
        // bracket, so the joining sign is the same for all of them.
        if (linear_written) {
            writer.Space();
            writer.Append("+");
        }
        writer.Space();
        writer.Append("[");
        writer.Space();
        for (const std::size_t first = k; k < terms_.size() && terms_[k].degree == 2; ++k) {
            const VariableAllocator& allocator = *poly_->allocator;
            writer.AppendTerm(SignText(terms_[k].coefficient, k == first), Text(k), names.Of(allocator, terms_[k].first),
                              names.Of(allocator, terms_[k].second));
        }
        writer.Space();
        writer.Append("]");
        // The division undoes the doubling done in the constructor, which applies to the objective
        // only.
        if (objective_) {
            writer.Space();
            writer.Append("/");
            writer.Space();
            writer.Append("2");
        }
    }
    // For a constraint the constant is dropped here, because WriteConstraint has moved it to the
    // right side.
    if (objective_ && k < terms_.size()) WriteConstantTerm(writer, terms_[k].coefficient, false, constant_name);
}

// Returns the usual name if it is free, else the first free one with a number: if both the plain
// name and the one ending in "_1" are taken, the result ends in "_2". Only names with the common
// prefix can collide, so only those are stored.
std::string LpObjectiveConstantNameFor(const std::vector<VariableRef>& variables) {
    boost::unordered_flat_set<std::string> names;
    for (const VariableRef& variable : variables) {
        std::string name = variable.Name();
        if (name.starts_with(LpObjectiveConstantName)) names.insert(std::move(name));
    }
    std::string candidate(LpObjectiveConstantName);
    for (std::size_t k = 1; names.contains(candidate); ++k) candidate = fmt::format("{}_{}", LpObjectiveConstantName, k);
    return candidate;
}

// Throws on the first group of problems found, so name errors hide the later checks. Name warnings
// are logged only once there are no name errors.
void CheckLpModel(const Model& model, const std::vector<VariableRef>& variables, bool allow_constant) {
    ValidationMessages errors;
    ValidationMessages warnings;
    for (const VariableRef& variable : variables) ValidateLpName(variable.Name(), "Variable name", errors, warnings);
    for (const auto& constraint : model.constraints)
        ValidateLpName(constraint->Label(), "Constraint label", errors, warnings);
    if (auto text = errors.Compose("LP format validation failed. Please rename the following:", MoreErrorsOmitted))
        throw std::runtime_error(*text);
    if (auto text = warnings.Compose(
            "Some names contain reserved words in LP format that may cause parsing errors. Consider renaming the "
            "following:",
            MoreWarningsOmitted))
        Warn(std::move(*text));
    // The flag is false because the LP text doubles quadratic coefficients in the objective alone,
    // not in the rows.
    ValidateFiniteBounds(model, "LP", false);
    ValidateUniqueNames(variables);
    WarnNonDefaultWeights(model.constraints);
    if (!allow_constant && model.objective->ConstantTerm() != 0.0)
        throw std::runtime_error("Objective function should not contain a constant");
    RefuseIsingVariables(variables);
    RefuseHighDegree(model);
}

// Expects a model that passed CheckLpModel, and the variables from CollectModelVariables, whose
// order sets that of the bounds and name lists.
void WriteLp(const Model& model, const std::vector<VariableRef>& variables, const ConstraintList& constraints,
             std::ostream& out) {
    LpNames names(variables);
    const bool has_constant = model.objective->ConstantTerm() != 0.0;
    // A variable of the model that has the constant's usual name would be taken for the constant
    // by a reader: the first line then says which name holds the constant, if any.
    const bool constant_name_taken = std::any_of(variables.begin(), variables.end(), [&](const VariableRef& variable) {
        return names.Of(*variable.allocator, variable.id) == LpObjectiveConstantName;
    });
    const std::string constant_name = !has_constant        ? std::string()
                                      : constant_name_taken ? LpObjectiveConstantNameFor(variables)
                                                            : std::string(LpObjectiveConstantName);
    if (constant_name_taken)
        out << LpObjectiveConstantMarker << (has_constant ? std::string_view(constant_name) : LpNoObjectiveConstant)
            << '\n';
    LpLineWriter writer(out);
    writer.Append("Minimize");
    writer.EndLine();
    LpExpression(*model.objective, true).Write(writer, names, constant_name);
    // Ends the objective's line, which Write leaves open; an empty objective leaves a blank line.
    writer.EndLine();
    writer.Append("Subject To");
    writer.EndLine();
    WriteConstraints(writer, names, constraints);
    writer.Append("Bounds");
    writer.EndLine();
    // These lines bypass the line writer. That keeps the order only because EndLine has just
    // emptied its buffer into the same stream.
    for (const VariableRef& variable : variables)
        out << BoundLine(variable, names.Of(*variable.allocator, variable.id)) << '\n';
    // Fixing the variable at 1 makes its objective term equal to the constant.
    if (has_constant) out << constant_name << " = 1\n";
    WriteNameList(writer, names, "Binaries", variables, VariableType::Binary);
    WriteNameList(writer, names, "Generals", variables, VariableType::Integer);
    writer.Append("End");
    writer.EndLine();
}

}  // namespace detail

namespace loader {

// The checks come before WriteModelFile, so a model they refuse throws before any writing starts.
void SaveLp(const Model& model, const std::filesystem::path& path, bool allow_constant) {
    const std::vector<libvek::detail::VariableRef> variables = libvek::detail::CollectModelVariables(model);
    libvek::detail::CheckLpModel(model, variables, allow_constant);
    WriteModelFile(path, [&](std::ostream& out) { libvek::detail::WriteLp(model, variables, model.constraints, out); });
}

}  // namespace loader
}  // namespace libvek
