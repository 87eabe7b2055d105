// Einstein summation, first stage: parsing the subscripts, the implicit output, the operand
// count, broadcasting of ellipsis dimensions, the range table, the output shape and the choice
// between the scalar case, the full contraction and the array case.
#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "einsum_evaluation.hpp"
#include "libvek/numeric/einsum.hpp"

namespace libvek {
namespace {

// Turns a subscripts string and its operands into a checked plan, then hands that plan to one of
// three evaluation branches. Parsing yields label groups, one per comma-separated input, plus an
// output group when an arrow is present. EinSumPolyArray settles the output labels, matches groups
// to operands, broadcasts the ellipsis dimensions, swaps each marker for per-dimension labels and
// builds the range table from the rewritten groups. The steps depend on that order, and it also
// decides which error a call with several mistakes reports.
constexpr const char* kStrayDot = "einstein sum subscripts string contains a '.' that is not part of an ellipsis('...')";
// Differs from kStrayDot only by the space before the parenthesis, so the two cases stay
// distinguishable by their text.
constexpr const char* kTwoOutputEllipses =
    "einstein sum subscripts string contains a '.' that is not part of an ellipsis ('...')";
constexpr const char* kInvalidSubscript =
    "invalid subscript '{}' in einstein sum subscripts string, subscripts must be letters";
constexpr const char* kOutputNeverAppeared =
    "einstein sum subscripts string included output subscript '{}' which never appeared in an input";
constexpr const char* kOutputRepeated = "einstein sum subscripts string includes output subscript '{}' multiple times";
constexpr const char* kOutputWithoutEllipsis =
    "output has more dimensions than subscripts given in einstein sum, but no '...' ellipsis provided to broadcast "
    "the extra dimensions.";
constexpr const char* kTooManyOperands =
    "more operands provided to einstein sum function than specified in the subscripts string";
constexpr const char* kTooFewOperands =
    "fewer operands provided to einstein sum function than specified in the subscripts string";
// The placeholder takes the zero-based operand index.
constexpr const char* kTooManySubscripts = "einstein sum subscripts string contains too many subscripts for operand {}";
constexpr const char* kOperandWithoutEllipsis =
    "operand has more dimensions than subscripts given in einstein sum, but no '...' ellipsis provided to broadcast "
    "the extra dimensions.";
constexpr const char* kRemappedShapes = "operands could not be broadcast together with remapped shapes";

// Only ASCII letters: whatever the locale says of the bytes of a multi-byte character.
bool IsLetter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The whole UTF-8 character that starts at `at`, so that an error names it intact; a byte that
// does not start a well-formed character is named as U+FFFD.
std::string_view CharacterAt(std::string_view text, std::size_t at) noexcept {
    // Needs `at` below text.size(). The unsigned cast matters because bytes from 0x80 up may be
    // negative as plain char and would pass the ASCII test.
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return text.substr(at, 1);
    std::size_t length = 0;
    // Leads 0xc0 and 0xc1 could only begin overlong forms, and 0x80 to 0xbf are continuation
    // bytes, so they leave length at 0 and end as U+FFFD.
    if (lead >= 0xc2 && lead <= 0xdf) length = 2;
    else if (lead >= 0xe0 && lead <= 0xef) length = 3;
    else if (lead >= 0xf0 && lead <= 0xf4) length = 4;
    // The length test must precede the loop, which reads up to text[at + length - 1]; a character
    // cut off by the end of the text is thus rejected without reading past it.
    bool valid = length != 0 && at + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        valid = (next & 0xc0) == 0x80;
    }
    if (valid && length >= 3) {
        // Overlong forms, surrogates and code points above U+10FFFF.
        const auto second = static_cast<unsigned char>(text[at + 1]);
        valid = !(lead == 0xe0 && second < 0xa0) && !(lead == 0xed && second >= 0xa0) &&
                !(lead == 0xf0 && second < 0x90) && !(lead == 0xf4 && second >= 0x90);
    }
    // The view points into `text` or at a static literal, so it lives as long as the caller's text
    // does.
    return valid ? text.substr(at, length) : std::string_view("\xef\xbf\xbd");
}

// Reads one part of the string into groups; commas start a new group only in the input part.
void ParsePart(std::string_view part, bool input, std::vector<std::vector<char>>& groups) {
    // Counts the dots of an unfinished ellipsis. It returns to 0 at the third dot, so in "...."
    // the fourth dot starts a new run and fails at the next character or at the end.
    int dots = 0;
    for (std::size_t at = 0; at < part.size(); ++at) {
        const char c = part[at];
        if (c == '.') {
            if (++dots == 3) {
                // Requires a non-empty `groups`; both callers put one empty group in first.
                groups.back().push_back(detail::EllipsisLabel);
                dots = 0;
            }
            continue;
        }
        if (dots != 0) throw std::invalid_argument(kStrayDot);
        if (c == ',' && input) {
            groups.emplace_back();
        } else if (!IsLetter(c)) {
            // Spaces land here too, as does a comma in the output part.
            throw std::invalid_argument(fmt::format(fmt::runtime(kInvalidSubscript), CharacterAt(part, at)));
        } else {
            groups.back().push_back(c);
        }
    }
    // Catches a run of one or two dots that ends the part, which no later character would expose
    // inside the loop.
    if (dots != 0) throw std::invalid_argument(kStrayDot);
}

std::size_t EllipsisCount(const std::vector<char>& group) {
    return static_cast<std::size_t>(std::count(group.begin(), group.end(), detail::EllipsisLabel));
}

std::vector<std::size_t> ShapeOf(const EinsumOperand& operand) {
    // The generic lambda returns by value, which gives a copy of the shape independent of the
    // operand. The pointer is dereferenced, so it must not be null.
    return std::visit([](const auto* array) { return array->shape(); }, operand);
}

bool HasNoElement(const EinsumOperand& operand) {
    return std::visit([](const auto* array) { return array->size() == 0; }, operand);
}

}  // namespace

