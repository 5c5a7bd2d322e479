// Appending versions: conversion to the compact record and the per-id version lists.
#include "orvelin/core/temporal_core.hpp"

#include <algorithm>

namespace orvelin {

void TemporalCore::addEvent(TemporalEvent event) {
    if (event.recorded_at > last_transaction_time) last_transaction_time = event.recorded_at;
    append(store(std::move(event)));
}

void TemporalCore::append(StoredEvent record) {
    events.push_back(std::move(record));
    try {
        updateIndices(events.back(), events.size() - 1);
    } catch (...) {
        events.pop_back();  // keep every position listed in versions_by_id, and only those
        throw;
    }
}

void TemporalCore::addProjection(TemporalEvent event) {
    if (event.branch_id == kMainBranch) return;
    addEvent(std::move(event));
}

TemporalCore::StoredEvent TemporalCore::store(TemporalEvent&& event) {
    StoredEvent stored;
    // The own id is interned before the links, so a new event gets the smaller number.
    stored.id = internEventId(event.id);
    stored.valid_from = event.valid_from;
    stored.valid_to = event.valid_to;
    stored.recorded_at = event.recorded_at;
    stored.type = std::move(event.type);
    stored.branch_id = internBranchId(event.branch_id);
    stored.confidence = event.confidence;
    stored.data.reserve(event.data.size());
    for (auto& [key, value] : event.data) stored.data.emplace_back(key, std::move(value));
    stored.causal_links.reserve(event.causal_links.size());
    for (const auto& link : event.causal_links) stored.causal_links.push_back(internEventId(link));
    return stored;
}

void TemporalCore::updateIndices(const StoredEvent& stored, std::size_t position) {
    auto& versions = versions_by_id[stored.id];
    // Oldest first: a version newer than all others (the usual case) goes to the back.
    // An equal recorded_at goes in front of its equals, so the first appended stays
    // nearest the back and ranks first among them.
    auto older = [this](std::size_t p, TimePoint t) { return events[p].recorded_at < t; };
    if (versions.empty() || older(versions.back(), stored.recorded_at)) {
        versions.push_back(position);
    } else {
        auto at = std::lower_bound(versions.begin(), versions.end(), stored.recorded_at, older);
        versions.insert(at, position);
    }
    markIndicesStale();
}

}  // namespace orvelin
