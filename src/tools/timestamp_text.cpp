/*
 * Converts between instants and their two JSON forms, ISO-8601 text and signed nanosecond counts.
 * Writing splits the microsecond count with floor division into day, second of day and fraction,
 * turns the day count into a proleptic Gregorian date and writes fixed-width fields. Reading runs
 * a TextCursor over the text: readDateTime takes the date and time fields and checks that they
 * exist, an optional fraction gives milliseconds, and readZone takes the zone and returns its
 * offset, which is subtracted from the local seconds. A step that does not match ends the whole
 * parse with nothing.
 */
#include "tools/timestamp_text.hpp"

#include <cstddef>
#include <limits>
#include <utility>

namespace orvelin::detail {

namespace {

constexpr std::int64_t kMicrosPerMilli = 1000;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// Most fraction digits a text may carry; a longer fraction makes the parse fail.
constexpr int kMaxFractionDigits = 9;

struct CivilDate {
    std::int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};

// Floor division, so that instants before the epoch fall into the earlier second or day.
constexpr std::pair<std::int64_t, std::int64_t> floorDivMod(std::int64_t value, std::int64_t divisor) {
    std::int64_t quotient = value / divisor;
    std::int64_t remainder = value % divisor;
    // C++ division truncates toward zero, so the remainder can be negative; this moves it into
    // 0..divisor-1. Example: -1 µs by 1'000'000 gives -1 and 999'999 instead of 0 and -1.
    if (remainder < 0) {
        --quotient;
        remainder += divisor;
    }
    return {quotient, remainder};
}

// Proleptic Gregorian date of a day count since 1970-01-01 (the calendar gmtime_r uses).
constexpr CivilDate civilFromDays(std::int64_t days) {
    // Shifts the count to start at 0000-03-01, so years run March to February and the leap day
    // falls last; eras are 400-year cycles of 146'097 days. Trace for 0: days 719'468, era 4,
    // day_of_era 135'080, year_of_era 369, day_of_year 306, shifted_month 10, giving 1970-01-01.
    days += 719'468;
    // Subtracting 146'096 first makes the division round down for negative counts.
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const std::int64_t day_of_era = days - era * 146'097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 = March
    const int day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    // January and February belong to the March-based year before, hence the +1.
    return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Day count since 1970-01-01 of an existing proleptic Gregorian date.
constexpr std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    // The same March-based year as civilFromDays: January and February count in the year before.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146'097 + day_of_era - 719'468;
}

constexpr bool isLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

constexpr int daysInMonth(std::int64_t year, int month) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1..12, since it indexes the table directly.
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// ---- writing --------------------------------------------------------------------------

char* putDigits(char* out, std::int64_t value, int width) {
    // Writes exactly width digits, zero-padded, filling from the right end; value must not be
    // negative, and digits above width are not written.
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// Years 0..9999 get four digits so that every such text reads back; others are written in
// plain decimal, as strftime's "%Y" does.
char* putYear(char* out, std::int64_t year) {
    if (year >= 0 && year <= 9999) {
        return putDigits(out, year, 4);
    }
    // Negating in unsigned arithmetic keeps the lowest int64 year from overflowing.
    std::uint64_t magnitude = year < 0 ? 0 - static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year);
    if (year < 0) {
        *out++ = '-';
    }
    // Twenty places hold any 64-bit magnitude.
    char reversed[20];
    int count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (count > 0) {
        *out++ = reversed[--count];
    }
    return out;
}

// ---- reading --------------------------------------------------------------------------

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text that takes fixed-width fields and single characters.
class TextCursor {
public:
    explicit TextCursor(std::string_view text) : text_(text) {}

    // Exactly `count` ASCII digits as a number.
    bool digits(int count, int& out) {
        // On failure out is left untouched but the cursor stays past the digits already taken;
        // both callers then give up the whole parse.
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (atEnd() || !isAsciiDigit(peek())) {
                return false;
            }
            value = value * 10 + (text_[pos_++] - '0');
        }
        out = value;
        return true;
    }

    // Consumes the character only when it matches.
    bool literal(char c) {
        if (atEnd() || peek() != c) {
            return false;
        }
        ++pos_;
        return true;
    }

    // The milliseconds of 1 to 9 fraction digits; further digits than three are dropped.
    std::optional<std::int64_t> fractionMillis() {
        std::int64_t millis = 0;
        int count = 0;
        // ".5" gives 500, ".1239" gives 123, and ten digits give nothing; digits after the third
        // are consumed but ignored.
        while (!atEnd() && isAsciiDigit(peek())) {
            if (++count > kMaxFractionDigits) {
                return std::nullopt;
            }
            if (count <= 3) {
                millis = millis * 10 + (peek() - '0');
            }
            ++pos_;
        }
        // A "." with no digit after it is refused.
        if (count == 0) {
            return std::nullopt;
        }
        for (; count < 3; ++count) {
            millis *= 10;
        }
        return millis;
    }

    bool atEnd() const { return pos_ == text_.size(); }
    char peek() const { return text_[pos_]; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

struct DateTimeFields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

    bool exists() const {
        // month is checked before daysInMonth is called, so a month of 0 or 13 never indexes its
        // table; hour, minute and second need no lower bound because digits never yields a
        // negative value.
        return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month) && hour <= 23 && minute <= 59 &&
               second <= 60;
    }

