// Read access to TemporalCore's internals for the C++ tests.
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

    // Positions of the versions of `id`, newest first (the order reads walk them in).
    std::vector<std::size_t> versionsNewestFirst(const std::string& id) const {
        const auto number = core.lookupEventId(id);
        if (!number) return {};
        auto it = core.versions_by_id.find(*number);
        if (it == core.versions_by_id.end()) return {};
        return {it->second.rbegin(), it->second.rend()};
    }
    const TemporalCore::StoredEvent& record(std::size_t position) const { return core.events[position]; }
    std::size_t recordCount() const { return core.events.size(); }
    bool causalDirty() const { return core.causal_dirty; }
    bool timeDirty() const { return core.time_dirty; }
    bool branchTimeDirty() const { return core.branch_time_dirty; }
    TimePoint lastTransactionTime() const { return core.last_transaction_time; }
    std::uint32_t nextEventId() const { return core.next_event_id; }
    std::uint32_t nextBranchId() const { return core.next_branch_id; }
    const auto& causesIndex() const { return core.causes_index; }
    const auto& effectsIndex() const { return core.effects_index; }
    const auto& branchTimeIndices() const { return core.branch_time_indices; }

    // The store's invariants between calls; returns what is broken first, or "" when all hold.
    // Fresh indices must say exactly what a rebuild would; stale ones are not looked at.
    std::string checkInvariants() const {
        if (auto broken = checkInterning(); !broken.empty()) return broken;
        if (auto broken = checkRecords(); !broken.empty()) return broken;
        if (auto broken = checkVersionLists(); !broken.empty()) return broken;
        if (!core.time_dirty) {
            if (auto broken = checkTimeIndex(core.time_index, std::nullopt, "time_index"); !broken.empty()) return broken;
        }
        if (!core.branch_time_dirty) {
            if (auto broken = checkBranchTimeIndices(); !broken.empty()) return broken;
        }
        if (!core.causal_dirty) return checkCausalIndices();
        return {};
    }

