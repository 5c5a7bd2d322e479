"""Shutting the HTTP server down without losing an answer.

On SIGINT or SIGTERM the server stops taking requests and gives those it has received a grace
period to be answered. A tool call still running when it ends is stopped: a call still
waiting for the worker is dropped, a read stops at its next check, and a changing call runs
to its end, commit included, since it is never half applied. Each is answered with a
JSON-RPC error that says whether its change was committed.
"""

from __future__ import annotations

import signal
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from types import FrameType

import anyio
from mcp.shared.exceptions import MCPError

__all__ = ["SHUTTING_DOWN", "Shutdown", "signals_held", "stopped_call"]

# A JSON-RPC code in the band MCP leaves to implementations (-32000 to -32019).
SHUTTING_DOWN = -32011


class Shutdown:
    """Whether the server is shutting down, and the calls to stop when its grace period ends."""

    def __init__(self, grace: float) -> None:
        self.grace = grace
        self.draining = False  # no new request is taken
        self.cut_off = False  # the grace period is over
        self._scopes: set[anyio.CancelScope] = set()

    @contextmanager
    def call_scope(self) -> Iterator[anyio.CancelScope]:
        """A scope for one call, cancelled when the grace period ends (at once, if it has)."""
        with anyio.CancelScope() as scope:
            if self.cut_off:
                scope.cancel()
            self._scopes.add(scope)
            try:
                yield scope
            finally:
                self._scopes.discard(scope)

    def begin(self) -> None:
        """From now on, requests are refused."""
        self.draining = True

    def end_grace(self) -> None:
        """Stops every call still running."""
        self.cut_off = True
        for scope in list(self._scopes):
            scope.cancel()


def stopped_call(tool: str, ran: bool, changes_store: bool, succeeded: bool) -> MCPError:
    """The error that answers a call stopped by the shutdown."""
    if not ran:
        message = f"the server shut down before running {tool}; nothing was changed"
    elif not changes_store:
        message = f"the server shut down while {tool} was reading; nothing was changed"
    elif succeeded:
        message = f"the server shut down while {tool} ran; it finished and its change was committed"
    else:
        message = f"the server shut down while {tool} ran; it failed, so nothing was committed"
    committed = ran and changes_store and succeeded
    return MCPError(SHUTTING_DOWN, message, {"tool": tool, "ran": ran, "committed": committed})


@contextmanager
def signals_held() -> Iterator[None]:
    """Keeps SIGINT and SIGTERM from ending the process while the memory closes: a signal
    repeated after serving has stopped would otherwise kill the process in the middle of its
    final commit and report a failure for a shutdown that was going well."""

    def note(number: int, frame: FrameType | None) -> None:
        print("orvelin MCP server: closing the memory; it ends when that is done", file=sys.stderr)

    kept = {sig: signal.signal(sig, note) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for sig, handler in kept.items():
            signal.signal(sig, handler)
