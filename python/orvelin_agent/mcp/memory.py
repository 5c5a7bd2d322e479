"""The memory an MCP server serves: a durable store, or a snapshot file kept as before.

By default the memory is durable (``orvelin_agent.memory``): a SQLite file in the user's
data directory, or the store given by ``--store URL``; every changing call is committed
before it is answered, in time independent of the memory's size.

``--snapshot PATH`` alone keeps a memory in a snapshot file: loaded at start when the file
exists and written back (atomically, by ``TemporalPersistence.save``) after every call that
changes it, under a lock file beside the snapshot held for the server's lifetime. With
``--store`` too, the snapshot is imported into the store when the store is empty.

Both answer a tool call as the envelope's compact JSON text, under a result-size limit and a
cancel token, and are used by one worker thread at a time.
"""

from __future__ import annotations

import fcntl
import json
import os
import sys
from types import TracebackType
from typing import Any, Protocol
from urllib.parse import quote

import orvelin

from orvelin_agent import telemetry
from orvelin_agent.mcp.options import Options, StartupError
from orvelin_agent.memory import DurableMemoryError, Memory, MemoryNotEmpty, open_memory
from orvelin_agent.memory.erase_tool import ERASE_TOOL, call_erase_events
from orvelin_agent.memory.url import SQLiteLocation, parse_memory_url

__all__ = [
    "SAVED_AFTER",
    "ServedMemory",
    "SnapshotMemory",
    "SnapshotUnavailable",
    "StoreMemory",
    "default_store_url",
    "compact_json",
    "lock_path",
    "open_served_memory",
]

# The tools after which a snapshot is saved: those a durable memory commits after. A snapshot
# holds no transaction clock, so a tool that only moves the clock changes nothing it would write.
SAVED_AFTER: frozenset[str] = frozenset(tool["name"] for tool in orvelin.tool_catalogue("extended") if tool["commits"])


