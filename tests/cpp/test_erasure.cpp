// Erasure: the indices, the name tables and the journal after versions are removed for good.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_test_access.hpp"
#include "orvelin/persistence/journal_codec.hpp"

namespace orvelin {
namespace {

// Returns the given event with its type and data replaced; the event is taken by value and moved
// from, so the caller's copy stays as it was.
TemporalEvent typed(TemporalEvent event, std::string type, std::map<std::string, std::string> data = {}) {
    event.type = std::move(type);
    event.data = std::move(data);
    return event;
}

// A random history of appends, branch operations and erasures, journaled throughout; the
// live store must keep its invariants and equal a replay of its journal, name tables included.
TEST(Erasure, RandomHistoryKeepsInvariantsAndReplaysExactly) {
    // Twenty fixed seeds make every run the same history, and SCOPED_TRACE tags each failure with
    // its seed so that the failing history can be run again on its own.
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // pick(n) gives a value in [0, n) as rng() modulo n; for example pick(3) yields 0, 1 or 2
        // and so chooses one of the three branches.
        auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        const std::vector<std::string> branches{"main", "p1", "p2"};
        TemporalCore origin;
        origin.startJournal();
        std::string history;
        for (int step = 0; step < 300; ++step) {
            const std::string branch = branches[static_cast<std::size_t>(pick(3))];
            // Of the fourteen values, 0 to 5 each select one operation and the eight values 6 to
            // 13 fall to the default, so about 8 steps in 14 append and the store keeps something
            // to remove.
            const int action = pick(14);
            switch (action) {
                case 0: origin.refuteBranch(branch); break;
                case 1: origin.promoteBranch(branch); break;
                case 2: origin.pruneBranch(branch); break;
                case 3: {
                    // Both ids come from e0..e29, so an erase may name an id never stored, one
                    // already erased, or the same id twice.
                    const std::vector<std::string> ids{"e" + std::to_string(pick(30)), "e" + std::to_string(pick(30))};
                    origin.erase(ids);
                    break;
                }
                case 4: {
                    // recorded_before is always set, so each rule carries at least one condition;
                    // an empty ErasureRule is refused, as a later test shows. Each other condition
                    // is added with probability one half.
                    ErasureRule rule;
                    rule.recorded_before = timePointFromMicros(pick(1000));
                    if (pick(2) == 0) rule.types = {"t" + std::to_string(pick(3))};
                    if (pick(2) == 0) rule.where = {{"k", std::to_string(pick(3))}};
                    if (pick(2) == 0) rule.branch = branch;
                    origin.eraseWhere(rule);
                    break;
                }
                // Taking the journal in mid-run splits the history into several encoded blobs;
                // they are concatenated into one string that the replay must read as a single
                // stream.
                case 5: history += encodeJournal(origin.takeJournal()); break;
                default: {
                    // valid_from lies in [0, 100) and valid_to at most 19 later, so every valid
                    // time stays below 119, inside the final 0..200 window. One link may name a
                    // stored e-id; the x-ids never name an event, so the tables also hold names
                    // known only through links.
                    const int from = pick(100);
                    origin.addEvent(
                        typed(makeEvent("e" + std::to_string(pick(30)), from, from + pick(20), pick(1000),
                                        {"e" + std::to_string(pick(30)), "x" + std::to_string(pick(30))}, branch),
                              "t" + std::to_string(pick(3)), {{"k", std::to_string(pick(3))}}));
                }
            }
            // Refutation, promotion and journal takes (actions 0, 1 and 5) skip this check.
            if (action >= 2 && action <= 4) {  // after every removal: the appends keep what they touch
                ASSERT_EQ(TemporalCoreTestAccess{origin}.checkInvariants(), "") << "after step " << step;
            }
        }
        // The last take collects whatever followed the final case 5; journaling began before any
        // event, so the history starts from an empty store.
        history += encodeJournal(origin.takeJournal());
        TemporalCore replayed;
        applyEncodedJournal(replayed, history);
        // ASSERT rather than EXPECT: the per-event comparisons below are only meaningful when both
        // stores hold the same versions.
        ASSERT_EQ(origin.getAllEvents(), replayed.getAllEvents());
        EXPECT_EQ(origin.getRefutedBranches(), replayed.getRefutedBranches());
        EXPECT_EQ(origin.summary().ids, replayed.summary().ids);
        // Equal counters show that the replay leaves the same number of names in the table as the
        // live erasures did, not merely the same events.
        EXPECT_EQ(TemporalCoreTestAccess{origin}.nextEventId(), TemporalCoreTestAccess{replayed}.nextEventId());
        EXPECT_EQ(TemporalCoreTestAccess{replayed}.checkInvariants(), "");
        const TimeWindow everything(timePointFromMicros(0), timePointFromMicros(200));
        EXPECT_EQ(origin.queryRange(everything), replayed.queryRange(everything));
        // Ancestors and effects follow causal links, so this compares the link indices that the
        // erasures had to rebuild.
        for (const auto& event : origin.getAllEvents()) {
            EXPECT_EQ(origin.getAncestors(event.id), replayed.getAncestors(event.id));
            EXPECT_EQ(origin.getEffects(event.id), replayed.getEffects(event.id));
        }
    }
}

TEST(Erasure, NamesNothingReferencesLeaveTheTables) {
    TemporalCore core;
    // "only-from-secret" is mentioned by this event alone, and its type and data key appear
    // nowhere else in the store.
    core.addEvent(typed(makeEvent("secret", 0, 1, 1, {"only-from-secret"}), "private-type", {{"private-key", "v"}}));
    core.addEvent(makeEvent("kept", 0, 1, 2, {"secret"}));
    const std::vector<std::string> ids{"secret"};
    // erase returns the number of versions removed.
    EXPECT_EQ(core.erase(ids), 1U);
    // "secret" is still named by kept's link; the rest of what it held is gone.
    EXPECT_TRUE(core.lookupEventId("secret"));
    // Once no remaining event mentions it, the link target's name is dropped from the table.
    EXPECT_FALSE(core.lookupEventId("only-from-secret"));
    const TemporalCoreTestAccess access{core};
    // Three names were interned before the erase, so the next number would have been 4; 3 shows
    // the table was renumbered down to the two names that are left.
    EXPECT_EQ(access.nextEventId(), 3U);  // kept, secret
    EXPECT_EQ(access.checkInvariants(), "");
    // With the last event gone nothing refers to "secret" either, so the table empties and
    // numbering restarts at 1.
    EXPECT_EQ(core.erase(std::vector<std::string>{"kept"}), 1U);
    EXPECT_EQ(access.nextEventId(), 1U);
    EXPECT_EQ(core.eventCount(), 0U);
}

TEST(Erasure, WithoutAConditionIsRefusedAndChangesNothing) {
    TemporalCore core;
    core.addEvent(makeEvent("a", 0, 1, 1));
    // The generation is recorded so the test can show that a refused call and an erase matching
    // nothing do not count as changes.
    const std::uint64_t generation = core.generation();
    // A rule with no condition throws invalid_argument, and the single event is still present
    // afterwards.
    EXPECT_THROW(core.eraseWhere(ErasureRule{}), std::invalid_argument);
    EXPECT_EQ(core.eventCount(), 1U);
    EXPECT_EQ(core.generation(), generation);
    // An id that was never stored removes nothing, returns 0 and leaves the generation where it
    // was.
    EXPECT_EQ(core.erase(std::vector<std::string>{"never-stored"}), 0U);
    EXPECT_EQ(core.generation(), generation);
}

TEST(Erasure, KeepsTheClockAndBumpsTheGeneration) {
    TemporalCore core;
    // Recorded at 5000 µs, this event moves the store's clock forward.
    core.addEvent(makeEvent("late", 0, 1, 5000));
    const TimePoint before = core.now();
    const std::uint64_t generation = core.generation();
    EXPECT_EQ(core.erase(std::vector<std::string>{"late"}), 1U);
    EXPECT_GT(core.generation(), generation);
    // now() after erasing the newest and only version is strictly later than before, so removing
    // it never moves the clock back.
    EXPECT_GT(core.now(), before);
}

TEST(NameTableRenumber, DropsAndReordersWithoutLosingAName) {
    detail::NameTable table(1);
    for (int i = 0; i < 200; ++i) table.intern("n" + std::to_string(i));
    // Every third name goes; the rest are numbered in reverse.
    std::vector<std::uint32_t> new_number(200, detail::NameTable::kGone);
    // Kept names are numbered from 1 in reverse order: i = 199 gets 1, 198 is dropped, 197 gets 2.
    // The 67 multiples of 3 in 0..198 are dropped and 133 names remain, so next ends at 134.
    std::uint32_t next = 1;
    for (int i = 199; i >= 0; --i) {
        if (i % 3 != 0) new_number[static_cast<std::size_t>(i)] = next++;
    }
    // new_number is indexed in the order the names were interned; kGone drops a name, and any
    // other value becomes its new number.
    table.renumber(new_number);
    EXPECT_EQ(table.check(), "");
    // next() is one past the highest new number, here 134.
    EXPECT_EQ(table.next(), next);
    for (int i = 0; i < 200; ++i) {
        const auto found = table.find("n" + std::to_string(i));
        if (i % 3 == 0) {
            EXPECT_FALSE(found) << i;
        } else {
            ASSERT_TRUE(found) << i;
            EXPECT_EQ(*found, new_number[static_cast<std::size_t>(i)]);
            EXPECT_EQ(table.name(*found), "n" + std::to_string(i));
        }
    }
    // New names continue from next(), and a dropped name receives a fresh number, not its old one.
    EXPECT_EQ(table.intern("fresh"), next);
    EXPECT_EQ(table.intern("n0"), next + 1);  // a dropped name comes back as a new one
    EXPECT_EQ(table.check(), "");
}

}  // namespace
}  // namespace orvelin
