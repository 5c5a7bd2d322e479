// Lazily rebuilt indices: the global and per-branch time indices and the causal graph.
// Appends and prunes only mark them stale; the first query that needs one rebuilds it.
#include "orvelin/core/temporal_core.hpp"

#include <algorithm>

namespace orvelin {

namespace {

bool byValidFrom(const TemporalCore::TimeIndexEntry& a, const TemporalCore::TimeIndexEntry& b) {
    return a.valid_from < b.valid_from;
}

void sortByValidFrom(TemporalCore::TimeIndex& index, TemporalCore::TimeIndex::iterator from) {
    std::sort(from, index.end(), byValidFrom);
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
    // Records are only ever appended between prunes (a prune empties the index), so a stale
    // index still holds positions [0, size) correctly sorted: sort just the newcomers and
    // merge them in. After a burst of appends this costs the burst, not the whole store.
    try {
        const std::size_t sorted = time_index.size();
        time_index.reserve(events.size());
        for (std::size_t p = sorted; p < events.size(); ++p) time_index.push_back(entryFor(events[p], p));
        const auto middle = time_index.begin() + static_cast<std::ptrdiff_t>(sorted);
        sortByValidFrom(time_index, middle);
        std::inplace_merge(time_index.begin(), middle, time_index.end(), byValidFrom);
    } catch (...) {
        time_index.clear();  // the next rebuild starts from scratch
        throw;
    }
    time_dirty = false;
}

void TemporalCore::rebuildBranchTimeIndices() const {
    branch_time_indices.clear();
    for (std::size_t p = 0; p < events.size(); ++p) {
        branch_time_indices[events[p].branch_id].push_back(entryFor(events[p], p));
    }
    for (auto& [branch, index] : branch_time_indices) sortByValidFrom(index, index.begin());
    branch_time_dirty = false;
}

void TemporalCore::rebuildCausalIndices() const {
    // Empty the lists but keep the map nodes and their capacity: after an append almost every
    // entry comes back, and reallocating a million of them dominates the rebuild otherwise.
    for (auto& [id, causes] : causes_index) causes.clear();
    for (auto& [id, effects] : effects_index) effects.clear();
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

    // Drop what a prune left behind: ids without stored versions, and effects nobody has now.
    std::erase_if(causes_index, [&](const auto& entry) { return !stored[entry.first]; });
    std::erase_if(effects_index, [](const auto& entry) { return entry.second.empty(); });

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
