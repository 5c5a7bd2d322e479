// The change journal: what a store did, in order, so that a durable memory can write each
// change once and replay it exactly elsewhere.
//
// It records effects, never commands whose outcome depends on the clock: a promotion is
// logged as the copies it appended (with their recording time) and the promotion with its
// time; a refutation with its time. Replaying the entries of a store, in order, into an
// empty store reproduces every stored version, every branch lifecycle and the branch names
// the store knows.
//
// An erasure names the versions it removed by their contents, not their positions: every
// erasure rule looks at contents only, so equal versions go together, and the entry stays
// right for a store that holds the same versions in another order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvelin/core/temporal_event.hpp"
#include "orvelin/core/time_point.hpp"

namespace orvelin {

struct JournalEntry {
    enum class Kind : std::uint8_t {
        Append = 0,    // `events` were appended, in this order
        Refute = 1,    // `branch` was marked refuted, at no known time (older journals)
        Unrefute = 2,  // `branch` lost its refutation marker by a promotion (older journals)
        Prune = 3,     // every version on `branch` was removed, and its lifecycle dropped
        RefuteAt = 4,  // `branch` was marked refuted at `at`
        Promote = 5,   // `branch` was promoted at `at` (its copies precede), clearing a refutation
        Erase = 6,     // every stored version equal to one of `events` was erased
    };

    Kind kind = Kind::Append;
    std::string branch;                 // the branch of a marker; empty for Append and Erase
    std::vector<TemporalEvent> events;  // the appended or erased versions; empty for markers
    TimePoint at{};                     // when a RefuteAt or Promote took effect

    // True for the kinds that carry `at`.
    static constexpr bool timed(Kind k) noexcept { return k == Kind::RefuteAt || k == Kind::Promote; }
    bool timed() const noexcept { return timed(kind); }

    friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

}  // namespace orvelin
