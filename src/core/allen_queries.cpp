// Interval relations between events and the search for events in a given relation.
#include "orvelin/core/temporal_core.hpp"

#include <algorithm>

namespace orvelin {

namespace {

using Range = std::pair<TemporalCore::TimeIndex::const_iterator, TemporalCore::TimeIndex::const_iterator>;

// The candidates whose valid_from the classification rules pin down: Meets needs the
// candidate to start where the source ends; Starts, Equals and StartedBy to start with it;
// Overlaps, FinishedBy and Contains to start after it. Exact for any interval, reversed
// or single-instant ones included, so narrowing by it never changes an answer.
Range exactStartRange(const TemporalCore::TimeIndex& index, AllenRelation relation,
                      const TemporalCore::StoredEvent& source) {
    auto starting_at = [&](TimePoint t) {
        return std::equal_range(index.begin(), index.end(), TemporalCore::TimeIndexEntry{t, 0, t},
                                [](const auto& a, const auto& b) { return a.valid_from < b.valid_from; });
    };
    switch (relation) {
        case AllenRelation::Meets:
            return starting_at(source.valid_to);
        case AllenRelation::Starts:
        case AllenRelation::Equals:
        case AllenRelation::StartedBy:
            return starting_at(source.valid_from);
        case AllenRelation::Overlaps:
        case AllenRelation::FinishedBy:
        case AllenRelation::Contains:
            return {starting_at(source.valid_from).second, index.end()};
        default:
            return {index.begin(), index.end()};
    }
}

}  // namespace

AllenRelation TemporalCore::getAllenRelation(const TemporalEvent& a, const TemporalEvent& b) const {
    return classifyAllen(a.valid_from, a.valid_to, b.valid_from, b.valid_to);
}

bool TemporalCore::holds(AllenRelation relation, const TemporalEvent& a, const TemporalEvent& b) const {
    return getAllenRelation(a, b) == relation;
}

std::vector<std::string> TemporalCore::findRelated(const std::string& id, AllenRelation relation,
                                                   const std::optional<TimePoint>& as_of,
                                                   const std::optional<std::string>& branch) const {
    const auto number = lookupEventId(id);
    if (!number) return {};
    auto versions = versions_by_id.find(*number);
    if (versions == versions_by_id.end() || versions->second.empty()) return {};

    // The source is its newest version recorded by as_of, on any branch, refuted or not.
    const StoredEvent* source = nullptr;
    for (auto p = versions->second.rbegin(); p != versions->second.rend(); ++p) {
        if (!as_of || events[*p].recorded_at <= *as_of) {
            source = &events[*p];
            break;
        }
    }
    if (source == nullptr) return {};

    std::optional<std::uint32_t> branch_number;
    if (branch) {
        branch_number = lookupBranchId(*branch);
        if (!branch_number) return {};
    }
    const TimeIndex* index = pickTimeIndex(branch_number);
    if (index == nullptr) return {};

    // Bound the candidates by valid_from; for ordered intervals the bounds lose no answer.
    auto starts_after = [](TimePoint t, const TimeIndexEntry& e) { return t < e.valid_from; };
    auto starts_before = [](const TimeIndexEntry& e, TimePoint t) { return e.valid_from < t; };
    auto first = index->begin();
    auto last = index->end();
    bool skip_ended_before_source = false;
    switch (relation) {
        case AllenRelation::MetBy:
        case AllenRelation::PrecededBy:
            last = std::upper_bound(index->begin(), index->end(), source->valid_from, starts_after);
            break;
        case AllenRelation::Precedes:
        case AllenRelation::Meets:
            first = std::lower_bound(index->begin(), index->end(), source->valid_to, starts_before);
            break;
        default:
            last = std::upper_bound(index->begin(), index->end(), source->valid_to, starts_after);
            skip_ended_before_source = true;
            break;
    }

    // Tighter still: some relations fix where the candidate starts, whatever its end.
    const auto narrowed = exactStartRange(*index, relation, *source);
    first = std::max(first, narrowed.first);
    last = std::max(first, std::min(last, narrowed.second));

    std::vector<std::string> result;
    for (auto entry = first; entry != last; ++entry) {
        if (skip_ended_before_source && entry->valid_to < source->valid_from) continue;
        const StoredEvent& candidate = events[entry->position];
        if (candidate.id == *number) continue;
        if (as_of && candidate.recorded_at > *as_of) continue;
        if (!branch_number && refuted_branches.contains(candidate.branch_id)) continue;
        if (classifyAllen(source->valid_from, source->valid_to, candidate.valid_from, candidate.valid_to) == relation) {
            result.push_back(resolveEventId(candidate.id));
        }
    }
    return result;
}

}  // namespace orvelin
