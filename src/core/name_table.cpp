/*
 * Interns strings as dense numbers starting at `first`. Each name's text lives back to back in one
 * arena, and ends_ holds the offset where each name stops. An open-addressing table of 64-bit
 * slots maps text to number: each slot holds the hash's high half as a fragment, ORed with the
 * index plus one, so zero means empty. Lookups and inserts probe linearly from the slot picked by
 * the hash's low bits, and deletions shift entries back instead of leaving tombstones. renumber
 * and truncate drop names while keeping the slots consistent, and check verifies that.
 */
#include "orvelin/core/detail/name_table.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

namespace orvelin::detail {

namespace {

constexpr std::uint64_t kIndexMask = 0xFFFF'FFFFULL;

std::uint64_t fragmentOf(std::uint64_t hash) noexcept { return hash & ~kIndexMask; }

}  // namespace

NameTable::NameTable(std::uint32_t first) : first_(first) {}

std::uint64_t NameTable::hashOf(std::string_view name) noexcept {
    // libstdc++'s string hash is a good 64-bit mix already; the high half becomes the
    // fragment kept in the slot, the low half picks the slot.
    return std::hash<std::string_view>{}(name);
}

// Returns the slot holding `name`, or the first empty slot on its probe path, where it would be
// placed. slots_ must be non-empty, and the loop ends because the load stays at most 0.6, so an
// empty slot always exists.
std::size_t NameTable::slotOf(std::string_view name, std::uint64_t hash) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = static_cast<std::size_t>(hash) & mask;; slot = (slot + 1) & mask) {
        const std::uint64_t entry = slots_[slot];
        if (entry == 0) return slot;
        // Text is compared only when fragments match, since different names can share a fragment.
        if (fragmentOf(entry) == fragmentOf(hash)) {
            const auto index = static_cast<std::uint32_t>((entry & kIndexMask) - 1);
            if (this->name(first_ + index) == name) return slot;
        }
    }
}

std::optional<std::uint32_t> NameTable::find(std::string_view name) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint64_t entry = slots_[slotOf(name, hashOf(name))];
    if (entry == 0) return std::nullopt;
    return first_ + static_cast<std::uint32_t>((entry & kIndexMask) - 1);
}

std::uint32_t NameTable::intern(std::string_view name) {
    const std::uint64_t hash = hashOf(name);
    if (!slots_.empty()) {
        const std::uint64_t entry = slots_[slotOf(name, hash)];
        if (entry != 0) return first_ + static_cast<std::uint32_t>((entry & kIndexMask) - 1);
    }
    // The bound keeps the new number first_ + index below the uint32 maximum, so it never wraps.
    if (ends_.size() >= std::numeric_limits<std::uint32_t>::max() - 1 - first_) {
        throw std::length_error("NameTable: too many names");
    }
    // Grow everything first, so that a failed allocation leaves the table as it was.
    if ((ends_.size() + 1) * 5 > slots_.size() * 3) growSlots();  // load at most 0.6: short probes
    // The slot check above grows on the first insert (0 slots to 16) and before the 10th name in
    // 16 slots, since 10 * 5 = 50 > 48. Reserving ends_ here means the push_back below cannot
    // allocate, so nothing after the arena insert can fail.
    if (ends_.size() == ends_.capacity()) ends_.reserve(std::max<std::size_t>(16, 2 * ends_.capacity()));
    arena_.insert(arena_.end(), name.begin(), name.end());
    ends_.push_back(arena_.size());
    const auto index = static_cast<std::uint32_t>(ends_.size() - 1);
    place(index, hash);
    return first_ + index;
}

// The name must not be present yet. The + 1 keeps index 0 distinct from an empty slot.
void NameTable::place(std::uint32_t index, std::uint64_t hash) noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = static_cast<std::size_t>(hash) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = fragmentOf(hash) | (std::uint64_t{index} + 1);
}

// The new, larger table is swapped in before any entry moves, so a failed allocation leaves the
// old one intact. Hashes are recomputed from the arena, because slots keep only a fragment.
void NameTable::growSlots() {
    std::vector<std::uint64_t> old(slots_.empty() ? 16 : slots_.size() * 2, 0);
    old.swap(slots_);
    for (std::uint32_t index = 0; index < ends_.size(); ++index) place(index, hashOf(name(first_ + index)));
}

