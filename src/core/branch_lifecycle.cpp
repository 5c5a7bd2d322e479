// The life of projection branches: listing, refuting, promoting, pruning; and cloning.
#include <algorithm>
#include <limits>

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
        const std::uint32_t b = r.branch[p];
        if (b == kMainBranchId) continue;
        const bool passes = branch_number ? b == *branch_number : !branchIsRefuted(b);
        if (passes && !visit(EventView(storage, static_cast<std::uint32_t>(p)))) return false;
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
    return number && refuted_branches.contains(*number);
}

void TemporalCore::setRefuted(std::uint32_t branch, bool refuted) {
    if (refuted_flags.size() <= branch) refuted_flags.resize(branch + 1, 0);
    if ((refuted_flags[branch] != 0) == refuted) return;
    refuted_flags[branch] = refuted ? 1 : 0;
    // The default visibility counts versions on branches that are not refuted.
    const detail::RecordColumns& r = storage.records;
    for (std::size_t p = 0; p < r.size(); ++p) {
        if (r.branch[p] != branch) continue;
        if (refuted) {
            --visible_versions[r.id[p]];
        } else {
            ++visible_versions[r.id[p]];
        }
    }
}

void TemporalCore::refuteBranch(const std::string& branch) {
    if (branch == kMainBranch) return;
    const std::uint32_t number = internBranchId(branch);
    refuted_branches.insert(number);
    setRefuted(number, true);
    journalMarker(JournalEntry::Kind::Refute, branch);
}

void TemporalCore::promoteBranch(const std::string& branch) {
    if (branch == kMainBranch) return;
    const auto number = lookupBranchId(branch);
    if (!number) return;
    const TimePoint promoted_at = computePromoteTime();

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
    if (refuted_branches.erase(*number) > 0) {
        setRefuted(*number, false);
        journalMarker(JournalEntry::Kind::Unrefute, branch);
    }
}

void TemporalCore::recountAfterPrune() {
    const detail::RecordColumns& r = storage.records;
    versions.clear();
    versions.reserve(r.size(), storage.event_ids.next());
    for (std::size_t p = 0; p < r.size(); ++p) {
        versions.insert(r.id[p], static_cast<std::uint32_t>(p), r.recorded_at[p],
                        [&r](std::uint32_t q) { return r.recorded_at[q]; });
    }
    std::fill(visible_versions.begin(), visible_versions.end(), 0);
    latest_recorded_at = timePointFromMicros(std::numeric_limits<std::int64_t>::min());
    tally.clear();
    marks.begin(storage.event_ids.next());  // ids counted so far
    for (std::size_t p = 0; p < r.size(); ++p) {
        if (!branchIsRefuted(r.branch[p])) ++visible_versions[r.id[p]];
        latest_recorded_at = std::max(latest_recorded_at, r.recorded_at[p]);
        tally.count(r.branch[p], marks.mark(r.id[p]), r.valid_from[p], r.valid_to[p]);
    }
}

void TemporalCore::pruneBranch(const std::string& branch) {
    if (branch == kMainBranch) return;
    const auto number = lookupBranchId(branch);
    if (!number) return;
    journalAppends();  // pending appends are named by position, and positions are about to move

    // Positions are renumbered densely in their old order, so the time indices only drop
    // the pruned entries and renumber the rest; the version chains are threaded anew. The
    // causal graph loses links to ids that are gone: it is rebuilt on its next use.
    std::vector<std::uint32_t> new_position(storage.records.size(), detail::IntervalIndex::kGone);
    std::uint32_t next = 0;
    for (std::size_t p = 0; p < storage.records.size(); ++p) {
        if (storage.records.branch[p] != *number) new_position[p] = next++;
    }
    storage.records.compact([&](std::size_t p) { return new_position[p] != detail::IntervalIndex::kGone; });
    if (refuted_branches.erase(*number) > 0 && *number < refuted_flags.size()) refuted_flags[*number] = 0;
    recountAfterPrune();
    if (!time_dirty) time_index.remap(new_position);
    if (!branch_time_dirty) {
        for (auto& index : branch_time_indices) index.remap(new_position);
    }
    causal_index.clear();
    causal_dirty = true;
    picked_branch_time_indices.clear();
    journal.mark = storage.records.size();
    journalMarker(JournalEntry::Kind::Prune, branch);
}

std::vector<std::string> TemporalCore::getRefutedBranches() const {
    std::vector<std::string> names;
    names.reserve(refuted_branches.size());
    for (const std::uint32_t number : refuted_branches) names.push_back(resolveBranchId(number));
    return names;
}

TemporalCore TemporalCore::clone() const {
    TemporalCore copy(*this);
    copy.journal = Journal{};  // the copy is a new store: nothing of it is recorded anywhere
    return copy;
}

void TemporalCore::swap(TemporalCore& other) noexcept {
    std::swap(*this, other);
    // Both now hold names the other one had: a generation neither has shown before.
    const std::uint64_t generation = std::max(name_generation, other.name_generation) + 1;
    name_generation = other.name_generation = generation;
}

}  // namespace orvelin
