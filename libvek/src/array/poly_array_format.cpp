// The text forms of polynomial arrays: the bracketed layout, the repr wrapper and the LaTeX
// conversion of the bracket structure.
#include "libvek/array/poly_array_format.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>
#include <string_view>
#include <vector>

#include "libvek/runtime/settings.hpp"

namespace libvek {
namespace {

constexpr std::uint64_t kMaxThreshold = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
constexpr std::size_t kDefaultThreshold = 1000;  // in force when the threshold option is 0
constexpr std::size_t kMaxFillWidth = 20;        // wider element texts are written without fill

// Lays out one array: the elements to print are visited in printed order (the caller turns
// them into texts), then brackets, separators and the texts are written in the same order.
// Texts shorter than `pad_width` are right-aligned to it; `element_width` sets how many elements
// fit on a line of the last axis.
template <class T>
class ArrayPrinter {
public:
    ArrayPrinter(const StridedView<T>& array, const ArrayPrintLayout& layout)
        : array_(array), line_width_(layout.line_width) {
        edge_items_ = array.size() > layout.threshold ? std::max<std::size_t>(layout.edge_items, 1) : 0;
    }

    std::vector<const T*> PrintedElements() const {
        std::vector<const T*> elements;
        Collect(0, array_.data(), elements);
        return elements;
    }

    std::string Write(std::vector<std::string> texts, std::size_t pad_width, std::size_t element_width) {
        texts_ = std::move(texts);
        width_ = pad_width;
        line_limit_ = line_width_ / (element_width + 2);
        next_ = 0;
        out_.clear();
        Write(0, 1);
        return std::move(out_);
    }

private:
    // The indices of an axis that are printed: all, or the first and last edge items.
    std::vector<std::size_t> PrintedIndices(std::size_t extent) const {
        std::vector<std::size_t> indices;
        if (Shortened(extent)) {
            for (std::size_t i = 0; i < edge_items_; ++i) indices.push_back(i);
            for (std::size_t i = extent - edge_items_; i < extent; ++i) indices.push_back(i);
        } else {
            for (std::size_t i = 0; i < extent; ++i) indices.push_back(i);
        }
        return indices;
    }

    bool Shortened(std::size_t extent) const { return edge_items_ != 0 && extent > 2 * edge_items_; }

    void Collect(std::size_t axis, const T* base, std::vector<const T*>& elements) const {
        if (axis == array_.dimension()) {
            elements.push_back(base);
            return;
        }
        const auto stride = array_.strides()[axis];
        for (std::size_t i : PrintedIndices(array_.shape()[axis]))
            Collect(axis + 1, base + static_cast<std::ptrdiff_t>(i) * stride, elements);
    }

    void NewLine(std::size_t blanks) {
        out_ += '\n';
        out_.append(blanks, ' ');
    }

    void Write(std::size_t axis, std::size_t blanks) {
        if (axis == array_.dimension()) {
            const std::string& text = texts_[next_++];
            if (text.size() < width_) out_.append(width_ - text.size(), ' ');
            out_ += text;
            return;
        }
        const std::size_t extent = array_.shape()[axis];
        const bool last_axis = axis + 1 == array_.dimension();
        const auto indices = PrintedIndices(extent);
        const bool shortened = Shortened(extent);
        auto line_full = [&](std::size_t on_line) { return line_limit_ != 0 && on_line >= line_limit_; };
        std::size_t on_line = 0;
        out_ += '[';
        for (std::size_t k = 0; k < indices.size(); ++k) {
            if (shortened && k == edge_items_) {
                if (last_axis && line_full(on_line)) {
                    out_ += " ...,";
                } else if (!last_axis) {
                    on_line = 0;
                    out_ += "...,";
                    NewLine(blanks);
                } else {
                    out_ += "..., ";
                }
            }
            if (last_axis && line_full(on_line)) {
                NewLine(blanks);
                on_line = 0;
            }
            Write(axis + 1, blanks + 1);
            if (k + 1 == indices.size()) break;
            out_ += ',';
            ++on_line;
            if (!last_axis) {
                NewLine(blanks);
            } else if (!line_full(on_line)) {
                out_ += ' ';
            }
        }
        out_ += ']';
    }

