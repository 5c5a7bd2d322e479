/*
 * Implements ResultText's bounded buffer and the hand-written JSON of an event. Items go through
 * buffer() into text_ until the counted length passes the limit; settle then frees text_, and from
 * there each item lands in spill_, is counted and cleared. appendJsonString copies plain printable
 * ASCII as it is and leaves every other string to nlohmann, so the output matches dump() byte for
 * byte.
 */
#include "tools/result_text.hpp"

#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "tools/timestamp_text.hpp"

namespace orvelin::detail {

ResultText::ResultText(std::string_view prefix, std::optional<std::size_t> limit, const CancelToken* cancel)
    : text_(prefix), prefix_(prefix.size()), limit_(limit), cancel_(cancel) {}

void ResultText::checkCancelled() const {
    if (cancel_ != nullptr && cancel_->cancelled()) throw ToolCallCancelled{};
}

void ResultText::append(std::string_view text) {
    buffer().append(text);
    settle();
}

void ResultText::settle() {
    // Past the limit only the length grows: each item's bytes are added to counted_ and spill_ is
    // emptied, so memory stays at one item.
    if (over_) {
        counted_ += spill_.size();
        spill_.clear();
        return;
    }
    // The prefix is left out of the count: with a 20-byte prefix and limit 10, a text_ of 31 bytes
    // gives size 11 and trips the limit, while 30 bytes does not.
    const std::size_t size = text_.size() - prefix_;
    if (limit_ && size > *limit_) {
        over_ = true;
        counted_ = size;
        std::string().swap(text_);  // the text will never be returned: give its memory back now
    }
}

// Consumes the object; runToolText calls it only after checking tooLarge, since past the limit
// text_ has already been emptied.
std::string ResultText::finish(std::string_view suffix) && {
    text_.append(suffix);
    return std::move(text_);
}

namespace {

// Bytes that a JSON string carries as they are, and that need no UTF-8 check.
bool plainAscii(std::string_view text) noexcept {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Control bytes, DEL, non-ASCII bytes, the quote and the backslash all need escaping or
        // the UTF-8 check, so any of them sends the string to the library path.
        if (byte < 0x20 || byte > 0x7e || byte == '"' || byte == '\\') return false;
    }
    return true;
}

void appendInteger(std::string& out, std::int64_t value) {
    // An int64 needs at most 20 characters (19 digits and a sign), so 24 always suffices.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void appendMember(std::string& out, std::string_view quoted_key) {
    out += quoted_key;
    out += ':';
}

void appendTime(std::string& out, std::string_view key, std::string_view key_ns, TimePoint time) {
    out += ',';
    appendMember(out, key);
    appendJsonString(out, formatTimestamp(time));
    out += ',';
    appendMember(out, key_ns);
    appendInteger(out, timestampNanos(time));
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    if (plainAscii(text)) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    // Escapes and the UTF-8 check exactly as the library does them.
    out += nlohmann::json(std::string(text)).dump();
}

// The members in the order of eventToJson's object, whose keys sort by byte.
void appendEventJson(std::string& out, const EventView& event) {
    // Keys follow byte order, so recorded_at comes before recorded_at_ns, a prefix sorting first.
    out += '{';
    appendMember(out, R"("branch_id")");
    appendJsonString(out, event.branchId());
    out += ',';
    appendMember(out, R"("causal_links")");
    out += '[';
    bool first = true;
    for (const std::string_view link : event.causalLinks()) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, link);
    }
    out += "],";
    appendMember(out, R"("confidence")");
    out += nlohmann::json(event.confidence()).dump();  // the library's shortest round-trip form
    out += ',';
    appendMember(out, R"("data")");
    out += '{';
    first = true;
    for (const auto [key, value] : event.data()) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, key);
        out += ':';
        appendJsonString(out, value);
    }
    out += "},";
    appendMember(out, R"("id")");
    appendJsonString(out, event.id());
    appendTime(out, R"("recorded_at")", R"("recorded_at_ns")", event.recordedAt());
    out += ',';
    appendMember(out, R"("type")");
    appendJsonString(out, event.type());
    appendTime(out, R"("valid_from")", R"("valid_from_ns")", event.validFrom());
    appendTime(out, R"("valid_to")", R"("valid_to_ns")", event.validTo());
    out += '}';
}

}  // namespace orvelin::detail
