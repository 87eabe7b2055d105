// The text forms of a model and of acceptable degrees.
#include <string>
#include <string_view>

#include "libvek/model/acceptable_degrees.hpp"
#include "libvek/model/model.hpp"
#include "libvek/poly/poly_format.hpp"

namespace {

// Writes "{Binary: Zero, Ising: Zero, Integer: Zero, Real: Zero}" (repr: both sides in "{:r}").
void AppendDegreeTable(fmt::memory_buffer& out, const libvek::DegreeTable& table, bool developer) {
    // The iterator refers to the buffer, not to a position in it, so the results of format_to can
    // be dropped and push_back mixed in while the text still comes out in order.
    auto it = std::back_inserter(out);
    out.push_back('{');
    for (std::size_t t = 0; t < table.size(); ++t) {
        if (t != 0) fmt::format_to(it, ", ");
        // A table's index is the enumerator's numeric value, so entries are printed in ascending
        // order of that value.
        const auto type = static_cast<libvek::VariableType>(t);
        if (developer) {
            fmt::format_to(it, "{:r}: {:r}", type, table[t]);
        } else {
            fmt::format_to(it, "{}: {}", type, table[t]);
        }
    }
    out.push_back('}');
}

}  // namespace

// Builds the whole text in a local buffer, which AppendDegreeTable also appends to, then copies it
// to the context in one go.
fmt::format_context::iterator fmt::formatter<libvek::AcceptableDegrees>::format(
    const libvek::AcceptableDegrees& degrees, fmt::format_context& ctx) const {
    fmt::memory_buffer text;
    auto it = std::back_inserter(text);
    if (developer) fmt::format_to(it, "AcceptableDegrees(");
    // Format strings need doubled braces for one literal brace; the push_back calls in
    // AppendDegreeTable do not.
    fmt::format_to(it, "{{\"objective\": ");
    AppendDegreeTable(text, degrees.objective, developer);
    fmt::format_to(it, ", \"equality_constraints\": ");
    AppendDegreeTable(text, degrees.equality_constraints, developer);
    fmt::format_to(it, ", \"inequality_constraints\": ");
    AppendDegreeTable(text, degrees.inequality_constraints, developer);
    fmt::format_to(it, "}}");
    if (developer) fmt::format_to(it, ")");
    return std::copy(text.begin(), text.end(), ctx.out());
}

fmt::format_context::iterator fmt::formatter<libvek::Model>::format(const libvek::Model& model,
                                                                      fmt::format_context& ctx) const {
    using libvek::detail::ConstraintFormatMode;
    auto out = ctx.out();
    // The objective pointer is dereferenced in every mode, so it must not be null.
    const libvek::Poly& objective = *model.objective;
    switch (mode) {
        case ConstraintFormatMode::Plain: {
            out = fmt::format_to(out, "minimize:\n  {}", libvek::detail::IndentContinuationLines(fmt::format("{}", objective), 2));
            // Without constraints the text ends after the objective, with no "subject to" heading.
            if (model.constraints.empty()) return out;
            out = fmt::format_to(out, "\nsubject to:\n  ");
            for (std::size_t k = 0; k < model.constraints.size(); ++k) {
                if (k != 0) out = fmt::format_to(out, ",\n  ");
                out = fmt::format_to(out, "{}", *model.constraints[k]);
            }
            return out;
        }
        case ConstraintFormatMode::Repr:
            // The indents are the label widths: "  objective: " takes 13 columns and "
            // constraints: " takes 15, so continuation lines align under the value's first
            // character.
            return fmt::format_to(out, "Model({{\n  objective: {},\n  constraints: {}\n}})",
                                  libvek::detail::IndentContinuationLines(fmt::format("{}", objective), 13),
                                  libvek::detail::IndentContinuationLines(fmt::format("{}", model.constraints), 15));
        case ConstraintFormatMode::Latex:
            out = fmt::format_to(out, "\\begin{{array}}{{l}}\\text{{minimize:}}\\\\\\quad {:l}\\\\", objective);
            if (!model.constraints.empty())
                out = fmt::format_to(out, "\\text{{subject to:}}\\\\\\quad {:l}", model.constraints);
            return fmt::format_to(out, "\\end{{array}}");
    }
    // Reached only when mode matches none of the cases; nothing has been written by then.
    return out;
}
