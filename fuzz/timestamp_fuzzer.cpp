// Fuzzes the timestamp codec: reading arbitrary text and integers, formatting arbitrary
// instants. Nothing may crash; every written time must read back to the same millisecond;
// an accepted text must have the one accepted shape and name a date that exists; text and
// nanosecond readings must agree with answers computed another way (the C library's
// calendar, a regular expression, 128-bit arithmetic).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <regex>
#include <string>

#include "tools/timestamp_text.hpp"

namespace {

using orvelin::TimePoint;
using orvelin::timePointFromMicros;
using orvelin::toMicros;
namespace codec = orvelin::detail;

[[noreturn]] void failure(const std::string& what) {
    std::fprintf(stderr, "timestamp fuzzer: %s\n", what.c_str());
    std::abort();
}

// Reads the input front to back; past its end every read yields zeros.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint64_t u64() {
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = value << 8U | byte();
        return value;
    }
    std::string rest() {
        std::string text(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_);
        pos_ = size_;
        return text;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    return (value % divisor < 0) ? quotient - 1 : quotient;
}

// The one accepted shape, written independently of the reader.
bool hasTheAcceptedShape(const std::string& text) {
    static const std::regex shape(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|z|[+-]([01]\d|2[0-3])(:?[0-5]\d)?)?)",
        std::regex::ECMAScript | std::regex::optimize);
    return std::regex_match(text, shape);
}

// True when the fields name a real date and time of day: the C library's calendar keeps them
// as they are (a second of 60 is allowed and means the next minute).
bool existsInTheCalendar(int year, int month, int day, int hour, int minute, int second) {
    std::tm broken{};
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    broken.tm_sec = second == 60 ? 59 : second;
    (void)timegm(&broken);
    return second <= 60 && broken.tm_year == year - 1900 && broken.tm_mon == month - 1 && broken.tm_mday == day &&
           broken.tm_hour == hour && broken.tm_min == minute;
}

// The text form as the C library's calendar writes it, for the years it covers.
std::optional<std::string> referenceText(TimePoint t) {
    const std::int64_t micros = toMicros(t);
    const std::int64_t seconds = floorDiv(micros, 1'000'000);
    const std::int64_t millis = (micros % 1'000'000 + 1'000'000) % 1'000'000 / 1000;
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm broken{};
    if (gmtime_r(&whole, &broken) == nullptr) return std::nullopt;
    const long long year = broken.tm_year + 1900LL;
    if (year < 0 || year > 9999) return std::nullopt;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02d.%03lldZ", year, broken.tm_mon + 1,
                  broken.tm_mday, broken.tm_hour, broken.tm_min, broken.tm_sec, static_cast<long long>(millis));
    return std::string(buffer);
}

// Formatting never crashes; within years 0..9999 it matches the C library and reads back
// to the instant truncated to the millisecond.
void checkFormat(TimePoint t) {
    const std::string text = codec::formatTimestamp(t);
    const std::int64_t micros = toMicros(t);
    const __int128 nanos = static_cast<__int128>(micros) * 1000;
    const std::int64_t saturated =
        nanos > std::numeric_limits<std::int64_t>::max()   ? std::numeric_limits<std::int64_t>::max()
        : nanos < std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::min()
                                                           : static_cast<std::int64_t>(nanos);
    if (codec::timestampNanos(t) != saturated) failure("nanosecond companion wrong for " + std::to_string(micros));

    const auto reference = referenceText(t);
    if (!reference) return;
    if (text != *reference) failure("formatted " + text + ", calendar says " + *reference);
    const auto back = codec::parseTimestampText(text);
    const std::int64_t expected = micros - (micros % 1000 + 1000) % 1000;
    if (!back || toMicros(*back) != expected) failure("formatted text does not read back: " + text);
}

