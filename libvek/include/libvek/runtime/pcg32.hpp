// pcg32 (XSH-RR output over a 64-bit LCG state): the module's random generator.
#pragma once

#include <cstdint>
#include <limits>

namespace libvek {

// Seeding fixes the 64-bit state, and each call then advances it modulo 2^64 and returns 32 bits
// mixed from the value before the step, so equal seeds give equal sequences.
class Pcg32 {
public:
    using result_type = std::uint32_t;
    static constexpr std::uint64_t kMultiplier = 0x5851f42d4c957f2dULL;
    static constexpr std::uint64_t kIncrement = 0x14057b7ef767814fULL;

    explicit Pcg32(std::uint32_t seed_value = 0) noexcept { seed(seed_value); }

    // The engine's standard seeding: (s + increment) * multiplier + increment.
    void seed(std::uint32_t s) noexcept {
        increment_ = kIncrement;
        // The constant is kIncrement * (kMultiplier + 1) modulo 2^64, the seed-independent part of
        // the formula; it must change together with either factor.
        state_ = static_cast<std::uint64_t>(s) * kMultiplier + 0x1a08ee1184ba6d32ULL;
    }

    result_type operator()() noexcept {
        const std::uint64_t old = state_;
        state_ = old * kMultiplier + increment_;
        const auto xorshifted = static_cast<std::uint32_t>(((old >> 18u) ^ old) >> 27u);
        const auto rot = static_cast<std::uint32_t>(old >> 59u);
        // Rotates right by rot. The mask keeps the left shift below 32: rot 5 gives 27, and rot 0
        // gives 0, leaving the value unchanged.
        return (xorshifted >> rot) | (xorshifted << ((-rot) & 31u));
    }

    static constexpr result_type min() noexcept { return 0; }
    static constexpr result_type max() noexcept { return std::numeric_limits<result_type>::max(); }

    std::uint64_t state() const noexcept { return state_; }
    std::uint64_t increment() const noexcept { return increment_; }

private:
    std::uint64_t increment_ = kIncrement;
    std::uint64_t state_ = 0;
};

}  // namespace libvek
