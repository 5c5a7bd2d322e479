// The change journal: what a store did, in order, so that a durable memory can write each
// change once and replay it exactly elsewhere.
//
// It records effects, never commands whose outcome depends on the clock: a promotion is
// logged as the copies it appended (with their recording time) and the refutation it
// cleared. Replaying the entries of a store, in order, into an empty store reproduces every
// stored version, the refutation markers and the branch names the store knows.
//
// An erasure names the versions it removed by their contents, not their positions: every
// erasure rule looks at contents only, so equal versions go together, and the entry stays
// right for a store that holds the same versions in another order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvelin/core/temporal_event.hpp"

namespace orvelin {

struct JournalEntry {
    enum class Kind : std::uint8_t {
        Append = 0,    // `events` were appended, in this order
        Refute = 1,    // `branch` was marked refuted
        Unrefute = 2,  // `branch` lost its refutation marker (by a promotion)
        Prune = 3,     // every version on `branch` was removed, and its marker cleared
        Erase = 6,     // every stored version equal to one of `events` was erased (4 and 5 are kept free)
    };

    Kind kind = Kind::Append;
    std::string branch;                 // the branch of a marker; empty for Append and Erase
    std::vector<TemporalEvent> events;  // the appended or erased versions; empty for markers

    friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

}  // namespace orvelin
