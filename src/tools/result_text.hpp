// The JSON text of a tool result, written item by item under a size limit and a cancel
// token. Past the limit the text is dropped and only its length is counted, so that an
// oversized result costs the memory of one item, and the refusal can still name its exact
// size. The text is exactly what nlohmann json's dump() would give for the same value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "orvelin/core/event_view.hpp"
#include "orvelin/tools/cancel_token.hpp"

namespace orvelin::detail {

// Thrown between items once the token is cancelled; not a std::exception, so that nothing
// on the way mistakes it for a failure of the call.
struct ToolCallCancelled {};

class ResultText {
public:
    // The text starts after `prefix`, which is kept but not counted (an envelope's head).
    ResultText(std::string_view prefix, std::optional<std::size_t> limit, const CancelToken* cancel);

    // Throws ToolCallCancelled when the token is cancelled.
    void checkCancelled() const;
    // Appends `text` to the result.
    void append(std::string_view text);
    // Appends the output of write(std::string&) to the result.
    template <typename Write>
    void write(Write&& write) {
        write(buffer());
        settle();
    }

    // The length of the result so far, in bytes.
    std::size_t size() const noexcept { return over_ ? counted_ : text_.size() - prefix_; }
    // The limit on the result's length, if any.
    std::optional<std::size_t> limit() const noexcept { return limit_; }
    // True when the result is longer than the limit.
    bool tooLarge() const noexcept { return over_; }
    // The prefix, the result and `suffix`; only while the result is within the limit.
    std::string finish(std::string_view suffix) &&;

private:
    std::string& buffer() noexcept { return over_ ? spill_ : text_; }
    void settle();

    std::string text_;
    std::string spill_;  // the item being counted, once past the limit
    std::size_t prefix_;
    std::optional<std::size_t> limit_;
    const CancelToken* cancel_;
    bool over_ = false;
    std::size_t counted_ = 0;
};

// Appends the JSON string literal of `text`; throws nlohmann's type_error 316 when it is
// not valid UTF-8, as dump() does.
void appendJsonString(std::string& out, std::string_view text);
// Appends the compact JSON text of eventToJson(event.materialize()) without building it.
void appendEventJson(std::string& out, const EventView& event);

// Writes a JSON array item by item: "[", items separated by ",", "]".
class JsonArrayText {
public:
    explicit JsonArrayText(ResultText& out) : out_(out) { out_.append("["); }
    // Checks the token, then writes one item with write(std::string&).
    template <typename Write>
    void item(Write&& write) {
        out_.checkCancelled();
        out_.write([&](std::string& text) {
            if (!first_) text += ',';
            first_ = false;
            write(text);
        });
    }
    void close() { out_.append("]"); }

private:
    ResultText& out_;
    bool first_ = true;
};

}  // namespace orvelin::detail
