"""The small interface every durable memory backend offers the memory object.

A backend keeps an ordered log of rows, each one journal entry (records.Entry) under a
sequence number that gives the replay order. The memory object decides what to write and
when; the backend only reads and writes rows, each write in one transaction.
"""

from __future__ import annotations

from collections.abc import Sequence
from contextlib import AbstractContextManager
from typing import NamedTuple, Protocol

from orvelin_agent.memory.erasure import Erased
from orvelin_agent.memory.records import Entry

__all__ = ["Backend", "Row", "StoreFailure"]


class StoreFailure(Exception):
    """A read or write of the store failed; the message says why, for the caller to see."""


class Row(NamedTuple):
    seq: int
    writer: int | None  # the memory object that wrote it, where the backend records one
    records: bytes


class Backend(Protocol):
    #: Other processes may write the same memory, so readers must catch up before answering.
    shared: bool
    #: The kind of store, as telemetry names it: "sqlite" or "postgresql".
    kind: str
    #: Identifies the rows this memory object writes (0 where the backend records no writer).
    writer: int
    #: The store as messages show it (no password).
    shown: str
    #: The schema version of the tables, after any upgrade at open.
    schema_version: int

    def load(self, upto: int | None = None) -> tuple[bytes, int]:
        """Every row's records up to sequence number `upto` (all when None), joined in order,
        and the last sequence number read (0 for an empty memory)."""
        ...

    def read(self, after: int) -> list[Row]:
        """The rows after sequence number `after`, in order."""
        ...

    def last_seq(self) -> int:
        """The largest sequence number written (0 for an empty memory)."""
        ...

    def writing(self) -> AbstractContextManager[None]:
        """One write transaction, committed when the block ends normally and rolled back when
        it raises. A shared backend holds the memory's write lock for the whole block."""
        ...

    def insert(self, first_seq: int, entries: Sequence[Entry]) -> None:
        """Writes `entries` as rows numbered from `first_seq`, inside `writing()`."""
        ...

    def rewrite(self, erased: Erased) -> int:
        """Inside `writing()`: rewrites every row holding an erased version without it;
        returns how many rows changed."""
        ...

    def next_generation(self) -> int:
        """Inside `writing()`: the generation the next erase marker carries."""
        ...

    def audit(self, versions: int, rule: str) -> None:
        """Inside `writing()`: writes the audit row of one erasure (no erased id)."""
        ...

    def last_erasure(self) -> tuple[str, int, str] | None:
        """(when, versions, rule) of the latest erasure, or None."""
        ...

    def scrub(self) -> None:
        """After an erasure committed: removes the bytes the rewrite left behind where the
        backend can reach them. Raises StoreFailure when it cannot."""
        ...

    def size_on_disk(self) -> int:
        """Bytes the memory takes where it is stored."""
        ...

    def compact(self) -> None:
        """Makes the next open cheaper where the backend can; never fails, never changes what
        the rows replay to."""
        ...

    def close(self) -> None:
        """Releases the store; idempotent."""
        ...
