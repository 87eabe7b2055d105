// The clock of the times the library reports (solve, response and preparation times) and the
// milliseconds since a point of it.
#pragma once

#include <chrono>

namespace libvek {

using WallClock = std::chrono::system_clock;

namespace detail {

inline double MillisecondsSince(WallClock::time_point start) {
    return std::chrono::duration<double, std::milli>(WallClock::now() - start).count();
}

}  // namespace detail
}  // namespace libvek