// Integers are nanoseconds, truncated toward zero to microseconds.
void checkNanos(std::uint64_t bits, bool as_unsigned) {
    const TimePoint parsed =
        as_unsigned ? codec::timeFromNanos(bits) : codec::timeFromNanos(static_cast<std::int64_t>(bits));
    const std::int64_t expected =
        as_unsigned ? static_cast<std::int64_t>(bits / 1000) : static_cast<std::int64_t>(bits) / 1000;
    if (toMicros(parsed) != expected) failure("nanoseconds misread: " + std::to_string(bits));
    checkFormat(parsed);
}

// Arbitrary text: refused, or of the accepted shape, naming a real date, and an instant
// whose own text reads back to it.
void checkText(const std::string& text) {
    const auto parsed = codec::parseTimestampText(text);
    if (!parsed) return;
    if (!hasTheAcceptedShape(text)) failure("text of another shape accepted: " + text);
    const auto field = [&text](std::size_t at, std::size_t width) { return std::stoi(text.substr(at, width)); };
    if (!existsInTheCalendar(field(0, 4), field(5, 2), field(8, 2), field(11, 2), field(14, 2), field(17, 2))) {
        failure("a date or time that does not exist was accepted: " + text);
    }
    checkFormat(*parsed);
}

// Text built from fields of the full width, some of which do not exist, compared with
// timegm and the offset applied by hand.
void checkFields(Bytes& in) {
    const int year = static_cast<int>((in.byte() << 8U | in.byte()) % 10000);
    const int month = in.byte() % 14;
    const int day = in.byte() % 33;
    const int hour = in.byte() % 25;
    const int minute = in.byte() % 61;
    const int second = in.byte() % 63;
    const int digits = in.byte() % 12;  // 10 and 11 are too many
    const std::uint8_t zone = in.byte();
    const int offset_hours = in.byte() % 24;
    const int offset_minutes = in.byte() % 60;

    char text[96];
    int length =
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
    int millis = 0;
    const bool point = digits > 0 || in.byte() % 8 == 0;  // sometimes a point with no digit
    if (point) {
        text[length++] = '.';
        for (int i = 0; i < digits; ++i) {
            const int digit = in.byte() % 10;
            if (i < 3) millis += digit * (i == 0 ? 100 : i == 1 ? 10 : 1);
            text[length++] = static_cast<char>('0' + digit);
        }
    }
    int offset = 0;
    switch (zone % 6) {
        case 0: break;
        case 1: text[length++] = 'Z'; break;
        case 2: text[length++] = 'z'; break;
        default: {
            const bool east = zone & 0x80U;
            offset = (east ? 1 : -1) * (offset_hours * 3600 + offset_minutes * 60);
            const char* forms[] = {"%c%02d:%02d", "%c%02d%02d", "%c%02d"};
            length += std::snprintf(text + length, sizeof text - length, forms[zone % 6 - 3], east ? '+' : '-',
                                    offset_hours, offset_minutes);
            if (zone % 6 == 5) offset = (east ? 1 : -1) * offset_hours * 3600;
        }
    }
    const std::string input(text, static_cast<std::size_t>(length));
    const auto parsed = codec::parseTimestampText(input);
    const bool acceptable =
        existsInTheCalendar(year, month, day, hour, minute, second) && (!point || (digits >= 1 && digits <= 9));
    if (parsed.has_value() != acceptable) {
        failure(acceptable ? "well-formed text refused: " + input : "text accepted: " + input);
    }
    if (!parsed) return;
    std::tm broken{};
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    broken.tm_sec = second;  // timegm reads 60 as the next minute, as the reader does
    const std::int64_t seconds = static_cast<std::int64_t>(timegm(&broken)) - offset;
    if (toMicros(*parsed) != seconds * 1'000'000 + millis * 1000LL) failure("misread: " + input);
    checkText(input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Bytes in(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0: checkText(in.rest()); break;
        case 1: checkFormat(timePointFromMicros(static_cast<std::int64_t>(in.u64()))); break;
        case 2: checkNanos(in.u64(), false); break;
        case 3: checkNanos(in.u64(), true); break;
        default: checkFields(in); break;
    }
    return 0;
}
