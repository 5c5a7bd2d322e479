// The store's parts on their own, with the invariants that only C++ can see: the interval
// index against a sorted list, visibility's counts and refutations, and the journal
// recorder's pause for applied changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orvelin/core/detail/event_storage.hpp"
#include "orvelin/core/detail/interval_index.hpp"
#include "orvelin/core/detail/journal_recorder.hpp"
#include "orvelin/core/detail/visibility.hpp"

namespace orvelin::detail {
namespace {

// Enough out-of-order intervals to merge every delta many times over; each scan must list
// exactly what a sorted list filtered by the same bounds lists.
TEST(IntervalIndex, ScansLikeASortedListAcrossMergesAndErasures) {
    IntervalIndex index;
    std::vector<IntervalIndex::Entry> all;
    std::uint64_t seed = 99;
    auto next = [&seed](std::int64_t range) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::int64_t>((seed >> 33) % static_cast<std::uint64_t>(range));
    };
    for (std::uint32_t p = 0; p < 20000; ++p) {
        const std::int64_t from = next(100000);
        const std::int64_t length = next(4) == 0 ? next(1 << 20) : next(50) - 5;  // some reversed
        all.push_back({timePointFromMicros(from), timePointFromMicros(from + length), p});
        index.insert(all.back().from, all.back().to, p);
    }
    for (std::uint32_t p = 0; p < 20000; p += 7) index.erase(all[p].from, all[p].to, p);
    std::erase_if(all, [](const auto& e) { return e.position % 7 == 0; });
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return a.from != b.from ? a.from < b.from : a.position < b.position;
    });
    ASSERT_EQ(index.entries(), all);
    for (int q = 0; q < 200; ++q) {
        const auto start = timePointFromMicros(next(110000) - 5000);
        const auto end = timePointFromMicros(next(110000) - 5000);
        std::vector<std::uint32_t> expected;
        for (const auto& e : all) {
            if (e.from <= end && e.to >= start) expected.push_back(e.position);
        }
        std::vector<std::uint32_t> found;
        index.scan(timePointFromMicros(std::numeric_limits<std::int64_t>::min()), end, start,
                   [&found](TimePoint, TimePoint, std::uint32_t p) {
                       found.push_back(p);
                       return true;
                   });
        ASSERT_EQ(found, expected) << "window " << toMicros(start) << ".." << toMicros(end);
    }
}

// The range texts are rendered from the instants; a few more instants check the renderer.
TEST(UtcText, RendersDaysAndMicrosecondsOfAnyInstantInTheFourDigitYears) {
    EXPECT_EQ(kSupportedTimeRangeText, "1677-09-21T00:12:43.145225Z to 2262-04-11T23:47:16.854775Z");
    EXPECT_EQ(kSupportedDateRangeText, "1677-09-21 to 2262-04-11");
    struct Case {
        std::int64_t first, last;
        std::string_view micro, day;
    };
    constexpr Case cases[] = {
        {0, -1, "1970-01-01T00:00:00.000000Z to 1969-12-31T23:59:59.999999Z", "1970-01-01 to 1969-12-31"},
        {951'782'400'000'000, 253'402'300'799'999'999,  // a leap day; the last microsecond of 9999
         "2000-02-29T00:00:00.000000Z to 9999-12-31T23:59:59.999999Z", "2000-02-29 to 9999-12-31"},
        {-62'167'219'200'000'000, -1'000'001, "0000-01-01T00:00:00.000000Z to 1969-12-31T23:59:58.999999Z",
         "0000-01-01 to 1969-12-31"},
    };
    for (const Case& c : cases) {
        const TimePoint first = timePointFromMicros(c.first), last = timePointFromMicros(c.last);
        EXPECT_EQ(utcRangeText<UtcPrecision::Microsecond>(first, last).view(), c.micro);
        EXPECT_EQ(utcRangeText<UtcPrecision::Day>(first, last).view(), c.day);
    }
}

// Records by (id, branch) only, recorded at their position; enough for visibility.
RecordColumns recordsOf(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& id_branch) {
    RecordColumns records;
    for (const auto& [id, branch] : id_branch) {
        RecordColumns::Fixed fixed;
        fixed.id = id;
        fixed.branch = branch;
        fixed.recorded_at = timePointFromMicros(static_cast<std::int64_t>(records.size()));
        records.push(fixed, {}, {});
    }
    return records;
}

Visibility countedOver(const RecordColumns& records, std::uint32_t id_limit) {
    Visibility visibility;
    for (std::size_t p = 0; p < records.size(); ++p) visibility.count(records.id[p], records.branch[p], id_limit);
    return visibility;
}

