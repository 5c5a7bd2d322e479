// LLMToolAdapter: the store and the engine published as JSON tools for a language model, those
// of one tool catalogue (tool_catalogue.hpp).
//
//   orvelin::TemporalCore core;
//   orvelin::TemporalEngine engine(core);
//   orvelin::LLMToolAdapter tools(core, engine);  // the specified catalogue
//   auto reply = tools.handleToolCall("get_event", {{"id", "door-opened"}});
//   // reply is {"ok": true, "result": {...}} or {"ok": false, "error": "get_event: ..."}
//   std::string text = tools.callToolText("get_all_events", {}, {.max_result_bytes = 262144});
//   // text is the same envelope as compact JSON, or a refusal naming the result's size
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "orvelin/core/temporal_core.hpp"
#include "orvelin/engine/temporal_engine.hpp"
#include "orvelin/tools/cancel_token.hpp"
#include "orvelin/tools/tool_catalogue.hpp"

namespace orvelin {

// Bounds on one callToolText call. Both apply to reads only: a call that changes the store
// always runs to its end and reports what it did.
struct ToolCallBounds {
    // A read whose result would take more bytes of JSON text is refused with its size.
    std::optional<std::size_t> max_result_bytes = std::nullopt;
    // A read stops at its next item once this is cancelled; the caller keeps it alive.
    const CancelToken* cancel = nullptr;
};

class LLMToolAdapter {
public:
    // Binds the adapter to a store and an engine that the caller keeps alive; it publishes and
    // runs the tools of `catalogue` only.
    LLMToolAdapter(TemporalCore& core, TemporalEngine& engine, ToolCatalogue catalogue = ToolCatalogue::Specified);

    // The catalogue this adapter publishes and runs.
    ToolCatalogue catalogue() const noexcept { return catalogue_; }
    // The descriptors of that catalogue's tools: name, description and input_schema.
    nlohmann::json getToolSchemas() const;
    // Runs one tool call (a tool outside the adapter's catalogue is an unknown tool) and returns {"ok": true, "result":
    // ...} or {"ok": false, "error": ...}, whose message begins with "<tool>: "; never lets a std::exception escape.
    nlohmann::json handleToolCall(const std::string& tool_name, const nlohmann::json& args) const;
    // handleToolCall as compact JSON text (what dump() gives), written item by item: an
    // oversized result is counted, never held whole, and refused with
    // "<tool>: result too large: <N> bytes (limit <L>); narrow the question: ...". A read stopped
    // by the token ends as "<tool>: cancelled". Never lets a std::exception escape.
    std::string callToolText(const std::string& tool_name, const nlohmann::json& args,
                             const ToolCallBounds& bounds = {}) const;

private:
    TemporalCore& core_;
    TemporalEngine& engine_;
    ToolCatalogue catalogue_;
};

}  // namespace orvelin
