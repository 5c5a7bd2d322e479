// The 22 tools as the dispatcher finds them: each tool's argument names, what it does to the
// store, how it builds its JSON result, and, for the tools whose results can grow with the
// store, how it writes that result as text item by item.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvelin/core/temporal_core.hpp"
#include "orvelin/engine/temporal_engine.hpp"
#include "tools/argument_reader.hpp"
#include "tools/result_text.hpp"

namespace orvelin {
class LLMToolAdapter;
}

namespace orvelin::detail {

struct ToolContext {
    TemporalCore& core;
    TemporalEngine& engine;
    const LLMToolAdapter& adapter;
};

enum class ToolEffect {
    Reads,    // may be cancelled and refused for its size
    Changes,  // runs to its end once started
};

// The result value of a tool.
using ToolHandler = nlohmann::json (*)(const ToolContext&, const ArgumentReader&);
// The same value as JSON text, written item by item.
using ToolWriter = void (*)(const ToolContext&, const ArgumentReader&, ResultText&);

struct ToolEntry {
    std::string_view name;
    ToolHandler handler;
    ToolWriter writer;  // null: the handler's value is written whole
    std::span<const std::string_view> accepted;
    NameKind kind;
    ToolEffect effect;
};

// The tool with exactly this name, or null.
const ToolEntry* findTool(std::string_view name);
// "unknown tool: <name> (available: ...)".
std::string unknownToolMessage(const std::string& name);

}  // namespace orvelin::detail
