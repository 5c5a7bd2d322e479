// The change journal: what a store did, replayed elsewhere, gives the same store.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_test_access.hpp"
#include "orvelin/persistence/journal_codec.hpp"

namespace orvelin {
namespace {

// Everything a caller can read back that a replay must reproduce.
void expectSameStore(const TemporalCore& a, const TemporalCore& b) {
    // ASSERT first: the per-id comparisons at the end only make sense when both stores hold the
    // same versions.
    ASSERT_EQ(a.getAllEvents(), b.getAllEvents());
    EXPECT_EQ(a.getRefutedBranches(), b.getRefutedBranches());
    EXPECT_EQ(a.branches(), b.branches());
    const TimeWindow everything(timePointFromMicros(0), timePointFromMicros(1000));
    EXPECT_EQ(a.queryRange(everything), b.queryRange(everything));
    // For each promotion or refutation time, queries just before and at that instant must agree,
    // so a replay has to restore the lifecycle times themselves and not only the final status.
    for (const BranchInfo& branch : a.branches()) {
        for (const auto& at : {branch.promoted_at, branch.refuted_at}) {
            if (!at) continue;
            const TimePoint before = *at - std::chrono::microseconds(1);
            EXPECT_EQ(a.queryRange(everything, before), b.queryRange(everything, before));
            EXPECT_EQ(a.queryRange(everything, *at), b.queryRange(everything, *at));
        }
    }
    // This also checks a query restricted to branch p1 rather than the default view.
    EXPECT_EQ(a.queryRange(everything, std::nullopt, "p1"), b.queryRange(everything, std::nullopt, "p1"));
    for (const auto& event : a.getAllEvents()) {
        EXPECT_EQ(a.get(event.id), b.get(event.id));
        EXPECT_EQ(a.getAncestors(event.id), b.getAncestors(event.id));
        EXPECT_EQ(a.isRefuted(event.branch_id), b.isRefuted(event.branch_id));
    }
}

// A random mix of appends and branch operations, with the journal taken (through the
// binary encoding) and applied to `replica` now and then.
TEST(Journal, RandomHistoryReplaysExactly) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        const std::vector<std::string> branches{"main", "p1", "p2", "p3"};
        TemporalCore origin;
        // Added before startJournal, so the journal never holds "before"; the replica and the
        // history receive it through a hand-built Append entry, passed through the codec like
        // everything else.
        origin.addEvent(makeEvent("before", 0, 1, 1));  // predates the journal
        TemporalCore replica;
        replica.applyJournal(decodeJournal(encodeJournal({{JournalEntry::Kind::Append, "", origin.getAllEvents()}})));
        std::string history = encodeJournal({{JournalEntry::Kind::Append, "", origin.getAllEvents()}});
        origin.startJournal();
        for (int step = 0; step < 300; ++step) {
            const std::string branch = branches[static_cast<std::size_t>(pick(4))];
            // Values 0 to 3 select one operation each and 4 to 9 append, so six steps in ten add
            // an event.
            switch (pick(10)) {
                case 0: origin.refuteBranch(branch); break;
                case 1: origin.promoteBranch(branch); break;
                case 2: origin.pruneBranch(branch); break;
                case 3: {
                    // Taking empties the journal, so each blob holds only what followed the
                    // previous take; the replica applies them in order, while history collects all
                    // of them for the later full replay.
                    const std::string taken = encodeJournal(origin.takeJournal());
                    history += taken;
                    applyEncodedJournal(replica, taken);
                    break;
                }
                default: {
                    const int from = pick(100);
                    // Links come from the same pool e0..e39, so they may name events not yet
                    // stored, or the event itself.
                    origin.addEvent(makeEvent("e" + std::to_string(pick(40)), from, from + pick(20), pick(1000),
                                              {"e" + std::to_string(pick(40))}, branch));
                }
            }
        }
        const std::string taken = encodeJournal(origin.takeJournal());
        history += taken;
        applyEncodedJournal(replica, taken);
        // The trace is set here, so it tags only the comparisons below.
        SCOPED_TRACE("seed " + std::to_string(seed));
        expectSameStore(origin, replica);
        // The whole history at once, as opening a memory replays it: indices built at the end.
        TemporalCore reopened;
        applyEncodedJournal(reopened, history);
        expectSameStore(origin, reopened);
        EXPECT_EQ(TemporalCoreTestAccess{reopened}.checkInvariants(), "");
    }
}