private:
    static std::string at(std::size_t position) { return " (position " + std::to_string(position) + ")"; }

    // Both interning tables are exact inverses, numbers below the next one handed out, "main" is 0.
    template <typename Ids, typename Names>
    static std::string checkTable(const Ids& ids, const Names& names, std::uint32_t first, std::uint32_t next,
                                  const char* what) {
        if (ids.size() != names.size()) return std::string(what) + ": name and number maps differ in size";
        for (const auto& [name, number] : ids) {
            if (number < first || number >= next) return std::string(what) + ": number out of range for " + name;
            auto it = names.find(number);
            if (it == names.end() || it->second != name) return std::string(what) + ": maps not inverse at " + name;
        }
        return {};
    }

    std::string checkInterning() const {
        if (auto broken = checkTable(core.event_ids, core.event_names, 1, core.next_event_id, "event ids");
            !broken.empty()) {
            return broken;
        }
        if (auto broken = checkTable(core.branch_ids, core.branch_names, 0, core.next_branch_id, "branch ids");
            !broken.empty()) {
            return broken;
        }
        auto main = core.branch_ids.find("main");
        if (main == core.branch_ids.end() || main->second != 0) return "branch ids: main is not branch 0";
        for (const std::uint32_t branch : core.refuted_branches) {
            if (branch == 0) return "refuted_branches holds main";
            if (!core.branch_names.count(branch)) return "refuted_branches holds an unknown branch";
        }
        return {};
    }

    // Every interned number a record holds is known; the clock is not behind any record.
    std::string checkRecords() const {
        for (std::size_t p = 0; p < core.events.size(); ++p) {
            const auto& record = core.events[p];
            if (!core.event_names.count(record.id)) return "record with an unknown id" + at(p);
            if (!core.branch_names.count(record.branch_id)) return "record on an unknown branch" + at(p);
            for (const std::uint32_t link : record.causal_links) {
                if (!core.event_names.count(link)) return "record with an unknown link" + at(p);
            }
            if (record.recorded_at > core.last_transaction_time) return "clock behind a recorded_at" + at(p);
        }
        return {};
    }

    // Each position once, under its record's id; oldest recorded_at first, equals in reverse
    // append order (the first appended nearest the back).
    std::string checkVersionLists() const {
        std::vector<char> seen(core.events.size(), 0);
        std::size_t listed = 0;
        for (const auto& [id, positions] : core.versions_by_id) {
            if (positions.empty()) return "empty version list for id " + std::to_string(id);
            for (std::size_t i = 0; i < positions.size(); ++i) {
                const std::size_t p = positions[i];
                if (p >= core.events.size()) return "version list names a missing record" + at(p);
                if (seen[p]) return "position listed twice" + at(p);
                seen[p] = 1;
                if (core.events[p].id != id) return "position listed under another id" + at(p);
                if (i == 0) continue;
                const std::size_t q = positions[i - 1];
                const auto before = core.events[q].recorded_at;
                const auto here = core.events[p].recorded_at;
                if (before > here || (before == here && q < p)) return "version list out of order" + at(p);
            }
            listed += positions.size();
        }
        if (listed != core.events.size()) return "a record is missing from versions_by_id";
        return {};
    }

    // A fresh time index holds each position of its branch (or of all) once, sorted by valid_from.
    std::string checkTimeIndex(const TemporalCore::TimeIndex& index, std::optional<std::uint32_t> branch,
                               const std::string& what) const {
        std::vector<char> seen(core.events.size(), 0);
        for (std::size_t i = 0; i < index.size(); ++i) {
            const auto& [from, p, to] = index[i];
            if (p >= core.events.size() || seen[p]) return what + ": bad or repeated position" + at(p);
            seen[p] = 1;
            if (core.events[p].valid_from != from) return what + ": valid_from differs from the record" + at(p);
            if (core.events[p].valid_to != to) return what + ": valid_to differs from the record" + at(p);
            if (branch && core.events[p].branch_id != *branch) return what + ": record of another branch" + at(p);
            if (i > 0 && index[i - 1].valid_from > from) return what + ": not sorted by valid_from" + at(p);
        }
        const auto expected = branch ? static_cast<std::size_t>(std::count_if(
                                           core.events.begin(), core.events.end(),
                                           [&](const auto& record) { return record.branch_id == *branch; }))
                                     : core.events.size();
        if (index.size() != expected) return what + ": records missing";
        return {};
    }

    std::string checkBranchTimeIndices() const {
        std::size_t indexed = 0;
        for (const auto& [branch, index] : core.branch_time_indices) {
            if (auto broken = checkTimeIndex(index, branch, "branch time index " + std::to_string(branch));
                !broken.empty()) {
                return broken;
            }
            indexed += index.size();
        }
        if (indexed != core.events.size()) return "branch time indices: records missing";
        return {};
    }

    // A fresh causal index has an entry per stored id, listing each stored link of its
    // versions once; the effects index is its exact transpose.
    std::string checkCausalIndices() const {
        std::unordered_map<std::uint32_t, std::unordered_set<std::uint32_t>> links;
        for (const auto& [id, positions] : core.versions_by_id) links[id];
        for (const auto& record : core.events) {
            for (const std::uint32_t link : record.causal_links) {
                if (core.versions_by_id.count(link)) links[record.id].insert(link);
            }
        }
        if (core.causes_index.size() != links.size()) return "causes_index: wrong set of ids";
        std::size_t edges = 0;
        for (const auto& [id, causes] : core.causes_index) {
            auto expected = links.find(id);
            if (expected == links.end()) return "causes_index: entry for an id without versions";
            const std::unordered_set<std::uint32_t> listed(causes.begin(), causes.end());
            if (listed.size() != causes.size()) return "causes_index: repeated cause";
            if (listed != expected->second) return "causes_index: wrong causes for id " + std::to_string(id);
            for (const std::uint32_t cause : causes) {
                auto effects = core.effects_index.find(cause);
                if (effects == core.effects_index.end() ||
                    std::count(effects->second.begin(), effects->second.end(), id) != 1) {
                    return "effects_index: not the transpose of causes_index";
                }
            }
            edges += causes.size();
        }
        std::size_t reverse_edges = 0;
        for (const auto& [id, effects] : core.effects_index) reverse_edges += effects.size();
        if (reverse_edges != edges) return "effects_index: extra entries";
        return {};
    }

public:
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
