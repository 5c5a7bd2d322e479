// Reads by id and by valid-time window under the visibility rules:
//   recording time at or before the as-of value; with a branch filter only that branch
//   (refuted or not), without one every branch that is not refuted; the latest visible
//   version wins; windows are closed at both ends.
#include "orvelin/core/temporal_core.hpp"

#include <algorithm>

namespace orvelin {

bool TemporalCore::isVisible(const StoredEvent& record, const std::optional<TimePoint>& as_of,
                             const std::optional<std::uint32_t>& branch) const {
    if (as_of && record.recorded_at > *as_of) return false;
    if (branch) return record.branch_id == *branch;
    return !refuted_branches.contains(record.branch_id);
}

bool TemporalCore::hasVisibleVersion(std::uint32_t id, const std::optional<TimePoint>& as_of,
                                     const std::optional<std::uint32_t>& branch) const {
    auto it = versions_by_id.find(id);
    if (it == versions_by_id.end()) return false;
    const auto& versions = it->second;
    return std::any_of(versions.rbegin(), versions.rend(),
                       [&](std::size_t p) { return isVisible(events[p], as_of, branch); });
}

std::optional<TemporalEvent> TemporalCore::get(const std::string& id, const std::optional<TimePoint>& as_of,
                                               const std::optional<std::string>& branch) const {
    const auto number = lookupEventId(id);
    if (!number) return std::nullopt;
    std::optional<std::uint32_t> branch_number;
    if (branch) {
        branch_number = lookupBranchId(*branch);
        if (!branch_number) return std::nullopt;
    }
    auto it = versions_by_id.find(*number);
    if (it == versions_by_id.end()) return std::nullopt;
    for (auto p = it->second.rbegin(); p != it->second.rend(); ++p) {  // newest first
        if (isVisible(events[*p], as_of, branch_number)) return materialize(events[*p]);
    }
    return std::nullopt;
}

std::vector<TemporalEvent> TemporalCore::queryRange(TimeWindow window, const std::optional<TimePoint>& as_of,
                                                    const std::optional<std::string>& branch) const {
    std::optional<std::uint32_t> branch_number;
    if (branch) {
        branch_number = lookupBranchId(*branch);
        if (!branch_number) return {};
    }
    const TimeIndex* index = pickTimeIndex(branch_number);
    if (index == nullptr) return {};

    // Only entries starting at or before the window's end can overlap it.
    auto last = std::upper_bound(index->begin(), index->end(), window.end,
                                 [](TimePoint end, const TimeIndexEntry& e) { return end < e.valid_from; });
    std::vector<TemporalEvent> result;
    for (auto entry = index->begin(); entry != last; ++entry) {
        if (entry->valid_to < window.start) continue;
        const StoredEvent& record = events[entry->position];
        // A branch's own index holds only that branch, so only the default needs the check.
        if (!isVisible(record, as_of, branch_number)) continue;
        result.push_back(materialize(record));
    }
    return result;
}

std::vector<TemporalEvent> TemporalCore::getAllEvents() const {
    std::vector<TemporalEvent> result;
    result.reserve(events.size());
    for (const auto& record : events) result.push_back(materialize(record));
    return result;
}

TemporalEvent TemporalCore::materialize(const StoredEvent& stored) const {
    TemporalEvent event;
    event.id = resolveEventId(stored.id);
    event.valid_from = stored.valid_from;
    event.valid_to = stored.valid_to;
    event.recorded_at = stored.recorded_at;
    event.type = stored.type;
    event.confidence = stored.confidence;
    for (const auto& [key, value] : stored.data) event.data.emplace_hint(event.data.end(), key, value);
    event.causal_links.reserve(stored.causal_links.size());
    for (const std::uint32_t link : stored.causal_links) event.causal_links.push_back(resolveEventId(link));
    event.branch_id = resolveBranchId(stored.branch_id);
    return event;
}

}  // namespace orvelin
