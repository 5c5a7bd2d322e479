/*
 * Answers causal and range questions about a TemporalCore it holds by reference. An explanation
 * gathers each ancestor of a target at its latest visible version, orders the causes by when they
 * became valid, optionally drops those still running when the target began, and hands the rest to
 * a visitor; explain() materializes them into an Explanation. The explainWith variants run
 * explain() inside the core's hypothetical-event scope, so the question sees the mutations.
 * whatHappenedDuring passes its arguments straight to the core's range query.
 */
#include "orvelin/engine/temporal_engine.hpp"

#include <algorithm>
#include <stdexcept>

namespace orvelin {

TemporalEngine::TemporalEngine(TemporalCore& core) : core_(core) {}

bool TemporalEngine::visitExplanation(const std::string& target_id, const std::optional<TimePoint>& as_of,
                                      bool require_completed_before, const std::optional<std::string>& branch,
                                      const TemporalCore::EventVisitor& visit) const {
    // Ancestors are walked by branch name, but visibility is checked by the branch's number,
    // looked up once here.
    std::optional<std::uint32_t> branch_number;
    if (branch) {
        branch_number = core_.lookupBranchId(*branch);
        // An unknown branch gives an empty explanation: true is returned with nothing visited, as
        // for a walk the visitor never stopped.
        if (!branch_number) return true;
    }
    // Each ancestor as its latest visible version, in breadth-first order.
    std::vector<EventView> causes;
    core_.visitAncestors(target_id, as_of, branch, [&](IdView id) {
        // An ancestor with no version visible at as_of on the branch is left out.
        if (auto cause = core_.latestVisible(id.number, as_of, branch_number)) causes.push_back(*cause);
        return true;
    });
    // Stable, so causes that start together keep their breadth-first order.
    std::stable_sort(causes.begin(), causes.end(),
                     [](const EventView& a, const EventView& b) { return a.validFrom() < b.validFrom(); });

    if (require_completed_before) {
        // Measured against the target as the whole store sees it, whatever branch was asked.
        if (const auto target = core_.view(target_id, as_of, std::nullopt)) {
            const TimePoint began = target->validFrom();
            // Example: the target became valid at 10; a cause valid from 5 to 10 stays, while one
            // valid from 5 to 12 is erased. If the target has no view, nothing is filtered.
            std::erase_if(causes, [began](const EventView& cause) { return cause.validTo() > began; });
        }
    }
    for (const EventView& cause : causes) {
        // False tells the caller that the visitor stopped the walk early.
        if (!visit(cause)) return false;
    }
    return true;
}

TemporalEngine::Explanation TemporalEngine::explain(const std::string& target_id, const std::optional<TimePoint>& as_of,
                                                    bool require_completed_before,
                                                    const std::optional<std::string>& branch) const {
    Explanation explanation;
    visitExplanation(target_id, as_of, require_completed_before, branch, [&explanation](const EventView& cause) {
        explanation.causes.push_back(cause.materialize());
        return true;
    });
    // Records the flag that was asked for, even when the target was not found and no cause was
    // filtered.
    explanation.completed_before_target = require_completed_before;
    return explanation;
}

std::vector<TemporalEvent> TemporalEngine::whatHappenedDuring(const TimeWindow& window,
                                                              const std::optional<TimePoint>& as_of,
                                                              const std::optional<std::string>& branch,
                                                              Versions which) const {
    return core_.queryRange(window, as_of, branch, which);
}

TemporalEngine::Explanation TemporalEngine::explainWith(const std::string& target_id, const TemporalEvent& mutation,
                                                        const std::optional<TimePoint>& as_of,
                                                        bool require_completed_before,
                                                        const std::optional<std::string>& branch) const {
    // The mutation is appended to the store itself for the length of the question and
    // taken back afterwards: no copy of the store, and the store ends exactly as it was.
    Explanation explanation;
    core_.withHypotheticalEvent(mutation,
                                [&] { explanation = explain(target_id, as_of, require_completed_before, branch); });
    return explanation;
}

TemporalEngine::Explanation TemporalEngine::explainWith(const std::string& target_id,
                                                        std::span<const TemporalEvent> mutations,
                                                        const std::optional<TimePoint>& as_of,
                                                        bool require_completed_before,
                                                        const std::optional<std::string>& branch) const {
    // An empty span is rejected before the core is touched.
    if (mutations.empty()) throw std::invalid_argument("explainWith: no mutations");
    Explanation explanation;
    core_.withHypotheticalEvents(mutations,
                                 [&] { explanation = explain(target_id, as_of, require_completed_before, branch); });
    return explanation;
}

}  // namespace orvelin
