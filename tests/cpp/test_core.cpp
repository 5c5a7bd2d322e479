// Internals of the store that only C++ can see: interning numbers, version lists, stale
// flags, the choice of time index, the clock, and index contents after branch operations.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "core_test_access.hpp"

namespace orvelin {
namespace {

using Access = TemporalCoreTestAccess;

// Wall-clock time in microseconds, truncated by time_point_cast, for tests that need a recording
// time ahead of now.
std::int64_t wallMicros() {
    return toMicros(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

// Branch 0 is main from construction and event numbers start at 1, so event number 0 resolves to
// an empty name; both counters therefore begin at 1.
TEST(Interning, FreshStoreKnowsOnlyMain) {
    TemporalCore core;
    EXPECT_EQ(core.lookupBranchId("main"), 0u);
    EXPECT_EQ(core.resolveBranchId(0), "main");
    EXPECT_FALSE(core.lookupEventId("anything"));
    EXPECT_EQ(core.resolveEventId(0), "");
    EXPECT_EQ(Access{core}.nextEventId(), 1u);
    EXPECT_EQ(Access{core}.nextBranchId(), 1u);
}

TEST(Interning, OwnIdBeforeBranchAndLinksDuplicatesKept) {
    TemporalCore core;
    // Interning order is the event's own id (A=1), then its branch (X=1), then links in order:
    // B=2, D=3, and the repeated B reuses 2, so the record keeps {2, 3, 2}.
    core.addEvent(makeEvent("A", 0, 1, 0, {"B", "D", "B"}, "X"));
    EXPECT_EQ(core.lookupEventId("A"), 1u);
    EXPECT_EQ(core.lookupBranchId("X"), 1u);
    EXPECT_EQ(core.lookupEventId("B"), 2u);
    EXPECT_EQ(core.lookupEventId("D"), 3u);
    EXPECT_EQ(Access{core}.record(0).causal_links, (std::vector<std::uint32_t>{2, 3, 2}));

    EXPECT_EQ(core.internEventId("B"), 2u);  // known: same number, counters unchanged
    EXPECT_EQ(Access{core}.nextEventId(), 4u);
    EXPECT_EQ(core.internEventId(""), 4u);  // the empty string is a name like any other
    // An unknown number resolves to an empty name, as number 0 does.
    EXPECT_EQ(core.resolveEventId(99), "");
}

// A prune removes records but not the names they interned, so "plan" and "p" keep their numbers.
TEST(Interning, PrunedNamesStayKnown) {
    TemporalCore core;
    core.addEvent(makeEvent("p", 0, 1, 0, {}, "plan"));
    core.pruneBranch("plan");
    EXPECT_EQ(core.lookupBranchId("plan"), 1u);
    EXPECT_EQ(core.lookupEventId("p"), 1u);
    // Refuting the pruned "plan" finds its existing number, so the branch counter stays at 2.
    core.refuteBranch("plan");
    EXPECT_EQ(Access{core}.nextBranchId(), 2u);
}

// Versions of one id are walked by recorded_at, newest first, with ties in append order: 30
// (position 3), then 20 (0 before 2), then 10 (1 before 4).
TEST(VersionList, NewestFirstTiesInAppendOrder) {
    TemporalCore core;
    core.addEvent(makeEvent("e", 0, 1, 20));  // position 0
    core.addEvent(makeEvent("e", 0, 1, 10));  // 1: older, goes behind
    core.addEvent(makeEvent("e", 0, 1, 20));  // 2: ties with 0, after it
    core.addEvent(makeEvent("e", 0, 1, 30));  // 3: newest
    core.addEvent(makeEvent("e", 0, 1, 10));  // 4: ties with 1, after it
    EXPECT_EQ(Access{core}.versionsNewestFirst("e"), (std::vector<std::size_t>{3, 0, 2, 1, 4}));
}

// Removing position 1 shifts the later records down by one; all share recorded_at 5, so append
// order decides and get() returns the branch-"a" version at position 0.
TEST(VersionList, PruneKeepsOrderAmongEqualRecordingTimes) {
    TemporalCore core;
    core.addEvent(makeEvent("e", 0, 1, 5, {}, "a"));     // 0
    core.addEvent(makeEvent("x", 0, 1, 5, {}, "gone"));  // 1, pruned below
    core.addEvent(makeEvent("e", 0, 1, 5, {}, "b"));     // 2 -> 1
    core.addEvent(makeEvent("e", 0, 1, 5, {}, "c"));     // 3 -> 2
    core.pruneBranch("gone");
    EXPECT_EQ(Access{core}.versionsNewestFirst("e"), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(core.get("e")->branch_id, "a");
}

// A fresh store has an empty global index but no index for main, since main holds no records yet.
TEST(Indices, KeptCurrentByAppendsAndChosenPerBranch) {
    TemporalCore core;
    Access access{core};
    EXPECT_FALSE(access.timeDirty() || access.branchTimeDirty() || access.causalDirty());
    auto global = access.timeIndexFor(std::nullopt);
    ASSERT_TRUE(global.has_value());
    EXPECT_TRUE(global->empty());
    EXPECT_FALSE(access.timeIndexFor(0u).has_value());  // main holds nothing yet

    // "late" (valid_from 50) takes position 0 and "early" (valid_from 10) position 1, so the
    // global index, sorted by valid_from, starts with position 1.
    core.addEvent(makeEvent("late", 50, 60, 1));
    core.addEvent(makeEvent("early", 10, 20, 2, {}, "p"));
    EXPECT_FALSE(access.timeDirty() || access.branchTimeDirty() || access.causalDirty());
    EXPECT_EQ(access.checkInvariants(), "");
    global = access.timeIndexFor(std::nullopt);
    ASSERT_EQ(global->size(), 2u);
    EXPECT_EQ((*global)[0].position, 1u);  // sorted by valid_from
    const auto plan = access.timeIndexFor(core.lookupBranchId("p"));
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->size(), 1u);

    // Refuting a branch that never held records interns its name but creates no time index for it.
    core.refuteBranch("only-refuted");
    EXPECT_FALSE(access.timeIndexFor(core.lookupBranchId("only-refuted")).has_value());
    EXPECT_FALSE(access.timeDirty());  // refuting touches no index
}

// "e" links to B and "ghost" in one version and to D, B, B in the other; the causal index merges
// the versions, lists each cause once, and leaves out "ghost", which has no record.
TEST(Indices, CausalIndicesMergeVersionsAndDropDangling) {
    TemporalCore core;
    core.addEvent(makeEvent("B", 0, 1, 1));
    core.addEvent(makeEvent("D", 0, 1, 1));
    core.addEvent(makeEvent("e", 0, 1, 2, {"B", "ghost"}));
    core.addEvent(makeEvent("e", 0, 1, 3, {"D", "B", "B"}));
    Access access{core};
    const auto e = *core.lookupEventId("e"), b = *core.lookupEventId("B"), d = *core.lookupEventId("D");
    // The first pass checks the index kept by appends; buildCausalGraph then rebuilds it, and the
    // second pass must find the same lists.
    for (int rebuilt = 0; rebuilt < 2; ++rebuilt) {  // kept by appends, then rebuilt: the same
        EXPECT_EQ(access.causesOf(e), (std::vector<std::uint32_t>{b, d}));
        EXPECT_EQ(access.effectsOf(b), (std::vector<std::uint32_t>{e}));
        EXPECT_EQ(access.effectsOf(d), (std::vector<std::uint32_t>{e}));
        EXPECT_TRUE(access.causesOf(b).empty());
        EXPECT_TRUE(access.effectsOf(*core.lookupEventId("ghost")).empty());
        EXPECT_FALSE(access.causalDirty());
        core.buildCausalGraph();
    }
}

// The cause lives only on branch p and the effect on main links to it, so pruning p leaves a link
// to an id with no records.
TEST(Indices, PruneDropsBranchIndexAndLinksToVanishedEvents) {
    TemporalCore core;
    core.addEvent(makeEvent("cause", 0, 1, 1, {}, "p"));
    core.addEvent(makeEvent("effect", 2, 3, 2, {"cause"}));
    EXPECT_EQ(core.getCauses("effect"), (std::vector<std::string>{"cause"}));
    const auto p = core.lookupBranchId("p");
    ASSERT_TRUE(Access{core}.timeIndexFor(p).has_value());

    core.pruneBranch("p");
    Access access{core};
    // Time indices drop the pruned entries at once; the causal graph is rebuilt on next use.
    EXPECT_TRUE(access.causalDirty());
    EXPECT_FALSE(access.timeDirty() || access.branchTimeDirty());
    EXPECT_EQ(access.checkInvariants(), "");
    EXPECT_FALSE(access.timeIndexFor(p).has_value());
    EXPECT_EQ(access.timeIndexFor(std::nullopt)->size(), 1u);
    // getCauses triggers the causal rebuild, which clears the dirty flag checked next.
    EXPECT_TRUE(core.getCauses("effect").empty());
    EXPECT_FALSE(access.causalDirty());
    EXPECT_TRUE(access.causesOf(*core.lookupEventId("effect")).empty());
    EXPECT_TRUE(access.effectsOf(*core.lookupEventId("cause")).empty());
    EXPECT_FALSE(access.hasBranchTimeIndex(*p));
    EXPECT_EQ(access.checkInvariants(), "");
}

// now() hands out strictly increasing times; a recording an hour ahead pulls the clock up to it,
// and later now() calls step one microsecond at a time from there.
TEST(Clock, StrictlyIncreasingAndPastFutureRecordings) {
    TemporalCore core;
    const TimePoint a = core.now();
    const TimePoint b = core.now();
    EXPECT_LT(a, b);

    const std::int64_t future = wallMicros() + 3'600'000'000;  // an hour ahead
    core.addEvent(makeEvent("f", 0, 1, future));
    EXPECT_EQ(toMicros(Access{core}.lastTransactionTime()), future);
    EXPECT_EQ(toMicros(core.now()), future + 1);
    EXPECT_EQ(toMicros(core.now()), future + 2);

    // The clock never moves back, so it stays at future + 2, the last value now() returned.
    core.addEvent(makeEvent("old", 0, 1, 0));  // an older recording leaves the clock alone
    EXPECT_EQ(toMicros(Access{core}.lastTransactionTime()), future + 2);
}

// With no records the promote time is at least the wall clock; with a recording a day ahead it is
// one microsecond past that recording: far + 1.
TEST(Clock, PromoteTimeAfterEveryRecordingAndTheClock) {
    TemporalCore empty;
    const std::int64_t before = wallMicros();
    EXPECT_GE(toMicros(empty.computePromoteTime()), before);

    TemporalCore core;
    const std::int64_t far = wallMicros() + 86'400'000'000LL;
    core.addEvent(makeEvent("f", 0, 1, far));
    EXPECT_EQ(toMicros(core.computePromoteTime()), far + 1);

    core.addEvent(makeEvent("p", 0, 1, 5, {}, "plan"));
    const TimePoint clock_before = core.now();
    // The copy of "p" on main is recorded after every earlier clock reading, and the clock ends at
    // that copy's recorded_at.
    core.promoteBranch("plan");
    const auto copies = core.get("p", std::nullopt, "main");
    ASSERT_TRUE(copies);
    EXPECT_GT(copies->recorded_at, clock_before);
    EXPECT_EQ(copies->recorded_at, Access{core}.lastTransactionTime());
    EXPECT_DOUBLE_EQ(copies->confidence, 1.0);
}

// Promoting an unknown branch, or main itself, leaves the clock exactly where the last now() left
// it.
TEST(Clock, PromoteOfUnknownBranchLeavesClock) {
    TemporalCore core;
    const TimePoint t = core.now();
    core.promoteBranch("never-seen");
    EXPECT_EQ(Access{core}.lastTransactionTime(), t);
    core.promoteBranch("main");
    EXPECT_EQ(Access{core}.lastTransactionTime(), t);
}

// Plan holds two versions of "e"; when the copies tie on recording time, the first one appended is
// read first, so appending the newest (valid_to 20) at position 2 keeps it current on main.
TEST(Promotion, CopiesAppendedNewestFirstSoTheCurrentVersionWins) {
    TemporalCore core;
    core.addEvent(makeEvent("e", 0, 10, 1, {}, "plan"));
    core.addEvent(makeEvent("e", 0, 20, 2, {}, "plan"));  // refined prediction
    ASSERT_EQ(core.get("e", std::nullopt, "plan")->valid_to, timePointFromMicros(20));
    core.promoteBranch("plan");
    EXPECT_EQ(core.get("e", std::nullopt, "main")->valid_to, timePointFromMicros(20));
    Access access{core};
    ASSERT_EQ(access.recordCount(), 4u);
    EXPECT_EQ(access.record(2).valid_to, timePointFromMicros(20));
    EXPECT_EQ(access.record(3).valid_to, timePointFromMicros(10));
}

// Each of the million events links to the one before it, so hasCycle and getAncestors must walk a
// path a million steps deep; the farthest ancestor, e0, comes last.
TEST(CausalGraph, MillionEventChainNeedsNoRecursion) {
    constexpr int kLength = 1'000'000;
    TemporalCore core;
    core.addEvent(makeEvent("e0", 0, 1, 1));
    for (int i = 1; i < kLength; ++i) {
        core.addEvent(makeEvent("e" + std::to_string(i), i, i + 1, 1, {"e" + std::to_string(i - 1)}));
    }
    EXPECT_FALSE(core.hasCycle());
    const auto ancestors = core.getAncestors("e" + std::to_string(kLength - 1));
    ASSERT_EQ(ancestors.size(), static_cast<std::size_t>(kLength - 1));
    EXPECT_EQ(ancestors.back(), "e0");

    // A new version of e0 links to the chain's last event; because links merge across versions,
    // the chain becomes a loop.
    core.addEvent(makeEvent("e0", 0, 1, 2, {"e" + std::to_string(kLength - 1)}));  // close the loop
    EXPECT_TRUE(core.hasCycle());
}

// Changes made to the clone after it is taken must not show up in the original.
TEST(Clone, CopiesEverythingAndSharesNothing) {
    TemporalCore core;
    core.addEvent(makeEvent("a", 0, 1, 1));
    core.refuteBranch("r");
    TemporalCore copy = core.clone();
    copy.addEvent(makeEvent("b", 0, 1, 2));
    copy.pruneBranch("r");
    EXPECT_EQ(core.getAllEvents().size(), 1u);
    EXPECT_TRUE(core.isRefuted("r"));
    // "b" gets number 2 because "a" holds 1, and "r" was interned as a branch, not as an event.
    EXPECT_EQ(copy.lookupEventId("b"), 2u);  // numbering continues from the same counters
    EXPECT_FALSE(core.lookupEventId("b"));
}

}  // namespace
}  // namespace orvelin

namespace orvelin {
namespace {

// The candidate search of findRelated must return exactly what a scan of every version
// would, with the candidate bounds by valid_from applied literally; reversed and
// single-instant intervals included.
TEST(FindRelated, AgreesWithAScanOfEveryVersion) {
    // A fixed-seed 64-bit linear congruential generator; its high bits (seed >> 33) modulo the
    // range make the same 400 events on every run.
    TemporalCore core;
    std::vector<TemporalEvent> all;
    std::uint64_t seed = 12345;
    auto next = [&seed](int range) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::int64_t>((seed >> 33) % static_cast<std::uint64_t>(range));
    };
    for (int i = 0; i < 400; ++i) {
        // Ids come from 150 names, so many have several versions; valid_from and valid_to are
        // drawn independently from 0 to 11, so reversed and single-instant intervals occur; about
        // one event in four goes to branch p.
        auto e = makeEvent("e" + std::to_string(next(150)), next(12), next(12), next(5), {}, next(4) ? "main" : "p");
        core.addEvent(e);
        all.push_back(e);
    }
    // Refuting p hides its records from the results, so the expected set skips them.
    core.refuteBranch("p");
    for (int s = 0; s < 150; ++s) {
        const std::string id = "e" + std::to_string(s);
        // The source is the newest version on any branch; among equal recording times the
        // first appended.
        const TemporalEvent* newest = nullptr;
        for (const auto& e : all) {
            if (e.id == id && (newest == nullptr || e.recorded_at > newest->recorded_at)) newest = &e;
        }
        if (newest == nullptr) continue;
        // All thirteen relation values, 0 to 12, are checked for each source.
        for (int r = 0; r <= 12; ++r) {
            const auto relation = static_cast<AllenRelation>(r);
            std::multiset<std::string> expected;
            for (const auto& c : all) {
                // The source's own versions are never candidates, whatever their branch.
                if (c.id == id || c.branch_id == "p") continue;
                // Relations 11 and 12 consider only candidates starting at or before the source's
                // start, 0 and 1 only those starting at or after its end, and every other relation
                // only those overlapping the source's closed interval.
                const bool in_range = r == 11 || r == 12 ? c.valid_from <= newest->valid_from
                                      : r == 0 || r == 1
                                          ? c.valid_from >= newest->valid_to
                                          : c.valid_from <= newest->valid_to && c.valid_to >= newest->valid_from;
                if (in_range &&
                    classifyAllen(newest->valid_from, newest->valid_to, c.valid_from, c.valid_to) == relation) {
                    // A multiset, because one id can match through several of its versions.
                    expected.insert(c.id);
                }
            }
            const auto found = core.findRelated(id, relation);
            EXPECT_EQ(std::multiset<std::string>(found.begin(), found.end()), expected) << id << " relation " << r;
        }
    }
}

}  // namespace
}  // namespace orvelin

namespace orvelin {
namespace {

// Appends enter the time index as they come; a prune renumbers positions, so the index
// after it must describe the new positions only.
TEST(Indices, TimeIndexStaysExactAcrossAppendsAndPrunes) {
    TemporalCore core;
    // Checks that the index holds one entry per record, that each entry's times match the record
    // at its position, that no position appears twice, and that valid_from never decreases.
    auto expectSortedAndComplete = [&core] {
        const auto index = TemporalCoreTestAccess{core}.timeIndexFor(std::nullopt);
        ASSERT_EQ(index->size(), TemporalCoreTestAccess{core}.recordCount());
        std::vector<char> seen(index->size(), 0);
        for (std::size_t i = 0; i < index->size(); ++i) {
            const auto& entry = (*index)[i];
            const auto& record = TemporalCoreTestAccess{core}.record(entry.position);
            EXPECT_EQ(entry.valid_from, record.valid_from);
            EXPECT_EQ(entry.valid_to, record.valid_to);
            EXPECT_FALSE(seen[entry.position]);
            seen[entry.position] = 1;
            if (i > 0) {
                EXPECT_LE((*index)[i - 1].valid_from, entry.valid_from);
            }
        }
    };
    // valid_from falls from 100 to 51, so each append belongs at the front of the index.
    for (int i = 0; i < 50; ++i) core.addEvent(makeEvent("a" + std::to_string(i), 100 - i, 200, 1));
    expectSortedAndComplete();
    // Branch-p entries at valid_from 0, 3, ..., 87 interleave with nothing yet, and the prune
    // below removes them and renumbers the later positions.
    for (int i = 0; i < 30; ++i) core.addEvent(makeEvent("b" + std::to_string(i), 3 * i, 3 * i + 1, 2, {}, "p"));
    expectSortedAndComplete();
    core.pruneBranch("p");
    for (int i = 0; i < 5; ++i) core.addEvent(makeEvent("c" + std::to_string(i), i, i, 3));
    expectSortedAndComplete();
    // Only c0 to c4, each a single instant from 0 to 4, fall in the window; every "a" event starts
    // at 51 or later and the "b" events are gone.
    EXPECT_EQ(core.queryRange(TimeWindow(timePointFromMicros(0), timePointFromMicros(4))).size(), 5u);
}

// With a recording at kLatestSupportedTime the promote time must still exceed it; the preview
// leaves the clock alone and equals what computePromoteTime returns afterwards.
TEST(Clock, PreviewOfThePromotionTimeMovesNothing) {
    TemporalCore core;
    TemporalEvent late;
    late.id = "late";
    late.recorded_at = kLatestSupportedTime;
    core.addEvent(late);
    const TimePoint before = Access{core}.lastTransactionTime();
    const TimePoint preview = Access{core}.previewPromoteTime();
    EXPECT_GT(preview, kLatestSupportedTime);
    EXPECT_EQ(Access{core}.lastTransactionTime(), before);
    EXPECT_EQ(core.computePromoteTime(), preview);
}

}  // namespace
}  // namespace orvelin

namespace orvelin {
namespace {

// Visiting reads hand out the same items, in the same order, as the list reads, and stop
// at the first false.
TEST(Visitors, SameItemsAsTheListsAndStopEarly) {
    TemporalCore core;
    for (int i = 0; i < 20; ++i) {
        // Twenty events, each valid for five microseconds from i and linked to the one before,
        // with a type and an empty data value to check that views carry both.
        auto e = makeEvent("e" + std::to_string(i), i, i + 5, i,
                           i ? std::vector<std::string>{"e" + std::to_string(i - 1)} : std::vector<std::string>{});
        e.type = "t";
        e.data = {{"a", "1"}, {"b", ""}};
        core.addEvent(e);
    }
    const TimeWindow window(timePointFromMicros(3), timePointFromMicros(12));
    std::vector<TemporalEvent> seen;
    // A visit that walks to its end returns true, and the materialized items equal queryRange's
    // list in order.
    EXPECT_TRUE(core.visitRange(window, std::nullopt, std::nullopt, [&](const EventView& e) {
        seen.push_back(e.materialize());
        return true;
    }));
    EXPECT_EQ(seen, core.queryRange(window));
    int calls = 0;
    // The visitor returns false on its third call, so the walk stops there and visitRange returns
    // false.
    EXPECT_FALSE(core.visitRange(window, std::nullopt, std::nullopt, [&](const EventView&) { return ++calls < 3; }));
    EXPECT_EQ(calls, 3);

    std::vector<std::string> ancestors;
    EXPECT_TRUE(core.visitAncestors("e19", std::nullopt, std::nullopt, [&](IdView id) {
        ancestors.emplace_back(id.name());
        // Each visited id's number resolves back to the same name.
        EXPECT_EQ(core.eventIdView(id.number), id.name());
        return true;
    }));
    EXPECT_EQ(ancestors, core.getAncestors("e19"));
    calls = 0;
    // Stops on the fifth ancestor, as visitRange stopped on the third item.
    EXPECT_FALSE(core.visitAncestors("e19", std::nullopt, std::nullopt, [&](IdView) { return ++calls < 5; }));
    EXPECT_EQ(calls, 5);

    const auto view = core.view("e7");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->materialize(), *core.get("e7"));
    EXPECT_EQ(view->data().size(), 2u);
    EXPECT_EQ(std::string(view->type()), "t");
}

// A hypothetical version is visible to the question and leaves no trace afterwards, also
// when it interned new names and the question throws.
TEST(Hypothetical, LeavesNoTraceEvenWhenTheQuestionThrows) {
    TemporalCore core;
    core.addEvent(makeEvent("a", 0, 1, 1));
    core.addEvent(makeEvent("b", 2, 3, 2, {"a"}));
    const auto before = core.getAllEvents();
    bool seen = false;
    // The hypothetical event interns new names ("new", "ghost", "what-if"); inside the question
    // its ancestors are b then a, with "ghost" left out because it has no record.
    core.withHypotheticalEvent(makeEvent("new", 4, 5, 99, {"b", "ghost"}, "what-if"), [&] {
        seen = core.getAncestors("new") == std::vector<std::string>{"b", "a"};
    });
    EXPECT_TRUE(seen);
    // The question throws; the exception reaches the caller and the store is still restored.
    EXPECT_THROW(core.withHypotheticalEvent(makeEvent("c", 4, 5, 3, {"a"}), [] { throw std::logic_error("x"); }),
                 std::logic_error);
    EXPECT_EQ(core.getAllEvents(), before);
    EXPECT_FALSE(core.lookupEventId("new"));
    EXPECT_FALSE(core.lookupEventId("ghost"));
    EXPECT_FALSE(core.lookupBranchId("what-if"));
    // The clock is back at 2, the latest real recording, although the hypothetical events were
    // recorded at 99 and 3.
    EXPECT_EQ(TemporalCoreTestAccess{core}.lastTransactionTime(), timePointFromMicros(2));
    EXPECT_EQ(TemporalCoreTestAccess{core}.checkInvariants(), "");
}

// The summary follows every change from its counters: branches with versions or a
// refutation marker, main first and the rest by name; a prune and a hypothetical question
// leave it as a recount of the records would.
TEST(Summary, FollowsAppendsRefutationsPrunesAndHypotheticals) {
    // An empty store has no time range and lists no branch, not even main.
    TemporalCore core;
    const StoreSummary empty = core.summary();
    EXPECT_EQ(empty.versions, 0u);
    EXPECT_EQ(empty.ids, 0u);
    EXPECT_FALSE(empty.valid_from);
    EXPECT_FALSE(empty.valid_to);
    EXPECT_TRUE(empty.branches.empty());

    core.addEvent(makeEvent("a", 10, 20, 1));
    core.addEvent(makeEvent("a", 5, 8, 2));
    core.addEvent(makeEvent("p", 30, 90, 3, {"a"}, "zeta"));
    core.addEvent(makeEvent("q", -4, 0, 4, {}, "alpha"));
    core.refuteBranch("never-used");
    const auto names = [](const StoreSummary& s) {
        std::vector<std::tuple<std::string, std::size_t, bool>> out;
        for (const auto& b : s.branches) out.emplace_back(b.name, b.versions, b.refuted);
        return out;
    };
    // Four versions of three ids; valid_from is the smallest start (-4, from "q") and valid_to the
    // largest end (90, from "p").
    StoreSummary s = core.summary();
    EXPECT_EQ(s.versions, 4u);
    EXPECT_EQ(s.ids, 3u);
    EXPECT_EQ(s.valid_from, timePointFromMicros(-4));
    EXPECT_EQ(s.valid_to, timePointFromMicros(90));
    using Row = std::tuple<std::string, std::size_t, bool>;
    // Main comes first, then the others by name; "never-used" is listed with no versions because
    // it is refuted.
    EXPECT_EQ(names(s),
              (std::vector<Row>{{"main", 2, false}, {"alpha", 1, false}, {"never-used", 0, true}, {"zeta", 1, false}}));

    // Inside the question the hypothetical version counts and widens the range; afterwards the
    // rows and the range are as before.
    core.withHypotheticalEvent(makeEvent("h", -100, 1000, 5, {}, "beta"), [&] {
        EXPECT_EQ(core.summary().versions, 5u);
        EXPECT_EQ(core.summary().valid_to, timePointFromMicros(1000));
    });
    EXPECT_EQ(names(core.summary()), names(s));
    EXPECT_EQ(core.summary().valid_from, timePointFromMicros(-4));

    core.pruneBranch("zeta");
    core.pruneBranch("alpha");
    s = core.summary();
    // Only main's two versions of "a" remain: valid_from is min(10, 5) = 5 and valid_to is max(20,
    // 8) = 20.
    EXPECT_EQ(s.versions, 2u);
    EXPECT_EQ(s.ids, 1u);
    EXPECT_EQ(s.valid_from, timePointFromMicros(5));
    EXPECT_EQ(s.valid_to, timePointFromMicros(20));
    EXPECT_EQ(names(s), (std::vector<Row>{{"main", 2, false}, {"never-used", 0, true}}));
    EXPECT_EQ(TemporalCoreTestAccess{core}.checkInvariants(), "");

    // Main holds nothing here, so only branches a and b are listed, in name order.
    TemporalCore projections_only;
    projections_only.addEvent(makeEvent("x", 0, 1, 1, {}, "b"));
    projections_only.addEvent(makeEvent("y", 0, 1, 1, {}, "a"));
    EXPECT_EQ(names(projections_only.summary()), (std::vector<Row>{{"a", 1, false}, {"b", 1, false}}));
}

}  // namespace
}  // namespace orvelin
