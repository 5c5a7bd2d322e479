// StoreSummary: what a store holds, in a few numbers, without reading its events.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "orvelin/core/time_point.hpp"

namespace orvelin {

// One branch as the summary lists it.
struct BranchSummary {
    std::string name;
    std::size_t versions = 0;  // stored versions on the branch
    bool refuted = false;      // currently marked refuted
};

struct StoreSummary {
    std::size_t versions = 0;             // stored versions on every branch
    std::size_t ids = 0;                  // distinct ids with at least one stored version
    std::optional<TimePoint> valid_from;  // earliest valid_from of any stored version
    std::optional<TimePoint> valid_to;    // latest valid_to of any stored version
    // Every branch with a stored version or a refutation marker: "main" first, then by name.
    std::vector<BranchSummary> branches;
};

}  // namespace orvelin
