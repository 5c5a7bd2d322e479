/*
 * Turns an event into the JSON object that tools return, and maps Allen relation names to values
 * through one table of thirteen entries. allenRelationNamed searches that table,
 * allenRelationNames copies it in its own order, and allenRelationNameList hands it to nameList,
 * which sorts it for messages.
 */
#include "tools/json_codec.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "tools/name_list.hpp"
#include "tools/timestamp_text.hpp"

namespace orvelin::detail {

namespace {

using nlohmann::json;

// allenRelationNames returns entries in exactly this order, so reordering them changes that list;
// lookup by name and the sorted message list do not depend on the order.
constexpr std::array<std::pair<std::string_view, AllenRelation>, 13> kRelationNames{{
    {"precedes", AllenRelation::Precedes},
    {"meets", AllenRelation::Meets},
    {"overlaps", AllenRelation::Overlaps},
    {"finished_by", AllenRelation::FinishedBy},
    {"contains", AllenRelation::Contains},
    {"starts", AllenRelation::Starts},
    {"equals", AllenRelation::Equals},
    {"started_by", AllenRelation::StartedBy},
    {"during", AllenRelation::During},
    {"finishes", AllenRelation::Finishes},
    {"overlapped_by", AllenRelation::OverlappedBy},
    {"met_by", AllenRelation::MetBy},
    {"preceded_by", AllenRelation::PrecededBy},
}};

}  // namespace

json eventToJson(const TemporalEvent& event) {
    // nlohmann's default object keeps keys in sorted byte order, so data's members come out sorted
    // whatever order event.data holds them in.
    json data = json::object();
    for (const auto& [key, value] : event.data) {
        data.emplace(key, value);
    }
    // Each time goes out twice, as formatted text and as an integer from timestampNanos, matching
    // the names in kEventFieldNames, so readEvent accepts the object back unchanged.
    return json{
        {"id", event.id},
        {"valid_from", formatTimestamp(event.valid_from)},
        {"valid_from_ns", timestampNanos(event.valid_from)},
        {"valid_to", formatTimestamp(event.valid_to)},
        {"valid_to_ns", timestampNanos(event.valid_to)},
        {"recorded_at", formatTimestamp(event.recorded_at)},
        {"recorded_at_ns", timestampNanos(event.recorded_at)},
        {"type", event.type},
        {"data", std::move(data)},
        {"causal_links", event.causal_links},
        {"branch_id", event.branch_id},
        {"confidence", event.confidence},
    };
}

std::optional<AllenRelation> allenRelationNamed(std::string_view name) {
    // A linear scan with exact byte comparison, so "Met_By" or "met-by" finds nothing.
    const auto it = std::find_if(kRelationNames.begin(), kRelationNames.end(),
                                 [name](const auto& entry) { return entry.first == name; });
    return it != kRelationNames.end() ? std::optional<AllenRelation>(it->second) : std::nullopt;
}

json allenRelationNames() {
    json names = json::array();
    for (const auto& entry : kRelationNames) {
        names.push_back(entry.first);
    }
    return names;
}

// nameList sorts by byte, so the message list starts with "contains" rather than "precedes".
std::string allenRelationNameList() {
    std::vector<std::string_view> names;
    for (const auto& entry : kRelationNames) {
        names.push_back(entry.first);
    }
    return nameList(names);
}

}  // namespace orvelin::detail
