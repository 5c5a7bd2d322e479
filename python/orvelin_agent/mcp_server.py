"""An MCP server over stdio that serves one orvelin memory.

By default the memory is durable (``orvelin_agent.memory``): a SQLite file in the user's
data directory, or the store given by ``--store URL``; every changing call is committed
before it is answered, in time independent of the memory's size.

``--snapshot PATH`` alone keeps a memory in a snapshot file as before: loaded at start when
the file exists and written back (atomically, by ``TemporalPersistence.save``) after every
call that changes it, under a lock file beside the snapshot held for the server's lifetime.
With ``--store`` too, the snapshot is imported into the store when the store is empty.

Run it as ``python -m orvelin_agent`` (or with ``--store URL`` or ``--snapshot memory.orv``).
"""

from __future__ import annotations

import argparse
import fcntl
import json
import os
import sys
from collections.abc import Sequence
from types import TracebackType
from typing import Any
from urllib.parse import quote

import anyio
from mcp import types
from mcp.server.context import ServerRequestContext
from mcp.server.lowlevel import Server
from mcp.server.stdio import stdio_server

import orvelin
from orvelin_agent.dialects import CHANGING_TOOLS, is_read_only, mcp_tools
from orvelin_agent.memory import DurableMemoryError, Memory, MemoryNotEmpty, open_memory

__all__ = [
    "SAVED_AFTER",
    "SnapshotMemory",
    "SnapshotUnavailable",
    "StoreMemory",
    "build_server",
    "default_store_url",
    "list_tools",
    "lock_path",
    "main",
    "serve_stdio",
]

# A snapshot holds no transaction clock, so "now" changes nothing that a save would write.
SAVED_AFTER: frozenset[str] = CHANGING_TOOLS - {"now"}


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
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    except OSError as err:
        raise SnapshotUnavailable(f"cannot open the lock file {path}: {err.strerror}") from err
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as err:
        os.close(fd)
        if isinstance(err, BlockingIOError):
            raise SnapshotUnavailable(
                f"{snapshot} is in use by another orvelin MCP server (lock file {path})"
            ) from err
        raise SnapshotUnavailable(f"cannot lock {path}: {err.strerror}") from err
    return fd


def _text_result(
    text: str, *, structured: dict[str, Any] | None = None, is_error: bool = False
) -> types.CallToolResult:
    return types.CallToolResult(
        content=[types.TextContent(type="text", text=text)], structured_content=structured, is_error=is_error
    )


class SnapshotMemory:
    """A store bound to a snapshot file and held under the snapshot's lock until `close`."""

    def __init__(self, snapshot: str | os.PathLike[str]) -> None:
        """Locks `snapshot` and loads it when it exists.

        Raises SnapshotUnavailable, leaving the file untouched, when another server holds the
        lock or the file exists but does not load.
        """
        self.snapshot = os.fspath(snapshot)
        self._lock_fd: int | None = _acquire_lock(self.snapshot)
        try:
            self.core = orvelin.TemporalCore()
            self.engine = orvelin.TemporalEngine(self.core)
            self.adapter = orvelin.LLMToolAdapter(self.core, self.engine)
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

    def call_tool(self, name: str, arguments: dict[str, Any] | None) -> types.CallToolResult:
        """Runs one tool call and turns its envelope into an MCP tool result."""
        try:
            envelope = self.adapter.handle_tool_call(name, {} if arguments is None else arguments)
        except Exception as err:  # arguments without a JSON form for the store: nothing ran
            return _text_result(str(err) or type(err).__name__, is_error=True)

        # A failed call may still have changed something before it failed, so save either way.
        save_error = self._save_after(name)
        if not envelope["ok"]:
            message = envelope["error"]
            if save_error is not None:
                message += f"\nsaving the snapshot {self.snapshot} failed too: {save_error}"
            return _text_result(message, is_error=True)
        if save_error is not None:
            return _text_result(
                f"{name} was applied to the memory, but saving the snapshot {self.snapshot} failed: {save_error}",
                is_error=True,
            )

        return _success(envelope["result"])

    def _save_after(self, name: str) -> str | None:
        """Saves after a tool that changes the store; the error text when the save fails."""
        if name not in SAVED_AFTER:
            return None
        try:
            self.save()
        except RuntimeError as err:
            return str(err)
        return None


def _success(result: Any) -> types.CallToolResult:
    # Structured content must be an object; lists, booleans and null are wrapped.
    structured = result if isinstance(result, dict) else {"result": result}
    return _text_result(json.dumps(result, ensure_ascii=False), structured=structured)