void NameTable::reserve(std::size_t count) {
    ends_.reserve(count);
    // Never shrinks. Reserving 100 names from empty doubles 16 to 256, the first size where 500 <=
    // size * 3.
    std::size_t wanted = slots_.empty() ? 16 : slots_.size();
    while (count * 5 > wanted * 3) wanted *= 2;
    if (wanted == slots_.size()) return;
    slots_.assign(wanted, 0);
    for (std::uint32_t index = 0; index < ends_.size(); ++index) place(index, hashOf(name(first_ + index)));
}

void NameTable::eraseSlot(std::size_t slot) noexcept {
    // Backward-shift deletion keeps every probe sequence unbroken without tombstones.
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = slot;
    for (std::size_t next = (hole + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
        const auto index = static_cast<std::uint32_t>((slots_[next] & kIndexMask) - 1);
        // An entry whose home lies in (hole, next] would become unreachable from its home if moved
        // back to the hole, so it stays where it is.
        const std::size_t home = static_cast<std::size_t>(hashOf(name(first_ + index))) & mask;
        // Move the entry into the hole unless its home lies cyclically in (hole, next].
        const bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (stays) continue;
        slots_[hole] = slots_[next];
        hole = next;
    }
    slots_[hole] = 0;
}

// new_number maps each old index to its new number or kGone, and kept names must take first_ to
// first_ + kept - 1 once each. For names a, b, c with {first_ + 1, kGone, first_}, old_of is {2,
// 0} and the arena becomes "ca".
void NameTable::renumber(const std::vector<std::uint32_t>& new_number) {
    std::size_t kept = 0;
    for (std::uint32_t index = 0; index < ends_.size(); ++index) kept += new_number[index] != kGone;
    std::vector<std::uint32_t> old_of(kept);
    for (std::uint32_t index = 0; index < ends_.size(); ++index) {
        if (new_number[index] != kGone) old_of[new_number[index] - first_] = index;
    }
    std::vector<char> arena;
    arena.reserve(arena_.size());
    std::vector<std::uint64_t> ends;
    ends.reserve(kept);
    for (const std::uint32_t index : old_of) {
        const std::string_view text = name(first_ + index);
        arena.insert(arena.end(), text.begin(), text.end());
        ends.push_back(arena.size());
    }
    // Dropped names leave their slots while the old numbering still names every entry.
    for (std::uint32_t index = 0; index < ends_.size(); ++index) {
        if (new_number[index] != kGone) continue;
        const std::string_view text = name(first_ + index);
        eraseSlot(slotOf(text, hashOf(text)));
    }
    for (std::uint64_t& entry : slots_) {
        if (entry == 0) continue;
        const auto index = static_cast<std::uint32_t>((entry & kIndexMask) - 1);
        // Only the index bits change. The fragment and the slot position depend on the text alone,
        // so they stay valid.
        entry = fragmentOf(entry) | (std::uint64_t{new_number[index] - first_} + 1);
    }
    arena_ = std::move(arena);
    ends_ = std::move(ends);
}

// Names at or above `next` are dropped, last first. Each leaves its slot before the arena shrinks,
// because eraseSlot reads the text of names.
void NameTable::truncate(std::uint32_t next) noexcept {
    while (this->next() > next && !ends_.empty()) {
        const std::uint32_t number = this->next() - 1;
        const std::string_view last = name(number);
        eraseSlot(slotOf(last, hashOf(last)));
        ends_.pop_back();
        arena_.resize(ends_.empty() ? 0 : ends_.back());
    }
}

// Returns an empty string when the table is consistent, otherwise a description of the first
// problem found.
std::string NameTable::check() const {
    std::size_t used = 0;
    for (const std::uint64_t entry : slots_) used += entry != 0;
    if (used != ends_.size()) return "name table: slot count differs from the number of names";
    for (std::uint32_t index = 0; index < ends_.size(); ++index) {
        const auto found = find(name(first_ + index));
        if (!found || *found != first_ + index) return "name table: a name does not find its own number";
    }
    if (!ends_.empty() && ends_.back() != arena_.size()) return "name table: arena and ends disagree";
    return {};
}

}  // namespace orvelin::detail
