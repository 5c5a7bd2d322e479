// The tool catalogues a language model may be shown, and every fact about each tool in them.
//
//   nlohmann::json tools = orvelin::toolCatalogue(orvelin::ToolCatalogue::Extended);
//   // [{"name": "now", "title": "Current time", "changes_store": true, "commits": false, ...}, ...]
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvelin {

// Which tools, and which of their arguments, an adapter publishes and runs.
enum class ToolCatalogue {
    Specified,  // the established tools and arguments, unchanged from release to release
    Extended,   // the specified ones plus the tools and arguments added since
};

// The catalogue's name as callers write it: "specified" or "extended".
std::string_view toolCatalogueName(ToolCatalogue catalogue) noexcept;
// The catalogue named `name`, or nothing for any other text.
std::optional<ToolCatalogue> findToolCatalogue(std::string_view name) noexcept;

// Every tool of `catalogue` in order, each an object with: name, title, description,
// input_schema (JSON Schema), changes_store, destructive, idempotent (a second identical call
// leaves the store as the first left it) and commits (a durable memory must commit after the
// call). Reads no store.
nlohmann::json toolCatalogue(ToolCatalogue catalogue = ToolCatalogue::Specified);

}  // namespace orvelin
