"""Durable memories: every acknowledged change kept in SQLite (one process) or PostgreSQL
(several processes and machines), replayed exactly when the memory is opened again.

    from orvelin_agent import open_memory

    with open_memory("sqlite:///memory.db") as memory:
        memory.call("add_event", {...})        # durable when the envelope says ok
        memory.core.get("wake")                 # the store itself, in process
"""

from orvelin_agent.memory.errors import (
    DurableMemoryError,
    MemoryInUse,
    MemoryNotEmpty,
    MemoryNotSaved,
    MemoryUnavailable,
)
from orvelin_agent.memory.memory import Memory, open_memory

__all__ = [
    "DurableMemoryError",
    "Memory",
    "MemoryInUse",
    "MemoryNotEmpty",
    "MemoryNotSaved",
    "MemoryUnavailable",
    "open_memory",
]
