"""The HTTP server's log for its operator, on stderr.

Each line carries the time (UTC), what happened and its fields: the client's address, the
outcome, and for a refusal its reason. As text, a line reads
``2026-01-31T12:00:00.000Z orvelin MCP server: refused client=127.0.0.1:50000 status=401 reason="wrong bearer token"``;
with ``--log-format json`` it is one JSON object. Values a client chose (a Host or Origin
header, a tool name) are quoted with their control characters escaped, so that no value can
end a line or pass for another field.
"""

from __future__ import annotations

import json
import re
import sys
import time
from typing import TextIO

__all__ = ["ServerLog"]

# A value shown as it is; anything else is quoted as a JSON string.
_PLAIN = re.compile(r"[A-Za-z0-9_.:/\[\]@+-]+")
# How long a client's refusal for a wrong or missing token stays out of the log once logged.
_QUIET_SECONDS = 60.0
# Clients remembered for that; the oldest are forgotten first past this many.
_CLIENTS_KEPT = 4096


def _utc_now() -> str:
    now = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now)) + f".{int(now % 1 * 1000):03d}Z"


def _shown(value: object) -> str:
    text = str(value)
    return text if _PLAIN.fullmatch(text) else json.dumps(text)


class ServerLog:
    """Writes the server's lines, as text or JSON, and keeps repeated refusals quiet."""

    def __init__(self, log_format: str = "text", stream: TextIO | None = None) -> None:
        self._json = log_format == "json"
        self._stream = stream
        self._quiet_until: dict[str, float] = {}

    def write(self, event: str, **fields: object) -> None:
        """One line: the time, `event` and `fields` (None values left out)."""
        present = {name: value for name, value in fields.items() if value is not None}
        if self._json:
            line = json.dumps({"time": _utc_now(), "event": event, **present}, ensure_ascii=True, default=str)
        else:
            shown = " ".join(f"{name}={_shown(value)}" for name, value in present.items())
            line = f"{_utc_now()} orvelin MCP server: {_shown(event)}" + (f" {shown}" if shown else "")
        print(line, file=self._stream or sys.stderr, flush=True)

    def unauthorized(self, client: str | None, reason: str) -> None:
        """A 401, logged once a minute per client address (whatever its port)."""
        key = "?" if client is None else client.rpartition(":")[0]
        now = time.monotonic()
        if self._quiet_until.get(key, 0.0) > now:
            return
        self._quiet_until[key] = now + _QUIET_SECONDS
        while len(self._quiet_until) > _CLIENTS_KEPT:
            del self._quiet_until[next(iter(self._quiet_until))]
        self.write("refused", client=client, status=401, reason=reason)
