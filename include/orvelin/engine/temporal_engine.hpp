// TemporalEngine: explanations on top of a store.
//
// Answers "why did this happen?" (causal ancestry as full events in temporal order),
// "what was going on?" (a window), and "what would explain it if that had happened?"
// (with hypothetical versions appended to the store for the length of the question and
// taken back afterwards). Holds a reference to a store it does not own.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvelin/core/temporal_core.hpp"

namespace orvelin {

class TemporalEngine {
public:
    // The result of explain and explainWith.
    struct Explanation {
        std::vector<TemporalEvent> causes;     // latest visible versions, sorted by valid_from
        bool completed_before_target = false;  // echoes require_completed_before
    };

    // Binds the engine to a store that the caller keeps alive.
    explicit TemporalEngine(TemporalCore& core);

    // The visible causal ancestry of the target, earliest valid_from first; with
    // require_completed_before, causes still running when the target began are dropped.
    Explanation explain(const std::string& target_id, const std::optional<TimePoint>& as_of = std::nullopt,
                        bool require_completed_before = true,
                        const std::optional<std::string>& branch = std::nullopt) const;
    // Every visible version overlapping the window (the store's queryRange); with
    // Versions::Current only the version get() returns of each id.
    std::vector<TemporalEvent> whatHappenedDuring(const TimeWindow& window,
                                                  const std::optional<TimePoint>& as_of = std::nullopt,
                                                  const std::optional<std::string>& branch = std::nullopt,
                                                  Versions which = Versions::All) const;
    // explain() as if `mutation` were stored; the store ends exactly as it was, also when
    // explain throws.
    Explanation explainWith(const std::string& target_id, const TemporalEvent& mutation,
                            const std::optional<TimePoint>& as_of = std::nullopt, bool require_completed_before = true,
                            const std::optional<std::string>& branch = std::nullopt) const;
    // explain() as if every one of `mutations` were stored, appended in order (a later one may
    // link to an earlier one); the store ends exactly as it was. Throws std::invalid_argument
    // for an empty list.
    Explanation explainWith(const std::string& target_id, std::span<const TemporalEvent> mutations,
                            const std::optional<TimePoint>& as_of = std::nullopt, bool require_completed_before = true,
                            const std::optional<std::string>& branch = std::nullopt) const;

    // explain() item by item, in the same order; returns false when `visit` stopped it.
    bool visitExplanation(const std::string& target_id, const std::optional<TimePoint>& as_of,
                          bool require_completed_before, const std::optional<std::string>& branch,
                          const TemporalCore::EventVisitor& visit) const;

    // The store this engine works on.
    TemporalCore& core() const noexcept { return core_; }

private:
    TemporalCore& core_;
};

}  // namespace orvelin
