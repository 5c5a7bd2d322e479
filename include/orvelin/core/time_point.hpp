// TimePoint: the single time type of orvelin.
//
// An instant is a signed 64-bit count of microseconds since 1970-01-01T00:00:00 UTC on the
// system clock. Ordering and equality are plain comparisons of the counts; there is no
// "unset" value, the default is the epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

namespace orvelin {

// An instant of the system clock at microsecond resolution.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// Builds a TimePoint from a count of microseconds since the epoch.
constexpr TimePoint timePointFromMicros(std::int64_t micros) noexcept {
    return TimePoint{std::chrono::microseconds{micros}};
}

// Returns the count of microseconds since the epoch.
constexpr std::int64_t toMicros(TimePoint t) noexcept { return t.time_since_epoch().count(); }

// The instants whose nanosecond count fits a signed 64-bit integer: the ones a snapshot can
// hold, and the ones outside input may store. Queries may still use any TimePoint as a bound.
inline constexpr TimePoint kEarliestSupportedTime =
    timePointFromMicros(std::numeric_limits<std::int64_t>::min() / 1000);
inline constexpr TimePoint kLatestSupportedTime = timePointFromMicros(std::numeric_limits<std::int64_t>::max() / 1000);
// The supported range as text, for messages.
inline constexpr std::string_view kSupportedTimeRangeText =
    "1677-09-21T00:12:43.145225Z to 2262-04-11T23:47:16.854775Z";

// True when `t` lies in the supported range, both ends included.
constexpr bool isSupportedTime(TimePoint t) noexcept {
    return t >= kEarliestSupportedTime && t <= kLatestSupportedTime;
}

}  // namespace orvelin
