// The text forms of a Matrix: the variable array, Q, p and c in plain, developer and LaTeX form.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "libvek/poly/poly_array_format.hpp"
#include "libvek/poly/poly_format.hpp"
#include "libvek/runtime/settings.hpp"
#include "matrix.hpp"

namespace {

// The view points into the array's own buffer and copies no elements, so `array` has to stay alive
// and keep its size while the view is in use. The row-major strides match the default layout of
// `xt::xarray`.
libvek::StridedView<const double> ViewOf(const xt::xarray<double>& array) {
    std::vector<std::size_t> shape(array.shape().begin(), array.shape().end());
    return {array.data(), shape, libvek::StridedView<const double>::RowMajorStrides(shape)};
}

// The plain text of a coefficient array, shortened and rounded by the print options.
std::string CoefficientText(const xt::xarray<double>& array) {
    const auto& options = libvek::PrintOptions;
    constexpr std::uint64_t max_threshold = std::numeric_limits<std::int32_t>::max();
    // Clamped to the int32 maximum, so a larger option value behaves like that maximum.
    const std::uint64_t threshold = std::min<std::uint64_t>(options.array_threshold, max_threshold);
    libvek::ArrayPrintLayout layout;
    // `full_print` raises only the threshold; the edge count below still comes from the option.
    layout.threshold = options.full_print ? max_threshold : threshold;
    // Half the threshold, rounded down, but at least one: 1000 gives 500, while 0 and 1 both halve
    // to 0 and are raised to 1.
    layout.edge_items = std::max<std::uint64_t>(threshold / 2, 1);
    return libvek::detail::NumberArrayText(ViewOf(array), layout, static_cast<int>(options.precision));
}

// The LaTeX text of a coefficient array: the printer's built-in layout and six digits.
std::string CoefficientLatex(const xt::xarray<double>& array) {
    // Unlike `CoefficientText`, this takes nothing from `PrintOptions`.
    return libvek::detail::WrapArrayText(libvek::detail::NumberArrayText(ViewOf(array), libvek::ArrayPrintLayout{}, 6));
}

}  // namespace

fmt::format_context::iterator fmt::formatter<orvane::Matrix>::format(const orvane::Matrix& matrix,
                                                                       fmt::format_context& ctx) const {
    const libvek::PolyArray variables = matrix.VariableArray();
    auto out = ctx.out();
    switch (mode) {
        case libvek::PolyFormatMode::Plain:
            // The indent of 6 is the width of `  x = `, so later rows of an array line up under
            // its first row. The constant goes through a plain `{}`, so the precision option does
            // not reach it.
            return fmt::format_to(out, "(x^T) Q x + (p^T) x + c\nwhere:\n  x = {},\n  Q = {},\n  p = {},\n  c = {}",
                                  libvek::detail::IndentContinuationLines(fmt::format("{}", variables), 6), libvek::detail::IndentContinuationLines(CoefficientText(matrix.quadratic), 6),
                                  libvek::detail::IndentContinuationLines(CoefficientText(matrix.linear), 6), matrix.constant);
        case libvek::PolyFormatMode::Repr:
            // Each indent is the width of its label with the two leading spaces: `
            // variable_array: ` is 18, `  quadratic: ` 13 and `  linear: ` 10. Renaming a label
            // means changing its number too.
            return fmt::format_to(out, "Matrix({{\n  variable_array: {},\n  quadratic: {},\n  linear: {},\n  constant: {}\n}})",
                                  libvek::detail::IndentContinuationLines(fmt::format("{}", variables), 18),
                                  libvek::detail::IndentContinuationLines(CoefficientText(matrix.quadratic), 13),
                                  libvek::detail::IndentContinuationLines(CoefficientText(matrix.linear), 10), matrix.constant);
        case libvek::PolyFormatMode::Latex: {
            const std::string x = libvek::detail::WrapArrayText(libvek::detail::ArrayText(variables, libvek::ArrayPrintLayout{}));
            out = fmt::format_to(out,
                                 "\\begin{{array}}{{l}}x^\\top Qx + p^\\top x + c\\\\\\text{{where:}}\\\\\\quad\\begin{{aligned}}"
                                 "x={},\\\\Q={},\\\\p={},\\\\",
                                 x, CoefficientLatex(matrix.quadratic), CoefficientLatex(matrix.linear));
            // The constant follows the alignment of the x array: when that text opens with `&`,
            // `c` needs an `&` as well to land in the same column of `aligned`. The emptiness test
            // comes first because `front` on an empty string is undefined.
            const bool aligned = !x.empty() && x.front() == '&';
            // The format is picked at run time, so it needs `fmt::runtime` and is not checked at
            // compile time.
            out = fmt::format_to(out, fmt::runtime(aligned ? "c=&\\ {}" : "c={}"), matrix.constant);
            return fmt::format_to(out, "\\end{{aligned}}\\end{{array}}");
        }
    }
    // Reached only when `mode` is none of the three cases; nothing has been written then.
    return out;
}
