// SearchCursor: what a search page hands to the next one, as opaque text.
//
// A cursor pins the question to the store as it was at the first page: the store's token
// and prune generation, the question's fingerprint, the number of versions appended and
// the clock then, and the term total behind the average length (so that scores do not
// drift). It also holds the last hit handed out, by its sort key and position. The text is
// hex fields with a check sum, so that an edited cursor is refused rather than misread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvelin::detail {

struct SearchCursor {
    std::uint64_t store = 0;          // the store's token
    std::uint64_t generation = 0;     // the store's prune count when the first page was made
    std::uint64_t question = 0;       // fingerprint of the question (everything but the limit)
    std::uint64_t versions = 0;       // versions appended when the first page was made
    std::int64_t clock = 0;           // the transaction clock then, microseconds
    std::uint64_t total_length = 0;   // the text index's term total then
    double last_score = 0.0;          // the last hit handed out: its score,
    std::int64_t last_time = 0;       // its time key (recorded_at or valid_from),
    std::uint32_t last_position = 0;  // and its position

    // The cursor as text.
    std::string encode() const;
    // The cursor in `text`, or nothing when the text is not one that encode() made.
    static std::optional<SearchCursor> decode(std::string_view text);
};

// FNV-1a, 64 bits: fingerprints of questions and the cursor's check sum.
class Fingerprint {
public:
    // Mixes in the bytes of `text`, preceded by its length so that fields cannot run together.
    void add(std::string_view text) noexcept;
    // Mixes in one number.
    void add(std::uint64_t value) noexcept;
    // The fingerprint so far.
    std::uint64_t value() const noexcept { return hash_; }

private:
    void addByte(std::uint8_t byte) noexcept;
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

}  // namespace orvelin::detail

namespace orvelin::detail {

// A token that tells one store's cursors from another's: random, drawn per store.
std::uint64_t newStoreToken();

}  // namespace orvelin::detail
