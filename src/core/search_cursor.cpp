// Search cursors as text: nine hex fields and a check sum, joined by dots.
#include "core/search_cursor.hpp"

#include <array>
#include <bit>
#include <charconv>

namespace orvelin::detail {

namespace {

// decode checks this prefix before reading any field.
constexpr std::string_view kPrefix = "oc1.";
constexpr std::size_t kFields = 10;  // nine fields and the check sum

std::array<std::uint64_t, kFields - 1> fieldsOf(const SearchCursor& c) noexcept {
    // This order is the order of the fields in the text. The signed and double fields go in by bit
    // pattern, so they come back exactly.
    return {c.store,
            c.generation,
            c.question,
            c.versions,
            static_cast<std::uint64_t>(c.clock),
            c.total_length,
            std::bit_cast<std::uint64_t>(c.last_score),
            static_cast<std::uint64_t>(c.last_time),
            c.last_position};
}

std::uint64_t checkSum(const std::array<std::uint64_t, kFields - 1>& fields) noexcept {
    Fingerprint sum;
    // Uses the same FNV-1a hash as the question fingerprint.
    for (const std::uint64_t field : fields) sum.add(field);
    return sum.value();
}

}  // namespace

void Fingerprint::addByte(std::uint8_t byte) noexcept {
    // One FNV-1a step: XOR the byte in, then multiply by the 64-bit FNV prime.
    hash_ ^= byte;
    hash_ *= 0x100000001b3ULL;
}

void Fingerprint::add(std::uint64_t value) noexcept {
    // Bytes go in low first, so the sum does not depend on the machine's byte order.
    for (int i = 0; i < 8; ++i) addByte(static_cast<std::uint8_t>(value >> (8 * i)));
}

void Fingerprint::add(std::string_view text) noexcept {
    add(static_cast<std::uint64_t>(text.size()));
    for (const char c : text) addByte(static_cast<std::uint8_t>(c));
}

std::string SearchCursor::encode() const {
    const auto fields = fieldsOf(*this);
    std::string text(kPrefix);
    std::array<char, 16> digits{};
    auto put = [&](std::uint64_t value, bool dot) {
        // Lower-case hex without leading zeros, so 255 becomes "ff" and 0 becomes "0". A 64-bit
        // value needs at most 16 digits.
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16).ptr;
        text.append(digits.data(), end);
        if (dot) text.push_back('.');
    };
    for (const std::uint64_t field : fields) put(field, true);
    put(checkSum(fields), false);
    return text;
}

std::optional<SearchCursor> SearchCursor::decode(std::string_view text) {
    if (!text.starts_with(kPrefix)) return std::nullopt;
    text.remove_prefix(kPrefix.size());
    std::array<std::uint64_t, kFields> values{};
    for (std::size_t i = 0; i < kFields; ++i) {
        // The tenth field runs to the end of the text. A stray dot there makes from_chars stop
        // early, and the end check refuses the cursor.
        const std::size_t dot = i + 1 < kFields ? text.find('.') : text.size();
        if (dot == std::string_view::npos || dot == 0 || dot > 16) return std::nullopt;
        const auto [end, error] = std::from_chars(text.data(), text.data() + dot, values[i], 16);
        if (error != std::errc() || end != text.data() + dot) return std::nullopt;
        text.remove_prefix(i + 1 < kFields ? dot + 1 : dot);
    }
    SearchCursor c;
    c.store = values[0];
    c.generation = values[1];
    c.question = values[2];
    c.versions = values[3];
    c.clock = static_cast<std::int64_t>(values[4]);
    c.total_length = values[5];
    c.last_score = std::bit_cast<double>(values[6]);
    c.last_time = static_cast<std::int64_t>(values[7]);
    // last_position holds only 32 bits.
    if (values[8] > UINT32_MAX) return std::nullopt;
    c.last_position = static_cast<std::uint32_t>(values[8]);
    // The sum is recomputed from the decoded cursor. Every conversion round-trips, so any edited
    // field changes the sum.
    if (checkSum(fieldsOf(c)) != values[9]) return std::nullopt;
    return c;
}

}  // namespace orvelin::detail

#include <random>

namespace orvelin::detail {

// Two draws fill the high and low halves.
std::uint64_t newStoreToken() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace orvelin::detail
