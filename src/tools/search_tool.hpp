// search_events: the tool face of TemporalCore::search, in the extended catalogue.
#pragma once

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/argument_reader.hpp"
#include "tools/result_text.hpp"
#include "tools/tool_table.hpp"

namespace orvelin::detail {

// The arguments search_events accepts: exactly its schema's properties.
inline constexpr std::array<std::string_view, 10> kSearchArgs{"text",  "types",  "where", "window", "changed_since",
                                                              "as_of", "branch", "order", "limit",  "cursor"};

// The input schema of search_events.
nlohmann::json searchEventsSchema();
// {"hits": [{"event": ..., "score": ...}], "next_cursor": text or null}.
nlohmann::json searchEventsTool(const ToolContext& ctx, const ArgumentReader& args);
// The same result as text; under a size limit the page is cut short and its cursor
// continues after the last hit that fitted. A single hit too large is left to the refusal.
void writeSearchEvents(const ToolContext& ctx, const ArgumentReader& args, ResultText& out);

}  // namespace orvelin::detail