    const StridedView<T>& array_;
    std::size_t line_width_;
    std::size_t edge_items_ = 0;
    std::size_t width_ = 0;
    std::size_t line_limit_ = 0;
    std::vector<std::string> texts_;
    std::size_t next_ = 0;
    std::string out_;
};

// The numbers of one printout in numpy's manner: fixed notation with as many decimals as the
// shown numbers need (at most `precision`), trailing zeros blanked, and a point after whole
// numbers; scientific notation for all when one shown number is of magnitude 1e7 or more, or
// 1e-6 or less (three exponent digits from 1e100 on). All texts have one width.
class NumberTexts {
public:
    explicit NumberTexts(int precision) : precision_(precision) {}

    void Update(double value) {
        values_.push_back(value);
        if (value == 0 || !std::isfinite(value)) return;
        const double magnitude = std::fabs(value);
        if (!scientific_ || !large_exponent_) {
            const int exponent = 1 + static_cast<int>(std::log10(magnitude));
            if (exponent <= -5 || exponent > 7) {
                scientific_ = true;
                required_ = precision_;
                if (exponent <= -100 || exponent >= 100) large_exponent_ = true;
            }
        }
        max_ = std::max(max_, magnitude);
        if (required_ < precision_) {
            while (std::floor(value * std::pow(10, required_)) != value * std::pow(10, required_)) ++required_;
        }
    }

    // The element width that decides the line breaks.
    std::size_t Width() const noexcept { return static_cast<std::size_t>(width_); }

    std::vector<std::string> Texts() {
        precision_ = std::min(required_, precision_);
        if (scientific_) {
            width_ = precision_ + 7 + (large_exponent_ ? 1 : 0);
        } else {
            int decimals = 1;
            if (std::floor(max_) != 0) decimals += static_cast<int>(std::log10(std::floor(max_)));
            width_ = 2 + decimals + precision_;
        }
        if (required_ == 0) --width_;
        std::vector<std::string> texts;
        texts.reserve(values_.size());
        for (double value : values_) texts.push_back(Text(value));
        return texts;
    }

private:
    std::string Text(double value) const {
        if (!scientific_) {
            std::string text = fmt::format("{:>{}.{}f}", value, width_, precision_);
            if (required_ == 0 && std::isfinite(value)) text += '.';
            for (auto it = text.rbegin(); it != text.rend() && *it == '0'; ++it) *it = ' ';
            return text;
        }
        std::string text = fmt::format("{:>{}.{}e}", value, width_, precision_);
        if (large_exponent_ && text.size() >= 4 && text[text.size() - 4] == 'e') {
            // Two exponent digits become three, in the width of the blank taken from the front.
            const std::size_t digits = text.size() - 2;
            text = fmt::format("{}0{}", std::string_view(text).substr(1, digits - 1), std::string_view(text).substr(digits));
        }
        return text;
    }

    int precision_;
    int required_ = 0;
    int width_ = 9;
    bool scientific_ = false;
    bool large_exponent_ = false;
    double max_ = 0;
    std::vector<double> values_;
};

// Replaces every match of `pattern` in `text` by `replacement(match)`; unmatched text is copied.
template <class F>
std::string ReplaceEach(const std::string& text, const std::regex& pattern, F&& replacement) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    const std::string_view source(text);
    std::size_t copied = 0;
    for (std::sregex_iterator it(text.cbegin(), text.cend(), pattern), end; it != end; ++it) {
        const auto& match = *it;
        const auto position = static_cast<std::size_t>(match.position(0));
        out += source.substr(copied, position - copied);
        out += replacement(match);
        copied = position + static_cast<std::size_t>(match.length(0));
    }
    out += source.substr(copied);
    return out;
}

std::string Repeated(std::string_view piece, std::ptrdiff_t count) {
    std::string out;
    for (std::ptrdiff_t i = 0; i < count; ++i) out += piece;
    return out;
}

}  // namespace

ArrayPrintLayout ArrayPrintLayoutFromOptions(bool latex) {
    const auto& options = PrintOptions;
    const std::uint64_t t = std::min<std::uint64_t>(latex ? options.array_latex_threshold : options.array_threshold,
                                                    kMaxThreshold);
    ArrayPrintLayout layout;
    const std::uint64_t threshold = options.full_print ? kMaxThreshold : t;
    layout.threshold = threshold == 0 ? kDefaultThreshold : static_cast<std::size_t>(threshold);
    layout.edge_items = static_cast<std::size_t>(std::max<std::uint64_t>(t / 2, 1));
    return layout;
}

