/*
 * Builds a TemporalEvent from a reader over one event object, reading each field once and filling
 * defaults for absent ones: the wall clock for recorded_at, the latest supported instant for an
 * open valid_to, the main branch, confidence 1.0, and an empty type, data and causal_links. The
 * caller's catalogue, through validToFieldOf, decides whether valid_to may be left open.
 */
#include "tools/event_reader.hpp"

#include <chrono>
#include <string>

namespace orvelin::detail {

namespace {

// Rounded down, never up, to a whole microsecond, so a defaulted recorded_at never lies after the
// moment the call was read.
TimePoint wallClockNow() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

}  // namespace

ValidToField validToFieldOf(ToolCatalogue catalogue) noexcept {
    return catalogue == ToolCatalogue::Extended ? ValidToField::OpenByDefault : ValidToField::Required;
}

TemporalEvent readEvent(const ArgumentReader& fields, BranchField branch, ValidToField valid_to) {
    TemporalEvent event;
    event.id = fields.requiredString("id");
    event.valid_from = fields.requiredStoredTime("valid_from");
    // Only the extended catalogue's rule lets valid_to be absent or null, which then holds until
    // kLatestSupportedTime.
    event.valid_to = valid_to == ValidToField::Required
                         ? fields.requiredStoredTime("valid_to")
                         : fields.optionalStoredTime("valid_to").value_or(kLatestSupportedTime);
    event.recorded_at = fields.optionalStoredTime("recorded_at").value_or(wallClockNow());
    event.type = fields.optionalString("type").value_or("");
    event.data = fields.optionalStringMap("data").value_or(decltype(event.data){});
    event.causal_links = fields.optionalStringArray("causal_links").value_or(decltype(event.causal_links){});
    // When the caller must name the branch, a missing branch_id refuses the call instead of
    // falling back to kMainBranch.
    event.branch_id = branch == BranchField::Required
                          ? fields.requiredString("branch_id")
                          : fields.optionalString("branch_id").value_or(std::string(kMainBranch));
    event.confidence = fields.optionalNumber("confidence").value_or(1.0);
    return event;
}

}  // namespace orvelin::detail
