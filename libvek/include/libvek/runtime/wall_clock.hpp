// The clock of the times the library reports (solve, response and preparation times), the
// milliseconds since a point of it, and the range of the durations it reports.
#pragma once

#include <chrono>
#include <cmath>

namespace libvek {

using WallClock = std::chrono::system_clock;

inline double MillisecondsSince(WallClock::time_point start) {
    return std::chrono::duration<double, std::milli>(WallClock::now() - start).count();
}

// Every duration the library reports lies below 999999999 days either way: within the range of
// Python's timedelta, with room for the rounding of a double. The solve driver and the custom
// client's reader check the times they read against it; NaN and the infinities are outside.
inline constexpr double kMaxReportedMilliseconds = 999999999.0 * 86400000.0;

inline bool IsReportableMilliseconds(double ms) noexcept { return std::fabs(ms) < kMaxReportedMilliseconds; }

}  // namespace libvek
