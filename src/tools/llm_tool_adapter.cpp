// Tool-call dispatch: finds the tool, reads its arguments in a fixed order, calls the store
// or the engine and wraps the outcome in {"ok": true, "result": ...} or
// {"ok": false, "error": "<tool>: ..."}.
#include "orvelin/tools/llm_tool_adapter.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/argument_reader.hpp"
#include "tools/event_reader.hpp"
#include "tools/json_codec.hpp"
#include "tools/name_list.hpp"
#include "tools/timestamp_text.hpp"

namespace orvelin {

namespace {

using nlohmann::json;
using detail::ArgumentReader;
using detail::BranchField;
using detail::NameKind;
using detail::ToolCallError;

json okResult(json value) { return json{{"ok", true}, {"result", std::move(value)}}; }

json errorResult(std::string message) { return json{{"ok", false}, {"error", std::move(message)}}; }

// ---- result builders ------------------------------------------------------------------

json eventsToJson(const std::vector<TemporalEvent>& events) {
    json result = json::array();
    for (const TemporalEvent& event : events) {
        result.push_back(detail::eventToJson(event));
    }
    return result;
}

json explanationToJson(const TemporalEngine::Explanation& explanation) {
    return json{{"causes", eventsToJson(explanation.causes)},
                {"completed_before_target", explanation.completed_before_target}};
}

json counterfactualsToJson(const std::vector<CounterfactualExplanation>& entries) {
    json result = json::array();
    for (const CounterfactualExplanation& entry : entries) {
        result.push_back(json{
            {"branch", entry.branch},
            {"hypothetical_event", detail::eventToJson(entry.hypothetical_event)},
            {"would_have_been_causes", eventsToJson(entry.would_have_been_causes)},
        });
    }
    return result;
}

json statusResult(const char* status) { return json{{"status", status}}; }

// ---- argument readers shared by several tools -------------------------------------------

struct Window {
    TimeWindow window;
    std::optional<TimePoint> as_of;
    std::optional<std::string> branch;
};

Window readWindow(const ArgumentReader& args) {
    const TimePoint start = args.requiredTime("start");
    const TimePoint end = args.requiredTime("end");
    auto as_of = args.optionalTime("as_of");
    return {TimeWindow(start, end), as_of, args.optionalString("branch")};
}

AllenRelation readRelation(const ArgumentReader& args) {
    const std::string name = args.requiredString("relation");
    const std::optional<AllenRelation> relation = detail::allenRelationNamed(name);
    if (!relation) {
        throw ToolCallError("unknown Allen relation: " + name + " (expected one of: " +
                            detail::allenRelationNameList() + ")");
    }
    return *relation;
}

ArgumentReader mutationReader(const ArgumentReader& args) {
    return args.objectReader("mutation", detail::kEventFieldNames, NameKind::EventField);
}

// ---- refusals of calls that the store would silently ignore ---------------------------

void refuseMainBranch(const std::string& branch) {
    if (branch == kMainBranch) {
        throw ToolCallError("the main branch is protected");
    }
}

void refuseUnknownBranch(const TemporalCore& core, const std::string& branch) {
    if (!core.lookupBranchId(branch)) {
        throw ToolCallError("unknown branch: " + branch);
    }
}

// A promotion records a time after every stored one; past the supported range it would
// make the store unsaveable.
void refuseUnsaveablePromotion(const TemporalCore& core) {
    if (core.previewPromoteTime() > kLatestSupportedTime) {
        throw ToolCallError("the promotion time would fall outside the supported range " +
                            std::string(kSupportedTimeRangeText));
    }
}

// ---- the tools ------------------------------------------------------------------------

struct ToolContext {
    TemporalCore& core;
    TemporalEngine& engine;
    const LLMToolAdapter& adapter;
};

using ToolHandler = json (*)(const ToolContext&, const ArgumentReader& args);

json nowTool(const ToolContext& ctx, const ArgumentReader&) {
    const TimePoint t = ctx.core.now();
    return json{{"iso", detail::formatTimestamp(t)}, {"ns", detail::timestampNanos(t)}};
}

json addEventTool(const ToolContext& ctx, const ArgumentReader& fields) {
    ctx.core.addEvent(readEvent(fields, BranchField::DefaultsToMain));
    return statusResult("added");
}

json addProjectionTool(const ToolContext& ctx, const ArgumentReader& fields) {
    TemporalEvent event = readEvent(fields, BranchField::Required);
    if (event.branch_id == kMainBranch) {
        throw ToolCallError("branch_id must not be 'main'");
    }
    ctx.core.addProjection(std::move(event));
    return statusResult("added");
}

json getEventTool(const ToolContext& ctx, const ArgumentReader& args) {
    const std::string id = args.requiredString("id");
    const auto as_of = args.optionalTime("as_of");
    const auto branch = args.optionalString("branch");
    const auto event = ctx.core.get(id, as_of, branch);
    return event ? detail::eventToJson(*event) : json(nullptr);
}

json queryRangeTool(const ToolContext& ctx, const ArgumentReader& args) {
    const Window w = readWindow(args);
    return eventsToJson(ctx.core.queryRange(w.window, w.as_of, w.branch));
}

json explainTool(const ToolContext& ctx, const ArgumentReader& args) {
    const std::string id = args.requiredString("id");
    const auto as_of = args.optionalTime("as_of");
    const bool completed_before = args.flag("require_completed_before", true);
    const auto branch = args.optionalString("branch");
    return explanationToJson(ctx.engine.explain(id, as_of, completed_before, branch));
}

json whatHappenedDuringTool(const ToolContext& ctx, const ArgumentReader& args) {
    const Window w = readWindow(args);
    return eventsToJson(ctx.engine.whatHappenedDuring(w.window, w.as_of, w.branch));
}

// The four causal-graph tools differ only in the store member they call.
using CausalQuery = std::vector<std::string> (TemporalCore::*)(const std::string&, const std::optional<TimePoint>&,
                                                               const std::optional<std::string>&) const;

template <CausalQuery query>
json causalGraphTool(const ToolContext& ctx, const ArgumentReader& args) {
    const std::string id = args.requiredString("id");
    const auto as_of = args.optionalTime("as_of");
    const auto branch = args.optionalString("branch");
    return (ctx.core.*query)(id, as_of, branch);
}

json findRelatedTool(const ToolContext& ctx, const ArgumentReader& args) {
    const AllenRelation relation = readRelation(args);
    const std::string id = args.requiredString("id");
    const auto as_of = args.optionalTime("as_of");
    const auto branch = args.optionalString("branch");
    return ctx.core.findRelated(id, relation, as_of, branch);
}

json promoteBranchTool(const ToolContext& ctx, const ArgumentReader& args) {
    const std::string branch = args.requiredString("branch");
    refuseMainBranch(branch);
    refuseUnknownBranch(ctx.core, branch);
    refuseUnsaveablePromotion(ctx.core);
    ctx.core.promoteBranch(branch);
    return statusResult("promoted");
}

json refuteBranchTool(const ToolContext& ctx, const ArgumentReader& args) {
    const std::string branch = args.requiredString("branch");
    refuseMainBranch(branch);
    ctx.core.refuteBranch(branch);
    return statusResult("refuted");
}

json pruneBranchTool(const ToolContext& ctx, const ArgumentReader& args) {
    const std::string branch = args.requiredString("branch");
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

json getAllEventsTool(const ToolContext& ctx, const ArgumentReader&) { return eventsToJson(ctx.core.getAllEvents()); }

json whyNotTool(const ToolContext& ctx, const ArgumentReader& args) {
    return counterfactualsToJson(ctx.core.whyNot(args.requiredString("id")));
}

json explainWithTool(const ToolContext& ctx, const ArgumentReader& args) {
    const TemporalEvent mutation = readEvent(mutationReader(args), BranchField::DefaultsToMain);
    const std::string target_id = args.requiredString("target_id");
    const auto as_of = args.optionalTime("as_of");
    const bool completed_before = args.flag("require_completed_before", true);
    const auto branch = args.optionalString("branch");
    return explanationToJson(ctx.engine.explainWith(target_id, mutation, as_of, completed_before, branch));
}

json listToolsTool(const ToolContext& ctx, const ArgumentReader&) { return ctx.adapter.getToolSchemas(); }

// ---- the table --------------------------------------------------------------------------

// The argument names each tool accepts: exactly the properties of its catalogue schema.
using Names = std::span<const std::string_view>;
constexpr std::array<std::string_view, 3> kLookupArgs{"id", "as_of", "branch"};
constexpr std::array<std::string_view, 4> kWindowArgs{"start", "end", "as_of", "branch"};
constexpr std::array<std::string_view, 4> kExplainArgs{"id", "as_of", "require_completed_before", "branch"};
constexpr std::array<std::string_view, 4> kRelatedArgs{"id", "relation", "as_of", "branch"};
constexpr std::array<std::string_view, 1> kBranchArgs{"branch"};
constexpr std::array<std::string_view, 1> kIdArgs{"id"};
constexpr std::array<std::string_view, 5> kExplainWithArgs{"target_id", "mutation", "as_of", "require_completed_before",
                                                           "branch"};

struct ToolEntry {
    std::string_view name;
    ToolHandler handler;
    Names accepted;
    NameKind kind;
};

constexpr ToolEntry argumentTool(std::string_view name, ToolHandler handler, Names accepted = {}) {
    return {name, handler, accepted, NameKind::Argument};
}

constexpr ToolEntry eventTool(std::string_view name, ToolHandler handler) {
    return {name, handler, detail::kEventFieldNames, NameKind::EventField};
}

constexpr std::array<ToolEntry, 22> kTools{{
    argumentTool("now", nowTool),
    eventTool("add_event", addEventTool),
    eventTool("add_projection", addProjectionTool),
    argumentTool("get_event", getEventTool, kLookupArgs),
    argumentTool("query_range", queryRangeTool, kWindowArgs),
    argumentTool("explain", explainTool, kExplainArgs),
    argumentTool("what_happened_during", whatHappenedDuringTool, kWindowArgs),
    argumentTool("get_ancestors", causalGraphTool<&TemporalCore::getAncestors>, kLookupArgs),
    argumentTool("get_descendants", causalGraphTool<&TemporalCore::getDescendants>, kLookupArgs),
    argumentTool("get_causes", causalGraphTool<&TemporalCore::getCauses>, kLookupArgs),
    argumentTool("get_effects", causalGraphTool<&TemporalCore::getEffects>, kLookupArgs),
    argumentTool("find_related", findRelatedTool, kRelatedArgs),
    argumentTool("promote_branch", promoteBranchTool, kBranchArgs),
    argumentTool("refute_branch", refuteBranchTool, kBranchArgs),
    argumentTool("prune_branch", pruneBranchTool, kBranchArgs),
    argumentTool("is_refuted", isRefutedTool, kBranchArgs),
    argumentTool("get_projections", getProjectionsTool, kBranchArgs),
    argumentTool("get_refuted_branches", getRefutedBranchesTool),
    argumentTool("get_all_events", getAllEventsTool),
    argumentTool("why_not", whyNotTool, kIdArgs),
    argumentTool("explain_with", explainWithTool, kExplainWithArgs),
    argumentTool("list_tools", listToolsTool),
}};

const ToolEntry* findTool(const std::string& name) {
    const auto it =
        std::find_if(kTools.begin(), kTools.end(), [&name](const ToolEntry& entry) { return entry.name == name; });
    return it != kTools.end() ? &*it : nullptr;
}

std::string unknownToolMessage(const std::string& name) {
    std::array<std::string_view, kTools.size()> names;
    std::transform(kTools.begin(), kTools.end(), names.begin(), [](const ToolEntry& entry) { return entry.name; });
    return "unknown tool: " + name + " (available: " + detail::nameList(names) + ")";
}

json runTool(const ToolEntry& tool, const ToolContext& ctx, const json& args) {
    try {
        return okResult(tool.handler(ctx, ArgumentReader(args, tool.accepted, tool.kind)));
    } catch (const ToolCallError& e) {
        return errorResult(std::string(tool.name) + ": " + e.message());
    } catch (const std::exception& e) {
        return errorResult(std::string(tool.name) + ": " + e.what());
    }
}

}  // namespace

LLMToolAdapter::LLMToolAdapter(TemporalCore& core, TemporalEngine& engine) : core_(core), engine_(engine) {}

json LLMToolAdapter::handleToolCall(const std::string& tool_name, const json& args) const {
    try {
        const ToolEntry* tool = findTool(tool_name);
        if (tool == nullptr) {
            return errorResult(unknownToolMessage(tool_name));
        }
        return runTool(*tool, ToolContext{core_, engine_, *this}, args);
    } catch (const std::exception& e) {
        return errorResult(e.what());
    }
}

}  // namespace orvelin
