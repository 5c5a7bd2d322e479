// Causal graph queries: direct neighbours, breadth-first closures and the cycle test.
// An edge runs from an event to each of its causes; the indices merge every version on
// every branch, and visibility is applied here, per linked event.
#include <cstdint>

#include "orvelin/core/temporal_core.hpp"

namespace orvelin {

std::optional<TemporalCore::CausalQueryStart> TemporalCore::startCausalQuery(
    std::string_view id, const std::optional<TimePoint>& as_of, const std::optional<std::string>& branch) const {
    ensureCausalFresh();
    const auto number = storage.event_ids.find(id);
    if (!number) return std::nullopt;
    if (as_of) {
        // The start event must have been recorded by then, on any branch: its oldest
        // version decides.
        const std::uint32_t oldest = versions.oldest(*number);
        if (oldest == detail::VersionChains::kNone || storage.records.recorded_at[oldest] > *as_of) {
            return std::nullopt;
        }
    }
    CausalQueryStart start{*number, std::nullopt};
    if (branch) {
        start.branch = storage.branch_ids.find(*branch);
        if (!start.branch) return std::nullopt;
    }
    return start;
}

template <typename Neighbours>
bool TemporalCore::visitNeighbours(Neighbours&& of, std::string_view id, const std::optional<TimePoint>& as_of,
                                   const std::optional<std::string>& branch, const IdVisitor& visit) const {
    const auto start = startCausalQuery(id, as_of, branch);
    if (!start) return true;
    const auto neighbours = of(start->id);
    // A star's neighbours lie all over the store: load their visibility counts ahead.
    constexpr std::size_t kAhead = 8;
    const bool counted = !as_of && !start->branch;
    for (std::size_t i = 0; i < neighbours.size(); ++i) {
        if (counted && i + kAhead < neighbours.size()) visibility.prefetch(neighbours[i + kAhead]);
        const std::uint32_t x = neighbours[i];
        if (!hasVisibleVersion(x, as_of, start->branch)) continue;
        if (!visit(IdView{x, &storage.event_ids})) return false;
    }
    return true;
}

template <typename Neighbours>
bool TemporalCore::visitClosure(Neighbours&& of, std::string_view id, const std::optional<TimePoint>& as_of,
                                const std::optional<std::string>& branch, const IdVisitor& visit) const {
    const auto start = startCausalQuery(id, as_of, branch);
    if (!start) return true;
    std::vector<std::uint32_t> queue{start->id};
    marks.begin(storage.event_ids.next());
    marks.mark(start->id);
    for (std::size_t head = 0; head < queue.size(); ++head) {
        for (const std::uint32_t x : of(queue[head])) {
            if (marks.marked(x)) continue;
            // An event that does not count is neither listed nor expanded, and stays
            // unvisited; it may not count by any other path either, so nothing is lost.
            if (!hasVisibleVersion(x, as_of, start->branch)) continue;
            marks.mark(x);
            if (!visit(IdView{x, &storage.event_ids})) return false;
            queue.push_back(x);
        }
    }
    return true;
}

namespace {

// Collects the ids a visiting read hands out, as strings.
struct CollectIds {
    std::vector<std::string>& out;
    bool operator()(IdView id) const {
        out.emplace_back(id.name());
        return true;
    }
};

}  // namespace

bool TemporalCore::visitCauses(std::string_view id, const std::optional<TimePoint>& as_of,
                               const std::optional<std::string>& branch, const IdVisitor& visit) const {
    return visitNeighbours([this](std::uint32_t n) { return causal_index.causes(n); }, id, as_of, branch, visit);
}

bool TemporalCore::visitEffects(std::string_view id, const std::optional<TimePoint>& as_of,
                                const std::optional<std::string>& branch, const IdVisitor& visit) const {
    return visitNeighbours([this](std::uint32_t n) { return causal_index.effects(n); }, id, as_of, branch, visit);
}

bool TemporalCore::visitAncestors(std::string_view id, const std::optional<TimePoint>& as_of,
                                  const std::optional<std::string>& branch, const IdVisitor& visit) const {
    return visitClosure([this](std::uint32_t n) { return causal_index.causes(n); }, id, as_of, branch, visit);
}

bool TemporalCore::visitDescendants(std::string_view id, const std::optional<TimePoint>& as_of,
                                    const std::optional<std::string>& branch, const IdVisitor& visit) const {
    return visitClosure([this](std::uint32_t n) { return causal_index.effects(n); }, id, as_of, branch, visit);
}

std::vector<std::string> TemporalCore::getCauses(const std::string& id, const std::optional<TimePoint>& as_of,
                                                 const std::optional<std::string>& branch) const {
    std::vector<std::string> result;
    visitCauses(id, as_of, branch, CollectIds{result});
    return result;
}

std::vector<std::string> TemporalCore::getEffects(const std::string& id, const std::optional<TimePoint>& as_of,
                                                  const std::optional<std::string>& branch) const {
    std::vector<std::string> result;
    visitEffects(id, as_of, branch, CollectIds{result});
    return result;
}

std::vector<std::string> TemporalCore::getAncestors(const std::string& id, const std::optional<TimePoint>& as_of,
                                                    const std::optional<std::string>& branch) const {
    std::vector<std::string> result;
    visitAncestors(id, as_of, branch, CollectIds{result});
    return result;
}

std::vector<std::string> TemporalCore::getDescendants(const std::string& id, const std::optional<TimePoint>& as_of,
                                                      const std::optional<std::string>& branch) const {
    std::vector<std::string> result;
    visitDescendants(id, as_of, branch, CollectIds{result});
    return result;
}

bool TemporalCore::hasCycle() const {
    ensureCausalFresh();
    // Three-colour depth-first search with an explicit stack, so that a chain of millions
    // of events cannot exhaust the call stack. The nodes are the ids with a version.
    enum Colour : std::uint8_t { White, Grey, Black };
    const std::uint32_t limit = storage.event_ids.next();
    std::vector<std::uint8_t> colour(limit, White);
    struct Frame {
        std::uint32_t id;
        std::uint32_t next;
    };
    std::vector<Frame> stack;
    for (std::uint32_t root = 0; root < limit; ++root) {
        if (colour[root] != White || !versions.hasVersion(root)) continue;
        colour[root] = Grey;
        stack.push_back({root, 0});
        while (!stack.empty()) {
            Frame& top = stack.back();
            const auto children = causal_index.causes(top.id);
            if (top.next == children.size()) {
                colour[top.id] = Black;
                stack.pop_back();
                continue;
            }
            const std::uint32_t child = children[top.next++];
            if (colour[child] == Grey) return true;
            if (colour[child] == White) {
                colour[child] = Grey;
                stack.push_back({child, 0});  // may reallocate: `top` is not used after
            }
        }
    }
    return false;
}

}  // namespace orvelin
