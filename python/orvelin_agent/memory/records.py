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
1     refute      the branch name: the branch was marked refuted, at no known time
2     unrefute    the branch name: a promotion cleared the branch's refutation
3     prune       the branch name: every version on the branch was removed
4     refute      the branch name, then i64 microseconds: refuted from that time on
5     promote     the branch name, then i64 microseconds: promoted at that time
6     erase       u32 count, then that many versions: every stored version equal to
                  one of them was erased
====  ==========  ==============================================================

Kinds 1 and 2 are what schema 1 wrote; this orvelin writes 4 and 5 instead, and replays all.

A version is: id, valid_from, valid_to, recorded_at (i64 microseconds since the epoch),
type, u32 metadata count and that many key/value string pairs, u32 link count and that
many link strings, branch, confidence (IEEE 754 binary64).

The encoding logs effects, never commands: a promotion is the copies it appended (with
their recording time) and the promotion with its time, so replaying gives the same store
whenever and wherever it runs.

An erase entry names what it erased, so it is never written as a row: the memory rewrites
the rows that held those versions instead and writes an erase marker, an erase entry of no
versions, which replays as nothing (see erasure.py).
"""

from __future__ import annotations

import struct
from collections.abc import Iterable, Iterator
from dataclasses import dataclass

__all__ = ["KINDS", "PIECE_BYTES", "Entry", "merge_appends", "split_entries", "version_spans"]

KINDS = ("append", "refute", "unrefute", "prune", "promote", "erase")
APPEND = 0
ERASE = 6  # the journal's kind byte of an erasure
#: The kind of each kind byte.
_KIND_OF_BYTE = ("append", "refute", "unrefute", "prune", "refute", "promote", "erase")
#: The kind bytes whose branch name is followed by a time.
_TIMED = frozenset({4, 5})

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
    rule: str | None = None  # for an erasure, which rule asked for it (the audit row's text)


#: An append is cut into entries of about this size, well below what a database value can
#: hold (1 GB for SQLite and PostgreSQL), so that even a huge import can be written.
PIECE_BYTES = 8 << 20


def _append_pieces(data: bytes, start: int, count: int, limit: int) -> Iterator[tuple[int, int, int]]:
    """(begin, end, versions) of consecutive pieces of the `count` versions from `start`, each
    ending at the first version boundary past `limit` bytes."""
    pos = begin = start
    taken = 0
    for _begin, pos in version_spans(data, start, count):
        taken += 1
        if pos - begin >= limit:
            yield begin, pos, taken
            begin, taken = pos, 0
    if taken or begin == start:
        yield begin, pos, taken


def _version_end(data: bytes, pos: int, count: int) -> int:
    """Where the `count` versions from `pos` end."""
    for _begin, end in version_spans(data, pos, count):
        pos = end
    return pos


def version_spans(data: bytes, pos: int, count: int) -> Iterator[tuple[int, int]]:
    """(begin, end) of each of the `count` encoded versions from byte `pos` of `data`."""
    read = _read_u32
    for _ in range(count):
        begin = pos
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
        yield begin, pos


def split_entries(data: bytes, *, piece_bytes: int = PIECE_BYTES) -> list[Entry]:
    """The entries of `data` (bytes from ``take_journal``), each with its own bytes; an
    append longer than `piece_bytes` comes as several appends, which replay the same.

    Raises ValueError when `data` is not a whole encoding.
    """
    entries: list[Entry] = []
    pos = 0
    end = len(data)
    try:
        while pos < end:
            start = pos
            kind = data[pos]
            if kind >= len(_KIND_OF_BYTE):
                raise ValueError(f"unknown journal entry kind {kind} at byte {pos}")
            if kind == ERASE:
                (count,) = _read_u32(data, pos + 1)
                pos = _version_end(data, pos + 5, count)
                if pos > end:
                    break
                entries.append(Entry("erase", None, count, data[start:pos]))
                continue
            if kind == APPEND:
                (count,) = _read_u32(data, pos + 1)
                pieces = list(_append_pieces(data, pos + 5, count, piece_bytes))
                pos = pieces[-1][1]
                if pos > end:
                    break
                if len(pieces) == 1:
                    entries.append(Entry("append", None, count, data[start:pos]))
                else:
                    entries.extend(
                        Entry("append", None, n, bytes([APPEND]) + _u32.pack(n) + data[b:e]) for b, e, n in pieces
                    )
                continue
            (size,) = _read_u32(data, pos + 1)
            branch_end = pos + 5 + size
            pos = branch_end + (8 if kind in _TIMED else 0)
            if pos > end:
                break
            branch = data[start + 5 : branch_end].decode("utf-8", "replace")
            entries.append(Entry(_KIND_OF_BYTE[kind], branch, 0, data[start:pos]))
    except struct.error as err:
        raise ValueError("journal encoding ends inside an entry") from err
    if pos > end:
        raise ValueError("journal encoding ends inside an entry")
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
