// UTC text of an instant, built at compile time, so that messages naming fixed instants
// (the supported range) derive their text from the instants themselves.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace orvelin::detail {

// How much of an instant the text shows: "YYYY-MM-DD", or "YYYY-MM-DDTHH:MM:SS.ffffffZ".
enum class UtcPrecision { Day, Microsecond };

constexpr std::size_t utcTextSize(UtcPrecision precision) noexcept { return precision == UtcPrecision::Day ? 10 : 27; }

// "<first> to <last>" at one precision, as characters with a view onto them.
template <UtcPrecision P>
struct UtcRangeText {
    std::array<char, 2 * utcTextSize(P) + 4> chars{};
    // The text; valid as long as this object.
    constexpr std::string_view view() const noexcept { return {chars.data(), chars.size()}; }
};

namespace utc_text {

template <std::size_t N>
constexpr void putDigits(std::array<char, N>& out, std::size_t& at, long long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    at += static_cast<std::size_t>(width);
}

template <std::size_t N>
constexpr void putChar(std::array<char, N>& out, std::size_t& at, char c) {
    out[at++] = c;
}

// Writes `t` at `at`; four digits of year, so for the years 0 to 9999.
template <UtcPrecision P, std::size_t N>
constexpr void putInstant(std::array<char, N>& out, std::size_t& at,
                          std::chrono::sys_time<std::chrono::microseconds> t) {
    using namespace std::chrono;
    const sys_days day = floor<days>(t);
    const year_month_day date{day};
    putDigits(out, at, int(date.year()), 4);
    putChar(out, at, '-');
    putDigits(out, at, unsigned(date.month()), 2);
    putChar(out, at, '-');
    putDigits(out, at, unsigned(date.day()), 2);
    if constexpr (P == UtcPrecision::Microsecond) {
        const hh_mm_ss<microseconds> time{t - day};
        putChar(out, at, 'T');
        putDigits(out, at, time.hours().count(), 2);
        putChar(out, at, ':');
        putDigits(out, at, time.minutes().count(), 2);
        putChar(out, at, ':');
        putDigits(out, at, time.seconds().count(), 2);
        putChar(out, at, '.');
        putDigits(out, at, time.subseconds().count(), 6);
        putChar(out, at, 'Z');
    }
}

}  // namespace utc_text

// The text "<first> to <last>" of two instants at precision P.
template <UtcPrecision P>
constexpr UtcRangeText<P> utcRangeText(std::chrono::sys_time<std::chrono::microseconds> first,
                                       std::chrono::sys_time<std::chrono::microseconds> last) {
    UtcRangeText<P> text;
    std::size_t at = 0;
    utc_text::putInstant<P>(text.chars, at, first);
    for (const char c : std::string_view(" to ")) utc_text::putChar(text.chars, at, c);
    utc_text::putInstant<P>(text.chars, at, last);
    return text;
}

}  // namespace orvelin::detail
