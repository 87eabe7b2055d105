// Comparison of names in which ASCII letters match without regard to case (enum names, keys).
#pragma once

#include <cstddef>
#include <string_view>

namespace libvek::detail {

// Equal lengths, and each byte equal once "A" to "Z" are folded to lower case.
inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace libvek::detail
