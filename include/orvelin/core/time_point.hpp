// TimePoint: the single time type of orvelin.
//
// An instant is a signed 64-bit count of microseconds since 1970-01-01T00:00:00 UTC on the
// system clock. Ordering and equality are plain comparisons of the counts; there is no
// "unset" value, the default is the epoch.
#pragma once

#include <chrono>
#include <cstdint>

namespace orvelin {

// An instant of the system clock at microsecond resolution.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// Builds a TimePoint from a count of microseconds since the epoch.
constexpr TimePoint timePointFromMicros(std::int64_t micros) noexcept {
    return TimePoint{std::chrono::microseconds{micros}};
}

// Returns the count of microseconds since the epoch.
constexpr std::int64_t toMicros(TimePoint t) noexcept { return t.time_since_epoch().count(); }

}  // namespace orvelin
