// Majority vote over each chain of a physical sample.
#include "libvek/embedding/unembed.hpp"

#include <limits>
#include <stdexcept>

namespace libvek::detail {
namespace {

constexpr double Tolerance = 1e-10;

bool Near(double v, double t) noexcept { return v <= t + Tolerance && v + Tolerance >= t; }

}  // namespace

UnembeddedSample UnembedSample(std::span<const double> row, const Chains& chains) {
    UnembeddedSample sample;
    sample.values.assign(chains.size(), std::numeric_limits<double>::quiet_NaN());
    std::size_t broken = 0;
    for (std::size_t k = 0; k < chains.size(); ++k) {
        // An empty chain keeps its NaN, yet still counts in the denominator of the break fraction.
        if (chains[k].empty()) continue;
        std::size_t ones = 0;
        std::size_t lows = 0;
        // Stays 1.0 until the first 0 or -1 arrives, so the same loop serves both 0/1 and -1/1
        // samples.
        double low = 1.0;
        for (std::uint32_t id : chains[k]) {
            if (id >= row.size()) throw std::invalid_argument("invalid embedding map");
            const double v = row[id];
            if (Near(v, 1.0)) {
                ++ones;
            } else if (Near(v, low)) {
                ++lows;
            } else if (Near(v, 0.0) || Near(v, -1.0)) {
                ++lows;
                low = v;
            }
        }
        // A tie goes to 1.0: {1, 0} gives 1.0, while {1, -1, -1} has one against two and gives -1.
        // Both chains count as broken.
        sample.values[k] = ones < lows ? low : 1.0;
        if (ones > 0 && lows > 0) ++broken;
    }
    if (!chains.empty()) sample.chain_break_fraction = static_cast<double>(broken) / static_cast<double>(chains.size());
    return sample;
}

}  // namespace libvek::detail
