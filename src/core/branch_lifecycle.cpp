// The life of projection branches: listing, refuting, promoting, pruning; and cloning.
#include <algorithm>
#include <optional>
#include <vector>

#include "core/search_cursor.hpp"
#include "orvelin/core/temporal_core.hpp"

namespace orvelin {

bool TemporalCore::visitProjections(const std::optional<std::string>& branch, const EventVisitor& visit) const {
    std::optional<std::uint32_t> branch_number;
    if (branch) {
        branch_number = storage.branch_ids.find(*branch);
        if (!branch_number) return true;
    }
    const detail::RecordColumns& r = storage.records;
    for (std::size_t p = 0; p < r.size(); ++p) {
        if (r.branch[p] == kMainBranchId) continue;
        // Every recording counts: the visibility rule without an as-of time.
        if (!visibility.admits(r.recorded_at[p], r.branch[p], std::nullopt, branch_number)) continue;
        if (!visit(EventView(storage, static_cast<std::uint32_t>(p)))) return false;
    }
    return true;
}

std::vector<TemporalEvent> TemporalCore::getProjections(const std::optional<std::string>& branch) const {
    std::vector<TemporalEvent> result;
    visitProjections(branch, [&result](const EventView& e) {
        result.push_back(e.materialize());
        return true;
    });
    return result;
}

bool TemporalCore::isRefuted(const std::string& branch) const {
    const auto number = lookupBranchId(branch);
    return number && visibility.refuted(*number);
}

void TemporalCore::refuteBranch(const std::string& branch, const std::optional<TimePoint>& at) {
    refuseEarlierThanClock(at);
    if (branch == kMainBranch) return;
    const std::uint32_t number = internBranchId(branch);
    if (visibility.refuted(number)) return;  // the first refutation's time stays
    const TimePoint refuted_at = lifecycleTime(at);
    visibility.refute(number, refuted_at, storage.records);
    journal.marker(storage, JournalEntry::Kind::RefuteAt, branch, refuted_at);
}

void TemporalCore::restoreRefutation(const std::string& branch) {
    if (branch == kMainBranch) return;
    if (visibility.refute(internBranchId(branch), kEarliestTime, storage.records)) {
        journal.marker(storage, JournalEntry::Kind::Refute, branch);
    }
}

void TemporalCore::promoteBranch(const std::string& branch, const std::optional<TimePoint>& at) {
    refuseEarlierThanClock(at);
    if (branch == kMainBranch) return;
    const auto number = lookupBranchId(branch);
    if (!number) return;
    const TimePoint promoted_at = at ? promoteTimeFrom(*at) : computePromoteTime();
    last_transaction_time = std::max(last_transaction_time, promoted_at);

    std::vector<std::uint32_t> copies;
    const detail::RecordColumns& r = storage.records;
    for (std::size_t p = 0; p < r.size(); ++p) {
        if (r.branch[p] == *number) copies.push_back(static_cast<std::uint32_t>(p));
    }
    // Every copy carries the same recording time, and among equal recording times the first
    // appended ranks first. Appending the branch's newest version first therefore makes the
    // copy of its current version the current truth, and the ranking lives in the append
    // order, so it survives later prunes and snapshots.
    std::stable_sort(copies.begin(), copies.end(),
                     [&r](std::uint32_t a, std::uint32_t b) { return r.recorded_at[a] > r.recorded_at[b]; });
    std::vector<std::uint32_t> links;
    std::vector<detail::DataEntry> data;
    std::vector<char> values;
    for (const std::uint32_t p : copies) {
        detail::RecordColumns::Fixed fixed = r.fixedOf(p);
        fixed.branch = kMainBranchId;
        fixed.recorded_at = promoted_at;
        fixed.confidence = 1.0;
        // The columns grow under the copy: take the links and values out first.
        const auto own_links = r.linksOf(p);
        links.assign(own_links.begin(), own_links.end());
        std::vector<std::uint32_t> keys;
        std::vector<std::size_t> lengths;
        values.clear();
        for (detail::DataCursor cursor = r.dataOf(p); cursor.more();) {
            const detail::DataEntry entry = cursor.next();
            keys.push_back(entry.key);
            lengths.push_back(entry.value.size());
            values.insert(values.end(), entry.value.begin(), entry.value.end());
        }
        data.clear();
        for (std::size_t i = 0, offset = 0; i < keys.size(); offset += lengths[i], ++i) {
            data.push_back({keys[i], std::string_view(values.data() + offset, lengths[i])});
        }
        appendInterned(fixed, links, data, nullptr);
    }
    visibility.promote(*number, promoted_at, storage.records);
    journal.marker(storage, JournalEntry::Kind::Promote, branch, promoted_at);
}

void TemporalCore::recountAfterPrune(std::uint32_t pruned) {
    const detail::RecordColumns& r = storage.records;
    versions.clear();
    versions.reserve(r.size(), storage.event_ids.next());
    for (std::size_t p = 0; p < r.size(); ++p) {
        versions.insert(r.id[p], static_cast<std::uint32_t>(p), r.recorded_at[p],
                        [&r](std::uint32_t q) { return r.recorded_at[q]; });
    }
    visibility.afterPrune(pruned, r);
    latest_recorded_at = kEarliestTime;
    tally.clear();
    marks.begin(storage.event_ids.next());  // ids counted so far
    for (std::size_t p = 0; p < r.size(); ++p) {
        latest_recorded_at = std::max(latest_recorded_at, r.recorded_at[p]);
        tally.count(r.branch[p], marks.mark(r.id[p]), r.valid_from[p], r.valid_to[p]);
    }
}

void TemporalCore::pruneBranch(const std::string& branch) {
    if (branch == kMainBranch) return;
    const auto number = lookupBranchId(branch);
    if (!number) return;
    journal.flushAppends(storage);  // pending appends are named by position, and positions are about to move

    // Positions are renumbered densely in their old order, so the time indices only drop
    // the pruned entries and renumber the rest; the version chains are threaded anew. The
    // causal graph loses links to ids that are gone: it is rebuilt on its next use.
    std::vector<std::uint32_t> new_position(storage.records.size(), detail::IntervalIndex::kGone);
    std::uint32_t next = 0;
    for (std::size_t p = 0; p < storage.records.size(); ++p) {
        if (storage.records.branch[p] != *number) new_position[p] = next++;
    }
    storage.records.compact([&](std::size_t p) { return new_position[p] != detail::IntervalIndex::kGone; });
    recountAfterPrune(*number);
    if (!time_dirty) time_index.remap(new_position);
    if (!branch_time_dirty) {
        for (auto& index : branch_time_indices) index.remap(new_position);
    }
    causal_index.clear();
    causal_dirty = true;
    text_index.remap(new_position, detail::IntervalIndex::kGone);
    journal.markRecorded(storage.records.size());
    journal.marker(storage, JournalEntry::Kind::Prune, branch);
    ++generation_;  // search cursors name positions, which just moved
}

std::vector<std::string> TemporalCore::getRefutedBranches() const {
    std::vector<std::string> names;
    for (const std::uint32_t number : visibility.refutedBranches()) names.push_back(resolveBranchId(number));
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// The earliest recorded_at of each branch's versions, by branch number (`branches` of them).
std::vector<std::optional<TimePoint>> openingTimes(const detail::RecordColumns& r, std::uint32_t branches) {
    std::vector<std::optional<TimePoint>> opened_at(branches);
    for (std::size_t p = 0; p < r.size(); ++p) {
        std::optional<TimePoint>& opened = opened_at[r.branch[p]];
        if (!opened || r.recorded_at[p] < *opened) opened = r.recorded_at[p];
    }
    return opened_at;
}

}  // namespace

std::vector<BranchInfo> TemporalCore::branches() const {
    const auto opened_at = openingTimes(storage.records, storage.branch_ids.next());
    std::vector<BranchInfo> listed;
    for (std::uint32_t b = 0; b < storage.branch_ids.next(); ++b) {
        const auto lifecycle = visibility.changes(b);
        if (b == kMainBranchId || (tally.versionsOn(b) == 0 && lifecycle.empty())) continue;
        BranchInfo info{.name = resolveBranchId(b),
                        .status = visibility.status(b),
                        .opened_at = opened_at[b],
                        .promoted_at = std::nullopt,
                        .refuted_at = std::nullopt,
                        .versions = tally.versionsOn(b)};
        for (const detail::Visibility::Change& change : lifecycle) {
            if (change.status == BranchStatus::Promoted) info.promoted_at = change.at;
        }
        // A refutation with no time of its own (kEarliestTime) is listed without one.
        if (info.status == BranchStatus::Refuted && lifecycle.back().at != kEarliestTime) {
            info.refuted_at = lifecycle.back().at;
        }
        listed.push_back(std::move(info));
    }
    std::sort(listed.begin(), listed.end(), [](const BranchInfo& a, const BranchInfo& b) { return a.name < b.name; });
    return listed;
}

TemporalCore TemporalCore::clone() const {
    TemporalCore copy(*this);
    copy.journal.stop();  // the copy is a new store: nothing of it is recorded anywhere
    copy.store_token = detail::newStoreToken();
    return copy;
}

void TemporalCore::swap(TemporalCore& other) noexcept { std::swap(*this, other); }

}  // namespace orvelin
