"""The memory as MCP resources: a summary, the refuted branches, and one event by id.

Each is JSON, read on the worker like a tool call and under the same result-size limit.

- ``orvelin://summary``: stored versions, distinct ids, the valid-time span and the branches
- ``orvelin://branches/refuted``: the names of the refuted branches
- ``orvelin://events/{id}``: the latest version of one event (the id percent-encoded)
"""

from __future__ import annotations

import datetime
import json
from typing import Any
from urllib.parse import quote, unquote

import orvelin
from mcp import types
from mcp.shared.exceptions import MCPError
from mcp_types import INTERNAL_ERROR, INVALID_PARAMS

from orvelin_agent.mcp.memory import ServedMemory, compact_json
from orvelin_agent.mcp.worker import StoreWorker
from orvelin_agent.memory import DurableMemoryError

__all__ = ["RESOURCES", "TEMPLATES", "event_uri", "read_resource"]

SUMMARY_URI = "orvelin://summary"
REFUTED_URI = "orvelin://branches/refuted"
_EVENT_PREFIX = "orvelin://events/"
_JSON = "application/json"

RESOURCES: list[types.Resource] = [
    types.Resource(
        uri=SUMMARY_URI,
        name="summary",
        title="Memory summary",
        description="How large the memory is: stored versions, distinct event ids, the span of valid time "
        "(earliest valid_from, latest valid_to) and every branch with its versions and whether it is refuted.",
        mime_type=_JSON,
    ),
    types.Resource(
        uri=REFUTED_URI,
        name="refuted_branches",
        title="Refuted branches",
        description="The names of the branches whose predictions were refuted; why_not explains each prediction.",
        mime_type=_JSON,
    ),
]

TEMPLATES: list[types.ResourceTemplate] = [
    types.ResourceTemplate(
        uri_template=_EVENT_PREFIX + "{id}",
        name="event",
        title="Event by id",
        description="The latest version of one event, as get_event returns it; the id is percent-encoded.",
        mime_type=_JSON,
    )
]


def event_uri(event_id: str) -> str:
    """The resource of the event `event_id`."""
    return _EVENT_PREFIX + quote(event_id, safe="")


def _time(value: datetime.datetime | None) -> str | None:
    if value is None:
        return None
    return value.astimezone(datetime.UTC).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def _summary_text(memory: ServedMemory, limit: int) -> str:
    summary = memory.summary()
    text = compact_json(
        {
            "versions": summary["versions"],
            "ids": summary["ids"],
            "valid_from": _time(summary["valid_from"]),
            "valid_to": _time(summary["valid_to"]),
            "branches": summary["branches"],
        }
    )
    if len(text.encode()) > limit:
        # Only a memory of very many branches gets here; the text is built already.
        size = len(text.encode())
        return compact_json(
            {
                "ok": False,
                "error": f"result too large: {size} bytes (limit {limit}); list the branches with "
                "get_refuted_branches or get_projections instead",
            }
        )
    return compact_json({"ok": True, "result": json.loads(text)})


def _tool_text(tool: str, args: dict[str, Any], limit: int) -> Any:
    def read(memory: ServedMemory, token: orvelin.CancelToken) -> str:
        return memory.call_text(tool, args, limit, token)

    return read


def _unwrap(uri: str, envelope: str) -> Any:
    reply = json.loads(envelope)
    if not reply["ok"]:
        raise MCPError(code=INTERNAL_ERROR, message=f"cannot read {uri}: {reply['error']}")
    return reply["result"]


async def read_resource(worker: StoreWorker, uri: str, limit: int) -> types.ReadResourceResult:
    """The contents of the resource `uri`; an MCP error for an unknown one."""
    if uri == SUMMARY_URI:

        def summarize(memory: ServedMemory, token: orvelin.CancelToken) -> str:
            try:
                return _summary_text(memory, limit)
            except DurableMemoryError as err:
                return compact_json({"ok": False, "error": str(err)})

        value = _unwrap(uri, await worker.run(summarize))
    elif uri == REFUTED_URI:
        value = _unwrap(uri, await worker.run(_tool_text("get_refuted_branches", {}, limit)))
    elif uri.startswith(_EVENT_PREFIX) and len(uri) > len(_EVENT_PREFIX):
        event_id = unquote(uri[len(_EVENT_PREFIX) :])
        value = _unwrap(uri, await worker.run(_tool_text("get_event", {"id": event_id}, limit)))
        if value is None:
            raise MCPError(code=INVALID_PARAMS, message=f"no event {event_id!r} in the memory ({uri})")
    else:
        raise MCPError(
            code=INVALID_PARAMS,
            message=f"unknown resource: {uri} (available: {SUMMARY_URI}, {REFUTED_URI}, {_EVENT_PREFIX}{{id}})",
        )
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return types.ReadResourceResult(contents=[types.TextResourceContents(uri=uri, mime_type=_JSON, text=text)])
