#include "orvelin/engine/temporal_engine.hpp"

#include <algorithm>

namespace orvelin {

TemporalEngine::TemporalEngine(TemporalCore& core) : core_(core) {}

TemporalEngine::Explanation TemporalEngine::explain(const std::string& target_id,
                                                    const std::optional<TimePoint>& as_of,
                                                    bool require_completed_before,
                                                    const std::optional<std::string>& branch) const {
    Explanation explanation;
    for (const auto& id : core_.getAncestors(target_id, as_of, branch)) {
        if (auto cause = core_.get(id, as_of, branch)) explanation.causes.push_back(std::move(*cause));
    }
    // Stable, so causes that start together keep their breadth-first order.
    std::stable_sort(explanation.causes.begin(), explanation.causes.end(),
                     [](const TemporalEvent& a, const TemporalEvent& b) { return a.valid_from < b.valid_from; });

    if (require_completed_before) {
        // Measured against the target as the whole store sees it, whatever branch was asked.
        if (const auto target = core_.get(target_id, as_of, std::nullopt)) {
            std::erase_if(explanation.causes,
                          [&](const TemporalEvent& cause) { return cause.valid_to > target->valid_from; });
        }
    }
    explanation.completed_before_target = require_completed_before;
    return explanation;
}

std::vector<TemporalEvent> TemporalEngine::whatHappenedDuring(const TimeWindow& window,
                                                              const std::optional<TimePoint>& as_of,
                                                              const std::optional<std::string>& branch) const {
    return core_.queryRange(window, as_of, branch);
}

TemporalEngine::Explanation TemporalEngine::explainWith(const std::string& target_id, const TemporalEvent& mutation,
                                                        const std::optional<TimePoint>& as_of,
                                                        bool require_completed_before,
                                                        const std::optional<std::string>& branch) const {
    TemporalCore fork = core_.clone();
    fork.addEvent(mutation);
    return TemporalEngine(fork).explain(target_id, as_of, require_completed_before, branch);
}

}  // namespace orvelin
