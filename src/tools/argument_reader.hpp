// Reading the arguments of one tool call: each reader checks one argument's JSON type and
// reports a refusal as a ToolCallError whose text tells the model how to mend the call.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvelin/core/time_point.hpp"

namespace orvelin::detail {

// A refused tool call. The dispatcher puts "<tool>: " in front of the message; the message
// keeps every byte of the caller's text, NUL bytes included.
class ToolCallError : public std::exception {
public:
    explicit ToolCallError(std::string message);
    // The whole message.
    const std::string& message() const noexcept { return *message_; }
    // The message up to its first NUL byte.
    const char* what() const noexcept override { return message_->c_str(); }

private:
    std::shared_ptr<const std::string> message_;  // shared so that copying cannot throw
};

// How the names of an argument object are called in messages.
enum class NameKind {
    Argument,    // "unknown argument 'x'"
    EventField,  // "unknown event field 'x'"
};

// A view of one argument object. JSON null for an optional argument counts as absent; for a
// required one it counts as missing.
class ArgumentReader {
public:
    // Refuses `args` unless it is an object holding only `accepted` names (null counts as an
    // empty object). `prefix` is put before every name in messages ("mutation.").
    ArgumentReader(const nlohmann::json& args, std::span<const std::string_view> accepted,
                   NameKind kind = NameKind::Argument, std::string prefix = "");

    // A string that must be present.
    std::string requiredString(std::string_view name) const;
    // A string, or nothing when absent.
    std::optional<std::string> optionalString(std::string_view name) const;
    // A boolean, or `fallback` when absent.
    bool flag(std::string_view name, bool fallback) const;
    // Any JSON number, or nothing when absent.
    std::optional<double> optionalNumber(std::string_view name) const;
    // An object whose values are all strings, or nothing when absent.
    std::optional<std::map<std::string, std::string>> optionalStringMap(std::string_view name) const;
    // An array of strings, or nothing when absent.
    std::optional<std::vector<std::string>> optionalStringArray(std::string_view name) const;
    // A whole number, or nothing when absent.
    std::optional<std::int64_t> optionalInteger(std::string_view name) const;
    // An object whose values are each a string or an array of strings (one string counts as
    // an array of one), in key order, or nothing when absent.
    std::optional<std::vector<std::pair<std::string, std::vector<std::string>>>> optionalStringChoices(
        std::string_view name) const;
    // A timestamp that must be present; any instant the text or integer can name.
    TimePoint requiredTime(std::string_view name) const;
    // A timestamp, or nothing when absent; any instant the text or integer can name.
    std::optional<TimePoint> optionalTime(std::string_view name) const;
    // A time that will be stored, with its "<name>_ns" companion: the companion needs the
    // text beside it and must name the same millisecond, and then its microseconds win.
    // The result must lie in the supported range.
    TimePoint requiredStoredTime(std::string_view name) const;
    // As requiredStoredTime, or nothing when both the time and its companion are absent.
    std::optional<TimePoint> optionalStoredTime(std::string_view name) const;
    // A reader over the object held by the required argument `name`; its names are shown
    // as "<name>.<field>".
    ArgumentReader objectReader(std::string_view name, std::span<const std::string_view> accepted, NameKind kind) const;
    // A reader over each object of the required argument `name`, a non-empty array; their
    // names are shown as "<name>[<i>].<field>".
    std::vector<ArgumentReader> objectReaders(std::string_view name, std::span<const std::string_view> accepted,
                                              NameKind kind) const;
    // True when the argument is given (not absent, not null).
    bool present(std::string_view name) const { return member(name) != nullptr; }
    // As objectReader, or nothing when `name` is absent.
    std::optional<ArgumentReader> optionalObjectReader(std::string_view name,
                                                       std::span<const std::string_view> accepted, NameKind kind) const;

private:
    const nlohmann::json* member(std::string_view name) const;
    const nlohmann::json& required(std::string_view name) const;
    TimePoint timeFrom(std::string_view name, const nlohmann::json& value) const;
    std::optional<TimePoint> storedTime(std::string_view name, bool required) const;
    std::string shown(std::string_view name) const;
    [[noreturn]] void wrongType(std::string_view name, std::string_view expected) const;

    const nlohmann::json* args_;  // an object, or nullptr when the caller sent null
    std::string prefix_;
};

}  // namespace orvelin::detail
