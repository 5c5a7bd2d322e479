// JournalRecorder: pending appends become one entry; markers follow them.
#include "orvelin/core/detail/journal_recorder.hpp"

#include <stdexcept>
#include <utility>

#include "orvelin/core/event_view.hpp"

namespace orvelin::detail {

// Refuses to start while hasChanges reports untaken changes for the current record count;
// otherwise it pauses recording, so the records applied inside this scope produce no entries.
JournalRecorder::Applying::Applying(JournalRecorder& recorder, const RecordColumns& records)
    : recorder_(recorder), records_(records), was_running_(recorder.running_) {
    if (recorder.hasChanges(records.size())) {
        throw std::logic_error("applyJournal: this store has changes of its own that were not taken yet");
    }
    recorder.running_ = false;
}

JournalRecorder::Applying::~Applying() {
    // Recording returns to its state before the scope, even when the scope ends by an exception,
    // and the mark jumps to the end so the applied records are never flushed as an entry.
    recorder_.running_ = was_running_;
    recorder_.mark_ = records_.size();
}

void JournalRecorder::start(std::size_t records) {
    // A second start keeps the entries and mark already gathered.
    if (running_) return;
    *this = JournalRecorder{};
    running_ = true;
    // Only records at positions from `records` on are recorded.
    mark_ = records;
}

std::vector<JournalEntry> JournalRecorder::take(const EventStorage& storage) {
    if (!running_) return {};
    flushAppends(storage);
    return std::exchange(entries_, {});
}

void JournalRecorder::flushAppends(const EventStorage& storage) {
    const std::size_t count = storage.records.size();
    if (!running_ || mark_ >= count) return;
    JournalEntry entry;
    entry.events.reserve(count - mark_);
    // With mark 5 and 8 records, positions 5, 6 and 7 become one entry and the mark becomes 8.
    for (std::size_t p = mark_; p < count; ++p) {
        entry.events.push_back(EventView(storage, static_cast<std::uint32_t>(p)).materialize());
    }
    entries_.push_back(std::move(entry));
    mark_ = count;
}

void JournalRecorder::marker(const EventStorage& storage, JournalEntry::Kind kind, const std::string& branch,
                             TimePoint at) {
    if (!running_) return;
    // Appends pending before the marker are flushed first, so the entries keep the order in which
    // things happened.
    flushAppends(storage);
    entries_.push_back(JournalEntry{kind, branch, {}, at});
}

void JournalRecorder::erasure(const EventStorage& storage, std::vector<TemporalEvent> erased) {
    if (!running_) return;
    flushAppends(storage);
    entries_.push_back(JournalEntry{JournalEntry::Kind::Erase, {}, std::move(erased)});
}

}  // namespace orvelin::detail
