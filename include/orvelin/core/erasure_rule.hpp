// ErasureRule: which versions TemporalCore::eraseWhere removes. A version matches when it
// meets every condition given; a rule without a condition is refused, so that nothing
// erases everything by accident.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvelin/core/time_point.hpp"

namespace orvelin {

struct ErasureRule {
    std::optional<TimePoint> recorded_before;                // recorded strictly before this time
    std::vector<std::string> types;                          // of one of these types (none given: any type)
    std::optional<std::string> branch;                       // on this branch
    std::vector<std::pair<std::string, std::string>> where;  // holding every one of these metadata pairs

    // True when no condition is given.
    bool empty() const noexcept { return !recorded_before && types.empty() && !branch && where.empty(); }
};

}  // namespace orvelin
