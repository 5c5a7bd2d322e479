// TemporalCore: the bitemporal event store.
//
// Append-only: adding an event whose id is known adds a further version. Every read can be
// asked as of an earlier recording time (which versions had we recorded by then?) and for
// one branch. "main" holds ground truth; other branches hold projections that can be
// refuted (hidden, kept), promoted (copied onto main) or pruned (destroyed).
//
// Not thread-safe, not even for const members: reads rebuild lazily maintained indices and
// now() advances the clock. Serialise all calls on one store.
//
//   orvelin::TemporalCore core;
//   orvelin::TemporalEvent e;
//   e.id = "door-opened";
//   e.recorded_at = core.now();
//   core.addEvent(e);
//   auto latest = core.get("door-opened");
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvelin/core/allen_relation.hpp"
#include "orvelin/core/change_journal.hpp"
#include "orvelin/core/counterfactual_explanation.hpp"
#include "orvelin/core/temporal_event.hpp"
#include "orvelin/core/time_point.hpp"

namespace orvelin {

class TemporalCore {
public:
    // One stored version in compact form: ids, links and the branch are interned numbers.
    struct StoredEvent {
        std::uint32_t id = 0;
        TimePoint valid_from{};
        TimePoint valid_to{};
        TimePoint recorded_at{};
        std::string type;
        std::vector<std::pair<std::string, std::string>> data;  // ascending key order
        std::vector<std::uint32_t> causal_links;                // caller's order, duplicates kept
        std::uint32_t branch_id = 0;
        double confidence = 1.0;
    };

    // One record in a time index, keyed by valid_from. The record's valid_to rides along so
    // that a window scan reads one flat array instead of visiting every record it passes.
    struct TimeIndexEntry {
        TimePoint valid_from{};
        std::size_t position = 0;
        TimePoint valid_to{};
    };
    using TimeIndex = std::vector<TimeIndexEntry>;

    // An empty store whose branch table already knows "main" as branch 0.
    TemporalCore();
    TemporalCore(TemporalCore&&) noexcept = default;
    TemporalCore& operator=(TemporalCore&&) noexcept = default;
    ~TemporalCore() = default;

    // ---- interning -------------------------------------------------------------------
    // Returns the number of an event id, handing out the next one if the id is new.
    std::uint32_t internEventId(const std::string& id);
    // Returns the number of a branch name, handing out the next one if the name is new.
    std::uint32_t internBranchId(const std::string& branch);
    // Returns the number of an event id, or nothing if it was never interned.
    std::optional<std::uint32_t> lookupEventId(const std::string& id) const;
    // Returns the number of a branch name, or nothing if it was never interned.
    std::optional<std::uint32_t> lookupBranchId(const std::string& branch) const;
    // Returns the event id with this number, or "" if none has it.
    std::string resolveEventId(std::uint32_t number) const;
    // Returns the branch name with this number, or "" if none has it.
    std::string resolveBranchId(std::uint32_t number) const;

    // ---- appending and the transaction clock ------------------------------------------
    // Appends the event as a new version on its own branch; recorded_at is used as given.
    void addEvent(TemporalEvent event);
    // As addEvent, but silently ignores an event whose branch is exactly "main".
    void addProjection(TemporalEvent event);
    // Next reading of the monotonic transaction clock (strictly increasing; advances it).
    TimePoint now() const;
    // The same reading as now(), as a non-const call.
    TimePoint getMonotonicNow();
    // A transaction time later than every stored recorded_at and every earlier reading.
    TimePoint computePromoteTime() const;
    // The time computePromoteTime() would return now, without moving the clock; lets a
    // caller refuse a promotion before anything changes.
    TimePoint previewPromoteTime() const;

    // ---- bitemporal reads ---------------------------------------------------------------
    // The latest version of `id` visible as of `as_of` on `branch` (or on every branch that
    // is not refuted), or nothing.
    std::optional<TemporalEvent> get(const std::string& id,
                                     const std::optional<TimePoint>& as_of = std::nullopt,
                                     const std::optional<std::string>& branch = std::nullopt) const;
    // Every visible version whose valid interval touches the closed window, ascending valid_from.
    std::vector<TemporalEvent> queryRange(TimeWindow window,
                                          const std::optional<TimePoint>& as_of = std::nullopt,
                                          const std::optional<std::string>& branch = std::nullopt) const;
    // Every stored version on every branch, in the order of appending.
    std::vector<TemporalEvent> getAllEvents() const;
    // The public form of a stored record.
    TemporalEvent materialize(const StoredEvent& stored) const;

