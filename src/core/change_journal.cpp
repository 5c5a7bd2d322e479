// The change journal: the facade's members over detail::JournalRecorder, and applying
// entries taken from this or another store.
#include <algorithm>

#include "orvelin/core/temporal_core.hpp"

namespace orvelin {

// The recorder is handed the current record count here, and again by hasJournalChanges, while
// takeJournal hands it the whole storage, since pending appends are named by position.
void TemporalCore::startJournal() { journal.start(storage.records.size()); }

void TemporalCore::stopJournal() noexcept { journal.stop(); }

bool TemporalCore::journaling() const noexcept { return journal.running(); }

bool TemporalCore::hasJournalChanges() const noexcept { return journal.hasChanges(storage.records.size()); }

std::vector<JournalEntry> TemporalCore::takeJournal() { return journal.take(storage); }

void TemporalCore::applyJournalAppends(std::span<const EventFields> events) {
    // All three apply paths hold an Applying guard, built from the journal and the record columns,
    // for their whole loop of changes.
    const detail::JournalRecorder::Applying applying(journal, storage.records);
    for (const EventFields& event : events) append(event, nullptr);
}

// Going through addEventsFields means a batch larger than the store runs in bulk mode, with the
// time, branch-time and causal indices rebuilt once at the end.
void TemporalCore::applyJournalAppends(std::size_t count, const std::function<const EventFields&()>& next) {
    const detail::JournalRecorder::Applying applying(journal, storage.records);
    addEventsFields(count, next);
}

void TemporalCore::applyJournal(const std::vector<JournalEntry>& entries) {
    const detail::JournalRecorder::Applying applying(journal, storage.records);
    for (const JournalEntry& entry : entries) applyJournalEntry(entry);
}

// Each kind maps to the member that makes that change locally, so a journal from another store
// replays by names and content, never by its positions.
void TemporalCore::applyJournalEntry(const JournalEntry& entry) {
    switch (entry.kind) {
        case JournalEntry::Kind::Append:
            for (const TemporalEvent& event : entry.events) addEvent(event);
            break;
        // A refutation without a time counts from the earliest instant.
        case JournalEntry::Kind::Refute: replayRefutation(entry.branch, kEarliestTime); break;
        case JournalEntry::Kind::RefuteAt: replayRefutation(entry.branch, entry.at); break;
        case JournalEntry::Kind::Unrefute:
            // A branch this store never interned has nothing to clear, so it is skipped rather
            // than interned.
            if (const auto number = lookupBranchId(entry.branch)) visibility.clearRefutation(*number, storage.records);
            break;
        case JournalEntry::Kind::Promote:
            if (entry.branch == kMainBranch) break;
            visibility.promote(internBranchId(entry.branch), entry.at, storage.records);
            // The clock only moves forward: promoting at 5 with the clock at 9 leaves it at 9.
            last_transaction_time = std::max(last_transaction_time, entry.at);
            break;
        case JournalEntry::Kind::Prune: pruneBranch(entry.branch); break;
        // Erased versions are found again by equality with the materialized events the entry
        // carries, so they match here whatever their positions.
        case JournalEntry::Kind::Erase: erasePositions(positionsEqualTo(entry.events)); break;
    }
}

void TemporalCore::replayRefutation(const std::string& branch, TimePoint at) {
    if (branch == kMainBranch) return;
    // Unlike unrefute, a refutation interns the branch, so a refuted name unknown here becomes a
    // branch.
    visibility.refute(internBranchId(branch), at, storage.records);
    last_transaction_time = std::max(last_transaction_time, at);
}

}  // namespace orvelin
