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

#include "orvelin/core/detail/utc_text.hpp"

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
// The extremes of TimePoint: bounds of a query open on that side.
inline constexpr TimePoint kEarliestTime = TimePoint::min();
inline constexpr TimePoint kLatestTime = TimePoint::max();

namespace detail {
inline constexpr auto kSupportedTimeRange =
    utcRangeText<UtcPrecision::Microsecond>(kEarliestSupportedTime, kLatestSupportedTime);
inline constexpr auto kSupportedDateRange =
    utcRangeText<UtcPrecision::Day>(kEarliestSupportedTime, kLatestSupportedTime);
}  // namespace detail

// The supported range as text, for messages: to the microsecond, and by day.
inline constexpr std::string_view kSupportedTimeRangeText = detail::kSupportedTimeRange.view();
inline constexpr std::string_view kSupportedDateRangeText = detail::kSupportedDateRange.view();

// True when `t` lies in the supported range, both ends included.
constexpr bool isSupportedTime(TimePoint t) noexcept {
    return t >= kEarliestSupportedTime && t <= kLatestSupportedTime;
}

}  // namespace orvelin
