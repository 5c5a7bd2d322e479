/*
 * Validates the JSON arguments of a tool call and converts them to C++ values, throwing
 * ToolCallError with a message that names the offending argument. The constructor rejects a
 * non-object and any unknown name up front. The typed getters share member(), which treats absent
 * and JSON null alike, and wrongType, which builds the type message. Nested objects get their own
 * readers, whose prefix makes names read as "event.type" or "events[2].id". Times come as ISO text
 * or integer nanoseconds, and storedTime reconciles a text time with an optional "_ns" companion
 * before checking the supported range.
 */
#include "tools/argument_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "tools/name_list.hpp"
#include "tools/timestamp_text.hpp"

namespace orvelin::detail {

namespace {

using nlohmann::json;

constexpr std::string_view kTimeType = "an ISO-8601 timestamp or integer nanoseconds";

// An integer count of nanoseconds; JSON keeps counts beyond the signed range unsigned.
TimePoint nanosTime(const json& value) {
    // nlohmann::json keeps integers above INT64_MAX as unsigned, so those are read as uint64_t
    // instead of overflowing through get<std::int64_t>.
    return value.is_number_unsigned() ? timeFromNanos(value.get<std::uint64_t>())
                                      : timeFromNanos(value.get<std::int64_t>());
}

template <typename Predicate>
bool allElements(const json& value, Predicate&& predicate) {
    return std::all_of(value.begin(), value.end(), std::forward<Predicate>(predicate));
}

}  // namespace

// The message is held through a shared_ptr to a const string, so copying the error copies a
// pointer, not the text.
ToolCallError::ToolCallError(std::string message) : message_(std::make_shared<const std::string>(std::move(message))) {}

ArgumentReader::ArgumentReader(const json& args, std::span<const std::string_view> accepted, NameKind kind,
                               std::string prefix)
    : args_(args.is_null() ? nullptr : &args), prefix_(std::move(prefix)) {
    if (args_ == nullptr) {
        return;
    }
    if (!args_->is_object()) {
        throw ToolCallError("arguments must be an object");
    }
    // Names are checked before any value is read, so one unknown name fails the whole call even
    // when every other name is fine. kind only selects the wording of the message.
    for (const auto& [name, value] : args_->items()) {
        if (std::find(accepted.begin(), accepted.end(), name) == accepted.end()) {
            const char* what = kind == NameKind::EventField ? "unknown event field '" : "unknown argument '";
            throw ToolCallError(what + shown(name) + "' (accepted: " + nameList(accepted) + ")");
        }
    }
}

const json* ArgumentReader::member(std::string_view name) const {
    if (args_ == nullptr) {
        return nullptr;
    }
    const auto it = args_->find(name);
    // An explicit null member counts as absent, so {"limit": null} behaves like leaving limit out.
    return it != args_->end() && !it->is_null() ? &*it : nullptr;
}

const json& ArgumentReader::required(std::string_view name) const {
    const json* value = member(name);
    if (value == nullptr) {
        throw ToolCallError("missing required argument '" + shown(name) + "'");
    }
    return *value;
}

// The prefix is empty for top-level arguments and is, for example, "event." inside a nested
// reader, so messages name the full path.
std::string ArgumentReader::shown(std::string_view name) const { return prefix_ + std::string(name); }

void ArgumentReader::wrongType(std::string_view name, std::string_view expected) const {
    throw ToolCallError("argument '" + shown(name) + "' must be " + std::string(expected));
}

std::string ArgumentReader::requiredString(std::string_view name) const {
    const json& value = required(name);
    if (!value.is_string()) {
        wrongType(name, "a string");
    }
    return value.get<std::string>();
}

std::optional<std::string> ArgumentReader::optionalString(std::string_view name) const {
    // Once the member is present, the work is delegated to requiredString so that the type check
    // and its message are shared.
    return member(name) != nullptr ? std::optional<std::string>(requiredString(name)) : std::nullopt;
}

bool ArgumentReader::flag(std::string_view name, bool fallback) const {
    const json* value = member(name);
    if (value == nullptr) {
        return fallback;
    }
    if (!value->is_boolean()) {
        wrongType(name, "a boolean");
    }
    return value->get<bool>();
}

std::optional<double> ArgumentReader::optionalNumber(std::string_view name) const {
    const json* value = member(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // JSON has no infinity: a value read as one could not be returned as it was given.
    if (!value->is_number() || !std::isfinite(value->get<double>())) {
        wrongType(name, "a number");
    }
    return value->get<double>();
}

std::optional<std::map<std::string, std::string>> ArgumentReader::optionalStringMap(std::string_view name) const {
    const json* value = member(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // Every value is checked before anything is copied, so a single non-string value rejects the
    // whole object.
    if (!value->is_object() || !allElements(*value, [](const json& v) { return v.is_string(); })) {
        wrongType(name, "an object of strings");
    }
    std::map<std::string, std::string> result;
    for (const auto& [key, text] : value->items()) {
        result.emplace(key, text.get<std::string>());
    }
    return result;
}

std::optional<std::vector<std::string>> ArgumentReader::optionalStringArray(std::string_view name) const {
    const json* value = member(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_array() || !allElements(*value, [](const json& v) { return v.is_string(); })) {
        wrongType(name, "an array of strings");
    }
    std::vector<std::string> result;
    result.reserve(value->size());
    for (const json& text : *value) {
        result.push_back(text.get<std::string>());
    }
    return result;
}

std::optional<std::int64_t> ArgumentReader::optionalInteger(std::string_view name) const {
    const json* value = member(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // A float such as 3.0 fails is_number_integer, and an unsigned value such as 2^63 is refused
    // because it does not fit int64_t.
    if (!value->is_number_integer() || (value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX)) {
        wrongType(name, "a whole number");
    }
    return value->get<std::int64_t>();
}

std::optional<std::vector<std::pair<std::string, std::vector<std::string>>>> ArgumentReader::optionalStringChoices(
    std::string_view name) const {
    const json* value = member(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // A choice is a string or an array of strings; an empty array passes and yields an empty
    // accepted list.
    auto isChoice = [](const json& v) {
        return v.is_string() || (v.is_array() && allElements(v, [](const json& item) { return item.is_string(); }));
    };
    if (!value->is_object() || !allElements(*value, isChoice)) {
        wrongType(name, "an object whose values are strings or arrays of strings");
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> result;
    for (const auto& [key, choice] : value->items()) {
        std::vector<std::string> accepted;
        if (choice.is_string()) {
            accepted.push_back(choice.get<std::string>());
        } else {
            for (const json& text : choice) accepted.push_back(text.get<std::string>());
        }
        result.emplace_back(key, std::move(accepted));
    }
    return result;
}

TimePoint ArgumentReader::timeFrom(std::string_view name, const json& value) const {
    // Only integers count as nanoseconds; a fractional number falls through to the string check
    // and is reported with kTimeType.
    if (value.is_number_integer()) {
        return nanosTime(value);
    }
    if (!value.is_string()) {
        wrongType(name, kTimeType);
    }
    const std::string& text = value.get_ref<const std::string&>();
    const std::optional<TimePoint> time = parseTimestampText(text);
    if (!time) {
        // This message quotes the text but does not name the argument.
        throw ToolCallError("bad ISO timestamp: " + text);
    }
    return *time;
}

TimePoint ArgumentReader::requiredTime(std::string_view name) const { return timeFrom(name, required(name)); }

std::optional<TimePoint> ArgumentReader::optionalTime(std::string_view name) const {
    const json* value = member(name);
    return value != nullptr ? std::optional<TimePoint>(timeFrom(name, *value)) : std::nullopt;
}

std::optional<TimePoint> ArgumentReader::storedTime(std::string_view name, bool is_required) const {
    // The companion of "valid_from" is "valid_from_ns".
    const std::string companion = std::string(name) + "_ns";
    const json* nanos = member(companion);
    // A companion without its text time is refused instead of being used alone.
    if (nanos != nullptr && member(name) == nullptr) {
        throw ToolCallError(shown(companion) + " needs " + shown(name) + " beside it");
    }
    std::optional<TimePoint> time = is_required ? requiredTime(name) : optionalTime(name);
    if (!time) {
        return std::nullopt;
    }
    if (nanos != nullptr) {
        // The companion's type is checked only after the text time has parsed.
        if (!nanos->is_number_integer()) {
            wrongType(companion, "integer nanoseconds");
        }
        const TimePoint exact = nanosTime(*nanos);
        // The text carries milliseconds; the companion may add the microseconds.
        if (floorToMillis(exact) != floorToMillis(*time)) {
            // Names the way out for an event copied from a reply with only its time changed.
            throw ToolCallError(shown(name) + " and " + shown(companion) + " disagree; change or drop " +
                                shown(companion) + " together with " + shown(name));
        }
        // When both agree to the millisecond, the companion's value wins. For example, a text time
        // ending in .123 and a companion 456 µs later both floor to the same millisecond, so the
        // microseconds are kept.
        time = exact;
    }
    // The range is checked on the final value, after any companion has replaced the text time.
    if (!isSupportedTime(*time)) {
        throw ToolCallError(shown(name) + " is outside the supported range " + std::string(kSupportedTimeRangeText));
    }
    return time;
}

// With is_required true, storedTime either returns a value or throws, so the optional always holds
// one here.
TimePoint ArgumentReader::requiredStoredTime(std::string_view name) const { return *storedTime(name, true); }

std::optional<TimePoint> ArgumentReader::optionalStoredTime(std::string_view name) const {
    return storedTime(name, false);
}

ArgumentReader ArgumentReader::objectReader(std::string_view name, std::span<const std::string_view> accepted,
                                            NameKind kind) const {
    const json& value = required(name);
    if (!value.is_object()) {
        wrongType(name, "an object");
    }
    // The nested reader checks its own accepted names and prefixes messages with this argument's
    // path plus a dot.
    return ArgumentReader(value, accepted, kind, shown(name) + ".");
}

std::vector<ArgumentReader> ArgumentReader::objectReaders(std::string_view name,
                                                          std::span<const std::string_view> accepted,
                                                          NameKind kind) const {
    const json& value = required(name);
    // An empty array is refused with the same message as a wrong type.
    if (!value.is_array() || value.empty()) {
        wrongType(name, "a non-empty array of objects");
    }
    std::vector<ArgumentReader> readers;
    readers.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Each element is named by index, e.g. "events[0]", both in its own type error and as its
        // reader's prefix.
        const std::string item = shown(name) + "[" + std::to_string(i) + "]";
        if (!value[i].is_object()) {
            throw ToolCallError("argument '" + item + "' must be an object");
        }
        readers.emplace_back(value[i], accepted, kind, item + ".");
    }
    return readers;
}

std::optional<ArgumentReader> ArgumentReader::optionalObjectReader(std::string_view name,
                                                                   std::span<const std::string_view> accepted,
                                                                   NameKind kind) const {
    // Absent or null gives nothing, but a present non-object still raises through objectReader.
    if (member(name) == nullptr) {
        return std::nullopt;
    }
    return objectReader(name, accepted, kind);
}

}  // namespace orvelin::detail
