// Reads by id and by valid-time window under the visibility rules:
//   recording time at or before the as-of value; with a branch filter only that branch
//   (refuted or not), without one every branch that is not refuted; the latest visible
//   version wins; windows are closed at both ends. A window asked for the current versions
//   keeps only that winning version of each id.
#include "orvelin/core/temporal_core.hpp"

namespace orvelin {

bool TemporalCore::hasVisibleVersion(std::uint32_t id, const std::optional<TimePoint>& as_of,
                                     const std::optional<std::uint32_t>& branch) const noexcept {
    // The default question is answered by a count kept current by appends and refutations.
    if (!as_of && !branch) return visibility.visibleByDefault(id);
    for (std::uint32_t p = versions.newest(id); p != detail::VersionChains::kNone; p = versions.older(p)) {
        if (visibility.admits(storage.records, p, as_of, branch)) return true;
    }
    return false;
}

bool TemporalCore::isCurrentVersion(std::uint32_t p, const std::optional<TimePoint>& as_of,
                                    const std::optional<std::uint32_t>& branch) const noexcept {
    // get() answers with the first visible version, newest first; p is visible itself, so
    // only the versions newer than p are looked at.
    for (std::uint32_t q = versions.newest(storage.records.id[p]); q != p; q = versions.older(q)) {
        if (visibility.admits(storage.records, q, as_of, branch)) return false;
    }
    return true;
}

std::optional<EventView> TemporalCore::latestVisible(std::uint32_t id_number, const std::optional<TimePoint>& as_of,
                                                     const std::optional<std::uint32_t>& branch_number) const {
    for (std::uint32_t p = versions.newest(id_number); p != detail::VersionChains::kNone; p = versions.older(p)) {
        if (visibility.admits(storage.records, p, as_of, branch_number)) return EventView(storage, p);
    }
    return std::nullopt;
}

std::optional<EventView> TemporalCore::view(std::string_view id, const std::optional<TimePoint>& as_of,
                                            const std::optional<std::string>& branch) const {
    const auto number = storage.event_ids.find(id);
    if (!number) return std::nullopt;
    std::optional<std::uint32_t> branch_number;
    if (branch) {
        branch_number = storage.branch_ids.find(*branch);
        if (!branch_number) return std::nullopt;
    }
    return latestVisible(*number, as_of, branch_number);
}

std::optional<TemporalEvent> TemporalCore::get(const std::string& id, const std::optional<TimePoint>& as_of,
                                               const std::optional<std::string>& branch) const {
    const auto found = view(id, as_of, branch);
    if (!found) return std::nullopt;
    return found->materialize();
}

bool TemporalCore::visitRange(TimeWindow window, const std::optional<TimePoint>& as_of,
                              const std::optional<std::string>& branch, const EventVisitor& visit,
                              Versions which) const {
    std::optional<std::uint32_t> branch_number;
    if (branch) {
        branch_number = storage.branch_ids.find(*branch);
        if (!branch_number) return true;
    }
    const detail::IntervalIndex* index = indexFor(branch_number);
    if (index == nullptr) return true;
    // Overlap: valid_from <= end and valid_to >= start, ascending (valid_from, position).
    return index->scan(kEarliestTime, window.end, window.start, [&](TimePoint, TimePoint, std::uint32_t p) {
        if (!visibility.admits(storage.records, p, as_of, branch_number)) return true;
        if (which == Versions::Current && !isCurrentVersion(p, as_of, branch_number)) return true;
        return visit(EventView(storage, p));
    });
}

std::vector<TemporalEvent> TemporalCore::queryRange(TimeWindow window, const std::optional<TimePoint>& as_of,
                                                    const std::optional<std::string>& branch, Versions which) const {
    std::vector<TemporalEvent> result;
    visitRange(
        window, as_of, branch,
        [&result](const EventView& e) {
            result.push_back(e.materialize());
            return true;
        },
        which);
    return result;
}

bool TemporalCore::visitAllEvents(const EventVisitor& visit) const {
    for (std::size_t p = 0; p < storage.records.size(); ++p) {
        if (!visit(EventView(storage, static_cast<std::uint32_t>(p)))) return false;
    }
    return true;
}

std::vector<TemporalEvent> TemporalCore::getAllEvents() const {
    std::vector<TemporalEvent> result;
    result.reserve(storage.records.size());
    for (std::size_t p = 0; p < storage.records.size(); ++p) {
        result.push_back(EventView(storage, static_cast<std::uint32_t>(p)).materialize());
    }
    return result;
}

std::size_t TemporalCore::eventCount() const noexcept { return storage.records.size(); }

TemporalEvent EventView::materialize() const {
    TemporalEvent event;
    event.id = id();
    event.valid_from = validFrom();
    event.valid_to = validTo();
    event.recorded_at = recordedAt();
    event.type = type();
    event.confidence = confidence();
    for (const auto [key, value] : data()) event.data.emplace_hint(event.data.end(), key, value);
    const Links links = causalLinks();
    event.causal_links.reserve(links.size());
    for (const std::string_view link : links) event.causal_links.emplace_back(link);
    event.branch_id = branchId();
    return event;
}

}  // namespace orvelin
