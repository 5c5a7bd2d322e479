// The input schemas of the tools. Each schema describes exactly what the dispatcher accepts.
#include "tools/tool_schemas.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tools/json_codec.hpp"

namespace orvelin::detail {

namespace {

using nlohmann::json;

// A companion "<time>_ns" is allowed only beside the time it refines.
json nanosCompanionsNeedTheirTimes() {
    // Shaped as a JSON Schema dependentRequired value: each key lists the properties that become
    // required once that key is present, so an object with valid_to_ns but no valid_to fails
    // validation.
    return json{
        {"valid_from_ns", {"valid_from"}},
        {"valid_to_ns", {"valid_to"}},
        {"recorded_at_ns", {"recorded_at"}},
    };
}

// Every schema built here closes the object with additionalProperties false, so any argument name
// missing from properties is rejected; required may be empty, as in noArgumentsSchema and
// projectionsSchema.
json objectSchema(json properties, std::vector<std::string> required) {
    json schema{
        {"type", "object"},
        {"properties", std::move(properties)},
        {"required", std::move(required)},
        {"additionalProperties", false},
    };
    // Only the event schemas define valid_from_ns, so this one check attaches the companion rules
    // to add_event, add_projection and each explain_with mutation, and to no other schema.
    if (schema["properties"].contains("valid_from_ns")) {
        schema["dependentRequired"] = nanosCompanionsNeedTheirTimes();
    }
    return schema;
}

json stringProperty(std::string description) {
    return json{{"type", "string"}, {"description", std::move(description)}};
}

// Type is either string or integer, so a timestamp may come as ISO 8601 text or as int64
// nanoseconds; the suffix is appended to every description, e.g. "Window start (ISO 8601 UTC or
// int64 ns)".
json timestampProperty(const std::string& description) {
    return json{{"type", {"string", "integer"}}, {"description", description + " (ISO 8601 UTC or int64 ns)"}};
}

// Integer only; the same-millisecond rule is stated in the description text, and nothing in this
// schema checks it.
json nanosCompanionProperty(const std::string& time) {
    return json{{"type", "integer"},
                {"description", "The same instant as " + time +
                                    " in integer nanoseconds, as tools return it; allowed only beside " + time +
                                    ", must name the same millisecond, and keeps the microseconds"}};
}

// Every boolean built here advertises a default of true; its two uses are the
// require_completed_before flags of explain and explain_with.
json booleanProperty(std::string description) {
    return json{{"type", "boolean"}, {"description", std::move(description)}, {"default", true}};
}

// No minimum or maximum keywords are set, so the 0..1 range is only described.
json confidenceProperty() { return json{{"type", "number"}, {"description", "0..1 probability"}}; }

// Any key is allowed, but every value must be a string, so a number or nested object inside data
// is rejected.
json dataProperty() { return json{{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}; }

// No minItems or uniqueItems, so an empty list and repeated ids both pass the schema.
json linksProperty() { return json{{"type", "array"}, {"items", {{"type", "string"}}}}; }

// Overwrites any description already present; dataProperty, linksProperty and the mutation object
// have none of their own, so this is how they get one.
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

// Uses the same property names as eventProperties, so both event tools share one set of field
// names; the projection copies of data and causal_links carry no description.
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

// A full add_event object with the same three required fields; because it is built through
// objectSchema, the nested object also carries the nanosecond companion rules.
json mutationProperty() {
    return withDescription(objectSchema(eventProperties(), {"id", "valid_from", "valid_to"}),
                           "Event to add to the fork");
}

// minItems 1 rejects an empty list, and each item is exactly the mutation schema.
json mutationsProperty() {
    return json{{"type", "array"},
                {"items", mutationProperty()},
                {"minItems", 1},
                {"description",
                 "Events to add to the fork in order, instead of mutation; a later one may name an earlier one in "
                 "causal_links"}};
}

// Which versions of each event a window or a relation search answers with.
json versionsProperty() {
    // An enum of two values, so any other string is rejected; an omitted value advertises current.
    return json{{"type", "string"},
                {"enum", json::array({"current", "all"})},
                {"default", "current"},
                {"description",
                 "current: only the version of each event that get_event returns under the same as_of and branch; "
                 "all: every visible version, corrected beliefs beside their corrections"}};
}

// The enum is taken from allenRelationNames(), so the schema accepts exactly the names that
// function yields.
json relationProperty() {
    return json{
        {"type", "string"}, {"enum", allenRelationNames()}, {"description", "Allen relation name (snake_case)"}};
}

// One required string property, branch, and nothing else.
json branchSchema(std::string description) {
    return objectSchema(json{{"branch", stringProperty(std::move(description))}}, {"branch"});
}

// A branch and, in the extended catalogue, the time a change of its lifecycle takes effect.
json lifecycleChangeSchema(std::string branch, const std::string& at) {
    // Only branch is required; at and at_ns may both be left out, and the description text says
    // the time then defaults to now.
    json schema = objectSchema(
        json{
            {"branch", stringProperty(std::move(branch))},
            {"at", timestampProperty(at)},
            {"at_ns", nanosCompanionProperty("at")},
        },
        {"branch"});
    // Set here by hand because objectSchema adds companion rules only when valid_from_ns is
    // present, which it is not here; without this line, at_ns could be sent without at.
    schema["dependentRequired"] = json{{"at_ns", {"at"}}};
    return schema;
}

json windowProperties() {
    return json{
        {"start", timestampProperty("Window start")},
        {"end", timestampProperty("Window end")},
        {"as_of", timestampProperty("Transaction-time ceiling")},
        {"branch", stringProperty("Branch filter")},
        {"versions", versionsProperty()},
    };
}

// The extended catalogue's form of an event object: valid_to may be left out for an open end.
// Only `required` changes: an argument's own schema is the same in both catalogues.
json openEnded(json schema) {
    // Erase-remove on the JSON array: ["id","valid_from","valid_to","branch_id"] becomes
    // ["id","valid_from","branch_id"], and a list without valid_to is left as it is.
    auto& required = schema["required"];
    required.erase(std::remove(required.begin(), required.end(), json("valid_to")), required.end());
    return schema;
}

}  // namespace

// Derived from the specified schema, so the two catalogues differ only in the required list.
json addEventOpenSchema() { return openEnded(addEventSchema()); }

json addProjectionOpenSchema() { return openEnded(addProjectionSchema()); }

// The top-level required list of explain_with never names valid_to, so opening it there would
// change nothing; the nested mutation and every mutations item are opened instead.
json explainWithOpenSchema() {
    json schema = explainWithSchema();
    json& properties = schema["properties"];
    // openEnded takes its schema by value, so the opened copy has to be assigned back into
    // properties.
    properties["mutation"] = openEnded(properties["mutation"]);
    properties["mutations"]["items"] = openEnded(properties["mutations"]["items"]);
    return schema;
}

// Empty properties together with additionalProperties false means only {} passes; any argument at
// all is rejected.
json noArgumentsSchema() { return objectSchema(json::object(), {}); }

json addEventSchema() { return objectSchema(eventProperties(), {"id", "valid_from", "valid_to"}); }

// Unlike add_event, branch_id is required here, since add_event lets it default to main.
json addProjectionSchema() {
    return objectSchema(projectionProperties(), {"id", "valid_from", "valid_to", "branch_id"});
}

// Only id is required; as_of and branch are optional filters.
json lookupSchema() {
    return objectSchema(
        json{
            {"id", stringProperty("Event id")},
            {"as_of", timestampProperty("Transaction-time ceiling")},
            {"branch", stringProperty("Branch filter")},
        },
        {"id"});
}

// start and end are required; as_of, branch and versions are optional.
json windowSchema() { return objectSchema(windowProperties(), {"start", "end"}); }

json explainSchema() {
    return objectSchema(
        json{
            {"id", stringProperty("Event to explain")},
            {"as_of", timestampProperty("Transaction-time ceiling")},
            {"require_completed_before",
             booleanProperty("If true, only include causes whose valid_to is at or before the target's "
                             "valid_from (completed causes). If false, also include ongoing context events.")},
            {"branch", stringProperty("Branch filter")},
        },
        {"id"});
}

// Both id and relation are required, and relation must be one of the enum names.
json findRelatedSchema() {
    return objectSchema(
        json{
            {"id", stringProperty("Source event id")},
            {"relation", relationProperty()},
            {"as_of", timestampProperty("Transaction-time ceiling")},
            {"branch", stringProperty("Branch filter")},
            {"versions", versionsProperty()},
        },
        {"id", "relation"});
}

// Same shape as refuteBranchSchema; only the description texts differ.
json promoteBranchSchema() {
    return lifecycleChangeSchema("Branch name to promote (not 'main')",
                                 "When the promotion takes effect; defaults to now, may not be earlier than the "
                                 "store's clock");
}

json refuteBranchSchema() {
    return lifecycleChangeSchema("Branch name to refute (not 'main')",
                                 "When the refutation takes effect; defaults to now, may not be earlier than the "
                                 "store's clock");
}

// No at or at_ns here, unlike promote and refute, so a prune takes no time argument.
json pruneBranchSchema() { return branchSchema("Branch name to prune (not 'main')"); }

json isRefutedSchema() { return branchSchema("Branch name"); }

// The required list is empty, so {} is valid and lists every non-refuted projection branch.
json projectionsSchema() {
    return objectSchema(
        json{{"branch", stringProperty("Optional branch filter. Omit to list all non-refuted projection branches; "
                                       "name a specific branch to include it even if refuted.")}},
        {});
}

// Takes only an id; there is no as_of or branch filter here.
json whyNotSchema() { return objectSchema(json{{"id", stringProperty("Event id that did not happen")}}, {"id"}); }

// mutation is listed as required here; the table passes it to extendedBy as optional, so only the
// specified catalogue keeps that requirement, while the extended one lets mutations stand in for
// it.
json explainWithSchema() {
    return objectSchema(
        json{
            {"target_id", stringProperty("Event id to explain in the fork")},
            {"mutation", mutationProperty()},
            {"as_of", timestampProperty("Transaction-time ceiling for the explain")},
            {"require_completed_before", booleanProperty("Only include ancestors completed before target start")},
            {"branch", stringProperty("Branch filter for the explain")},
            {"mutations", mutationsProperty()},
        },
        {"target_id", "mutation"});
}

}  // namespace orvelin::detail
