// The store's monotonic transaction-time clock, and the times of lifecycle changes read from it.
#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>

#include "orvelin/core/detail/utc_text.hpp"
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

// "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::string utcText(TimePoint t) {
    std::array<char, detail::utcTextSize(detail::UtcPrecision::Microsecond)> chars{};
    std::size_t at = 0;
    detail::utc_text::putInstant<detail::UtcPrecision::Microsecond>(chars, at, t);
    return {chars.data(), chars.size()};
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

std::optional<std::string> TemporalCore::promotionRefusal(const std::string& branch,
                                                          const std::optional<TimePoint>& at) const {
    if (branch == kMainBranch || !lookupBranchId(branch)) return std::nullopt;
    const TimePoint promoted_at = at ? promoteTimeFrom(std::max(*at, last_transaction_time)) : previewPromoteTime();
    if (promoted_at <= kLatestSupportedTime) return std::nullopt;
    return "the promotion time would fall outside the supported range " + std::string(kSupportedTimeRangeText);
}

void TemporalCore::refuseEarlierThanClock(const std::optional<TimePoint>& at) const {
    // A lifecycle change recorded before the clock would rewrite what earlier reads as of
    // later times answered.
    if (!at || *at >= last_transaction_time) return;
    throw std::invalid_argument("at " + utcText(*at) + " is earlier than the store's clock " +
                                utcText(last_transaction_time));
}

TimePoint TemporalCore::lifecycleTime(const std::optional<TimePoint>& at) const {
    if (!at) return nextClockReading();
    last_transaction_time = std::max(last_transaction_time, *at);
    return *at;
}

}  // namespace orvelin
