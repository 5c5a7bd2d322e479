// Appending versions: interning, the record columns, and the upkeep of every index.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/append_undo.hpp"
#include "core/borrowed_fields.hpp"
#include "core/small_buffer.hpp"
#include "orvelin/core/temporal_core.hpp"

namespace orvelin {

void TemporalCore::addEvent(TemporalEvent event) {
    const detail::BorrowedFields borrowed(event);
    append(borrowed.fields(), nullptr);
}

void TemporalCore::addEventFields(const EventFields& event) { append(event, nullptr); }

void TemporalCore::addEventsFields(std::size_t count, const std::function<const EventFields&()>& next) {
    if (in_bulk_changes || count <= storage.records.size()) {
        for (std::size_t i = 0; i < count; ++i) append(next(), nullptr);
        return;
    }
    // A batch larger than the store (a load into an empty store, above all).
    startBulkChanges(count);
    for (std::size_t i = 0; i < count; ++i) append(next(), nullptr);
    finishBulkChanges();
}

void TemporalCore::startBulkChanges(std::size_t expected_appends) {
    reserve(storage.records.size() + expected_appends);
    time_dirty = branch_time_dirty = causal_dirty = true;
    in_bulk_changes = true;
}

void TemporalCore::finishBulkChanges() {
    in_bulk_changes = false;
    ensureTimeFresh();
    ensureBranchTimeFresh();
    ensureCausalFresh();
}

void TemporalCore::addProjection(TemporalEvent event) {
    if (event.branch_id == kMainBranch) return;
    addEvent(std::move(event));
}

void TemporalCore::reserve(std::size_t events) {
    storage.records.reserve(events, 2 * events, 32 * events);
    storage.event_ids.reserve(events);
    versions.reserve(events, events);
}

void TemporalCore::append(const EventFields& event, AppendUndo* undo) {
    detail::RecordColumns::Fixed fixed;
    // The own id is interned before the links, so a new event gets the smaller number.
    fixed.id = storage.event_ids.intern(event.id);
    fixed.branch = storage.branch_ids.intern(event.branch_id);
    fixed.type = storage.types.intern(event.type);
    fixed.valid_from = event.valid_from;
    fixed.valid_to = event.valid_to;
    fixed.recorded_at = event.recorded_at;
    fixed.confidence = event.confidence;
    detail::SmallBuffer<detail::DataEntry, 8> data(event.data.size());
    for (std::size_t i = 0; i < event.data.size(); ++i) {
        data[i] = {storage.keys.intern(event.data[i].first), event.data[i].second};
    }
    detail::SmallBuffer<std::uint32_t, 8> links(event.causal_links.size());
    for (std::size_t i = 0; i < event.causal_links.size(); ++i)
        links[i] = storage.event_ids.intern(event.causal_links[i]);
    if (event.recorded_at > last_transaction_time) last_transaction_time = event.recorded_at;
    appendInterned(fixed, links.span(), data.span(), undo);
}

void TemporalCore::appendInterned(const detail::RecordColumns::Fixed& fixed, std::span<const std::uint32_t> links,
                                  std::span<const detail::DataEntry> data, AppendUndo* undo) {
    const std::size_t p = storage.records.size();
    if (p >= std::numeric_limits<std::uint32_t>::max() - 1) throw std::length_error("TemporalCore: too many versions");
    storage.records.push(fixed, links, data);
    enterIndices(static_cast<std::uint32_t>(p), undo);
}

void TemporalCore::enterIndices(std::uint32_t p, AppendUndo* undo) {
    const detail::RecordColumns& r = storage.records;
    const std::uint32_t id = r.id[p];
    const std::uint32_t branch = r.branch[p];
    AppendUndo local;
    AppendUndo& done = undo != nullptr ? *undo : local;
    done.appended = true;
    bool in_versions = false;
    try {
        tally.reserveBranch(branch);
        done.version = versions.insert(id, p, r.recorded_at[p], [&r](std::uint32_t q) { return r.recorded_at[q]; });
        in_versions = true;
        // A version appended to a promoted branch opens it again, from its recording time on.
        done.reopened = visibility.reopen(branch, r.recorded_at[p], r, p);
        done.counted_visible = visibility.count(id, branch, storage.event_ids.next());
        latest_recorded_at = std::max(latest_recorded_at, r.recorded_at[p]);
        // A hypothetical append stays in the deltas, so that taking it back is cheap.
        const bool may_merge = undo == nullptr;
        if (!time_dirty) {
            time_index.insert(r.valid_from[p], r.valid_to[p], p, may_merge);
            done.entered_time = true;
        }
        if (!branch_time_dirty) {
            if (branch_time_indices.size() <= branch) branch_time_indices.resize(branch + 1);
            branch_time_indices[branch].insert(r.valid_from[p], r.valid_to[p], p, may_merge);
            done.entered_branch_time = true;
        }
        if (!causal_dirty) {
            causal_index.append(r, versions, p, storage.event_ids.next(), marks,
                                undo != nullptr ? &undo->causal : nullptr);
            done.entered_causal = true;
        }
        text_index.append(storage, p);
        done.entered_text = true;
        // Several hypothetical appends are taken back in turn: each keeps its own record.
        if (undo != nullptr) undo->text = text_index.lastAppend();
        const bool new_id = done.version.previous_head == detail::VersionChains::kNone;
        done.tally = tally.count(branch, new_id, r.valid_from[p], r.valid_to[p]);
        done.tallied = true;
    } catch (...) {
        // Out of memory half way: take the record out again and let the indices that may
        // have been touched be rebuilt from the records on their next use.
        if (done.entered_text) {
            if (undo != nullptr) {
                text_index.takeBack(undo->text);
            } else {
                text_index.takeBackLast();
            }
        }
        if (done.counted_visible) visibility.uncount(id);
        if (done.reopened) visibility.undoReopen(branch, r, p);
        if (in_versions) versions.undo(done.version);
        storage.records.truncate(p);
        time_dirty = branch_time_dirty = causal_dirty = true;
        done.appended = false;
        throw;
    }
}

}  // namespace orvelin
