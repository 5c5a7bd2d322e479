"""What a client sees when the MCP server cannot start.

The reason goes to stderr, and over stdio it also answers the client's opening request as a
JSON-RPC error, so that the client shows it instead of "Connection closed". Standard
library only: it must work when the ``mcp`` extra or the installation itself is broken.
"""

from __future__ import annotations

import json
import os
import select
import sys
import time

__all__ = ["refuse", "say"]

# JSON-RPC's code for a failure inside the server; the message says what it was.
_INTERNAL_ERROR = -32603
# How long a refused server waits for the client's opening request before it leaves anyway.
_OPENING_REQUEST_WAIT = 30.0


def say(reason: str) -> None:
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
    say(reason)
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
