// Well-formed UTF-8: the test that the names read from files pass before they can reach Python,
// whose strings hold only well-formed text.
#pragma once

#include <cstddef>
#include <string_view>

namespace libvek::detail {

// The length (1 to 4) of the well-formed UTF-8 character that starts `text`, or 0 when none does:
// a stray continuation byte, a truncated sequence, an overlong form, a surrogate and a code point
// above U+10FFFF are not well-formed.
std::size_t Utf8CharacterLength(std::string_view text) noexcept;

// Whether `text` is a sequence of well-formed UTF-8 characters.
bool IsValidUtf8(std::string_view text) noexcept;

}  // namespace libvek::detail
