// Rebuilding indices from scratch. Appends keep every index current, so these run only
// when asked for, and for the causal indices after a prune (which leaves them stale until
// the next causal read). A rebuild gives exactly the structure that appends maintain.
#include "orvelin/core/temporal_core.hpp"

namespace orvelin {

namespace {

std::vector<detail::IntervalIndex::Entry> entriesOf(const detail::RecordColumns& r, std::size_t from, std::size_t to,
                                                    std::optional<std::uint32_t> branch) {
    std::vector<detail::IntervalIndex::Entry> entries;
    for (std::size_t p = from; p < to; ++p) {
        if (branch && r.branch[p] != *branch) continue;
        entries.push_back({r.valid_from[p], r.valid_to[p], static_cast<std::uint32_t>(p)});
    }
    return entries;
}

}  // namespace

void TemporalCore::rebuildTimeIndex() const {
    time_dirty = true;  // until the rebuild completes
    time_index.assign(entriesOf(storage.records, 0, storage.records.size(), std::nullopt));
    time_dirty = false;
}

void TemporalCore::rebuildBranchTimeIndices() const {
    branch_time_dirty = true;
    const detail::RecordColumns& r = storage.records;
    std::vector<std::vector<detail::IntervalIndex::Entry>> per_branch(storage.branch_ids.next());
    for (std::size_t p = 0; p < r.size(); ++p) {
        per_branch[r.branch[p]].push_back({r.valid_from[p], r.valid_to[p], static_cast<std::uint32_t>(p)});
    }
    std::vector<detail::IntervalIndex> indices(per_branch.size());
    for (std::size_t b = 0; b < per_branch.size(); ++b) indices[b].assign(std::move(per_branch[b]));
    branch_time_indices = std::move(indices);
    branch_time_dirty = false;
}

void TemporalCore::rebuildCausalIndices() const {
    causal_dirty = true;
    causal_index.rebuild(storage.records, versions, storage.event_ids.next(), marks);
    causal_dirty = false;
}

void TemporalCore::buildCausalGraph() { rebuildCausalIndices(); }

void TemporalCore::ensureTimeFresh() const {
    if (time_dirty) rebuildTimeIndex();
}

void TemporalCore::ensureBranchTimeFresh() const {
    if (branch_time_dirty) rebuildBranchTimeIndices();
}

void TemporalCore::ensureCausalFresh() const {
    if (causal_dirty) rebuildCausalIndices();
}

const detail::IntervalIndex* TemporalCore::indexFor(const std::optional<std::uint32_t>& branch) const {
    if (!branch) {
        ensureTimeFresh();
        return &time_index;
    }
    ensureBranchTimeFresh();
    if (*branch >= branch_time_indices.size() || branch_time_indices[*branch].empty()) return nullptr;
    return &branch_time_indices[*branch];
}

}  // namespace orvelin
