// Counterfactuals: why did a predicted event not happen?
#include "orvelin/core/temporal_core.hpp"

#include <algorithm>
#include <unordered_set>

namespace orvelin {

bool TemporalCore::hasVersionOnMain(std::uint32_t id) const {
    auto it = versions_by_id.find(id);
    if (it == versions_by_id.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [this](std::size_t p) { return events[p].branch_id == kMainBranchId; });
}

std::vector<CounterfactualExplanation> TemporalCore::whyNot(const std::string& id) const {
    const auto number = lookupEventId(id);
    if (!number) return {};
    // An event that happened on main needs no "why not": ground truth is never refuted, so
    // any version there, recorded at any time, answers the question.
    if (hasVersionOnMain(*number)) return {};
    ensureCausalFresh();

    // The chain starts from the id, not from a predicting version, and applies no visibility:
    // it is the same for every entry, so it is walked once.
    std::vector<TemporalEvent> chain;
    bool chain_built = false;
    auto buildChain = [&] {
        std::vector<std::uint32_t> queue{*number};
        std::unordered_set<std::uint32_t> visited{*number};
        for (std::size_t head = 0; head < queue.size(); ++head) {
            auto it = causes_index.find(queue[head]);
            if (it == causes_index.end()) continue;
            for (const std::uint32_t cause : it->second) {
                if (!visited.insert(cause).second) continue;
                auto versions = versions_by_id.find(cause);
                if (versions == versions_by_id.end() || versions->second.empty()) continue;
                chain.push_back(materialize(events[versions->second.back()]));  // newest version
                queue.push_back(cause);
            }
        }
        chain_built = true;
    };

    std::vector<CounterfactualExplanation> result;
    for (const auto& record : events) {
        if (record.id != *number || !refuted_branches.contains(record.branch_id)) continue;
        if (!chain_built) buildChain();
        result.push_back({resolveBranchId(record.branch_id), materialize(record), chain});
    }
    return result;
}

}  // namespace orvelin
