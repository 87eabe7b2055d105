// The text forms of a polynomial: plain ("{}"), repr ("{:r}", the plain text inside "Poly(...)")
// and LaTeX ("{:l}"), all from one {fmt} formatter, plus stream insertion of the plain form.
//
// The text never depends on how the polynomial stores its terms: the terms are copied out and
// sorted (higher degree first, then by variable ids, the constant last) before anything is
// written. Long polynomials are shortened to their first and last terms around an ellipsis,
// following the print options, which are read anew on every call.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "libvek/poly/poly.hpp"

namespace libvek {

enum class PolyFormatMode : std::uint8_t { Plain, Repr, Latex };

// Writes the plain form as one string, so stream width and fill apply to the whole text.
std::ostream& operator<<(std::ostream& out, const Poly& poly);

namespace detail {

// The polynomial's terms in print order.
std::vector<Term> SortedTerms(const Poly& poly);

// The text with every line break followed by `blanks` spaces, so that a nested text's
// continuation lines start under its first character.
std::string IndentContinuationLines(std::string_view text, std::size_t blanks);

// Writes the term list (without the repr wrapper), shortened to the first and last
// max(threshold / 2, 1) terms when there are more than `threshold`.
void WriteTerms(fmt::appender out, const std::vector<Term>& terms, const Poly& poly, std::uint64_t threshold,
                int precision, PolyFormatMode mode);

// Writes one term preceded by the separator its sign selects; afterwards both separators are
// the ones between terms (" + ", " - ").
void WriteTerm(fmt::appender out, const Term& term, const Poly& poly, std::string_view& positive_separator,
               std::string_view& negative_separator, int precision);

}  // namespace detail
}  // namespace libvek

namespace libvek::detail {

// The format spec shared by the text forms of polynomials and polynomial arrays: empty for the
// plain form, "r" for the repr form, "l" for the LaTeX form.
struct PolyFormatSpec {
    libvek::PolyFormatMode mode = libvek::PolyFormatMode::Plain;

    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it == ctx.end() || *it == '}') return it;
        if (*it == 'r') {
            mode = libvek::PolyFormatMode::Repr;
        } else if (*it == 'l') {
            mode = libvek::PolyFormatMode::Latex;
        } else {
            throw fmt::format_error("invalid format");
        }
        ++it;
        if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format");
        return it;
    }
};

}  // namespace libvek::detail

template <>
struct fmt::formatter<libvek::Poly> : libvek::detail::PolyFormatSpec {
    fmt::format_context::iterator format(const libvek::Poly& poly, fmt::format_context& ctx) const;
};
