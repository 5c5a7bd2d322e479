"""The ``erase_events`` tool: erasure offered to a model, only where its operator asked.

No catalogue holds it, not even the extended one: a memory opened with
``allow_erase=True`` (or a server started with ``--allow-erase``, or a framework adapter
given ``allow_erase=True``) publishes it after the catalogue's tools and runs it itself.
It takes ids only, never a rule: a model names what to forget, one id at a time.
"""

from __future__ import annotations

from typing import Any, Protocol

__all__ = ["ERASE_TOOL", "TOOL", "call_erase_events", "with_erase_tool"]

ERASE_TOOL = "erase_events"

#: The tool as orvelin.tool_catalogue describes one.
TOOL: dict[str, Any] = {
    "name": ERASE_TOOL,
    "title": "Erase events",
    "description": (
        "Erase every version of the given event ids, on every branch, for good: the events are removed from "
        "the memory and from what it stored, as if they had never been recorded. This cannot be undone. Use "
        "it only when asked to forget something; links of other events to an erased id keep the name."
    ),
    "input_schema": {
        "type": "object",
        "properties": {
            "ids": {
                "type": "array",
                "items": {"type": "string"},
                "minItems": 1,
                "description": "The ids of the events to erase",
            }
        },
        "required": ["ids"],
        "additionalProperties": False,
    },
    "changes_store": True,
    "commits": True,
    "destructive": True,
    "idempotent": True,
}


class _Erases(Protocol):
    def erase(self, ids: Any, /) -> int: ...


def call_erase_events(target: _Erases, args: Any) -> dict[str, Any]:
    """Runs the tool on `target` (a memory or a store) and returns its envelope."""
    ids = args.get("ids") if isinstance(args, dict) else None
    extra = sorted(set(args) - {"ids"}) if isinstance(args, dict) else []
    if extra:
        return {"ok": False, "error": f"{ERASE_TOOL}: unknown argument {extra[0]!r}; it takes ids only"}
    if not isinstance(ids, list) or not ids or not all(isinstance(i, str) for i in ids):
        return {"ok": False, "error": f'{ERASE_TOOL}: takes {{"ids": ["id", ...]}}, a non-empty list of ids'}
    try:
        erased = target.erase(ids)
    except (TypeError, ValueError, RuntimeError) as err:
        return {"ok": False, "error": f"{ERASE_TOOL}: {err}"}
    return {"ok": True, "result": {"erased_versions": erased}}


def with_erase_tool(schemas: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """`schemas` (as get_tool_schemas gives them) with the tool after them."""
    return [*schemas, {key: TOOL[key] for key in ("name", "description", "input_schema")}]
