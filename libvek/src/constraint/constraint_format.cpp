// Text forms of a Constraint and of a ConstraintList, and the LaTeX escaping of labels.
#include <string>

#include <fmt/format.h>

#include "libvek/constraint/constraint.hpp"
#include "libvek/runtime/settings.hpp"

namespace libvek::detail {

// Returns a copy of the text in which LaTeX's special characters print as themselves, so that a
// label such as a_b becomes a\_b. Bytes outside the cases below pass through unchanged, which
// keeps multi-byte UTF-8 characters whole.
std::string EscapeLatex(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass, character by character, so that no escape is escaped again: the braces after
    // \textbackslash{} and the like stay braces.
    for (const char c : text) {
        switch (c) {
            // Backslash, tilde and caret need named commands: in LaTeX a backslash before them
            // would make a line break or an accent instead of the character.
            case '\\':
                out += "\\textbackslash{}";
                break;
            case '~':
                out += "\\textasciitilde{}";
                break;
            case '^':
                out += "\\textasciicircum{}";
                break;
            case '#':
            case '$':
            case '%':
            case '&':
            case '_':
            case '{':
            case '}':
                out += '\\';
                out += c;
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

}  // namespace libvek::detail

fmt::format_context::iterator fmt::formatter<libvek::Constraint>::format(const libvek::Constraint& constraint,
                                                                         fmt::format_context& ctx) const {
    using Mode = libvek::detail::ConstraintFormatMode;
    // Fills the nested {} of {:.{}}, where it counts significant digits, not decimals: at 3, a
    // weight of 12.345 prints as 12.3.
    const int precision = static_cast<int>(libvek::PrintOptions.precision);
    const std::string& label = constraint.Label();
    auto out = ctx.out();
    switch (mode) {
        case Mode::Plain:
            if (!label.empty()) out = fmt::format_to(out, "{}: ", label);
            return fmt::format_to(out, "{} (weight: {:.{}})", constraint.Condition(), constraint.Weight(), precision);
        case Mode::Repr:
            // Doubled braces print as single ones. Unlike the other two modes, this one keeps the
            // label field when the label is empty.
            return fmt::format_to(out, "Constraint({{conditional: {}, weight: {:.{}}, label: \"{}\"}})",
                                  constraint.Condition(), constraint.Weight(), precision, label);
        case Mode::Latex:
            // Of the three braces on each side, the outer two print one literal brace and the
            // inner one is the placeholder: a_b gives \text{a\_b}\colon.
            if (!label.empty()) out = fmt::format_to(out, "\\text{{{}}}\\colon\\ ", libvek::detail::EscapeLatex(label));
            return fmt::format_to(out, "{:l}\\ (\\text{{weight}}\\colon\\ {:.{}})", constraint.Condition(),
                                  constraint.Weight(), precision);
    }
    throw std::runtime_error("invalid format specifier");
}

fmt::format_context::iterator fmt::formatter<libvek::ConstraintList>::format(const libvek::ConstraintList& list,
                                                                             fmt::format_context& ctx) const {
    using Mode = libvek::detail::ConstraintFormatMode;
    struct Layout {
        const char* opening;
        const char* separator;
        // A format string applied to each constraint, which carries the list's mode down to the
        // formatter above; the other members are printed as plain text.
        const char* item;
        const char* ellipsis;
        const char* closing;
    };
    Layout layout;
    const auto& options = libvek::PrintOptions;
    std::uint64_t threshold;
    switch (mode) {
        case Mode::Plain:
            layout = {"[", ",\n ", "{}", "...", "]"};
            threshold = options.constraintlist_threshold;
            break;
        case Mode::Repr:
            // The separator's spaces match the width of the opening, so later items line up under
            // the first.
            layout = {"ConstraintList([", ",\n                ", "{:r}", "...", "])"};
            threshold = options.constraintlist_threshold;
            break;
        case Mode::Latex:
            layout = {"\\begin{array}{l}", "\\\\", "{:l}", "\\vdots", "\\end{array}"};
            threshold = options.constraintlist_latex_threshold;
            break;
        default:
            throw std::runtime_error("invalid format specifier");
    }
    const std::uint64_t n = list.size();
    // Items kept at each end: a threshold of 5 gives 2, and 0 or 1 still gives 1.
    const std::uint64_t half = threshold < 2 ? 1 : threshold / 2;
    // The last test matters for thresholds below 2: with threshold 1 and two items, head and tail
    // already show both, so no ellipsis is printed.
    const bool shorten = !options.full_print && n > threshold && n > 2 * half;
    // Passed as an argument because the braces in \begin{array}{l} would be parsed as placeholders
    // in a format string.
    auto out = fmt::format_to(ctx.out(), "{}", layout.opening);
    auto item = [&](std::uint64_t k) { out = fmt::format_to(out, fmt::runtime(layout.item), *list[k]); };
    if (shorten) {
        for (std::uint64_t k = 0; k < half; ++k) {
            if (k != 0) out = fmt::format_to(out, "{}", layout.separator);
            item(k);
        }
        out = fmt::format_to(out, "{}{}", layout.separator, layout.ellipsis);
        // Starts at n - half, which is past the head since n > 2 * half, so no item appears twice.
        for (std::uint64_t k = n - half; k < n; ++k) {
            out = fmt::format_to(out, "{}", layout.separator);
            item(k);
        }
    } else {
        // An empty list skips the loop and prints just the opening and closing, [] in Plain mode.
        for (std::uint64_t k = 0; k < n; ++k) {
            if (k != 0) out = fmt::format_to(out, "{}", layout.separator);
            item(k);
        }
    }
    return fmt::format_to(out, "{}", layout.closing);
}
