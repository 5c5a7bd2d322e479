/*
 * Implements the tool calls that answer in JSON. Each handler reads its arguments through the
 * shared bundles or the ArgumentReader directly, calls the store (ctx.core) or the engine
 * (ctx.engine), and converts the result. The branch lifecycle handlers first run refusal checks,
 * each throwing a ToolCallError, and only then change the store. Branch times are listed both as
 * ISO text and as nanoseconds.
 */
#include "tools/tool_handlers.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/event_reader.hpp"
#include "tools/json_codec.hpp"
#include "tools/timestamp_text.hpp"
#include "tools/tool_arguments.hpp"

namespace orvelin::detail {

namespace {

using nlohmann::json;

// Events keep the order the store gave.
json eventsToJson(const std::vector<TemporalEvent>& events) {
    json result = json::array();
    for (const TemporalEvent& event : events) {
        result.push_back(eventToJson(event));
    }
    return result;
}

json explanationToJson(const TemporalEngine::Explanation& explanation) {
    return json{{"causes", eventsToJson(explanation.causes)},
                {"completed_before_target", explanation.completed_before_target}};
}

// Each entry pairs a branch with its hypothetical event and the causes it would have had.
json counterfactualsToJson(const std::vector<CounterfactualExplanation>& entries) {
    json result = json::array();
    for (const CounterfactualExplanation& entry : entries) {
        result.push_back(json{
            {"branch", entry.branch},
            {"hypothetical_event", eventToJson(entry.hypothetical_event)},
            {"would_have_been_causes", eventsToJson(entry.would_have_been_causes)},
        });
    }
    return result;
}

// The fixed reply of a tool that changes the store and returns no data.
json statusResult(const char* status) { return json{{"status", status}}; }

// ---- refusals of calls that the store would silently ignore ---------------------------

void refuseMainBranch(const std::string& branch) {
    // The branch is compared by name with kMainBranch.
    if (branch == kMainBranch) {
        throw ToolCallError("the main branch is protected");
    }
}

void refuseUnknownBranch(const TemporalCore& core, const std::string& branch) {
    // A branch the store cannot resolve to an id is refused by name.
    if (!core.lookupBranchId(branch)) {
        throw ToolCallError("unknown branch: " + branch);
    }
}

// A promotion records a time after every stored one; past the supported range it would
// make the store unsaveable.
void refuseUnsaveablePromotion(const TemporalCore& core, const std::string& branch,
                               const std::optional<TimePoint>& at) {
    // The store words the refusal itself; an empty result lets the promotion go ahead.
    if (auto refusal = core.promotionRefusal(branch, at)) throw ToolCallError(std::move(*refusal));
}

// A lifecycle change may not be dated before the store's clock: reads as of later times
// have already been answered.
void refuseEarlierThanClock(const TemporalCore& core, const std::optional<TimePoint>& at) {
    // Only a given at is checked: at equal to the clock passes, one microsecond earlier is
    // refused.
    if (at && *at < core.clock()) {
        throw ToolCallError("at " + formatTimestamp(*at) + " is earlier than the store's clock " +
                            formatTimestamp(core.clock()));
    }
}

json optionalTimeToJson(const std::optional<TimePoint>& time) {
    return time ? json(formatTimestamp(*time)) : json(nullptr);
}

json optionalNanosToJson(const std::optional<TimePoint>& time) {
    return time ? json(timestampNanos(*time)) : json(nullptr);
}

// Each lifecycle time appears twice, as ISO text and as nanoseconds, both null when absent.
json branchToJson(const BranchInfo& branch) {
    return json{
        {"name", branch.name},
        {"status", branchStatusName(branch.status)},
        {"opened_at", optionalTimeToJson(branch.opened_at)},
        {"opened_at_ns", optionalNanosToJson(branch.opened_at)},
        {"promoted_at", optionalTimeToJson(branch.promoted_at)},
        {"promoted_at_ns", optionalNanosToJson(branch.promoted_at)},
        {"refuted_at", optionalTimeToJson(branch.refuted_at)},
        {"refuted_at_ns", optionalNanosToJson(branch.refuted_at)},
        {"versions", branch.versions},
    };
}

// The four causal-graph tools differ only in the store member they call.
using CausalQuery = std::vector<std::string> (TemporalCore::*)(const std::string&, const std::optional<TimePoint>&,
                                                               const std::optional<std::string>&) const;

// The member pointer is a template argument, so each of the four tools is its own function; the
// returned id list becomes a JSON array.
template <CausalQuery query>
json causalGraphTool(const ToolContext& ctx, const ArgumentReader& args) {
    const LookupArguments read = readLookup(args);
    return (ctx.core.*query)(read.id, read.as_of, read.branch);
}

}  // namespace

json nowTool(const ToolContext& ctx, const ArgumentReader&) {
    const TimePoint t = ctx.core.now();
    // Both forms come from one reading of the clock, so they name the same instant, the text to
    // the millisecond.
    return json{{"iso", formatTimestamp(t)}, {"ns", timestampNanos(t)}};
}

json addEventTool(const ToolContext& ctx, const ArgumentReader& fields) {
    // branch defaults to main here, while a projection must name one.
    ctx.core.addEvent(readEvent(fields, BranchField::DefaultsToMain, validToFieldOf(ctx.catalogue)));
    return statusResult("added");
}

json addProjectionTool(const ToolContext& ctx, const ArgumentReader& fields) {
    TemporalEvent event = readEvent(fields, BranchField::Required, validToFieldOf(ctx.catalogue));
    // Checked after reading, so a malformed event is refused for its fields first.
    if (event.branch_id == kMainBranch) {
        throw ToolCallError("branch_id must not be 'main'");
    }
    ctx.core.addProjection(std::move(event));
    return statusResult("added");
}

json getEventTool(const ToolContext& ctx, const ArgumentReader& args) {
    const LookupArguments read = readLookup(args);
    // An id with no event gives null rather than an error.
    const auto event = ctx.core.get(read.id, read.as_of, read.branch);
    return event ? eventToJson(*event) : json(nullptr);
}

json queryRangeTool(const ToolContext& ctx, const ArgumentReader& args) {
    const WindowArguments read = readWindow(args, ctx.catalogue);
    return eventsToJson(ctx.core.queryRange(read.window, read.as_of, read.branch, read.versions));
}

json explainTool(const ToolContext& ctx, const ArgumentReader& args) {
    const ExplainArguments read = readExplain(args);
    return explanationToJson(ctx.engine.explain(read.id, read.as_of, read.require_completed_before, read.branch));
}

json whatHappenedDuringTool(const ToolContext& ctx, const ArgumentReader& args) {
    const WindowArguments read = readWindow(args, ctx.catalogue);
    return eventsToJson(ctx.engine.whatHappenedDuring(read.window, read.as_of, read.branch, read.versions));
}

json getAncestorsTool(const ToolContext& ctx, const ArgumentReader& args) {
    return causalGraphTool<&TemporalCore::getAncestors>(ctx, args);
}

json getDescendantsTool(const ToolContext& ctx, const ArgumentReader& args) {
    return causalGraphTool<&TemporalCore::getDescendants>(ctx, args);
}

json getCausesTool(const ToolContext& ctx, const ArgumentReader& args) {
    return causalGraphTool<&TemporalCore::getCauses>(ctx, args);
}

json getEffectsTool(const ToolContext& ctx, const ArgumentReader& args) {
    return causalGraphTool<&TemporalCore::getEffects>(ctx, args);
}

json findRelatedTool(const ToolContext& ctx, const ArgumentReader& args) {
    const RelatedArguments read = readRelated(args, ctx.catalogue);
    return ctx.core.findRelated(read.lookup.id, read.relation, read.lookup.as_of, read.lookup.branch, read.versions);
}

json promoteBranchTool(const ToolContext& ctx, const ArgumentReader& args) {
    const std::string branch = args.requiredString("branch");
    const std::optional<TimePoint> at = args.optionalStoredTime("at");
    // The refusals run in this order, each throwing before the store changes: main, unknown
    // branch, a time before the clock, then the store's own check of the promotion's time.
    refuseMainBranch(branch);
    refuseUnknownBranch(ctx.core, branch);
    refuseEarlierThanClock(ctx.core, at);
    refuseUnsaveablePromotion(ctx.core, branch, at);
    ctx.core.promoteBranch(branch, at);
    return statusResult("promoted");
}

json refuteBranchTool(const ToolContext& ctx, const ArgumentReader& args) {
    const std::string branch = args.requiredString("branch");
    const std::optional<TimePoint> at = args.optionalStoredTime("at");
    refuseMainBranch(branch);
    refuseEarlierThanClock(ctx.core, at);
    ctx.core.refuteBranch(branch, at);
    return statusResult("refuted");
}

json pruneBranchTool(const ToolContext& ctx, const ArgumentReader& args) {
    const std::string branch = args.requiredString("branch");
    // Pruning takes no time, so only the name and the branch's existence are checked.
    refuseMainBranch(branch);
    refuseUnknownBranch(ctx.core, branch);
    ctx.core.pruneBranch(branch);
    return statusResult("pruned");
}

json isRefutedTool(const ToolContext& ctx, const ArgumentReader& args) {
    return ctx.core.isRefuted(args.requiredString("branch"));
}

json getProjectionsTool(const ToolContext& ctx, const ArgumentReader& args) {
    return eventsToJson(ctx.core.getProjections(args.optionalString("branch")));
}

json getRefutedBranchesTool(const ToolContext& ctx, const ArgumentReader&) { return ctx.core.getRefutedBranches(); }

json listBranchesTool(const ToolContext& ctx, const ArgumentReader&) {
    json result = json::array();
    // One object per branch, in the order the store lists them.
    for (const BranchInfo& branch : ctx.core.branches()) result.push_back(branchToJson(branch));
    return result;
}

json getAllEventsTool(const ToolContext& ctx, const ArgumentReader&) { return eventsToJson(ctx.core.getAllEvents()); }

json whyNotTool(const ToolContext& ctx, const ArgumentReader& args) {
    return counterfactualsToJson(ctx.core.whyNot(args.requiredString("id")));
}

json explainWithTool(const ToolContext& ctx, const ArgumentReader& args) {
    // The mutations are passed to explainWith in the order they were given.
    const ExplainWithArguments read = readExplainWith(args, ctx.catalogue);
    const ExplainArguments& explain = read.explain;
    return explanationToJson(ctx.engine.explainWith(explain.id, read.mutations, explain.as_of,
                                                    explain.require_completed_before, explain.branch));
}

// Lists only tools in the calling catalogue, with their schemas cut down to it.
json listToolsTool(const ToolContext& ctx, const ArgumentReader&) { return toolSchemasOf(toolTable(), ctx.catalogue); }

}  // namespace orvelin::detail