TEST(Journal, PruneKeepsTheAppendsItRemovedInOrder) {
    TemporalCore core;
    core.startJournal();
    // a goes to branch p and b to main; c follows the prune.
    core.addEvent(makeEvent("a", 0, 1, 1, {}, "p"));
    core.addEvent(makeEvent("b", 0, 1, 2));
    core.pruneBranch("p");
    core.addEvent(makeEvent("c", 0, 1, 3));
    const auto entries = core.takeJournal();
    // Three entries: the two appends before the prune share one Append entry, the prune is an
    // entry with no events, and c opens a new Append. a stays in the journal even though the prune
    // removed it, so a replay adds it and then prunes.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].events.size(), 2u);
    EXPECT_EQ(entries[1], (JournalEntry{JournalEntry::Kind::Prune, "p", {}}));
    ASSERT_EQ(entries[2].events.size(), 1u);
    EXPECT_EQ(entries[2].events[0].id, "c");
    // After the take nothing is pending.
    EXPECT_FALSE(core.hasJournalChanges());
}

TEST(Journal, PromotionIsLoggedAsItsCopiesAndThePromotionWithItsTime) {
    TemporalCore core;
    // x is added to p as a projection and p is refuted before journaling begins, so only the
    // promotions are recorded.
    core.addProjection(makeEvent("x", 0, 1, 5, {}, "p"));
    core.refuteBranch("p");
    core.startJournal();
    // Each promotion is journaled as two entries: an Append of the copies on main and a Promote
    // marker carrying their recorded time, making four entries for two promotions.
    core.promoteBranch("p");
    core.promoteBranch("p", core.clock() + std::chrono::microseconds(7));
    const auto entries = core.takeJournal();
    ASSERT_EQ(entries.size(), 4u);
    const TimePoint first = entries[0].events.at(0).recorded_at;
    EXPECT_EQ(entries[0].events.at(0).branch_id, "main");
    EXPECT_EQ(entries[1], (JournalEntry{JournalEntry::Kind::Promote, "p", {}, first}));
    ASSERT_EQ(entries[2].events.size(), 1u);
    const TimePoint second = entries[2].events[0].recorded_at;
    // The second promotion used clock() + 7 µs, and its copy is recorded at exactly that time.
    EXPECT_EQ(second, first + std::chrono::microseconds(7));
    EXPECT_EQ(entries[3], (JournalEntry{JournalEntry::Kind::Promote, "p", {}, second}));
}

TEST(Journal, RefutationIsLoggedOnceWithItsTime) {
    TemporalCore core;
    core.startJournal();
    core.refuteBranch("p", timePointFromMicros(40));
    core.refuteBranch("p", timePointFromMicros(50));  // refuted already: nothing happens
    // Refuting main adds no entry either: the expected journal holds the single refutation of p.
    core.refuteBranch("main");
    EXPECT_EQ(core.takeJournal(),
              (std::vector<JournalEntry>{{JournalEntry::Kind::RefuteAt, "p", {}, timePointFromMicros(40)}}));
    // The clock moves to 40 µs, not 50, because the second refutation changed nothing.
    EXPECT_EQ(core.clock(), timePointFromMicros(40));
}

// Journals written before lifecycles had times: a refutation counts from the earliest
// instant, and a promotion's un-refutation clears it as if it had never been.
TEST(Journal, TimelessMarkersOfOlderJournalsReplayAsBefore) {
    // Refute and Unrefute carry no time, unlike the RefuteAt and Promote markers.
    TemporalCore core;
    const TemporalEvent x = makeEvent("x", 0, 1, 5, {}, "p");
    core.applyJournal({{JournalEntry::Kind::Append, "", {x}}, {JournalEntry::Kind::Refute, "p", {}}});
    EXPECT_TRUE(core.isRefuted("p"));
    // x is hidden even as of 5 µs, so a timeless refutation counts from the earliest instant.
    EXPECT_FALSE(core.get("x", timePointFromMicros(5)));
    ASSERT_EQ(core.branches().size(), 1u);
    // No time is invented for the refutation.
    EXPECT_EQ(core.branches()[0].refuted_at, std::nullopt);
    core.applyJournal({{JournalEntry::Kind::Unrefute, "p", {}}});
    EXPECT_FALSE(core.isRefuted("p"));
    EXPECT_TRUE(core.get("x", timePointFromMicros(5)));
    // After Unrefute the branch is Open again and x is visible at 5 µs.
    EXPECT_EQ(core.branches()[0].status, BranchStatus::Open);
}

