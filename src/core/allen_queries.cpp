// Interval relations between events and the search for events in a given relation.
#include <algorithm>

#include "orvelin/core/temporal_core.hpp"

namespace orvelin {

namespace {

// The candidates to scan: starts in [lo, hi] and, when given, ends at or after min_to.
struct Candidates {
    TimePoint lo = kEarliestTime;
    TimePoint hi = kLatestTime;
    std::optional<TimePoint> min_to;
    bool none = false;
};

// Bounds by valid_from that, for ordered intervals, lose no answer; then, tighter still,
// the starts that the classification rules pin down whatever the candidate's end: Meets
// needs the candidate to start where the source ends; Starts, Equals and StartedBy to start
// with it; Overlaps, FinishedBy and Contains to start after it. Exact for any interval,
// reversed or single-instant ones included, so narrowing by them never changes an answer.
Candidates candidatesFor(AllenRelation relation, TimePoint from, TimePoint to) {
    Candidates c;
    switch (relation) {
        case AllenRelation::MetBy:
        case AllenRelation::PrecededBy: c.hi = from; break;
        case AllenRelation::Precedes:
        case AllenRelation::Meets: c.lo = to; break;
        default:
            c.hi = to;
            c.min_to = from;  // ended before the source began: cannot relate but by the above
            break;
    }
    switch (relation) {
        case AllenRelation::Meets:
            c.lo = std::max(c.lo, to);
            c.hi = std::min(c.hi, to);
            break;
        case AllenRelation::Starts:
        case AllenRelation::Equals:
        case AllenRelation::StartedBy:
            c.lo = std::max(c.lo, from);
            c.hi = std::min(c.hi, from);
            break;
        case AllenRelation::Overlaps:
        case AllenRelation::FinishedBy:
        case AllenRelation::Contains:
            if (from == kLatestTime)
                c.none = true;
            else
                c.lo = std::max(c.lo, from + std::chrono::microseconds{1});
            break;
        default: break;
    }
    return c;
}

}  // namespace

AllenRelation TemporalCore::getAllenRelation(const TemporalEvent& a, const TemporalEvent& b) const {
    return classifyAllen(a.valid_from, a.valid_to, b.valid_from, b.valid_to);
}

bool TemporalCore::holds(AllenRelation relation, const TemporalEvent& a, const TemporalEvent& b) const {
    return getAllenRelation(a, b) == relation;
}

bool TemporalCore::visitRelated(std::string_view id, AllenRelation relation, const std::optional<TimePoint>& as_of,
                                const std::optional<std::string>& branch, const IdVisitor& visit,
                                Versions which) const {
    const auto number = storage.event_ids.find(id);
    if (!number) return true;
    // The source is its newest version recorded by as_of, on any branch, refuted or not.
    std::uint32_t source = versions.newest(*number);
    while (source != detail::VersionChains::kNone && as_of && storage.records.recorded_at[source] > *as_of) {
        source = versions.older(source);
    }
    if (source == detail::VersionChains::kNone) return true;

    std::optional<std::uint32_t> branch_number;
    if (branch) {
        branch_number = storage.branch_ids.find(*branch);
        if (!branch_number) return true;
    }
    const detail::IntervalIndex* index = indexFor(branch_number);
    if (index == nullptr) return true;

    const detail::RecordColumns& r = storage.records;
    const TimePoint from = r.valid_from[source];
    const TimePoint to = r.valid_to[source];
    const Candidates c = candidatesFor(relation, from, to);
    if (c.none) return true;
    return index->scan(c.lo, c.hi, c.min_to, [&](TimePoint cf, TimePoint ct, std::uint32_t p) {
        if (r.id[p] == *number) return true;
        if (!visibility.admits(r, p, as_of, branch_number)) return true;
        if (classifyAllen(from, to, cf, ct) != relation) return true;
        if (which == Versions::Current && !isCurrentVersion(p, as_of, branch_number)) return true;
        return visit(IdView{r.id[p], &storage.event_ids});
    });
}

std::vector<std::string> TemporalCore::findRelated(const std::string& id, AllenRelation relation,
                                                   const std::optional<TimePoint>& as_of,
                                                   const std::optional<std::string>& branch, Versions which) const {
    std::vector<std::string> result;
    visitRelated(
        id, relation, as_of, branch,
        [&result](IdView found) {
            result.emplace_back(found.name());
            return true;
        },
        which);
    return result;
}

}  // namespace orvelin
