// CausalIndex: the causal graph over dense event numbers, kept current on every append.
//
// causes(a) lists every id named by a link of any version of a that has a version itself,
// once, in order of first appearance (versions by position, links in their order);
// effects(c) lists every id whose versions link to c, once, in position order. A link to an
// id without versions waits in `waiting` and joins the graph when that id gets its first
// version: the lists of the ids that named it are then recomputed from their versions, so
// the order is exactly what a rebuild from scratch gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvelin/core/detail/adjacency_pool.hpp"
#include "orvelin/core/detail/epoch_marks.hpp"
#include "orvelin/core/detail/record_columns.hpp"
#include "orvelin/core/detail/version_chains.hpp"

namespace orvelin::detail {

class CausalIndex {
public:
    using Waiting = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

    // What one append changed, so that it can be undone exactly.
    struct Undo {
        std::uint32_t id = 0;
        std::uint32_t causes_before = 0;
        std::vector<std::uint32_t> effect_pushes;   // nodes whose effects got `id` appended
        std::vector<std::uint32_t> waiting_pushes;  // ids whose waiting list got the position
        Waiting::node_type resolved;                // the waiting list consumed by `id`
        std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> recomputed;  // old causes
        bool effects_assigned = false;
    };

    // Direct causes and effects of an id (empty for ids without versions).
    std::span<const std::uint32_t> causes(std::uint32_t id) const noexcept { return causes_[id]; }
    std::span<const std::uint32_t> effects(std::uint32_t id) const noexcept { return effects_[id]; }
    // Ids that are named by links but have no version yet, with the positions naming them.
    const Waiting& waiting() const noexcept { return waiting_; }

    // Enters record p, which the columns and chains hold already. With `undo`, records what
    // changed.
    // `id_count` bounds every interned event number.
    void append(const RecordColumns& records, const VersionChains& chains, std::uint32_t p, std::size_t id_count,
                EpochMarks& marks, Undo* undo = nullptr);
    // Reverses the append that filled `undo`; must be the last change.
    void rollback(Undo& undo) noexcept;
    // Builds everything from the records, as if each had been appended in position order.
    void rebuild(const RecordColumns& records, const VersionChains& chains, std::size_t id_count, EpochMarks& marks);
    void clear() noexcept {
        causes_.clear();
        effects_.clear();
        waiting_.clear();
    }
    // Empty when this index equals a rebuild from the records; else what differs.
    std::string check(const RecordColumns& records, const VersionChains& chains, std::size_t id_count) const;

private:
    void resolveWaiting(const RecordColumns& records, const VersionChains& chains, std::uint32_t id,
                        std::size_t id_count, EpochMarks& marks, Undo* undo);
    void recomputeCauses(const RecordColumns& records, const VersionChains& chains, std::uint32_t id, EpochMarks& marks,
                         std::size_t id_count);

    AdjacencyPool causes_;
    AdjacencyPool effects_;
    Waiting waiting_;
    std::vector<std::uint32_t> scratch_;
};

}  // namespace orvelin::detail
