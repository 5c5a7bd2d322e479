// LLMToolAdapter: the store and the engine published as 22 JSON tools for a language model.
//
//   orvelin::TemporalCore core;
//   orvelin::TemporalEngine engine(core);
//   orvelin::LLMToolAdapter tools(core, engine);
//   auto reply = tools.handleToolCall("get_event", {{"id", "door-opened"}});
//   // reply is {"ok": true, "result": {...}} or {"ok": false, "error": "get_event: ..."}
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "orvelin/core/temporal_core.hpp"
#include "orvelin/engine/temporal_engine.hpp"

namespace orvelin {

class LLMToolAdapter {
public:
    // Binds the adapter to a store and an engine that the caller keeps alive.
    LLMToolAdapter(TemporalCore& core, TemporalEngine& engine);

    // The catalogue: 22 tool descriptors with name, description and input_schema.
    nlohmann::json getToolSchemas() const;
    // Runs one tool call and returns {"ok": true, "result": ...} or {"ok": false, "error": ...},
    // whose message begins with "<tool>: "; never lets a std::exception escape.
    nlohmann::json handleToolCall(const std::string& tool_name, const nlohmann::json& args) const;

private:
    TemporalCore& core_;
    TemporalEngine& engine_;
};

}  // namespace orvelin
