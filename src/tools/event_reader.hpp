// Reading an event object that a tool caller sends: the arguments of "add_event" and
// "add_projection", and the mutation of "explain_with".
#pragma once

#include <array>
#include <string_view>

#include "orvelin/core/temporal_event.hpp"
#include "orvelin/tools/tool_catalogue.hpp"
#include "tools/argument_reader.hpp"

namespace orvelin::detail {

// The names an event object may hold: the twelve members every returned event has, so an
// event a tool returned is accepted back as it is.
inline constexpr std::array<std::string_view, 12> kEventFieldNames{
    "id",   "valid_from", "valid_from_ns", "valid_to",  "valid_to_ns", "recorded_at", "recorded_at_ns",
    "type", "data",       "causal_links",  "branch_id", "confidence",
};

// Whether an event object must name its branch.
enum class BranchField {
    DefaultsToMain,
    Required,
};

// Whether an event object must give the end of its valid interval.
enum class ValidToField {
    Required,       // the specified catalogue
    OpenByDefault,  // the extended catalogue: absent or null holds until further notice
};
// The valid_to rule of a catalogue.
ValidToField validToFieldOf(ToolCatalogue catalogue) noexcept;

// Reads the fields in the order id, valid_from, valid_to, recorded_at, type, data,
// causal_links, branch_id, confidence; the first bad one is reported. A missing
// recorded_at is the wall clock now; an open valid_to is the latest supported instant.
TemporalEvent readEvent(const ArgumentReader& fields, BranchField branch,
                        ValidToField valid_to = ValidToField::Required);

}  // namespace orvelin::detail