    // Seconds since the epoch as UTC; a second of 60 lands on the next minute.
    std::int64_t epochSeconds() const {
        // For 2016-12-31T23:59:60 this gives the seconds of 2017-01-01T00:00:00.
        return daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    }
};

// "YYYY-MM-DDTHH:MM:SS" with every field at its full width.
std::optional<DateTimeFields> readDateTime(TextCursor& in) {
    DateTimeFields f;
    // && stops at the first field that does not match, leaving the rest unread.
    const bool shaped = in.digits(4, f.year) && in.literal('-') && in.digits(2, f.month) && in.literal('-') &&
                        in.digits(2, f.day) && in.literal('T') && in.digits(2, f.hour) && in.literal(':') &&
                        in.digits(2, f.minute) && in.literal(':') && in.digits(2, f.second);
    if (!shaped || !f.exists()) {
        return std::nullopt;
    }
    return f;
}

// What may follow the seconds and the fraction: nothing, "Z"/"z", or an offset "+HH:MM",
// "+HHMM" or "+HH" (or with '-'). Returns the offset east of UTC in seconds.
std::optional<std::int64_t> readZone(TextCursor& in) {
    if (in.atEnd()) {
        return 0;
    }
    if (in.literal('Z') || in.literal('z')) {
        // A "Z" must end the text.
        return in.atEnd() ? std::optional<std::int64_t>(0) : std::nullopt;
    }
    int sign = 0;
    if (in.literal('+')) {
        sign = 1;
    } else if (in.literal('-')) {
        sign = -1;
    } else {
        return std::nullopt;
    }
    int hours = 0;
    int minutes = 0;
    if (!in.digits(2, hours) || hours > 23) {
        return std::nullopt;
    }
    if (!in.atEnd()) {
        // The colon is optional, so "+05:30" and "+0530" both give 19'800 seconds; a lone "+05" at
        // the end gives 18'000.
        in.literal(':');
        if (!in.digits(2, minutes) || minutes > 59 || !in.atEnd()) {
            return std::nullopt;
        }
    }
    // Positive east of UTC: "+05:30" on 12:00 becomes 06:30 UTC once parseTimestampText subtracts
    // it.
    return sign * (hours * 3600 + minutes * 60);
}

}  // namespace

std::string formatTimestamp(TimePoint t) {
    // Floor division makes one microsecond before the epoch 1969-12-31T23:59:59.999Z rather than a
    // negative second.
    const auto [seconds, micros] = floorDivMod(toMicros(t), kMicrosPerSecond);
    const auto [days, second_of_day] = floorDivMod(seconds, kSecondsPerDay);
    const CivilDate date = civilFromDays(days);

    // Holds the longest year, twenty digits and a sign, plus the twenty fixed characters after it.
    char buffer[48];
    char* out = putYear(buffer, date.year);
    *out++ = '-';
    out = putDigits(out, date.month, 2);
    *out++ = '-';
    out = putDigits(out, date.day, 2);
    *out++ = 'T';
    out = putDigits(out, second_of_day / 3600, 2);
    *out++ = ':';
    out = putDigits(out, second_of_day / 60 % 60, 2);
    *out++ = ':';
    out = putDigits(out, second_of_day % 60, 2);
    *out++ = '.';
    // Microseconds are truncated to milliseconds, never rounded.
    out = putDigits(out, micros / kMicrosPerMilli, 3);
    *out++ = 'Z';
    return std::string(buffer, out);
}

std::int64_t timestampNanos(TimePoint t) noexcept {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const std::int64_t micros = toMicros(t);
    // Compared with the limits divided by 1000 so the multiplication below cannot overflow.
    if (micros > kMax / 1000) {
        return kMax;
    }
    if (micros < kMin / 1000) {
        return kMin;
    }
    return micros * 1000;
}

std::optional<TimePoint> parseTimestampText(std::string_view text) {
    TextCursor in(text);
    const std::optional<DateTimeFields> fields = readDateTime(in);
    if (!fields) {
        return std::nullopt;
    }
    std::int64_t millis = 0;
    if (in.literal('.')) {
        const std::optional<std::int64_t> fraction = in.fractionMillis();
        if (!fraction) {
            return std::nullopt;
        }
        millis = *fraction;
    }
    const std::optional<std::int64_t> offset = readZone(in);
    if (!offset) {
        return std::nullopt;
    }
    // Local seconds minus the zone offset give UTC; the fraction is added as whole milliseconds.
    return timePointFromMicros((fields->epochSeconds() - *offset) * kMicrosPerSecond + millis * kMicrosPerMilli);
}

// Division truncates toward zero: -1500 ns gives -1 µs.
TimePoint timeFromNanos(std::int64_t nanos) noexcept { return timePointFromMicros(nanos / 1000); }

// Every unsigned 64-bit count fits a signed one once divided.
TimePoint timeFromNanos(std::uint64_t nanos) noexcept {
    return timePointFromMicros(static_cast<std::int64_t>(nanos / 1000));
}

TimePoint floorToMillis(TimePoint t) noexcept {
    const std::int64_t micros = toMicros(t);
    // The microseconds past the last whole millisecond, 0..999 even before the epoch: -1500 gives
    // 500, so the result is -2000.
    const std::int64_t past_millisecond = floorDivMod(micros, kMicrosPerMilli).second;
    // The lowest few instants have no whole millisecond below them; they stay as they are.
    if (micros < std::numeric_limits<std::int64_t>::min() + past_millisecond) {
        return t;
    }
    return timePointFromMicros(micros - past_millisecond);
}

}  // namespace orvelin::detail
