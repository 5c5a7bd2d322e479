// Erasure: versions removed for good, from the columns, every index and the name tables.
//
// Positions are renumbered densely in their old order, as a prune does. The interning
// tables are rebuilt from the versions that stay, in the order a replay of them would
// intern names (the own id, the type, the metadata keys, then the links), so that an id,
// type or key that nothing names any more is gone from memory too, and the store equals
// one replayed from its rows after the erasure. Branch names stay: a branch's name is not
// the content of its versions, and pruned branches keep theirs as well.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvelin/core/temporal_core.hpp"

namespace orvelin {

namespace {

// New numbers handed out in the order of first sight, as interning would hand them out.
class Renumbering {
public:
    explicit Renumbering(std::uint32_t first, std::uint32_t limit)
        : next_(first), new_number_(limit - first, detail::NameTable::kGone), first_(first) {}

    std::uint32_t operator()(std::uint32_t old) {
        std::uint32_t& number = new_number_[old - first_];
        if (number == detail::NameTable::kGone) number = next_++;
        return number;
    }
    // By old number minus the first, as NameTable::renumber takes it.
    const std::vector<std::uint32_t>& newNumbers() const noexcept { return new_number_; }

private:
    std::uint32_t next_;
    std::vector<std::uint32_t> new_number_;
    std::uint32_t first_;
};

// The records that stay, renumbered into the names they still use, and the interning tables
// cut down to those names: numbered as a replay of the records would intern them (the own
// id, the type, the metadata keys, then the links), without hashing a name again.
detail::EventStorage rebuiltStorage(detail::EventStorage&& old, const std::vector<std::uint32_t>& new_position,
                                    std::size_t kept) {
    const detail::RecordColumns& r = old.records;
    Renumbering ids(1, old.event_ids.next());
    Renumbering types(0, old.types.next());
    Renumbering keys(0, old.keys.next());
    detail::RecordColumns records;
    records.reserve(kept, r.links.size(), r.data.size());
    std::vector<detail::DataEntry> data;
    std::vector<std::uint32_t> links;
    for (std::size_t p = 0; p < r.size(); ++p) {
        if (new_position[p] == detail::IntervalIndex::kGone) continue;
        detail::RecordColumns::Fixed fixed = r.fixedOf(p);
        fixed.id = ids(r.id[p]);
        fixed.type = types(r.type[p]);
        data.clear();
        for (detail::DataCursor cursor = r.dataOf(p); cursor.more();) {
            const detail::DataEntry entry = cursor.next();
            data.push_back({keys(entry.key), entry.value});
        }
        links.clear();
        for (const std::uint32_t link : r.linksOf(p)) links.push_back(ids(link));
        records.push(fixed, links, data);
    }
    detail::EventStorage fresh = std::move(old);
    fresh.records = std::move(records);
    fresh.event_ids.renumber(ids.newNumbers());
    fresh.types.renumber(types.newNumbers());
    fresh.keys.renumber(keys.newNumbers());
    return fresh;
}

// True when record p holds every (key number, value) pair of `where`.
bool holdsAll(const detail::RecordColumns& r, std::size_t p,
              const std::vector<std::pair<std::uint32_t, std::string_view>>& where) {
    for (const auto& [key, value] : where) {
        bool found = false;
        for (detail::DataCursor cursor = r.dataOf(p); cursor.more();) {
            const detail::DataEntry entry = cursor.next();
            if (entry.key == key) {
                found = entry.value == value;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

}  // namespace

std::size_t TemporalCore::erase(std::span<const std::string> ids) {
    std::vector<std::uint32_t> positions;
    for (const std::string& id : ids) {
        if (const auto number = storage.event_ids.find(id)) collectVersions(*number, positions);
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return erasePositions(positions);
}

std::size_t TemporalCore::eraseWhere(const ErasureRule& rule) {
    if (rule.empty()) {
        throw std::invalid_argument(
            "erase_where needs at least one condition (recorded_before, types, branch or where): "
            "without one it would erase everything");
    }
    // Names the store never interned match no version.
    std::optional<std::uint32_t> branch;
    if (rule.branch) {
        branch = storage.branch_ids.find(*rule.branch);
        if (!branch) return 0;
    }
    std::vector<char> type_wanted;
    if (!rule.types.empty()) {
        type_wanted.assign(storage.types.next(), 0);
        for (const std::string& type : rule.types) {
            if (const auto number = storage.types.find(type)) type_wanted[*number] = 1;
        }
    }
    std::vector<std::pair<std::uint32_t, std::string_view>> where;
    for (const auto& [key, value] : rule.where) {
        const auto number = storage.keys.find(key);
        if (!number) return 0;
        where.emplace_back(*number, value);
    }
    const detail::RecordColumns& r = storage.records;
    std::vector<std::uint32_t> positions;
    for (std::size_t p = 0; p < r.size(); ++p) {
        if (rule.recorded_before && !(r.recorded_at[p] < *rule.recorded_before)) continue;
        if (branch && r.branch[p] != *branch) continue;
        if (!type_wanted.empty() && type_wanted[r.type[p]] == 0) continue;
        if (!where.empty() && !holdsAll(r, p, where)) continue;
        positions.push_back(static_cast<std::uint32_t>(p));
    }
    return erasePositions(positions);
}

void TemporalCore::collectVersions(std::uint32_t id, std::vector<std::uint32_t>& out) const {
    for (std::uint32_t p = versions.newest(id); p != detail::VersionChains::kNone; p = versions.older(p)) {
        out.push_back(p);
    }
}

std::vector<std::uint32_t> TemporalCore::positionsEqualTo(const std::vector<TemporalEvent>& erased) const {
    std::vector<std::uint32_t> candidates;
    std::unordered_set<std::uint32_t> ids;
    for (const TemporalEvent& event : erased) {
        const auto number = storage.event_ids.find(event.id);
        if (number && ids.insert(*number).second) collectVersions(*number, candidates);
    }
    std::vector<std::uint32_t> positions;
    for (const std::uint32_t p : candidates) {
        const TemporalEvent stored = EventView(storage, p).materialize();
        if (std::find(erased.begin(), erased.end(), stored) != erased.end()) positions.push_back(p);
    }
    std::sort(positions.begin(), positions.end());
    return positions;
}

std::size_t TemporalCore::erasePositions(const std::vector<std::uint32_t>& positions) {
    if (positions.empty()) return 0;
    journal.flushAppends(storage);  // pending appends are named by position, and positions are about to move
    if (journal.running()) {
        std::vector<TemporalEvent> erased;
        erased.reserve(positions.size());
        for (const std::uint32_t p : positions) erased.push_back(EventView(storage, p).materialize());
        journal.erasure(storage, std::move(erased));
    }
    std::vector<std::uint32_t> new_position(storage.records.size(), detail::IntervalIndex::kGone);
    std::uint32_t next = 0;
    for (std::size_t p = 0, i = 0; p < storage.records.size(); ++p) {
        if (i < positions.size() && positions[i] == p) {
            ++i;
            continue;
        }
        new_position[p] = next++;
    }
    storage = rebuiltStorage(std::move(storage), new_position, next);
    // Main is never refuted, so this recounts everything and leaves the refutations alone.
    recountAfterPrune(kMainBranchId);
    if (!time_dirty) time_index.remap(new_position);
    if (!branch_time_dirty) {
        for (auto& index : branch_time_indices) index.remap(new_position);
    }
    dropErasedFromFurtherIndices(new_position);
    causal_index.clear();
    causal_dirty = true;
    journal.markRecorded(storage.records.size());
    ++generation_;
    return positions.size();
}

void TemporalCore::dropErasedFromFurtherIndices(const std::vector<std::uint32_t>& new_position) {
    // The indices over positions not remapped or rebuilt above: each renumbers (new_position)
    // or drops (kGone) its entries here.
    text_index.remap(new_position, detail::IntervalIndex::kGone);
}

}  // namespace orvelin
