// IntervalIndex: valid intervals by start, answering window scans in time proportional to
// the answer.
//
// Intervals are split into duration classes (class k holds durations in [4^(k-1), 4^k),
// class 0 the empty and reversed ones). Within a class every interval is at most four
// times longer than the shortest, so scanning a class from `start - longest duration in it`
// touches few entries that end before the window: the scan is output-sensitive even when
// some intervals span the whole history. Each class is a sorted main run plus a small
// sorted delta that absorbs out-of-order appends and is merged into the main run once it
// passes about twice the square root of the main run. Entries are ordered by (start,
// position); a scan merges the classes back into that one order.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "orvelin/core/time_point.hpp"

namespace orvelin::detail {

class IntervalIndex {
public:
    struct Entry {
        TimePoint from{};
        TimePoint to{};
        std::uint32_t position = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Enters an interval; `may_merge` false keeps the main runs untouched (for appends
    // that will be undone).
    void insert(TimePoint from, TimePoint to, std::uint32_t position, bool may_merge = true);
    // Removes an interval entered before; nothing happens when it is not there.
    void erase(TimePoint from, TimePoint to, std::uint32_t position) noexcept;
    // Number of intervals.
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    void clear() noexcept;
    // Renumbers positions after records were removed: new_position[p] is p's new number,
    // or kGone when p was removed. Renumbering must keep the order of positions.
    static constexpr std::uint32_t kGone = std::numeric_limits<std::uint32_t>::max();
    void remap(const std::vector<std::uint32_t>& new_position) noexcept;
    // Builds the index from scratch out of `entries` (any order).
    void assign(std::vector<Entry> entries);

    // Calls visit(from, to, position) for every interval with lo <= from <= hi and, when
    // given, to >= min_to, in ascending (from, position); stops when visit returns false.
    // Returns false when stopped.
    template <typename Visit>
    bool scan(TimePoint lo, TimePoint hi, std::optional<TimePoint> min_to, Visit&& visit) const;

    // Every interval, ascending (from, position).
    std::vector<Entry> entries() const;

private:
    struct Run {
        std::vector<TimePoint> from;
        std::vector<TimePoint> to;
        std::vector<std::uint32_t> position;
        std::size_t size() const noexcept { return from.size(); }
        // First index whose (from, position) is not less than the key.
        std::size_t lowerBound(TimePoint f, std::uint32_t p) const noexcept;
        void insertAt(std::size_t i, TimePoint f, TimePoint t, std::uint32_t p);
        void eraseAt(std::size_t i) noexcept;
        void clear() noexcept {
            from.clear();
            to.clear();
            position.clear();
        }
    };
    struct DurationClass {
        Run main;
        Run delta;
        std::uint64_t longest = 0;  // longest duration ever entered; only grows
    };
    static constexpr std::size_t kClasses = 33;

    static std::size_t classOf(TimePoint from, TimePoint to) noexcept;
    static void mergeDelta(DurationClass& c);

    std::array<DurationClass, kClasses> classes_{};
    std::size_t size_ = 0;
};

namespace interval_detail {

// `t - amount`, or the earliest TimePoint when that would underflow.
inline TimePoint saturatingMinus(TimePoint t, std::uint64_t amount) noexcept {
    const auto count = toMicros(t);
    const std::uint64_t room =
        static_cast<std::uint64_t>(count) - static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
    if (amount > room) return timePointFromMicros(std::numeric_limits<std::int64_t>::min());
    return timePointFromMicros(static_cast<std::int64_t>(static_cast<std::uint64_t>(count) - amount));
}

}  // namespace interval_detail

template <typename Visit>
bool IntervalIndex::scan(TimePoint lo, TimePoint hi, std::optional<TimePoint> min_to, Visit&& visit) const {
    if (hi < lo || size_ == 0) return true;
    struct Cursor {
        const Run* run;
        std::size_t at;
        std::size_t end;
    };
    std::array<Cursor, 2 * kClasses> heap;
    std::size_t count = 0;
    auto matches = [&](const Cursor& c) { return !min_to || c.run->to[c.at] >= *min_to; };
    auto settle = [&](Cursor& c) {  // advances to the next match; false when none is left
        while (c.at < c.end && !matches(c)) ++c.at;
        return c.at < c.end;
    };
    for (const DurationClass& c : classes_) {
        if (c.main.size() + c.delta.size() == 0) continue;
        TimePoint from = lo;
        if (min_to) from = std::max(from, interval_detail::saturatingMinus(*min_to, c.longest));
        if (hi < from) continue;
        for (const Run* run : {&c.main, &c.delta}) {
            if (run->size() == 0) continue;
            Cursor cursor{run, run->lowerBound(from, 0), 0};
            cursor.end = static_cast<std::size_t>(
                std::upper_bound(run->from.begin() + static_cast<std::ptrdiff_t>(cursor.at), run->from.end(), hi) -
                run->from.begin());
            if (settle(cursor)) heap[count++] = cursor;
        }
    }
    auto later = [](const Cursor& a, const Cursor& b) {  // min-heap on (from, position)
        const TimePoint fa = a.run->from[a.at];
        const TimePoint fb = b.run->from[b.at];
        return fa != fb ? fa > fb : a.run->position[a.at] > b.run->position[b.at];
    };
    std::make_heap(heap.begin(), heap.begin() + static_cast<std::ptrdiff_t>(count), later);
    while (count > 1) {
        std::pop_heap(heap.begin(), heap.begin() + static_cast<std::ptrdiff_t>(count), later);
        Cursor& top = heap[count - 1];
        if (!visit(top.run->from[top.at], top.run->to[top.at], top.run->position[top.at])) return false;
        ++top.at;
        if (settle(top)) {
            std::push_heap(heap.begin(), heap.begin() + static_cast<std::ptrdiff_t>(count), later);
        } else {
            --count;
        }
    }
    if (count == 1) {  // the last run needs no merging
        Cursor& only = heap[0];
        for (; only.at < only.end; ++only.at) {
            if (!matches(only)) continue;
            if (!visit(only.run->from[only.at], only.run->to[only.at], only.run->position[only.at])) return false;
        }
    }
    return true;
}

}  // namespace orvelin::detail