namespace detail {

EinsumSubscripts ParseEinsumSubscripts(std::string_view subscripts) {
    EinsumSubscripts parsed;
    // Only the first arrow splits the string; the '-' of a second one reaches the output part and
    // is refused as an invalid subscript.
    const std::size_t arrow = subscripts.find("->");
    const std::string_view input = arrow == std::string_view::npos ? subscripts : subscripts.substr(0, arrow);
    // Even an empty string describes one operand without labels, so there is at least one group.
    parsed.inputs.emplace_back();
    ParsePart(input, true, parsed.inputs);
    if (arrow != std::string_view::npos) {
        std::vector<std::vector<char>> output(1);
        ParsePart(subscripts.substr(arrow + 2), false, output);
        // Set even when nothing follows the arrow: "i->" asks for a full sum, whereas "i" leaves
        // the optional empty and gets the implicit output.
        parsed.output = std::move(output.front());
    }
    // ParsePart accepts several ellipses in a group. Repeats in the output are left to the
    // duplicate check in EinSumPolyArray.
    for (const auto& group : parsed.inputs)
        if (EllipsisCount(group) > 1) throw std::invalid_argument(kStrayDot);
    return parsed;
}

}  // namespace detail

std::variant<Poly, PolyArray> EinSumPolyArray(const std::string& subscripts, const std::vector<EinsumOperand>& operands) {
    EinsumSubscripts parsed = detail::ParseEinsumSubscripts(subscripts);
    auto& inputs = parsed.inputs;
    const bool any_ellipsis =
        std::any_of(inputs.begin(), inputs.end(), [](const auto& group) { return EllipsisCount(group) != 0; });

    // Output labels, explicit or implicit.
    std::vector<char> output;
    if (parsed.output) {
        output = std::move(*parsed.output);
        for (const char label : output) {
            if (label == detail::EllipsisLabel) continue;
            const bool found = std::any_of(inputs.begin(), inputs.end(), [label](const auto& group) {
                return std::find(group.begin(), group.end(), label) != group.end();
            });
            if (!found) throw std::invalid_argument(fmt::format(fmt::runtime(kOutputNeverAppeared), label));
        }
        // Sorting a copy brings duplicates together while `output` keeps the axis order the caller
        // asked for.
        std::vector<char> sorted = output;
        std::sort(sorted.begin(), sorted.end());
        const auto repeated = std::adjacent_find(sorted.begin(), sorted.end());
        if (repeated != sorted.end()) {
            if (*repeated == detail::EllipsisLabel) throw std::invalid_argument(kTwoOutputEllipses);
            throw std::invalid_argument(fmt::format(fmt::runtime(kOutputRepeated), *repeated));
        }
        if (any_ellipsis && EllipsisCount(output) == 0) throw std::invalid_argument(kOutputWithoutEllipsis);
    } else {
        // Implicit output: labels that occur exactly once over all inputs, in character order
        // after any ellipsis. "ij,jk" counts i once, j twice and k once, giving "ik"; "ba" gives
        // "ab", a transpose. Indexing by unsigned char keeps the subscript within 0 to 255.
        std::array<std::size_t, 256> counts{};
        for (const auto& group : inputs)
            for (const char label : group) ++counts[static_cast<unsigned char>(label)];
        if (any_ellipsis) output.push_back(detail::EllipsisLabel);
        for (std::size_t c = 0; c < counts.size(); ++c)
            if (counts[c] == 1 && c != static_cast<unsigned char>(detail::EllipsisLabel))
                output.push_back(static_cast<char>(c));
    }

    // From here on inputs[k] and operands[k] may be indexed together.
    if (operands.size() > inputs.size()) throw std::invalid_argument(kTooManyOperands);
    if (operands.size() < inputs.size()) throw std::invalid_argument(kTooFewOperands);

    // The dimensions each ellipsis stands for, and their combined broadcast shape.
    const std::size_t count = operands.size();
    std::vector<std::vector<std::size_t>> shapes(count);
    std::vector<std::vector<std::size_t>> ellipsis_shapes(count);
    for (std::size_t k = 0; k < count; ++k) {
        shapes[k] = ShapeOf(operands[k]);
        const auto& group = inputs[k];
        const auto marker = std::find(group.begin(), group.end(), detail::EllipsisLabel);
        if (marker == group.end()) continue;
        const std::size_t n = group.size();
        const std::size_t ndim = shapes[k].size();
        // The marker itself takes one place in the group but may stand for zero dimensions, hence
        // ndim + 1.
        if (ndim + 1 < n) throw std::invalid_argument(fmt::format(fmt::runtime(kTooManySubscripts), k));
        const auto p = static_cast<std::size_t>(marker - group.begin());
        // The ellipsis covers what the labels before and after it leave over. For "a...b" on shape
        // (2,3,4,5), p is 1 and n is 3, so the range runs from 1 to 4 - 1 = 3 and yields (3,4).
        ellipsis_shapes[k].assign(shapes[k].begin() + static_cast<std::ptrdiff_t>(p),
                                  shapes[k].begin() + static_cast<std::ptrdiff_t>(ndim - (n - p - 1)));
    }
    std::vector<std::size_t> combined;
    for (const auto& shape : ellipsis_shapes) {
        // Shapes align at their last dimension, so a longer one pads `combined` in front. Merging
        // (3,1) and then (2,1,4) goes through (1,3,1) to (2,3,4).
        if (shape.size() > combined.size()) combined.insert(combined.begin(), shape.size() - combined.size(), 1);
        const std::size_t offset = combined.size() - shape.size();
        for (std::size_t j = 0; j < shape.size(); ++j) {
            std::size_t& length = combined[offset + j];
            const std::size_t other = shape[j];
            if (length == other || other == 1) continue;
            // A length other than 1 can't change any more. Length 0 follows the same rule: it
            // replaces 1 but conflicts with 3.
            if (length != 1) throw std::invalid_argument(kRemappedShapes);
            length = other;
        }
    }
    // The leading positions only the longer shape had keep the default 1 of the insert above,
    // which is the length that the merge then takes over.
    if (combined.size() > detail::MaxBroadcastDimensions) throw std::runtime_error("");
    const std::size_t m = combined.size();

    // Ellipsis markers become broadcast labels.
    for (std::size_t k = 0; k < count; ++k) {
        auto& group = inputs[k];
        const auto marker = std::find(group.begin(), group.end(), detail::EllipsisLabel);
        if (marker == group.end()) continue;
        const auto& shape = ellipsis_shapes[k];
        std::vector<char> labels(shape.size());
        for (std::size_t j = 0; j < shape.size(); ++j) {
            const std::size_t q = m - shape.size() + j;
            // A dimension of the combined length gets its position as label; a 1 stretched to
            // something longer gets StretchedLabel and stays out of the range table. With combined
            // (2,3,4), shape (3,1) becomes label 1 and a stretched one.
            labels[j] = shape[j] == combined[q] ? static_cast<char>(q) : detail::StretchedLabel;
        }
        // Erasing invalidates `marker`, so the insertion uses the iterator that erase returns.
        const auto at = group.erase(marker);
        group.insert(at, labels.begin(), labels.end());
    }
    // When the ellipses cover no dimension, m is 0 and the marker simply disappears.
    if (const auto marker = std::find(output.begin(), output.end(), detail::EllipsisLabel); marker != output.end()) {
        std::vector<char> labels(m);
        for (std::size_t q = 0; q < m; ++q) labels[q] = static_cast<char>(q);
        const auto at = output.erase(marker);
        output.insert(at, labels.begin(), labels.end());
    }

    // Label counts and the range table.
    detail::EinsumPlan plan;
    for (std::size_t k = 0; k < count; ++k) {
        const auto& group = inputs[k];
        const auto& shape = shapes[k];
        // Groups that had an ellipsis now match their operand's dimension count exactly, so these
        // two checks can only fail for groups without one.
        if (group.size() > shape.size())
            throw std::invalid_argument(fmt::format(fmt::runtime(kTooManySubscripts), k));
        if (group.size() < shape.size()) throw std::invalid_argument(kOperandWithoutEllipsis);
        for (std::size_t d = 0; d < group.size(); ++d) {
            const char label = group[d];
            if (label == detail::StretchedLabel) continue;
            const auto entry = std::find_if(plan.ranges.begin(), plan.ranges.end(),
                                            [label](const IndexRange& r) { return r.label == label; });
            if (entry == plan.ranges.end()) {
                plan.ranges.push_back(IndexRange{label, 0, shape[d]});
            } else if (shape[d] != 1 && shape[d] != entry->size) {
                // Length 1 broadcasts for letters as well: j of length 1 in one operand and 3 in
                // another ranges over 3, whichever comes first.
                if (entry->size != 1) throw std::invalid_argument(kRemappedShapes);
                entry->size = shape[d];
            }
        }
    }

    // Splits by kind while keeping operand order, so position i in a label list belongs to
    // position i in its operand list. The plan holds the callers' raw pointers, and `inputs` is
    // moved from and must not be read afterwards.
    for (std::size_t k = 0; k < count; ++k) {
        if (auto* const* numeric = std::get_if<NumArray<double>*>(&operands[k])) {
            plan.numeric_operands.push_back(*numeric);
            plan.numeric_labels.push_back(std::move(inputs[k]));
        } else {
            plan.poly_operands.push_back(std::get<PolyArray*>(operands[k]));
            plan.poly_labels.push_back(std::move(inputs[k]));
        }
    }
    plan.output = output;

    const bool all_scalar = std::all_of(shapes.begin(), shapes.end(), [](const auto& s) { return s.empty(); });
    // Must come before the next test, since scalar operands leave `output` empty too.
    if (all_scalar) return detail::EinsumScalar(plan);
    if (output.empty()) return detail::EinsumFullContraction(plan);

    std::vector<std::size_t> output_shape;
    output_shape.reserve(output.size());
    for (const char label : output) {
        // The lookup can't fail: explicit letters were found in an input, implicit ones come from
        // the inputs, and each broadcast position has its combined length from some operand, which
        // therefore carries that label.
        const auto entry = std::find_if(plan.ranges.begin(), plan.ranges.end(),
                                        [label](const IndexRange& r) { return r.label == label; });
        output_shape.push_back(entry->size);
    }
    PolyArray result = CreatePolyArray(output_shape);
    // A sum over no elements leaves the result as created: "ij->i" on shape (2,0) returns two
    // untouched elements.
    if (std::any_of(operands.begin(), operands.end(), HasNoElement)) return result;
    detail::EinsumIntoArray(plan, result, output_shape);
    return result;
}

}  // namespace libvek
