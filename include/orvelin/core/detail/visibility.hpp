// Visibility: which versions a read sees.
//
// The rule: a version is visible when it was recorded by the as-of time (if one is given)
// and, with a branch named, lies on that branch (refuted or not); without one, lies on any
// branch that is not refuted. The default read (no as-of, no branch) is answered from a
// count per event number of its versions on branches that are not refuted, kept current by
// appends, refutations and prunes. The refuted branches are kept as a set (for listing) and
// mirrored as flags by branch number (for the rule's hot path); both change only here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "orvelin/core/detail/record_columns.hpp"
#include "orvelin/core/time_point.hpp"

namespace orvelin::detail {

class Visibility {
public:
    // True when the branch is currently refuted.
    bool refuted(std::uint32_t branch) const noexcept { return branch < flags_.size() && flags_[branch] != 0; }
    // The refuted branches' numbers, in no particular order.
    const std::unordered_set<std::uint32_t>& refutedBranches() const noexcept { return refuted_; }
    // Refutes the branch or clears its refutation, recounting its versions among `records`;
    // true when that changed anything. Main (branch 0) is never refuted.
    bool setRefuted(std::uint32_t branch, bool refuted, const RecordColumns& records);

    // The rule above, for a version recorded at `recorded_at` on branch `on`.
    bool admits(TimePoint recorded_at, std::uint32_t on, const std::optional<TimePoint>& as_of,
                const std::optional<std::uint32_t>& branch) const noexcept {
        if (as_of && recorded_at > *as_of) return false;
        if (branch) return on == *branch;
        return !refuted(on);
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
    // After the records of `pruned` were removed: clears its refutation and recounts
    // every id from the records that are left.
    void afterPrune(std::uint32_t pruned, const RecordColumns& records);

    // What is broken first, or "": the flags must mirror the set, main must not be refuted,
    // and the counts must equal a count of `records` (ids below `id_count`).
    std::string check(const RecordColumns& records, std::size_t id_count) const;

private:
    std::unordered_set<std::uint32_t> refuted_;
    std::vector<char> flags_;            // by branch number; mirrors refuted_
    std::vector<std::uint32_t> counts_;  // by event number: versions on branches not refuted
};

}  // namespace orvelin::detail
