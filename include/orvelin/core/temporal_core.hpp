// TemporalCore: the bitemporal event store.
//
// Append-only: adding an event whose id is known adds a further version. Every read can be
// asked as of an earlier recording time (which versions had we recorded by then?) and for
// one branch. "main" holds ground truth; other branches hold projections that can be
// refuted (hidden, kept), promoted (copied onto main) or pruned (destroyed), each change
// taking effect at its own transaction time.
//
// Every index is kept current on append, so an agent that appends one event and asks one
// question pays for its question, not for the history. Internally the store is a facade
// over parts with their own invariants: the record columns and interning tables
// (detail::EventStorage), the version chains, the time indices (detail::IntervalIndex),
// the causal graph (detail::CausalIndex), visibility (detail::Visibility) and the change
// journal's recorder (detail::JournalRecorder) and the words of every version
// (detail::TextIndex).
//
// Not thread-safe, not even for const members: reads use scratch space, a read after a
// prune rebuilds the causal graph, and now() advances the clock. Serialise all calls on
// one store.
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
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelin/core/allen_relation.hpp"
#include "orvelin/core/branch_info.hpp"
#include "orvelin/core/change_journal.hpp"
#include "orvelin/core/counterfactual_explanation.hpp"
#include "orvelin/core/detail/causal_index.hpp"
#include "orvelin/core/detail/epoch_marks.hpp"
#include "orvelin/core/detail/event_storage.hpp"
#include "orvelin/core/detail/interval_index.hpp"
#include "orvelin/core/detail/journal_recorder.hpp"
#include "orvelin/core/detail/record_tally.hpp"
#include "orvelin/core/detail/text_index.hpp"
#include "orvelin/core/detail/version_chains.hpp"
#include "orvelin/core/detail/visibility.hpp"
#include "orvelin/core/erasure_rule.hpp"
#include "orvelin/core/event_view.hpp"
#include "orvelin/core/search_query.hpp"
#include "orvelin/core/store_summary.hpp"
#include "orvelin/core/temporal_event.hpp"
#include "orvelin/core/time_point.hpp"
#include "orvelin/core/versions.hpp"

namespace orvelin {

namespace detail {
struct SearchCursor;
}  // namespace detail

class TemporalCore {
public:
    // ==== The caller's API ===============================================================

    // Callbacks of the visiting reads: return false to stop early.
    using EventVisitor = std::function<bool(const EventView&)>;
    using IdVisitor = std::function<bool(IdView)>;

    // An empty store whose branch table already knows "main" as branch 0.
    TemporalCore();
    TemporalCore(TemporalCore&&) noexcept = default;
    TemporalCore& operator=(TemporalCore&&) noexcept = default;
    ~TemporalCore() = default;

    // ---- appending and the transaction clock ------------------------------------------
    // Appends the event as a new version on its own branch; recorded_at is used as given.
    void addEvent(TemporalEvent event);
    // addEvent for borrowed fields; the metadata keys must ascend strictly.
    void addEventFields(const EventFields& event);
    // As addEvent, but silently ignores an event whose branch is exactly "main".
    void addProjection(TemporalEvent event);
    // Next reading of the monotonic transaction clock (strictly increasing; advances it).
    TimePoint now() const;
    // A transaction time later than every stored recorded_at and every earlier reading.
    TimePoint computePromoteTime() const;
    // The store's clock: its latest transaction time (reading, recorded_at or lifecycle change).
    TimePoint clock() const noexcept { return last_transaction_time; }

    // ---- bitemporal reads ---------------------------------------------------------------
    // The latest version of `id` visible as of `as_of` on `branch` (or on every branch that
    // is not refuted), or nothing.
    std::optional<TemporalEvent> get(const std::string& id, const std::optional<TimePoint>& as_of = std::nullopt,
                                     const std::optional<std::string>& branch = std::nullopt) const;
    // get() as a view.
    std::optional<EventView> view(std::string_view id, const std::optional<TimePoint>& as_of = std::nullopt,
                                  const std::optional<std::string>& branch = std::nullopt) const;
    // Every visible version whose valid interval touches the closed window, ascending valid_from;
    // with Versions::Current only the versions get() would return.
    std::vector<TemporalEvent> queryRange(TimeWindow window, const std::optional<TimePoint>& as_of = std::nullopt,
                                          const std::optional<std::string>& branch = std::nullopt,
                                          Versions which = Versions::All) const;
    // queryRange() item by item; returns false when `visit` stopped it.
    bool visitRange(TimeWindow window, const std::optional<TimePoint>& as_of, const std::optional<std::string>& branch,
                    const EventVisitor& visit, Versions which = Versions::All) const;
    // Every stored version on every branch, in the order of appending.
    std::vector<TemporalEvent> getAllEvents() const;
    // getAllEvents() item by item; returns false when `visit` stopped it.
    bool visitAllEvents(const EventVisitor& visit) const;
    // Number of stored versions on every branch.
    std::size_t eventCount() const noexcept;
    // The numbers of versions and ids, the valid-time span and the branches, from counters
    // kept current by every change: the cost grows with the branches, not the events.
    StoreSummary summary() const;

