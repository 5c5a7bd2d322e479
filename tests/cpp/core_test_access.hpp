// Read access to TemporalCore's internals for the C++ tests.
#pragma once

#include <string>
#include <vector>

#include "core/temporal_core.hpp"

namespace orvelin {

struct TemporalCoreTestAccess {
    const TemporalCore& core;

    // Positions of the versions of `id`, newest first (the order reads walk them in).
    std::vector<std::size_t> versionsNewestFirst(const std::string& id) const {
        const auto number = core.lookupEventId(id);
        if (!number) return {};
        auto it = core.versions_by_id.find(*number);
        if (it == core.versions_by_id.end()) return {};
        return {it->second.rbegin(), it->second.rend()};
    }
    const TemporalCore::StoredEvent& record(std::size_t position) const { return core.events[position]; }
    std::size_t recordCount() const { return core.events.size(); }
    bool causalDirty() const { return core.causal_dirty; }
    bool timeDirty() const { return core.time_dirty; }
    bool branchTimeDirty() const { return core.branch_time_dirty; }
    TimePoint lastTransactionTime() const { return core.last_transaction_time; }
    std::uint32_t nextEventId() const { return core.next_event_id; }
    std::uint32_t nextBranchId() const { return core.next_branch_id; }
    const auto& causesIndex() const { return core.causes_index; }
    const auto& effectsIndex() const { return core.effects_index; }
    const auto& branchTimeIndices() const { return core.branch_time_indices; }
};

// Shorthands for events on a microsecond scale.
inline TemporalEvent makeEvent(std::string id, std::int64_t from, std::int64_t to, std::int64_t recorded,
                               std::vector<std::string> links = {}, std::string branch = "main") {
    TemporalEvent e;
    e.id = std::move(id);
    e.valid_from = timePointFromMicros(from);
    e.valid_to = timePointFromMicros(to);
    e.recorded_at = timePointFromMicros(recorded);
    e.causal_links = std::move(links);
    e.branch_id = std::move(branch);
    return e;
}

}  // namespace orvelin