namespace detail {

std::string ArrayText(const PolyArray& array, const ArrayPrintLayout& layout) {
    if (array.dimension() == 0) return fmt::format("{}", *array.data());
    if (array.size() == 0) return "[]";
    ArrayPrinter<Poly> printer(array, layout);
    std::vector<std::string> texts;
    std::size_t width = 0;
    for (const Poly* element : printer.PrintedElements()) {
        texts.push_back(fmt::format("{}", *element));
        width = std::max(width, texts.back().size());
    }
    if (width > kMaxFillWidth) width = 0;
    return printer.Write(std::move(texts), width, width);
}

std::string NumberArrayText(const StridedView<const double>& array, const ArrayPrintLayout& layout, int precision) {
    if (array.size() == 0) return "[]";
    ArrayPrinter<const double> printer(array, layout);
    NumberTexts numbers(precision);
    const auto elements = printer.PrintedElements();
    for (const double* element : elements) numbers.Update(*element);
    auto texts = numbers.Texts();
    if (array.dimension() == 0) return texts.front();
    return printer.Write(std::move(texts), 0, numbers.Width());
}

std::string WrapArrayText(std::string text) {
    if (text.empty() || text.front() != '[') return text;
    const auto first_other = text.find_first_not_of('[');
    const std::ptrdiff_t dims = first_other == std::string::npos ? -1 : static_cast<std::ptrdiff_t>(first_other);

    static const std::regex opening(" *(\\[+)", std::regex::ECMAScript);
    static const std::regex closing("(\\]+)(,?\n?)", std::regex::ECMAScript);
    // The ellipsis row of an outer axis; the printer writes no blank after its comma.
    static const std::regex ellipsis("( *)(\\.\\.\\., ?\n)", std::regex::ECMAScript);
    static const std::regex separator(", ", std::regex::ECMAScript);

    text = ReplaceEach(text, opening, [&](const std::smatch& m) -> std::string {
        const auto run = static_cast<std::ptrdiff_t>(m[1].length());
        if (dims == 1) return "&\\left[\\begin{matrix}";
        if (run == 1) return {};
        std::string out = "&";
        out += Repeated("\\phantom{[}\\left.", dims - run);
        out += Repeated("\\left[", run - 1);
        out += "\\begin{matrix}";
        return out;
    });
    text = ReplaceEach(text, closing, [&](const std::smatch& m) -> std::string {
        const auto run = static_cast<std::ptrdiff_t>(m[1].length());
        if (dims == 1) return "\\end{matrix}\\right]";
        if (run == 1) return "\\\\";
        std::string out = "\\end{matrix}";
        out += Repeated("\\right]", run - 1);
        out += Repeated("\\right.", dims - run);
        if (m[2].length() != 0) out += "\\\\";
        return out;
    });
    text = ReplaceEach(text, ellipsis, [&](const std::smatch& m) -> std::string {
        const auto spaces = static_cast<std::ptrdiff_t>(m[1].length());
        if (dims == spaces + 1) return "..., \\\\";
        std::string out = "&";
        out += Repeated("\\phantom{[}", dims >= 2 ? dims - 1 : 0);
        out += "..., \\\\";
        return out;
    });
    return ReplaceEach(text, separator, [](const std::smatch&) -> std::string { return "& "; });
}

}  // namespace detail

std::string FormatPolyArray(const PolyArray& array, PolyFormatMode mode) {
    const bool latex = mode == PolyFormatMode::Latex;
    std::string text = detail::ArrayText(array, ArrayPrintLayoutFromOptions(latex));
    if (latex && array.dimension() >= 2)
        return fmt::format("\\begin{{aligned}}{}\\end{{aligned}}", detail::WrapArrayText(std::move(text)));
    if (mode == PolyFormatMode::Repr) {
        return fmt::format("PolyArray({})", detail::IndentContinuationLines(text, 10));
    }
    return text;
}

}  // namespace libvek
