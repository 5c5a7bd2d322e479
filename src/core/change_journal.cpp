// The change journal: records appends and branch markers in the order they happened.
//
// Appends are recorded lazily: every position from the mark on is a pending append, so the
// append path pays nothing. A marker, a take and a prune (which renumbers positions) first
// turn the pending appends into one entry.
#include <stdexcept>
#include <utility>

#include "orvelin/core/temporal_core.hpp"

namespace orvelin {

void TemporalCore::startJournal() {
    if (journal.running) return;
    journal = Journal{true, storage.records.size(), {}};
}

void TemporalCore::stopJournal() noexcept { journal = Journal{}; }

bool TemporalCore::journaling() const noexcept { return journal.running; }

bool TemporalCore::hasJournalChanges() const noexcept {
    return journal.running && (!journal.entries.empty() || journal.mark < storage.records.size());
}

std::vector<JournalEntry> TemporalCore::takeJournal() {
    if (!journal.running) return {};
    journalAppends();
    return std::exchange(journal.entries, {});
}

void TemporalCore::journalAppends() {
    const std::size_t count = storage.records.size();
    if (!journal.running || journal.mark >= count) return;
    JournalEntry entry;
    entry.events.reserve(count - journal.mark);
    for (std::size_t p = journal.mark; p < count; ++p) {
        entry.events.push_back(EventView(storage, static_cast<std::uint32_t>(p)).materialize());
    }
    journal.entries.push_back(std::move(entry));
    journal.mark = count;
}

void TemporalCore::journalMarker(JournalEntry::Kind kind, const std::string& branch) {
    if (!journal.running) return;
    journalAppends();
    journal.entries.push_back(JournalEntry{kind, branch, {}});
}

namespace {

constexpr const char* kOwnChangesWaiting = "applyJournal: this store has changes of its own that were not taken yet";

}  // namespace

void TemporalCore::applyJournalAppends(std::span<const EventFields> events) {
    if (hasJournalChanges()) throw std::logic_error(kOwnChangesWaiting);
    const bool running = std::exchange(journal.running, false);
    try {
        for (const EventFields& event : events) append(event, nullptr);
    } catch (...) {
        journal.running = running;
        journal.mark = storage.records.size();
        throw;
    }
    journal.running = running;
    journal.mark = storage.records.size();
}

void TemporalCore::applyJournalAppends(std::size_t count, const std::function<const EventFields&()>& next) {
    if (hasJournalChanges()) throw std::logic_error(kOwnChangesWaiting);
    const bool running = std::exchange(journal.running, false);
    try {
        addEventsFields(count, next);
    } catch (...) {
        journal.running = running;
        journal.mark = storage.records.size();
        throw;
    }
    journal.running = running;
    journal.mark = storage.records.size();
}

void TemporalCore::applyJournal(const std::vector<JournalEntry>& entries) {
    if (hasJournalChanges()) throw std::logic_error(kOwnChangesWaiting);
    // Applied changes are recorded elsewhere already; pause the journal while they go in.
    const bool running = std::exchange(journal.running, false);
    try {
        for (const JournalEntry& entry : entries) applyJournalEntry(entry);
    } catch (...) {
        journal.running = running;
        journal.mark = storage.records.size();
        throw;
    }
    journal.running = running;
    journal.mark = storage.records.size();
}

void TemporalCore::applyJournalEntry(const JournalEntry& entry) {
    switch (entry.kind) {
        case JournalEntry::Kind::Append:
            for (const TemporalEvent& event : entry.events) addEvent(event);
            break;
        case JournalEntry::Kind::Refute: refuteBranch(entry.branch); break;
        case JournalEntry::Kind::Unrefute:
            if (const auto number = lookupBranchId(entry.branch); number && refuted_branches.erase(*number) > 0) {
                setRefuted(*number, false);
            }
            break;
        case JournalEntry::Kind::Prune: pruneBranch(entry.branch); break;
    }
}

}  // namespace orvelin
