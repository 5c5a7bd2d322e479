// Hypothetical appends: answer a question as if a few more versions were stored, then take
// every trace of them back. The cost is that of the appends, whatever the size of the store.
#include <vector>

#include "core/append_undo.hpp"
#include "core/borrowed_fields.hpp"
#include "orvelin/core/temporal_core.hpp"

namespace orvelin {

void TemporalCore::withHypotheticalEvent(const TemporalEvent& event, const std::function<void()>& body) {
    withHypotheticalEvents(std::span<const TemporalEvent>(&event, 1), body);
}

void TemporalCore::withHypotheticalEvents(std::span<const TemporalEvent> events, const std::function<void()>& body) {
    // Stale indices would be rebuilt with the hypothetical versions in them.
    ensureTimeFresh();
    ensureBranchTimeFresh();
    ensureCausalFresh();

    // One record of changes per append, taken back newest first so that each finds the
    // store as its append left it.
    std::vector<AppendUndo> undos;
    undos.reserve(events.size());
    const auto rollbackAll = [&]() noexcept {
        for (auto undo = undos.rbegin(); undo != undos.rend(); ++undo) rollback(*undo);
    };
    try {
        for (const TemporalEvent& event : events) {
            undos.push_back(undoPoint());
            const detail::BorrowedFields borrowed(event);
            append(borrowed.fields(), &undos.back());
        }
        body();
    } catch (...) {
        rollbackAll();
        throw;
    }
    rollbackAll();
}

TemporalCore::AppendUndo TemporalCore::undoPoint() const noexcept {
    AppendUndo undo;
    undo.records = storage.records.size();
    undo.next_event_id = storage.event_ids.next();
    undo.next_branch_id = storage.branch_ids.next();
    undo.next_type = storage.types.next();
    undo.next_key = storage.keys.next();
    undo.visible_size = visibility.countedIds();
    undo.branch_index_count = branch_time_indices.size();
    undo.clock = last_transaction_time;
    undo.latest = latest_recorded_at;
    return undo;
}

void TemporalCore::rollback(AppendUndo& undo) noexcept {
    if (undo.appended) {
        const detail::RecordColumns& r = storage.records;
        const auto p = static_cast<std::uint32_t>(undo.records);
        if (undo.tallied) tally.uncount(undo.tally);
        if (undo.entered_text) text_index.takeBack(undo.text);
        if (undo.entered_causal) causal_index.rollback(undo.causal);
        if (undo.entered_branch_time) branch_time_indices[r.branch[p]].erase(r.valid_from[p], r.valid_to[p], p);
        if (undo.entered_time) time_index.erase(r.valid_from[p], r.valid_to[p], p);
        if (undo.counted_visible) visibility.uncount(r.id[p]);
        if (undo.reopened) visibility.undoReopen(r.branch[p], r, p);
        versions.undo(undo.version);
        storage.records.truncate(p);
    }
    if (branch_time_indices.size() > undo.branch_index_count) branch_time_indices.resize(undo.branch_index_count);
    visibility.truncate(undo.visible_size);
    latest_recorded_at = undo.latest;
    storage.keys.truncate(undo.next_key);
    storage.types.truncate(undo.next_type);
    storage.branch_ids.truncate(undo.next_branch_id);
    storage.event_ids.truncate(undo.next_event_id);
    last_transaction_time = undo.clock;
}

}  // namespace orvelin
