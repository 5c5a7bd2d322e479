// Read access to TemporalCore's internals for the C++ tests, and the checker that compares
// every incrementally kept part with a rebuild from scratch.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvelin/core/temporal_core.hpp"

namespace orvelin {

struct TemporalCoreTestAccess {
    const TemporalCore& core;

    // One version in compact form: ids, links and the branch as interned numbers.
    struct Record {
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
    // One entry of a time index as a window scan meets it.
    struct TimeIndexEntry {
        TimePoint valid_from{};
        std::size_t position = 0;
        TimePoint valid_to{};
    };
    using TimeIndex = std::vector<TimeIndexEntry>;

    // Positions of the versions of `id`, newest first (the order reads walk them in).
    std::vector<std::size_t> versionsNewestFirst(const std::string& id) const {
        const auto number = core.lookupEventId(id);
        if (!number) return {};
        std::vector<std::size_t> positions;
        for (auto p = core.versions.newest(*number); p != detail::VersionChains::kNone; p = core.versions.older(p)) {
            positions.push_back(p);
        }
        return positions;
    }
    // Record p in compact form.
    Record record(std::size_t position) const {
        const auto& r = core.storage.records;
        Record stored;
        stored.id = r.id[position];
        stored.valid_from = r.valid_from[position];
        stored.valid_to = r.valid_to[position];
        stored.recorded_at = r.recorded_at[position];
        stored.type = std::string(core.storage.types.name(r.type[position]));
        for (auto cursor = r.dataOf(position); cursor.more();) {
            const auto entry = cursor.next();
            stored.data.emplace_back(std::string(core.storage.keys.name(entry.key)), std::string(entry.value));
        }
        const auto links = r.linksOf(position);
        stored.causal_links.assign(links.begin(), links.end());
        stored.branch_id = r.branch[position];
        stored.confidence = r.confidence[position];
        return stored;
    }
    std::size_t recordCount() const { return core.storage.records.size(); }
    bool causalDirty() const { return core.causal_dirty; }
    bool timeDirty() const { return core.time_dirty; }
    bool branchTimeDirty() const { return core.branch_time_dirty; }
    TimePoint lastTransactionTime() const { return core.last_transaction_time; }
    std::uint32_t nextEventId() const { return core.storage.event_ids.next(); }
    std::uint32_t nextBranchId() const { return core.storage.branch_ids.next(); }
    // Direct causes and effects of an id as the causal index holds them.
    std::vector<std::uint32_t> causesOf(std::uint32_t id) const {
        const auto list = core.causal_index.causes(id);
        return {list.begin(), list.end()};
    }
    std::vector<std::uint32_t> effectsOf(std::uint32_t id) const {
        const auto list = core.causal_index.effects(id);
        return {list.begin(), list.end()};
    }
    // True when the branch has a non-empty time index of its own.
    bool hasBranchTimeIndex(std::uint32_t branch) const {
        return branch < core.branch_time_indices.size() && !core.branch_time_indices[branch].empty();
    }
    // A flat copy of the time index a window over `branch` scans (the global one without a
    // branch), in scan order; nothing when the branch holds no records.
    std::optional<TimeIndex> timeIndexFor(const std::optional<std::uint32_t>& branch) const {
        const detail::IntervalIndex* index = core.indexFor(branch);
        if (index == nullptr) return std::nullopt;
        TimeIndex flat;
        flat.reserve(index->size());
        for (const auto& entry : index->entries()) flat.push_back({entry.from, entry.position, entry.to});
        return flat;
    }
    // The time a promotion would record now; moves no clock.
    TimePoint previewPromoteTime() const { return core.previewPromoteTime(); }

    // The store's invariants between calls; returns what is broken first, or "" when all
    // hold. Every part that is fresh must equal a rebuild of it from the records.
    std::string checkInvariants() const {
        for (const auto* table :
             {&core.storage.event_ids, &core.storage.branch_ids, &core.storage.types, &core.storage.keys}) {
            if (auto broken = table->check(); !broken.empty()) return broken;
        }
        if (core.storage.branch_ids.name(0) != "main") return "branch ids: main is not branch 0";
        if (auto broken = checkRecords(); !broken.empty()) return broken;
        if (auto broken = checkVersions(); !broken.empty()) return broken;
        if (auto broken = checkVisibility(); !broken.empty()) return broken;
        if (auto broken = checkTally(); !broken.empty()) return broken;
        if (auto broken = checkTextIndex(); !broken.empty()) return broken;
        if (!core.time_dirty) {
            if (auto broken = checkTimeIndex(core.time_index, std::nullopt, "time index"); !broken.empty())
                return broken;
        }
        if (!core.branch_time_dirty) {
            for (std::uint32_t b = 0; b < core.storage.branch_ids.next(); ++b) {
                const detail::IntervalIndex empty;
                const auto& index = b < core.branch_time_indices.size() ? core.branch_time_indices[b] : empty;
                if (auto broken = checkTimeIndex(index, b, "branch time index " + std::to_string(b)); !broken.empty()) {
                    return broken;
                }
            }
        }
        if (!core.causal_dirty) {
            return core.causal_index.check(core.storage.records, core.versions, core.storage.event_ids.next());
        }
        return {};
    }

private:
    static std::string at(std::size_t position) { return " (position " + std::to_string(position) + ")"; }

