// The public value types that every query speaks in: an event and a valid-time window.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orvelin/core/time_point.hpp"

namespace orvelin {

// The branch that holds ground truth; every other branch holds projections.
inline constexpr std::string_view kMainBranch = "main";

// One version of an event as callers see it. Nothing here is validated: an inverted
// interval, a confidence outside 0..1 or an empty id are stored as given.
struct TemporalEvent {
    std::string id;                           // stable identifier; versions share it
    TimePoint valid_from{};                   // start of the valid interval
    TimePoint valid_to{};                     // end of the valid interval
    TimePoint recorded_at{};                  // transaction time: when we learned of it
    std::string type;                         // category, e.g. "perception", "action"
    std::map<std::string, std::string> data;  // metadata, ascending byte order of keys
    std::vector<std::string> causal_links;    // ids this event depends on, caller's order
    std::string branch_id{kMainBranch};       // "main" is ground truth, others projections
    double confidence = 1.0;                  // probability by convention, never checked

    // Equal when every field is equal.
    friend bool operator==(const TemporalEvent&, const TemporalEvent&) = default;
};

// A closed valid-time window [start, end]; both ends inclusive.
struct TimeWindow {
    TimePoint start{};
    TimePoint end{};

    TimeWindow() = default;
    TimeWindow(TimePoint start_, TimePoint end_) : start(start_), end(end_) {}

    // Equal when both ends are equal.
    friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
};

}  // namespace orvelin
