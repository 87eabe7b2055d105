// Process-wide runtime settings: the thread limit, the random generator and the print options.
// They are written only from the interpreter's thread (by the module's setters) and read by code
// that runs there or on pool tasks started after the write.
#pragma once

#include <atomic>
#include <cstdint>

#include "libvek/runtime/pcg32.hpp"

namespace libvek {

struct PrintOptionsRecord {
    bool full_print = false;
    std::uint32_t precision = 15;
    std::uint32_t poly_threshold = 1000;
    std::uint32_t poly_latex_threshold = 10;
    std::uint32_t array_threshold = 1000;
    std::uint32_t array_latex_threshold = 10;
    std::uint32_t constraintlist_threshold = 100;
    std::uint32_t constraintlist_latex_threshold = 10;
};

// Read by every text and LaTeX form of polynomials, arrays, matrices and constraint lists.
extern constinit PrintOptionsRecord PrintOptions;

// `get_nprocs()` at load (at least 1); never changes.
std::uint64_t HardwareThreadCount() noexcept;

// The largest number of threads parallel code may use; starts at the hardware count.
std::atomic<std::uint64_t>& ThreadLimit() noexcept;

// The engine behind the randomized encodings; seeded from std::random_device at load.
Pcg32& RandomGenerator() noexcept;

// The bodies of the module's setters.
void SetNumThreads(std::uint32_t num_threads);
void SetSeed(std::uint32_t seed);

}  // namespace libvek
