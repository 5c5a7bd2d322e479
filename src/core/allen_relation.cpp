#include "orvelin/core/allen_relation.hpp"

namespace orvelin {

// The rules are ordered; the first that applies wins. The order settles single instants and
// reversed intervals, which the plain table of thirteen conditions leaves ambiguous.
AllenRelation classifyAllen(TimePoint a_from, TimePoint a_to, TimePoint b_from, TimePoint b_to) noexcept {
    if (a_to < b_from) return AllenRelation::Precedes;
    if (a_to == b_from && !(a_from == a_to && a_to == b_to)) return AllenRelation::Meets;
    if (b_to < a_from) return AllenRelation::PrecededBy;
    if (b_to == a_from && a_from != a_to) return AllenRelation::MetBy;
    if (a_from == b_from) {
        if (a_to == b_to) return AllenRelation::Equals;
        return a_to < b_to ? AllenRelation::Starts : AllenRelation::StartedBy;
    }
    if (a_to == b_to) return a_from < b_from ? AllenRelation::FinishedBy : AllenRelation::Finishes;
    if (a_from < b_from && a_to > b_to) return AllenRelation::Contains;
    if (a_from > b_from && a_to < b_to) return AllenRelation::During;
    if (a_from < b_from && a_to < b_to) return AllenRelation::Overlaps;
    return AllenRelation::OverlappedBy;
}

}  // namespace orvelin
