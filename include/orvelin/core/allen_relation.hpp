// Allen's thirteen interval relations and the classifier that picks exactly one of them.
#pragma once

#include "orvelin/core/time_point.hpp"

namespace orvelin {

// The relation of interval a to interval b. A relation and its inverse lie symmetric
// around Equals: the inverse of value v is 12 - v.
enum class AllenRelation : int {
    Precedes = 0,
    Meets = 1,
    Overlaps = 2,
    FinishedBy = 3,
    Contains = 4,
    Starts = 5,
    Equals = 6,
    StartedBy = 7,
    During = 8,
    Finishes = 9,
    OverlappedBy = 10,
    MetBy = 11,
    PrecededBy = 12,
};

// Classifies [a_from, a_to] against [b_from, b_to]. Total: single instants and reversed
// intervals are settled by the ordered rules, so every input yields exactly one relation.
AllenRelation classifyAllen(TimePoint a_from, TimePoint a_to, TimePoint b_from, TimePoint b_to) noexcept;

}  // namespace orvelin
