// JournalRecorder: the change journal's recording side.
//
// Appends are recorded lazily: every position from the mark on is a pending append, so the
// append path pays nothing. A marker, a take and a prune (which renumbers positions) first
// turn the pending appends into one entry. Changes applied from another store's journal are
// recorded there already: an Applying guard pauses recording while they go in and, however
// it ends, counts everything stored by then as recorded.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "orvelin/core/change_journal.hpp"
#include "orvelin/core/detail/event_storage.hpp"

namespace orvelin::detail {

class JournalRecorder {
public:
    // Pauses recording for the guard's lifetime while changes recorded elsewhere are
    // applied; afterwards every stored version counts as recorded.
    class Applying {
    public:
        // Throws std::logic_error, changing nothing, while changes of the store's own wait
        // to be taken: their order relative to the applied ones would be lost.
        Applying(JournalRecorder& recorder, const RecordColumns& records);
        Applying(const Applying&) = delete;
        Applying& operator=(const Applying&) = delete;
        ~Applying();

    private:
        JournalRecorder& recorder_;
        const RecordColumns& records_;
        bool was_running_;
    };

    // Starts recording; the `records` stored already count as recorded. Does nothing when
    // recording is on.
    void start(std::size_t records);
    // Stops recording and drops what was not taken yet.
    void stop() noexcept { *this = JournalRecorder{}; }
    // True while changes are being recorded.
    bool running() const noexcept { return running_; }
    // True when changes were recorded and not taken yet, with `records` stored now.
    bool hasChanges(std::size_t records) const noexcept { return running_ && (!entries_.empty() || mark_ < records); }
    // The recorded changes, oldest first; recording goes on, empty.
    std::vector<JournalEntry> take(const EventStorage& storage);
    // Turns the pending appends into one entry.
    void flushAppends(const EventStorage& storage);
    // Records a branch marker (taking effect at `at` for a timed kind), after the pending appends.
    void marker(const EventStorage& storage, JournalEntry::Kind kind, const std::string& branch, TimePoint at = {});
    // Records an erasure of `erased` (the versions as they were), after the pending appends.
    void erasure(const EventStorage& storage, std::vector<TemporalEvent> erased);
    // Counts the first `records` positions as recorded (after a flush and a renumbering).
    void markRecorded(std::size_t records) noexcept { mark_ = records; }

private:
    bool running_ = false;
    std::size_t mark_ = 0;  // the first position whose append is not in entries_
    std::vector<JournalEntry> entries_;
};

}  // namespace orvelin::detail
