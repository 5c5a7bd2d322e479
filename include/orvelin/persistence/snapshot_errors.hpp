// The faults of a snapshot file that a caller may want to tell apart from a file that cannot
// be opened, read or written (which stays a plain std::runtime_error).
#pragma once

#include <stdexcept>

namespace orvelin {

// A snapshot whose bytes cannot be a snapshot: the wrong magic, truncated, or an absurd length.
class SnapshotCorrupt : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A snapshot in a format version this build cannot read.
class SnapshotVersionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace orvelin
