// Counterfactuals: why did a predicted event not happen?
#include <algorithm>

#include "orvelin/core/temporal_core.hpp"

namespace orvelin {

bool TemporalCore::hasVersionOnMain(std::uint32_t id) const {
    for (std::uint32_t p = versions.newest(id); p != detail::VersionChains::kNone; p = versions.older(p)) {
        if (storage.records.branch[p] == kMainBranchId) return true;
    }
    return false;
}

bool TemporalCore::visitWhyNot(const std::string& id, const CounterfactualVisitor& visit) const {
    const auto number = lookupEventId(id);
    if (!number) return true;
    // An event that happened on main needs no "why not": ground truth is never refuted, so
    // any version there, recorded at any time, answers the question.
    if (hasVersionOnMain(*number)) return true;
    ensureCausalFresh();

    // The predicting versions, in append order.
    std::vector<std::uint32_t> predictions;
    for (std::uint32_t p = versions.newest(*number); p != detail::VersionChains::kNone; p = versions.older(p)) {
        if (visibility.refuted(storage.records.branch[p])) predictions.push_back(p);
    }
    if (predictions.empty()) return true;
    std::sort(predictions.begin(), predictions.end());

    // The chain starts from the id, not from a predicting version, and applies no visibility:
    // it is the same for every entry, so it is walked once.
    std::vector<EventView> chain;
    std::vector<std::uint32_t> queue{*number};
    marks.begin(storage.event_ids.next());
    marks.mark(*number);
    for (std::size_t head = 0; head < queue.size(); ++head) {
        for (const std::uint32_t cause : causal_index.causes(queue[head])) {
            if (!marks.mark(cause)) continue;
            const std::uint32_t newest = versions.newest(cause);
            if (newest == detail::VersionChains::kNone) continue;
            chain.emplace_back(storage, newest);
            queue.push_back(cause);
        }
    }

    for (const std::uint32_t p : predictions) {
        if (!visit(EventView(storage, p), chain)) return false;
    }
    return true;
}

std::vector<CounterfactualExplanation> TemporalCore::whyNot(const std::string& id) const {
    std::vector<CounterfactualExplanation> result;
    std::vector<TemporalEvent> chain;
    visitWhyNot(id, [&](const EventView& prediction, std::span<const EventView> causes) {
        if (result.empty()) {
            chain.reserve(causes.size());
            for (const EventView& cause : causes) chain.push_back(cause.materialize());
        }
        result.push_back({std::string(prediction.branchId()), prediction.materialize(), chain});
        return true;
    });
    return result;
}

}  // namespace orvelin