    // Every interned number a record holds is known; the clock is not behind any record.
    std::string checkRecords() const {
        const auto& r = core.storage.records;
        TimePoint latest = timePointFromMicros(std::numeric_limits<std::int64_t>::min());
        for (std::size_t p = 0; p < r.size(); ++p) {
            if (!core.storage.event_ids.contains(r.id[p])) return "record with an unknown id" + at(p);
            if (!core.storage.branch_ids.contains(r.branch[p])) return "record on an unknown branch" + at(p);
            for (const std::uint32_t link : r.linksOf(p)) {
                if (!core.storage.event_ids.contains(link)) return "record with an unknown link" + at(p);
            }
            if (r.recorded_at[p] > core.last_transaction_time) return "clock behind a recorded_at" + at(p);
            latest = std::max(latest, r.recorded_at[p]);
        }
        if (r.size() > 0 && latest != core.latest_recorded_at) return "latest recorded_at is not the largest";
        return {};
    }

    // The chains equal the ones threaded anew in position order.
    std::string checkVersions() const {
        const auto& r = core.storage.records;
        detail::VersionChains fresh;
        for (std::size_t p = 0; p < r.size(); ++p) {
            fresh.insert(r.id[p], static_cast<std::uint32_t>(p), r.recorded_at[p],
                         [&r](std::uint32_t q) { return r.recorded_at[q]; });
        }
        if (!core.versions.sameAs(fresh, core.storage.event_ids.next(), r.size())) {
            return "version chains differ from a rebuild";
        }
        return {};
    }

    // Only known branches have lifecycles; the statuses follow them; visible counts match a
    // count of the records.
    std::string checkVisibility() const {
        for (const std::uint32_t b : core.visibility.changedBranches()) {
            if (!core.storage.branch_ids.contains(b)) return "visibility: an unknown branch has a lifecycle";
        }
        return core.visibility.check(core.storage.records, core.storage.event_ids.next());
    }

    // The summary's counters equal a count of the records.
    std::string checkTextIndex() const {
        detail::TextIndex fresh(core.text_index.stemming());
        fresh.rebuild(core.storage);
        return core.text_index.sameAs(fresh) ? "" : "text index differs from a rebuild";
    }
    std::string checkTally() const {
        const auto& r = core.storage.records;
        const auto& tally = core.tally;
        std::vector<std::size_t> per_branch(core.storage.branch_ids.next(), 0);
        std::unordered_set<std::uint32_t> ids;
        std::optional<TimePoint> earliest;
        std::optional<TimePoint> latest;
        for (std::size_t p = 0; p < r.size(); ++p) {
            ++per_branch[r.branch[p]];
            ids.insert(r.id[p]);
            earliest = earliest ? std::min(*earliest, r.valid_from[p]) : r.valid_from[p];
            latest = latest ? std::max(*latest, r.valid_to[p]) : r.valid_to[p];
        }
        if (tally.versions() != r.size()) return "tally: version count wrong";
        if (tally.ids() != ids.size()) return "tally: id count wrong";
        if (tally.earliestFrom() != earliest) return "tally: earliest valid_from wrong";
        if (tally.latestTo() != latest) return "tally: latest valid_to wrong";
        for (std::uint32_t b = 0; b < per_branch.size(); ++b) {
            if (tally.versionsOn(b) != per_branch[b]) {
                return "tally: version count of branch " + std::to_string(b) + " wrong";
            }
        }
        return {};
    }

    // A fresh time index holds exactly the entries a rebuild would, in (valid_from, position) order.
    std::string checkTimeIndex(const detail::IntervalIndex& index, std::optional<std::uint32_t> branch,
                               const std::string& what) const {
        const auto& r = core.storage.records;
        std::vector<detail::IntervalIndex::Entry> expected;
        for (std::size_t p = 0; p < r.size(); ++p) {
            if (branch && r.branch[p] != *branch) continue;
            expected.push_back({r.valid_from[p], r.valid_to[p], static_cast<std::uint32_t>(p)});
        }
        std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
            return a.from != b.from ? a.from < b.from : a.position < b.position;
        });
        if (index.entries() != expected) return what + ": entries differ from a rebuild";
        if (index.size() != expected.size()) return what + ": size is wrong";
        return {};
    }
};

// Shorthands for events on a microsecond scale.
inline TemporalEvent makeEvent(std::string id, std::int64_t from, std::int64_t to, std::int64_t recorded,
                               std::vector<std::string> links = {}, std::string branch = "main") {
    TemporalEvent e;
    e.id = std::move(id);
    e.valid_from = timePointFromMicros(from);
    e.valid_to = timePointFromMicros(to);
    e.recorded_at = timePointFromMicros(recorded);
    e.causal_links = std::move(links);
    e.branch_id = std::move(branch);
    return e;
}

}  // namespace orvelin
