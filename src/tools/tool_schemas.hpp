// The input schema of each tool: the JSON Schema of the argument object that the tool's
// dispatcher accepts, property for property. Nothing here depends on the store.
#pragma once

#include <nlohmann/json.hpp>

namespace orvelin::detail {

// A tool that takes no argument.
nlohmann::json noArgumentsSchema();
// add_event: one event, as tools return it.
nlohmann::json addEventSchema();
// add_projection: one event on a branch other than main.
nlohmann::json addProjectionSchema();
// An event id with an optional as_of and branch (get_event and the causal-graph tools).
nlohmann::json lookupSchema();
// A window with an optional as_of and branch, and, extended, the versions (query_range,
// what_happened_during).
nlohmann::json windowSchema();
// explain: an event id, as_of, the completion flag and branch.
nlohmann::json explainSchema();
// find_related: a source event id and an Allen relation name (and, extended, the versions).
nlohmann::json findRelatedSchema();
// The branch each branch tool acts on, as its single required argument; promote_branch and
// refute_branch also take the extended-only "at" and "at_ns".
nlohmann::json promoteBranchSchema();
nlohmann::json refuteBranchSchema();
nlohmann::json pruneBranchSchema();
nlohmann::json isRefutedSchema();
// get_projections: an optional branch.
nlohmann::json projectionsSchema();
// why_not: the id of an event that did not happen.
nlohmann::json whyNotSchema();
// explain_with: a target id and a mutation event (or, extended, a list of them), with explain's options.
nlohmann::json explainWithSchema();
// The extended catalogue's forms of the three above that take an event: valid_to optional.
nlohmann::json addEventOpenSchema();
nlohmann::json addProjectionOpenSchema();
nlohmann::json explainWithOpenSchema();

}  // namespace orvelin::detail
