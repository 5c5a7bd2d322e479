// An events table is built in one pass over the versions the query picks: each version's
// fields are appended to the columns, with branch and type names numbered in the order they
// first appear. The columns then stay unchanged; every exported stream and array shares them.
#include "orvelin/engine/event_table.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "engine/arrow_export.hpp"

namespace orvelin {
namespace detail {
namespace {

// Offsets of a utf8 array, or of a list or map array, are 32-bit.
constexpr std::size_t kMaxOffset = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

std::int32_t offsetAt(std::size_t size) {
    if (size > kMaxOffset) throw std::length_error("events table: a column holds more than 2 GiB of text or items");
    return static_cast<std::int32_t>(size);
}

// A utf8 column: offsets into one buffer of the texts, back to back.
struct TextColumn {
    std::vector<std::int32_t> offsets{0};
    std::string chars;

    void append(std::string_view text) {
        offsetAt(chars.size() + text.size());
        chars.append(text);
        offsets.push_back(static_cast<std::int32_t>(chars.size()));
    }
    std::size_t size() const noexcept { return offsets.size() - 1; }
    ArrowColumn arrow() const {
        return {.length = static_cast<std::int64_t>(size()),
                .buffers = {nullptr, offsets.data(), chars.data()},
                .children = {},
                .dictionary = {}};
    }
};

// A dictionary-encoded utf8 column: per row the number of its word.
struct WordColumn {
    std::vector<std::int32_t> indices;
    TextColumn words;

    ArrowColumn arrow() const {
        return {.length = static_cast<std::int64_t>(indices.size()),
                .buffers = {nullptr, indices.data()},
                .children = {},
                .dictionary = std::make_shared<const ArrowColumn>(words.arrow())};
    }
};

// Numbers each distinct word of a WordColumn as it first appears. The texts it keys on are
// the store's own, valid while the table is built.
class WordNumbering {
public:
    explicit WordNumbering(WordColumn& column) : column_(&column) {}
    void append(std::string_view word) {
        const auto [at, added] = numbers_.try_emplace(word, static_cast<std::int32_t>(column_->words.size()));
        if (added) column_->words.append(word);
        column_->indices.push_back(at->second);
    }

private:
    WordColumn* column_;
    std::unordered_map<std::string_view, std::int32_t> numbers_;
};

template <typename Value>
ArrowColumn primitive(const std::vector<Value>& values) {
    return {.length = static_cast<std::int64_t>(values.size()),
            .buffers = {nullptr, values.data()},
            .children = {},
            .dictionary = {}};
}

// A list<utf8> column: per row a run of items.
struct TextListColumn {
    std::vector<std::int32_t> offsets{0};
    TextColumn items;

    ArrowColumn arrow() const {
        return {.length = static_cast<std::int64_t>(offsets.size() - 1),
                .buffers = {nullptr, offsets.data()},
                .children = {items.arrow()},
                .dictionary = {}};
    }
};

// A map<utf8, utf8> column: per row a run of (key, value) entries.
struct TextMapColumn {
    std::vector<std::int32_t> offsets{0};
    TextColumn keys;
    TextColumn values;

    ArrowColumn arrow() const {
        const ArrowColumn entries{.length = static_cast<std::int64_t>(keys.size()),
                                  .buffers = {nullptr},
                                  .children = {keys.arrow(), values.arrow()},
                                  .dictionary = {}};
        return {.length = static_cast<std::int64_t>(offsets.size() - 1),
                .buffers = {nullptr, offsets.data()},
                .children = {entries},
                .dictionary = {}};
    }
};

ArrowField field(std::string format, std::string name, std::vector<ArrowField> children = {}) {
    return {.format = std::move(format),
            .name = std::move(name),
            .flags = 0,
            .children = std::move(children),
            .dictionary = {}};
}

ArrowField wordField(std::string name) {
    ArrowField words = field("i", std::move(name));
    words.dictionary = std::make_shared<const ArrowField>(field("u", ""));
    return words;
}

ArrowField mapField(std::string name) {
    ArrowField map = field("+m", std::move(name), {field("+s", "entries", {field("u", "key"), field("u", "value")})});
    map.flags = ARROW_FLAG_MAP_KEYS_SORTED;
    return map;
}

// The schema of every events table: a struct of the columns, none of them nullable.
ArrowField tableField() {
    constexpr const char* kTimestamp = "tsu:UTC";
    return field("+s", "",
                 {
                     field("u", "id"),
                     wordField("branch_id"),
                     wordField("type"),
                     field(kTimestamp, "valid_from"),
                     field(kTimestamp, "valid_to"),
                     field(kTimestamp, "recorded_at"),
                     field("g", "confidence"),
                     mapField("data"),
                     field("+l", "causal_links", {field("u", "item")}),
                     field("L", "position"),
                 });
}

}  // namespace

// The columns of an events table, in the schema's order.
struct EventColumns {
    TextColumn id;
    WordColumn branch_id;
    WordColumn type;
    std::vector<std::int64_t> valid_from;
    std::vector<std::int64_t> valid_to;
    std::vector<std::int64_t> recorded_at;
    std::vector<double> confidence;
    TextMapColumn data;
    TextListColumn causal_links;
    std::vector<std::uint64_t> position;

