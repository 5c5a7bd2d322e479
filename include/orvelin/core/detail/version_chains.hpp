// VersionChains: the versions of every event id, newest recorded_at first.
//
// A chain per id, threaded through the records: the id's newest position, and per record
// the position of the next older version of the same id. Among equal recorded_at the
// first appended ranks first (newer). Appending a version newer than all others, the usual
// case, is constant time; a late arrival walks its chain to its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "orvelin/core/time_point.hpp"

namespace orvelin::detail {

class VersionChains {
public:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    // What an insertion changed, so that it can be undone exactly.
    struct Undo {
        std::uint32_t id = 0;
        std::uint32_t previous_head = kNone;
        std::uint32_t relinked = kNone;  // record whose older link now names the new version
    };

    // The newest position of `id`, or kNone when it has no version.
    std::uint32_t newest(std::uint32_t id) const noexcept { return id < head_.size() ? head_[id] : kNone; }
    // The next older version after position p, or kNone.
    std::uint32_t older(std::uint32_t p) const noexcept { return older_[p]; }
    // True when `id` has at least one version.
    bool hasVersion(std::uint32_t id) const noexcept { return newest(id) != kNone; }
    // The oldest position of `id` (its chain's tail), or kNone.
    std::uint32_t oldest(std::uint32_t id) const noexcept;

    // Enters record p (the last appended) of `id`, recorded at `recorded_at`.
    // `recorded_at_of` gives the recording time of any earlier position.
    template <typename RecordedAt>
    Undo insert(std::uint32_t id, std::uint32_t p, TimePoint recorded_at, RecordedAt&& recorded_at_of);
    // Removes the last appended record again.
    void undo(const Undo& undo) noexcept;
    // Forgets everything; then ids are re-entered in position order.
    void clear() noexcept {
        head_.clear();
        older_.clear();
    }
    // Room for `records` positions and `ids` ids.
    void reserve(std::size_t records, std::size_t ids) {
        older_.reserve(records);
        head_.reserve(ids);
    }

    // True when both hold the same chains for ids below `ids` and positions below `records`.
    bool sameAs(const VersionChains& other, std::uint32_t ids, std::size_t records) const noexcept {
        for (std::uint32_t id = 0; id < ids; ++id) {
            if (newest(id) != other.newest(id)) return false;
        }
        if (older_.size() != records || other.older_.size() != records) return false;
        return older_ == other.older_;
    }

private:
    std::vector<std::uint32_t> head_;   // per id: newest position
    std::vector<std::uint32_t> older_;  // per position: next older version
};

template <typename RecordedAt>
VersionChains::Undo VersionChains::insert(std::uint32_t id, std::uint32_t p, TimePoint recorded_at,
                                          RecordedAt&& recorded_at_of) {
    if (id >= head_.size()) head_.resize(id + 1, kNone);
    older_.push_back(kNone);
    Undo undo{id, head_[id], kNone};
    // Newer than the head: the new head. Else behind every version recorded at or after it.
    std::uint32_t current = head_[id];
    if (current == kNone || recorded_at_of(current) < recorded_at) {
        older_[p] = current;
        head_[id] = p;
        return undo;
    }
    while (older_[current] != kNone && !(recorded_at_of(older_[current]) < recorded_at)) current = older_[current];
    older_[p] = older_[current];
    older_[current] = p;
    undo.relinked = current;
    return undo;
}

inline std::uint32_t VersionChains::oldest(std::uint32_t id) const noexcept {
    std::uint32_t p = newest(id);
    if (p == kNone) return kNone;
    while (older_[p] != kNone) p = older_[p];
    return p;
}

inline void VersionChains::undo(const Undo& undo) noexcept {
    const auto p = static_cast<std::uint32_t>(older_.size() - 1);
    if (undo.relinked != kNone) {
        older_[undo.relinked] = older_[p];
    } else {
        head_[undo.id] = undo.previous_head;
    }
    older_.pop_back();
}

}  // namespace orvelin::detail