    // ---- search -------------------------------------------------------------------------
    // One page of the ids whose version under (as_of, branch) matches the words and filters;
    // see search_query.hpp. Throws std::invalid_argument for a limit out of range or a
    // cursor from another store or question, or made before a prune.
    SearchPage search(const SearchQuery& query) const;
    // Rebuilds the text index to reduce words to their stems (the default) or not; a search
    // compared with a tokenizer that does not stem wants them kept whole.
    void setTextStemming(bool stemming);
    // True when the text index reduces words to their stems.
    bool textStemming() const noexcept { return text_index.stemming(); }

    // ---- causal graph -------------------------------------------------------------------
    // True when the causal links of all stored versions, on all branches, contain a cycle.
    bool hasCycle() const;
    // Direct causes of `id` that have a version visible under (as_of, branch).
    std::vector<std::string> getCauses(const std::string& id, const std::optional<TimePoint>& as_of = std::nullopt,
                                       const std::optional<std::string>& branch = std::nullopt) const;
    // Direct effects of `id` that have a version visible under (as_of, branch).
    std::vector<std::string> getEffects(const std::string& id, const std::optional<TimePoint>& as_of = std::nullopt,
                                        const std::optional<std::string>& branch = std::nullopt) const;
    // Transitive causes, breadth-first, never expanding through an invisible event.
    std::vector<std::string> getAncestors(const std::string& id, const std::optional<TimePoint>& as_of = std::nullopt,
                                          const std::optional<std::string>& branch = std::nullopt) const;
    // Transitive effects, breadth-first, never expanding through an invisible event.
    std::vector<std::string> getDescendants(const std::string& id, const std::optional<TimePoint>& as_of = std::nullopt,
                                            const std::optional<std::string>& branch = std::nullopt) const;
    // The four above item by item, in the same order; each returns false when `visit` stopped it.
    bool visitCauses(std::string_view id, const std::optional<TimePoint>& as_of,
                     const std::optional<std::string>& branch, const IdVisitor& visit) const;
    bool visitEffects(std::string_view id, const std::optional<TimePoint>& as_of,
                      const std::optional<std::string>& branch, const IdVisitor& visit) const;
    bool visitAncestors(std::string_view id, const std::optional<TimePoint>& as_of,
                        const std::optional<std::string>& branch, const IdVisitor& visit) const;
    bool visitDescendants(std::string_view id, const std::optional<TimePoint>& as_of,
                          const std::optional<std::string>& branch, const IdVisitor& visit) const;

    // ---- interval relations -------------------------------------------------------------
    // The Allen relation of a's valid interval to b's.
    AllenRelation getAllenRelation(const TemporalEvent& a, const TemporalEvent& b) const;
    // True exactly when getAllenRelation(a, b) == relation.
    bool holds(AllenRelation relation, const TemporalEvent& a, const TemporalEvent& b) const;
    // Ids of the stored versions to which the source event stands in `relation`
    // (one entry per matching version; the source itself is never listed); with
    // Versions::Current only the versions get() would return are matched.
    std::vector<std::string> findRelated(const std::string& id, AllenRelation relation,
                                         const std::optional<TimePoint>& as_of = std::nullopt,
                                         const std::optional<std::string>& branch = std::nullopt,
                                         Versions which = Versions::All) const;
    // findRelated() item by item; returns false when `visit` stopped it.
    bool visitRelated(std::string_view id, AllenRelation relation, const std::optional<TimePoint>& as_of,
                      const std::optional<std::string>& branch, const IdVisitor& visit,
                      Versions which = Versions::All) const;

