#include "tools/json_codec.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace orvelin::detail {

namespace {

using nlohmann::json;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

struct CivilDate {
    std::int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};

// Floor division, so that instants before the epoch fall into the earlier second or day.
constexpr std::pair<std::int64_t, std::int64_t> floorDivMod(std::int64_t value, std::int64_t divisor) {
    std::int64_t quotient = value / divisor;
    std::int64_t remainder = value % divisor;
    if (remainder < 0) {
        --quotient;
        remainder += divisor;
    }
    return {quotient, remainder};
}

// Proleptic Gregorian date of a day count since 1970-01-01 (the calendar gmtime_r uses).
constexpr CivilDate civilFromDays(std::int64_t days) {
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const std::int64_t day_of_era = days - era * 146'097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 = March
    const int day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Day count since 1970-01-01 of a date. Linear in the day, so a day past the end of its
// month rolls into the next one, as timegm normalises it.
constexpr std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146'097 + day_of_era - 719'468;
}

// ---- writing --------------------------------------------------------------------------

char* putDigits(char* out, std::int64_t value, int width) {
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
    std::uint64_t magnitude = year < 0 ? 0 - static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year);
    if (year < 0) {
        *out++ = '-';
    }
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

bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A text cursor with the field rules of strptime: a numeric field may be preceded by white
// space, takes at least one and at most `width` digits, and stops early once another digit
// would take it past `max`.
class TextReader {
public:
    explicit TextReader(std::string_view text) : text_(text) {}

    bool field(int min, int max, int width, int& out) {
        while (pos_ < text_.size() && isCSpace(text_[pos_])) {
            ++pos_;
        }
        if (atEnd() || !isAsciiDigit(peek())) {
            return false;
        }
        int value = 0;
        do {
            value = value * 10 + (text_[pos_++] - '0');
        } while (--width > 0 && value * 10 <= max && !atEnd() && isAsciiDigit(peek()));
        out = value;
        return value >= min && value <= max;
    }

    bool literal(char c) {
        if (atEnd() || peek() != c) {
            return false;
        }
        ++pos_;
        return true;
    }

