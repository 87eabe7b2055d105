// The count of set bits of a word, for the rank tables of id bitsets, which count bits once or
// twice per term. The wheel targets any x86-64, where std::popcount is a call into libgcc per
// word; this is the instruction when the target has it, and otherwise the branch-free bit trick
// inline, about as fast as the call's own body without the call.
#pragma once

#include <bit>
#include <cstdint>

namespace libvek {

inline int CountBits(std::uint64_t word) noexcept {
#if defined(__POPCNT__) || !(defined(__x86_64__) || defined(__i386__))
    return std::popcount(word);
#else
    word -= (word >> 1) & 0x5555555555555555u;
    word = (word & 0x3333333333333333u) + ((word >> 2) & 0x3333333333333333u);
    word = (word + (word >> 4)) & 0x0f0f0f0f0f0f0f0fu;
    return static_cast<int>((word * 0x0101010101010101u) >> 56);
#endif
}

}  // namespace libvek
