// Equality by value of the value types, for Python's ==.
#pragma once

#include <tuple>

#include "orvelin/core/temporal_event.hpp"

namespace orvelin::python {

// Every field equal; confidence compares as a double, so a NaN confidence equals nothing.
inline bool sameEvent(const TemporalEvent& a, const TemporalEvent& b) {
    const auto fields = [](const TemporalEvent& e) {
        return std::tie(e.id, e.valid_from, e.valid_to, e.recorded_at, e.type, e.data, e.causal_links, e.branch_id,
                        e.confidence);
    };
    return fields(a) == fields(b);
}

inline bool sameWindow(const TimeWindow& a, const TimeWindow& b) { return a.start == b.start && a.end == b.end; }

}  // namespace orvelin::python
