"""Log messages to MCP clients, through the protocol's logging capability.

Sessions of the handshake revisions (up to 2025-11-25) ask for messages with
``logging/setLevel``; until a session does, it gets none, so that a client that never asked
reads nothing but answers on its stream. On the 2026-07-28 revision, which has no
``logging/setLevel``, a request opts in through its ``_meta`` log level instead.
"""

from __future__ import annotations

from collections import OrderedDict
from typing import Any, Final, get_args

from mcp import types
from mcp.server.connection import allowed_log_levels
from mcp.server.context import ServerRequestContext
from mcp_types.version import MODERN_PROTOCOL_VERSIONS

__all__ = ["PLAIN_ANSWER", "ClientLog"]

# The key, in the ASGI scope of an HTTP request, that marks a request answered with a plain
# JSON body: nothing but the answer reaches its client, so no message is sent for it.
PLAIN_ANSWER: Final = "orvelin.plain_answer"

_RANK: Final[dict[str, int]] = {level: rank for rank, level in enumerate(get_args(types.LoggingLevel))}
# HTTP sessions that asked for messages; the oldest are forgotten past this many.
_SESSIONS_KEPT = 4096


def _session_key(ctx: ServerRequestContext[Any]) -> str | None:
    # One stdio connection per process; an HTTP request names its session in a header.
    headers = getattr(ctx.request, "headers", None)
    return None if headers is None else headers.get("mcp-session-id")


class ClientLog:
    """The levels each session asked for, and the messages sent to them."""

    def __init__(self) -> None:
        self._levels: OrderedDict[str | None, int] = OrderedDict()

    async def set_level(self, ctx: ServerRequestContext[Any], params: types.SetLevelRequestParams) -> types.EmptyResult:
        """``logging/setLevel``: from now on this session gets messages at `params.level` and above."""
        key = _session_key(ctx)
        self._levels[key] = _RANK[params.level]
        self._levels.move_to_end(key)
        while len(self._levels) > _SESSIONS_KEPT:
            self._levels.popitem(last=False)
        return types.EmptyResult()

    def asked(self, session: str | None) -> bool:
        """Whether the HTTP session `session` (or stdio, for None) asked for messages."""
        return session in self._levels

    def _wanted(self, ctx: ServerRequestContext[Any], level: types.LoggingLevel) -> bool:
        scope = getattr(ctx.request, "scope", None)
        if isinstance(scope, dict) and scope.get(PLAIN_ANSWER):
            return False
        if ctx.protocol_version in MODERN_PROTOCOL_VERSIONS:
            return level in allowed_log_levels(ctx.protocol_version, ctx.meta)
        threshold = self._levels.get(_session_key(ctx))
        return threshold is not None and _RANK[level] >= threshold

    async def send(self, ctx: ServerRequestContext[Any], level: types.LoggingLevel, message: str) -> None:
        """Sends `message` on the stream of the request `ctx` serves, when its session wants it."""
        if not self._wanted(ctx, level):
            return
        notification = types.LoggingMessageNotification(
            params=types.LoggingMessageNotificationParams(level=level, logger="orvelin", data=message)
        )
        try:
            await ctx.session.send_notification(notification, related_request_id=ctx.request_id)
        except Exception:  # the client went away; the answer will not reach it either
            pass