TEST(JournalCodec, TimedMarkersRoundTrip) {
    const std::vector<JournalEntry> entries{
        {JournalEntry::Kind::RefuteAt, "p", {}, timePointFromMicros(-3)},
        {JournalEntry::Kind::Promote, "q", {}, timePointFromMicros(1'700'000'000'000'001)},
        {JournalEntry::Kind::Refute, "r", {}, {}},
    };
    const std::string bytes = encodeJournal(entries);
    EXPECT_EQ(decodeJournal(bytes), entries);
    // The cut throws runtime_error; no partial list is returned.
    EXPECT_THROW(decodeJournal(bytes.substr(0, bytes.size() - 12)), std::runtime_error);  // inside a time
    TemporalCore core;
    applyEncodedJournal(core, bytes);
    // Only p and r are refuted, since q was promoted and never refuted; the clock reaches the
    // latest marker time.
    EXPECT_EQ(core.getRefutedBranches(), (std::vector<std::string>{"p", "r"}));
    EXPECT_EQ(core.clock(), timePointFromMicros(1'700'000'000'000'001));
}

TEST(Journal, ApplyingWhileOwnChangesWaitIsRefused) {
    TemporalCore core;
    core.startJournal();
    core.addEvent(makeEvent("mine", 0, 1, 1));
    // applyJournal throws logic_error while local changes wait to be taken, and the refutation is
    // not applied.
    EXPECT_THROW(core.applyJournal({{JournalEntry::Kind::Refute, "p", {}}}), std::logic_error);
    EXPECT_FALSE(core.isRefuted("p"));
    core.takeJournal();
    // After the take the same entry is accepted.
    core.applyJournal({{JournalEntry::Kind::Refute, "p", {}}});
    EXPECT_TRUE(core.isRefuted("p"));
    EXPECT_FALSE(core.hasJournalChanges());  // applied changes are not recorded again
}

TEST(Journal, ClonesAndStoppedJournalsRecordNothing) {
    TemporalCore core;
    core.startJournal();
    core.addEvent(makeEvent("a", 0, 1, 1));
    TemporalCore copy = core.clone();
    // A clone does not inherit journaling, even from a store whose journal holds an entry.
    EXPECT_FALSE(copy.journaling());
    EXPECT_TRUE(copy.takeJournal().empty());
    core.stopJournal();
    core.refuteBranch("p");
    // After stopJournal the store is no longer recording: the refutation leaves nothing to take,
    // and neither does the append made before the stop.
    EXPECT_TRUE(core.takeJournal().empty());
}

TEST(JournalCodec, MalformedBytesChangeNothing) {
    TemporalCore core;
    std::string bytes = encodeJournal(
        {{JournalEntry::Kind::Append, "", {makeEvent("a", 0, 1, 1)}}, {JournalEntry::Kind::Refute, "p", {}}});
    // Two copies of the blob decode to four entries.
    EXPECT_EQ(decodeJournal(bytes + bytes).size(), 4u);  // blobs concatenate
    // Three damaged inputs: the last byte removed, and two different trailing byte sequences after
    // a complete journal.
    const std::vector<std::string> broken{bytes.substr(0, bytes.size() - 1), bytes + "\x07",
                                          bytes + std::string("\x01\xff\xff\xff\x7f", 5)};
    for (const auto& bad : broken) {
        // The good entries ahead of the damage are not applied either: the store stays empty after
        // every failure.
        EXPECT_THROW(applyEncodedJournal(core, bad), std::runtime_error);
        EXPECT_TRUE(core.getAllEvents().empty());
        EXPECT_TRUE(core.getRefutedBranches().empty());
    }
}

TEST(Swap, ExchangesContentsAndKeepsBindings) {
    TemporalCore a;
    TemporalCore b;
    a.addEvent(makeEvent("a", 0, 1, 1));
    b.startJournal();
    b.refuteBranch("p");
    // Contents and journaling state move together: a now has b's refutation and journal, and b has
    // a's event and no journal.
    a.swap(b);
    EXPECT_TRUE(a.isRefuted("p"));
    EXPECT_TRUE(a.journaling());
    EXPECT_EQ(b.getAllEvents().size(), 1u);
    EXPECT_FALSE(b.journaling());
}

}  // namespace
}  // namespace orvelin
