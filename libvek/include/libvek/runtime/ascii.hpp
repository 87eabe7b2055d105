// ASCII character classes and comparison of names in which ASCII letters match without regard to
// case (enum names, keys, keywords of file formats).
#pragma once

#include <cstddef>
#include <string_view>

namespace libvek::detail {

constexpr bool IsAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// C0 controls and DEL: bytes that break a request line or a header wherever they stand.
constexpr bool IsAsciiControl(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}
constexpr bool IsAsciiControlOrSpace(char c) noexcept { return IsAsciiControl(c) || c == ' '; }

constexpr char LowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal length, then byte by byte with A-Z read as a-z; every other byte compares unchanged.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

}  // namespace libvek::detail
