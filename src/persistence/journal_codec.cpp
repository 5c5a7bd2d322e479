/*
 * Turns journal entries into a flat little-endian byte encoding and back, or replays such an
 * encoding into a TemporalCore. Each entry is a kind byte followed, for appends and erasures, by a
 * 32-bit count of version records, and otherwise by a length-prefixed branch name and, for timed
 * kinds, a 64-bit microsecond time. Both decoding paths first walk the whole encoding with
 * checkEncoding, which keeps nothing, before building entries or changing the store. Replay
 * streams appended records straight into the core and passes every other kind through a one-entry
 * vector that is reused.
 */
#include "orvelin/persistence/journal_codec.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "persistence/record_reader.hpp"
#include "persistence/snapshot_io.hpp"

namespace orvelin {

namespace {

using detail::SnapshotReader;

// Appends little-endian fields to a string.
class BlobWriter {
public:
    explicit BlobWriter(std::string& out) : out_(out) {}

    void putByte(std::uint8_t value) { out_.push_back(static_cast<char>(value)); }
    void putU32(std::uint32_t value) { putLittleEndian(value); }
    // Signed times and doubles go through the same 64-bit path, as their two's-complement and IEEE
    // bit patterns.
    void putI64(std::int64_t value) { putLittleEndian(static_cast<std::uint64_t>(value)); }
    void putF64(double value) { putLittleEndian(std::bit_cast<std::uint64_t>(value)); }
    void putCount(std::size_t count) {
        // The reader takes counts back as 32-bit values, so a larger count cannot be written.
        if (count > std::numeric_limits<std::uint32_t>::max()) {
            throw std::runtime_error("journal: count too large to encode");
        }
        putU32(static_cast<std::uint32_t>(count));
    }
    void putString(std::string_view text) {
        // The length prefix is 32 bits; longer strings are refused before any byte of them is
        // appended.
        if (text.size() > detail::max_snapshot_string) {
            throw std::runtime_error("journal: string too long to encode");
        }
        putU32(static_cast<std::uint32_t>(text.size()));
        out_.append(text);
    }

private:
    template <typename Unsigned>
    void putLittleEndian(Unsigned value) {
        const Unsigned little = detail::littleEndian(value);
        char bytes[sizeof little];
        std::memcpy(bytes, &little, sizeof little);
        out_.append(bytes, sizeof little);
    }

