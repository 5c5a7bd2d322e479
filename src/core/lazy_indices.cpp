// Lazily rebuilt indices: the global and per-branch time indices and the causal graph.
// Appends and prunes only mark them stale; the first query that needs one rebuilds it.
#include "core/temporal_core.hpp"

#include <algorithm>

namespace orvelin {

namespace {

void sortByValidFrom(TemporalCore::TimeIndex& index) {
    std::sort(index.begin(), index.end(), [](const auto& a, const auto& b) { return a.valid_from < b.valid_from; });
}

TemporalCore::TimeIndexEntry entryFor(const TemporalCore::StoredEvent& record, std::size_t position) {
    return {record.valid_from, position, record.valid_to};
}

// Keeps the first occurrence of each id, in order, in one pass. `stamp` has a slot per
// interned id; a slot equal to `serial` means "already seen in this vector".
void removeDuplicates(std::vector<std::uint32_t>& ids, std::vector<std::uint32_t>& stamp, std::uint32_t serial) {
    auto kept = ids.begin();
    for (const std::uint32_t id : ids) {
        if (stamp[id] == serial) continue;
        stamp[id] = serial;
        *kept++ = id;
    }
    ids.erase(kept, ids.end());
}

}  // namespace

void TemporalCore::markIndicesStale() const noexcept {
    causal_dirty = true;
    time_dirty = true;
    branch_time_dirty = true;
}

void TemporalCore::rebuildTimeIndex() const {
    time_index.clear();
    time_index.reserve(events.size());
    for (std::size_t p = 0; p < events.size(); ++p) time_index.push_back(entryFor(events[p], p));
    sortByValidFrom(time_index);
    time_dirty = false;
}

void TemporalCore::rebuildBranchTimeIndices() const {
    branch_time_indices.clear();
    for (std::size_t p = 0; p < events.size(); ++p) {
        branch_time_indices[events[p].branch_id].push_back(entryFor(events[p], p));
    }
    for (auto& [branch, index] : branch_time_indices) sortByValidFrom(index);
    branch_time_dirty = false;
}

void TemporalCore::rebuildCausalIndices() const {
    causes_index.clear();
    effects_index.clear();
    // Ids are dense, so "has a stored version" is a flag per id rather than a hash set.
    std::vector<char> stored(next_event_id, 0);
    for (const auto& record : events) stored[record.id] = 1;

    causes_index.reserve(versions_by_id.size());
    effects_index.reserve(versions_by_id.size());
    for (const auto& record : events) {
        auto& causes = causes_index[record.id];
        for (const std::uint32_t link : record.causal_links) {
            if (link >= stored.size() || !stored[link]) continue;  // dangling: not in the graph
            causes.push_back(link);
            effects_index[link].push_back(record.id);
        }
    }

    std::vector<std::uint32_t> stamp(next_event_id, 0);
    std::uint32_t serial = 0;
    for (auto& [id, causes] : causes_index) removeDuplicates(causes, stamp, ++serial);
    for (auto& [id, effects] : effects_index) removeDuplicates(effects, stamp, ++serial);
    causal_dirty = false;
}

void TemporalCore::ensureTimeFresh() const {
    if (time_dirty) rebuildTimeIndex();
}

void TemporalCore::ensureBranchTimeFresh() const {
    if (branch_time_dirty) rebuildBranchTimeIndices();
}

void TemporalCore::ensureCausalFresh() const {
    if (causal_dirty) rebuildCausalIndices();
}

const TemporalCore::TimeIndex* TemporalCore::pickTimeIndex(const std::optional<std::uint32_t>& branch) const {
    if (!branch) {
        ensureTimeFresh();
        return &time_index;
    }
    ensureBranchTimeFresh();
    auto it = branch_time_indices.find(*branch);
    return it == branch_time_indices.end() ? nullptr : &it->second;
}

}  // namespace orvelin