    // Exactly `count` ASCII digits as a number in [0, max].
    bool fixedDigits(int count, int max, int& out) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (atEnd() || !isAsciiDigit(peek())) {
                return false;
            }
            value = value * 10 + (text_[pos_++] - '0');
        }
        out = value;
        return value <= max;
    }

    // Milliseconds of a fraction: every digit is consumed, the first three count.
    int fractionMillis() {
        int millis = 0;
        int used = 0;
        while (!atEnd() && isAsciiDigit(peek())) {
            if (used < 3) {
                millis = millis * 10 + (peek() - '0');
                ++used;
            }
            ++pos_;
        }
        for (; used < 3; ++used) {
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

// "%Y-%m-%dT%H:%M:%S" read as UTC into whole seconds since the epoch.
std::optional<std::int64_t> readDateTime(TextReader& reader) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const bool ok = reader.field(0, 9999, 4, year) && reader.literal('-') &&
                    reader.field(1, 12, 2, month) && reader.literal('-') &&
                    reader.field(1, 31, 2, day) && reader.literal('T') &&
                    reader.field(0, 23, 2, hour) && reader.literal(':') &&
                    reader.field(0, 59, 2, minute) && reader.literal(':') &&
                    reader.field(0, 61, 2, second);
    if (!ok) {
        return std::nullopt;
    }
    return daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

// What may follow the seconds and the fraction: nothing, "Z"/"z", or an offset "+HH:MM",
// "+HHMM" or "+HH" (or with '-'). Returns the offset east of UTC in seconds.
std::optional<std::int64_t> readZone(TextReader& reader) {
    if (reader.atEnd()) {
        return 0;
    }
    if (reader.literal('Z') || reader.literal('z')) {
        return reader.atEnd() ? std::optional<std::int64_t>(0) : std::nullopt;
    }
    int sign = 0;
    if (reader.literal('+')) {
        sign = 1;
    } else if (reader.literal('-')) {
        sign = -1;
    } else {
        return std::nullopt;
    }
    int hours = 0;
    int minutes = 0;
    if (!reader.fixedDigits(2, 23, hours)) {
        return std::nullopt;
    }
    if (!reader.atEnd()) {
        reader.literal(':');
        if (!reader.fixedDigits(2, 59, minutes) || !reader.atEnd()) {
            return std::nullopt;
        }
    }
    return sign * (hours * 3600 + minutes * 60);
}

TimePoint parseIsoText(const std::string& text) {
    const auto fail = [&text]() { return std::runtime_error("bad ISO timestamp: " + text); };
    TextReader reader(text);
    const std::optional<std::int64_t> local_seconds = readDateTime(reader);
    if (!local_seconds) {
        throw fail();
    }
    const int millis = reader.literal('.') ? reader.fractionMillis() : 0;
    const std::optional<std::int64_t> offset = readZone(reader);
    if (!offset) {
        throw fail();
    }
    return timePointFromMicros((*local_seconds - *offset) * kMicrosPerSecond + millis * std::int64_t{1000});
}

// Nanoseconds to microseconds, truncating toward zero. Every unsigned 64-bit count fits
// once divided, so values above the signed range convert exactly.
TimePoint fromNanos(const json& value) {
    if (value.is_number_unsigned()) {
        return timePointFromMicros(static_cast<std::int64_t>(value.get<std::uint64_t>() / 1000));
    }
    return timePointFromMicros(value.get<std::int64_t>() / 1000);
}

std::vector<std::string> readLinks(const json& links) {
    std::vector<std::string> result;
    for (const json& link : links) {  // null yields nothing, a scalar yields itself
        result.push_back(link.get<std::string>());
    }
    return result;
}

std::map<std::string, std::string> readData(const json& data) {
    std::map<std::string, std::string> result;
    if (!data.is_object()) {
        return result;
    }
    for (const auto& [key, value] : data.items()) {
        result.emplace(key, value.get<std::string>());
    }
    return result;
}

TimePoint wallClockNow() {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

constexpr std::array<std::pair<std::string_view, AllenRelation>, 13> kRelationNames{{
    {"precedes", AllenRelation::Precedes},
    {"meets", AllenRelation::Meets},
    {"overlaps", AllenRelation::Overlaps},
    {"finished_by", AllenRelation::FinishedBy},
    {"contains", AllenRelation::Contains},
    {"starts", AllenRelation::Starts},
    {"equals", AllenRelation::Equals},
    {"started_by", AllenRelation::StartedBy},
    {"during", AllenRelation::During},
    {"finishes", AllenRelation::Finishes},
    {"overlapped_by", AllenRelation::OverlappedBy},
    {"met_by", AllenRelation::MetBy},
    {"preceded_by", AllenRelation::PrecededBy},
}};

}  // namespace

json eventToJson(const TemporalEvent& event) {
    json data = json::object();
    for (const auto& [key, value] : event.data) {
        data.emplace(key, value);
    }
    return json{
        {"id", event.id},
        {"valid_from", formatTimestamp(event.valid_from)},
        {"valid_from_ns", timestampNanos(event.valid_from)},
        {"valid_to", formatTimestamp(event.valid_to)},
        {"valid_to_ns", timestampNanos(event.valid_to)},
        {"recorded_at", formatTimestamp(event.recorded_at)},
        {"recorded_at_ns", timestampNanos(event.recorded_at)},
        {"type", event.type},
        {"data", std::move(data)},
        {"causal_links", event.causal_links},
        {"branch_id", event.branch_id},
        {"confidence", event.confidence},
    };
}

TemporalEvent eventFromJson(const json& j) {
    TemporalEvent event;
    event.id = j.at("id").get<std::string>();
    event.valid_from = parseTimestamp(j.at("valid_from"));
    event.valid_to = parseTimestamp(j.at("valid_to"));
    const auto recorded_at = j.find("recorded_at");
    event.recorded_at = recorded_at != j.end() ? parseTimestamp(*recorded_at) : wallClockNow();
    if (const auto type = j.find("type"); type != j.end()) {
        event.type = type->get<std::string>();
    }
    if (const auto data = j.find("data"); data != j.end()) {
        event.data = readData(*data);
    }
    if (const auto links = j.find("causal_links"); links != j.end()) {
        event.causal_links = readLinks(*links);
    }
    if (const auto branch = j.find("branch_id"); branch != j.end()) {
        event.branch_id = branch->get<std::string>();
    }
    if (const auto confidence = j.find("confidence"); confidence != j.end()) {
        event.confidence = confidence->get<double>();
    }
    return event;
}

std::string formatTimestamp(TimePoint t) {
    const auto [seconds, micros] = floorDivMod(toMicros(t), kMicrosPerSecond);
    const auto [days, second_of_day] = floorDivMod(seconds, kSecondsPerDay);
    const CivilDate date = civilFromDays(days);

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
    out = putDigits(out, micros / 1000, 3);
    *out++ = 'Z';
    return std::string(buffer, out);
}

std::int64_t timestampNanos(TimePoint t) noexcept {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const std::int64_t micros = toMicros(t);
    if (micros > kMax / 1000) {
        return kMax;
    }
    if (micros < kMin / 1000) {
        return kMin;
    }
    return micros * 1000;
}

TimePoint parseTimestamp(const json& value) {
    if (value.is_string()) {
        return parseIsoText(value.get_ref<const std::string&>());
    }
    if (value.is_number_integer()) {
        return fromNanos(value);
    }
    throw std::runtime_error("timestamp must be ISO string or int64 nanoseconds");
}

AllenRelation parseAllenRelation(const std::string& name) {
    for (const auto& [relation_name, relation] : kRelationNames) {
        if (relation_name == name) {
            return relation;
        }
    }
    throw std::runtime_error("unknown Allen relation: " + name);
}

}  // namespace orvelin::detail
