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

#include "persistence/record_reader.hpp"
#include "persistence/snapshot_io.hpp"

namespace orvelin {

namespace {

using detail::SnapshotReader;
using detail::SnapshotWriter;

constexpr std::string_view magic = "ORVELIN-TP";
constexpr std::int64_t nanos_per_micro = 1000;

[[noreturn]] void fail(std::string message) { throw std::runtime_error(std::move(message)); }

// ---- what the format can express -----------------------------------------------------------

void requireCount(std::size_t count) {
    if (count > std::numeric_limits<std::uint32_t>::max()) {
        fail("persistence: count too large to serialize");
    }
}

// A string the reader would refuse is refused here already, so every save can be loaded.
void requireString(std::string_view text) {
    if (text.size() > detail::max_snapshot_string) {
        fail("persistence: string too long to serialize");
    }
}

void requireTime(TimePoint time) {
    if (!isSupportedTime(time)) {
        fail("persistence: time outside the range of 64-bit nanoseconds (" + std::string(kSupportedDateRangeText) +
             ")");
    }
}

// One pass in writing order, so the first field the format cannot hold is the one reported.
void requireWritable(const TemporalCore& core, const std::vector<std::string>& refuted) {
    requireCount(core.eventCount());
    core.visitAllEvents([](const EventView& event) {
        requireString(event.id());
        requireTime(event.validFrom());
        requireTime(event.validTo());
        requireTime(event.recordedAt());
        requireString(event.type());
        for (const auto [key, value] : event.data()) {
            requireString(key);
            requireString(value);
        }
        for (const std::string_view link : event.causalLinks()) requireString(link);
        requireString(event.branchId());
        return true;
    });
    requireCount(refuted.size());
    std::for_each(refuted.begin(), refuted.end(), requireString);
}

// ---- writing -------------------------------------------------------------------------------

void writeTime(SnapshotWriter& out, TimePoint time) { out.putI64(toMicros(time) * nanos_per_micro); }

// Straight from the store's columns: no event is materialized on the way.
void writeEvent(SnapshotWriter& out, const EventView& event) {
    out.putString(event.id());
    writeTime(out, event.validFrom());
    writeTime(out, event.validTo());
    writeTime(out, event.recordedAt());
    out.putString(event.type());
    const auto data = event.data();
    out.putU32(static_cast<std::uint32_t>(data.size()));
    for (const auto [key, value] : data) {
        out.putString(key);
        out.putString(value);
    }
    const auto links = event.causalLinks();
    out.putU32(static_cast<std::uint32_t>(links.size()));
    for (const std::string_view link : links) out.putString(link);
    out.putString(event.branchId());
    out.putF64(event.confidence());
}

void writeSnapshot(SnapshotWriter& out, const TemporalCore& core, const std::vector<std::string>& refuted) {
    out.putBytes(magic);
    out.putU32(TemporalPersistence::format_version);
    out.putU32(static_cast<std::uint32_t>(core.eventCount()));
    core.visitAllEvents([&out](const EventView& event) {
        writeEvent(out, event);
        return true;
    });
    out.putU32(static_cast<std::uint32_t>(refuted.size()));
    for (const std::string& name : refuted) {
        out.putString(name);
    }
}

// ---- reading -------------------------------------------------------------------------------

// Walks the whole snapshot, checking it; returns the event count and collects the refuted
// branch names.
std::uint32_t walkSnapshot(std::string_view bytes, const std::string& path, std::vector<std::string>& refuted) {
    SnapshotReader in(bytes);
    if (in.takeBytes(magic.size()) != magic) {
        fail("TemporalPersistence::load: bad magic in " + path);
    }
    const std::uint32_t version = in.takeU32();
    if (version != TemporalPersistence::format_version) {
        throw SnapshotVersionError("TemporalPersistence::load: unsupported format version " + std::to_string(version) +
                                   " in " + path);
    }
    const std::uint32_t count = in.takeU32();
    for (std::uint32_t i = 0; i < count; ++i) {
        detail::RecordReader::skip(in);
    }
    const std::uint32_t names = in.takeU32();
    refuted.reserve(std::min<std::size_t>(names, in.remaining() / sizeof(std::uint32_t)));
    for (std::uint32_t i = 0; i < names; ++i) {
        refuted.emplace_back(in.takeStringView());
    }
    return count;
}

// Checks the whole snapshot before the store is touched. The bytes are in memory already, so
// every fault but an unreadable version is damage to the file.
std::uint32_t checkSnapshot(std::string_view bytes, const std::string& path, std::vector<std::string>& refuted) {
    try {
        return walkSnapshot(bytes, path, refuted);
    } catch (const SnapshotVersionError&) {
        throw;
    } catch (const std::runtime_error& fault) {
        throw SnapshotCorrupt(fault.what());
    }
}

bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

TemporalPersistence::TemporalPersistence(TemporalCore& core) : core_(core) {}

void TemporalPersistence::save(const std::string& path) const {
    const std::vector<std::string> refuted = core_.getRefutedBranches();
    requireWritable(core_, refuted);

    auto file = holdsNul(path) ? std::nullopt : detail::FileReplacement::create(path);
    if (!file) {
        fail("TemporalPersistence::save: cannot open " + path);
    }
    SnapshotWriter out(file->fd());
    writeSnapshot(out, core_, refuted);
    if (!out.flush() || !file->commit()) {
        fail("TemporalPersistence::save: write failed for " + path);
    }
}

void TemporalPersistence::load(const std::string& path) {
    const auto bytes = holdsNul(path) ? std::nullopt : detail::readWholeFile(path);
    if (!bytes) {
        fail("TemporalPersistence::load: cannot open " + path);
    }
    // A checked file can only fail to load by running out of memory.
    std::vector<std::string> refuted;
    const std::uint32_t count = checkSnapshot(*bytes, path, refuted);
    SnapshotReader in(*bytes);
    in.takeBytes(magic.size() + 2 * sizeof(std::uint32_t));
    detail::RecordReader records(detail::RecordReader::TimeUnit::Nanoseconds);
    core_.addEventsFields(count, [&]() -> const EventFields& { return records.read(in); });
    // Format 1 keeps the names of the refuted branches only: each counts from the earliest instant.
    for (const std::string& name : refuted) {
        core_.restoreRefutation(name);
    }
}

}  // namespace orvelin
