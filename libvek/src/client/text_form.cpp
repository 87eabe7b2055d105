// Masking of secrets in the JSON objects of client text forms.
#include "libvek/client/text_form.hpp"

#include "libvek/client/url.hpp"
#include "libvek/runtime/ascii.hpp"

namespace libvek::detail {

namespace {

template <std::size_t N>
bool IsOneOf(std::string_view key, const std::array<std::string_view, N>& keys) noexcept {
    return std::any_of(keys.begin(), keys.end(), [&](std::string_view k) { return EqualsIgnoringAsciiCase(key, k); });
}

// Declared ahead because objects and arrays nest in each other and the two functions call each
// other.
void MaskArray(yyjson::writer::array& elements);

void MaskObject(yyjson::writer::object& members) {
    for (auto& [key, value] : members) {
        if (IsOneOf(key, kSensitiveKeys)) {
            // A null or an empty string stays visible as unset. Any other value, even a number or
            // a whole object, is replaced in one piece and not searched further.
            const bool empty = value.is_null() || (value.is_string() && value.as_string().empty());
            if (!empty) value = yyjson::writer::value("***");
        } else if (IsOneOf(key, kUrlKeys)) {
            if (value.is_string() && !value.as_string().empty()) value = yyjson::writer::value(MaskUrlPassword(value.as_string()));
        } else if (value.is_object()) {
            MaskObject(value.as_object());
        } else if (value.is_array()) {
            MaskArray(value.as_array());
        }
    }
}

void MaskArray(yyjson::writer::array& elements) {
    for (auto& element : elements) {
        // Elements have no key to test, so plain strings and numbers in an array stay as they are.
        if (element.is_object()) MaskObject(element.as_object());
        else if (element.is_array()) MaskArray(element.as_array());
    }
}

}  // namespace

void MaskSensitiveValues(yyjson::writer::value& value) {
    // Works in place from the top object down; a top-level array or scalar is left unchanged.
    if (value.is_object()) MaskObject(value.as_object());
}

}  // namespace libvek::detail
