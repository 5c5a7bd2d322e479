#include "orvelin/core/detail/interval_index.hpp"

#include <cmath>
#include <utility>

namespace orvelin::detail {

namespace {

bool keyLess(TimePoint fa, std::uint32_t pa, TimePoint fb, std::uint32_t pb) noexcept {
    return fa != fb ? fa < fb : pa < pb;
}

std::uint64_t durationOf(TimePoint from, TimePoint to) noexcept {
    if (!(from < to)) return 0;
    return static_cast<std::uint64_t>(toMicros(to)) - static_cast<std::uint64_t>(toMicros(from));
}

// Out-of-order entries wait in the delta until it passes this size; balancing the cost of
// inserting into the delta against the cost of merging it gives about sqrt(main).
std::size_t deltaLimit(std::size_t main_size) noexcept {
    const auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(main_size)));
    return std::max<std::size_t>(512, 2 * root);
}

}  // namespace

std::size_t IntervalIndex::Run::lowerBound(TimePoint f, std::uint32_t p) const noexcept {
    std::size_t first = 0;
    std::size_t count = size();
    while (count > 0) {
        const std::size_t step = count / 2;
        const std::size_t i = first + step;
        if (keyLess(from[i], position[i], f, p)) {
            first = i + 1;
            count -= step + 1;
        } else {
            count = step;
        }
    }
    return first;
}

// Room for one more element, growing geometrically (reserve(size + 1) alone would not).
template <typename T>
void roomForOneMore(std::vector<T>& items) {
    if (items.size() == items.capacity()) items.reserve(std::max<std::size_t>(16, 2 * items.capacity()));
}

void IntervalIndex::Run::insertAt(std::size_t i, TimePoint f, TimePoint t, std::uint32_t p) {
    // Make room in all three first so that a failed allocation leaves the run as it was.
    roomForOneMore(from);
    roomForOneMore(to);
    roomForOneMore(position);
    const auto at = static_cast<std::ptrdiff_t>(i);
    from.insert(from.begin() + at, f);
    to.insert(to.begin() + at, t);
    position.insert(position.begin() + at, p);
}

void IntervalIndex::Run::eraseAt(std::size_t i) noexcept {
    const auto at = static_cast<std::ptrdiff_t>(i);
    from.erase(from.begin() + at);
    to.erase(to.begin() + at);
    position.erase(position.begin() + at);
}

std::size_t IntervalIndex::classOf(TimePoint from, TimePoint to) noexcept {
    return (static_cast<std::size_t>(std::bit_width(durationOf(from, to))) + 1) / 2;
}

void IntervalIndex::insert(TimePoint from, TimePoint to, std::uint32_t position, bool may_merge) {
    DurationClass& c = classes_[classOf(from, to)];
    Run& main = c.main;
    if (main.size() == 0 || keyLess(main.from.back(), main.position.back(), from, position)) {
        // In order: the usual case for appends, which mostly arrive by ascending start.
        main.insertAt(main.size(), from, to, position);
    } else {
        c.delta.insertAt(c.delta.lowerBound(from, position), from, to, position);
        if (may_merge && c.delta.size() > deltaLimit(main.size())) mergeDelta(c);
    }
    c.longest = std::max(c.longest, durationOf(from, to));
    ++size_;
}

void IntervalIndex::mergeDelta(DurationClass& c) {
    // In place, from the back: main entries below the smallest delta entry stay where they
    // are, so a merge costs the delta plus the main entries it lands before (appends that
    // arrive a little late, or behind a few starts far in the future), not the whole run.
    Run& main = c.main;
    const Run& delta = c.delta;
    const std::size_t m = main.size();
    const std::size_t d = delta.size();
    const std::size_t total = m + d;
    for (auto* column : {&main.from, &main.to}) {
        if (column->capacity() < total) column->reserve(std::max(total, 2 * column->capacity()));
    }
    if (main.position.capacity() < total) main.position.reserve(std::max(total, 2 * main.position.capacity()));
    main.from.resize(total);
    main.to.resize(total);
    main.position.resize(total);
    std::size_t i = m;      // main entries still to place: [0, i)
    std::size_t j = d;      // delta entries still to place: [0, j)
    std::size_t k = total;  // next slot to fill, from the back: k - 1
    while (j > 0) {
        const bool from_main =
            i > 0 && keyLess(delta.from[j - 1], delta.position[j - 1], main.from[i - 1], main.position[i - 1]);
        --k;
        if (from_main) {
            --i;
            main.from[k] = main.from[i];
            main.to[k] = main.to[i];
            main.position[k] = main.position[i];
        } else {
            --j;
            main.from[k] = delta.from[j];
            main.to[k] = delta.to[j];
            main.position[k] = delta.position[j];
        }
    }
    c.delta.clear();
}

void IntervalIndex::erase(TimePoint from, TimePoint to, std::uint32_t position) noexcept {
    DurationClass& c = classes_[classOf(from, to)];
    for (Run* run : {&c.delta, &c.main}) {
        const std::size_t i = run->lowerBound(from, position);
        if (i < run->size() && run->from[i] == from && run->position[i] == position) {
            run->eraseAt(i);
            --size_;
            return;
        }
    }
}

void IntervalIndex::remap(const std::vector<std::uint32_t>& new_position) noexcept {
    size_ = 0;
    for (DurationClass& c : classes_) {
        for (Run* run : {&c.main, &c.delta}) {
            std::size_t kept = 0;
            for (std::size_t i = 0; i < run->size(); ++i) {
                const std::uint32_t p = new_position[run->position[i]];
                if (p == kGone) continue;
                run->from[kept] = run->from[i];
                run->to[kept] = run->to[i];
                run->position[kept] = p;
                ++kept;
            }
            run->from.resize(kept);
            run->to.resize(kept);
            run->position.resize(kept);
            size_ += kept;
        }
    }
}

void IntervalIndex::clear() noexcept {
    for (DurationClass& c : classes_) {
        c.main.clear();
        c.delta.clear();
        c.longest = 0;
    }
    size_ = 0;
}

void IntervalIndex::assign(std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return keyLess(a.from, a.position, b.from, b.position); });
    IntervalIndex built;
    std::array<std::size_t, kClasses> counts{};
    for (const Entry& e : entries) ++counts[classOf(e.from, e.to)];
    for (std::size_t k = 0; k < kClasses; ++k) {
        built.classes_[k].main.from.reserve(counts[k]);
        built.classes_[k].main.to.reserve(counts[k]);
        built.classes_[k].main.position.reserve(counts[k]);
    }
    for (const Entry& e : entries) built.insert(e.from, e.to, e.position);
    *this = std::move(built);
}

std::vector<IntervalIndex::Entry> IntervalIndex::entries() const {
    std::vector<Entry> all;
    all.reserve(size_);
    scan(timePointFromMicros(std::numeric_limits<std::int64_t>::min()),
         timePointFromMicros(std::numeric_limits<std::int64_t>::max()), std::nullopt,
         [&all](TimePoint from, TimePoint to, std::uint32_t position) {
             all.push_back({from, to, position});
             return true;
         });
    return all;
}

}  // namespace orvelin::detail
