// RecordColumns: every stored version, one column per field, addressed by position.
//
// Fixed-width fields sit in plain vectors. Causal links of all records share one pool of
// interned numbers; metadata of all records shares one byte arena, each entry encoded as
// the interned key number and the value length (both LEB128) followed by the value bytes.
// Record p's links and metadata run from the end of p - 1's to its own end. Records are
// appended at the back, removed from the back (undoing a hypothetical append) or
// compacted in order (a prune); nothing else moves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelin/core/time_point.hpp"

namespace orvelin::detail {

// One metadata entry while it is encoded or decoded: an interned key and the value's bytes.
struct DataEntry {
    std::uint32_t key = 0;
    std::string_view value;
};

// Walks the encoded metadata of one record.
class DataCursor {
public:
    DataCursor(const char* begin, const char* end) noexcept : at_(begin), end_(end) {}
    // True while entries are left.
    bool more() const noexcept { return at_ != end_; }
    // The next entry (more() must hold).
    DataEntry next() noexcept;

private:
    const char* at_;
    const char* end_;
};

class RecordColumns {
public:
    // The fixed-width fields of one record.
    struct Fixed {
        std::uint32_t id = 0;
        std::uint32_t branch = 0;
        std::uint32_t type = 0;
        TimePoint valid_from{};
        TimePoint valid_to{};
        TimePoint recorded_at{};
        double confidence = 1.0;
    };

    // Number of records.
    std::size_t size() const noexcept { return id.size(); }
    // Appends one record; its metadata entries must be in ascending key order.
    void push(const Fixed& fields, std::span<const std::uint32_t> record_links, std::span<const DataEntry> entries);
    // Removes every record from position `count` on.
    void truncate(std::size_t count) noexcept;
    // Keeps the records for which keep(position) is true, in order; returns how many stayed.
    template <typename Keep>
    std::size_t compact(Keep&& keep);
    // Room for `count` records, `link_count` links and `data_bytes` of metadata in total.
    void reserve(std::size_t count, std::size_t link_count, std::size_t data_bytes);

    // The causal links of record p, as interned numbers in the caller's order.
    std::span<const std::uint32_t> linksOf(std::size_t p) const noexcept {
        const std::uint32_t begin = p == 0 ? 0 : link_end[p - 1];
        return {links.data() + begin, link_end[p] - begin};
    }
    // The metadata of record p.
    DataCursor dataOf(std::size_t p) const noexcept {
        const std::uint64_t begin = p == 0 ? 0 : data_end[p - 1];
        return {data.data() + begin, data.data() + data_end[p]};
    }
    // Number of metadata entries of record p (walks them).
    std::size_t dataCountOf(std::size_t p) const noexcept;
    Fixed fixedOf(std::size_t p) const noexcept {
        return {id[p], branch[p], type[p], valid_from[p], valid_to[p], recorded_at[p], confidence[p]};
    }

    // The columns, read directly by the queries; written only through the members above.
    std::vector<std::uint32_t> id;
    std::vector<std::uint32_t> branch;
    std::vector<std::uint32_t> type;
    std::vector<TimePoint> valid_from;
    std::vector<TimePoint> valid_to;
    std::vector<TimePoint> recorded_at;
    std::vector<double> confidence;
    std::vector<std::uint32_t> link_end;  // end of record p's links in `links`
    std::vector<std::uint32_t> links;
    std::vector<std::uint64_t> data_end;  // end of record p's metadata in `data`
    std::vector<char> data;
};

template <typename Keep>
std::size_t RecordColumns::compact(Keep&& keep) {
    std::size_t kept = 0;
    std::size_t link_out = 0;
    std::size_t data_out = 0;
    std::size_t link_in = 0;
    std::size_t data_in = 0;
    for (std::size_t p = 0; p < size(); ++p) {
        const std::size_t link_stop = link_end[p];
        const std::size_t data_stop = data_end[p];
        if (keep(p)) {
            id[kept] = id[p];
            branch[kept] = branch[p];
            type[kept] = type[p];
            valid_from[kept] = valid_from[p];
            valid_to[kept] = valid_to[p];
            recorded_at[kept] = recorded_at[p];
            confidence[kept] = confidence[p];
            for (std::size_t i = link_in; i < link_stop; ++i) links[link_out++] = links[i];
            for (std::size_t i = data_in; i < data_stop; ++i) data[data_out++] = data[i];
            link_end[kept] = static_cast<std::uint32_t>(link_out);
            data_end[kept] = data_out;
            ++kept;
        }
        link_in = link_stop;
        data_in = data_stop;
    }
    truncate(kept);
    return kept;
}

}  // namespace orvelin::detail
