// Tool-call dispatch: reads a tool's arguments in a fixed order, calls the store or the
// engine and wraps the outcome in {"ok": true, "result": ...} or {"ok": false, "error": ...}.
#include "orvelin/tools/llm_tool_adapter.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/json_codec.hpp"

namespace orvelin {

namespace {

using nlohmann::json;
using detail::eventFromJson;
using detail::eventToJson;
using detail::formatTimestamp;
using detail::parseAllenRelation;
using detail::parseTimestamp;
using detail::timestampNanos;


json okResult(json value) { return json{{"ok", true}, {"result", std::move(value)}}; }

json errorResult(const std::string& message) { return json{{"ok", false}, {"error", message}}; }

// ---- argument readers -----------------------------------------------------------------

std::string requiredString(const json& args, const char* name) { return args.at(name).get<std::string>(); }

TimePoint requiredTimestamp(const json& args, const char* name) { return parseTimestamp(args.at(name)); }

// An optional member counts as absent when `args` is no object or the value is null.
const json* optionalMember(const json& args, const char* name) {
    if (!args.is_object()) {
        return nullptr;
    }
    const auto it = args.find(name);
    return it != args.end() && !it->is_null() ? &*it : nullptr;
}

std::optional<TimePoint> readAsOf(const json& args) {
    const json* as_of = optionalMember(args, "as_of");
    return as_of ? std::optional<TimePoint>(parseTimestamp(*as_of)) : std::nullopt;
}

std::optional<std::string> readBranch(const json& args) {
    const json* branch = optionalMember(args, "branch");
    return branch ? std::optional<std::string>(branch->get<std::string>()) : std::nullopt;
}

bool readRequireCompletedBefore(const json& args) { return args.value("require_completed_before", true); }

TimeWindow readWindow(const json& args) {
    const TimePoint start = requiredTimestamp(args, "start");
    const TimePoint end = requiredTimestamp(args, "end");
    return TimeWindow(start, end);
}

// ---- result builders ------------------------------------------------------------------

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

json statusResult(const char* status) { return json{{"status", status}}; }

// ---- refusals of calls that the store would silently ignore ---------------------------

void refuseMainBranch(std::string_view tool, const std::string& branch) {
    if (branch == kMainBranch) {
        throw std::runtime_error(std::string(tool) + ": the main branch is protected");
    }
}

void refuseUnknownBranch(std::string_view tool, const TemporalCore& core, const std::string& branch) {
    if (!core.lookupBranchId(branch)) {
        throw std::runtime_error(std::string(tool) + ": unknown branch: " + branch);
    }
}

// ---- the tools ------------------------------------------------------------------------

struct ToolContext {
    TemporalCore& core;
    TemporalEngine& engine;
    const LLMToolAdapter& adapter;
};

using ToolHandler = json (*)(const ToolContext&, const json& args);

json nowTool(const ToolContext& ctx, const json&) {
    const TimePoint t = ctx.core.now();
    return json{{"iso", formatTimestamp(t)}, {"ns", timestampNanos(t)}};
}

json addEventTool(const ToolContext& ctx, const json& args) {
    ctx.core.addEvent(eventFromJson(args));
    return statusResult("added");
}

json addProjectionTool(const ToolContext& ctx, const json& args) {
    TemporalEvent event = eventFromJson(args);
    if (event.branch_id == kMainBranch) {
        throw std::runtime_error("add_projection: branch_id must not be 'main'");
    }
    ctx.core.addProjection(std::move(event));
    return statusResult("added");
}

json getEventTool(const ToolContext& ctx, const json& args) {
    const std::string id = requiredString(args, "id");
    const auto as_of = readAsOf(args);
    const auto branch = readBranch(args);
    const auto event = ctx.core.get(id, as_of, branch);
    return event ? eventToJson(*event) : json(nullptr);
}

json queryRangeTool(const ToolContext& ctx, const json& args) {
    const TimeWindow window = readWindow(args);
    const auto as_of = readAsOf(args);
    const auto branch = readBranch(args);
    return eventsToJson(ctx.core.queryRange(window, as_of, branch));
}

json explainTool(const ToolContext& ctx, const json& args) {
    const std::string id = requiredString(args, "id");
    const auto as_of = readAsOf(args);
    const bool completed_before = readRequireCompletedBefore(args);
    const auto branch = readBranch(args);
    return explanationToJson(ctx.engine.explain(id, as_of, completed_before, branch));
}

json whatHappenedDuringTool(const ToolContext& ctx, const json& args) {
    const TimeWindow window = readWindow(args);
    const auto as_of = readAsOf(args);
    const auto branch = readBranch(args);
    return eventsToJson(ctx.engine.whatHappenedDuring(window, as_of, branch));
}

// The four causal-graph tools differ only in the store member they call.
using CausalQuery = std::vector<std::string> (TemporalCore::*)(const std::string&, const std::optional<TimePoint>&,
                                                               const std::optional<std::string>&) const;

template <CausalQuery query>
json causalGraphTool(const ToolContext& ctx, const json& args) {
    const std::string id = requiredString(args, "id");
    const auto as_of = readAsOf(args);
    const auto branch = readBranch(args);
    return (ctx.core.*query)(id, as_of, branch);
}

json findRelatedTool(const ToolContext& ctx, const json& args) {
    const AllenRelation relation = parseAllenRelation(requiredString(args, "relation"));
    const std::string id = requiredString(args, "id");
    const auto as_of = readAsOf(args);
    const auto branch = readBranch(args);
    return ctx.core.findRelated(id, relation, as_of, branch);
}

json promoteBranchTool(const ToolContext& ctx, const json& args) {
    const std::string branch = requiredString(args, "branch");
    refuseMainBranch("promote_branch", branch);
    refuseUnknownBranch("promote_branch", ctx.core, branch);
    ctx.core.promoteBranch(branch);
    return statusResult("promoted");
}

json refuteBranchTool(const ToolContext& ctx, const json& args) {
    const std::string branch = requiredString(args, "branch");
    refuseMainBranch("refute_branch", branch);
    ctx.core.refuteBranch(branch);
    return statusResult("refuted");
}

json pruneBranchTool(const ToolContext& ctx, const json& args) {
    const std::string branch = requiredString(args, "branch");
    refuseMainBranch("prune_branch", branch);
    refuseUnknownBranch("prune_branch", ctx.core, branch);
    ctx.core.pruneBranch(branch);
    return statusResult("pruned");
}

json isRefutedTool(const ToolContext& ctx, const json& args) {
    return ctx.core.isRefuted(requiredString(args, "branch"));
}

json getProjectionsTool(const ToolContext& ctx, const json& args) {
    return eventsToJson(ctx.core.getProjections(readBranch(args)));
}

json getRefutedBranchesTool(const ToolContext& ctx, const json&) { return ctx.core.getRefutedBranches(); }

json getAllEventsTool(const ToolContext& ctx, const json&) { return eventsToJson(ctx.core.getAllEvents()); }

json whyNotTool(const ToolContext& ctx, const json& args) {
    json result = json::array();
    for (const CounterfactualExplanation& entry : ctx.core.whyNot(requiredString(args, "id"))) {
        result.push_back(json{
            {"branch", entry.branch},
            {"hypothetical_event", eventToJson(entry.hypothetical_event)},
            {"would_have_been_causes", eventsToJson(entry.would_have_been_causes)},
        });
    }
    return result;
}

json explainWithTool(const ToolContext& ctx, const json& args) {
    const TemporalEvent mutation = eventFromJson(args.at("mutation"));
    const std::string target_id = requiredString(args, "target_id");
    const auto as_of = readAsOf(args);
    const bool completed_before = readRequireCompletedBefore(args);
    const auto branch = readBranch(args);
    return explanationToJson(ctx.engine.explainWith(target_id, mutation, as_of, completed_before, branch));
}

json listToolsTool(const ToolContext& ctx, const json&) { return ctx.adapter.getToolSchemas(); }

struct ToolEntry {
    std::string_view name;
    ToolHandler handler;
};

constexpr std::array<ToolEntry, 22> kTools{{
    {"now", nowTool},
    {"add_event", addEventTool},
    {"add_projection", addProjectionTool},
    {"get_event", getEventTool},
    {"query_range", queryRangeTool},
    {"explain", explainTool},
    {"what_happened_during", whatHappenedDuringTool},
    {"get_ancestors", causalGraphTool<&TemporalCore::getAncestors>},
    {"get_descendants", causalGraphTool<&TemporalCore::getDescendants>},
    {"get_causes", causalGraphTool<&TemporalCore::getCauses>},
    {"get_effects", causalGraphTool<&TemporalCore::getEffects>},
    {"find_related", findRelatedTool},
    {"promote_branch", promoteBranchTool},
    {"refute_branch", refuteBranchTool},
    {"prune_branch", pruneBranchTool},
    {"is_refuted", isRefutedTool},
    {"get_projections", getProjectionsTool},
    {"get_refuted_branches", getRefutedBranchesTool},
    {"get_all_events", getAllEventsTool},
    {"why_not", whyNotTool},
    {"explain_with", explainWithTool},
    {"list_tools", listToolsTool},
}};

ToolHandler findTool(const std::string& name) {
    const auto it = std::find_if(kTools.begin(), kTools.end(), [&name](const ToolEntry& entry) { return entry.name == name; });
    return it != kTools.end() ? it->handler : nullptr;
}

}  // namespace

LLMToolAdapter::LLMToolAdapter(TemporalCore& core, TemporalEngine& engine) : core_(core), engine_(engine) {}

json LLMToolAdapter::handleToolCall(const std::string& tool_name, const json& args) const {
    try {
        const ToolHandler handler = findTool(tool_name);
        if (handler == nullptr) {
            return errorResult("unknown tool: " + tool_name);
        }
        return okResult(handler(ToolContext{core_, engine_, *this}, args));
    } catch (const std::exception& e) {
        return errorResult(e.what());
    }
}

}  // namespace orvelin
