// The fixed catalogue of tools that a language model is shown: names, prose and argument
// schemas. Each schema describes exactly what the dispatcher accepts. Nothing here depends
// on the store.
#include <string>
#include <utility>
#include <vector>

#include "orvelin/core/time_point.hpp"
#include "orvelin/tools/llm_tool_adapter.hpp"
#include "tools/json_codec.hpp"

namespace orvelin {

namespace {

using nlohmann::json;

// A companion "<time>_ns" is allowed only beside the time it refines.
json nanosCompanionsNeedTheirTimes() {
    return json{
        {"valid_from_ns", {"valid_from"}},
        {"valid_to_ns", {"valid_to"}},
        {"recorded_at_ns", {"recorded_at"}},
    };
}

json objectSchema(json properties, std::vector<std::string> required) {
    json schema{
        {"type", "object"},
        {"properties", std::move(properties)},
        {"required", std::move(required)},
        {"additionalProperties", false},
    };
    if (schema["properties"].contains("valid_from_ns")) {
        schema["dependentRequired"] = nanosCompanionsNeedTheirTimes();
    }
    return schema;
}

json makeTool(std::string name, std::string description, json properties, std::vector<std::string> required) {
    return json{
        {"name", std::move(name)},
        {"description", std::move(description)},
        {"input_schema", objectSchema(std::move(properties), std::move(required))},
    };
}

json stringProperty(std::string description) {
    return json{{"type", "string"}, {"description", std::move(description)}};
}

json timestampProperty(const std::string& description) {
    return json{{"type", {"string", "integer"}}, {"description", description + " (ISO 8601 UTC or int64 ns)"}};
}

json nanosCompanionProperty(const std::string& time) {
    return json{{"type", "integer"},
                {"description", "The same instant as " + time +
                                    " in integer nanoseconds, as tools return it; allowed only beside " + time +
                                    ", must name the same millisecond, and keeps the microseconds"}};
}

json booleanProperty(std::string description) {
    return json{{"type", "boolean"}, {"description", std::move(description)}, {"default", true}};
}

json confidenceProperty() { return json{{"type", "number"}, {"description", "0..1 probability"}}; }

json dataProperty() { return json{{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}; }

json linksProperty() { return json{{"type", "array"}, {"items", {{"type", "string"}}}}; }

json withDescription(json schema, std::string description) {
    schema["description"] = std::move(description);
    return schema;
}

// The arguments of "add_event", which also make up the mutation of "explain_with".
json eventProperties() {
    return json{
        {"id", stringProperty("Stable event identifier")},
        {"valid_from", timestampProperty("Start of the event's valid interval")},
        {"valid_from_ns", nanosCompanionProperty("valid_from")},
        {"valid_to", timestampProperty("End of the event's valid interval")},
        {"valid_to_ns", nanosCompanionProperty("valid_to")},
        {"recorded_at", timestampProperty("When the system learned of the event")},
        {"recorded_at_ns", nanosCompanionProperty("recorded_at")},
        {"type", stringProperty("Event category (e.g. perception, action)")},
        {"data", withDescription(dataProperty(), "string -> string key-value metadata")},
        {"causal_links", withDescription(linksProperty(), "ids of events this event depends on")},
        {"branch_id", stringProperty("Branch name; defaults to main")},
        {"confidence", confidenceProperty()},
    };
}

json projectionProperties() {
    return json{
        {"id", stringProperty("Stable event identifier")},
        {"valid_from", timestampProperty("Start of the projected interval")},
        {"valid_from_ns", nanosCompanionProperty("valid_from")},
        {"valid_to", timestampProperty("End of the projected interval")},
        {"valid_to_ns", nanosCompanionProperty("valid_to")},
        {"recorded_at", timestampProperty("When the projection was made")},
        {"recorded_at_ns", nanosCompanionProperty("recorded_at")},
        {"type", stringProperty("Event category")},
        {"data", dataProperty()},
        {"causal_links", linksProperty()},
        {"branch_id", stringProperty("Projection branch name (must not be 'main')")},
        {"confidence", confidenceProperty()},
    };
}

json mutationProperty() {
    return withDescription(objectSchema(eventProperties(), {"id", "valid_from", "valid_to"}),
                           "Event to add to the fork");
}

json relationProperty() {
    return json{{"type", "string"},
                {"enum", detail::allenRelationNames()},
                {"description", "Allen relation name (snake_case)"}};
}

// The three arguments shared by the four causal-graph tools.
json causalGraphTool(std::string name, std::string description) {
    return makeTool(std::move(name), std::move(description),
                    json{
                        {"id", stringProperty("Event id")},
                        {"as_of", timestampProperty("Transaction-time ceiling")},
                        {"branch", stringProperty("Branch filter")},
                    },
                    {"id"});
}

// The branch tools take the branch they act on as their single, required argument.
json branchTool(std::string name, std::string description, std::string branch_description) {
    return makeTool(std::move(name), std::move(description),
                    json{{"branch", stringProperty(std::move(branch_description))}}, {"branch"});
}

json windowProperties() {
    return json{
        {"start", timestampProperty("Window start")},
        {"end", timestampProperty("Window end")},
        {"as_of", timestampProperty("Transaction-time ceiling")},
        {"branch", stringProperty("Branch filter")},
    };
}

}  // namespace

json LLMToolAdapter::getToolSchemas() const {
    json tools = json::array();

    tools.push_back(makeTool("now",
                             "Current monotonic transaction time. Returns {iso, ns}. Use this as an offset anchor when "
                             "constructing future timestamps.",
                             json::object(), {}));

    tools.push_back(
        makeTool("add_event",
                 "Add an event as a new version of its id, on the branch named by branch_id: main (ground "
                 "truth) unless another branch is named. Required fields: id, valid_from, valid_to. "
                 "Optional: type, data, causal_links, recorded_at (defaults to now), branch_id, confidence. "
                 "An event object returned by a tool is accepted back as it is. Its times must lie in the "
                 "supported range " +
                     std::string(kSupportedTimeRangeText) + ".",
                 eventProperties(), {"id", "valid_from", "valid_to"}));

    tools.push_back(makeTool("add_projection",
                             "Add a hypothetical/future event on a non-main branch. Same fields as add_event but "
                             "branch_id must not be 'main'.",
                             projectionProperties(), {"id", "valid_from", "valid_to", "branch_id"}));

    tools.push_back(makeTool("get_event",
                             "Look up the latest version of an event by id. Optional as_of to replay the system's past "
                             "belief state. Optional branch to filter.",
                             json{
                                 {"id", stringProperty("Event id")},
                                 {"as_of", timestampProperty("Transaction-time ceiling")},
                                 {"branch", stringProperty("Branch filter")},
                             },
                             {"id"}));

    tools.push_back(makeTool("query_range",
                             "Events whose valid interval overlaps [start, end]. Bitemporal and branch-aware.",
                             windowProperties(), {"start", "end"}));

    tools.push_back(
        makeTool("explain",
                 "Causal ancestry of an event, returned as full events in temporal order. Answers 'why did "
                 "this happen?' from the system's belief state at the given transaction time.",
                 json{
                     {"id", stringProperty("Event to explain")},
                     {"as_of", timestampProperty("Transaction-time ceiling")},
                     {"require_completed_before",
                      booleanProperty("If true, only include causes whose valid_to is at or before the target's "
                                      "valid_from (completed causes). If false, also include ongoing context events.")},
                     {"branch", stringProperty("Branch filter")},
                 },
                 {"id"}));

    tools.push_back(makeTool("what_happened_during",
                             "Events overlapping a time window, returned as full events. Answers 'what was going on "
                             "during this interval?'.",
                             windowProperties(), {"start", "end"}));

    tools.push_back(causalGraphTool("get_ancestors", "Transitive causal ancestors of an event (ids only)."));
    tools.push_back(causalGraphTool("get_descendants", "Transitive causal descendants of an event (ids only)."));
    tools.push_back(causalGraphTool("get_causes", "Direct causal parents of an event (ids only)."));
    tools.push_back(causalGraphTool("get_effects", "Direct causal children of an event (ids only)."));

    tools.push_back(
        makeTool("find_related",
                 "Find events standing in a given Allen interval relation to a source event. Relation names: "
                 "precedes, meets, overlaps, finished_by, contains, starts, equals, started_by, during, "
                 "finishes, overlapped_by, met_by, preceded_by.",
                 json{
                     {"id", stringProperty("Source event id")},
                     {"relation", relationProperty()},
                     {"as_of", timestampProperty("Transaction-time ceiling")},
                     {"branch", stringProperty("Branch filter")},
                 },
                 {"id", "relation"}));

    tools.push_back(
        branchTool("promote_branch",
                   "Promote a projection branch to ground truth. Appends main-branch copies of every event on "
                   "the source branch with a fresh monotonic recorded_at, preserving the originals so "
                   "bitemporal as_of queries before the promotion still see the projection form. Clears any "
                   "refutation marker on the branch.",
                   "Branch name to promote (not 'main')"));
    tools.push_back(
        branchTool("refute_branch",
                   "Mark a projection branch as refuted. Non-destructive: event data is preserved, but default "
                   "queries will skip this branch. Explicit branch-name queries still see it.",
                   "Branch name to refute (not 'main')"));
    tools.push_back(
        branchTool("prune_branch",
                   "Destructively remove every event on a projection branch and clear any refutation marker. "
                   "Use for cleanup. Main branch is protected.",
                   "Branch name to prune (not 'main')"));
    tools.push_back(branchTool("is_refuted", "Check whether a branch is currently marked as refuted.", "Branch name"));

    tools.push_back(makeTool(
        "get_projections",
        "List every projection event (i.e. every non-main-branch event). Without a branch filter, "
        "skips refuted branches so you see only the open projections. Pass an explicit branch name "
        "to retrieve events on a specific projection branch even if it is refuted. Use this to "
        "enumerate the open forward-looking predictions the agent is currently entertaining, or to "
        "fetch the events on a named branch for audit purposes.",
        json{{"branch", stringProperty("Optional branch filter. Omit to list all non-refuted projection branches; "
                                       "name a specific branch to include it even if refuted.")}},
        {}));

    tools.push_back(
        makeTool("get_refuted_branches",
                 "List the names of every projection branch currently marked as refuted. Refuted branches are "
                 "preserved (their events are still queryable by explicit branch name and via why_not) but "
                 "default queries skip them. Use this as the starting point for a counterfactual sweep \u2014 "
                 "pair it with why_not to enumerate every refuted prediction of an event that did not happen "
                 "and its would-have-been causal chain.",
                 json::object(), {}));

    tools.push_back(
        makeTool("get_all_events",
                 "Return every event currently in the store, across all branches (including refuted) and all "
                 "versions, in insertion order. Useful for introspection when you need the full shape of the "
                 "memory and the targeted query tools (explain, query_range, get_event) are too narrow. "
                 "Returns events as full records with id, valid_from, valid_to, recorded_at, type, data, "
                 "causal_links, branch_id, and confidence.",
                 json::object(), {}));

    tools.push_back(
        makeTool("why_not",
                 "Counterfactual query: 'why did this event NOT happen?' Returns one entry per prediction of "
                 "the given event id on a refuted projection branch (a branch that predicted it several "
                 "times gives several entries). Each entry has the refuted branch name, the predicted event "
                 "(with data/confidence/links), and the would-have-been causal chain walked across all "
                 "branches (not just refuted ones), each cause as its newest stored version, so you see the "
                 "full hypothetical ancestry. Empty once the event has any version on main (it did happen), "
                 "if no prediction of it was ever made, or if every predicting branch was promoted or pruned "
                 "rather than refuted. Use this to answer 'what almost happened?' without losing the "
                 "bitemporal distinction.",
                 json{{"id", stringProperty("Event id that did not happen")}}, {"id"}));

    tools.push_back(makeTool(
        "explain_with",
        "Hypothetical explain: ask 'if this event had happened, what would its causal explanation "
        "look like?' Clones the current core, applies the supplied mutation event via add_event on "
        "the fork, then runs explain() against the fork. The original core is untouched \u2014 "
        "callers can test causal hypotheses without committing them. The `mutation` argument takes "
        "the same shape as add_event (id, valid_from, valid_to required; type, data, causal_links, "
        "branch_id, confidence, recorded_at optional).",
        json{
            {"target_id", stringProperty("Event id to explain in the fork")},
            {"mutation", mutationProperty()},
            {"as_of", timestampProperty("Transaction-time ceiling for the explain")},
            {"require_completed_before", booleanProperty("Only include ancestors completed before target start")},
            {"branch", stringProperty("Branch filter for the explain")},
        },
        {"target_id", "mutation"}));

    tools.push_back(makeTool("list_tools", "Return the full list of available tools with their input schemas.",
                             json::object(), {}));

    return tools;
}

}  // namespace orvelin
