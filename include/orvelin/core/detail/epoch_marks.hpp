// EpochMarks: a "seen" flag per dense number that is cleared in constant time.
//
// Each round takes a new epoch; a number is marked in this round when its stamp equals the
// epoch. Replaces a hash set per query or per list with one array that lives as long as
// the store.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvelin::detail {

class EpochMarks {
public:
    // Starts a round in which nothing below `count` is marked.
    void begin(std::size_t count) {
        if (stamps_.size() < count) stamps_.resize(count, 0);
        if (++epoch_ == 0) {  // wrapped: old stamps could collide with the new epoch
            std::fill(stamps_.begin(), stamps_.end(), 0);
            epoch_ = 1;
        }
    }
    // Marks `n`; true when it was not marked yet in this round.
    bool mark(std::uint32_t n) noexcept {
        if (stamps_[n] == epoch_) return false;
        stamps_[n] = epoch_;
        return true;
    }
    // True when `n` is marked in this round.
    bool marked(std::uint32_t n) const noexcept { return stamps_[n] == epoch_; }

private:
    std::vector<std::uint32_t> stamps_;
    std::uint32_t epoch_ = 0;
};

}  // namespace orvelin::detail
