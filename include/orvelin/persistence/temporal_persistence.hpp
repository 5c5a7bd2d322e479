// TemporalPersistence: binary snapshot files of a store.
//
// A snapshot holds every stored version on every branch, in append order, and the names of
// the refuted branches. save() replaces the file atomically; load() merges a whole,
// checked file into the store or changes nothing.
#pragma once

#include <cstdint>
#include <string>

#include "orvelin/core/temporal_core.hpp"
#include "orvelin/persistence/snapshot_errors.hpp"

namespace orvelin {

class TemporalPersistence {
public:
    // The snapshot format version written by save and required by load.
    static constexpr std::uint32_t format_version = 1;

    // Binds to a store that the caller keeps alive.
    explicit TemporalPersistence(TemporalCore& core);

    // Writes the store to `path`; throws std::runtime_error and leaves `path` untouched on failure.
    void save(const std::string& path) const;
    // Adds every version and refutation marker of the snapshot at `path` to the store. On
    // failure leaves the store untouched and throws SnapshotCorrupt for damaged bytes,
    // SnapshotVersionError for another format version, std::runtime_error otherwise.
    void load(const std::string& path);

private:
    TemporalCore& core_;
};

}  // namespace orvelin