    // ---- branch lifecycle ---------------------------------------------------------------
    // A projection branch is open from its first version on. Refuting or promoting it
    // hides it from default reads from that moment; a version appended to a promoted branch
    // opens it again. Reads as of a time follow each branch's status as it stood then.
    //
    // Every projection version in append order; without a branch, only open branches'.
    std::vector<TemporalEvent> getProjections(const std::optional<std::string>& branch = std::nullopt) const;
    // getProjections() item by item; returns false when `visit` stopped it.
    bool visitProjections(const std::optional<std::string>& branch, const EventVisitor& visit) const;
    // True when the branch is currently marked refuted.
    bool isRefuted(const std::string& branch) const;
    // Marks the branch refuted (hidden from default reads, kept) at `at`, or at the next
    // clock reading. Ignores "main" and a branch refuted already (its first time stays).
    // Throws std::invalid_argument, changing nothing, when `at` is earlier than clock().
    void refuteBranch(const std::string& branch, const std::optional<TimePoint>& at = std::nullopt);
    // Copies the branch's versions onto main as ground truth, recorded at the promotion
    // time (`at`, or computePromoteTime(); pushed past every stored recorded_at), clears
    // its refutation and records it promoted. Ignores "main" and unknown names. Throws
    // std::invalid_argument, changing nothing, when `at` is earlier than clock().
    void promoteBranch(const std::string& branch, const std::optional<TimePoint>& at = std::nullopt);
    // Destroys every version on the branch and its lifecycle. Ignores "main" and unknown
    // names; the name stays known.
    void pruneBranch(const std::string& branch);
    // Marks the branch refuted from the earliest instant on: a refutation kept without its
    // time (a snapshot of format 1 keeps only the names). Ignores "main" and a branch
    // refuted already.
    void restoreRefutation(const std::string& branch);
    // Names of the branches currently refuted, sorted by name.
    std::vector<std::string> getRefutedBranches() const;
    // Every projection branch with a version or a lifecycle change, sorted by name; main is
    // not listed. Scans the versions once.
    std::vector<BranchInfo> branches() const;
    // An independent deep copy of the whole store. The copy does not journal.
    TemporalCore clone() const;
    // Exchanges the whole contents of two stores (journals included); engines and adapters
    // bound to either store keep their binding and see the other contents.
    void swap(TemporalCore& other) noexcept;
    // Runs `body` with `event` appended as one more version, then removes every trace of
    // it again (versions, indices, interning, clock), also when `body` throws. Costs the
    // append and its undoing, whatever the size of the store. `body` must not change the
    // store.
    void withHypotheticalEvent(const TemporalEvent& event, const std::function<void()>& body);
    // withHypotheticalEvent for several events, appended in order (a later one may link to an
    // earlier one) and removed in reverse. When an append throws, the ones before it are
    // removed too and the store is as it was.
    void withHypotheticalEvents(std::span<const TemporalEvent> events, const std::function<void()>& body);

    // ---- erasure ----------------------------------------------------------------------
    // Erasure forgets: it is not a new version, as-of reads of earlier times no longer see
    // what it removed, and an id that nothing names any more leaves the name tables (the
    // remaining ids are renumbered as a replay of the store would number them). Links of
    // kept versions keep naming erased ids. The clock does not move back.
    //
    // Removes every version of the ids, on every branch, promotion copies included, from
    // every index; returns how many versions went. Ids without a version are ignored.
    std::size_t erase(std::span<const std::string> ids);
    // Removes every version that matches `rule`, as erase(); throws std::invalid_argument,
    // changing nothing, when the rule gives no condition.
    std::size_t eraseWhere(const ErasureRule& rule);
    // Changes each time a prune or an erasure removes versions: positions and id numbers
    // read before a change are meaningless after it.
    std::uint64_t generation() const noexcept { return generation_; }

    // ---- counterfactuals ----------------------------------------------------------------
    // One entry per version of `id` on a currently refuted branch, in append order; empty
    // when `id` has a version on main, since then it did happen.
    std::vector<CounterfactualExplanation> whyNot(const std::string& id) const;
    // whyNot() without copies: `visit` gets each predicting version, in the same order, with
    // the would-have-been causes that every entry shares (latest versions, breadth first).
    // Returns false when `visit` stopped it.
    using CounterfactualVisitor = std::function<bool(const EventView& prediction, std::span<const EventView> causes)>;
    bool visitWhyNot(const std::string& id, const CounterfactualVisitor& visit) const;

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