    std::size_t rows() const noexcept { return position.size(); }

    ArrowColumn arrow() const {
        return {.length = static_cast<std::int64_t>(rows()),
                .buffers = {nullptr},
                .children = {id.arrow(), branch_id.arrow(), type.arrow(), primitive(valid_from), primitive(valid_to),
                             primitive(recorded_at), primitive(confidence), data.arrow(), causal_links.arrow(),
                             primitive(position)},
                .dictionary = {}};
    }
};

namespace {

// Appends versions, one row each, to a table's columns.
class RowWriter {
public:
    explicit RowWriter(EventColumns& columns)
        : columns_(&columns), branches_(columns.branch_id), types_(columns.type) {}

    void append(const EventView& event) {
        EventColumns& c = *columns_;
        c.id.append(event.id());
        branches_.append(event.branchId());
        types_.append(event.type());
        c.valid_from.push_back(toMicros(event.validFrom()));
        c.valid_to.push_back(toMicros(event.validTo()));
        c.recorded_at.push_back(toMicros(event.recordedAt()));
        c.confidence.push_back(event.confidence());
        for (const auto [key, value] : event.data()) {
            c.data.keys.append(key);
            c.data.values.append(value);
        }
        c.data.offsets.push_back(offsetAt(c.data.keys.size()));
        for (const std::string_view link : event.causalLinks()) c.causal_links.items.append(link);
        c.causal_links.offsets.push_back(offsetAt(c.causal_links.items.size()));
        c.position.push_back(event.position());
    }

private:
    EventColumns* columns_;
    WordNumbering branches_;
    WordNumbering types_;
};

void checkQuery(const EventTableQuery& query) {
    if (query.versions == TableVersions::Stored && (query.window || query.as_of || query.branch)) {
        throw std::invalid_argument(
            "events_table: versions='stored' holds every stored version and takes no window, as_of or branch");
    }
}

// Visits the rows of `query` in the table's order.
void visitRows(const TemporalCore& core, const EventTableQuery& query, const TemporalCore::EventVisitor& visit) {
    if (query.versions == TableVersions::Stored) {
        core.visitAllEvents(visit);
        return;
    }
    // Without a window every valid time qualifies.
    const TimeWindow window = query.window.value_or(TimeWindow(kEarliestTime, kLatestTime));
    const Versions which = query.versions == TableVersions::Current ? Versions::Current : Versions::All;
    core.visitRange(window, query.as_of, query.branch, visit, which);
}

}  // namespace
}  // namespace detail

std::string_view tableVersionsName(TableVersions versions) noexcept {
    switch (versions) {
        case TableVersions::Current: return "current";
        case TableVersions::All: return "all";
        case TableVersions::Stored: return "stored";
    }
    return "current";
}

std::optional<TableVersions> tableVersionsNamed(std::string_view name) noexcept {
    for (const TableVersions versions : {TableVersions::Current, TableVersions::All, TableVersions::Stored}) {
        if (tableVersionsName(versions) == name) return versions;
    }
    return std::nullopt;
}

EventTable EventTable::build(const TemporalCore& core, const EventTableQuery& query) {
    detail::checkQuery(query);
    auto columns = std::make_shared<detail::EventColumns>();
    detail::RowWriter writer(*columns);
    detail::visitRows(core, query, [&writer](const EventView& event) {
        writer.append(event);
        return true;
    });
    return EventTable(std::move(columns));
}

std::size_t EventTable::rows() const noexcept { return columns_->rows(); }

void EventTable::exportSchema(ArrowSchema* out) { detail::exportArrowSchema(detail::tableField(), out); }

void EventTable::exportStream(ArrowArrayStream* out) const {
    detail::exportArrowStream(detail::tableField(), columns_->arrow(), columns_, out);
}

}  // namespace orvelin
