"""The record encoding a durable memory stores: the store's change journal, one entry a row.

``TemporalCore.take_journal()`` encodes what the store did as a sequence of entries, and
the bytes of several encodings concatenate: joining the stored rows in order and applying
them in one call replays the whole memory. Every integer is little-endian; a string is a
u32 byte count followed by the bytes.

An entry starts with one kind byte:

====  ==========  ==============================================================
byte  kind        what follows
====  ==========  ==============================================================
0     append      u32 count, then that many versions, in the order they were added
1     refute      the branch name: the branch was marked refuted
2     unrefute    the branch name: a promotion cleared the branch's refutation
3     prune       the branch name: every version on the branch was removed
====  ==========  ==============================================================

A version is: id, valid_from, valid_to, recorded_at (i64 microseconds since the epoch),
type, u32 metadata count and that many key/value string pairs, u32 link count and that
many link strings, branch, confidence (IEEE 754 binary64).

The encoding logs effects, never commands: a promotion is the copies it appended (with
their recording time) and the refutation it cleared, so replaying gives the same store
whenever and wherever it runs.
"""

from __future__ import annotations

import struct
from collections.abc import Iterable
from dataclasses import dataclass

__all__ = ["KINDS", "Entry", "merge_appends", "split_entries"]

KINDS = ("append", "refute", "unrefute", "prune")
APPEND = 0

_u32 = struct.Struct("<I")
_read_u32 = _u32.unpack_from
# id, then valid_from, valid_to and recorded_at (three i64) before the type.
_TIMES = 24
_CONFIDENCE = 8


@dataclass(frozen=True, slots=True)
class Entry:
    """One journal entry: what a row of a durable memory holds."""

    kind: str  # one of KINDS
    branch: str | None  # the branch of a marker; None for an append
    count: int  # versions appended; 0 for a marker
    records: bytes  # the entry in the journal encoding, kind byte included


def _skip_versions(data: bytes, pos: int, count: int) -> int:
    read = _read_u32
    for _ in range(count):
        pos += 4 + read(data, pos)[0] + _TIMES
        pos += 4 + read(data, pos)[0]  # type
        (pairs,) = read(data, pos)
        pos += 4
        for _ in range(2 * pairs):
            pos += 4 + read(data, pos)[0]
        (links,) = read(data, pos)
        pos += 4
        for _ in range(links):
            pos += 4 + read(data, pos)[0]
        pos += 4 + read(data, pos)[0] + _CONFIDENCE  # branch, confidence
    return pos


def split_entries(data: bytes) -> list[Entry]:
    """The entries of `data` (bytes from ``take_journal``), each with its own bytes.

    Raises ValueError when `data` is not a whole encoding.
    """
    entries: list[Entry] = []
    pos = 0
    end = len(data)
    try:
        while pos < end:
            start = pos
            kind = data[pos]
            if kind >= len(KINDS):
                raise ValueError(f"unknown journal entry kind {kind} at byte {pos}")
            if kind == APPEND:
                (count,) = _read_u32(data, pos + 1)
                pos = _skip_versions(data, pos + 5, count)
                branch = None
            else:
                (size,) = _read_u32(data, pos + 1)
                pos += 5 + size
                count = 0
                branch = data[start + 5 : pos].decode("utf-8", "replace")
            if pos > end:
                raise ValueError("journal encoding ends inside an entry")
            entries.append(Entry(KINDS[kind], branch, count, data[start:pos]))
    except struct.error as err:
        raise ValueError("journal encoding ends inside an entry") from err
    return entries


def merge_appends(entries: Iterable[Entry]) -> bytes:
    """One append entry holding the versions of `entries` (all appends), in order."""
    parts: list[bytes] = []
    total = 0
    for entry in entries:
        if entry.kind != "append":
            raise ValueError(f"only appends merge, not {entry.kind}")
        total += entry.count
        parts.append(entry.records[5:])
    return bytes([APPEND]) + _u32.pack(total) + b"".join(parts)

