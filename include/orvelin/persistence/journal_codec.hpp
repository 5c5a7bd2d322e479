// The compact binary form of change journal entries, for durable memories that keep them
// as blobs. Blobs concatenate: the bytes of several encodings, back to back, decode as all
// their entries in order.
//
// An entry is a kind byte (0 append, 1 refute, 2 unrefute, 3 prune, 4 refute at a time,
// 5 promote at a time, 6 erase) followed, for a marker, by the branch name (and for kinds 4
// and 5 the time, i64 microseconds since the epoch), and for an append or an erasure by a u32
// count and that many records (the versions appended, or the versions erased):
//   id, valid_from, valid_to, recorded_at (i64 microseconds since the epoch), type,
//   u32 metadata count and key/value pairs, u32 link count and links, branch, confidence
//   (IEEE 754 binary64).
// Strings are a u32 byte count and the bytes; every integer is little-endian.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orvelin/core/change_journal.hpp"
#include "orvelin/core/temporal_core.hpp"

namespace orvelin {

// The bytes of `entries`, in order.
std::string encodeJournal(const std::vector<JournalEntry>& entries);
// The entries of `bytes`; throws std::runtime_error when the bytes are not a whole encoding.
std::vector<JournalEntry> decodeJournal(std::string_view bytes);
// Applies the entries of `bytes` to `core` in order (TemporalCore::applyJournal), decoding a
// bounded batch at a time. The whole encoding is checked first: malformed bytes throw
// std::runtime_error and change nothing.
void applyEncodedJournal(TemporalCore& core, std::string_view bytes);

}  // namespace orvelin
