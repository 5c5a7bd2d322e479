// The JSON forms of the tool adapter (timestamp text and nanoseconds, relation names, the
// event object), the few dispatcher behaviours that only C++ reaches (times outside the
// supported range stored through the C++ API, integers beyond the signed 64-bit range), and
// how a tool table splits into the two catalogues. Everything else about the dispatcher is
// tested from Python.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_test_access.hpp"
#include "orvelin/engine/temporal_engine.hpp"
#include "orvelin/tools/llm_tool_adapter.hpp"
#include "orvelin/tools/tool_catalogue.hpp"
#include "tools/json_codec.hpp"
#include "tools/timestamp_text.hpp"
#include "tools/tool_table.hpp"

namespace orvelin::detail {
namespace {

using nlohmann::json;

// Used both as microsecond counts at the very ends of what a TimePoint can hold and as the values
// that timestampNanos saturates to.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Every count handed to micros in this file is microseconds since the epoch, so a row's number can
// be read directly against its expected text.
TimePoint micros(std::int64_t count) { return timePointFromMicros(count); }

// 2024-01-02T03:04:05Z in seconds since the epoch.
constexpr std::int64_t kJan2 = 1'704'164'645;

// The microseconds that a text names; fails the test when the text is refused.
std::int64_t parsedMicros(std::string_view text) {
    const std::optional<TimePoint> t = parseTimestampText(text);
    // A refused text fails here and yields 0, so the caller's comparison fails as well unless it
    // expected the epoch itself.
    EXPECT_TRUE(t.has_value()) << text;
    return t ? toMicros(*t) : 0;
}

// The timestamp recipe of the platform: gmtime_r, strftime and snprintf.
std::string platformFormat(std::int64_t count) {
    // C++ division truncates toward zero, so a negative count needs the adjustment below to floor
    // it. For example, -1 gives seconds 0 and rest -1, which becomes seconds -1 and rest 999'999,
    // written as 23:59:59.999.
    std::int64_t seconds = count / 1'000'000;
    std::int64_t rest = count % 1'000'000;
    if (rest < 0) {
        --seconds;
        rest += 1'000'000;
    }
    // gmtime_r fills the broken-down UTC fields for the floored second; the fraction is added
    // separately.
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[32];
    // %Y only yields four digits for years 1000..9999, which is why the comparison against this
    // recipe keeps to those years.
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    char text[64];
    // Dividing by 1000 truncates the microseconds to milliseconds, so a rest of 999'999 prints as
    // .999 and any 0..999 prints as .000.
    std::snprintf(text, sizeof text, "%s.%03ldZ", date, static_cast<long>(rest / 1000));
    return text;
}

// ---- formatTimestamp --------------------------------------------------------------------

struct FormatCase {
    // Input instant in microseconds since the epoch.
    std::int64_t micros;
    // The exact text formatTimestamp must produce for that instant.
    const char* text;
};

// Each FormatCase row runs as its own test instance.
class FormatTimestamp : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTimestamp, WritesTheExpectedText) {
    EXPECT_EQ(formatTimestamp(micros(GetParam().micros)), GetParam().text);
}

// The rows cover millisecond truncation (999 µs writes .000), flooring before the epoch (-1 writes
// the previous second's .999), the leap day, zero-padded years below 1000, years written in plain
// decimal outside 0..9999, and the int64 extremes. For -1'000'001, flooring gives second -2 and
// rest 999'999, hence 23:59:58.999.
INSTANTIATE_TEST_SUITE_P(Table, FormatTimestamp,
                         ::testing::Values(FormatCase{0, "1970-01-01T00:00:00.000Z"},
                                           FormatCase{999, "1970-01-01T00:00:00.000Z"},
                                           FormatCase{1000, "1970-01-01T00:00:00.001Z"},
                                           FormatCase{-1, "1969-12-31T23:59:59.999Z"},
                                           FormatCase{-500'000, "1969-12-31T23:59:59.500Z"},
                                           FormatCase{-1'000'000, "1969-12-31T23:59:59.000Z"},
                                           FormatCase{-1'000'001, "1969-12-31T23:59:58.999Z"},
                                           FormatCase{1'709'294'400'250'700, "2024-03-01T12:00:00.250Z"},
                                           FormatCase{1'709'164'800'000'000, "2024-02-29T00:00:00.000Z"},
                                           FormatCase{253'402'300'799'999'999, "9999-12-31T23:59:59.999Z"},
                                           FormatCase{-30'610'224'000'000'000, "1000-01-01T00:00:00.000Z"},
                                           // Years below 1000 keep four digits.
                                           FormatCase{-30'610'224'000'000'001, "0999-12-31T23:59:59.999Z"},
                                           FormatCase{-59'011'459'200'000'000, "0100-01-01T00:00:00.000Z"},
                                           FormatCase{-62'135'596'800'000'000, "0001-01-01T00:00:00.000Z"},
                                           FormatCase{-62'167'219'200'000'000, "0000-01-01T00:00:00.000Z"},
                                           // Outside 0..9999 the year is written in plain decimal.
                                           FormatCase{253'402'300'800'000'000, "10000-01-01T00:00:00.000Z"},
                                           FormatCase{-62'167'219'200'000'001, "-1-12-31T23:59:59.999Z"},
                                           FormatCase{kInt64Max, "294247-01-10T04:00:54.775Z"},
                                           FormatCase{kInt64Min, "-290308-12-21T19:59:05.224Z"}));

// Draws instants at random and requires formatTimestamp to match the platform's gmtime_r/strftime
// output character for character.
TEST(FormatTimestampRecipe, MatchesTheRecipeForFourDigitYears) {
    // Years 1000..9999, both sides of the epoch, microsecond grain.
    constexpr std::int64_t lowest = -30'610'224'000'000'000;
    // The last microsecond of 9999-12-31, as the formatting table also shows.
    constexpr std::int64_t highest = 253'402'300'799'999'999;
    // A fixed seed keeps the drawn sequence the same on every run, so a failing count can be
    // reproduced from its printed value.
    std::mt19937_64 random(20240102);
    std::uniform_int_distribution<std::int64_t> anywhere(lowest, highest);
    // Plus or minus 5e12 µs is about 58 days on each side of the epoch, where sign handling in the
    // flooring matters most.
    std::uniform_int_distribution<std::int64_t> near_epoch(-5'000'000'000'000, 5'000'000'000'000);
    for (int i = 0; i < 20'000; ++i) {
        // Even iterations sample the whole four-digit range and odd ones sample the neighbourhood
        // of zero.
        const std::int64_t count = i % 2 == 0 ? anywhere(random) : near_epoch(random);
        // ASSERT stops at the first mismatch so a bad formatter does not print thousands of
        // failures; the count is streamed for reproduction.
        ASSERT_EQ(formatTimestamp(micros(count)), platformFormat(count)) << count;
    }
    // The range ends and the two values around zero are checked explicitly because random draws
    // are unlikely to hit them.
    for (std::int64_t count : {lowest, highest, std::int64_t{0}, std::int64_t{-1}}) {
        EXPECT_EQ(formatTimestamp(micros(count)), platformFormat(count)) << count;
    }
}

// Formatting drops the sub-millisecond part, so parsing the text back must give the count floored
// to its millisecond.
TEST(FormatTimestampRecipe, EveryFormattedTimeReadsBackToTheMillisecond) {
    constexpr std::int64_t lowest = -62'167'219'200'000'000;   // 0000-01-01
    constexpr std::int64_t highest = 253'402'300'799'999'999;  // 9999-12-31
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::int64_t> anywhere(lowest, highest);
    for (int i = 0; i < 20'000; ++i) {
        const std::int64_t count = anywhere(random);
        // The double modulo floors rather than truncates: for -1, -1 % 1000 is -1, plus 1000 is
        // 999, mod 1000 is 999, giving -1000. For 1500 it gives 500 and a floor of 1000.
        const std::int64_t millis_floor = count - ((count % 1000) + 1000) % 1000;
        ASSERT_EQ(parsedMicros(formatTimestamp(micros(count))), millis_floor) << count;
    }
}

// ---- timestampNanos ---------------------------------------------------------------------

TEST(TimestampNanos, IsMicrosTimesAThousandWhileItFits) {
    // Nanoseconds are the microsecond count times 1000 while the product fits in int64.
    EXPECT_EQ(timestampNanos(micros(0)), 0);
    EXPECT_EQ(timestampNanos(micros(-1)), -1000);
    EXPECT_EQ(timestampNanos(micros(1'700'000'000'123'456)), 1'700'000'000'123'456'000);
    // kInt64Max / 1000 = 9'223'372'036'854'775 is the largest count whose product, ...775'000,
    // stays within the limit. kInt64Min / 1000 truncates toward zero, so it is the most negative
    // count that fits.
    EXPECT_EQ(timestampNanos(micros(kInt64Max / 1000)), kInt64Max / 1000 * 1000);
    EXPECT_EQ(timestampNanos(micros(kInt64Min / 1000)), kInt64Min / 1000 * 1000);
}

TEST(TimestampNanos, SaturatesAtTheNearestLimit) {
    // One microsecond beyond either boundary clamps to the int64 limit on that side instead of
    // overflowing.
    EXPECT_EQ(timestampNanos(micros(kInt64Max / 1000 + 1)), kInt64Max);
    EXPECT_EQ(timestampNanos(micros(kInt64Max)), kInt64Max);
    EXPECT_EQ(timestampNanos(micros(kInt64Min / 1000 - 1)), kInt64Min);
    EXPECT_EQ(timestampNanos(micros(kInt64Min)), kInt64Min);
}

// ---- parseTimestampText --------------------------------------------------------------------

struct ParseCase {
    // Text handed to parseTimestampText.
    const char* text;
    // Microseconds since the epoch the text must name.
    std::int64_t micros;
};

class ParseTimestampText : public ::testing::TestWithParam<ParseCase> {};

// Goes through parsedMicros, so a refused text fails rather than comparing as zero.
TEST_P(ParseTimestampText, ReadsTheInstant) { EXPECT_EQ(parsedMicros(GetParam().text), GetParam().micros); }

constexpr std::int64_t kSecond = 1'000'000;
// kJan2 expressed in microseconds, the base for most parse expectations.
constexpr std::int64_t kJan2Micros = kJan2 * kSecond;

// A text with no zone, or with Z or z, is read as UTC. Offsets may be written as ±HH:MM, ±HHMM or
// ±HH, and the offset is subtracted from the local time. For example, 21:34:05-05:30 plus five and
// a half hours is 03:04:05 the next day. Offsets up to ±23:59 are accepted.
INSTANTIATE_TEST_SUITE_P(
    Zones, ParseTimestampText,
    ::testing::Values(
        ParseCase{"2024-01-02T03:04:05", kJan2Micros}, ParseCase{"2024-01-02T03:04:05Z", kJan2Micros},
        ParseCase{"2024-01-02T03:04:05z", kJan2Micros}, ParseCase{"2024-01-02T05:04:05+02:00", kJan2Micros},
        ParseCase{"2024-01-02T05:04:05+0200", kJan2Micros}, ParseCase{"2024-01-02T05:04:05+02", kJan2Micros},
        ParseCase{"2024-01-02T03:04:05+00:00", kJan2Micros}, ParseCase{"2024-01-02T03:04:05-00:00", kJan2Micros},
        ParseCase{"2024-01-01T21:34:05-05:30", kJan2Micros}, ParseCase{"2024-01-01T21:34:05-0530", kJan2Micros},
        ParseCase{"2024-01-02T03:04:05+02:00", kJan2Micros - 2 * 3600 * kSecond},
        ParseCase{"2024-01-02T03:04:05.250+02:00", kJan2Micros - 2 * 3600 * kSecond + 250'000},
        ParseCase{"2024-01-02T03:04:05+23:59", kJan2Micros - (23 * 3600 + 59 * 60) * kSecond},
        ParseCase{"2024-01-02T03:04:05-23:59", kJan2Micros + (23 * 3600 + 59 * 60) * kSecond},
        // An offset can carry the instant across the epoch.
        ParseCase{"1970-01-01T00:30:00+01:00", -1800 * kSecond}));

// Any number of fraction digits up to nine is read, but the result is truncated, not rounded, to
// whole milliseconds: .123999 gives 123'000 and .999999999 gives 999'000. In the -01:00 row the
// nine-digit fraction truncates to zero and the offset adds one hour.
INSTANTIATE_TEST_SUITE_P(
    Fractions, ParseTimestampText,
    ::testing::Values(ParseCase{"2024-01-02T03:04:05.5Z", kJan2Micros + 500'000},
                      ParseCase{"2024-01-02T03:04:05.05Z", kJan2Micros + 50'000},
                      ParseCase{"2024-01-02T03:04:05.123Z", kJan2Micros + 123'000},
                      ParseCase{"2024-01-02T03:04:05.123999Z", kJan2Micros + 123'000},
                      ParseCase{"2024-01-02T03:04:05.999999999", kJan2Micros + 999'000},
                      ParseCase{"2024-01-02T03:04:05.000000001-01:00", kJan2Micros + 3600 * kSecond},
                      ParseCase{"1969-12-31T23:59:59.500Z", -500'000}, ParseCase{"1969-12-31T23:59:59.999Z", -1000},
                      ParseCase{"1970-01-01T00:00:00.000Z", 0}));

// Leap days follow the Gregorian rules, and 2000 qualifies as divisible by 400. In the second-60
// rows, 03:04:60 becomes 03:05:00, 55 seconds after 03:04:05. 2016-12-31T23:59:60 becomes
// 2017-01-01T00:00:00.
INSTANTIATE_TEST_SUITE_P(Calendar, ParseTimestampText,
                         ::testing::Values(ParseCase{"2024-02-29T00:00:00Z", 1'709'164'800 * kSecond},
                                           ParseCase{"2000-02-29T00:00:00Z", 951'782'400 * kSecond},
                                           ParseCase{"2023-12-31T23:59:59Z", 1'704'067'199 * kSecond},
                                           // A leap second reads as the first second of the next minute.
                                           ParseCase{"2024-01-02T03:04:60Z", kJan2Micros + 55 * kSecond},
                                           ParseCase{"2016-12-31T23:59:60Z", 1'483'228'800 * kSecond},
                                           ParseCase{"2016-12-31T23:59:60.5+00:00", 1'483'228'800 * kSecond + 500'000},
                                           ParseCase{"0999-12-31T23:59:59.999Z", -30'610'224'000'001'000},
                                           // Year 0 is the leap year before year 1 in the proleptic calendar.
                                           ParseCase{"0000-01-01T00:00:00Z", -62'167'219'200 * kSecond},
                                           ParseCase{"0000-02-29T00:00:00Z", (-62'167'219'200 + 59 * 86'400) * kSecond},
                                           ParseCase{"9999-12-31T23:59:59.999Z", 253'402'300'799'999'000}));

// Each parameter is a text that must be refused.
class ParseTimestampBadText : public ::testing::TestWithParam<std::string> {};

// Refusal means an empty optional, not an exception or a clamped instant.
TEST_P(ParseTimestampBadText, IsRefused) { EXPECT_FALSE(parseTimestampText(GetParam()).has_value()) << GetParam(); }

// Dates and times that do not exist, which a lenient reader would roll forward.
INSTANTIATE_TEST_SUITE_P(Impossible, ParseTimestampBadText,
                         ::testing::Values("2025-02-30T00:00:00Z", "2025-04-31T00:00:00Z", "1900-02-29T00:00:00Z",
                                           "2023-02-29T00:00:00Z", "2100-02-29T00:00:00Z", "2025-06-31T00:00:00Z",
                                           "2024-01-32T03:04:05", "2024-13-02T03:04:05", "2024-00-02T03:04:05",
                                           "2024-01-00T03:04:05", "2024-01-02T24:00:00", "2024-01-02T03:60:05",
                                           "2025-03-14T12:06:61Z", "2024-01-02T03:04:99"));

// Fields of another width, blanks, and fractions without digits or with too many.
INSTANTIATE_TEST_SUITE_P(Shape, ParseTimestampBadText,
                         ::testing::Values("99-03-14T12:06:00Z", "2025-3-14T1:6:0Z", "2025-03-14T12:6:00Z",
                                           "2025-03-14T12:06:0Z", "12024-01-02T03:04:05", "-001-01-01T00:00:00",
                                           "+2024-01-02T03:04:05", " 2024-01-02T03:04:05", "\n2024-01-02T03:04:05",
                                           "\t2024-01-02T03:04:05Z", "2024-01- 2T03:04:05", "2024-01-02T 3:04:05",
                                           "2024-01-02T03:04:05.", "2024-01-02T03:04:05.Z",
                                           "2024-01-02T03:04:05.+01:00", "2024-01-02T03:04:05.1234567890Z",
                                           "2024-01-02T03:04:05.999999999999999999999", "2024-01-02 03:04:05",
                                           "2024-01-02", "", "T", "2024-01-02T03:04", "2024-01-02t03:04:05",
                                           "2024/01/02T03:04:05", "20240102T030405", "now", "２０２４-01-02T03:04:05"));

// Nothing may follow the zone or the seconds, and a comma is not a decimal separator. The strings
// built with an explicit length of 21 keep the embedded NUL as part of the text; the const char*
// constructor would stop at it.
INSTANTIATE_TEST_SUITE_P(Trailing, ParseTimestampBadText,
                         ::testing::Values("2024-01-02T03:04:05 ", "2024-01-02T03:04:05\n", "2024-01-02T03:04:05Z ",
                                           "2024-01-02T03:04:05ZZ", "2024-01-02T03:04:05 UTC", "2024-01-02T03:04:05GMT",
                                           "2024-01-02T03:04:05.123 Z", "2024-01-02T03:04:05.123456789junk",
                                           "2024-01-02T03:04:05,5Z", "2024-01-02T03:04:056",
                                           std::string("2024-01-02T03:04:05\0Z", 21),
                                           std::string("2024-01-02T03:04:05Z\0", 21)));

// Offset hours and minutes need two digits each, with hours at most 23 and minutes at most 59. A
// seconds part, a mixed separator such as +02-00, a Z together with an offset, or a blank before
// or inside the offset is refused.
INSTANTIATE_TEST_SUITE_P(
    Offsets, ParseTimestampBadText,
    ::testing::Values("2024-01-02T03:04:05+", "2024-01-02T03:04:05-", "2024-01-02T03:04:05+2",
                      "2024-01-02T03:04:05+2:00", "2024-01-02T03:04:05+020", "2024-01-02T03:04:05+02:0",
                      "2024-01-02T03:04:05+02:", "2024-01-02T03:04:05+02:000", "2024-01-02T03:04:05+02:00:00",
                      "2024-01-02T03:04:05+02:00Z", "2024-01-02T03:04:05+24:00", "2024-01-02T03:04:05+99",
                      "2024-01-02T03:04:05+02:60", "2024-01-02T03:04:05-0960", "2024-01-02T03:04:05+02-00",
                      "2024-01-02T03:04:05+ 2:00", "2024-01-02T03:04:05Z+02:00", "2024-01-02T03:04:05 +02:00"));

// Field values of the full width are accepted exactly when the platform's calendar (timegm,
// then gmtime_r) keeps them as they are; a second of 60 is the next minute.
TEST(ParseTimestampText, AcceptsExactlyTheDatesThePlatformCalendarHas) {
    // A fixed seed makes the 50'000 generated texts the same on every run.
    std::mt19937 random(42);
    // Each range runs one step beyond the valid values on both sides. Month 0..13 becomes tm_mon
    // -1..12, with days up to 32, hours up to 25, minutes up to 61 and seconds up to 62, so both
    // invalid and valid fields occur.
    std::uniform_int_distribution<int> year(0, 9999), month(0, 13), day(0, 32), hour(0, 25), minute(0, 61),
        second(0, 62);
    int accepted = 0;
    for (int i = 0; i < 50'000; ++i) {
        std::tm fields{};
        fields.tm_year = year(random) - 1900;
        fields.tm_mon = month(random) - 1;
        // Two draws in three put the day in 28..31, where months differ in length.
        fields.tm_mday = i % 3 == 0 ? day(random) : 28 + day(random) % 4;  // month ends often
        fields.tm_hour = hour(random);
        fields.tm_min = minute(random);
        fields.tm_sec = second(random);
        char text[96];
        // %04d and %02d give every field its full width, so a text is refused only for its values,
        // never for its shape.
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", fields.tm_year + 1900, fields.tm_mon + 1,
                      fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);

        // A second of 60 is clamped to 59 before timegm, otherwise timegm would roll it into the
        // next minute and the minute comparison would wrongly call the time nonexistent. The leap
        // is added back afterwards.
        std::tm normalised = fields;
        normalised.tm_sec = std::min(fields.tm_sec, 59);
        // timegm normalises out-of-range fields in place, for example 30 February becoming 1
        // March, so any field that changed shows the date or time did not exist. The year needs no
        // comparison, because rolling into another year also changes the month or day.
        const std::time_t seconds = timegm(&normalised);
        const bool exists = normalised.tm_mon == fields.tm_mon && normalised.tm_mday == fields.tm_mday &&
                            normalised.tm_hour == fields.tm_hour && normalised.tm_min == fields.tm_min &&
                            fields.tm_mon >= 0 && fields.tm_sec <= 60;
        const std::optional<TimePoint> parsed = parseTimestampText(text);
        ASSERT_EQ(parsed.has_value(), exists) << text;
        if (exists) {
            ++accepted;
            // An accepted second of 60 names one second after the clamped :59.
            const std::int64_t leap = fields.tm_sec == 60 ? 1 : 0;
            ASSERT_EQ(toMicros(*parsed), (static_cast<std::int64_t>(seconds) + leap) * kSecond) << text;
        }
    }
    // At least 10'000 of the 50'000 draws are accepted, so the comparison is not passing by
    // refusing everything.
    EXPECT_GT(accepted, 10'000);  // both paths are well exercised
}

// ---- nanoseconds and milliseconds -------------------------------------------------------------

TEST(TimeFromNanos, DividesByAThousandTowardZero) {
    // The division truncates toward zero rather than flooring: -1500 ns gives -1 µs and -999 ns
    // gives 0.
    EXPECT_EQ(toMicros(timeFromNanos(std::int64_t{1'700'000'000'123'456'789})), 1'700'000'000'123'456);
    EXPECT_EQ(toMicros(timeFromNanos(std::int64_t{1999})), 1);
    EXPECT_EQ(toMicros(timeFromNanos(std::int64_t{-1500})), -1);
    EXPECT_EQ(toMicros(timeFromNanos(std::int64_t{-999})), 0);
    EXPECT_EQ(toMicros(timeFromNanos(std::int64_t{0})), 0);
    // The int64 extremes in nanoseconds map exactly onto the supported time limits, which are
    // therefore those extremes truncated to microseconds.
    EXPECT_EQ(timeFromNanos(kInt64Max), kLatestSupportedTime);
    EXPECT_EQ(timeFromNanos(kInt64Min), kEarliestSupportedTime);
}

TEST(TimeFromNanos, ReadsUnsignedCountsAboveTheSignedRangeExactly) {
    // 2^63 ns truncates to 9'223'372'036'854'775 µs. The maximum uint64 value,
    // 18'446'744'073'709'551'615, truncates to ...551 µs, with no wrap into negative values.
    EXPECT_EQ(toMicros(timeFromNanos(std::uint64_t{9'223'372'036'854'775'808u})), 9'223'372'036'854'775);
    EXPECT_EQ(toMicros(timeFromNanos(std::numeric_limits<std::uint64_t>::max())), 18'446'744'073'709'551);
}

// Floors to the millisecond at or before the instant, so negative counts move away from zero: -1
// gives -1000 and -1001 gives -2000.
TEST(FloorToMillis, TruncatesTowardTheEarlierMillisecond) {
    for (const auto& [in, out] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0},
                                                                                    {999, 0},
                                                                                    {1000, 1000},
                                                                                    {-1, -1000},
                                                                                    {-1000, -1000},
                                                                                    {-1001, -2000},
                                                                                    {kInt64Max, kInt64Max - 807}}) {
        // kInt64Max ends in ...775'807 and floors to ...775'000. kInt64Min ends in ...808, so its
        // floor would lie 192 µs below the type's minimum.
        EXPECT_EQ(toMicros(floorToMillis(micros(in))), out) << in;
    }
    EXPECT_EQ(toMicros(floorToMillis(micros(kInt64Min))), kInt64Min);  // nothing below it to fall to
}

// ---- relation names -----------------------------------------------------------------------

const std::vector<std::string> kNamesByValue = {"precedes",      "meets",  "overlaps",   "finished_by", "contains",
                                                "starts",        "equals", "started_by", "during",      "finishes",
                                                "overlapped_by", "met_by", "preceded_by"};

// The vector's index order must equal the enum's integer values. allenRelationNames must return
// the same names as a JSON array in that order.
TEST(AllenRelationNames, MapEverySnakeCaseNameToItsRelation) {
    for (std::size_t value = 0; value < kNamesByValue.size(); ++value) {
        const auto relation = allenRelationNamed(kNamesByValue[value]);
        ASSERT_TRUE(relation.has_value()) << kNamesByValue[value];
        EXPECT_EQ(static_cast<std::size_t>(*relation), value) << kNamesByValue[value];
    }
    EXPECT_EQ(allenRelationNames(), json(kNamesByValue));
}

TEST(AllenRelationNames, RefuseAnyOtherName) {
    // Matching is exact: it is case-sensitive, trims nothing, and has no spaced or camel-case
    // alternatives.
    for (const std::string name : {"Precedes", "PRECEDES", "", "met by", "metby", "precedes ", "FinishedBy"}) {
        EXPECT_FALSE(allenRelationNamed(name).has_value()) << name;
    }
}

TEST(AllenRelationNames, ListAlphabeticallyForMessages) {
    // The list is sorted by byte order, so "finished_by" comes before "finishes" ('d' < 's'),
    // "meets" before "met_by" ('e' < 't'), and "overlapped_by" before "overlaps".
    EXPECT_EQ(allenRelationNameList(),
              "contains, during, equals, finished_by, finishes, meets, met_by, overlapped_by, overlaps, "
              "preceded_by, precedes, started_by, starts");
}

// ---- eventToJson ------------------------------------------------------------------------

TemporalEvent sampleEvent() {
    // Each member is chosen to exercise the encoding. valid_from has 700 µs beyond its
    // millisecond, valid_to is before the epoch, recorded_at is at the int64 limit, causal_links
    // holds an unsorted duplicate, and branch and confidence differ from their defaults.
    TemporalEvent event;
    event.id = "door-opened";
    event.valid_from = micros(1'709'294'400'250'700);
    event.valid_to = micros(-1);
    event.recorded_at = micros(kInt64Max);
    event.type = "perception";
    event.data = {{"where", "hall"}, {"by", "cat"}};
    event.causal_links = {"b", "a", "b"};
    event.branch_id = "guess";
    event.confidence = 0.25;
    return event;
}

TEST(EventToJson, WritesAllTwelveMembersInKeyOrder) {
    const json j = eventToJson(sampleEvent());
    // dump writes object keys sorted, both at the top level and inside data. The ns companions
    // keep full precision (…250'700'000) where the text stops at .250. recorded_at_ns is the
    // saturated kInt64Max, and causal_links keeps its order and duplicate.
    EXPECT_EQ(j.dump(),
              R"({"branch_id":"guess","causal_links":["b","a","b"],"confidence":0.25,)"
              R"("data":{"by":"cat","where":"hall"},"id":"door-opened",)"
              R"("recorded_at":"294247-01-10T04:00:54.775Z","recorded_at_ns":9223372036854775807,)"
              R"("type":"perception","valid_from":"2024-03-01T12:00:00.250Z",)"
              R"("valid_from_ns":1709294400250700000,"valid_to":"1969-12-31T23:59:59.999Z","valid_to_ns":-1000})");
}

TEST(EventToJson, WritesEmptyMembersAndAFloatingConfidence) {
    // A default-constructed event still writes all twelve members, so readers never have to test
    // for absent keys.
    const json j = eventToJson(TemporalEvent{});
    EXPECT_EQ(j.size(), 12u);
    EXPECT_EQ(j.at("type"), "");
    EXPECT_TRUE(j.at("data").is_object() && j.at("data").empty());
    EXPECT_TRUE(j.at("causal_links").is_array() && j.at("causal_links").empty());
    EXPECT_EQ(j.at("branch_id"), "main");
    // Confidence is encoded as a floating number even when its value is a whole 1.0, while the _ns
    // members are encoded as integers.
    EXPECT_TRUE(j.at("confidence").is_number_float());
    EXPECT_EQ(j.at("confidence").get<double>(), 1.0);
    EXPECT_EQ(j.at("valid_from"), "1970-01-01T00:00:00.000Z");
    EXPECT_TRUE(j.at("valid_from_ns").is_number_integer());
    EXPECT_EQ(j.at("valid_from_ns"), 0);
}

// ---- the dispatcher and times the tools cannot store ---------------------------------------

class DispatcherOutsideTheRange : public ::testing::Test {
protected:
    // Members are built in declaration order, and engine and tools take core (and engine) by
    // reference, so core must stay declared first.
    TemporalCore core;
    TemporalEngine engine{core};
    LLMToolAdapter tools{core, engine};

    // Stores through the C++ API, which keeps accepting any time.
    void storeAt(const std::string& id, TimePoint valid_from, TimePoint valid_to, TimePoint recorded_at) {
        // Fields not set here keep their TemporalEvent defaults, and no range check is applied on
        // this path.
        TemporalEvent event;
        event.id = id;
        event.valid_from = valid_from;
        event.valid_to = valid_to;
        event.recorded_at = recorded_at;
        core.addEvent(event);
    }

    // Returns the adapter's envelope as the tests read it: "ok" plus either "result" or "error".
    json call(const std::string& tool, const json& args) { return tools.handleToolCall(tool, args); }
};

// Both instants lie outside the years that int64 nanoseconds can hold, so their text is exact
// while their _ns companions saturate.
constexpr std::int64_t kYear1600 = -11'676'096'000'000'000;
constexpr std::int64_t kYear2300 = 10'413'792'000'000'000;

TEST_F(DispatcherOutsideTheRange, WritesExactTextAndSaturatedCompanions) {
    storeAt("e", micros(kYear1600), micros(kYear2300), micros(0));
    // get_event formats the stored times without refusing them.
    const json event = call("get_event", {{"id", "e"}}).at("result");
    EXPECT_EQ(event.at("valid_from"), "1600-01-01T00:00:00.000Z");
    EXPECT_EQ(event.at("valid_from_ns"), kInt64Min);
    EXPECT_EQ(event.at("valid_to"), "2300-01-01T00:00:00.000Z");
    EXPECT_EQ(event.at("valid_to_ns"), kInt64Max);
}

// The returned event carries valid_from_ns saturated at kInt64Min, which names a different instant
// from its text, so add_event refuses the mismatch.
TEST_F(DispatcherOutsideTheRange, RefusesSuchAnEventWhenItIsSentBack) {
    storeAt("e", micros(kYear1600), micros(0), micros(0));
    const json event = call("get_event", {{"id", "e"}}).at("result");
    EXPECT_EQ(call("add_event", event), json({{"ok", false},
                                              {"error",
                                               "add_event: valid_from and valid_from_ns disagree; change or drop "
                                               "valid_from_ns together with valid_from"}}));
    // Without the companion, the text parses to 1600 exactly and is refused by the range check
    // instead.
    json text_only = event;
    text_only.erase("valid_from_ns");
    EXPECT_EQ(call("add_event", text_only).at("error"),
              "add_event: valid_from is outside the supported range " + std::string(kSupportedTimeRangeText));
    // Neither refused call adds anything, so only the event stored directly remains.
    EXPECT_EQ(core.getAllEvents().size(), 1u);
}

TEST_F(DispatcherOutsideTheRange, NowSaturatesItsNanosecondsOnceTheClockIsPast2262) {
    // Storing an event recorded in 2300 moves the reading that now reports to that instant, as the
    // expected iso text shows. Its ns saturates, and now accepts null arguments.
    storeAt("far", micros(0), micros(0), micros(kYear2300));
    const json reading = {{"iso", "2300-01-01T00:00:00.000Z"}, {"ns", kInt64Max}};
    EXPECT_EQ(call("now", nullptr), json({{"ok", true}, {"result", reading}}));
}

TEST_F(DispatcherOutsideTheRange, PromotionPastTheRangeIsRefusedAndChangesNothing) {
    // A projection on branch P recorded in 2300 makes a promotion time past the range.
    TemporalEvent guess;
    guess.id = "p";
    guess.branch_id = "P";
    guess.recorded_at = micros(kYear2300);
    core.addProjection(guess);
    // The preview of the promotion time is captured first, so the check after the refusal can show
    // the clock was not advanced.
    const TimePoint clock = TemporalCoreTestAccess{core}.previewPromoteTime();
    EXPECT_EQ(call("promote_branch", {{"branch", "P"}}).at("error"),
              "promote_branch: the promotion time would fall outside the supported range " +
                  std::string(kSupportedTimeRangeText));
    // The event count stays at one, so nothing was committed.
    EXPECT_EQ(core.getAllEvents().size(), 1u);
    EXPECT_EQ(TemporalCoreTestAccess{core}.previewPromoteTime(), clock);
}

// JSON keeps integers above the signed range unsigned; only C++ callers can send them.
TEST_F(DispatcherOutsideTheRange, UnsignedNanosecondsPastTheRangeAreNoStoredTime) {
    // 2^63 ns truncates to the last microsecond of the range; the next whole microsecond is past it.
    const json last = std::uint64_t{9'223'372'036'854'775'808u};
    // beyond is 2^63 + 192 ns, which truncates to 9'223'372'036'854'776 µs, one microsecond past
    // kLatestSupportedTime.
    const json beyond = std::uint64_t{9'223'372'036'854'776'000u};
    // The value is above int64 max, so the json holds it as unsigned, which is the path under
    // test.
    ASSERT_TRUE(beyond.is_number_unsigned());
    const std::string outside = " is outside the supported range " + std::string(kSupportedTimeRangeText);
    EXPECT_EQ(call("add_event", {{"id", "e"}, {"valid_from", 0}, {"valid_to", beyond}}).at("error"),
              "add_event: valid_to" + outside);
    // The text names the same millisecond as beyond, .854, so only the range is at issue.
    EXPECT_EQ(
        call("add_event",
             {{"id", "e"}, {"valid_from", "2262-04-11T23:47:16.854Z"}, {"valid_from_ns", beyond}, {"valid_to", 0}})
            .at("error"),
        "add_event: valid_from" + outside);
    EXPECT_TRUE(core.getAllEvents().empty());
    // 2^63 ns lands exactly on the last supported microsecond and is stored.
    EXPECT_EQ(call("add_event", {{"id", "e"}, {"valid_from", 0}, {"valid_to", last}, {"recorded_at", 0}}).at("ok"),
              true);
    EXPECT_EQ(core.getAllEvents().at(0).valid_to, kLatestSupportedTime);
    // As a query bound it still names its instant.
    EXPECT_EQ(call("query_range", {{"start", 0}, {"end", beyond}, {"as_of", beyond}}).at("result").size(), 1u);
    EXPECT_EQ(
        call("get_event", {{"id", "e"}, {"as_of", std::numeric_limits<std::uint64_t>::max()}}).at("result").at("id"),
        "e");
}

TEST_F(DispatcherOutsideTheRange, ArgumentsBuiltInCppMeetTheSameRules) {
    // A non-object argument value and a json::binary value, which parsed JSON text never produces,
    // get the same type errors that Python callers see. Each error names the tool and the
    // argument.
    EXPECT_EQ(call("get_event", json::array()).at("error"), "get_event: arguments must be an object");
    EXPECT_EQ(call("get_event", {{"id", json::binary({1, 2})}}).at("error"),
              "get_event: argument 'id' must be a string");
    EXPECT_EQ(call("add_event", {{"id", "e"}, {"valid_from", json::binary({0})}, {"valid_to", 0}}).at("error"),
              "add_event: argument 'valid_from' must be an ISO-8601 timestamp or integer nanoseconds");
    EXPECT_EQ(call("explain", {{"id", "e"}, {"require_completed_before", json::array()}}).at("error"),
              "explain: argument 'require_completed_before' must be a boolean");
}

// ---- the two catalogues -------------------------------------------------------------------

TEST(ToolCatalogue, IsNamedAndFoundByItsName) {
    // Each catalogue's name must look it back up.
    for (const ToolCatalogue catalogue : {ToolCatalogue::Specified, ToolCatalogue::Extended}) {
        EXPECT_EQ(findToolCatalogue(toolCatalogueName(catalogue)), catalogue);
    }
    EXPECT_EQ(toolCatalogueName(ToolCatalogue::Specified), "specified");
    EXPECT_EQ(toolCatalogueName(ToolCatalogue::Extended), "extended");
    // Lookup is case-sensitive, and an empty name finds nothing.
    EXPECT_EQ(findToolCatalogue("Extended"), std::nullopt);
    EXPECT_EQ(findToolCatalogue(""), std::nullopt);
}

TEST(ToolCatalogue, AnAdapterRunsTheSpecifiedOneUnlessToldOtherwise) {
    TemporalCore core;
    TemporalEngine engine(core);
    // Omitting the catalogue argument selects Specified.
    const LLMToolAdapter plain(core, engine);
    const LLMToolAdapter extended(core, engine, ToolCatalogue::Extended);
    EXPECT_EQ(plain.catalogue(), ToolCatalogue::Specified);
    EXPECT_EQ(extended.catalogue(), ToolCatalogue::Extended);
    EXPECT_EQ(plain.getToolSchemas(), toolSchemasOf(toolTable(), ToolCatalogue::Specified));
    EXPECT_EQ(extended.getToolSchemas(), toolSchemasOf(toolTable(), ToolCatalogue::Extended));
    // list_tools returns the same schemas that getToolSchemas gives for the adapter's catalogue.
    EXPECT_EQ(plain.handleToolCall("list_tools", json::object()).at("result"), plain.getToolSchemas());
    EXPECT_EQ(extended.handleToolCall("list_tools", json::object()).at("result"), extended.getToolSchemas());
}

TEST(ToolCatalogue, EveryEntryAcceptsExactlyItsSchemasProperties) {
    // The comparison uses the full input_schema and the whole accepted list, extended arguments
    // included. Object items iterate in sorted key order, so sorting accepted makes the two
    // vectors comparable.
    for (const ToolEntry& tool : toolTable()) {
        const json schema = tool.input_schema();
        std::vector<std::string> properties;
        for (const auto& [name, _] : schema.at("properties").items()) properties.push_back(name);
        std::vector<std::string> accepted(tool.accepted.begin(), tool.accepted.end());
        std::sort(accepted.begin(), accepted.end());
        EXPECT_EQ(accepted, properties) << tool.name;
    }
}

TEST(ToolCatalogue, ListsEveryFactOfEveryTool) {
    const json specified = toolCatalogue();
    // The Specified catalogue holds exactly the entries marked in it, and Extended holds every
    // entry.
    const auto in_specified = std::count_if(toolTable().begin(), toolTable().end(),
                                            [](const ToolEntry& entry) { return entry.in(ToolCatalogue::Specified); });
    ASSERT_EQ(specified.size(), static_cast<std::size_t>(in_specified));
    ASSERT_EQ(toolCatalogue(ToolCatalogue::Extended).size(), toolTable().size());
    for (const json& tool : specified) {
        // Each catalogue record has eight members. A tool that does not change the store must also
        // be idempotent and must not commit.
        EXPECT_EQ(tool.size(), 8U) << tool;
        if (!tool.at("changes_store").get<bool>()) {
            EXPECT_TRUE(tool.at("idempotent").get<bool>()) << tool.at("name");
            EXPECT_FALSE(tool.at("commits").get<bool>()) << tool.at("name");
        }
    }
    // The first entry of the table is now, and it does not commit.
    EXPECT_EQ(specified.front().at("name"), "now");
    EXPECT_FALSE(specified.front().at("commits").get<bool>());
}

// Ignores context and arguments, since these tests only inspect catalogue output.
json echoTool(const ToolContext&, const ArgumentReader&) { return "echo"; }

// Two properties, both required, so the Specified view can be seen removing one from properties
// and from required alike.
json twoArgumentSchema() {
    return json{{"type", "object"},
                {"properties", {{"id", {{"type", "string"}}}, {"depth", {{"type", "integer"}}}}},
                {"required", {"id", "depth"}},
                {"additionalProperties", false}};
}

// A table with one tool in both catalogues, one argument of it and one tool added later.
constexpr std::array<std::string_view, 2> kLookArgs{"id", "depth"};
// depth is named as an argument of look that belongs only to the Extended catalogue.
constexpr std::array<std::string_view, 1> kLaterArgs{"depth"};
// Designated initializers must follow ToolEntry's member order. look sits in both catalogues with
// depth extended-only, and later sits only in Extended.
constexpr std::array<ToolEntry, 2> kLaterTable{{
    {.name = "look",
     .title = "Look",
     .description = "Looks.",
     .input_schema = twoArgumentSchema,
     .effect = ToolEffect::Reads,
     .destructive = false,
     .idempotent = true,
     .membership = ToolMembership::Both,
     .handler = echoTool,
     .writer = nullptr,
     .accepted = kLookArgs,
     .extended_arguments = kLaterArgs,
     .kind = NameKind::Argument},
    {.name = "later",
     .title = "Later",
     .description = "Comes later.",
     .input_schema = twoArgumentSchema,
     .effect = ToolEffect::Changes,
     .destructive = false,
     .idempotent = false,
     .membership = ToolMembership::ExtendedOnly,
     .handler = echoTool,
     .writer = nullptr,
     .accepted = kLookArgs,
     .extended_arguments = {},
     .kind = NameKind::Argument},
}};

TEST(LaterAdditions, TheSpecifiedCatalogueLeavesThemOut) {
    // The Specified view keeps only look and strips depth from its properties and its required
    // list.
    const json specified = catalogueOf(kLaterTable, ToolCatalogue::Specified);
    ASSERT_EQ(specified.size(), 1U);
    EXPECT_EQ(specified[0].at("input_schema").at("properties").size(), 1U);
    EXPECT_EQ(specified[0].at("input_schema").at("required"), json{"id"});
    // later is unknown there, and the message lists only the tools available in that catalogue.
    EXPECT_EQ(findTool(kLaterTable, "later", ToolCatalogue::Specified), nullptr);
    EXPECT_EQ(unknownToolMessage(kLaterTable, "later", ToolCatalogue::Specified),
              "unknown tool: later (available: look)");
    // acceptedArguments applies the same filter as the schema, leaving only id.
    EXPECT_EQ(acceptedArguments(kLaterTable[0], ToolCatalogue::Specified), std::vector<std::string_view>{"id"});
}

TEST(LaterAdditions, TheExtendedCatalogueHoldsThem) {
    const json extended = catalogueOf(kLaterTable, ToolCatalogue::Extended);
    ASSERT_EQ(extended.size(), 2U);
    // In Extended, look's schema is returned unfiltered.
    EXPECT_EQ(extended[0].at("input_schema"), twoArgumentSchema());
    EXPECT_EQ(extended[1].at("name"), "later");
    // later's Changes effect is reported as commits true.
    EXPECT_TRUE(extended[1].at("commits").get<bool>());
    // findTool returns a pointer into the table itself, not a copy.
    EXPECT_EQ(findTool(kLaterTable, "later", ToolCatalogue::Extended), &kLaterTable[1]);
    EXPECT_EQ(acceptedArguments(kLaterTable[0], ToolCatalogue::Extended),
              (std::vector<std::string_view>{"id", "depth"}));
    // toolSchemasOf records carry only name, description and input_schema; the title is not
    // included.
    EXPECT_EQ(toolSchemasOf(kLaterTable, ToolCatalogue::Extended)[1],
              (json{{"name", "later"}, {"description", "Comes later."}, {"input_schema", twoArgumentSchema()}}));
}

}  // namespace
}  // namespace orvelin::detail
