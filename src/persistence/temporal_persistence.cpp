#include "orvelin/persistence/temporal_persistence.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/snapshot_io.hpp"

namespace orvelin {

namespace {

using detail::SnapshotReader;
using detail::SnapshotWriter;

constexpr std::string_view magic = "ORVELIN-TP";
constexpr std::int64_t nanos_per_micro = 1000;
// Smallest encoded record: the lengths of id, type and branch, the data and link counts,
// three times and the confidence.
constexpr std::size_t min_record_bytes = 3 * 4 + 2 * 4 + 3 * 8 + 8;

[[noreturn]] void fail(std::string message) { throw std::runtime_error(std::move(message)); }

// ---- what the format can express -----------------------------------------------------------

void requireCount(std::size_t count) {
    if (count > std::numeric_limits<std::uint32_t>::max()) {
        fail("persistence: count too large to serialize");
    }
}

// A string the reader would refuse is refused here already, so every save can be loaded.
void requireString(const std::string& text) {
    if (text.size() > detail::max_snapshot_string) {
        fail("persistence: string too long to serialize");
    }
}

void requireTime(TimePoint time) {
    if (!isSupportedTime(time)) {
        fail("persistence: time outside the range of 64-bit nanoseconds (1677-09-21 to 2262-04-11)");
    }
}

// One pass in writing order, so the first field the format cannot hold is the one reported.
void requireWritable(const std::vector<TemporalEvent>& events, const std::vector<std::string>& refuted) {
    requireCount(events.size());
    for (const TemporalEvent& event : events) {
        requireString(event.id);
        requireTime(event.valid_from);
        requireTime(event.valid_to);
        requireTime(event.recorded_at);
        requireString(event.type);
        requireCount(event.data.size());
        for (const auto& [key, value] : event.data) {
            requireString(key);
            requireString(value);
        }
        requireCount(event.causal_links.size());
        std::for_each(event.causal_links.begin(), event.causal_links.end(), requireString);
        requireString(event.branch_id);
    }
    requireCount(refuted.size());
    std::for_each(refuted.begin(), refuted.end(), requireString);
}

// ---- writing -------------------------------------------------------------------------------

void writeTime(SnapshotWriter& out, TimePoint time) { out.putI64(toMicros(time) * nanos_per_micro); }

void writeEvent(SnapshotWriter& out, const TemporalEvent& event) {
    out.putString(event.id);
    writeTime(out, event.valid_from);
    writeTime(out, event.valid_to);
    writeTime(out, event.recorded_at);
    out.putString(event.type);
    out.putU32(static_cast<std::uint32_t>(event.data.size()));
    for (const auto& [key, value] : event.data) {
        out.putString(key);
        out.putString(value);
    }
    out.putU32(static_cast<std::uint32_t>(event.causal_links.size()));
    for (const std::string& link : event.causal_links) {
        out.putString(link);
    }
    out.putString(event.branch_id);
    out.putF64(event.confidence);
}

void writeSnapshot(SnapshotWriter& out, const std::vector<TemporalEvent>& events,
                   const std::vector<std::string>& refuted) {
    out.putBytes(magic);
    out.putU32(TemporalPersistence::format_version);
    out.putU32(static_cast<std::uint32_t>(events.size()));
    for (const TemporalEvent& event : events) {
        writeEvent(out, event);
    }
    out.putU32(static_cast<std::uint32_t>(refuted.size()));
    for (const std::string& name : refuted) {
        out.putString(name);
    }
}

// ---- reading -------------------------------------------------------------------------------

// Everything a snapshot adds to a store, read and checked before the store is touched.
struct Snapshot {
    std::vector<TemporalEvent> events;
    std::vector<std::string> refuted;
};

// Room for at most what the unread bytes can hold, whatever count the file claims.
template <typename T>
void reserveAtMost(std::vector<T>& items, std::uint32_t count, const SnapshotReader& in, std::size_t min_item_bytes) {
    items.reserve(std::min<std::size_t>(count, in.remaining() / min_item_bytes));
}

TimePoint readTime(SnapshotReader& in) { return timePointFromMicros(in.takeI64() / nanos_per_micro); }

TemporalEvent readEvent(SnapshotReader& in) {
    TemporalEvent event;
    event.id = in.takeString();
    event.valid_from = readTime(in);
    event.valid_to = readTime(in);
    event.recorded_at = readTime(in);
    event.type = in.takeString();
    const std::uint32_t entries = in.takeU32();
    for (std::uint32_t i = 0; i < entries; ++i) {
        std::string key = in.takeString();
        std::string value = in.takeString();
        // A repeated key keeps its first value; ascending keys append at the end.
        event.data.emplace_hint(event.data.end(), std::move(key), std::move(value));
    }
    const std::uint32_t links = in.takeU32();
    reserveAtMost(event.causal_links, links, in, sizeof(std::uint32_t));
    for (std::uint32_t i = 0; i < links; ++i) {
        event.causal_links.push_back(in.takeString());
    }
    event.branch_id = in.takeString();
    event.confidence = in.takeF64();
    return event;
}

Snapshot readSnapshot(std::string_view bytes, const std::string& path) {
    SnapshotReader in(bytes);
    if (in.takeBytes(magic.size()) != magic) {
        fail("TemporalPersistence::load: bad magic in " + path);
    }
    const std::uint32_t version = in.takeU32();
    if (version != TemporalPersistence::format_version) {
        fail("TemporalPersistence::load: unsupported format version " + std::to_string(version) + " in " + path);
    }
    Snapshot snapshot;
    const std::uint32_t count = in.takeU32();
    reserveAtMost(snapshot.events, count, in, min_record_bytes);
    for (std::uint32_t i = 0; i < count; ++i) {
        snapshot.events.push_back(readEvent(in));
    }
    const std::uint32_t refuted = in.takeU32();
    reserveAtMost(snapshot.refuted, refuted, in, sizeof(std::uint32_t));
    for (std::uint32_t i = 0; i < refuted; ++i) {
        snapshot.refuted.push_back(in.takeString());
    }
    return snapshot;
}

bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

TemporalPersistence::TemporalPersistence(TemporalCore& core) : core_(core) {}

void TemporalPersistence::save(const std::string& path) const {
    const std::vector<TemporalEvent> events = core_.getAllEvents();
    const std::vector<std::string> refuted = core_.getRefutedBranches();
    requireWritable(events, refuted);

    auto file = holdsNul(path) ? std::nullopt : detail::FileReplacement::create(path);
    if (!file) {
        fail("TemporalPersistence::save: cannot open " + path);
    }
    SnapshotWriter out(file->fd());
    writeSnapshot(out, events, refuted);
    if (!out.flush() || !file->commit()) {
        fail("TemporalPersistence::save: write failed for " + path);
    }
}

void TemporalPersistence::load(const std::string& path) {
    // The file's bytes are dropped once decoded, before the store grows.
    Snapshot snapshot = [&path] {
        const auto bytes = holdsNul(path) ? std::nullopt : detail::readWholeFile(path);
        if (!bytes) {
            fail("TemporalPersistence::load: cannot open " + path);
        }
        return readSnapshot(*bytes, path);
    }();
    for (TemporalEvent& event : snapshot.events) {
        core_.addEvent(std::move(event));
    }
    for (const std::string& name : snapshot.refuted) {
        core_.refuteBranch(name);
    }
}

}  // namespace orvelin
