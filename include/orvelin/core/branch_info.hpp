// BranchInfo: one projection branch's lifecycle as TemporalCore::branches() lists it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "orvelin/core/time_point.hpp"

namespace orvelin {

// Where a projection branch stands in its lifecycle.
enum class BranchStatus : std::uint8_t {
    Open = 0,      // its versions count in default reads
    Promoted = 1,  // copied onto main; its own versions are reached only by naming it
    Refuted = 2,   // hidden from default reads, kept
};

// "open", "promoted" or "refuted".
const char* branchStatusName(BranchStatus status) noexcept;

struct BranchInfo {
    std::string name;
    BranchStatus status = BranchStatus::Open;
    std::optional<TimePoint> opened_at;    // earliest recorded_at of its versions; none without versions
    std::optional<TimePoint> promoted_at;  // its latest promotion, if it was ever promoted
    std::optional<TimePoint> refuted_at;   // when its current refutation began; none unless refuted
    std::size_t versions = 0;              // stored versions on the branch

    friend bool operator==(const BranchInfo&, const BranchInfo&) = default;
};

}  // namespace orvelin