def compact_json(value: Any) -> str:
    """`value` as the adapter writes JSON: compact, keys in order, text as it is."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


class ServedMemory(Protocol):
    """What the server needs of a memory. Only the worker thread calls it."""

    @property
    def name(self) -> str:
        """The memory as messages name it (a URL without password, or the snapshot path)."""
        ...

    @property
    def catalogue(self) -> str:
        """The tool catalogue the memory runs, which the server also lists: "extended" or "specified"."""
        ...

    def call_text(
        self,
        tool: str,
        args: Any,
        max_result_bytes: int | None = None,
        cancel: orvelin.CancelToken | None = None,
    ) -> str:
        """Runs one tool call and returns its envelope as compact JSON text; what a changing
        call did is kept (committed or saved) before it returns."""
        ...

    def summary(self) -> dict[str, Any]:
        """``TemporalCore.summary()`` of the memory as it is now."""
        ...

    def close(self) -> None:
        """Keeps what is pending and releases the memory."""
        ...


class SnapshotUnavailable(Exception):
    """The snapshot is locked by another server or cannot be loaded; the server must not start."""


def lock_path(snapshot: str) -> str:
    """The lock file that guards `snapshot`. It stays in place after the server ends.

    The snapshot itself cannot carry the lock: every save replaces it by a new file.
    """
    return snapshot + ".lock"


def _acquire_lock(snapshot: str) -> int:
    path = lock_path(snapshot)
    try:
        # Private like the snapshot beside it; a lock file that exists keeps its mode.
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    except OSError as err:
        raise SnapshotUnavailable(f"cannot open the lock file {path}: {err.strerror}") from err
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as err:
        os.close(fd)
        if isinstance(err, BlockingIOError):
            raise SnapshotUnavailable(f"{snapshot} is in use by another orvelin MCP server (lock file {path})") from err
        raise SnapshotUnavailable(f"cannot lock {path}: {err.strerror}") from err
    return fd


class SnapshotMemory:
    """A store bound to a snapshot file and held under the snapshot's lock until `close`."""

    def __init__(
        self, snapshot: str | os.PathLike[str], catalogue: str = "extended", *, allow_erase: bool = False
    ) -> None:
        """Locks `snapshot` and loads it when it exists; calls run the tools of `catalogue`,
        and erase_events with `allow_erase` (the snapshot is rewritten without what it erased).

        Raises SnapshotUnavailable, leaving the file untouched, when another server holds the
        lock or the file exists but does not load.
        """
        self.snapshot = os.fspath(snapshot)
        self.allow_erase = allow_erase
        orvelin.tool_catalogue(catalogue)  # a ValueError for an unknown name, before the lock
        self._lock_fd: int | None = _acquire_lock(self.snapshot)
        try:
            self.core = orvelin.TemporalCore()
            self.engine = orvelin.TemporalEngine(self.core)
            self.adapter = orvelin.LLMToolAdapter(self.core, self.engine, catalogue)
            self._persistence = orvelin.TemporalPersistence(self.core)
            # A dangling link or an unreadable file counts as existing: refuse it rather than
            # start empty and overwrite it on the first save.
            if os.path.lexists(self.snapshot):
                try:
                    self._persistence.load(os.fsencode(self.snapshot))
                except RuntimeError as err:
                    raise SnapshotUnavailable(f"cannot load the snapshot {self.snapshot}: {err}") from err
        except BaseException:
            self.close()
            raise

    @property
    def name(self) -> str:
        return self.snapshot

    @property
    def catalogue(self) -> str:
        return self.adapter.catalogue

    def close(self) -> None:
        """Releases the lock. Every change is already saved."""
        if self._lock_fd is not None:
            os.close(self._lock_fd)
            self._lock_fd = None

    def __enter__(self) -> SnapshotMemory:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()

    def save(self) -> None:
        """Writes the whole store to the snapshot, replacing the file atomically."""
        self._persistence.save(os.fsencode(self.snapshot))

    def summary(self) -> dict[str, Any]:
        return dict(self.core.summary())

    def call_text(
        self,
        tool: str,
        args: Any,
        max_result_bytes: int | None = None,
        cancel: orvelin.CancelToken | None = None,
    ) -> str:
        if telemetry.tracer() is None:
            return self._call_saved(tool, args, max_result_bytes, cancel)
        where = {"orvelin.memory.name": self.snapshot, "orvelin.backend": "snapshot"}
        with telemetry.tool_span(tool, attributes=where) as span:
            assert span is not None
            text = self._call_saved(tool, args, max_result_bytes, cancel)
            span.envelope_text(text)
            return text

    def _call_saved(
        self, tool: str, args: Any, max_result_bytes: int | None, cancel: orvelin.CancelToken | None
    ) -> str:
        if tool == ERASE_TOOL and self.allow_erase:
            text = compact_json(call_erase_events(self.core, args))
        else:
            text = self.adapter.call_tool_text(tool, args, max_result_bytes, cancel)
        # A failed call may still have changed something before it failed, so save either way.
        save_error = self._save_after(tool)
        if save_error is None:
            return text
        envelope = json.loads(text)  # a changing call's envelope: a few bytes
        if not envelope["ok"]:
            message = f"{envelope['error']}\nsaving the snapshot {self.snapshot} failed too: {save_error}"
        else:
            message = f"{tool} was applied to the memory, but saving the snapshot {self.snapshot} failed: {save_error}"
        return compact_json({"ok": False, "error": message})

    def _save_after(self, tool: str) -> str | None:
        """Saves after a tool that changes the store; the error text when the save fails."""
        if tool not in SAVED_AFTER and not (tool == ERASE_TOOL and self.allow_erase):
            return None
        try:
            self.save()
        except RuntimeError as err:
            return str(err)
        return None


