"""Starting the MCP server, and what a client sees when it cannot start.

A server that cannot start prints the reason on stderr and exits with status 2. Over stdio
it first answers the client's opening request with a JSON-RPC error carrying the same
reason, so that the client shows it instead of "Connection closed".

This module imports nothing beyond the standard library at its top, so that a missing
``mcp`` extra or a broken installation is reported in the same way.
"""

from __future__ import annotations

import json
import os
import select
import sys
import time
from collections.abc import Mapping, Sequence

from orvelin_agent.mcp_options import StartupError, env_name, read_options

__all__ = ["main", "refuse"]

# JSON-RPC's code for a failure inside the server; the message says what it was.
_INTERNAL_ERROR = -32603
# How long a refused server waits for the client's opening request before it leaves anyway.
_OPENING_REQUEST_WAIT = 30.0


def _versions() -> str:
    import platform

    import orvelin

    try:
        from importlib.metadata import version

        sdk = f", MCP SDK {version('mcp')}"
    except Exception:  # the extra is missing: say so where it matters, at start
        sdk = ", MCP SDK not installed"
    return f"orvelin-mcp {orvelin.__version__} (Python {platform.python_version()}{sdk})"


def _say(reason: str) -> None:
    print(f"orvelin MCP server: {reason}", file=sys.stderr, flush=True)


def _opening_request_id(fd: int, wait: float) -> tuple[bool, object]:
    """Reads stdin until the client's first request: (True, its id), or (False, None) when
    stdin ends or stays silent for `wait` seconds. Notifications before it are skipped."""
    deadline = time.monotonic() + wait
    pending = b""
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
            return False, None
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return False, None
        if not chunk:
            return False, None
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if isinstance(message, dict) and "method" in message and "id" in message:
                return True, message["id"]


def refuse(reason: str, *, stdio: bool) -> int:
    """Reports a start-up failure: the reason on stderr, and over stdio also as the JSON-RPC
    error that answers the client's opening request (``initialize``). Returns the exit status."""
    _say(reason)
    if stdio:
        try:
            fd = sys.stdin.fileno()
            interactive = os.isatty(fd)
        except (OSError, ValueError):  # no stdin at all
            return 2
        if not interactive:
            asked, request_id = _opening_request_id(fd, _OPENING_REQUEST_WAIT)
            if asked:
                error = {"code": _INTERNAL_ERROR, "message": f"orvelin MCP server cannot start: {reason}"}
                sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": request_id, "error": error}) + "\n")
                sys.stdout.flush()
    return 2


def _stdio_wanted(argv: Sequence[str], environ: Mapping[str, str]) -> bool:
    # For options too broken to read: HTTP is what was asked for if it appears anywhere.
    return not any(arg == "--http" or arg.startswith("--http=") for arg in argv) and not environ.get(env_name("http"))


def main(argv: Sequence[str] | None = None) -> int:
    """``orvelin-mcp [--store URL] [--snapshot PATH] [--http [HOST:]PORT] [--token-file PATH]
    [--max-result-bytes N]``, or ``python -m orvelin_agent ...``; returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    environ = os.environ
    try:
        options = read_options(argv, environ)
    except StartupError as err:
        return refuse(str(err), stdio=_stdio_wanted(argv, environ))
    if options is None:
        try:
            print(_versions())
        except ImportError as err:
            _say(f"cannot import orvelin: {err}")
            return 2
        return 0
    try:
        from orvelin_agent import mcp_server
    except ImportError as err:
        return refuse(_import_failure(err), stdio=options.stdio)
    return mcp_server.run(options)


def _import_failure(err: ImportError) -> str:
    if err.name in {"mcp", "mcp_types", "anyio", "starlette", "uvicorn", "pydantic"}:
        return f'the MCP server needs the MCP SDK, which is not installed: pip install "orvelin[mcp]" ({err})'
    return f"cannot import the MCP server with {sys.executable}: {err}"
