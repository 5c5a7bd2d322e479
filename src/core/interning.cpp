// The facade's interning members: event ids and branch names to dense numbers and back.
#include "core/search_cursor.hpp"
#include "orvelin/core/temporal_core.hpp"

namespace orvelin {

// Both clocks start at the earliest time, so the first recorded_at raises them.
TemporalCore::TemporalCore()
    : store_token(detail::newStoreToken()), last_transaction_time(kEarliestTime), latest_recorded_at(kEarliestTime) {}

// Interning adds an unknown name and returns its number; the lookups below never add one.
std::uint32_t TemporalCore::internEventId(const std::string& id) { return storage.event_ids.intern(id); }

std::uint32_t TemporalCore::internBranchId(const std::string& branch) { return storage.branch_ids.intern(branch); }

std::optional<std::uint32_t> TemporalCore::lookupEventId(const std::string& id) const {
    return storage.event_ids.find(id);
}

std::optional<std::uint32_t> TemporalCore::lookupBranchId(const std::string& branch) const {
    return storage.branch_ids.find(branch);
}

// The resolve members copy the name into a string, while eventIdView returns the table's own view
// of it.
std::string TemporalCore::resolveEventId(std::uint32_t number) const {
    return std::string(storage.event_ids.name(number));
}

std::string TemporalCore::resolveBranchId(std::uint32_t number) const {
    return std::string(storage.branch_ids.name(number));
}

std::string_view TemporalCore::eventIdView(std::uint32_t number) const noexcept {
    return storage.event_ids.name(number);
}

// The next number to be handed out bounds every event id number in use.
std::uint32_t TemporalCore::eventIdLimit() const noexcept { return storage.event_ids.next(); }

}  // namespace orvelin
