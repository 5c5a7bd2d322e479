/*
 * Builds the texts that repr() shows by plain string concatenation, and formats instants as ISO
 * 8601 UTC text for windowRepr. Ids, branches and types are inserted unescaped. coreRepr asks the
 * core for a fresh summary on every call, so its cost follows the summary's. isoText splits
 * microseconds into whole days and time of day with floor semantics, then turns the day count into
 * a calendar date with civilFromDays.
 */
#include "python/reprs.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "python/time_point_caster.hpp"

namespace orvelin::python {

std::string eventRepr(const TemporalEvent& event) {
    return "<TemporalEvent id='" + event.id + "' branch='" + event.branch_id + "' type='" + event.type + "'>";
}

std::string windowRepr(const TimeWindow& window) {
    return "<TimeWindow start=" + isoText(window.start) + " end=" + isoText(window.end) + ">";
}

std::string explanationRepr(const TemporalEngine::Explanation& explanation) {
    return "<Explanation causes=" + std::to_string(explanation.causes.size()) +
           " completed_before_target=" + (explanation.completed_before_target ? "True" : "False") + ">";
}

std::string counterfactualRepr(const CounterfactualExplanation& counterfactual) {
    return "<CounterfactualExplanation branch='" + counterfactual.branch + "' event='" +
           counterfactual.hypothetical_event.id +
           "' causes=" + std::to_string(counterfactual.would_have_been_causes.size()) + ">";
}

std::string coreRepr(const TemporalCore& core) {
    const StoreSummary summary = core.summary();
    // Only branches holding at least one version are counted, so a branch with zero versions is
    // left out of "branches=".
    const auto holding = std::count_if(summary.branches.begin(), summary.branches.end(),
                                       [](const BranchSummary& branch) { return branch.versions > 0; });
    return "<TemporalCore versions=" + std::to_string(summary.versions) + " branches=" + std::to_string(holding) + ">";
}

std::string isoText(TimePoint time) {
    const std::int64_t micros = toMicros(time);
    std::int64_t days = micros / detail::micros_per_day;
    std::int64_t of_day = micros % detail::micros_per_day;
    // C++ division truncates toward zero. For -1 µs this gives days 0 and of_day -1, which is
    // corrected to days -1 and of_day 86399999999, i.e. 23:59:59.999999 of the day before the
    // epoch.
    if (of_day < 0) {
        of_day += detail::micros_per_day;
        --days;
    }
    const auto date = detail::civilFromDays(days);
    const std::int64_t seconds = of_day / detail::micros_per_second;
    std::int64_t fraction = of_day % detail::micros_per_second;
    char text[64];
    int length =
        std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(date.year),
                      date.month, date.day, static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    // Trailing zeros are trimmed: fraction 500000 becomes 5 with one digit, printing ".5". A zero
    // fraction prints nothing.
    if (fraction != 0) {
        int digits = 6;
        while (fraction % 10 == 0) {
            fraction /= 10;
            --digits;
        }
        length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ".%0*lld", digits,
                                static_cast<long long>(fraction));
    }
    // length counts both snprintf outputs, so the string takes exactly the characters written
    // before "Z" marks UTC.
    return std::string(text, static_cast<std::size_t>(length)) + "Z";
}

}  // namespace orvelin::python
