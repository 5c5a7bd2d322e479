// NameTable: one interning table, names to dense numbers and back.
//
// Names live back to back in one arena; number n's name is the bytes between the end of
// n - 1's and its own. The name-to-number direction is an open-addressing table of 64-bit
// slots (32 bits of hash, 32 bits of number), probed linearly, so a lookup touches one slot
// and, on a hash match, one name. Numbers are handed out consecutively from `first` and are
// withdrawn only from the top (truncate), which is what undoing a hypothetical append needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvelin::detail {

class NameTable {
public:
    // A table whose first name gets number `first`.
    explicit NameTable(std::uint32_t first = 0);

    // The number of `name`, handing out the next one if it is new.
    std::uint32_t intern(std::string_view name);
    // The number of `name`, or nothing if it was never interned.
    std::optional<std::uint32_t> find(std::string_view name) const;
    // The name with this number, or "" when no name has it. Valid until the next intern.
    std::string_view name(std::uint32_t number) const noexcept {
        if (number < first_ || number - first_ >= ends_.size()) return "";
        const std::size_t i = number - first_;
        const std::uint64_t begin = i == 0 ? 0 : ends_[i - 1];
        if (ends_[i] == begin) return "";  // never a null pointer, even for an empty arena
        return {arena_.data() + begin, static_cast<std::size_t>(ends_[i] - begin)};
    }
    // True when some name has this number.
    bool contains(std::uint32_t number) const noexcept { return number >= first_ && number - first_ < ends_.size(); }
    // The number the next new name will get.
    std::uint32_t next() const noexcept { return first_ + static_cast<std::uint32_t>(ends_.size()); }
    // The number of names held.
    std::size_t size() const noexcept { return ends_.size(); }
    // Forgets every number from `next` on, as if those names had never been interned.
    void truncate(std::uint32_t next) noexcept;
    // Keeps the names for which new_number[number - first] is not kGone and gives each that
    // number; the kept names' new numbers must run densely from `first`. Hashes only around
    // the dropped names, so it costs the table's size, not a rehash of every name.
    static constexpr std::uint32_t kGone = 0xFFFF'FFFFU;
    void renumber(const std::vector<std::uint32_t>& new_number);
    // Room for `count` names in total without rehashing.
    void reserve(std::size_t count);

    // Empty when the hash slots and the arena agree; else what is broken.
    std::string check() const;

private:
    static std::uint64_t hashOf(std::string_view name) noexcept;
    std::size_t slotOf(std::string_view name, std::uint64_t hash) const noexcept;
    void growSlots();
    void place(std::uint32_t index, std::uint64_t hash) noexcept;
    void eraseSlot(std::size_t slot) noexcept;

    std::uint32_t first_;
    std::vector<char> arena_;
    std::vector<std::uint64_t> ends_;   // end offset in the arena, per number - first
    std::vector<std::uint64_t> slots_;  // 0 empty, else (hash high 32 bits << 32) | (index + 1)
};

}  // namespace orvelin::detail
