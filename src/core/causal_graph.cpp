// Causal graph queries: direct neighbours, breadth-first closures and the cycle test.
// An edge runs from an event to each of its causes; the indices merge every version on
// every branch, and visibility is applied here, per linked event.
#include "orvelin/core/temporal_core.hpp"

#include <cstdint>
#include <unordered_set>

namespace orvelin {

namespace {
using Adjacency = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;
}

void TemporalCore::buildCausalGraph() { rebuildCausalIndices(); }

std::optional<TemporalCore::CausalQueryStart> TemporalCore::startCausalQuery(
    const std::string& id, const std::optional<TimePoint>& as_of, const std::optional<std::string>& branch) const {
    ensureCausalFresh();
    const auto number = lookupEventId(id);
    if (!number) return std::nullopt;
    if (as_of) {
        // The start event must have been recorded by then, on any branch. Version lists are
        // oldest first, so the front decides.
        auto it = versions_by_id.find(*number);
        if (it == versions_by_id.end() || it->second.empty()) return std::nullopt;
        if (events[it->second.front()].recorded_at > *as_of) return std::nullopt;
    }
    CausalQueryStart start{*number, std::nullopt};
    if (branch) {
        start.branch = lookupBranchId(*branch);
        if (!start.branch) return std::nullopt;
    }
    return start;
}

std::vector<std::string> TemporalCore::neighbours(const Adjacency& index, const std::string& id,
                                                  const std::optional<TimePoint>& as_of,
                                                  const std::optional<std::string>& branch) const {
    const auto start = startCausalQuery(id, as_of, branch);
    if (!start) return {};
    auto it = index.find(start->id);
    if (it == index.end()) return {};
    std::vector<std::string> result;
    for (const std::uint32_t x : it->second) {
        if (hasVisibleVersion(x, as_of, start->branch)) result.push_back(resolveEventId(x));
    }
    return result;
}

std::vector<std::string> TemporalCore::closure(const Adjacency& index, const std::string& id,
                                               const std::optional<TimePoint>& as_of,
                                               const std::optional<std::string>& branch) const {
    const auto start = startCausalQuery(id, as_of, branch);
    if (!start) return {};
    std::vector<std::string> result;
    std::vector<std::uint32_t> queue{start->id};
    std::unordered_set<std::uint32_t> visited{start->id};
    for (std::size_t head = 0; head < queue.size(); ++head) {
        auto it = index.find(queue[head]);
        if (it == index.end()) continue;
        for (const std::uint32_t x : it->second) {
            if (visited.contains(x)) continue;
            // An event that does not count is neither listed nor expanded, and stays
            // unvisited; it may not count by any other path either, so nothing is lost.
            if (!hasVisibleVersion(x, as_of, start->branch)) continue;
            visited.insert(x);
            result.push_back(resolveEventId(x));
            queue.push_back(x);
        }
    }
    return result;
}

std::vector<std::string> TemporalCore::getCauses(const std::string& id, const std::optional<TimePoint>& as_of,
                                                 const std::optional<std::string>& branch) const {
    return neighbours(causes_index, id, as_of, branch);
}

std::vector<std::string> TemporalCore::getEffects(const std::string& id, const std::optional<TimePoint>& as_of,
                                                  const std::optional<std::string>& branch) const {
    return neighbours(effects_index, id, as_of, branch);
}

std::vector<std::string> TemporalCore::getAncestors(const std::string& id, const std::optional<TimePoint>& as_of,
                                                    const std::optional<std::string>& branch) const {
    return closure(causes_index, id, as_of, branch);
}

std::vector<std::string> TemporalCore::getDescendants(const std::string& id, const std::optional<TimePoint>& as_of,
                                                      const std::optional<std::string>& branch) const {
    return closure(effects_index, id, as_of, branch);
}

bool TemporalCore::hasCycle() const {
    ensureCausalFresh();
    // Three-colour depth-first search with an explicit stack, so that a chain of millions
    // of events cannot exhaust the call stack. Only ids with a causes entry are nodes.
    enum Colour : std::uint8_t { NotANode, White, Grey, Black };
    std::vector<std::uint8_t> colour(next_event_id, NotANode);
    for (const auto& [id, causes] : causes_index) colour[id] = White;

    struct Frame {
        std::uint32_t id;
        const std::vector<std::uint32_t>* children;
        std::size_t next;
    };
    std::vector<Frame> stack;
    auto push = [&](std::uint32_t id) {
        colour[id] = Grey;
        auto it = causes_index.find(id);
        stack.push_back({id, it == causes_index.end() ? nullptr : &it->second, 0});
    };
    for (const auto& [root, causes] : causes_index) {
        if (colour[root] != White) continue;
        push(root);
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.children == nullptr || top.next == top.children->size()) {
                colour[top.id] = Black;
                stack.pop_back();
                continue;
            }
            const std::uint32_t child = (*top.children)[top.next++];
            if (colour[child] == Grey) return true;
            if (colour[child] == White) push(child);  // may reallocate: `top` is not used after
        }
    }
    return false;
}

}  // namespace orvelin
