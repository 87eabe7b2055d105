// The setters of the thread limit and the random seed.
#include "libvek/runtime/settings.hpp"

#include "libvek/runtime/thread_pool.hpp"

namespace libvek {

void SetNumThreads(std::uint32_t num_threads) {
    const std::uint64_t hardware = detail::HardwareThreadCount();
    const std::uint64_t limit = (num_threads >= 1 && num_threads <= hardware) ? num_threads : hardware;
    detail::ThreadLimit().store(limit, std::memory_order_relaxed);
    detail::GlobalThreadPool().reset(limit);
}

void SetSeed(std::uint32_t seed) { detail::RandomGenerator().seed(seed); }

}  // namespace libvek
