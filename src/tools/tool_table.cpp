/*
 * Builds one compile-time constant table of every tool and answers lookups against it. Each entry
 * is assembled by reader or changer, which fill in the effect, safety flags, handler, optional
 * result writer and accepted argument names; specifiedAs, extendedBy and extendedOnly then adjust
 * an entry for the two catalogues. The specified catalogue is the fixed one, and the extended one
 * adds tools, arguments, description notes and looser event schemas. findTool, unknownToolMessage
 * and acceptedArguments read the same table, always filtered by the catalogue the caller asks for,
 * so a tool or argument marked extended-only stays invisible to specified callers.
 */
#include "tools/tool_table.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "orvelin/core/time_point.hpp"
#include "tools/event_reader.hpp"
#include "tools/name_list.hpp"
#include "tools/search_tool.hpp"
#include "tools/tool_handlers.hpp"
#include "tools/tool_schemas.hpp"
#include "tools/tool_writers.hpp"

namespace orvelin::detail {

namespace {

// Text joined from constant pieces at compile time, so that the table stays a constant.
template <const std::string_view&... pieces>
class JoinedText {
    // A fold over the pieces' sizes: pieces "ab" and "cde" give 5. No terminating NUL is added.
    static constexpr std::size_t kSize = (pieces.size() + ...);
    // The immediately invoked lambda runs at compile time and fills the array one piece after
    // another, in template-argument order.
    static constexpr std::array<char, kSize> kChars = [] {
        std::array<char, kSize> chars{};
        auto out = chars.begin();
        ((out = std::copy(pieces.begin(), pieces.end(), out)), ...);
        return chars;
    }();

public:
    // The view points into the static member kChars, so it stays valid for the whole program; it
    // is not NUL-terminated, so data() must not be passed where a C string is expected.
    static constexpr std::string_view value{kChars.data(), kSize};
};

// The argument names each tool accepts: exactly the properties of its input schema.
constexpr std::array<std::string_view, 3> kLookupArgs{"id", "as_of", "branch"};
// Order here does not affect matching, which uses std::find, but acceptedArguments returns the
// names in this order.
constexpr std::array<std::string_view, 5> kWindowArgs{"start", "end", "as_of", "branch", "versions"};
constexpr std::array<std::string_view, 4> kExplainArgs{"id", "as_of", "require_completed_before", "branch"};
constexpr std::array<std::string_view, 5> kRelatedArgs{"id", "relation", "as_of", "branch", "versions"};
constexpr std::array<std::string_view, 1> kBranchArgs{"branch"};
// Used by promote_branch and refute_branch, and matches the properties of lifecycleChangeSchema.
constexpr std::array<std::string_view, 3> kLifecycleChangeArgs{"branch", "at", "at_ns"};
// The subset of kLifecycleChangeArgs that only the extended catalogue accepts.
constexpr std::array<std::string_view, 2> kLifecycleTimeArgs{"at", "at_ns"};
constexpr std::array<std::string_view, 1> kIdArgs{"id"};
// Includes mutations, which extendedBy then removes from the specified catalogue.
constexpr std::array<std::string_view, 6> kExplainWithArgs{"target_id", "mutation", "as_of", "require_completed_before",
                                                           "branch",    "mutations"};

// Ends with a space because kSupportedTimeRangeText is joined directly after it.
constexpr std::string_view kAddEventHead =
    "Add an event as a new version of its id, on the branch named by branch_id: main (ground truth) unless another "
    "branch is named. Required fields: id, valid_from, valid_to. Optional: type, data, causal_links, recorded_at "
    "(defaults to now), branch_id, confidence. An event object returned by a tool is accepted back as it is. Its "
    "times must lie in the supported range ";
// A named constant rather than a literal: JoinedText takes references to string_view objects with
// static storage, and a bare literal cannot be passed there.
constexpr std::string_view kFullStop = ".";
// Fixed at compile time, so kTools can hold it as a plain string_view.
constexpr std::string_view kAddEventDescription = JoinedText<kAddEventHead, kSupportedTimeRangeText, kFullStop>::value;

// Arguments added later, and the argument a later one can stand in for.
constexpr std::array<std::string_view, 1> kVersionsArg{"versions"};
constexpr std::array<std::string_view, 1> kMutationsArg{"mutations"};
// The argument that mutations can replace; passed to extendedBy as `optional`, so it is required
// only in the specified catalogue.
constexpr std::array<std::string_view, 1> kMutationArg{"mutation"};

// What the extended catalogue adds to the descriptions of the tools that take those arguments.
constexpr std::string_view kWindowVersionsNote =
    "Each event is shown as its current version only (the one get_event returns under the same as_of and branch), "
    "and only if that version overlaps the window; pass versions='all' to see every visible version, corrected "
    "beliefs beside their corrections.";
constexpr std::string_view kRelatedVersionsNote =
    "Only the current version of each event (the one get_event returns under the same as_of and branch) is "
    "matched; pass versions='all' to match every visible version, one entry per matching version.";
constexpr std::string_view kMutationsNote =
    "For a what-if with several events pass `mutations`, a list of such events, instead of `mutation`: they are "
    "added in order, so a later one may name an earlier one in causal_links, and all are taken back afterwards.";

// What a read shows a model; a read is idempotent and destroys nothing.
struct Shown {
    // The name the table is searched by in findTool and listed under in unknownToolMessage.
    std::string_view name;
    std::string_view title;
    std::string_view description;
    // Holds a schema function such as lookupSchema rather than built JSON, which lets the table
    // stay a constant.
    ToolSchema input_schema;
};

// What a change does beyond changing the store.
struct ChangeTraits {
    // Only prune_branch sets this.
    bool destructive = false;
    // Set for refute_branch and prune_branch; now, add_event, add_projection and promote_branch
    // leave it false.
    bool idempotent = false;
};

// Every read is marked non-destructive, idempotent and present in both catalogues. The defaults
// cover get_refuted_branches, get_all_events, list_branches and list_tools, whose schemas have no
// properties and so take no argument names and no writer. Members not named here, such as
// extended_note and extended_optional, keep their defaults.
constexpr ToolEntry reader(Shown shown, ToolHandler handler, ToolWriter writer = nullptr, ToolNames accepted = {}) {
    return {.name = shown.name,
            .title = shown.title,
            .description = shown.description,
            .input_schema = shown.input_schema,
            .effect = ToolEffect::Reads,
            .destructive = false,
            .idempotent = true,
            .membership = ToolMembership::Both,
            .handler = handler,
            .writer = writer,
            .accepted = accepted,
            .extended_arguments = {},
            .kind = NameKind::Argument,
            .specified_input_schema = nullptr};
}

// A change never gets a writer. effect defaults to Changes, and now overrides it with MovesClock.
// promote_branch and refute_branch pass kLifecycleTimeArgs as extended_arguments.
constexpr ToolEntry changer(Shown shown, ChangeTraits traits, ToolHandler handler, ToolNames accepted = {},
                            ToolEffect effect = ToolEffect::Changes, ToolNames extended_arguments = {}) {
    return {.name = shown.name,
            .title = shown.title,
            .description = shown.description,
            .input_schema = shown.input_schema,
            .effect = effect,
            .destructive = traits.destructive,
            .idempotent = traits.idempotent,
            .membership = ToolMembership::Both,
            .handler = handler,
            .writer = nullptr,
            .accepted = accepted,
            .extended_arguments = extended_arguments,
            .kind = NameKind::Argument,
            .specified_input_schema = nullptr};
}

// A tool whose schema in the specified catalogue is another one: an event's valid_to is
// optional only in the extended catalogue.
constexpr ToolEntry specifiedAs(ToolSchema specified, ToolEntry entry) {
    // Used by add_event, add_projection and explain_with, whose shown input_schema is the open
    // extended form; this stores the stricter form for the specified catalogue.
    entry.specified_input_schema = specified;
    return entry;
}

// A tool given arguments that only the extended catalogue has, with the sentence that
// catalogue adds to its description; `optional` are required only in the specified one.
constexpr ToolEntry extendedBy(ToolEntry entry, ToolNames arguments, std::string_view note, ToolNames optional = {}) {
    // These names are dropped from acceptedArguments in the specified catalogue.
    entry.extended_arguments = arguments;
    entry.extended_note = note;
    // Names still accepted in both catalogues, but required only in the specified one, e.g.
    // mutation for explain_with.
    entry.extended_optional = optional;
    return entry;
}

// A tool added after the specified catalogue was fixed.
constexpr ToolEntry extendedOnly(ToolEntry entry) {
    // Applied to list_branches and search_events; findTool then returns nullptr for them in the
    // specified catalogue.
    entry.membership = ToolMembership::ExtendedOnly;
    return entry;
}

// add_event and add_projection: their arguments are the fields of one event.
constexpr ToolEntry eventChanger(Shown shown, ToolHandler handler) {
    // Empty ChangeTraits: these changes are marked neither destructive nor idempotent, since each
    // call records a new version. The accepted names are the event field names.
    ToolEntry entry = changer(shown, {}, handler, kEventFieldNames);
    // Marks the accepted names as event fields rather than tool arguments.
    entry.kind = NameKind::EventField;
    return entry;
}

// A tool or an argument added later is marked here: membership ExtendedOnly for a tool,
// its names in extended_arguments for an argument (extendedBy, which also takes the sentence
// the extended description adds).
constexpr std::array kTools{
    // Moves the clock forward, so calling it again gives a later time.
    changer({"now", "Current time",
             "Current monotonic transaction time. Returns {iso, ns}. Use this as an offset anchor when constructing "
             "future timestamps.",
             noArgumentsSchema},
            {}, nowTool, {}, ToolEffect::MovesClock),
    specifiedAs(addEventSchema,
                eventChanger({"add_event", "Record an event", kAddEventDescription, addEventOpenSchema}, addEventTool)),
    specifiedAs(addProjectionSchema,
                eventChanger({"add_projection", "Record a projected event",
                              "Add a hypothetical/future event on a non-main branch. Same fields as add_event but "
                              "branch_id must not be 'main'.",
                              addProjectionOpenSchema},
                             addProjectionTool)),
    reader({"get_event", "Get an event",
            "Look up the latest version of an event by id. Optional as_of to replay the system's past belief state. "
            "Optional branch to filter.",
            lookupSchema},
           getEventTool, nullptr, kLookupArgs),
    extendedBy(reader({"query_range", "Events in a time window",
                       "Events whose valid interval overlaps [start, end]. Bitemporal and branch-aware.", windowSchema},
                      queryRangeTool, writeQueryRange, kWindowArgs),
               kVersionsArg, kWindowVersionsNote),
    reader({"explain", "Explain an event",
            "Causal ancestry of an event, returned as full events in temporal order. Answers 'why did this happen?' "
            "from the system's belief state at the given transaction time.",
            explainSchema},
           explainTool, writeExplain, kExplainArgs),
    extendedBy(reader({"what_happened_during", "What happened during a window",
                       "Events overlapping a time window, returned as full events. Answers 'what was going on during "
                       "this interval?'.",
                       windowSchema},
                      whatHappenedDuringTool, writeWhatHappenedDuring, kWindowArgs),
               kVersionsArg, kWindowVersionsNote),
    reader({"get_ancestors", "Causal ancestors", "Transitive causal ancestors of an event (ids only).", lookupSchema},
           getAncestorsTool, writeAncestors, kLookupArgs),
    reader({"get_descendants", "Causal descendants", "Transitive causal descendants of an event (ids only).",
            lookupSchema},
           getDescendantsTool, writeDescendants, kLookupArgs),
    reader({"get_causes", "Direct causes", "Direct causal parents of an event (ids only).", lookupSchema},
           getCausesTool, writeCauses, kLookupArgs),
    reader({"get_effects", "Direct effects", "Direct causal children of an event (ids only).", lookupSchema},
           getEffectsTool, writeEffects, kLookupArgs),
    extendedBy(reader({"find_related", "Events in an interval relation",
                       "Find events standing in a given Allen interval relation to a source event. Relation names: "
                       "precedes, meets, overlaps, finished_by, contains, starts, equals, started_by, during, "
                       "finishes, overlapped_by, met_by, preceded_by.",
                       findRelatedSchema},
                      findRelatedTool, writeRelated, kRelatedArgs),
               kVersionsArg, kRelatedVersionsNote),
    // Adds main-branch copies with every call.
    changer({"promote_branch", "Promote a branch to ground truth",
             "Promote a projection branch to ground truth. Appends main-branch copies of every event on the source "
             "branch with a fresh monotonic recorded_at, preserving the originals so bitemporal as_of queries before "
             "the promotion still see the projection form. Clears any refutation marker on the branch.",
             promoteBranchSchema},
            {}, promoteBranchTool, kLifecycleChangeArgs, ToolEffect::Changes, kLifecycleTimeArgs),
    changer({"refute_branch", "Refute a branch",
             "Mark a projection branch as refuted. Non-destructive: event data is preserved, but default queries will "
             "skip this branch. Explicit branch-name queries still see it.",
             refuteBranchSchema},
            {.idempotent = true}, refuteBranchTool, kLifecycleChangeArgs, ToolEffect::Changes, kLifecycleTimeArgs),
    // The one change that loses what the memory held.
    changer({"prune_branch", "Prune a branch",
             "Destructively remove every event on a projection branch and clear any refutation marker. Use for "
             "cleanup. Main branch is protected.",
             pruneBranchSchema},
            {.destructive = true, .idempotent = true}, pruneBranchTool, kBranchArgs),
    reader({"is_refuted", "Is a branch refuted?", "Check whether a branch is currently marked as refuted.",
            isRefutedSchema},
           isRefutedTool, nullptr, kBranchArgs),
    reader({"get_projections", "Open projections",
            "List every projection event (i.e. every non-main-branch event). Without a branch filter, skips refuted "
            "branches so you see only the open projections. Pass an explicit branch name to retrieve events on a "
            "specific projection branch even if it is refuted. Use this to enumerate the open forward-looking "
            "predictions the agent is currently entertaining, or to fetch the events on a named branch for audit "
            "purposes.",
            projectionsSchema},
           getProjectionsTool, writeProjections, kBranchArgs),
    reader({"get_refuted_branches", "Refuted branches",
            "List the names of every projection branch currently marked as refuted. Refuted branches are preserved "
            "(their events are still queryable by explicit branch name and via why_not) but default queries skip "
            "them. Use this as the starting point for a counterfactual sweep \u2014 pair it with why_not to "
            "enumerate every refuted prediction of an event that did not happen and its would-have-been causal "
            "chain.",
            noArgumentsSchema},
           getRefutedBranchesTool),
    extendedOnly(reader({"list_branches", "Branches and their lifecycle",
                         "List every projection branch (main is not listed), sorted by name, with its status "
                         "(open, promoted or refuted), when it was opened (its first version's recorded_at), "
                         "promoted and refuted (null when that never happened or is not known), and its number of "
                         "versions. Default queries see only open branches; a question with as_of sees each branch "
                         "as it stood then.",
                         noArgumentsSchema},
                        listBranchesTool)),
    reader({"get_all_events", "All events",
            "Return every event currently in the store, across all branches (including refuted) and all versions, in "
            "insertion order. Useful for introspection when you need the full shape of the memory and the targeted "
            "query tools (explain, query_range, get_event) are too narrow. Returns events as full records with id, "
            "valid_from, valid_to, recorded_at, type, data, causal_links, branch_id, and confidence.",
            noArgumentsSchema},
           getAllEventsTool, writeAllEvents),
    reader({"why_not", "Why an event did not happen",
            "Counterfactual query: 'why did this event NOT happen?' Returns one entry per prediction of the given "
            "event id on a refuted projection branch (a branch that predicted it several times gives several "
            "entries). Each entry has the refuted branch name, the predicted event (with data/confidence/links), and "
            "the would-have-been causal chain walked across all branches (not just refuted ones), each cause as its "
            "newest stored version, so you see the full hypothetical ancestry. Empty once the event has any version "
            "on main (it did happen), if no prediction of it was ever made, or if every predicting branch was "
            "promoted or pruned rather than refuted. Use this to answer 'what almost happened?' without losing the "
            "bitemporal distinction.",
            whyNotSchema},
           whyNotTool, writeWhyNot, kIdArgs),
    // Appends the mutation only for the length of the question and takes it back.
    specifiedAs(
        explainWithSchema,
        extendedBy(
            reader(
                {"explain_with", "Hypothetical explanation",
                 "Hypothetical explain: ask 'if this event had happened, what would its causal explanation look like?' "
                 "Clones the current core, applies the supplied mutation event via add_event on the fork, then runs "
                 "explain() against the fork. The original core is untouched \u2014 callers can test causal hypotheses "
                 "without committing them. The `mutation` argument takes the same shape as add_event (id, valid_from, "
                 "valid_to required; type, data, causal_links, branch_id, confidence, recorded_at optional).",
                 explainWithOpenSchema},
                explainWithTool, writeExplainWith, kExplainWithArgs),
            kMutationsArg, kMutationsNote, kMutationArg)),
    extendedOnly(reader({"search_events", "Search events",
                         "Find events by their words, types, data fields and times; search before you ask for an id "
                         "you do not know. Words are ORed and ranked by relevance (BM25); where, types, window and "
                         "changed_since filter; as_of and branch choose the view, as get_event does. Returns "
                         "{hits: [{event, score}], next_cursor}; pass next_cursor back as cursor, with the same "
                         "other arguments, for the next page. Under a result size limit a page may hold fewer hits "
                         "than limit and still carry a cursor.",
                         searchEventsSchema},
                        searchEventsTool, writeSearchEvents, kSearchArgs)),
    reader({"list_tools", "List the tools", "Return the full list of available tools with their input schemas.",
            noArgumentsSchema},
           listToolsTool),
};

}  // namespace

// A span over the static constexpr array, valid for the life of the program.
std::span<const ToolEntry> toolTable() noexcept { return kTools; }

// Linear search returning the first entry that matches both name and catalogue. A tool outside the
// catalogue returns nullptr, the same as an unknown name; for example, search_events looked up in
// the specified catalogue is not found.
const ToolEntry* findTool(std::span<const ToolEntry> table, std::string_view name, ToolCatalogue catalogue) {
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const ToolEntry& entry) { return entry.name == name && entry.in(catalogue); });
    return it != table.end() ? &*it : nullptr;
}

// Lists only the tools visible in the asked catalogue, in table order, so the message never offers
// a tool that findTool would reject there.
std::string unknownToolMessage(std::span<const ToolEntry> table, const std::string& name, ToolCatalogue catalogue) {
    std::vector<std::string_view> names;
    for (const ToolEntry& entry : table) {
        if (entry.in(catalogue)) names.push_back(entry.name);
    }
    return "unknown tool: " + name + " (available: " + nameList(names) + ")";
}

// Starts from every accepted name in table order, so the extended catalogue gets them all. The
// specified catalogue then drops the extended-only ones: for query_range it gets start, end, as_of
// and branch, and for promote_branch it gets branch alone.
std::vector<std::string_view> acceptedArguments(const ToolEntry& tool, ToolCatalogue catalogue) {
    std::vector<std::string_view> names(tool.accepted.begin(), tool.accepted.end());
    if (catalogue == ToolCatalogue::Specified) {
        // std::erase_if removes in place; a tool with no extended_arguments keeps its full list.
        std::erase_if(names, [&](std::string_view name) {
            return std::find(tool.extended_arguments.begin(), tool.extended_arguments.end(), name) !=
                   tool.extended_arguments.end();
        });
    }
    return names;
}

}  // namespace orvelin::detail
