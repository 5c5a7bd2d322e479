// The summary of a store, read from the counters that every change keeps current.
#include <algorithm>

#include "orvelin/core/temporal_core.hpp"

namespace orvelin {

StoreSummary TemporalCore::summary() const {
    StoreSummary summary;
    summary.versions = tally.versions();
    summary.ids = tally.ids();
    summary.valid_from = tally.earliestFrom();
    summary.valid_to = tally.latestTo();
    for (std::uint32_t b = 0; b < storage.branch_ids.next(); ++b) {
        const std::size_t versions = tally.versionsOn(b);
        const bool refuted = visibility.refuted(b);
        if (versions == 0 && !refuted) continue;
        summary.branches.push_back({std::string(storage.branch_ids.name(b)), versions, refuted});
    }
    // Main is branch 0, so it is already first; the others follow by name.
    const auto others = summary.branches.begin() + (tally.versionsOn(kMainBranchId) > 0 ? 1 : 0);
    std::sort(others, summary.branches.end(),
              [](const BranchSummary& a, const BranchSummary& b) { return a.name < b.name; });
    return summary;
}

}  // namespace orvelin
