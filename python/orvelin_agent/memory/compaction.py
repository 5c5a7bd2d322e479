"""Compaction of a SQLite memory: runs of small appends merged into large rows.

An agent served one call at a time leaves one small row per change. Opening reads every
row, and a million small rows cost far more to read than a hundred large ones; appends
concatenate (records.merge_appends), so merging them changes nothing about what the rows
replay to. Compaction runs when the memory closes, over the rows written since the last
one, inside one transaction.
"""

from __future__ import annotations

import sqlite3
from collections.abc import Iterator, Sequence

from orvelin_agent.memory.records import Entry, merge_appends

__all__ = ["COMPACT_BYTES", "compact"]

#: Appends merge into rows of at most about this size.
COMPACT_BYTES = 1 << 20


def compact(con: sqlite3.Connection) -> None:
    """Merges the runs of small appends written since the last compaction into rows of
    about COMPACT_BYTES; the journal they replay to stays the same."""
    (frontier,) = con.execute("SELECT value FROM metadata WHERE key = 'compacted_through'").fetchone()
    rows = con.execute(
        "SELECT seq, kind, length(records) FROM changes WHERE seq > ? ORDER BY seq", (int(frontier),)
    ).fetchall()
    if not rows:
        return
    for first, last in _merge_groups(rows):
        entries = [
            Entry("append", None, count, records)
            for count, records in con.execute(
                "SELECT count, records FROM changes WHERE seq BETWEEN ? AND ? ORDER BY seq", (first, last)
            )
        ]
        merged = merge_appends(entries)
        total = sum(entry.count for entry in entries)
        # The merged row keeps the last number, so that numbers still only grow.
        con.execute("UPDATE changes SET count = ?, records = ? WHERE seq = ?", (total, merged, last))
        con.execute("DELETE FROM changes WHERE seq >= ? AND seq < ?", (first, last))
    con.execute("UPDATE metadata SET value = ? WHERE key = 'compacted_through'", (str(rows[-1][0]),))


def _merge_groups(rows: Sequence[tuple[int, str, int]]) -> Iterator[tuple[int, int]]:
    """(first, last) sequence numbers of each run of two or more consecutive appends that
    merge into one row of at most COMPACT_BYTES."""
    first = last = -1
    size = members = 0
    for seq, kind, length in rows:
        if kind == "append" and members and size + length <= COMPACT_BYTES:
            last, size, members = seq, size + length, members + 1
            continue
        if members > 1:
            yield first, last
        if kind == "append":
            first = last = seq
            size, members = length, 1
        else:
            size = members = 0
    if members > 1:
        yield first, last