class StoreMemory:
    """A durable memory served over MCP: a changing call is committed before it is answered."""

    def __init__(self, memory: Memory) -> None:
        self.memory = memory

    @property
    def name(self) -> str:
        return self.memory.url

    @property
    def catalogue(self) -> str:
        return self.memory.catalogue

    @property
    def allow_erase(self) -> bool:
        return self.memory.allow_erase

    def call_text(
        self,
        tool: str,
        args: Any,
        max_result_bytes: int | None = None,
        cancel: orvelin.CancelToken | None = None,
    ) -> str:
        return self.memory.call_text(tool, args, max_result_bytes, cancel)

    def summary(self) -> dict[str, Any]:
        """Raises MemoryUnavailable when a shared memory cannot catch up."""
        self.memory.refresh()
        return dict(self.memory.core.summary())

    def close(self) -> None:
        """Commits what is pending and releases the store (MemoryNotSaved when that fails)."""
        self.memory.close()


def default_store_url() -> str:
    """The memory used when no store is named: ``$XDG_DATA_HOME/orvelin/memory.db``, else
    ``~/.local/share/orvelin/memory.db``, never a path relative to the client's directory.
    Creates the folder (mode 0700) when missing; raises OSError when it cannot."""
    base = os.environ.get("XDG_DATA_HOME", "")
    if not os.path.isabs(base):  # unset, empty or relative: the XDG default
        base = os.path.join(os.path.expanduser("~"), ".local", "share")
    if not os.path.isabs(base):
        raise OSError("cannot find the user's data folder: set HOME or XDG_DATA_HOME, or pass --store")
    folder = os.path.join(base, "orvelin")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    return "sqlite:///" + quote(os.path.join(folder, "memory.db"))


def _check_folder(path: str, what: str) -> None:
    # Said plainly here: the libraries below would only report that a file cannot be opened.
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise StartupError(f"cannot open {what}: the folder {folder} does not exist")


def _make_folder(path: str, what: str) -> None:
    """Creates the missing folders of a store's path, each with mode 0700 as for the default
    store, and says so on stderr; raises StartupError when that is not possible."""
    folder = os.path.dirname(os.path.abspath(path))
    missing: list[str] = []
    while not os.path.isdir(folder) and not os.path.lexists(folder):
        missing.append(folder)
        folder = os.path.dirname(folder)
    try:
        for created in reversed(missing):
            os.mkdir(created, mode=0o700)
    except OSError as err:
        raise StartupError(f"cannot open {what}: cannot create the folder {err.filename}: {err.strerror}") from None
    if missing:
        print(f"orvelin MCP server: created the folder {missing[0]}", file=sys.stderr)
    _check_folder(path, what)


def open_served_memory(options: Options) -> ServedMemory:
    """The memory `options` name, opened and locked; raises StartupError with the reason."""
    if options.snapshot is not None and options.store is None:
        _check_folder(options.snapshot, f"the snapshot {options.snapshot}")
        try:
            if options.retain is not None:
                raise StartupError("--retain needs a durable memory (--store); a snapshot alone is not one")
            return SnapshotMemory(options.snapshot, options.catalogue, allow_erase=options.allow_erase)
        except SnapshotUnavailable as err:
            raise StartupError(str(err)) from None
    try:
        url = options.store if options.store is not None else default_store_url()
    except OSError as err:
        raise StartupError(f"cannot create the default store: {err}") from None
    try:
        location = parse_memory_url(url)
        if isinstance(location, SQLiteLocation):
            _make_folder(location.path, location.shown)
        if options.snapshot is not None:
            _check_folder(options.snapshot, f"the snapshot {options.snapshot}")
        try:
            memory = open_memory(
                url,
                import_snapshot=options.snapshot,
                catalogue=options.catalogue,
                retain=options.retain,
                allow_erase=options.allow_erase,
            )
        except MemoryNotEmpty:
            # Started again with the same command line: the import happened the first time.
            memory = open_memory(
                url, catalogue=options.catalogue, retain=options.retain, allow_erase=options.allow_erase
            )
            print(
                f"orvelin MCP server: {memory.url} is not empty, so {options.snapshot} was not imported",
                file=sys.stderr,
            )
    except DurableMemoryError as err:
        raise StartupError(str(err)) from None
    return StoreMemory(memory)