    // ---- causal graph -------------------------------------------------------------------
    // Rebuilds both causal indices now, stale or not (never needed for correctness).
    void buildCausalGraph();
    // True when the causal links of all stored versions, on all branches, contain a cycle.
    bool hasCycle() const;
    // Direct causes of `id` that have a version visible under (as_of, branch).
    std::vector<std::string> getCauses(const std::string& id,
                                       const std::optional<TimePoint>& as_of = std::nullopt,
                                       const std::optional<std::string>& branch = std::nullopt) const;
    // Direct effects of `id` that have a version visible under (as_of, branch).
    std::vector<std::string> getEffects(const std::string& id,
                                        const std::optional<TimePoint>& as_of = std::nullopt,
                                        const std::optional<std::string>& branch = std::nullopt) const;
    // Transitive causes, breadth-first, never expanding through an invisible event.
    std::vector<std::string> getAncestors(const std::string& id,
                                          const std::optional<TimePoint>& as_of = std::nullopt,
                                          const std::optional<std::string>& branch = std::nullopt) const;
    // Transitive effects, breadth-first, never expanding through an invisible event.
    std::vector<std::string> getDescendants(const std::string& id,
                                            const std::optional<TimePoint>& as_of = std::nullopt,
                                            const std::optional<std::string>& branch = std::nullopt) const;

    // ---- interval relations -------------------------------------------------------------
    // The Allen relation of a's valid interval to b's.
    AllenRelation getAllenRelation(const TemporalEvent& a, const TemporalEvent& b) const;
    // True exactly when getAllenRelation(a, b) == relation.
    bool holds(AllenRelation relation, const TemporalEvent& a, const TemporalEvent& b) const;
    // Ids of the stored versions to which the source event stands in `relation`
    // (one entry per matching version; the source itself is never listed).
    std::vector<std::string> findRelated(const std::string& id, AllenRelation relation,
                                         const std::optional<TimePoint>& as_of = std::nullopt,
                                         const std::optional<std::string>& branch = std::nullopt) const;

    // ---- branch lifecycle ---------------------------------------------------------------
    // Every projection version in append order; without a branch, refuted ones are skipped.
    std::vector<TemporalEvent> getProjections(const std::optional<std::string>& branch = std::nullopt) const;
    // True when the branch is currently marked refuted.
    bool isRefuted(const std::string& branch) const;
    // Marks the branch refuted (hidden from default reads, kept). Ignores "main".
    void refuteBranch(const std::string& branch);
    // Copies the branch's versions onto main as ground truth and clears its refutation.
    // Ignores "main" and unknown names.
    void promoteBranch(const std::string& branch);
    // Destroys every version on the branch and clears its refutation. Ignores "main" and
    // unknown names; the name stays known.
    void pruneBranch(const std::string& branch);
    // Names of the branches currently refuted, in no particular order.
    std::vector<std::string> getRefutedBranches() const;
    // An independent deep copy of the whole store. The copy does not journal.
    TemporalCore clone() const;
    // Exchanges the whole contents of two stores (journals included); engines and adapters
    // bound to either store keep their binding and see the other contents.
    void swap(TemporalCore& other) noexcept;

    // ---- counterfactuals ----------------------------------------------------------------
    // One entry per version of `id` on a currently refuted branch, in append order; empty
    // when `id` has a version on main, since then it did happen.
    std::vector<CounterfactualExplanation> whyNot(const std::string& id) const;

    // ---- change journal -----------------------------------------------------------------
    // Starts recording every change made from now on; what the store holds already counts
    // as recorded. Does nothing when the journal is running.
    void startJournal();
    // Stops recording and drops what was not taken yet.
    void stopJournal() noexcept;
    // True while changes are being recorded.
    bool journaling() const noexcept;
    // True when changes were recorded and not taken yet.
    bool hasJournalChanges() const noexcept;
    // The changes recorded since the journal started or was last taken, oldest first; the
    // journal keeps running, empty.
    std::vector<JournalEntry> takeJournal();
    // Applies changes taken from this or another store, in order. Applied changes count as
    // recorded already: they are not journaled again. Throws std::logic_error, changing
    // nothing, while changes of this store's own are waiting to be taken, since their order
    // relative to the applied ones would be lost.
    void applyJournal(const std::vector<JournalEntry>& entries);

