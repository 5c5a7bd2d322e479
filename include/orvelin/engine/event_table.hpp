// Versions of a store as one Arrow table, for analysis tools that read columns rather than
// events. The rows are copied out when the table is built, so it stays valid and unchanged
// whatever happens to the store afterwards, the store's end included.
//
//   auto table = orvelin::EventTable::build(core, {.versions = orvelin::TableVersions::Stored});
//   ArrowArrayStream stream;
//   table.exportStream(&stream);  // hand `stream` to any Arrow consumer; it releases it
//
// Columns, whatever the data: id utf8; branch_id and type dictionary<int32, utf8>;
// valid_from, valid_to and recorded_at timestamp[us, tz=UTC]; confidence float64;
// data map<utf8, utf8> (keys ascending); causal_links list<utf8>; position uint64.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvelin/core/temporal_core.hpp"
#include "orvelin/engine/arrow_c_data.hpp"

namespace orvelin {

// Which versions an events table holds.
enum class TableVersions {
    Current,  // per id the version get() returns under the same as_of and branch
    All,      // every visible version, as queryRange() answers
    Stored,   // every stored version on every branch, refuted ones too, in position order
};

// The name callers write: "current", "all" or "stored".
std::string_view tableVersionsName(TableVersions versions) noexcept;
// The choice named `name`, or nothing for any other text.
std::optional<TableVersions> tableVersionsNamed(std::string_view name) noexcept;

// The rows an events table is built from: those of `versions`, whose valid interval touches
// `window` when one is given, visible under `as_of` and `branch` as get() and queryRange()
// see them. Stored versions take none of window, as_of and branch.
struct EventTableQuery {
    std::optional<TimeWindow> window = std::nullopt;
    std::optional<TimePoint> as_of = std::nullopt;
    std::optional<std::string> branch = std::nullopt;
    TableVersions versions = TableVersions::Current;
};

namespace detail {
struct EventColumns;
}

// Some of a store's versions, copied out as Arrow columns.
class EventTable {
public:
    // Copies the rows `query` asks for out of `core`; holding the store still meanwhile is the
    // caller's part. Throws std::invalid_argument for stored versions with a window, as_of or
    // branch, and std::length_error for more text in one column than Arrow's utf8 holds.
    static EventTable build(const TemporalCore& core, const EventTableQuery& query);

    // The number of rows.
    std::size_t rows() const noexcept;
    // Fills `out` with the fixed schema of every events table; the caller releases it.
    static void exportSchema(ArrowSchema* out);
    // Fills `out` with a stream that yields the whole table as one batch, then ends. The
    // stream and each array it yields share the columns; the caller releases them.
    void exportStream(ArrowArrayStream* out) const;

private:
    explicit EventTable(std::shared_ptr<const detail::EventColumns> columns) : columns_(std::move(columns)) {}

    std::shared_ptr<const detail::EventColumns> columns_;
};

}  // namespace orvelin
