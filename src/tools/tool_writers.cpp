/*
 * Writes each tool result that can grow with the store straight into a ResultText as JSON text,
 * one event or id at a time, instead of building a JSON value first. Each public writer reads its
 * arguments with the tool_arguments readers, opens a JsonArrayText on the output, hands a store or
 * engine visit member a visitor that appends each item, and closes the array. Explanation and
 * why-not results wrap literal JSON framing around nested arrays on the same ResultText, so the
 * order of appends is the order of the text.
 */
#include "tools/tool_writers.hpp"

#include <span>
#include <string>

#include "tools/tool_arguments.hpp"

namespace orvelin::detail {

namespace {

// A visitor that writes each event it is handed as the next item of `array`.
auto eventItems(JsonArrayText& array) {
    // The visitor returns true after every item so the visit walks on to the end; the item's text
    // comes from a callback handed to array.item, so the array object decides where each item
    // lands.
    return [&array](const EventView& event) {
        array.item([&](std::string& text) { appendEventJson(text, event); });
        return true;
    };
}

// A visitor that writes each id it is handed as the next item of `array`.
auto idItems(JsonArrayText& array) {
    // Ids are written by name as JSON strings, never as their interned numbers.
    return [&array](IdView id) {
        array.item([&](std::string& text) { appendJsonString(text, id.name()); });
        return true;
    };
}

// `visit` receives the visitor and chooses which member to walk with which arguments, while
// opening and closing the array stays here; close() runs only after the walk returns, so the array
// ends after its last item.
template <typename Visit>
void writeEvents(ResultText& out, Visit&& visit) {
    JsonArrayText array(out);
    visit(eventItems(array));
    array.close();
}

template <typename Visit>
void writeIds(ResultText& out, Visit&& visit) {
    JsonArrayText array(out);
    visit(idItems(array));
    array.close();
}

// {"causes":[...],"completed_before_target":...} of engine.visitExplanation.
void writeExplanation(const TemporalEngine& engine, const ExplainArguments& read, ResultText& out) {
    // The causes array is nested in an object: the brace and key must be appended before
    // writeEvents starts, and the flag and closing brace after it.
    out.append(R"({"causes":)");
    writeEvents(out, [&](auto&& visit) {
        engine.visitExplanation(read.id, read.as_of, read.require_completed_before, read.branch, visit);
    });
    // The flag echoes the require_completed_before argument as read; it is not derived from the
    // causes written.
    out.append(read.require_completed_before ? R"(,"completed_before_target":true})"
                                             : R"(,"completed_before_target":false})");
}

// The four causal-graph tools differ only in the store member they visit.
using CausalVisit = bool (TemporalCore::*)(std::string_view, const std::optional<TimePoint>&,
                                           const std::optional<std::string>&, const TemporalCore::IdVisitor&) const;

template <CausalVisit visitMember>
void writeCausal(const ToolContext& ctx, const ArgumentReader& args, ResultText& out) {
    const LookupArguments read = readLookup(args);
    writeIds(out, [&](auto&& visit) { (ctx.core.*visitMember)(read.id, read.as_of, read.branch, visit); });
}

}  // namespace

// Walks ctx.core's range directly, with the window, as_of and branch that readWindow took from the
// arguments.
void writeQueryRange(const ToolContext& ctx, const ArgumentReader& args, ResultText& out) {
    const WindowArguments read = readWindow(args);
    writeEvents(out, [&](auto&& visit) { ctx.core.visitRange(read.window, read.as_of, read.branch, visit); });
}

void writeExplain(const ToolContext& ctx, const ArgumentReader& args, ResultText& out) {
    writeExplanation(ctx.engine, readExplain(args), out);
}

// The same range walk as writeQueryRange, reached through the engine's core() rather than
// ctx.core.
void writeWhatHappenedDuring(const ToolContext& ctx, const ArgumentReader& args, ResultText& out) {
    const WindowArguments read = readWindow(args);
    writeEvents(out, [&](auto&& visit) { ctx.engine.core().visitRange(read.window, read.as_of, read.branch, visit); });
}

void writeAncestors(const ToolContext& ctx, const ArgumentReader& args, ResultText& out) {
    writeCausal<&TemporalCore::visitAncestors>(ctx, args, out);
}

void writeDescendants(const ToolContext& ctx, const ArgumentReader& args, ResultText& out) {
    writeCausal<&TemporalCore::visitDescendants>(ctx, args, out);
}

void writeCauses(const ToolContext& ctx, const ArgumentReader& args, ResultText& out) {
    writeCausal<&TemporalCore::visitCauses>(ctx, args, out);
}

void writeEffects(const ToolContext& ctx, const ArgumentReader& args, ResultText& out) {
    writeCausal<&TemporalCore::visitEffects>(ctx, args, out);
}

// Adds the relation argument to the usual id, as_of and branch lookup.
void writeRelated(const ToolContext& ctx, const ArgumentReader& args, ResultText& out) {
    const RelatedArguments read = readRelated(args);
    const LookupArguments& lookup = read.lookup;
    writeIds(out, [&](auto&& visit) {
        ctx.core.visitRelated(lookup.id, read.relation, lookup.as_of, lookup.branch, visit);
    });
}

// Reads only an optional "branch"; without one, visitProjections gets an empty optional.
void writeProjections(const ToolContext& ctx, const ArgumentReader& args, ResultText& out) {
    const auto branch = args.optionalString("branch");
    writeEvents(out, [&](auto&& visit) { ctx.core.visitProjections(branch, visit); });
}

// Takes no arguments and writes every event the core visits.
void writeAllEvents(const ToolContext& ctx, const ArgumentReader&, ResultText& out) {
    writeEvents(out, [&](auto&& visit) { ctx.core.visitAllEvents(visit); });
}

// [{"branch":...,"hypothetical_event":...,"would_have_been_causes":[...]}, ...]
void writeWhyNot(const ToolContext& ctx, const ArgumentReader& args, ResultText& out) {
    // Each entry object is split across writes: the item callback appends its opening fields up to
    // the causes key, the nested causes array follows straight on `out`, and the closing brace is
    // appended last, all before the next prediction is visited.
    const std::string id = args.requiredString("id");
    JsonArrayText entries(out);
    ctx.core.visitWhyNot(id, [&](const EventView& prediction, std::span<const EventView> causes) {
        entries.item([&](std::string& text) {
            text += R"({"branch":)";
            appendJsonString(text, prediction.branchId());
            text += R"(,"hypothetical_event":)";
            appendEventJson(text, prediction);
            text += R"(,"would_have_been_causes":)";
        });
        // The causes arrive as a finished span, so this visit walks the span instead of a store
        // member.
        writeEvents(out, [&](auto&& visit) {
            for (const EventView& cause : causes) visit(cause);
        });
        out.append("}");
        // True asks visitWhyNot to go on to the next prediction.
        return true;
    });
    entries.close();
}

// The mutation is in the store only while the explanation is written: the store ends as it
// was, also when the read is cancelled half way.
void writeExplainWith(const ToolContext& ctx, const ArgumentReader& args, ResultText& out) {
    // readExplainWith receives a value derived from the catalogue running the call, so the same
    // arguments may be read differently in the specified and extended catalogues.
    const ExplainWithArguments read = readExplainWith(args, validToFieldOf(ctx.catalogue));
    // The explanation is written inside the callback, while the hypothetical event is in the
    // store; writeExplanation reads through ctx.engine, whose core() is the core that holds the
    // mutation.
    ctx.engine.core().withHypotheticalEvent(read.mutation, [&] { writeExplanation(ctx.engine, read.explain, out); });
}

}  // namespace orvelin::detail
