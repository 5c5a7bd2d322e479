// The two interning tables: event ids and branch names to dense 32-bit numbers and back.
#include "orvelin/core/temporal_core.hpp"

#include <limits>

namespace orvelin {

namespace {

std::uint32_t intern(std::unordered_map<std::string, std::uint32_t>& ids,
                     std::unordered_map<std::uint32_t, std::string>& names, std::uint32_t& next,
                     const std::string& name) {
    if (auto it = ids.find(name); it != ids.end()) return it->second;
    const std::uint32_t number = next;
    // Both inserts must succeed or neither stays, so the maps remain exact inverses.
    auto [pos, inserted] = ids.emplace(name, number);
    try {
        names.emplace(number, name);
    } catch (...) {
        ids.erase(pos);
        throw;
    }
    ++next;
    return number;
}

std::optional<std::uint32_t> lookup(const std::unordered_map<std::string, std::uint32_t>& ids,
                                    const std::string& name) {
    if (auto it = ids.find(name); it != ids.end()) return it->second;
    return std::nullopt;
}

std::string resolve(const std::unordered_map<std::uint32_t, std::string>& names, std::uint32_t number) {
    if (auto it = names.find(number); it != names.end()) return it->second;
    return {};
}

}  // namespace

TemporalCore::TemporalCore()
    : last_transaction_time(timePointFromMicros(std::numeric_limits<std::int64_t>::min())) {
    branch_ids.emplace(kMainBranch, 0);
    branch_names.emplace(0, kMainBranch);
}

std::uint32_t TemporalCore::internEventId(const std::string& id) {
    return intern(event_ids, event_names, next_event_id, id);
}

std::uint32_t TemporalCore::internBranchId(const std::string& branch) {
    return intern(branch_ids, branch_names, next_branch_id, branch);
}

std::optional<std::uint32_t> TemporalCore::lookupEventId(const std::string& id) const {
    return lookup(event_ids, id);
}

std::optional<std::uint32_t> TemporalCore::lookupBranchId(const std::string& branch) const {
    return lookup(branch_ids, branch);
}

std::string TemporalCore::resolveEventId(std::uint32_t number) const { return resolve(event_names, number); }

std::string TemporalCore::resolveBranchId(std::uint32_t number) const { return resolve(branch_names, number); }

}  // namespace orvelin