class StoreMemory:
    """A durable memory served over MCP: a changing call is committed before it is answered."""

    def __init__(self, memory: Memory) -> None:
        self.memory = memory

    def close(self) -> None:
        """Commits what is pending and releases the store (MemoryNotSaved when that fails)."""
        self.memory.close()

    def call_tool(self, name: str, arguments: dict[str, Any] | None) -> types.CallToolResult:
        """Runs one tool call and turns its envelope into an MCP tool result."""
        try:
            envelope = self.memory.call(name, {} if arguments is None else arguments)
        except Exception as err:  # arguments without a JSON form for the store: nothing ran
            return _text_result(str(err) or type(err).__name__, is_error=True)
        if not envelope["ok"]:
            return _text_result(envelope["error"], is_error=True)
        return _success(envelope["result"])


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


def list_tools() -> list[types.Tool]:
    """The 22 tools as MCP tool definitions, with readOnlyHint telling which ones change nothing."""
    return [
        types.Tool.model_validate(
            {**tool, "annotations": types.ToolAnnotations(read_only_hint=is_read_only(tool["name"]))}
        )
        for tool in mcp_tools()
    ]


def build_server(memory: SnapshotMemory | StoreMemory) -> Server[Any]:
    """An MCP server whose tools run against `memory`."""
    tools = list_tools()

    async def on_list_tools(
        ctx: ServerRequestContext[Any], params: types.PaginatedRequestParams | None
    ) -> types.ListToolsResult:
        return types.ListToolsResult(tools=tools)

    # Deliberately synchronous inside: the store takes no locks, so each call must run to
    # the end (save included) before the next one starts.
    async def on_call_tool(
        ctx: ServerRequestContext[Any], params: types.CallToolRequestParams
    ) -> types.CallToolResult:
        return memory.call_tool(params.name, params.arguments)

    return Server(
        "orvelin", version=orvelin.__version__, on_list_tools=on_list_tools, on_call_tool=on_call_tool
    )


async def serve_stdio(memory: SnapshotMemory | StoreMemory) -> None:
    """Serves `memory` over stdin and stdout until the client closes stdin."""
    server = build_server(memory)
    async with stdio_server() as (read_stream, write_stream):
        await server.run(read_stream, write_stream, server.create_initialization_options())


def main(argv: Sequence[str] | None = None) -> int:
    """Command line entry: ``python -m orvelin_agent [--store URL] [--snapshot PATH]``."""
    parser = argparse.ArgumentParser(
        prog="python -m orvelin_agent",
        description="Serve an orvelin memory to MCP clients over stdio.",
    )
    parser.add_argument(
        "--store",
        metavar="URL",
        help="durable memory: sqlite:///relative.db, sqlite:////absolute.db or "
        "postgresql://HOST/DATABASE?memory=NAME; every changing call is committed before it is answered "
        "(default: a SQLite file in $XDG_DATA_HOME/orvelin/, else ~/.local/share/orvelin/)",
    )
    parser.add_argument(
        "--snapshot",
        metavar="PATH",
        help="alone: keep the memory in this snapshot file, loaded at start when it exists and rewritten "
        "after every call that changes the memory; with --store: imported into the store when the store is empty",
    )
    args = parser.parse_args(argv)
    if args.snapshot is not None and args.store is None:
        return _serve_snapshot(args.snapshot)
    return _serve_store(args.store, args.snapshot)


def _fail(message: object) -> int:
    print(f"orvelin MCP server: {message}", file=sys.stderr)
    return 1


def _serve_snapshot(snapshot: str) -> int:
    try:
        memory = SnapshotMemory(snapshot)
    except SnapshotUnavailable as err:
        return _fail(err)
    with memory:
        anyio.run(serve_stdio, memory)
    return 0


def _serve_store(url: str | None, snapshot: str | None) -> int:
    try:
        url = url if url is not None else default_store_url()
    except OSError as err:
        return _fail(f"cannot create the default store: {err}")
    try:
        try:
            memory = open_memory(url, import_snapshot=snapshot)
        except MemoryNotEmpty:
            # Started again with the same command line: the import happened the first time.
            memory = open_memory(url)
            print(f"orvelin MCP server: {memory.url} is not empty, so {snapshot} was not imported", file=sys.stderr)
    except DurableMemoryError as err:
        return _fail(err)
    served = StoreMemory(memory)
    status = 0
    try:
        anyio.run(serve_stdio, served)
    finally:
        try:
            served.close()
        except DurableMemoryError as err:  # what was pending could not be written
            status = _fail(err)
    return status
