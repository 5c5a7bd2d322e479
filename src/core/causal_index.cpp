/*
 * Keeps the causal graph's adjacency lists by event id: each id's causes (the ids its versions
 * link to), its effects, and, for links to ids with no version yet, the positions that named them.
 * append updates these lists as each record arrives; an id's first version resolves the positions
 * waiting for it; an optional Undo records each change so that rollback can take one append back.
 * rebuild derives the same lists from the records alone, and check compares the live index with a
 * rebuild, so appends must produce the same order: each list in order of first mention by
 * ascending position, without repeats.
 */
#include "orvelin/core/detail/causal_index.hpp"

#include <algorithm>

namespace orvelin::detail {

namespace {

// Positions of every version of `id`, ascending.
void versionPositions(const VersionChains& chains, std::uint32_t id, std::vector<std::uint32_t>& out) {
    out.clear();
    for (std::uint32_t p = chains.newest(id); p != VersionChains::kNone; p = chains.older(p)) out.push_back(p);
    // Chains are threaded by recording time, which need not follow append order, so the positions
    // are sorted to meet the links in the order they were appended.
    std::sort(out.begin(), out.end());
}

}  // namespace

void CausalIndex::recomputeCauses(const RecordColumns& records, const VersionChains& chains, std::uint32_t id,
                                  EpochMarks& marks, std::size_t id_count) {
    std::vector<std::uint32_t> positions;
    versionPositions(chains, id, positions);
    marks.begin(id_count);
    scratch_.clear();
    for (const std::uint32_t p : positions) {
        for (const std::uint32_t link : records.linksOf(p)) {
            // Marks keep only the first mention, so a cause named by several versions is listed
            // once, at its earliest position.
            if (chains.hasVersion(link) && marks.mark(link)) scratch_.push_back(link);
        }
    }
    causes_.assign(id, scratch_);
}

void CausalIndex::resolveWaiting(const RecordColumns& records, const VersionChains& chains, std::uint32_t id,
                                 std::size_t id_count, EpochMarks& marks, Undo* undo) {
    auto found = waiting_.find(id);
    if (found == waiting_.end()) return;
    const std::vector<std::uint32_t> positions = found->second;  // ascending
    // The ids that named `id` now have it among their causes, at the place of its first
    // mention: their lists are recomputed from their versions.
    std::vector<std::uint32_t> namers;
    // Several waiting positions may belong to one id; marks keep each namer once, in order of its
    // earliest naming position, which is the order rebuild gives the effects.
    marks.begin(id_count);
    for (const std::uint32_t q : positions) {
        if (marks.mark(records.id[q])) namers.push_back(records.id[q]);
    }
    // The old cause lists are saved before recomputeCauses overwrites them, so rollback can put
    // them back.
    if (undo != nullptr) {
        undo->recomputed.reserve(namers.size());
        for (const std::uint32_t namer : namers) {
            const auto old = causes_[namer];
            undo->recomputed.emplace_back(namer, std::vector<std::uint32_t>(old.begin(), old.end()));
        }
    }
    // recomputeCauses restarts the marks, which is why the namers were gathered completely first.
    for (const std::uint32_t namer : namers) recomputeCauses(records, chains, namer, marks, id_count);
    effects_.assign(id, namers);
    if (undo != nullptr) {
        undo->effects_assigned = true;
        // The whole map node moves into the undo, so rollback reinserts it unchanged.
        undo->resolved = waiting_.extract(found);
    } else {
        waiting_.erase(found);
    }
}

void CausalIndex::append(const RecordColumns& records, const VersionChains& chains, std::uint32_t p,
                         std::size_t id_count, EpochMarks& marks, Undo* undo) {
    const std::uint32_t id = records.id[p];
    if (undo != nullptr) {
        undo->id = id;
        // The append only pushes onto the end of this id's list, so rollback shrinks it back to
        // this size.
        undo->causes_before = static_cast<std::uint32_t>(causes_[id].size());
    }
    // Only p itself in the chain means the id has just appeared, and the links that waited for it
    // can be resolved.
    const bool first_version = chains.newest(id) == p && chains.older(p) == VersionChains::kNone;
    if (first_version) resolveWaiting(records, chains, id, id_count, marks, undo);

    // Restarted after resolveWaiting used the marks, and seeded with the existing causes so that a
    // listed cause is not pushed again.
    marks.begin(id_count);
    for (const std::uint32_t cause : causes_[id]) marks.mark(cause);
    for (const std::uint32_t link : records.linksOf(p)) {
        if (!chains.hasVersion(link)) {
            auto& namers = waiting_[link];
            // Positions arrive ascending, so checking the last entry suffices: links [x, x] at
            // position 7 add 7 to waiting_[x] once.
            if (namers.empty() || namers.back() != p) {
                namers.push_back(p);
                if (undo != nullptr) undo->waiting_pushes.push_back(link);
            }
            continue;
        }
        if (!marks.mark(link)) continue;  // already a cause of this id
        causes_.push(id, link);
        effects_.push(link, id);
        if (undo != nullptr) undo->effect_pushes.push_back(link);
    }
}

void CausalIndex::rollback(Undo& undo) noexcept {
    // Each effect push added one entry at the end of that list, so undoing them last-first shrinks
    // each by one.
    for (auto it = undo.effect_pushes.rbegin(); it != undo.effect_pushes.rend(); ++it) {
        effects_.shrink(*it, static_cast<std::uint32_t>(effects_[*it].size() - 1));
    }
    for (auto it = undo.waiting_pushes.rbegin(); it != undo.waiting_pushes.rend(); ++it) {
        auto found = waiting_.find(*it);
        found->second.pop_back();
        if (found->second.empty()) waiting_.erase(found);
    }
    causes_.shrink(undo.id, undo.causes_before);
    // effects_ only gains entries for an id that has a version, so before resolveWaiting assigned
    // this list it was empty.
    if (undo.effects_assigned) effects_.shrink(undo.id, 0);
    // The old lists are shorter than the recomputed ones, so they fit where those are.
    for (auto& [namer, old] : undo.recomputed) causes_.assign(namer, old);
    if (!undo.resolved.empty()) waiting_.insert(std::move(undo.resolved));
}

void CausalIndex::rebuild(const RecordColumns& records, const VersionChains& chains, std::size_t id_count,
                          EpochMarks& marks) {
    waiting_.clear();
    const std::size_t count = records.size();
    auto stored = [&chains](std::uint32_t link) { return chains.hasVersion(link); };
    causes_.build(id_count, [&](auto&& pair) {
        for (std::size_t p = 0; p < count; ++p) {
            for (const std::uint32_t link : records.linksOf(p)) {
                if (stored(link)) pair(records.id[p], link);
            }
        }
    });
    effects_.build(id_count, [&](auto&& pair) {
        for (std::size_t p = 0; p < count; ++p) {
            for (const std::uint32_t link : records.linksOf(p)) {
                if (stored(link)) pair(link, records.id[p]);
            }
        }
    });
    // The builders keep repeated links; each list with repeats is cut to its first occurrences,
    // matching the order appends produce.
    for (AdjacencyPool* pool : {&causes_, &effects_}) {
        for (std::uint32_t node = 0; node < id_count; ++node) {
            const auto list = (*pool)[node];
            if (list.size() < 2) continue;
            marks.begin(id_count);
            scratch_.clear();
            for (const std::uint32_t value : list) {
                if (marks.mark(value)) scratch_.push_back(value);
            }
            if (scratch_.size() != list.size()) pool->assign(node, scratch_);
        }
    }
    // Links to ids without a version wait under that id, by ascending position, each position
    // once, as append leaves them.
    for (std::size_t p = 0; p < count; ++p) {
        for (const std::uint32_t link : records.linksOf(p)) {
            if (stored(link)) continue;
            auto& namers = waiting_[link];
            if (namers.empty() || namers.back() != p) namers.push_back(static_cast<std::uint32_t>(p));
        }
    }
}

std::string CausalIndex::check(const RecordColumns& records, const VersionChains& chains, std::size_t id_count) const {
    CausalIndex fresh;
    EpochMarks marks;
    fresh.rebuild(records, chains, id_count, marks);
    for (std::uint32_t id = 0; id < id_count; ++id) {
        const auto a = causes(id), b = fresh.causes(id);
        // The comparison includes order, so right ids in another order are reported as a
        // difference.
        if (!std::equal(a.begin(), a.end(), b.begin(), b.end()))
            return "causes differ from a rebuild for id " + std::to_string(id);
        const auto c = effects(id), d = fresh.effects(id);
        if (!std::equal(c.begin(), c.end(), d.begin(), d.end()))
            return "effects differ from a rebuild for id " + std::to_string(id);
    }
    if (waiting_ != fresh.waiting_) return "waiting links differ from a rebuild";
    // An empty string means the index matches a rebuild.
    return {};
}

}  // namespace orvelin::detail
