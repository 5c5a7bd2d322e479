"""Erasure in the rows of a durable memory: what a rewrite keeps, and the marker it leaves.

The store's journal names an erasure by the versions it erased (records.py, kind 6), so
that entry is never written. Instead, inside the same write transaction, every row that
holds one of those versions is rewritten without it, and a marker row takes the entry's
place: an erase entry of no versions (which replays as nothing) whose ``count`` column is
the memory's erasure generation. Other processes sharing the memory catch up from new rows
only and never see a rewrite; a marker among the new rows tells them to reload the memory
from the rows, since what they hold may include what was erased.

Every erasure also leaves an audit row: when, how many versions, and which rule asked for
it; never an erased id.
"""

from __future__ import annotations

import struct
from collections.abc import Iterable
from dataclasses import dataclass

from orvelin_agent.memory.records import APPEND, ERASE, Entry, version_spans

__all__ = ["MARKER_RECORDS", "Erased", "is_marker", "marker"]

_u32 = struct.Struct("<I")

#: The records of every marker row: an erase entry of no versions.
MARKER_RECORDS = bytes([ERASE]) + _u32.pack(0)


def marker(generation: int) -> Entry:
    """The row that takes an erasure's place in the rows, carrying the new generation."""
    return Entry("erase", None, generation, MARKER_RECORDS)


def is_marker(records: bytes) -> bool:
    """True for the records of a marker row."""
    return records[:1] == MARKER_RECORDS[:1]


@dataclass(frozen=True, slots=True)
class Erased:
    """The versions one erasure removed, as their encodings, and their ids as encoded strings
    (what a search of the rows looks for)."""

    versions: frozenset[bytes]
    ids: frozenset[bytes]
    count: int

    @classmethod
    def of(cls, entry: Entry) -> Erased:
        versions = [entry.records[b:e] for b, e in version_spans(entry.records, 5, entry.count)]
        # A version starts with its id, a u32 length and the bytes.
        ids = {v[: 4 + _u32.unpack_from(v)[0]] for v in versions}
        return cls(frozenset(versions), frozenset(ids), entry.count)

    def rewrite(self, records: bytes) -> tuple[int, bytes] | None:
        """The append `records` without the erased versions, as (count, records); None when
        it holds none of them (or is not an append)."""
        if records[:1] != bytes([APPEND]):
            return None
        (count,) = _u32.unpack_from(records, 1)
        kept: list[bytes] = []
        dropped = False
        for begin, end in version_spans(records, 5, count):
            version = records[begin:end]
            if version in self.versions:
                dropped = True
            else:
                kept.append(version)
        if not dropped:
            return None
        return len(kept), bytes([APPEND]) + _u32.pack(len(kept)) + b"".join(kept)

    def rewrite_entries(self, entries: Iterable[Entry]) -> list[Entry]:
        """`entries` (not yet written) without the erased versions, one entry for each."""
        result: list[Entry] = []
        for entry in entries:
            rewritten = self.rewrite(entry.records) if entry.kind == "append" else None
            result.append(entry if rewritten is None else Entry("append", None, *rewritten))
        return result
