// The JSON forms of events, timestamps and relation names used by the tool adapter.
//
// Timestamps are written as "YYYY-MM-DDTHH:MM:SS.mmmZ" and read either as such text (with an
// optional fraction and an optional "Z" or UTC offset) or as signed 64-bit nanoseconds.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "orvelin/core/allen_relation.hpp"
#include "orvelin/core/temporal_event.hpp"

namespace orvelin::detail {

// The twelve-member JSON object of an event (times as text plus "*_ns" companions).
nlohmann::json eventToJson(const TemporalEvent& event);
// Reads an event object supplied by a caller; throws on missing or mistyped members.
TemporalEvent eventFromJson(const nlohmann::json& j);
// "YYYY-MM-DDTHH:MM:SS.mmmZ", milliseconds truncated.
std::string formatTimestamp(TimePoint t);
// Nanoseconds since the epoch, saturated at the limits of a signed 64-bit integer.
std::int64_t timestampNanos(TimePoint t) noexcept;
// An ISO text or an integer count of nanoseconds; throws std::runtime_error otherwise.
TimePoint parseTimestamp(const nlohmann::json& value);
// The snake_case name of a relation ("met_by"); throws std::runtime_error for others.
AllenRelation parseAllenRelation(const std::string& name);

}  // namespace orvelin::detail
