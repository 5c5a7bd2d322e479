/*
 * Stores records column by column: one vector per fixed field, each with one entry per record,
 * plus two shared pools, one of causal link ids and one of metadata bytes. Each record's slice of
 * a pool ends at its offset in link_end or data_end. A metadata entry is written as a varint key,
 * a varint length and the raw bytes, and DataCursor reads them back in that order. push keeps
 * every column the same length even when an allocation fails, and truncate cuts all columns and
 * both pools back to a record count.
 */
#include "orvelin/core/detail/record_columns.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace orvelin::detail {

namespace {

// Seven bits per byte, low bits first, with the high bit set on every byte but the last, so 300 is
// written as 0xAC 0x02.
void putVarint(std::vector<char>& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Advances `at` past the varint without any bound check, so the bytes must be ones putVarint
// wrote.
std::uint64_t takeVarint(const char*& at) noexcept {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*at++);
        value |= std::uint64_t{byte & 0x7FU} << shift;
        if ((byte & 0x80U) == 0) return value;
    }
}

}  // namespace

DataEntry DataCursor::next() noexcept {
    DataEntry entry;
    entry.key = static_cast<std::uint32_t>(takeVarint(at_));
    const auto length = static_cast<std::size_t>(takeVarint(at_));
    // The value points into the bytes being read rather than copying them.
    entry.value = {at_, length};
    at_ += length;
    return entry;
}

std::size_t RecordColumns::dataCountOf(std::size_t p) const noexcept {
    std::size_t count = 0;
    // Walks the entries one by one, so the cost grows with the record's metadata count.
    for (DataCursor cursor = dataOf(p); cursor.more(); cursor.next()) ++count;
    return count;
}

void RecordColumns::push(const Fixed& fields, std::span<const std::uint32_t> record_links,
                         std::span<const DataEntry> entries) {
    // link_end holds 32-bit offsets, so the link pool must stay within that range.
    if (links.size() + record_links.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("RecordColumns: too many causal links");
    }
    const std::size_t count = size();
    const std::size_t link_count = links.size();
    const std::size_t data_bytes = data.size();
    try {
        links.insert(links.end(), record_links.begin(), record_links.end());
        for (const DataEntry& entry : entries) {
            putVarint(data, entry.key);
            putVarint(data, entry.value.size());
            data.insert(data.end(), entry.value.begin(), entry.value.end());
        }
        id.push_back(fields.id);
        branch.push_back(fields.branch);
        type.push_back(fields.type);
        valid_from.push_back(fields.valid_from);
        valid_to.push_back(fields.valid_to);
        recorded_at.push_back(fields.recorded_at);
        confidence.push_back(fields.confidence);
        // The end offsets are taken after the pool appends, so they include this record's links
        // and bytes.
        link_end.push_back(static_cast<std::uint32_t>(links.size()));
        data_end.push_back(data.size());
    } catch (...) {
        // Columns that grew before the failure shrink back, so every column keeps one
        // entry per record.
        id.resize(std::min(id.size(), count));
        // Each column is cut to the old record count; min leaves alone columns that had not grown
        // yet.
        branch.resize(std::min(branch.size(), count));
        type.resize(std::min(type.size(), count));
        valid_from.resize(std::min(valid_from.size(), count));
        valid_to.resize(std::min(valid_to.size(), count));
        recorded_at.resize(std::min(recorded_at.size(), count));
        confidence.resize(std::min(confidence.size(), count));
        link_end.resize(std::min(link_end.size(), count));
        data_end.resize(std::min(data_end.size(), count));
        links.resize(link_count);
        data.resize(data_bytes);
        throw;
    }
}

void RecordColumns::truncate(std::size_t count) noexcept {
    // A count at or above the size changes nothing.
    if (count >= size()) return;
    id.resize(count);
    branch.resize(count);
    type.resize(count);
    valid_from.resize(count);
    valid_to.resize(count);
    recorded_at.resize(count);
    confidence.resize(count);
    link_end.resize(count);
    data_end.resize(count);
    // The pools are cut at the last kept record's end offsets, or emptied when no record is kept.
    links.resize(count == 0 ? 0 : link_end.back());
    data.resize(count == 0 ? 0 : data_end.back());
}

// Sets capacity only; contents are unchanged.
void RecordColumns::reserve(std::size_t count, std::size_t link_count, std::size_t data_bytes) {
    id.reserve(count);
    branch.reserve(count);
    type.reserve(count);
    valid_from.reserve(count);
    valid_to.reserve(count);
    recorded_at.reserve(count);
    confidence.reserve(count);
    link_end.reserve(count);
    data_end.reserve(count);
    links.reserve(link_count);
    data.reserve(data_bytes);
}

}  // namespace orvelin::detail
