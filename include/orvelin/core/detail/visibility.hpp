// Visibility: which versions a read sees, and the branch lifecycles it follows.
//
// The rule: a version is visible when it was recorded by the as-of time (if one is given)
// and, with a branch named, lies on that branch (whatever its status); without one, lies on
// a branch that is open: main, or a projection branch neither refuted nor promoted. Without
// an as-of time a branch's status now decides; with one, its status as of that time.
//
// Each projection branch has a lifecycle: its status changes (refuted, promoted, open
// again), each with the transaction time it took effect, in order. A branch with no
// changes has been open all along. The default read (no as-of, no branch) is answered from
// a count per event number of its versions on branches open now, kept current by appends
// and lifecycle changes. Lifecycles change only here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvelin/core/branch_info.hpp"
#include "orvelin/core/detail/record_columns.hpp"
#include "orvelin/core/time_point.hpp"

namespace orvelin::detail {

class Visibility {
public:
    // One change of a branch's status, in effect from `at` on.
    struct Change {
        TimePoint at;
        BranchStatus status;
        friend bool operator==(const Change&, const Change&) = default;
    };

    // The branch's status now.
    BranchStatus status(std::uint32_t branch) const noexcept {
        return branch < status_.size() ? static_cast<BranchStatus>(status_[branch]) : BranchStatus::Open;
    }
    // The branch's status as of `t`: that of its last change at or before `t`.
    BranchStatus statusAt(std::uint32_t branch, TimePoint t) const noexcept;
    // True when the branch is refuted now.
    bool refuted(std::uint32_t branch) const noexcept { return status(branch) == BranchStatus::Refuted; }
    // True when default reads skip the branch now.
    bool hidden(std::uint32_t branch) const noexcept { return status(branch) != BranchStatus::Open; }
    // The branch's status changes, oldest first (empty: open all along).
    std::span<const Change> changes(std::uint32_t branch) const noexcept;
    // The numbers of the branches refuted now, ascending.
    std::vector<std::uint32_t> refutedBranches() const;
    // The numbers of the branches with a lifecycle change, ascending.
    std::vector<std::uint32_t> changedBranches() const;

    // Refutes the branch from `at` on (no earlier than its last change); false, changing
    // nothing, when it is refuted already or is main (branch 0).
    bool refute(std::uint32_t branch, TimePoint at, const RecordColumns& records);
    // Records the branch promoted from `at` on, clearing a refutation. Ignores main.
    void promote(std::uint32_t branch, TimePoint at, const RecordColumns& records);
    // Clears a refutation that carried no time (from an older journal); true when the branch
    // was refuted.
    bool clearRefutation(std::uint32_t branch, const RecordColumns& records);
    // Opens a promoted branch again from `at` on (no earlier than its promotion), because a
    // version was appended to it; true when it was promoted. Counts every version on the
    // branch except position `skip`, which the append counts itself.
    bool reopen(std::uint32_t branch, TimePoint at, const RecordColumns& records, std::size_t skip);
    // Takes back the last reopen(branch, ...) that returned true, with the same `skip`.
    void undoReopen(std::uint32_t branch, const RecordColumns& records, std::size_t skip) noexcept;

    // The rule above, for a version recorded at `recorded_at` on branch `on`.
    bool admits(TimePoint recorded_at, std::uint32_t on, const std::optional<TimePoint>& as_of,
                const std::optional<std::uint32_t>& branch) const noexcept {
        if (as_of && recorded_at > *as_of) return false;
        if (branch) return on == *branch;
        if (!as_of) return !hidden(on);
        return on >= changes_.size() || changes_[on].empty() || statusAt(on, *as_of) == BranchStatus::Open;
    }
    // The rule for record p of `records`.
    bool admits(const RecordColumns& records, std::uint32_t p, const std::optional<TimePoint>& as_of,
                const std::optional<std::uint32_t>& branch) const noexcept {
        return admits(records.recorded_at[p], records.branch[p], as_of, branch);
    }
    // True when some version of `id` is visible to the default read.
    bool visibleByDefault(std::uint32_t id) const noexcept { return id < counts_.size() && counts_[id] > 0; }
    // Starts loading the count of `id`, for a loop that will ask visibleByDefault soon.
    void prefetch(std::uint32_t id) const noexcept {
        if (id < counts_.size()) __builtin_prefetch(&counts_[id]);
    }

    // Counts a version of `id` just appended on `branch`, with ids below `id_limit` known;
    // true when the default read sees it (so uncount() takes it back).
    bool count(std::uint32_t id, std::uint32_t branch, std::uint32_t id_limit);
    // Takes back a count() that returned true.
    void uncount(std::uint32_t id) noexcept { --counts_[id]; }
    // How many ids have a count slot; with truncate(), lets an append be taken back.
    std::size_t countedIds() const noexcept { return counts_.size(); }
    void truncate(std::size_t ids) noexcept {
        if (counts_.size() > ids) counts_.resize(ids);
    }
    // After the records of `pruned` were removed: drops its lifecycle and recounts every id
    // from the records that are left.
    void afterPrune(std::uint32_t pruned, const RecordColumns& records);

    // What is broken first, or "": each status must be its lifecycle's last, the changes
    // must be in time order, main must have none, and the counts must equal a count of
    // `records` (ids below `id_count`).
    std::string check(const RecordColumns& records, std::size_t id_count) const;

private:
    // Appends a change no earlier than the branch's last one; returns the status before.
    BranchStatus record(std::uint32_t branch, TimePoint at, BranchStatus status);
    // Counts every version on `branch` except position `skip` as now visible or now hidden.
    void recount(std::uint32_t branch, const RecordColumns& records, bool visible, std::size_t skip) noexcept;

    std::vector<std::uint8_t> status_;          // by branch number: the status now
    std::vector<std::vector<Change>> changes_;  // by branch number: the lifecycle
    std::vector<std::uint32_t> counts_;         // by event number: versions on branches open now
};

}  // namespace orvelin::detail
