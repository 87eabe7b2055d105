// The plain, repr and LaTeX text forms of a polynomial.
#include "libvek/poly/poly_format.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/settings.hpp"

namespace libvek {
namespace {

// A double has at most 767 significant decimal digits and a decimal exponent of at most 308, so
// any larger precision writes the same text; the cap keeps a huge setting from reaching {fmt} as
// a negative or enormous precision.
constexpr std::uint32_t MaxUsefulPrecision = 800;

// A coefficient within 1e-10 of 1 in absolute value is implied by its variables.
bool IsUnitMagnitude(double a) noexcept { return a <= 1.0000000001 && a + detail::ZeroTolerance >= 1; }

// With no type letter, the precision counts significant digits, not decimals: 1234.5 at precision
// 3 is written as 1.23e+03.
void WriteNumber(fmt::appender out, double value, int precision) { fmt::format_to(out, "{:.{}}", value, precision); }

void WriteText(fmt::appender out, std::string_view text) { std::copy(text.begin(), text.end(), out); }

}  // namespace

std::ostream& operator<<(std::ostream& out, const Poly& poly) { return out << fmt::format("{}", poly); }

namespace detail {

// Blanks follow each newline, so the first line is left as it is: "a\nb" with 2 blanks becomes
// "a\n  b". A newline at the very end is followed by blanks too.
std::string IndentContinuationLines(std::string_view text, std::size_t blanks) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\n') out.append(blanks, ' ');
    }
    return out;
}

std::vector<Term> SortedTerms(const Poly& poly) {
    std::vector<Term> terms;
    terms.reserve(poly.size());
    poly.ForEachTerm([&terms](const Symbols& ids, double c) { terms.emplace_back(ids, c); });
    // No two terms share their ids, so this order is total.
    std::sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) {
        // Higher degree comes first and ids break ties, so quadratic terms precede linear ones and
        // a constant comes last.
        if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
        return a.first < b.first;
    });
    return terms;
}

// The separators are passed by reference because the first term written replaces them. WriteTerms
// starts them as "" and "- ", so coefficients -2 and 3 on x and y give "- 2 x + 3 y".
void WriteTerm(fmt::appender out, const Term& term, const Poly& poly, std::string_view& positive_separator,
               std::string_view& negative_separator, int precision) {
    const auto& [ids, c] = term;
    WriteText(out, c < 0 ? negative_separator : positive_separator);
    positive_separator = " + ";
    negative_separator = " - ";
    const double a = std::fabs(c);
    // A constant has no variables to imply a coefficient of 1, so its magnitude is written even
    // then.
    if (ids.empty()) {
        WriteNumber(out, a, precision);
        return;
    }
    if (!IsUnitMagnitude(a)) {
        WriteNumber(out, a, precision);
        *out++ = ' ';
    }
    const VariableAllocator* allocator = poly.allocator.get();
    for (std::size_t k = 0; k < ids.size();) {
        const IndexType id = ids[k];
        // Equal ids are counted as one power only when they are adjacent: ids {3, 3, 5} give the
        // name of 3, "^2", a blank and the name of 5.
        std::size_t run = 1;
        while (k + run < ids.size() && ids[k + run] == id) ++run;
        if (k != 0) *out++ = ' ';
        if (allocator != nullptr) WriteText(out, allocator->GetName(id));
        if (run >= 2) fmt::format_to(out, "^{}", run);
        k += run;
    }
}

void WriteTerms(fmt::appender out, const std::vector<Term>& terms, const Poly& poly, std::uint64_t threshold,
                int precision, PolyFormatMode mode) {
    if (terms.empty()) {
        *out++ = '0';
        return;
    }
    // A lone constant keeps its sign attached, as in "-2", where WriteTerm would give "- 2".
    if (terms.size() == 1 && terms.front().first.empty()) {
        WriteNumber(out, terms.front().second, precision);
        return;
    }
    std::string_view positive = "";
    std::string_view negative = "- ";
    const std::uint64_t count = terms.size();
    // Half the threshold is kept at each end, and at least one term: threshold 5 with 8 terms
    // writes the first 2 and the last 2. The second test below keeps the ends from overlapping, so
    // 2 terms under threshold 1 are written in full.
    const std::uint64_t edge = std::max<std::uint64_t>(threshold / 2, 1);
    if (count > threshold && count > 2 * edge) {
        for (std::uint64_t k = 0; k < edge; ++k) WriteTerm(out, terms[k], poly, positive, negative, precision);
        WriteText(out, mode == PolyFormatMode::Latex ? " + \\cdots" : " + ...");
        for (std::uint64_t k = count - edge; k < count; ++k) WriteTerm(out, terms[k], poly, positive, negative, precision);
        return;
    }
    for (const Term& term : terms) WriteTerm(out, term, poly, positive, negative, precision);
}

}  // namespace detail
}  // namespace libvek

fmt::format_context::iterator fmt::formatter<libvek::Poly>::format(const libvek::Poly& poly,
                                                                    fmt::format_context& ctx) const {
    using libvek::PolyFormatMode;
    const libvek::PrintOptionsRecord& options = libvek::PrintOptions;
    std::uint64_t threshold = mode == PolyFormatMode::Latex ? options.poly_latex_threshold : options.poly_threshold;
    if (options.full_print) threshold = std::numeric_limits<std::uint64_t>::max();
    // The cap is applied before the cast, so the value fits an int.
    const int precision = static_cast<int>(std::min(options.precision, libvek::MaxUsefulPrecision));

    // All terms are sorted even if the middle is then left out, since which ones stand at the ends
    // depends on the full order.
    const std::vector<libvek::Term> terms = libvek::detail::SortedTerms(poly);
    auto out = ctx.out();
    if (mode == PolyFormatMode::Repr) libvek::WriteText(out, "Poly(");
    // The iterator is passed by value, yet the closing parenthesis still lands after the terms: an
    // appender refers to the output buffer and adds at its end, holding no position of its own.
    libvek::detail::WriteTerms(out, terms, poly, threshold, precision, mode);
    if (mode == PolyFormatMode::Repr) *out++ = ')';
    return out;
}
