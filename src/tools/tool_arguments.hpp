// The argument bundles that several tools share, each read in the tool's fixed order, so that
// a tool's JSON result and its streamed text read exactly the same arguments.
#pragma once

#include <optional>
#include <string>

#include "orvelin/core/allen_relation.hpp"
#include "orvelin/core/temporal_event.hpp"
#include "orvelin/core/time_point.hpp"
#include "tools/argument_reader.hpp"
#include "tools/event_reader.hpp"

namespace orvelin::detail {

// "id", "as_of", "branch": get_event and the four causal-graph tools.
struct LookupArguments {
    std::string id;
    std::optional<TimePoint> as_of;
    std::optional<std::string> branch;
};
LookupArguments readLookup(const ArgumentReader& args);

// "start", "end", "as_of", "branch": query_range and what_happened_during.
struct WindowArguments {
    TimeWindow window;
    std::optional<TimePoint> as_of;
    std::optional<std::string> branch;
};
WindowArguments readWindow(const ArgumentReader& args);

// "id", "as_of", "require_completed_before", "branch": explain.
struct ExplainArguments {
    std::string id;
    std::optional<TimePoint> as_of;
    bool require_completed_before = true;
    std::optional<std::string> branch;
};
ExplainArguments readExplain(const ArgumentReader& args);

// "mutation", then "target_id", "as_of", "require_completed_before", "branch": explain_with.
struct ExplainWithArguments {
    TemporalEvent mutation;
    ExplainArguments explain;  // its id is the target
};
ExplainWithArguments readExplainWith(const ArgumentReader& args, ValidToField valid_to = ValidToField::Required);

// "relation" (checked at once), then "id", "as_of", "branch": find_related.
struct RelatedArguments {
    AllenRelation relation;
    LookupArguments lookup;
};
RelatedArguments readRelated(const ArgumentReader& args);

}  // namespace orvelin::detail
