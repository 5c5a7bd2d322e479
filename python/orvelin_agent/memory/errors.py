"""What can go wrong with a durable memory, as exceptions a caller can tell apart."""

from __future__ import annotations

__all__ = ["DurableMemoryError", "MemoryInUse", "MemoryNotEmpty", "MemoryNotSaved", "MemoryUnavailable"]


class DurableMemoryError(Exception):
    """Base of every error a durable memory reports."""


class MemoryUnavailable(DurableMemoryError):
    """The memory cannot be opened or reached: a bad URL, a file that is not an orvelin
    memory, a newer schema, a store out of reach. Nothing was changed."""


class MemoryInUse(MemoryUnavailable):
    """Another process (or another memory object) has this SQLite memory open."""


class MemoryNotEmpty(MemoryUnavailable):
    """A snapshot is imported only into a new, empty memory, and this one holds changes."""


class MemoryNotSaved(DurableMemoryError):
    """A commit failed. The changes stay in the store and pending, in order, and the next
    commit writes them."""