    std::string& out_;
};

// The field order here must match readEvent's, which reads the records back one field at a time.
void writeEvent(BlobWriter& out, const TemporalEvent& event) {
    out.putString(event.id);
    out.putI64(toMicros(event.valid_from));
    out.putI64(toMicros(event.valid_to));
    out.putI64(toMicros(event.recorded_at));
    out.putString(event.type);
    out.putCount(event.data.size());
    for (const auto& [key, value] : event.data) {
        out.putString(key);
        out.putString(value);
    }
    out.putCount(event.causal_links.size());
    for (const std::string& link : event.causal_links) out.putString(link);
    out.putString(event.branch_id);
    out.putF64(event.confidence);
}

// Appends and erasures carry versions; the other kinds carry a branch name.
bool carriesVersions(JournalEntry::Kind kind) {
    return kind == JournalEntry::Kind::Append || kind == JournalEntry::Kind::Erase;
}

JournalEntry::Kind readKind(SnapshotReader& in) {
    const auto kind = static_cast<std::uint8_t>(in.takeBytes(1)[0]);
    // Erase is the highest kind accepted; any byte above it is an error.
    if (kind > static_cast<std::uint8_t>(JournalEntry::Kind::Erase)) {
        throw std::runtime_error("journal: unknown entry kind " + std::to_string(kind));
    }
    return static_cast<JournalEntry::Kind>(kind);
}

// Reads one record into `event`, or only steps over it when `event` is null, so that a
// whole encoding can be checked without allocating for its contents.
void readEvent(SnapshotReader& in, TemporalEvent* event) {
    auto text = [&in, event](std::string& field) {
        if (event != nullptr) {
            field = in.takeString();
        } else {
            // Skipping reads the 32-bit length and steps over that many bytes without building a
            // string.
            in.takeBytes(in.takeU32());
        }
    };
    TemporalEvent scratch;
    // When skipping, the numeric fields land in scratch, so one body serves both modes.
    TemporalEvent& e = event != nullptr ? *event : scratch;
    text(e.id);
    e.valid_from = timePointFromMicros(in.takeI64());
    e.valid_to = timePointFromMicros(in.takeI64());
    e.recorded_at = timePointFromMicros(in.takeI64());
    text(e.type);
    const std::uint32_t entries = in.takeU32();
    for (std::uint32_t i = 0; i < entries; ++i) {
        std::string key;
        std::string value;
        text(key);
        text(value);
        if (event != nullptr) e.data.emplace_hint(e.data.end(), std::move(key), std::move(value));
    }
    const std::uint32_t links = in.takeU32();
    for (std::uint32_t i = 0; i < links; ++i) {
        std::string link;
        text(link);
        if (event != nullptr) e.causal_links.push_back(std::move(link));
    }
    text(e.branch_id);
    e.confidence = in.takeF64();
}

// Walks the whole encoding without keeping anything; throws where it is malformed.
// Returns the number of versions the encoding appends.
std::size_t checkEncoding(std::string_view bytes) {
    SnapshotReader in(bytes);
    std::size_t appended = 0;
    while (in.remaining() > 0) {
        const JournalEntry::Kind kind = readKind(in);
        if (!carriesVersions(kind)) {
            // Branch-name kinds: a length-prefixed name, then a time only for timed kinds.
            in.takeBytes(in.takeU32());
            if (JournalEntry::timed(kind)) in.takeI64();
            continue;
        }
        const std::uint32_t count = in.takeU32();
        for (std::uint32_t i = 0; i < count; ++i) readEvent(in, nullptr);
        // Only appends are counted; erasure records are walked but add nothing.
        if (kind == JournalEntry::Kind::Append) appended += count;
    }
    return appended;
}

}  // namespace

std::string encodeJournal(const std::vector<JournalEntry>& entries) {
    std::string bytes;
    BlobWriter out(bytes);
    for (const JournalEntry& entry : entries) {
        out.putByte(static_cast<std::uint8_t>(entry.kind));
        if (!carriesVersions(entry.kind)) {
            out.putString(entry.branch);
            if (entry.timed()) out.putI64(toMicros(entry.at));
            continue;
        }
        out.putCount(entry.events.size());
        for (const TemporalEvent& event : entry.events) writeEvent(out, event);
    }
    return bytes;
}

std::vector<JournalEntry> decodeJournal(std::string_view bytes) {
    // Checked first, so a count read from malformed bytes never sizes entry.events before the
    // records behind it are known to be there.
    checkEncoding(bytes);
    std::vector<JournalEntry> entries;
    SnapshotReader in(bytes);
    while (in.remaining() > 0) {
        JournalEntry entry;
        entry.kind = readKind(in);
        if (!carriesVersions(entry.kind)) {
            entry.branch = in.takeString();
            if (entry.timed()) entry.at = timePointFromMicros(in.takeI64());
        } else {
            const std::uint32_t count = in.takeU32();
            entry.events.resize(count);
            for (TemporalEvent& event : entry.events) readEvent(in, &event);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

void applyEncodedJournal(TemporalCore& core, std::string_view bytes) {
    const std::size_t appended = checkEncoding(bytes);
    // Opening a memory replays its whole history, prunes and all, into an empty store: keep
    // the indices stale until the end rather than current through every entry.
    const bool bulk = appended > core.eventCount() && !core.hasJournalChanges();
    if (bulk) core.startBulkChanges(appended);
    // Appends go straight from the bytes into the store's columns, one record at a time.
    SnapshotReader in(bytes);
    detail::RecordReader records(detail::RecordReader::TimeUnit::Microseconds);
    // One entry reused for every non-append kind, so applyJournal always gets a vector without a
    // new one per entry.
    std::vector<JournalEntry> marker(1);
    while (in.remaining() > 0) {
        const JournalEntry::Kind kind = readKind(in);
        if (kind == JournalEntry::Kind::Erase) {
            JournalEntry& erasure = marker.front();
            erasure.kind = kind;
            // Cleared so a name left by an earlier branch entry does not travel with the erasure.
            erasure.branch.clear();
            erasure.events.resize(in.takeU32());
            for (TemporalEvent& event : erasure.events) readEvent(in, &event);
            core.applyJournal(marker);
            // Cleared so the next branch entry passes no leftover versions to applyJournal.
            erasure.events.clear();
            continue;
        }
        if (kind != JournalEntry::Kind::Append) {
            marker.front().kind = kind;
            marker.front().branch = in.takeString();
            if (marker.front().timed()) marker.front().at = timePointFromMicros(in.takeI64());
            core.applyJournal(marker);
            continue;
        }
        const std::uint32_t count = in.takeU32();
        // The core pulls each record by calling the lambda, which reads the next one from the same
        // reader, so exactly count calls leave the position on the next kind byte.
        core.applyJournalAppends(count, [&]() -> const EventFields& { return records.read(in); });
    }
    // Rebuilds the indices once, after every entry has been applied.
    if (bulk) core.finishBulkChanges();
}

}  // namespace orvelin
