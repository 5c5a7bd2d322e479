// The life of projection branches: listing, refuting, promoting, pruning; and cloning.
#include "orvelin/core/temporal_core.hpp"

#include <algorithm>

namespace orvelin {

std::vector<TemporalEvent> TemporalCore::getProjections(const std::optional<std::string>& branch) const {
    std::optional<std::uint32_t> branch_number;
    if (branch) {
        branch_number = lookupBranchId(*branch);
        if (!branch_number) return {};
    }
    std::vector<TemporalEvent> result;
    for (const auto& record : events) {
        if (record.branch_id == kMainBranchId) continue;
        const bool passes = branch_number ? record.branch_id == *branch_number
                                          : !refuted_branches.contains(record.branch_id);
        if (passes) result.push_back(materialize(record));
    }
    return result;
}

bool TemporalCore::isRefuted(const std::string& branch) const {
    const auto number = lookupBranchId(branch);
    return number && refuted_branches.contains(*number);
}

void TemporalCore::refuteBranch(const std::string& branch) {
    if (branch == kMainBranch) return;
    refuted_branches.insert(internBranchId(branch));
    journalMarker(JournalEntry::Kind::Refute, branch);
}

void TemporalCore::promoteBranch(const std::string& branch) {
    if (branch == kMainBranch) return;
    const auto number = lookupBranchId(branch);
    if (!number) return;
    const TimePoint promoted_at = computePromoteTime();

    std::vector<StoredEvent> copies;
    for (const auto& record : events) {
        if (record.branch_id == *number) copies.push_back(record);
    }
    // Every copy carries the same recording time, and among equal recording times the first
    // appended ranks first. Appending the branch's newest version first therefore makes the
    // copy of its current version the current truth, and the ranking lives in the append
    // order, so it survives later prunes and snapshots.
    std::stable_sort(copies.begin(), copies.end(),
                     [](const StoredEvent& a, const StoredEvent& b) { return a.recorded_at > b.recorded_at; });
    for (auto& copy : copies) {
        copy.branch_id = kMainBranchId;
        copy.recorded_at = promoted_at;
        copy.confidence = 1.0;
        append(std::move(copy));
    }
    if (refuted_branches.erase(*number) > 0) journalMarker(JournalEntry::Kind::Unrefute, branch);
}

void TemporalCore::pruneBranch(const std::string& branch) {
    if (branch == kMainBranch) return;
    const auto number = lookupBranchId(branch);
    if (!number) return;
    journalAppends();  // pending appends are named by position, and positions are about to move

    // Build the new version lists first, from the positions the survivors will have; this is
    // the only part that allocates, so running out of memory leaves the store as it was.
    std::vector<TimePoint> recorded_at;  // by surviving position
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> versions;
    for (const auto& record : events) {
        if (record.branch_id == *number) continue;
        versions[record.id].push_back(recorded_at.size());
        recorded_at.push_back(record.recorded_at);
    }
    // Oldest first; among equal recording times the first appended nearest the back: the
    // order that appending builds, so a prune never changes which version a read returns.
    for (auto& [id, list] : versions) {
        std::sort(list.begin(), list.end(), [&recorded_at](std::size_t a, std::size_t b) {
            return recorded_at[a] != recorded_at[b] ? recorded_at[a] < recorded_at[b] : a > b;
        });
    }

    std::erase_if(events, [&](const StoredEvent& record) { return record.branch_id == *number; });
    versions_by_id.swap(versions);
    time_index.clear();  // positions were renumbered: the next rebuild starts from scratch
    markIndicesStale();
    refuted_branches.erase(*number);
    journal.mark = events.size();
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

void TemporalCore::swap(TemporalCore& other) noexcept { std::swap(*this, other); }

}  // namespace orvelin
