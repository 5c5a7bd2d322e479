// What one append changed in each part of a store, so that a hypothetical append can be
// taken back exactly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvelin/core/temporal_core.hpp"

namespace orvelin {

struct TemporalCore::AppendUndo {
    // Sizes and values before the append.
    std::size_t records = 0;
    std::uint32_t next_event_id = 0;
    std::uint32_t next_branch_id = 0;
    std::uint32_t next_type = 0;
    std::uint32_t next_key = 0;
    std::size_t visible_size = 0;
    std::size_t branch_index_count = 0;
    TimePoint clock{};
    TimePoint latest{};
    // What the append entered.
    bool appended = false;
    bool counted_visible = false;
    bool entered_time = false;
    bool entered_branch_time = false;
    bool entered_causal = false;
    bool entered_text = false;
    bool tallied = false;
    bool reopened = false;  // the append opened a promoted branch again
    detail::VersionChains::Undo version;
    detail::RecordTally::Undo tally;
    detail::CausalIndex::Undo causal;
    detail::TextIndex::Undo text;  // kept apart: a later append would overwrite the index's own record
};

}  // namespace orvelin
