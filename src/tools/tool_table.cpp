#include "tools/tool_table.hpp"

#include <algorithm>
#include <array>

#include "tools/event_reader.hpp"
#include "tools/name_list.hpp"
#include "tools/tool_handlers.hpp"
#include "tools/tool_writers.hpp"

namespace orvelin::detail {

namespace {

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

constexpr ToolEntry reader(std::string_view name, ToolHandler handler, ToolWriter writer = nullptr,
                           Names accepted = {}) {
    return {name, handler, writer, accepted, NameKind::Argument, ToolEffect::Reads};
}

constexpr ToolEntry changer(std::string_view name, ToolHandler handler, Names accepted = {}) {
    return {name, handler, nullptr, accepted, NameKind::Argument, ToolEffect::Changes};
}

constexpr ToolEntry eventChanger(std::string_view name, ToolHandler handler) {
    return {name, handler, nullptr, kEventFieldNames, NameKind::EventField, ToolEffect::Changes};
}

constexpr std::array<ToolEntry, 22> kTools{{
    changer("now", nowTool),  // moves the transaction clock
    eventChanger("add_event", addEventTool),
    eventChanger("add_projection", addProjectionTool),
    reader("get_event", getEventTool, nullptr, kLookupArgs),
    reader("query_range", queryRangeTool, writeQueryRange, kWindowArgs),
    reader("explain", explainTool, writeExplain, kExplainArgs),
    reader("what_happened_during", whatHappenedDuringTool, writeWhatHappenedDuring, kWindowArgs),
    reader("get_ancestors", getAncestorsTool, writeAncestors, kLookupArgs),
    reader("get_descendants", getDescendantsTool, writeDescendants, kLookupArgs),
    reader("get_causes", getCausesTool, writeCauses, kLookupArgs),
    reader("get_effects", getEffectsTool, writeEffects, kLookupArgs),
    reader("find_related", findRelatedTool, writeRelated, kRelatedArgs),
    changer("promote_branch", promoteBranchTool, kBranchArgs),
    changer("refute_branch", refuteBranchTool, kBranchArgs),
    changer("prune_branch", pruneBranchTool, kBranchArgs),
    reader("is_refuted", isRefutedTool, nullptr, kBranchArgs),
    reader("get_projections", getProjectionsTool, writeProjections, kBranchArgs),
    reader("get_refuted_branches", getRefutedBranchesTool),
    reader("get_all_events", getAllEventsTool, writeAllEvents),
    reader("why_not", whyNotTool, writeWhyNot, kIdArgs),
    // Appends the mutation only for the length of the question and takes it back.
    reader("explain_with", explainWithTool, writeExplainWith, kExplainWithArgs),
    reader("list_tools", listToolsTool),
}};

}  // namespace

const ToolEntry* findTool(std::string_view name) {
    const auto it =
        std::find_if(kTools.begin(), kTools.end(), [name](const ToolEntry& entry) { return entry.name == name; });
    return it != kTools.end() ? &*it : nullptr;
}

std::string unknownToolMessage(const std::string& name) {
    std::array<std::string_view, kTools.size()> names;
    std::transform(kTools.begin(), kTools.end(), names.begin(), [](const ToolEntry& entry) { return entry.name; });
    return "unknown tool: " + name + " (available: " + nameList(names) + ")";
}

}  // namespace orvelin::detail