    // ---- indices ------------------------------------------------------------------------
    // Every index is kept current on append; these rebuild one from scratch, which gives
    // the same structure. Only a prune leaves the causal indices stale until the next
    // causal read.
    void rebuildTimeIndex() const;
    void rebuildBranchTimeIndices() const;
    void rebuildCausalIndices() const;
    // Rebuilds both causal indices from scratch now (never needed for correctness).
    void buildCausalGraph();
    // Rebuild an index only if it is stale.
    void ensureTimeFresh() const;
    void ensureBranchTimeFresh() const;
    void ensureCausalFresh() const;

    // ==== Plumbing for the other layers: persistence, tools and bindings =================

    // ---- interning ----------------------------------------------------------------------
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
    // The event id with this number as a view into the store ("" if none has it); valid
    // until the store next changes.
    std::string_view eventIdView(std::uint32_t number) const noexcept;
    // One more than the largest event number handed out so far.
    std::uint32_t eventIdLimit() const noexcept;
    // The latest version of the id with this number visible under (as_of, branch number).
    std::optional<EventView> latestVisible(std::uint32_t id_number, const std::optional<TimePoint>& as_of,
                                           const std::optional<std::uint32_t>& branch_number) const;

    // ---- bulk loading -------------------------------------------------------------------
    // Room for `events` versions in total, so that a bulk load does not regrow.
    void reserve(std::size_t events);
    // Appends `count` versions, each taken from next() (valid until the following call).
    // The same as addEventFields for each; when the batch is larger than the store, the
    // indices are built once at the end instead of kept current per version.
    void addEventsFields(std::size_t count, const std::function<const EventFields&()>& next);
    // Lets the indices go stale while a batch of changes larger than the store goes in
    // (appends, refutations, prunes): building each index once afterwards costs less than
    // keeping it current per change. Reads in between rebuild what they need, so answers
    // stay right; finishBulkChanges() builds what is left.
    void startBulkChanges(std::size_t expected_appends);
    // Builds every index that startBulkChanges() (or a prune) left stale.
    void finishBulkChanges();
    // The appends of a journal entry, from borrowed fields: as applyJournal of one Append
    // entry, without building TemporalEvents.
    void applyJournalAppends(std::span<const EventFields> events);
    // applyJournalAppends for `count` versions taken from next(), as addEventsFields.
    void applyJournalAppends(std::size_t count, const std::function<const EventFields&()>& next);

    // ---- refusing what could not be saved -----------------------------------------------
    // Why promoting `branch` now must be refused, or nothing when it may go ahead: the
    // promotion time (at `at`, or now) would lie past the supported range, and a store holding it could no
    // longer be saved. Main and unknown names are never refused (promoting them does nothing).
    std::optional<std::string> promotionRefusal(const std::string& branch,
                                                const std::optional<TimePoint>& at = std::nullopt) const;

private:
    friend struct TemporalCoreTestAccess;  // lets the C++ tests inspect internals

    static constexpr std::uint32_t kMainBranchId = 0;  // interned first, by the constructor

    // Deep copy; reachable only through clone() so that copies are always deliberate.
    TemporalCore(const TemporalCore&) = default;
    TemporalCore& operator=(const TemporalCore&) = default;

    // What a hypothetical append changed, so that it can be undone exactly.
    struct AppendUndo;
    // Appends one version: interning, columns, version chain, visibility and every fresh
    // index. With `undo`, records what it changed and leaves the main runs of the time
    // indices as they are.
    void append(const EventFields& event, AppendUndo* undo);
    void appendInterned(const detail::RecordColumns::Fixed& fixed, std::span<const std::uint32_t> links,
                        std::span<const detail::DataEntry> data, AppendUndo* undo);
    void enterIndices(std::uint32_t p, AppendUndo* undo);
    // The sizes and values an append changes, as they are now.
    AppendUndo undoPoint() const noexcept;
    void rollback(AppendUndo& undo) noexcept;

