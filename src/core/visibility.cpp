// Visibility: the branch lifecycles and the default read's counts, kept in step.
#include "orvelin/core/detail/visibility.hpp"

#include <algorithm>
#include <span>
#include <string>

namespace orvelin::detail {

namespace {

constexpr std::uint32_t kMain = 0;  // ground truth: always open

}  // namespace

// record keeps each lifecycle in time order, so the newest change at or before t is the status
// then. For example, with changes (10, Refuted) and (20, Open), t = 15 gives Refuted and t = 5
// gives Open.
BranchStatus Visibility::statusAt(std::uint32_t branch, TimePoint t) const noexcept {
    const std::span<const Change> lifecycle = changes(branch);
    // The last change at or before t; lifecycles are short, so walk from the newest.
    for (auto it = lifecycle.rbegin(); it != lifecycle.rend(); ++it) {
        if (it->at <= t) return it->status;
    }
    return BranchStatus::Open;
}

std::span<const Visibility::Change> Visibility::changes(std::uint32_t branch) const noexcept {
    // A branch with no lifecycle gets an empty span.
    if (branch >= changes_.size()) return {};
    return changes_[branch];
}

std::vector<std::uint32_t> Visibility::refutedBranches() const {
    std::vector<std::uint32_t> numbers;
    for (std::uint32_t b = 0; b < status_.size(); ++b) {
        if (refuted(b)) numbers.push_back(b);
    }
    return numbers;
}

std::vector<std::uint32_t> Visibility::changedBranches() const {
    std::vector<std::uint32_t> numbers;
    for (std::uint32_t b = 0; b < changes_.size(); ++b) {
        if (!changes_[b].empty()) numbers.push_back(b);
    }
    return numbers;
}

// Grows both tables to cover the branch and returns the status before this change, which callers
// use to decide whether counts shift. For example, if the last change is at 20, a change given 15
// is stored at 20.
BranchStatus Visibility::record(std::uint32_t branch, TimePoint at, BranchStatus status) {
    if (changes_.size() <= branch) changes_.resize(branch + 1);
    if (status_.size() <= branch) status_.resize(branch + 1, 0);
    std::vector<Change>& lifecycle = changes_[branch];
    // A lifecycle runs forward: a change given an earlier time takes effect with the last one.
    if (!lifecycle.empty()) at = std::max(at, lifecycle.back().at);
    lifecycle.push_back({at, status});
    const auto before = static_cast<BranchStatus>(status_[branch]);
    status_[branch] = static_cast<std::uint8_t>(status);
    return before;
}

// Adds or subtracts one for each record of the branch, except the one at position skip. Callers
// pass records.size() to skip none.
void Visibility::recount(std::uint32_t branch, const RecordColumns& records, bool visible, std::size_t skip) noexcept {
    for (std::size_t p = 0; p < records.size(); ++p) {
        if (records.branch[p] != branch || p == skip) continue;
        if (visible) {
            ++counts_[records.id[p]];
        } else {
            --counts_[records.id[p]];
        }
    }
}

// Counts drop only when the branch was Open. A promoted branch's records were already taken out of
// the counts when it was promoted.
bool Visibility::refute(std::uint32_t branch, TimePoint at, const RecordColumns& records) {
    if (branch == kMain || refuted(branch)) return false;
    if (record(branch, at, BranchStatus::Refuted) == BranchStatus::Open)
        recount(branch, records, false, records.size());
    return true;
}

void Visibility::promote(std::uint32_t branch, TimePoint at, const RecordColumns& records) {
    // Main cannot be promoted, so it never gets a lifecycle.
    if (branch == kMain) return;
    if (record(branch, at, BranchStatus::Promoted) == BranchStatus::Open)
        recount(branch, records, false, records.size());
}

// The change is stored with kEarliestTime, which record moves up to the refutation's time. The
// branch's records are counted again.
bool Visibility::clearRefutation(std::uint32_t branch, const RecordColumns& records) {
    if (!refuted(branch)) return false;
    // Without a time it takes effect with the refutation: as if there had been none.
    record(branch, kEarliestTime, BranchStatus::Open);
    recount(branch, records, true, records.size());
    return true;
}

// Only a promoted branch can reopen. skip leaves one position out of the recount.
bool Visibility::reopen(std::uint32_t branch, TimePoint at, const RecordColumns& records, std::size_t skip) {
    if (status(branch) != BranchStatus::Promoted) return false;
    record(branch, at, BranchStatus::Open);
    recount(branch, records, true, skip);
    return true;
}

// Undoes the last reopen of the branch: it drops that change and subtracts the same records, with
// the same skip, that reopen added.
void Visibility::undoReopen(std::uint32_t branch, const RecordColumns& records, std::size_t skip) noexcept {
    changes_[branch].pop_back();
    status_[branch] = static_cast<std::uint8_t>(BranchStatus::Promoted);
    recount(branch, records, false, skip);
}

// Grows the counts to id_limit before anything else. It returns whether the version was counted,
// which does not happen for a branch where hidden is true.
bool Visibility::count(std::uint32_t id, std::uint32_t branch, std::uint32_t id_limit) {
    if (counts_.size() < id_limit) counts_.resize(id_limit, 0);
    if (hidden(branch)) return false;
    ++counts_[id];
    return true;
}

// Clears the pruned branch's lifecycle and status, then rebuilds every count from the remaining
// records.
void Visibility::afterPrune(std::uint32_t pruned, const RecordColumns& records) {
    if (pruned < changes_.size()) changes_[pruned].clear();
    if (pruned < status_.size()) status_[pruned] = 0;
    std::fill(counts_.begin(), counts_.end(), 0);
    for (std::size_t p = 0; p < records.size(); ++p) {
        if (!hidden(records.branch[p])) ++counts_[records.id[p]];
    }
}

// Returns an empty string when everything agrees. Otherwise it returns a message about the first
// mismatch found.
std::string Visibility::check(const RecordColumns& records, std::size_t id_count) const {
    for (std::uint32_t b = 0; b < std::max(status_.size(), changes_.size()); ++b) {
        const std::span<const Change> lifecycle = changes(b);
        const BranchStatus last = lifecycle.empty() ? BranchStatus::Open : lifecycle.back().status;
        if (status(b) != last)
            return "visibility: status out of step with the lifecycle of branch " + std::to_string(b);
        for (std::size_t i = 1; i < lifecycle.size(); ++i) {
            if (lifecycle[i].at < lifecycle[i - 1].at) {
                return "visibility: lifecycle out of time order on branch " + std::to_string(b);
            }
        }
    }
    if (!changes(kMain).empty()) return "visibility: main has a lifecycle";
    // The expected counts are rebuilt from the records, so id_count must exceed every id they
    // hold.
    std::vector<std::uint32_t> expected(id_count, 0);
    for (std::size_t p = 0; p < records.size(); ++p) {
        if (!hidden(records.branch[p])) ++expected[records.id[p]];
    }
    for (std::uint32_t id = 0; id < id_count; ++id) {
        const std::uint32_t kept = id < counts_.size() ? counts_[id] : 0;
        if (kept != expected[id]) return "visibility: visible version count wrong for id " + std::to_string(id);
    }
    return {};
}

}  // namespace orvelin::detail
