// The store's monotonic transaction-time clock, and the promotion time read from it.
#include <optional>
#include <string>

#include "orvelin/core/temporal_core.hpp"

namespace orvelin {

namespace {

// One microsecond later, saturating at the largest representable instant.
TimePoint nextMicro(TimePoint t) noexcept {
    if (t == kLatestTime) return t;
    return t + std::chrono::microseconds{1};
}

TimePoint systemNow() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace

TimePoint TemporalCore::peekClockReading() const {
    const TimePoint wall = systemNow();
    return wall > last_transaction_time ? wall : nextMicro(last_transaction_time);
}

TimePoint TemporalCore::nextClockReading() const {
    last_transaction_time = peekClockReading();
    return last_transaction_time;
}

TimePoint TemporalCore::now() const { return nextClockReading(); }

TimePoint TemporalCore::promoteTimeFrom(TimePoint t) const {
    // Records can carry times the clock never saw (promotion copies, hand-built stores),
    // so the result is pushed past every stored recorded_at explicitly: past the largest.
    if (storage.records.size() > 0 && latest_recorded_at >= t) t = nextMicro(latest_recorded_at);
    return t;
}

TimePoint TemporalCore::computePromoteTime() const {
    last_transaction_time = promoteTimeFrom(nextClockReading());
    return last_transaction_time;
}

TimePoint TemporalCore::previewPromoteTime() const { return promoteTimeFrom(peekClockReading()); }

std::optional<std::string> TemporalCore::promotionRefusal(const std::string& branch) const {
    if (branch == kMainBranch || !lookupBranchId(branch)) return std::nullopt;
    if (previewPromoteTime() <= kLatestSupportedTime) return std::nullopt;
    return "the promotion time would fall outside the supported range " + std::string(kSupportedTimeRangeText);
}

}  // namespace orvelin
