// The JSON form of an event that every tool returns, and the names of the Allen relations
// that tool callers use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvelin/core/allen_relation.hpp"
#include "orvelin/core/temporal_event.hpp"

namespace orvelin::detail {

// The twelve-member JSON object of an event (times as text plus "*_ns" companions).
nlohmann::json eventToJson(const TemporalEvent& event);
// The relation with this exact snake_case name ("met_by"), or nothing.
std::optional<AllenRelation> allenRelationNamed(std::string_view name);
// The thirteen names in the order of the relations' values, "precedes" first.
nlohmann::json allenRelationNames();
// The thirteen names in alphabetical order, separated by ", ", for messages.
std::string allenRelationNameList();

}  // namespace orvelin::detail
