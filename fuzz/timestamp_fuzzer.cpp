// Fuzzes the timestamp codec: parsing arbitrary text and integers, formatting arbitrary
// instants. Nothing may crash; a formatted time must parse back to the same millisecond;
// text and nanosecond readings must agree with answers computed another way (the C
// library's calendar, 128-bit arithmetic).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/json_codec.hpp"

namespace {

using nlohmann::json;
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

std::optional<TimePoint> tryParse(const json& value) {
    try {
        return codec::parseTimestamp(value);
    } catch (const std::runtime_error& e) {
        if (value.is_string()) {
            // what() is a C string: a NUL byte in the text ends the message there.
            const std::string expected = "bad ISO timestamp: " + value.get<std::string>();
            if (std::strcmp(e.what(), expected.c_str()) != 0) failure("unexpected parse error text: " + std::string(e.what()));
        }
        return std::nullopt;
    }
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
    const std::int64_t saturated = nanos > std::numeric_limits<std::int64_t>::max()   ? std::numeric_limits<std::int64_t>::max()
                                   : nanos < std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::min()
                                                                                       : static_cast<std::int64_t>(nanos);
    if (codec::timestampNanos(t) != saturated) failure("nanosecond companion wrong for " + std::to_string(micros));

    const auto reference = referenceText(t);
    if (!reference) return;
    if (text != *reference) failure("formatted " + text + ", calendar says " + *reference);
    const auto back = tryParse(json(text));
    const std::int64_t expected = micros - (micros % 1000 + 1000) % 1000;
    if (!back || toMicros(*back) != expected) failure("formatted text does not read back: " + text);
}

// Integers are nanoseconds, truncated toward zero to microseconds.
void checkNanos(std::uint64_t bits, bool as_unsigned) {
    const json value = as_unsigned ? json(bits) : json(static_cast<std::int64_t>(bits));
    const auto parsed = tryParse(value);
    if (!parsed) failure("an integer timestamp was refused");
    const std::int64_t expected = as_unsigned ? static_cast<std::int64_t>(bits / 1000)
                                              : static_cast<std::int64_t>(bits) / 1000;
    if (toMicros(*parsed) != expected) failure("nanoseconds misread: " + std::to_string(bits));
    checkFormat(*parsed);
}

// Arbitrary text: a clear error or an instant whose own text reads back to it.
void checkText(const std::string& text) {
    const auto parsed = tryParse(json(text));
    if (parsed) checkFormat(*parsed);
}

// Well-formed text built from fields, compared with timegm (which also normalises days
// past the end of a month) and the offset applied by hand.
void checkFields(Bytes& in) {
    const int year = static_cast<int>((in.byte() << 8U | in.byte()) % 10000);
    const int month = 1 + in.byte() % 12;
    const int day = 1 + in.byte() % 31;
    const int hour = in.byte() % 24;
    const int minute = in.byte() % 60;
    const int second = in.byte() % 62;
    const int digits = in.byte() % 8;
    const std::uint8_t zone = in.byte();
    const int offset_hours = in.byte() % 24;
    const int offset_minutes = in.byte() % 60;

    char text[96];
    int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
    int millis = 0;
    if (digits > 0) {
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
    std::tm broken{};
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    broken.tm_sec = second;
    const std::int64_t seconds = static_cast<std::int64_t>(timegm(&broken)) - offset;
    const std::string input(text, static_cast<std::size_t>(length));
    const auto parsed = tryParse(json(input));
    if (!parsed) failure("well-formed text refused: " + input);
    if (toMicros(*parsed) != seconds * 1'000'000 + millis * 1000LL) failure("misread: " + input);
    checkFormat(*parsed);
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
    // Any other JSON kind is refused with the one fixed text.
    if (size == 1) {
        for (const json& other : {json(nullptr), json(true), json(1.5), json::array(), json::object()}) {
            try {
                (void)codec::parseTimestamp(other);
                failure("a non-timestamp JSON value was accepted");
            } catch (const std::runtime_error& e) {
                if (std::string(e.what()) != "timestamp must be ISO string or int64 nanoseconds") failure(e.what());
            }
        }
    }
    return 0;
}