// Refuting and clearing move the counts of exactly the branch's ids; each change reports
// itself once, and main cannot be refuted.
TEST(Visibility, RefutationsKeepTheCountsInStep) {
    // id 1 on main and on branch 1; id 2 only on branch 1; id 3 only on branch 2.
    const RecordColumns records = recordsOf({{1, 0}, {1, 1}, {2, 1}, {3, 2}});
    Visibility visibility = countedOver(records, 4);
    ASSERT_EQ(visibility.check(records, 4), "");

    EXPECT_TRUE(visibility.refute(1, timePointFromMicros(10), records));
    EXPECT_FALSE(visibility.refute(1, timePointFromMicros(20), records));
    EXPECT_FALSE(visibility.refute(0, timePointFromMicros(20), records));
    EXPECT_EQ(visibility.check(records, 4), "");
    EXPECT_TRUE(visibility.visibleByDefault(1));  // still on main
    EXPECT_FALSE(visibility.visibleByDefault(2));
    EXPECT_TRUE(visibility.visibleByDefault(3));
    EXPECT_EQ(visibility.refutedBranches(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(visibility.changes(1).size(), 1u);  // the first time stays

    EXPECT_TRUE(visibility.clearRefutation(1, records));
    EXPECT_FALSE(visibility.clearRefutation(1, records));
    EXPECT_EQ(visibility.check(records, 4), "");
    EXPECT_TRUE(visibility.visibleByDefault(2));
    EXPECT_TRUE(visibility.refutedBranches().empty());
}

// A lifecycle answers for any time: the status of its last change at or before it. A change
// dated before the last one takes effect with it, so the lifecycle runs forward.
TEST(Visibility, StatusAsOfATimeFollowsTheLifecycle) {
    const RecordColumns records = recordsOf({{1, 1}, {2, 2}});
    Visibility visibility = countedOver(records, 3);
    const auto t = [](std::int64_t micros) { return timePointFromMicros(micros); };
    visibility.refute(1, t(10), records);
    visibility.promote(1, t(20), records);
    visibility.promote(2, t(30), records);
    visibility.refute(2, t(5), records);  // earlier than its promotion: takes effect at 30
    EXPECT_EQ(visibility.check(records, 3), "");

    const std::vector<std::pair<std::int64_t, BranchStatus>> branch_1{{9, BranchStatus::Open},
                                                                      {10, BranchStatus::Refuted},
                                                                      {19, BranchStatus::Refuted},
                                                                      {20, BranchStatus::Promoted}};
    for (const auto& [at, status] : branch_1) EXPECT_EQ(visibility.statusAt(1, t(at)), status) << at;
    EXPECT_EQ(visibility.statusAt(2, t(29)), BranchStatus::Open);
    EXPECT_EQ(visibility.statusAt(2, t(30)), BranchStatus::Refuted);
    EXPECT_EQ(visibility.statusAt(3, t(30)), BranchStatus::Open);  // never changed

    // The rule with an as-of time follows the lifecycle; without one, the status now.
    EXPECT_FALSE(visibility.admits(t(0), 1, t(19), std::nullopt));
    EXPECT_TRUE(visibility.admits(t(0), 1, t(9), std::nullopt));
    EXPECT_FALSE(visibility.admits(t(0), 1, std::nullopt, std::nullopt));
    EXPECT_TRUE(visibility.admits(t(0), 1, std::nullopt, 1u));  // named: whatever its status
    EXPECT_FALSE(visibility.visibleByDefault(1));
    EXPECT_FALSE(visibility.visibleByDefault(2));
}

// A version appended to a promoted branch opens it again and counts its versions once more;
// taking that back restores the lifecycle and the counts exactly.
TEST(Visibility, ReopeningAPromotedBranchCanBeTakenBack) {
    RecordColumns records = recordsOf({{1, 1}, {2, 1}});
    Visibility visibility = countedOver(records, 3);
    visibility.promote(1, timePointFromMicros(10), records);
    EXPECT_EQ(visibility.check(records, 3), "");

    records = recordsOf({{1, 1}, {2, 1}, {2, 1}});
    ASSERT_TRUE(visibility.reopen(1, timePointFromMicros(4), records, 2));
    EXPECT_EQ(visibility.changes(1).back().at, timePointFromMicros(10));  // not before the promotion
    ASSERT_TRUE(visibility.count(2, 1, 3));
    EXPECT_EQ(visibility.check(records, 3), "");
    EXPECT_FALSE(visibility.reopen(1, timePointFromMicros(11), records, 2));  // open already

    visibility.uncount(2);
    visibility.undoReopen(1, records, 2);
    records = recordsOf({{1, 1}, {2, 1}});
    EXPECT_EQ(visibility.check(records, 3), "");
    EXPECT_EQ(visibility.status(1), BranchStatus::Promoted);
    EXPECT_EQ(visibility.changes(1).size(), 1u);
}

// An append on a refuted branch is not counted, and taking back a counted one restores the
// counts; a prune forgets the pruned branch's lifecycle and counts what is left.
TEST(Visibility, AppendsTakenBackAndPrunesLeaveExactCounts) {
    RecordColumns records = recordsOf({{1, 0}, {2, 1}});
    Visibility visibility = countedOver(records, 3);
    visibility.refute(1, timePointFromMicros(1), records);
    visibility.refute(2, timePointFromMicros(1), records);

    records = recordsOf({{1, 0}, {2, 1}, {2, 1}});
    EXPECT_FALSE(visibility.count(2, 1, 3));  // on a refuted branch: the default read skips it
    EXPECT_EQ(visibility.check(records, 3), "");

    const std::size_t ids = visibility.countedIds();
    records = recordsOf({{1, 0}, {2, 1}, {2, 1}, {4, 0}});
    ASSERT_TRUE(visibility.count(4, 0, 5));
    EXPECT_EQ(visibility.check(records, 5), "");
    visibility.uncount(4);
    visibility.truncate(ids);
    records = recordsOf({{1, 0}, {2, 1}, {2, 1}});
    EXPECT_EQ(visibility.check(records, 3), "");
    EXPECT_EQ(visibility.countedIds(), ids);

    records = recordsOf({{1, 0}});  // branch 1 pruned
    visibility.afterPrune(1, records);
    EXPECT_EQ(visibility.check(records, 3), "");
    EXPECT_FALSE(visibility.refuted(1));
    EXPECT_TRUE(visibility.changes(1).empty());
    EXPECT_TRUE(visibility.refuted(2));  // other refutations stay
    EXPECT_FALSE(visibility.visibleByDefault(2));
}

// The recorder with `count` records stored, of which the first `recorded` are recorded.
struct RecorderAt {
    EventStorage storage;
    JournalRecorder recorder;

    RecorderAt(std::size_t count, std::size_t recorded) {
        append("e", count);
        recorder.start(recorded);
    }
    void append(const std::string& prefix, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            RecordColumns::Fixed fixed;
            fixed.id = storage.event_ids.intern(prefix + std::to_string(i));
            storage.records.push(fixed, {}, {});
        }
    }
};

// Pending appends become one entry ahead of a marker, in position order.
TEST(JournalRecorder, PendingAppendsPrecedeTheMarker) {
    RecorderAt at(3, 1);
    EXPECT_TRUE(at.recorder.hasChanges(at.storage.records.size()));
    at.recorder.marker(at.storage, JournalEntry::Kind::Refute, "p");
    const auto entries = at.recorder.take(at.storage);
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_EQ(entries[0].events.size(), 2u);
    EXPECT_EQ(entries[0].events[0].id, "e1");
    EXPECT_EQ(entries[0].events[1].id, "e2");
    EXPECT_EQ(entries[1], (JournalEntry{JournalEntry::Kind::Refute, "p", {}}));
    EXPECT_TRUE(at.recorder.running());
    EXPECT_FALSE(at.recorder.hasChanges(at.storage.records.size()));
}

// While applying, nothing is recorded; afterwards, however the applying ended, recording is
// as it was and everything stored counts as recorded. With own changes waiting, applying is
// refused before anything is paused.
TEST(JournalRecorder, ApplyingPausesAndRestoresEvenWhenItThrows) {
    for (const bool throws : {false, true}) {
        RecorderAt at(2, 2);
        try {
            const JournalRecorder::Applying applying(at.recorder, at.storage.records);
            EXPECT_FALSE(at.recorder.running());
            at.append("late", 3);
            if (throws) throw std::runtime_error("applied change failed");
        } catch (const std::runtime_error&) {
            EXPECT_TRUE(throws);
        }
        EXPECT_TRUE(at.recorder.running()) << "throws=" << throws;
        EXPECT_FALSE(at.recorder.hasChanges(at.storage.records.size())) << "throws=" << throws;
    }

    RecorderAt waiting(2, 1);
    EXPECT_THROW(JournalRecorder::Applying(waiting.recorder, waiting.storage.records), std::logic_error);
    EXPECT_TRUE(waiting.recorder.running());
    EXPECT_EQ(waiting.recorder.take(waiting.storage).at(0).events.size(), 1u);

    RecorderAt stopped(1, 1);
    stopped.recorder.stop();
    { const JournalRecorder::Applying applying(stopped.recorder, stopped.storage.records); }
    EXPECT_FALSE(stopped.recorder.running());  // a stopped journal stays stopped
}

}  // namespace
}  // namespace orvelin::detail
