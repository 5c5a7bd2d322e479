// The argument bundles that several tools share, each read in the tool's fixed order, so that
// a tool's JSON result and its streamed text read exactly the same arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvelin/core/allen_relation.hpp"
#include "orvelin/core/temporal_event.hpp"
#include "orvelin/core/time_point.hpp"
#include "orvelin/core/versions.hpp"
#include "orvelin/tools/tool_catalogue.hpp"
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

// "start", "end", "as_of", "branch", "versions": query_range and what_happened_during.
// Without "versions" the specified catalogue answers with all versions, the extended one
// with the current ones.
struct WindowArguments {
    TimeWindow window;
    std::optional<TimePoint> as_of;
    std::optional<std::string> branch;
    Versions versions = Versions::All;
};
WindowArguments readWindow(const ArgumentReader& args, ToolCatalogue catalogue);

// "id", "as_of", "require_completed_before", "branch": explain.
struct ExplainArguments {
    std::string id;
    std::optional<TimePoint> as_of;
    bool require_completed_before = true;
    std::optional<std::string> branch;
};
ExplainArguments readExplain(const ArgumentReader& args);

// "mutation" or (extended) "mutations", then "target_id", "as_of", "require_completed_before",
// "branch": explain_with. Exactly one of the two mutation arguments must be given.
struct ExplainWithArguments {
    std::vector<TemporalEvent> mutations;  // in the order they are appended
    ExplainArguments explain;              // its id is the target
};
ExplainWithArguments readExplainWith(const ArgumentReader& args, ToolCatalogue catalogue);

// "relation" (checked at once), then "id", "as_of", "branch", "versions": find_related,
// whose "versions" defaults as a window's does.
struct RelatedArguments {
    AllenRelation relation;
    LookupArguments lookup;
    Versions versions = Versions::All;
};
RelatedArguments readRelated(const ArgumentReader& args, ToolCatalogue catalogue);

}  // namespace orvelin::detail
