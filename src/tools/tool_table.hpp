// Every tool, one entry each: what a model is shown (name, title, description, schema), what
// the tool does to the store, the catalogues that hold it, and how the dispatcher runs it
// (the argument names it accepts, its result value, and, for the tools whose results can
// grow with the store, how it writes that result as text item by item).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvelin/core/temporal_core.hpp"
#include "orvelin/engine/temporal_engine.hpp"
#include "orvelin/tools/tool_catalogue.hpp"
#include "tools/argument_reader.hpp"
#include "tools/result_text.hpp"

namespace orvelin::detail {

struct ToolContext {
    TemporalCore& core;
    TemporalEngine& engine;
    ToolCatalogue catalogue;  // the catalogue of the adapter that runs the call
};

enum class ToolEffect {
    Reads,       // leaves the store as it was; may be cancelled and refused for its size
    MovesClock,  // advances the transaction clock, which a durable memory does not keep
    Changes,     // changes what is stored; runs to its end once started
};

// Which catalogues hold a tool.
enum class ToolMembership {
    Both,          // specified and extended
    ExtendedOnly,  // added after the specified catalogue was fixed
};

// The result value of a tool.
using ToolHandler = nlohmann::json (*)(const ToolContext&, const ArgumentReader&);
// The same value as JSON text, written item by item.
using ToolWriter = void (*)(const ToolContext&, const ArgumentReader&, ResultText&);
// The tool's input schema in the extended catalogue.
using ToolSchema = nlohmann::json (*)();

using ToolNames = std::span<const std::string_view>;

struct ToolEntry {
    std::string_view name;
    std::string_view title;  // a few words a client shows for the tool
    std::string_view description;
    ToolSchema input_schema;
    ToolEffect effect;
    bool destructive;  // removes what the memory held
    bool idempotent;   // a second identical call leaves the store as the first left it
    ToolMembership membership;
    ToolHandler handler;
    ToolWriter writer;             // null: the handler's value is written whole
    ToolNames accepted;            // every argument name, exactly the input schema's properties
    ToolNames extended_arguments;  // those of `accepted` that only the extended catalogue has
    NameKind kind;
    std::string_view extended_note = {};          // a sentence the extended catalogue adds to the description
    ToolNames extended_optional = {};             // required in the specified catalogue, optional in the extended one
    ToolSchema specified_input_schema = nullptr;  // null: input_schema less extended_arguments

    // The description `catalogue` shows: the specified one, then the extended note if any.
    std::string descriptionIn(ToolCatalogue catalogue) const {
        std::string text(description);
        if (catalogue == ToolCatalogue::Extended && !extended_note.empty()) text.append(" ").append(extended_note);
        return text;
    }

    // True when `catalogue` holds this tool.
    bool in(ToolCatalogue catalogue) const noexcept {
        return membership == ToolMembership::Both || catalogue == ToolCatalogue::Extended;
    }
    // True unless the call leaves the store as it was.
    bool changesStore() const noexcept { return effect != ToolEffect::Reads; }
    // True when a durable memory must commit after the call.
    bool commits() const noexcept { return effect == ToolEffect::Changes; }
};

// Every tool, in catalogue order.
std::span<const ToolEntry> toolTable() noexcept;

// The tool of `table` that `catalogue` holds under exactly this name, or null.
const ToolEntry* findTool(std::span<const ToolEntry> table, std::string_view name, ToolCatalogue catalogue);
// "unknown tool: <name> (available: ...)", listing the tools `catalogue` holds.
std::string unknownToolMessage(std::span<const ToolEntry> table, const std::string& name, ToolCatalogue catalogue);
// The argument names `tool` accepts in `catalogue`: its extended-only ones are unknown elsewhere.
std::vector<std::string_view> acceptedArguments(const ToolEntry& tool, ToolCatalogue catalogue);
// The facts of every tool of `table` that `catalogue` holds, as toolCatalogue() lists them.
nlohmann::json catalogueOf(std::span<const ToolEntry> table, ToolCatalogue catalogue);
// {name, description, input_schema} of every tool of `table` that `catalogue` holds.
nlohmann::json toolSchemasOf(std::span<const ToolEntry> table, ToolCatalogue catalogue);

}  // namespace orvelin::detail