    // ---- lazy indices -------------------------------------------------------------------
    void rebuildTimeIndex() const;
    void rebuildBranchTimeIndices() const;
    void rebuildCausalIndices() const;
    void ensureTimeFresh() const;
    void ensureBranchTimeFresh() const;
    void ensureCausalFresh() const;
    // The time index a window query should scan: the global one without a branch, else the
    // branch's own (null when the branch holds no records). Valid until the next rebuild.
    const TimeIndex* pickTimeIndex(const std::optional<std::uint32_t>& branch) const;

private:
    friend struct TemporalCoreTestAccess;  // lets the C++ tests inspect internals

    static constexpr std::uint32_t kMainBranchId = 0;  // interned first, by the constructor

    // Deep copy; reachable only through clone() so that copies are always deliberate.
    TemporalCore(const TemporalCore&) = default;
    TemporalCore& operator=(const TemporalCore&) = default;

    StoredEvent store(TemporalEvent&& event);
    // Appends a record and enters it into the version lists; nothing stays if that fails.
    void append(StoredEvent record);
    void updateIndices(const StoredEvent& stored, std::size_t position);

    // Visibility of one record under an as-of ceiling and a resolved branch filter.
    bool isVisible(const StoredEvent& record, const std::optional<TimePoint>& as_of,
                   const std::optional<std::uint32_t>& branch) const;
    // True when some version of `id` is visible under (as_of, branch).
    bool hasVisibleVersion(std::uint32_t id, const std::optional<TimePoint>& as_of,
                           const std::optional<std::uint32_t>& branch) const;
    // Shared start of the four neighbourhood queries: the start id and the resolved branch,
    // or nothing when the query's answer is empty.
    struct CausalQueryStart {
        std::uint32_t id;
        std::optional<std::uint32_t> branch;
    };
    std::optional<CausalQueryStart> startCausalQuery(const std::string& id,
                                                     const std::optional<TimePoint>& as_of,
                                                     const std::optional<std::string>& branch) const;
    std::vector<std::string> neighbours(const std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>& index,
                                        const std::string& id, const std::optional<TimePoint>& as_of,
                                        const std::optional<std::string>& branch) const;
    std::vector<std::string> closure(const std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>& index,
                                     const std::string& id, const std::optional<TimePoint>& as_of,
                                     const std::optional<std::string>& branch) const;
    // True when some version of `id`, recorded at any time, lies on main.
    bool hasVersionOnMain(std::uint32_t id) const;
    void markIndicesStale() const noexcept;
    // Journal bookkeeping: pending appends become one entry; a marker follows them.
    void journalAppends();
    void journalMarker(JournalEntry::Kind kind, const std::string& branch);
    void applyJournalEntry(const JournalEntry& entry);
    TimePoint peekClockReading() const;
    TimePoint nextClockReading() const;
    TimePoint promoteTimeFrom(TimePoint clock_reading) const;

    // The members, in this order (clone copies all of them).
    std::deque<StoredEvent> events;  // every stored version; its index is its position
    // Positions of every version of an id, oldest recorded_at first, so that the newest
    // version is at the back and a newer version is appended in amortised constant time.
    // Among equal recorded_at the first appended sits nearest the back. Walk it from the
    // back for "newest first".
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> versions_by_id;
    mutable TimeIndex time_index;
    mutable std::unordered_map<std::uint32_t, TimeIndex> branch_time_indices;
    mutable std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> causes_index;
    mutable std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> effects_index;
    std::unordered_set<std::uint32_t> refuted_branches;
    std::unordered_map<std::string, std::uint32_t> event_ids;
    std::unordered_map<std::string, std::uint32_t> branch_ids;
    std::unordered_map<std::uint32_t, std::string> event_names;
    std::unordered_map<std::uint32_t, std::string> branch_names;
    std::uint32_t next_event_id = 1;
    std::uint32_t next_branch_id = 1;
    mutable TimePoint last_transaction_time;
    mutable bool causal_dirty = true;
    mutable bool time_dirty = true;
    mutable bool branch_time_dirty = true;

    // The change journal: entries not taken yet, and the first position whose append is not
    // in them. Positions below the mark are recorded; prunes flush the journal first.
    struct Journal {
        bool running = false;
        std::size_t mark = 0;
        std::vector<JournalEntry> entries;
    };
    Journal journal;
};

}  // namespace orvelin
