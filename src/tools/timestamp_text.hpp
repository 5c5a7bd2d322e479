// The two JSON forms of an instant: ISO-8601 text and integer nanoseconds.
//
// Text is written as "YYYY-MM-DDTHH:MM:SS.mmmZ" and read in exactly one shape:
// "YYYY-MM-DDTHH:MM:SS", optionally "." and 1 to 9 digits, then nothing (UTC), "Z", "z" or an
// offset "+HH:MM", "+HHMM" or "+HH" (or with '-'). Every text this writes for the years
// 0000 to 9999 reads back to the same millisecond.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvelin/core/time_point.hpp"

namespace orvelin::detail {

// "YYYY-MM-DDTHH:MM:SS.mmmZ", milliseconds truncated; years outside 0..9999 in plain decimal.
std::string formatTimestamp(TimePoint t);
// Nanoseconds since the epoch, saturated at the limits of a signed 64-bit integer.
std::int64_t timestampNanos(TimePoint t) noexcept;
// The instant the text names, to the millisecond; nothing when the text has any other shape
// or names a date or time of day that does not exist. A second "60" is the next minute.
std::optional<TimePoint> parseTimestampText(std::string_view text);
// Nanoseconds since the epoch as an instant, truncated toward zero to the microsecond.
TimePoint timeFromNanos(std::int64_t nanos) noexcept;
// As above for counts beyond the signed range; each converts exactly.
TimePoint timeFromNanos(std::uint64_t nanos) noexcept;
// The instant truncated to the whole millisecond at or before it.
TimePoint floorToMillis(TimePoint t) noexcept;

}  // namespace orvelin::detail
