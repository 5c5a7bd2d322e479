// RecordTally: counts over the stored versions that the store keeps current on every change,
// so that describing a store costs nothing per event: versions per branch, the ids that hold
// a version, and the outermost valid times.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "orvelin/core/time_point.hpp"

namespace orvelin::detail {

class RecordTally {
public:
    // What one counted version changed, so that it can be taken back exactly.
    struct Undo {
        std::uint32_t branch = 0;
        bool new_id = false;
        TimePoint earliest_from{};
        TimePoint latest_to{};
    };

    // Makes room for a version on `branch`, so that count() itself cannot fail.
    void reserveBranch(std::uint32_t branch) {
        if (per_branch_.size() <= branch) per_branch_.resize(branch + 1, 0);
    }
    // Counts one more version on `branch` (reserved before); `new_id` when its id had none.
    Undo count(std::uint32_t branch, bool new_id, TimePoint from, TimePoint to) noexcept {
        const Undo undo{branch, new_id, earliest_from_, latest_to_};
        ++per_branch_[branch];
        ++versions_;
        if (new_id) ++ids_;
        earliest_from_ = std::min(earliest_from_, from);
        latest_to_ = std::max(latest_to_, to);
        return undo;
    }
    // Takes back the version counted last.
    void uncount(const Undo& undo) noexcept {
        --per_branch_[undo.branch];
        --versions_;
        if (undo.new_id) --ids_;
        earliest_from_ = undo.earliest_from;
        latest_to_ = undo.latest_to;
    }
    // Forgets everything; then every version is counted again.
    void clear() noexcept {
        std::fill(per_branch_.begin(), per_branch_.end(), 0);
        versions_ = ids_ = 0;
        earliest_from_ = kNoFrom;
        latest_to_ = kNoTo;
    }

    std::size_t versions() const noexcept { return versions_; }
    std::size_t ids() const noexcept { return ids_; }
    // Versions stored on `branch`.
    std::size_t versionsOn(std::uint32_t branch) const noexcept {
        return branch < per_branch_.size() ? per_branch_[branch] : 0;
    }
    // The earliest valid_from and the latest valid_to of any version, nothing when none is stored.
    std::optional<TimePoint> earliestFrom() const noexcept {
        return versions_ > 0 ? std::optional<TimePoint>(earliest_from_) : std::nullopt;
    }
    std::optional<TimePoint> latestTo() const noexcept {
        return versions_ > 0 ? std::optional<TimePoint>(latest_to_) : std::nullopt;
    }

private:
    static constexpr TimePoint kNoFrom = timePointFromMicros(std::numeric_limits<std::int64_t>::max());
    static constexpr TimePoint kNoTo = timePointFromMicros(std::numeric_limits<std::int64_t>::min());

    std::vector<std::size_t> per_branch_;  // by branch number
    std::size_t versions_ = 0;
    std::size_t ids_ = 0;
    TimePoint earliest_from_ = kNoFrom;
    TimePoint latest_to_ = kNoTo;
};

}  // namespace orvelin::detail
