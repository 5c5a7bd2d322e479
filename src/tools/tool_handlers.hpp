// Each tool's JSON result value: reads its arguments, calls the store or the engine, and
// builds the value that the envelope carries under "result".
#pragma once

#include <nlohmann/json.hpp>

#include "tools/tool_table.hpp"

namespace orvelin::detail {

// Takes no arguments; the table registers it with ToolEffect::MovesClock rather than as a read,
// because each call moves the store's transaction clock forward.
nlohmann::json nowTool(const ToolContext& ctx, const ArgumentReader& args);
// The reader is named fields because the table registers this handler through eventChanger: its
// argument names are the event's own fields (kEventFieldNames, NameKind::EventField), not a
// separate argument list.
nlohmann::json addEventTool(const ToolContext& ctx, const ArgumentReader& fields);
// Reads the same event fields as addEventTool; the rule that branch_id must not be main appears in
// the schema only as description text, not as a constraint.
nlohmann::json addProjectionTool(const ToolContext& ctx, const ArgumentReader& fields);
nlohmann::json getEventTool(const ToolContext& ctx, const ArgumentReader& args);
nlohmann::json queryRangeTool(const ToolContext& ctx, const ArgumentReader& args);
nlohmann::json explainTool(const ToolContext& ctx, const ArgumentReader& args);
nlohmann::json whatHappenedDuringTool(const ToolContext& ctx, const ArgumentReader& args);
nlohmann::json getAncestorsTool(const ToolContext& ctx, const ArgumentReader& args);
nlohmann::json getDescendantsTool(const ToolContext& ctx, const ArgumentReader& args);
nlohmann::json getCausesTool(const ToolContext& ctx, const ArgumentReader& args);
nlohmann::json getEffectsTool(const ToolContext& ctx, const ArgumentReader& args);
nlohmann::json findRelatedTool(const ToolContext& ctx, const ArgumentReader& args);
// Promote and refute take a required branch plus at and at_ns, which only the extended catalogue
// accepts; prune takes the branch alone.
nlohmann::json promoteBranchTool(const ToolContext& ctx, const ArgumentReader& args);
nlohmann::json refuteBranchTool(const ToolContext& ctx, const ArgumentReader& args);
nlohmann::json pruneBranchTool(const ToolContext& ctx, const ArgumentReader& args);
nlohmann::json isRefutedTool(const ToolContext& ctx, const ArgumentReader& args);
nlohmann::json getProjectionsTool(const ToolContext& ctx, const ArgumentReader& args);
nlohmann::json getRefutedBranchesTool(const ToolContext& ctx, const ArgumentReader& args);
nlohmann::json listBranchesTool(const ToolContext& ctx, const ArgumentReader& args);
nlohmann::json getAllEventsTool(const ToolContext& ctx, const ArgumentReader& args);
nlohmann::json whyNotTool(const ToolContext& ctx, const ArgumentReader& args);
// Takes mutation or, in the extended catalogue, a mutations list, and is registered as a read
// because the fork's additions are taken back.
nlohmann::json explainWithTool(const ToolContext& ctx, const ArgumentReader& args);
nlohmann::json listToolsTool(const ToolContext& ctx, const ArgumentReader& args);

}  // namespace orvelin::detail
