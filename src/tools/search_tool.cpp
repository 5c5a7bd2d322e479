// search_events: reads a search from tool arguments and writes the page, cut short to fit.
#include "tools/search_tool.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "orvelin/core/search_query.hpp"
#include "tools/json_codec.hpp"
#include "tools/name_list.hpp"

namespace orvelin::detail {

namespace {

using nlohmann::json;

// The names the "window" object may hold, handed to its object reader together with the kind of
// name they are.
constexpr std::array<std::string_view, 2> kWindowFields{"start", "end"};
// Removed from the front of a store refusal in runSearch when it is there.
constexpr std::string_view kSearchPrefix = "search: ";

// Reads every argument of search_events into a SearchQuery in a fixed order, refusing an unknown
// order or an out-of-range limit with a ToolCallError; absent text and cursor become empty
// strings, and absent where an empty value of its own type.
SearchQuery readSearch(const ArgumentReader& args) {
    SearchQuery query;
    query.text = args.optionalString("text").value_or("");
    query.types = args.optionalStringArray("types");
    query.where = args.optionalStringChoices("where").value_or(decltype(query.where){});
    if (const auto window = args.optionalObjectReader("window", kWindowFields, NameKind::Argument)) {
        // start goes into a local first because the evaluation order of constructor arguments is
        // unspecified; this way a missing or bad start is reported before end.
        const TimePoint start = window->requiredTime("start");
        query.window = TimeWindow(start, window->requiredTime("end"));
    }
    query.changed_since = args.optionalTime("changed_since");
    query.as_of = args.optionalTime("as_of");
    query.branch = args.optionalString("branch");
    if (const auto order = args.optionalString("order")) {
        query.order = parseSearchOrder(*order);
        // An order name the parser does not know leaves query.order empty and is refused with the
        // accepted names listed.
        if (!query.order)
            throw ToolCallError("unknown order: " + *order + " (expected one of: relevance, recorded, valid_from)");
    }
    // The limit is checked as a signed 64-bit value before it is narrowed to size_t, so a negative
    // such as -1 is refused here rather than becoming a huge count; with no limit the default is
    // used.
    const std::int64_t limit = args.optionalInteger("limit").value_or(SearchQuery::kDefaultLimit);
    if (limit < 1 || limit > static_cast<std::int64_t>(SearchQuery::kMaxLimit)) {
        throw ToolCallError("limit must be between 1 and " + std::to_string(SearchQuery::kMaxLimit) + ", not " +
                            std::to_string(limit));
    }
    query.limit = static_cast<std::size_t>(limit);
    query.cursor = args.optionalString("cursor").value_or("");
    return query;
}

// The store refuses a bad cursor or limit in its own words; the tool names itself instead.
SearchPage runSearch(const ToolContext& ctx, const ArgumentReader& args) {
    const SearchQuery query = readSearch(args);
    try {
        return ctx.core.search(query);
    } catch (const std::invalid_argument& e) {
        std::string message = e.what();
        // For example "search: bad cursor" becomes "bad cursor"; a message without the prefix
        // passes on whole. Only std::invalid_argument is translated; anything else the store
        // throws passes through unchanged.
        if (message.starts_with(kSearchPrefix)) message.erase(0, kSearchPrefix.size());
        throw ToolCallError(std::move(message));
    }
}

// One hit as text, the same object searchEventsTool builds, so its length can be measured before
// it is appended.
std::string hitText(const SearchHit& hit) {
    return json{{"event", eventToJson(hit.event)}, {"score", hit.score}}.dump();
}

// Closes the hits array and the outer object; a cursor is written as a JSON string, so quotes in
// it are escaped, and no cursor as null. A cursor abc gives ],"next_cursor":"abc"}.
std::string tailText(const std::optional<std::string>& cursor) {
    return R"(],"next_cursor":)" + (cursor ? json(*cursor).dump() : std::string("null")) + "}";
}

// Schema of a time argument, accepting either ISO text or an integer nanosecond count, with both
// forms named in its description.
json timeProperty(const std::string& description) {
    return json{{"type", {"string", "integer"}}, {"description", description + " (ISO 8601 UTC or int64 ns)"}};
}

}  // namespace

json searchEventsSchema() {
    // An array of strings, one of the two shapes a "where" value may take.
    const json strings{{"type", "array"}, {"items", {{"type", "string"}}}};
    // With an empty "required" every argument may be left out, and additionalProperties false
    // makes any other name invalid; the property names must stay the same as kSearchArgs.
    return json{
        {"type", "object"},
        {"properties",
         {
             {"text",
              {{"type", "string"},
               {"description",
                "Words to look for, any of them; ranked by BM25. Omit to "
                "filter only (newest first)."}}},
             {"types", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Event types, any of"}}},
             {"where",
              {{"type", "object"},
               {"additionalProperties", {{"anyOf", json::array({{{"type", "string"}}, strings})}}},
               {"description",
                "Data key -> accepted value or list of accepted values, exact match; all keys must "
                "match"}}},
             {"window",
              {{"type", "object"},
               {"properties", {{"start", timeProperty("Window start")}, {"end", timeProperty("Window end")}}},
               {"required", {"start", "end"}},
               {"additionalProperties", false},
               {"description", "Valid-time window the hit's interval overlaps, as in query_range"}}},
             {"changed_since", timeProperty("Only versions recorded at or after this: what changed since then")},
             {"as_of", timeProperty("Transaction-time ceiling: search what was believed then")},
             {"branch", {{"type", "string"}, {"description", "Branch filter"}}},
             {"order",
              {{"type", "string"},
               {"enum", {"relevance", "recorded", "valid_from"}},
               {"description", "relevance (default with text), recorded or valid_from (newest first)"}}},
             {"limit",
              {{"type", "integer"},
               {"minimum", 1},
               {"maximum", SearchQuery::kMaxLimit},
               {"default", SearchQuery::kDefaultLimit},
               {"description", "Hits per page"}}},
             {"cursor", {{"type", "string"}, {"description", "next_cursor of the previous page, to continue"}}},
         }},
        {"required", json::array()},
        {"additionalProperties", false},
    };
}

json searchEventsTool(const ToolContext& ctx, const ArgumentReader& args) {
    const SearchPage page = runSearch(ctx, args);
    json hits = json::array();
    for (const SearchHit& hit : page.hits)
        hits.push_back(json{{"event", eventToJson(hit.event)}, {"score", hit.score}});
    // next_cursor is null when the store returned none.
    return json{{"hits", std::move(hits)}, {"next_cursor", page.next_cursor ? json(*page.next_cursor) : json(nullptr)}};
}

void writeSearchEvents(const ToolContext& ctx, const ArgumentReader& args, ResultText& out) {
    const SearchPage page = runSearch(ctx, args);
    out.append(R"({"hits":[)");
    // Stays the store's cursor unless the page is cut short below.
    std::optional<std::string> next = page.next_cursor;
    for (std::size_t i = 0; i < page.hits.size(); ++i) {
        // Checked once per hit, before any text for it is built.
        out.checkCancelled();
        // Every hit after the first is preceded by a comma, which counts toward its size.
        std::string item = i == 0 ? "" : ",";
        item += hitText(page.hits[i]);
        // Had the page stopped after this hit, this is how it would end.
        const bool last = i + 1 == page.hits.size();
        const std::string tail = tailText(last ? page.next_cursor : std::optional(page.hits[i].cursor));
        // Counts the text already written, this hit and the tail that would close the page after
        // it. Example: limit 100, 60 written, item 30, tail 20 gives 110, so this hit is left out.
        // The first hit is never checked, so a page holds at least one hit whenever the store
        // returned any.
        if (i > 0 && out.limit() && out.size() + item.size() + tail.size() > *out.limit()) {
            // The previous hit's own cursor continues right after the last hit written.
            next = page.hits[i - 1].cursor;
            break;
        }
        out.append(item);
    }
    // The tail is written once, with either the store's cursor or that of the last hit that
    // fitted.
    out.append(tailText(next));
}

}  // namespace orvelin::detail