    // True when the version at position p, visible under (as_of, branch), is the one get()
    // returns for its id: no newer version of the id is visible.
    bool isCurrentVersion(std::uint32_t p, const std::optional<TimePoint>& as_of,
                          const std::optional<std::uint32_t>& branch) const noexcept;
    // True when some version of `id` is visible under (as_of, branch).
    bool hasVisibleVersion(std::uint32_t id, const std::optional<TimePoint>& as_of,
                           const std::optional<std::uint32_t>& branch) const noexcept;
    // Shared start of the four neighbourhood queries: the start id and the resolved branch,
    // or nothing when the query's answer is empty.
    struct CausalQueryStart {
        std::uint32_t id;
        std::optional<std::uint32_t> branch;
    };
    std::optional<CausalQueryStart> startCausalQuery(std::string_view id, const std::optional<TimePoint>& as_of,
                                                     const std::optional<std::string>& branch) const;
    template <typename Neighbours>
    bool visitNeighbours(Neighbours&& of, std::string_view id, const std::optional<TimePoint>& as_of,
                         const std::optional<std::string>& branch, const IdVisitor& visit) const;
    template <typename Neighbours>
    bool visitClosure(Neighbours&& of, std::string_view id, const std::optional<TimePoint>& as_of,
                      const std::optional<std::string>& branch, const IdVisitor& visit) const;
    // True when some version of `id`, recorded at any time, lies on main.
    bool hasVersionOnMain(std::uint32_t id) const;
    // The time index a window over `branch` scans (the global one without a branch), made
    // fresh first; null when the branch holds no records.
    const detail::IntervalIndex* indexFor(const std::optional<std::uint32_t>& branch) const;
    // Recomputes what depends on the whole record set after the records of `pruned` were removed.
    void recountAfterPrune(std::uint32_t pruned);
    void applyJournalEntry(const JournalEntry& entry);
    // A refutation taken from a journal, at its recorded time.
    void replayRefutation(const std::string& branch, TimePoint at);
    // The erasure behind erase(), eraseWhere() and an applied Erase entry: removes the
    // versions at `positions` (ascending, distinct) and returns how many they were.
    std::size_t erasePositions(const std::vector<std::uint32_t>& positions);
    // The positions of the stored versions equal to one of `erased`, ascending.
    std::vector<std::uint32_t> positionsEqualTo(const std::vector<TemporalEvent>& erased) const;
    // Every position of the id numbered `id`, appended to `out`.
    void collectVersions(std::uint32_t id, std::vector<std::uint32_t>& out) const;
    // A further index over positions drops the erased ones (new_position[p] is kGone) here.
    void dropErasedFromFurtherIndices(const std::vector<std::uint32_t>& new_position);
    TimePoint peekClockReading() const;
    TimePoint nextClockReading() const;
    TimePoint promoteTimeFrom(TimePoint clock_reading) const;
    // The time computePromoteTime() would return now, without moving the clock.
    TimePoint previewPromoteTime() const;
    // Throws std::invalid_argument when a lifecycle change's `at` is earlier than clock().
    void refuseEarlierThanClock(const std::optional<TimePoint>& at) const;
    // The time of a lifecycle change: `at`, moving the clock to it, or the next clock reading.
    TimePoint lifecycleTime(const std::optional<TimePoint>& at) const;
    // The parts of search(): names resolved and the store pinned; the filters; the hit
    // rule; BM25 over the posting lists of `terms`.
    struct SearchScope;
    SearchScope scopeOf(const SearchQuery& query, std::uint64_t question) const;
    bool passesFilters(std::uint32_t p, const SearchQuery& query, const SearchScope& scope) const;
    bool isAnswerVersion(std::uint32_t p, const std::optional<TimePoint>& as_of, const SearchScope& scope) const;
    void scoreMatches(const std::vector<std::string>& terms, const detail::SearchCursor& pin,
                      const std::function<void(std::uint32_t, double)>& visit) const;

    // The parts, in this order (clone copies all of them).
    detail::EventStorage storage;  // versions in columns, and the interning tables
    detail::VersionChains versions;
    detail::Visibility visibility;  // the branch lifecycles and the default read's counts
    mutable detail::IntervalIndex time_index;
    mutable std::vector<detail::IntervalIndex> branch_time_indices;  // by branch number
    mutable detail::CausalIndex causal_index;
    mutable detail::TextIndex text_index;  // mutable: tokenizing a query uses its scratch
    std::uint64_t store_token;             // tells this store's search cursors from others'
    mutable TimePoint last_transaction_time;
    TimePoint latest_recorded_at;  // largest recorded_at of any stored version
    detail::RecordTally tally;     // counts behind summary()
    mutable bool causal_dirty = false;
    mutable bool time_dirty = false;
    mutable bool branch_time_dirty = false;
    bool in_bulk_changes = false;      // between startBulkChanges() and finishBulkChanges()
    mutable detail::EpochMarks marks;  // scratch space of the reads: visited marks
    detail::JournalRecorder journal;
    std::uint64_t generation_ = 0;  // prunes and erasures so far: each renumbers positions
};

}  // namespace orvelin
